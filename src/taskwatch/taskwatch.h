// taskwatch's internal header: the limits, the records, the plug-in state and
// the functions its units share. Nothing here is exported: the plug-in is
// built with hidden visibility, and module_register is its one export.
#pragma once

extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
}

#include <regex.h>
#include <sys/types.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" void module_register(void);

namespace taskwatch {

// Limits.
constexpr size_t PM_PID_MAX = 16;  // pid text, at most 15 digits
constexpr size_t PM_NAME_MAX = 80;  // process name, at most 79 characters
constexpr size_t PM_USER_MAX = 32;  // user name, at most 31 characters
constexpr size_t PM_USER_CACHE = 64;  // distinct user ids remembered during one read
constexpr size_t PM_TEXT_BUF = 2048;  // stat and uptime texts, at most 2047 bytes
constexpr size_t PM_CMDLINE_BUF = 4096;  // the head of a command line that is matched: 4095 bytes
constexpr size_t PM_CGROUP_BUF = 4096;  // the head of a cgroup path that is matched: 4092 bytes after "0::"
constexpr int PM_TOP_MAX = 10000;  // the largest TopCPU and TopMemory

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
  gauge_t fd_open;  // open file descriptors (ReadFD)
  gauge_t fd_soft_limit;  // their soft limit; 0: not known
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
  uint64_t starttime;  // the current process's start time (stat field 22); 0 until read
  // A read with TopCPU or TopMemory runs twice over processes: the first
  // pass counts every process and picks the busiest (selecting), the second
  // samples those picked, each only if it is still the process picked.
  bool selecting = false;
  bool check_starttime = false;
  uint64_t picked_starttime = 0;
  cdtime_t now;  // when the read began
  int hertz;  // clock ticks per second
  size_t users_added = 0;
  std::array<pm_user_s, PM_USER_CACHE> users;
};
using pm_read_ctx_t = pm_read_ctx_s;

// The seven counts of one read.
struct pm_counts_s {
  int monitored_count = 0;
  int total_count = 0;
  int state_R = 0;
  int state_S = 0;
  int state_D = 0;
  int state_Z = 0;
  int state_t_T = 0;
};
using pm_counts_t = pm_counts_s;

// Plug-in state (config.cpp): written by the configuration and shutdown
// callbacks, read by the read callback; the daemon never runs them at the
// same time. total_mem_kb and pm_owners_checked are the read's own, kept
// from one read to the next.
extern pm_list_t *whitlelist_head;
extern pm_list_t *blacklist_head;
extern bool should_read_io;
extern bool should_match_cmdline;  // the filters see the command line, not the name
extern pm_list_t *cgroup_whitelist_head;  // patterns over the unified hierarchy's cgroup path
extern pm_list_t *cgroup_blacklist_head;
extern bool should_read_fd;
extern int top_cpu;  // TopCPU: sample only the N busiest by CPU since the last read; 0: off
extern int top_memory;  // TopMemory: and/or the N largest by resident memory; 0: off
extern uint64_t total_mem_kb;  // 0: not known yet
extern bool pm_owners_checked;  // whether a read looked at who owns the processes it sees
// The /proc tree that a read walks; no option: tests point it at fixtures.
extern char pm_proc_root[PATH_MAX];

// config.cpp: the callbacks of configuration and shutdown, and the filter.
int pm_config(oconfig_item_t *ci) noexcept;
int pm_shutdown(void) noexcept;
int is_whitelisted(const char *string) noexcept;
int is_blacklisted(const char *string) noexcept;
// Whether the cgroup lists let a process through; path is nullptr for a
// process without a line of the unified hierarchy, which matches no pattern.
bool pm_cgroup_passes(const char *path) noexcept;

// scan.cpp: the read callback.
int pm_read(void) noexcept;

// sample.cpp: the figures of a monitored process and the memory total.
void pm_get_memtotal(const pm_read_ctx_t &ctx) noexcept;
int pm_read_stat_sample(pm_read_ctx_t &ctx, process_data_t &pd, std::string_view rest) noexcept;
int pm_read_status(pm_read_ctx_t &ctx, process_data_t &pd) noexcept;
int pm_read_io(const pm_read_ctx_t &ctx, process_data_t &pd) noexcept;
int pm_read_fd(const pm_read_ctx_t &ctx, process_data_t &pd) noexcept;

// top.cpp: TopCPU and TopMemory. The tables are sized at configuration
// (pm_top_configure) and grow only with the host's process count.
int pm_top_configure() noexcept;
void pm_top_reset() noexcept;
bool pm_top_on() noexcept;
void pm_top_begin_read() noexcept;
// A process the filters let through, seen in the selecting pass: its CPU
// ticks (user + system) and resident pages.
void pm_top_offer(uint32_t pid, uint64_t starttime, uint64_t ticks, uint64_t rss_pages) noexcept;
// The processes picked in this read, in the order of their pids; valid
// until the next pm_top_begin_read.
struct pm_pick_s {
  uint64_t starttime;
  uint32_t pid;
};
size_t pm_top_picks(const pm_pick_s **picks) noexcept;

// failures.cpp: a process whose file cannot be opened or read.
enum pm_file_e : uint8_t { PM_FILE_STAT, PM_FILE_STATUS, PM_FILE_IO, PM_FILE_CMDLINE, PM_FILE_CGROUP, PM_FILE_FD, PM_FILE_LIMITS };
// The error of a stat text that names no process ("()", which any process
// can make its own), in place of an errno: no errno is 0.
constexpr int PM_NO_NAME = 0;
// Whether the current process exited: err is ENOENT or ESRCH, or nothing
// resolves below its directory any more. Asked only after a failure.
bool pm_vanished(const pm_read_ctx_t &ctx, int err) noexcept;
// Logs `message` with the path of the process's file `leaf` and, where the
// message has a place for it, the error.
void pm_log_file(int level, const char *message, const process_data_t &pd, const char *leaf, int err = 0) noexcept;
// The process's `file` could not be opened or read (errno `err`): nothing
// when the process vanished, else `message` with the path and the error the
// first time for this process and kind, a count afterwards. Always -1.
int pm_file_failed(const pm_read_ctx_t &ctx, const process_data_t &pd, pm_file_e file, const char *message,
                   int err) noexcept;
// A process whose real user id the user database does not know: said once
// per user id, then counted and summed up with the failures.
void pm_unknown_user(const pm_read_ctx_t &ctx, const process_data_t &pd, uid_t uid) noexcept;
void pm_failures_begin_read() noexcept;
// Logs the summary of each kind counted for a minute or longer.
void pm_failures_end_read(const pm_read_ctx_t &ctx) noexcept;
// Forgets every failure (at shutdown).
void pm_failures_reset() noexcept;

// dispatch.cpp: the values handed to the daemon. A process name that held
// control characters, which its plug-in instance writes as '_', goes along
// in the meta data of its values as the daemon passed it before: '/' as '_'
// (the daemon's own rule for identifiers), the control characters as they
// are. Other names carry no meta data.
constexpr const char *PM_META_NAME = "taskwatch:process_name";  // string
void pm_submit_process_data(const process_data_t *pd) noexcept;
void pm_submit_counts(const pm_counts_t &counts) noexcept;

}  // namespace taskwatch
