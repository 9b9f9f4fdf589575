// taskwatch: a collectd read plug-in for Linux. Every read walks /proc,
// counts the processes by scheduler state, samples each process whose name
// passes the whitelist and blacklist (CPU times, age, CPU percentage over its
// life, memory sizes and share of total memory, threads and, when switched
// on, I/O counters), dispatches each figure as a value of its own, and ends
// with seven process counts.
//
// Configuration keys (case does not matter): WhiteList and BlackList
// (extended regular expressions, any number of each), ReadIO (boolean).
//
// The read path never allocates: every file is read with open/read/close
// into a fixed buffer of the call and parsed in place, the process record,
// the paths and the user-name table live on the stack. What remains is the C
// library's own: the directory buffer of opendir (once per read) and the
// user-database lookup (once per user id and read).

extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
#include "utils/common/common.h"
}

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>

namespace {

// Limits.
constexpr size_t PM_PID_MAX = 16;  // pid text, at most 15 digits
constexpr size_t PM_NAME_MAX = 80;  // process name, at most 79 characters
constexpr size_t PM_USER_MAX = 32;  // user name, at most 31 characters
constexpr size_t PM_TEXT_BUF = 2048;  // stat and uptime texts, at most 2047 bytes
constexpr size_t PM_STAT_FIELDS_MIN = 20;  // fields from the state letter on that a sample needs
constexpr size_t PM_STATUS_LINE_MAX = 2047;
constexpr size_t PM_STATUS_BUF = 4096;  // a whole status file in one read on most hosts
constexpr size_t PM_SHORT_LINE_MAX = 1023;  // lines of meminfo and io
constexpr size_t PM_SHORT_BUF = 2048;
constexpr size_t PM_PATH_MAX = PATH_MAX + PM_PID_MAX + 16;  // "<root>/<pid>/status", for messages
constexpr size_t PM_USER_CACHE = 64;  // distinct user ids remembered during one read
constexpr size_t PM_PWBUF = 4096;  // strings of one user-database entry
constexpr int PM_HERTZ_FALLBACK = 100;  // USER_HZ, should sysconf ever report no tick rate

constexpr std::string_view PM_PLUGIN = "taskwatch";

struct pm_list_s {
  regex_t preg;
  pm_list_s *next;
};
using pm_list_t = pm_list_s;

struct process_data_s {
  char pid[PM_PID_MAX];
  char process_name[PM_NAME_MAX];
  char username[PM_USER_MAX];
  int is_monitored;
  derive_t stime;
  derive_t utime;
  gauge_t cpu_percent;
  gauge_t vmdata;
  gauge_t vmcode;
  gauge_t vmrss;
  gauge_t mem_percent;
  gauge_t uptime;  // age of the process, seconds
  derive_t rchar;
  derive_t wchar;
  derive_t read_bytes;
  derive_t write_bytes;
  derive_t syscr;
  derive_t syscw;
  gauge_t thread_count;
};
using process_data_t = process_data_s;

// One user id looked up during the current read.
struct pm_user_s {
  uid_t uid;
  bool found;
  char name[PM_USER_MAX];
};

// What one read shares between its steps; it lives in pm_read's frame, so
// every read starts afresh (a renamed user shows up at the next read).
struct pm_read_ctx_s {
  int proc_fd;  // the open /proc root, for openat
  int pid_fd;  // the current process's directory: its files are opened below it
  int hertz;  // clock ticks per second
  size_t users_added = 0;
  std::array<pm_user_s, PM_USER_CACHE> users;
};
using pm_read_ctx_t = pm_read_ctx_s;

// Plug-in state: written by the configuration and shutdown callbacks, read
// by the read callback; the daemon never runs them at the same time.
pm_list_t *whitlelist_head = nullptr;
pm_list_t *blacklist_head = nullptr;
bool should_read_io = false;
uint64_t total_mem_kb = 0;  // 0: not known yet

// The /proc tree that a read walks; no option: tests that include this unit
// point it at fixtures.
char pm_proc_root[PATH_MAX] = "/proc";

struct dir_close_s {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
using dir_ptr_t = std::unique_ptr<DIR, dir_close_s>;

struct pm_fd_s {  // closes the descriptor on every exit
  int fd;
  explicit pm_fd_s(int f) noexcept : fd(f) {}
  ~pm_fd_s() {
    if (fd >= 0) close(fd);
  }
  pm_fd_s(const pm_fd_s &) = delete;
  pm_fd_s &operator=(const pm_fd_s &) = delete;
};

// --- Helpers ------------------------------------------------------------------

// Whether s begins with a literal; the literal's length is known when this
// compiles, so the comparison is a few instructions, not a call.
template <size_t N>
bool starts_with(std::string_view s, const char (&prefix)[N]) noexcept {
  return s.size() >= N - 1 && memcmp(s.data(), prefix, N - 1) == 0;
}

// The separators of the daemon's strsplit; most bytes are above ' ' and
// leave after one comparison.
bool is_blank(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// Copies text into a fixed field, cut to the field and always terminated.
template <size_t N>
void copy_field(char (&dst)[N], std::string_view src) noexcept {
  size_t n = std::min(src.size(), N - 1);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The next field of s, as the daemon's strsplit cuts them (at blanks, tabs
// and line ends); empty once s runs out.
std::string_view next_field(std::string_view &s) noexcept {
  size_t i = 0, n = s.size();
  while (i < n && is_blank(s[i])) ++i;
  size_t start = i;
  while (i < n && !is_blank(s[i])) ++i;
  std::string_view f = s.substr(start, i - start);
  s.remove_prefix(i);
  return f;
}

// Cuts s into at most N fields; returns how many it found.
template <size_t N>
size_t split_fields(std::string_view s, std::array<std::string_view, N> &fields) noexcept {
  size_t n = 0;
  while (n < N && !(fields[n] = next_field(s)).empty()) ++n;
  return n;
}

// The number at the start of a field. The kernel writes every figure read
// here as decimal digits without a sign, so a field that does not start with
// a digit gives 0, a sign included: strtoull would turn "-1" into 2^64 - 1,
// and strtol would keep a negative tick count. An integer beyond the type's
// range gives the type's largest value, as strto* do.
template <typename T>
T lead_number(std::string_view s) noexcept {
  if (s.empty() || s[0] < '0' || s[0] > '9') return T{};
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if constexpr (std::is_integral_v<T>)
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<T>::max();
  return ec == std::errc{} ? v : T{};
}

ssize_t read_some(int fd, char *buf, size_t size) noexcept {
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Reads what one read() gives of a file below a directory: the kernel hands
// out a whole stat or uptime text in one piece. -1 with errno set when the
// file cannot be opened or read.
ssize_t pm_read_file(int dir_fd, const char *rel, char *buf, size_t size) noexcept {
  pm_fd_s f{openat(dir_fd, rel, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return -1;
  return read_some(f.fd, buf, size);
}

// The lines of an open file through a fixed buffer, like fgets with room for
// max_line characters: a longer line comes in pieces of max_line. A short
// read ends the file, as it does for regular files and for the kernel's
// one-record /proc files, which saves a read() per file.
struct pm_lines_s {
  int fd;
  char *buf;
  size_t cap;  // more than max_line
  size_t max_line;
  size_t pos = 0, len = 0;
  bool eof = false;
  int error = 0;  // errno of a failed read

  bool next(std::string_view &line) noexcept {
    for (;;) {
      const char *start = buf + pos;
      size_t avail = len - pos, look = std::min(avail, max_line);
      if (const void *nl = memchr(start, '\n', look)) {
        size_t l = static_cast<size_t>(static_cast<const char *>(nl) - start) + 1;
        line = {start, l};
        pos += l;
        return true;
      }
      if (avail >= max_line || (eof && avail > 0)) {
        line = {start, look};
        pos += look;
        return true;
      }
      if (eof) return false;
      memmove(buf, start, avail);
      pos = 0;
      len = avail;
      size_t want = cap - len;
      ssize_t n = read_some(fd, buf + len, want);
      if (n < 0) {
        error = errno;
        eof = true;
      } else {
        len += static_cast<size_t>(n);
        eof = static_cast<size_t>(n) < want;
      }
    }
  }
};

// Logs `message` with the path of the process's file `leaf` and, where the
// message has a place for it, the error.
void pm_log_file(int level, const char *message, const process_data_t &pd, const char *leaf, int err = 0) noexcept {
  char fname[PM_PATH_MAX];
  snprintf(fname, sizeof(fname), "%s/%s/%s", pm_proc_root, pd.pid, leaf);
  plugin_log(level, message, fname, err);
}

// A process whose files are gone exited between the directory listing and
// now: an everyday event, not an error. Asked only after a failure. Once
// the process is gone, nothing resolves below its directory any more, even
// when a newcomer holds its pid by now.
bool pm_vanished(const pm_read_ctx_t &ctx, int err) noexcept {
  if (err == ENOENT || err == ESRCH) return true;
  return faccessat(ctx.pid_fd, "stat", F_OK, 0) != 0 && (errno == ENOENT || errno == ESRCH);
}

// A sampling step's file could not be opened or read: logged with `message`
// (its path and the error) unless the process vanished. Always -1.
int pm_sample_failed(const pm_read_ctx_t &ctx, const process_data_t &pd, const char *leaf, const char *message,
                     int err) noexcept {
  if (!pm_vanished(ctx, err)) pm_log_file(LOG_ERR, message, pd, leaf, err);
  return -1;
}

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

// --- Filters --------------------------------------------------------------------

int add_to_list(const char *string, int whitelist) noexcept {
  auto *wl = static_cast<pm_list_t *>(calloc(1, sizeof(pm_list_t)));
  if (wl == nullptr) {
    plugin_log(LOG_ERR, "taskwatch plugin: add_to_list: malloc failed.");
    return -1;
  }
  if (regcomp(&wl->preg, string, REG_EXTENDED | REG_NOSUB) != 0) {
    plugin_log(LOG_ERR, "taskwatch plugin: add_to_list: regex compile failed.");
    free(wl);
    return -1;
  }
  pm_list_t *&head = whitelist != 0 ? whitlelist_head : blacklist_head;
  wl->next = head;  // pushed at the head: a list runs in reverse file order
  head = wl;
  return 0;
}

bool pm_list_matches(const pm_list_t *list, const char *string) noexcept {
  for (const pm_list_t *node = list; node != nullptr; node = node->next)
    if (regexec(&node->preg, string, 0, nullptr, 0) == 0) return true;
  return false;
}

// An empty whitelist lets everything through; an empty blacklist nothing.
int is_whitelisted(const char *string) noexcept {
  return whitlelist_head == nullptr || pm_list_matches(whitlelist_head, string) ? 1 : 0;
}

int is_blacklisted(const char *string) noexcept { return pm_list_matches(blacklist_head, string) ? 1 : 0; }

void pm_free_list(pm_list_t *head) noexcept {
  while (head != nullptr) {
    pm_list_t *next = head->next;
    regfree(&head->preg);
    free(head);
    head = next;
  }
}

// --- Values ---------------------------------------------------------------------

// The value lists of one plug-in instance. The list starts all zero (host,
// time and interval are the daemon's to fill in) and its identifier is
// written once; each value then sets only its type, type instance and value.
struct pm_values_s {
  value_list_t vl{};
  value_t value{};
  explicit pm_values_s(std::string_view plugin_instance) noexcept {
    vl.values = &value;
    vl.values_len = 1;
    copy_field(vl.plugin, PM_PLUGIN);
    copy_field(vl.plugin_instance, plugin_instance);
  }
  pm_values_s(const pm_values_s &) = delete;
  pm_values_s &operator=(const pm_values_s &) = delete;
};
using pm_values_t = pm_values_s;

// The one way a value reaches the daemon. Type and type instance are
// literals, copied with their terminator in lengths known when this
// compiles. The daemon copies the list; the result of the dispatch is not
// examined.
template <size_t TI, size_t T>
void submit_value(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], value_t value) noexcept {
  static_assert(TI <= sizeof(v.vl.type_instance) && T <= sizeof(v.vl.type));
  memcpy(v.vl.type, type, T);
  memcpy(v.vl.type_instance, type_instance, TI);
  v.value = value;
  plugin_dispatch_values(&v.vl);
}

template <size_t TI, size_t T>
void submit_gauge(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], gauge_t g) noexcept {
  value_t value;
  value.gauge = g;
  submit_value(v, type_instance, type, value);
}

template <size_t TI, size_t T>
void submit_derive(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], derive_t d) noexcept {
  value_t value;
  value.derive = d;
  submit_value(v, type_instance, type, value);
}

// The plug-in instance is "<pid> <user> <name>": 15 + 1 + 31 + 1 + 79
// characters fit its 127, so nothing is ever cut. The age and the CPU times
// always go out; cpu.percent whenever the age is not 0; every other figure
// only when it is not 0 (NaN is not 0).
void pm_submit_process_data(const process_data_t *pd) noexcept {
  static_assert(PM_PID_MAX + PM_USER_MAX + PM_NAME_MAX - 1 <= DATA_MAX_NAME_LEN);
  char process_instance[DATA_MAX_NAME_LEN];
  size_t len = 0;
  for (const char *part : {pd->pid, " ", pd->username, " ", pd->process_name}) {
    size_t n = strlen(part);
    memcpy(process_instance + len, part, n);
    len += n;
  }
  pm_values_t v{std::string_view(process_instance, len)};
  submit_gauge(v, "uptime", "uptime", pd->uptime);
  submit_derive(v, "cpu.user_time", "cpu", pd->utime);
  submit_derive(v, "cpu.kernel_time", "cpu", pd->stime);
  if (pd->uptime != 0) submit_gauge(v, "cpu.percent", "percent", pd->cpu_percent);
  if (pd->vmdata != 0) submit_gauge(v, "memory.vmem_data_kb", "memory", pd->vmdata);
  if (pd->vmcode != 0) submit_gauge(v, "memory.vmem_code_kb", "memory", pd->vmcode);
  if (pd->vmrss != 0) submit_gauge(v, "memory.rss_kb", "memory", pd->vmrss);
  if (pd->mem_percent != 0) submit_gauge(v, "memory.percent", "percent", pd->mem_percent);
  if (should_read_io) {
    if (pd->rchar != 0) submit_derive(v, "io.read_char", "total_bytes", pd->rchar);
    if (pd->wchar != 0) submit_derive(v, "io.write_char", "total_bytes", pd->wchar);
    if (pd->syscr != 0) submit_derive(v, "io.read_syscalls", "total_operations", pd->syscr);
    if (pd->syscw != 0) submit_derive(v, "io.write_syscalls", "total_operations", pd->syscw);
    if (pd->read_bytes != 0) submit_derive(v, "io.read_bytes", "total_bytes", pd->read_bytes);
    if (pd->write_bytes != 0) submit_derive(v, "io.write_bytes", "total_bytes", pd->write_bytes);
  }
  if (pd->thread_count != 0) submit_gauge(v, "thread_count", "count", pd->thread_count);
}

// --- Sampling -------------------------------------------------------------------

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
int pm_read_stat_sample(const pm_read_ctx_t &ctx, process_data_t &pd, std::string_view rest) noexcept {
  std::array<std::string_view, PM_STAT_FIELDS_MIN> fields;
  if (split_fields(rest, fields) < PM_STAT_FIELDS_MIN) {
    pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
    return -1;
  }
  pd.utime = lead_number<derive_t>(fields[11]);  // field 14
  pd.stime = lead_number<derive_t>(fields[12]);  // field 15
  pd.thread_count = static_cast<gauge_t>(lead_number<long>(fields[17]));  // field 20
  uint64_t starttime = lead_number<uint64_t>(fields[19]);  // field 22, ticks after boot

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

// Reads the name and state of one process, decides whether it is monitored
// and, if it is, samples its stat fields. -1 when the process cannot be
// handled (logged, unless it vanished).
int pm_read_stat(const pm_read_ctx_t &ctx, process_data_t &pd, char *process_state) noexcept {
  char buf[PM_TEXT_BUF];
  ssize_t n = pm_read_file(ctx.pid_fd, "stat", buf, sizeof(buf) - 1);
  if (n <= 0) {
    if (!pm_vanished(ctx, n < 0 ? errno : 0)) pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
    return -1;
  }
  size_t len = static_cast<size_t>(n);
  buf[len] = '\0';
  std::string_view text(buf, len);
  // The name may hold blanks and parentheses: it runs from the first "(" to
  // the last ")", and its own first character never closes it.
  const char *open_p = static_cast<const char *>(memchr(buf, '(', len));
  const char *close_p = open_p != nullptr ? static_cast<const char *>(memrchr(buf, ')', len)) : nullptr;
  if (close_p == nullptr || close_p <= open_p + 1) {
    pm_log_file(LOG_ERR, "taskwatch plugin: Failed to get process name from %s", pd, "stat");
    return -1;
  }
  size_t open = static_cast<size_t>(open_p - buf), close = static_cast<size_t>(close_p - buf);
  buf[close] = '\0';
  const char *pname = buf + open + 1;
  // One blank stands between ")" and the state letter; a text that ends at
  // ")" has none and counts in no state.
  *process_state = close + 2 <= len ? buf[close + 2] : '\0';

  if (is_whitelisted(pname) == 0 || is_blacklisted(pname) == 1) return 0;
  pd.is_monitored = 1;
  copy_field(pd.process_name, std::string_view(pname, close - open - 1));  // the filter saw the whole name
  return pm_read_stat_sample(ctx, pd, close + 2 <= len ? text.substr(close + 2) : std::string_view{});
}

// Memory sizes and owner from the status file. -1 when it cannot be opened
// or read (logged, unless the process vanished).
int pm_read_status(pm_read_ctx_t &ctx, process_data_t &pd) noexcept {
  constexpr const char *failed = "taskwatch plugin: Failed to fopen file %s, errno:%d ";
  pd.username[0] = '\0';
  pm_fd_s f{openat(ctx.pid_fd, "status", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return pm_sample_failed(ctx, pd, "status", failed, errno);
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
        plugin_log(LOG_WARNING, "taskwatch plugin: Failed to get username for pid: %s", pd.pid);
    }
  }
  if (lines.error != 0) return pm_sample_failed(ctx, pd, "status", failed, lines.error);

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
  if (f.fd < 0) return pm_sample_failed(ctx, pd, "io", failed, errno);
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
  if (lines.error != 0) return pm_sample_failed(ctx, pd, "io", failed, lines.error);
  return 0;
}

// --- Scan -----------------------------------------------------------------------

int is_process_id(const char *dir_name) noexcept {
  if (*dir_name == '\0') return 0;
  for (const char *c = dir_name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return 0;
  return 1;
}

// --- Callbacks, as the daemon calls them ----------------------------------------

int pm_config(oconfig_item_t *ci) noexcept {
  for (int i = 0; i < ci->children_num; ++i) {
    oconfig_item_t *child = ci->children + i;
    const char *key = child->key;
    if (strcasecmp(key, "whitelist") == 0 || strcasecmp(key, "blacklist") == 0) {
      char *pattern = nullptr;
      int status = cf_util_get_string(child, &pattern);
      if (status == 0 && pattern != nullptr) status = add_to_list(pattern, strcasecmp(key, "whitelist") == 0);
      else status = -1;
      free(pattern);  // compiled, the text is not kept
      if (status != 0) {
        plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
        return -1;
      }
    } else if (strcasecmp(key, "readio") == 0) {
      if (cf_util_get_boolean(child, &should_read_io) != 0) {
        plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
        return -1;
      }
    } else {
      plugin_log(LOG_WARNING, "taskwatch plugin: Ignored config `%s'.", key);
    }
  }
  return 0;
}

// One pass over the process table. A process that cannot be handled is
// skipped and never fails the read: the daemon answers a failed read by
// suspending the plug-in, and processes exit between the listing and the
// reading of their files all the time. Only a /proc that cannot be opened
// fails it.
int pm_read(void) noexcept {
  dir_ptr_t proc_dir{opendir(pm_proc_root)};
  if (!proc_dir) {
    plugin_log(LOG_ERR, "taskwatch plugin: failed to opendir /proc errorno: %d", errno);
    return -1;
  }
  pm_read_ctx_t ctx;
  ctx.proc_fd = dirfd(proc_dir.get());
  long hz = sysconf(_SC_CLK_TCK);
  ctx.hertz = hz > 0 && hz <= INT_MAX ? static_cast<int>(hz) : PM_HERTZ_FALLBACK;
  pm_get_memtotal(ctx);

  int total_count = 0, monitored_count = 0;
  int state_R = 0, state_S = 0, state_D = 0, state_Z = 0, state_t_T = 0;
  process_data_t pd{};  // reused for every process; each step sets what it owns
  while (const dirent *entry = readdir(proc_dir.get())) {
    if (is_process_id(entry->d_name) == 0) continue;
    ++total_count;  // whatever becomes of it
    copy_field(pd.pid, entry->d_name);
    pd.is_monitored = 0;
    // The process's directory, opened once: its files are opened below it,
    // so that a pid taken over by a newcomer between two opens fails them
    // instead of mixing two processes in one sample.
    pm_fd_s pid_dir{openat(ctx.proc_fd, pd.pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (pid_dir.fd < 0) {
      if (errno != ENOENT && errno != ESRCH) pm_log_file(LOG_ERR, "taskwatch plugin: Error reading %s", pd, "stat");
      continue;
    }
    ctx.pid_fd = pid_dir.fd;
    char process_state = '\0';
    if (pm_read_stat(ctx, pd, &process_state) != 0) continue;
    switch (process_state) {
      case 'R': ++state_R; break;
      case 'S': ++state_S; break;
      case 'D': ++state_D; break;
      case 'Z': ++state_Z; break;
      case 'T':
      case 't': ++state_t_T; break;
      default: break;  // I, X, W, ...: counted in no state
    }
    if (pd.is_monitored == 0) continue;
    if (pm_read_status(ctx, pd) != 0) continue;
    if (should_read_io && pm_read_io(ctx, pd) != 0) continue;
    pm_submit_process_data(&pd);
    ++monitored_count;
  }
  proc_dir.reset();

  pm_values_t counts{"NULL"};  // the four letters, not an empty field
  submit_gauge(counts, "count.monitored", "count", monitored_count);
  submit_gauge(counts, "count.total", "count", total_count);
  submit_gauge(counts, "count.state.running", "count", state_R);
  submit_gauge(counts, "count.state.sleeping", "count", state_S);
  submit_gauge(counts, "count.state.waiting", "count", state_D);
  submit_gauge(counts, "count.state.zombie", "count", state_Z);
  submit_gauge(counts, "count.state.stopped", "count", state_t_T);
  return 0;
}

int pm_shutdown(void) noexcept {
  pm_free_list(blacklist_head);
  blacklist_head = nullptr;
  pm_free_list(whitlelist_head);
  whitlelist_head = nullptr;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  plugin_register_complex_config("taskwatch", pm_config);
  plugin_register_read("taskwatch", pm_read);
  plugin_register_shutdown("taskwatch", pm_shutdown);
}
