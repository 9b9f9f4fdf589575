// The figures of a monitored process: CPU times, age and threads from stat
// and /proc/uptime, memory sizes and owner from status, I/O counters from io,
// open descriptors from fd and their soft limit from limits, and the
// machine's memory total from /proc/meminfo once per read. Called by the
// scan (scan.cpp); reports failures through failures.cpp.

#include "taskwatch.h"

#include <dirent.h>
#include <pwd.h>

#include "proc_text.h"

namespace taskwatch {

namespace {

constexpr size_t PM_STAT_FIELDS_MIN = 20;  // fields from the state letter on that a sample needs
constexpr size_t PM_STATUS_LINE_MAX = 2047;
constexpr size_t PM_STATUS_BUF = 4096;  // a whole status file in one read on most hosts
constexpr size_t PM_SHORT_LINE_MAX = 1023;  // lines of meminfo and io
constexpr size_t PM_SHORT_BUF = 2048;
constexpr size_t PM_PWBUF = 4096;  // strings of one user-database entry
constexpr size_t PM_DENTS_BUF = 4096;  // directory entries of fd per getdents64: about 170

// The user name of a user id, or nullptr when the user database has none.
// Each id is looked up once per read: getpwuid_r reads the whole database
// on every call.
const char *pm_user_name(pm_read_ctx_t &ctx, uid_t uid) noexcept {
  size_t known = std::min(ctx.users_added, PM_USER_CACHE);
  for (size_t i = 0; i < known; ++i)
    if (ctx.users[i].uid == uid) return ctx.users[i].found ? ctx.users[i].name : nullptr;
  pm_user_s &u = ctx.users[ctx.users_added++ % PM_USER_CACHE];
  char pwbuf[PM_PWBUF];
  struct passwd pw;
  struct passwd *result = nullptr;
  u.uid = uid;
  u.found = getpwuid_r(uid, &pw, pwbuf, sizeof(pwbuf), &result) == 0 && result != nullptr;
  if (u.found) copy_field(u.name, pw.pw_name);
  return u.found ? u.name : nullptr;
}

}  // namespace

// Refreshes total_mem_kb from the first "MemTotal" line; keeps the last good
// value on any failure.
void pm_get_memtotal(const pm_read_ctx_t &ctx) noexcept {
  pm_fd_s f{openat(ctx.proc_fd, "meminfo", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    plugin_log(LOG_WARNING,
               "taskwatch plugin: Failed to fopen file /proc/meminfo for MemTotal required to calculate "
               "mem_percent, errno: %d ",
               errno);
    return;
  }
  char buf[PM_SHORT_BUF];
  pm_lines_s lines{f.fd, buf, sizeof(buf), PM_SHORT_LINE_MAX};
  std::string_view line;
  while (lines.next(line)) {
    if (!starts_with(line, "MemTotal")) continue;
    std::array<std::string_view, 2> fields;
    if (split_fields(line, fields) < 2) {
      plugin_log(LOG_WARNING, "taskwatch plugin: Failed to get memtotal from /proc/meminfo");
      return;
    }
    total_mem_kb = lead_number<uint64_t>(fields[1]);  // the unit, kB, is not looked at
    return;
  }
}

// The sample half of pm_read_stat: CPU times, threads, age and CPU
// percentage. `rest` is the stat text from the state letter on (stat field 3),
// so that fields[k] is field k + 3 in proc(5).
int pm_read_stat_sample(pm_read_ctx_t &ctx, process_data_t &pd, std::string_view rest) noexcept {
  std::array<std::string_view, PM_STAT_FIELDS_MIN> fields;
  if (split_fields(rest, fields) < PM_STAT_FIELDS_MIN) {
    pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
    return -1;
  }
  pd.utime = lead_number<derive_t>(fields[11]);  // field 14
  pd.stime = lead_number<derive_t>(fields[12]);  // field 15
  pd.thread_count = static_cast<gauge_t>(lead_number<long>(fields[17]));  // field 20
  uint64_t starttime = lead_number<uint64_t>(fields[19]);  // field 22, ticks after boot
  ctx.starttime = starttime;

  char buf[PM_TEXT_BUF];
  ssize_t n = pm_read_file(ctx.proc_fd, "uptime", buf, sizeof(buf) - 1);
  if (n <= 0) {
    plugin_log(LOG_ERR, "taskwatch plugin: Failed to read file /proc/uptime");
    return -1;
  }
  std::array<std::string_view, 2> uptimes;
  if (split_fields(std::string_view(buf, static_cast<size_t>(n)), uptimes) != 2) {
    plugin_log(LOG_ERR, "taskwatch plugin: Failed to get system uptime from /proc/uptime");
    return -1;
  }
  double sys_uptime = lead_number<double>(uptimes[0]);
  double hertz = ctx.hertz;
  pd.uptime = sys_uptime - static_cast<double>(starttime) / hertz;
  // Fractional CPU seconds: whole seconds would show 0.9 s of CPU in a
  // process one second old as 0%. Summed as doubles: two counters near the
  // top of their range would overflow the integer sum.
  pd.cpu_percent = 0;
  if (pd.uptime != 0)
    pd.cpu_percent = (static_cast<double>(pd.utime) + static_cast<double>(pd.stime)) / hertz * 100.0 / pd.uptime;
  return 0;
}

// Memory sizes and owner from the status file. -1 when it cannot be opened
// or read (logged, unless the process vanished).
int pm_read_status(pm_read_ctx_t &ctx, process_data_t &pd) noexcept {
  constexpr const char *failed = "taskwatch plugin: Failed to fopen file %s, errno:%d ";
  pd.username[0] = '\0';
  pm_fd_s f{openat(ctx.pid_fd, "status", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return pm_file_failed(ctx, pd, PM_FILE_STATUS, failed, errno);
  pd.vmdata = pd.vmcode = pd.vmrss = pd.mem_percent = 0;
  uint64_t vmexe = 0, vmlib = 0;

  char buf[PM_STATUS_BUF];
  pm_lines_s lines{f.fd, buf, sizeof(buf), PM_STATUS_LINE_MAX};
  std::string_view line;
  while (lines.next(line)) {
    if (!starts_with(line, "Vm") && !starts_with(line, "Uid")) continue;
    std::array<std::string_view, 2> fields;
    if (split_fields(line, fields) < 2) continue;
    std::string_view key = fields[0];
    if (starts_with(key, "VmData")) {
      pd.vmdata = static_cast<gauge_t>(lead_number<uint64_t>(fields[1]));
    } else if (starts_with(key, "VmExe")) {
      vmexe = lead_number<uint64_t>(fields[1]);
    } else if (starts_with(key, "VmLib")) {
      vmlib = lead_number<uint64_t>(fields[1]);
    } else if (starts_with(key, "VmRSS")) {
      pd.vmrss = static_cast<gauge_t>(lead_number<uint64_t>(fields[1]));
    } else if (starts_with(key, "Uid")) {
      // The real user id, the first of the line's four.
      uid_t uid = static_cast<uid_t>(lead_number<unsigned long>(fields[1]));
      if (const char *name = pm_user_name(ctx, uid))
        copy_field(pd.username, name);
      else
        pm_unknown_user(ctx, pd, uid);
    }
  }
  if (lines.error != 0) return pm_file_failed(ctx, pd, PM_FILE_STATUS, failed, lines.error);

  // Code size is text plus libraries: both are needed.
  if (vmexe != 0 && vmlib != 0) pd.vmcode = static_cast<gauge_t>(vmexe + vmlib);
  if (total_mem_kb != 0 && pd.vmrss != 0) pd.mem_percent = pd.vmrss / static_cast<double>(total_mem_kb) * 100.0;
  return 0;
}

// I/O counters from the io file. -1 when it cannot be opened or read
// (logged, unless the process vanished).
int pm_read_io(const pm_read_ctx_t &ctx, process_data_t &pd) noexcept {
  constexpr const char *failed = "taskwatch plugin: Failed to fopen file %s, errno:%d '";
  pm_fd_s f{openat(ctx.pid_fd, "io", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return pm_file_failed(ctx, pd, PM_FILE_IO, failed, errno);
  pd.rchar = pd.wchar = pd.syscr = pd.syscw = pd.read_bytes = pd.write_bytes = 0;

  char buf[PM_SHORT_BUF];
  pm_lines_s lines{f.fd, buf, sizeof(buf), PM_SHORT_LINE_MAX};
  std::string_view line;
  while (lines.next(line)) {
    std::array<std::string_view, 2> fields;
    if (split_fields(line, fields) < 2) continue;
    // A field's beginning is compared: "cancelled_write_bytes" is none of them.
    std::string_view key = fields[0];
    derive_t *field = starts_with(key, "rchar")         ? &pd.rchar
                      : starts_with(key, "wchar")       ? &pd.wchar
                      : starts_with(key, "syscr")       ? &pd.syscr
                      : starts_with(key, "syscw")       ? &pd.syscw
                      : starts_with(key, "read_bytes")  ? &pd.read_bytes
                      : starts_with(key, "write_bytes") ? &pd.write_bytes
                                                        : nullptr;
    // Unsigned in the file, kept unchanged in the signed derive.
    if (field != nullptr) *field = static_cast<derive_t>(lead_number<uint64_t>(fields[1]));
  }
  if (lines.error != 0) return pm_file_failed(ctx, pd, PM_FILE_IO, failed, lines.error);
  return 0;
}

// The number of open file descriptors (the entries of the fd directory,
// counted through a fixed buffer) and their soft limit ("Max open files" of
// limits). -1 when either cannot be read (logged, unless the process
// vanished); a count that a process cut short by exiting is not dispatched.
int pm_read_fd(const pm_read_ctx_t &ctx, process_data_t &pd) noexcept {
  constexpr const char *failed = "taskwatch plugin: reading %s failed: errno %d";
  pd.fd_open = pd.fd_soft_limit = 0;
  {
    pm_fd_s dir{openat(ctx.pid_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return pm_file_failed(ctx, pd, PM_FILE_FD, failed, errno);
    alignas(dirent64) char buf[PM_DENTS_BUF];
    uint64_t open = 0;
    ssize_t n;
    while ((n = getdents64(dir.fd, buf, sizeof(buf))) > 0) {
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
        const char *name = e->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) ++open;
        at += e->d_reclen;
      }
    }
    // The kernel answers ENOENT once the process is gone; a process that
    // exits while its table is listed may also end the list early, which
    // the check below catches.
    if (n < 0) return pm_file_failed(ctx, pd, PM_FILE_FD, failed, errno);
    if (pm_vanished(ctx, 0)) return -1;
    pd.fd_open = static_cast<gauge_t>(open);
  }
  pm_fd_s f{openat(ctx.pid_fd, "limits", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return pm_file_failed(ctx, pd, PM_FILE_LIMITS, failed, errno);
  char buf[PM_SHORT_BUF];
  pm_lines_s lines{f.fd, buf, sizeof(buf), PM_SHORT_LINE_MAX};
  std::string_view line;
  while (lines.next(line)) {
    if (!starts_with(line, "Max open files ")) continue;
    // Soft limit, hard limit, unit; "unlimited" gives 0: not known.
    line.remove_prefix(sizeof("Max open files ") - 1);
    std::array<std::string_view, 1> soft;
    if (split_fields(line, soft) == 1) pd.fd_soft_limit = static_cast<gauge_t>(lead_number<uint64_t>(soft[0]));
    break;
  }
  if (lines.error != 0) return pm_file_failed(ctx, pd, PM_FILE_LIMITS, failed, lines.error);
  return 0;
}

}  // namespace taskwatch
