// The read callback: one pass over /proc. For every process it opens the
// process's directory, reads name and state from stat, asks the filters
// (config.cpp: the name or command line, then the cgroup), counts the state,
// has a monitored process sampled (sample.cpp) and dispatched (dispatch.cpp),
// and ends with the counts. With TopCPU or TopMemory the pass only offers
// each process let through to top.cpp, and a second pass samples the
// processes picked.
//
// The read path never allocates: every file is read with open/read/close
// into a fixed buffer of the call and parsed in place, the process record,
// the paths and the user-name table live on the stack. What remains is the C
// library's own: the directory buffer of opendir (once per read) and the
// user-database lookup (once per user id and read), TopCPU's table while it
// grows to the host's process count, and the meta data of a name with control
// characters (dispatch.cpp: one per such process and read).

#include "taskwatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "proc_text.h"

namespace taskwatch {

namespace {

constexpr int PM_HERTZ_FALLBACK = 100;  // USER_HZ, should sysconf ever report no tick rate

struct dir_close_s {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
using dir_ptr_t = std::unique_ptr<DIR, dir_close_s>;

// The start time (stat field 22) from a stat text that begins at the state
// letter: the key of a failure met before the sample half reads it.
uint64_t stat_starttime(std::string_view rest) noexcept {
  std::array<std::string_view, 20> fields;
  return split_fields(rest, fields) == fields.size() ? lead_number<uint64_t>(fields[19]) : 0;
}

// What TopCPU and TopMemory rank a process by, from its stat text (from the
// state letter on): CPU ticks (fields 14 and 15), start time (22) and
// resident pages (24, the same count as VmRSS of status). False when the
// text is cut short.
bool offer_to_top(const process_data_t &pd, std::string_view rest) noexcept {
  std::array<std::string_view, 22> fields;
  if (split_fields(rest, fields) < fields.size()) return false;
  uint32_t pid = 0;
  std::from_chars(pd.pid, pd.pid + strlen(pd.pid), pid);
  pm_top_offer(pid, lead_number<uint64_t>(fields[19]),
               lead_number<uint64_t>(fields[11]) + lead_number<uint64_t>(fields[12]), lead_number<uint64_t>(fields[21]));
  return true;
}

// The path of the process's cgroup in the unified hierarchy (its "0::"
// line) into path; 1 when it has one, 0 when it has none (a kernel without
// cgroup2, or without cgroups), -1 when the file cannot be read.
int pm_read_cgroup(pm_read_ctx_t &ctx, const process_data_t &pd, char (&path)[PM_CGROUP_BUF]) noexcept {
  constexpr const char *failed = "taskwatch plugin: reading %s failed: errno %d";
  pm_fd_s f{openat(ctx.pid_fd, "cgroup", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    int err = errno;
    // No file while the process is still there: cgroups are not built in.
    if (err == ENOENT && faccessat(ctx.pid_fd, "stat", F_OK, 0) == 0) return 0;
    return pm_file_failed(ctx, pd, PM_FILE_CGROUP, failed, err);
  }
  char buf[PM_CGROUP_BUF];
  pm_lines_s lines{f.fd, buf, sizeof(buf), sizeof(buf) - 1};
  std::string_view line;
  bool found = false;
  while (!found && lines.next(line)) {
    if (!starts_with(line, "0::")) continue;
    line.remove_prefix(3);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    copy_field(path, line);
    found = true;
  }
  if (lines.error != 0) return pm_file_failed(ctx, pd, PM_FILE_CGROUP, failed, lines.error);
  return found ? 1 : 0;
}

// Reads the name and state of one process, decides whether it is monitored
// and, if it is, samples its stat fields; in the selecting pass of TopCPU
// and TopMemory it offers a process the lists let through to top.cpp
// instead. -1 when the process cannot be handled (reported through
// failures.cpp).
int pm_read_stat(pm_read_ctx_t &ctx, process_data_t &pd, char *process_state) noexcept {
  char buf[PM_TEXT_BUF];
  ssize_t n = pm_read_file(ctx.pid_fd, "stat", buf, sizeof(buf) - 1);
  if (n < 0) return pm_file_failed(ctx, pd, PM_FILE_STAT, "taskwatch plugin: Error reading %s", errno);
  if (n == 0) {
    if (!pm_vanished(ctx, 0)) pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
    return -1;
  }
  size_t len = static_cast<size_t>(n);
  buf[len] = '\0';
  std::string_view text(buf, len);
  // The name may hold blanks and parentheses: it runs from the first "(" to
  // the last ")", and its own first character never closes it.
  constexpr const char *no_name = "taskwatch plugin: Failed to get process name from %s";
  const char *open_p = static_cast<const char *>(memchr(buf, '(', len));
  const char *close_p = open_p != nullptr ? static_cast<const char *>(memrchr(buf, ')', len)) : nullptr;
  if (close_p == nullptr || close_p < open_p) return pm_file_failed(ctx, pd, PM_FILE_STAT, no_name, PM_NO_NAME);
  size_t open = static_cast<size_t>(open_p - buf), close = static_cast<size_t>(close_p - buf);
  buf[close] = '\0';
  const char *pname = buf + open + 1;
  // One blank stands between ")" and the state letter; a text that ends at
  // ")" has none and counts in no state.
  *process_state = close + 2 <= len ? buf[close + 2] : '\0';
  if (close == open + 1) {
    // Any process may set its name to nothing (prctl PR_SET_NAME ""): it
    // counts in its state, is not sampled, and is said like a file that
    // cannot be read, once for the process, then in the summary.
    ctx.starttime = stat_starttime(text.substr(std::min(close + 2, len)));
    pm_file_failed(ctx, pd, PM_FILE_STAT, no_name, PM_NO_NAME);
    return 0;
  }

  const char *subject = pname;  // what the filter sees
  char cmdline[PM_CMDLINE_BUF];
  if (should_match_cmdline && (whitlelist_head != nullptr || blacklist_head != nullptr)) {
    ssize_t m = pm_read_file(ctx.pid_fd, "cmdline", cmdline, sizeof(cmdline) - 1);
    if (m < 0) {
      int err = errno;
      ctx.starttime = stat_starttime(text.substr(std::min(close + 2, len)));
      return pm_file_failed(ctx, pd, PM_FILE_CMDLINE, "taskwatch plugin: reading %s failed: errno %d", err);
    }
    // Kernel threads and zombies have none: they are matched by name.
    if (join_cmdline(cmdline, static_cast<size_t>(m)) > 0) subject = cmdline;
  }
  if (is_whitelisted(subject) == 0 || is_blacklisted(subject) == 1) return 0;
  std::string_view rest = close + 2 <= len ? text.substr(close + 2) : std::string_view{};
  if (cgroup_whitelist_head != nullptr || cgroup_blacklist_head != nullptr) {
    char cgroup[PM_CGROUP_BUF];
    ctx.starttime = stat_starttime(rest);
    int has = pm_read_cgroup(ctx, pd, cgroup);
    if (has < 0) return -1;
    if (!pm_cgroup_passes(has == 1 ? cgroup : nullptr)) return 0;
  }
  if (ctx.check_starttime && stat_starttime(rest) != ctx.picked_starttime) return 0;  // a newcomer took the pid
  if (ctx.selecting) {
    if (!offer_to_top(pd, rest)) {
      pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
      return -1;
    }
    return 0;
  }
  pd.is_monitored = 1;
  copy_field(pd.process_name, std::string_view(pname, close - open - 1));  // the filter saw the whole name
  return pm_read_stat_sample(ctx, pd, rest);
}

int is_process_id(const char *dir_name) noexcept {
  if (*dir_name == '\0') return 0;
  for (const char *c = dir_name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return 0;
  return 1;
}

// Whether a /proc mounted with hidepid shows the daemon only its own
// processes: looked at during the first read of a daemon without root.
struct pm_owners_s {
  uid_t euid = 0;
  bool check = false, other_owner = false;
};

// One process, by the pid text in pd: its directory opened once, its stat
// read and filtered, its state counted in `c` when given (the first pass),
// and, when monitored, sampled and dispatched. True when dispatched.
bool pm_scan_process(pm_read_ctx_t &ctx, process_data_t &pd, pm_counts_t *c, pm_owners_s &owners) noexcept {
  pd.is_monitored = 0;
  ctx.starttime = 0;
  // The process's directory, opened once: its files are opened below it,
  // so that a pid taken over by a newcomer between two opens fails them
  // instead of mixing two processes in one sample. O_PATH: a handle for
  // the lookups alone costs less than an open directory.
  pm_fd_s pid_dir{openat(ctx.proc_fd, pd.pid, O_PATH | O_DIRECTORY | O_CLOEXEC)};
  ctx.pid_fd = pid_dir.fd;
  if (pid_dir.fd < 0) {
    pm_file_failed(ctx, pd, PM_FILE_STAT, "taskwatch plugin: Error reading %s", errno);
    return false;
  }
  if (owners.check && !owners.other_owner) {
    struct stat st;
    owners.other_owner = fstat(pid_dir.fd, &st) == 0 && st.st_uid != owners.euid;
  }
  char process_state = '\0';
  if (pm_read_stat(ctx, pd, &process_state) != 0) return false;
  if (c != nullptr) {
    switch (process_state) {
      case 'R': ++c->state_R; break;
      case 'S': ++c->state_S; break;
      case 'D': ++c->state_D; break;
      case 'Z': ++c->state_Z; break;
      case 'T':
      case 't': ++c->state_t_T; break;
      default: break;  // I, X, W, ...: counted in no state
    }
  }
  if (pd.is_monitored == 0) return false;
  if (pm_read_status(ctx, pd) != 0) return false;
  if (should_read_io && pm_read_io(ctx, pd) != 0) return false;
  if (should_read_fd && pm_read_fd(ctx, pd) != 0) return false;
  pm_submit_process_data(&pd);
  return true;
}

}  // namespace

// One pass over the process table, and with TopCPU or TopMemory a second
// over the processes picked. A process that cannot be handled is skipped and
// never fails the read: the daemon answers a failed read by suspending the
// plug-in, and processes exit between the listing and the reading of their
// files all the time. Only a /proc that cannot be opened fails it.
int pm_read(void) noexcept {
  dir_ptr_t proc_dir{opendir(pm_proc_root)};
  if (!proc_dir) {
    plugin_log(LOG_ERR, "taskwatch plugin: failed to opendir /proc errorno: %d", errno);
    return -1;
  }
  pm_read_ctx_t ctx;
  ctx.proc_fd = dirfd(proc_dir.get());
  ctx.now = cdtime();
  pm_failures_begin_read();
  long hz = sysconf(_SC_CLK_TCK);
  ctx.hertz = hz > 0 && hz <= INT_MAX ? static_cast<int>(hz) : PM_HERTZ_FALLBACK;
  pm_get_memtotal(ctx);
  ctx.selecting = pm_top_on();
  if (ctx.selecting) pm_top_begin_read();

  // At the first read: a /proc mounted with hidepid shows a daemon without
  // root only the processes of its own user, and the counts cover only those.
  pm_owners_s owners;
  owners.euid = pm_owners_checked ? 0 : geteuid();
  owners.check = !pm_owners_checked && owners.euid != 0;
  pm_owners_checked = true;

  pm_counts_t c;
  process_data_t pd{};  // reused for every process; each step sets what it owns
  while (const dirent *entry = readdir(proc_dir.get())) {
    if (is_process_id(entry->d_name) == 0) continue;
    ++c.total_count;  // whatever becomes of it
    copy_field(pd.pid, entry->d_name);
    if (pm_scan_process(ctx, pd, &c, owners)) ++c.monitored_count;
  }
  if (ctx.selecting) {
    // The busiest, each only if its pid still holds the process picked.
    ctx.selecting = false;
    ctx.check_starttime = true;
    const pm_pick_s *picks = nullptr;
    size_t n = pm_top_picks(&picks);
    for (size_t i = 0; i < n; ++i) {
      auto [end, ec] = std::to_chars(pd.pid, pd.pid + sizeof(pd.pid) - 1, picks[i].pid);
      *end = '\0';
      ctx.picked_starttime = picks[i].starttime;
      if (pm_scan_process(ctx, pd, nullptr, owners)) ++c.monitored_count;
    }
  }
  proc_dir.reset();
  if (owners.check && !owners.other_owner && c.total_count > 0)
    plugin_log(LOG_WARNING,
               "taskwatch plugin: %s shows only processes of user id %u (mounted with hidepid?): counts cover only "
               "visible processes",
               pm_proc_root, static_cast<unsigned>(owners.euid));

  pm_submit_counts(c);
  pm_failures_end_read(ctx);
  return 0;
}

}  // namespace taskwatch
