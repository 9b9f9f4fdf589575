// What becomes of a process whose file cannot be opened or read, or whose
// stat text names no process: one that exited meanwhile is skipped
// silently; any other failure is logged the first time for that process and
// kind (file and error), then only counted, and the counts are summed up
// once a minute. A user id without a user name is said once, then counted
// and summed up the same way. Calls the daemon's log and libc.

#include "taskwatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace taskwatch {

namespace {

constexpr size_t PM_PATH_MAX = PATH_MAX + PM_PID_MAX + 16;  // "<root>/<pid>/status"
constexpr const char *PM_FILE_NAMES[] = {"stat", "status", "io", "cmdline", "cgroup", "fd", "limits"};  // by pm_file_e
// Failures remembered per read: a power of two, filled to three quarters
// at most so that a lookup stays short. Beyond that a read's further
// failures are only counted.
constexpr size_t PM_FAIL_SLOTS = 8192;
constexpr size_t PM_FAIL_KEPT_MAX = PM_FAIL_SLOTS / 4 * 3;
constexpr size_t PM_FAIL_KINDS = 16;  // kinds counted at once between summaries
constexpr cdtime_t PM_SUMMARY_PERIOD = TIME_T_TO_CDTIME_T_STATIC(60);
// User ids without a user name that were said; beyond that many, further
// ones are only counted, so that a host of many such ids is not flooded.
constexpr size_t PM_UNKNOWN_UIDS = 256;

// One process's failure of one kind. A process is its pid and start time:
// a pid that a newcomer took is a process of its own.
struct pm_failure_s {
  uint64_t starttime;
  uint32_t pid;
  uint32_t read;  // the read it was seen in; a slot of another read is free
  uint16_t err;
  uint8_t file;
};

// Failures of one kind counted and not logged since the last summary.
struct pm_kind_s {
  uint8_t file;
  int err;
  uint64_t suppressed;  // 0: the slot is free
  cdtime_t since;  // when the first of them was counted
};

// The failures of this read and of the one before, in two tables used by
// turns: a read's table is filled from empty, so a probe ends at the first
// slot of another read. A failure seen in the read before is not logged
// again; one that stops for a read is logged again when it comes back.
// Written by the read callback only.
pm_failure_s pm_failures[2][PM_FAIL_SLOTS];
size_t pm_failures_kept = 0;  // in this read's table
uint32_t pm_fail_read = 2;  // this read's number; the tables hold 0, which is never the one before
pm_kind_s pm_kinds[PM_FAIL_KINDS];
uid_t pm_unknown_uids[PM_UNKNOWN_UIDS];
size_t pm_unknown_uids_said = 0;
uint64_t pm_unknown_user_count = 0;  // processes counted and not said since the last summary
cdtime_t pm_unknown_user_since = 0;

bool same_failure(const pm_failure_s &a, const pm_failure_s &b) noexcept {
  return a.pid == b.pid && a.starttime == b.starttime && a.err == b.err && a.file == b.file;
}

size_t failure_slot(const pm_failure_s &f) noexcept {
  uint64_t h = (f.pid * 0x9E3779B97F4A7C15ull) ^ (f.starttime * 0xC2B2AE3D27D4EB4Full) ^
               ((uint64_t{f.err} << 8 | f.file) * 0x165667B19E3779F9ull);
  return static_cast<size_t>(h >> 51) & (PM_FAIL_SLOTS - 1);
}

// The slot of `f` in the table of read `read`, or the free slot where it
// would go.
pm_failure_s &find_failure(pm_failure_s (&table)[PM_FAIL_SLOTS], const pm_failure_s &f, uint32_t read) noexcept {
  for (size_t i = failure_slot(f);; i = (i + 1) & (PM_FAIL_SLOTS - 1))
    if (table[i].read != read || same_failure(table[i], f)) return table[i];
}

// Counts a failure that is not logged; false when no kind is free to count
// it in (then it is logged after all).
bool count_failure(const pm_read_ctx_t &ctx, uint8_t file, int err) noexcept {
  pm_kind_s *free_kind = nullptr;
  for (auto &k : pm_kinds) {
    if (k.suppressed != 0 && k.file == file && k.err == err) {
      ++k.suppressed;
      return true;
    }
    if (k.suppressed == 0 && free_kind == nullptr) free_kind = &k;
  }
  if (free_kind == nullptr) return false;
  *free_kind = {file, err, 1, ctx.now};
  return true;
}

// Whether this failure of the current process is to be logged: the first
// time for the process and kind, or when it cannot be counted.
bool pm_failure_is_new(const pm_read_ctx_t &ctx, const process_data_t &pd, pm_file_e file, int err) noexcept {
  pm_failure_s f{};
  std::from_chars(pd.pid, pd.pid + strlen(pd.pid), f.pid);
  f.starttime = ctx.starttime;
  f.err = static_cast<uint16_t>(err);
  f.file = file;
  f.read = pm_fail_read;
  bool seen = find_failure(pm_failures[(pm_fail_read - 1) % 2], f, pm_fail_read - 1).read == pm_fail_read - 1;
  pm_failure_s &slot = find_failure(pm_failures[pm_fail_read % 2], f, pm_fail_read);
  if (slot.read != pm_fail_read) {
    if (pm_failures_kept < PM_FAIL_KEPT_MAX) {
      slot = f;
      ++pm_failures_kept;
    } else {
      seen = true;  // too many to remember: counted, so as not to be logged read after read
    }
  }
  return !seen || !count_failure(ctx, file, err);
}

}  // namespace

void pm_log_file(int level, const char *message, const process_data_t &pd, const char *leaf, int err) noexcept {
  char fname[PM_PATH_MAX];
  snprintf(fname, sizeof(fname), "%s/%s/%s", pm_proc_root, pd.pid, leaf);
  plugin_log(level, message, fname, err);
}

// Once the process is gone, nothing resolves below its directory any more,
// even when a newcomer holds its pid by now.
bool pm_vanished(const pm_read_ctx_t &ctx, int err) noexcept {
  if (err == ENOENT || err == ESRCH) return true;
  return faccessat(ctx.pid_fd, "stat", F_OK, 0) != 0 && (errno == ENOENT || errno == ESRCH);
}

int pm_file_failed(const pm_read_ctx_t &ctx, const process_data_t &pd, pm_file_e file, const char *message,
                   int err) noexcept {
  if (!pm_vanished(ctx, err) && pm_failure_is_new(ctx, pd, file, err))
    pm_log_file(LOG_ERR, message, pd, PM_FILE_NAMES[file], err);
  return -1;
}

void pm_unknown_user(const pm_read_ctx_t &ctx, const process_data_t &pd, uid_t uid) noexcept {
  bool said = std::find(pm_unknown_uids, pm_unknown_uids + pm_unknown_uids_said, uid) !=
              pm_unknown_uids + pm_unknown_uids_said;
  if (!said && pm_unknown_uids_said < PM_UNKNOWN_UIDS) {
    pm_unknown_uids[pm_unknown_uids_said++] = uid;
    plugin_log(LOG_WARNING, "taskwatch plugin: Failed to get username for pid: %s: the user database has no user id %u",
               pd.pid, static_cast<unsigned>(uid));
    return;
  }
  if (pm_unknown_user_count++ == 0) pm_unknown_user_since = ctx.now;
}

void pm_failures_begin_read() noexcept {
  ++pm_fail_read;
  pm_failures_kept = 0;
}

void pm_failures_end_read(const pm_read_ctx_t &ctx) noexcept {
  for (auto &k : pm_kinds) {
    if (k.suppressed == 0 || ctx.now - k.since < PM_SUMMARY_PERIOD) continue;
    const char *name = k.err == PM_NO_NAME ? "no process name" : strerrorname_np(k.err);
    char number[16];
    if (name == nullptr) {
      snprintf(number, sizeof(number), "%d", k.err);
      name = number;
    }
    plugin_log(LOG_ERR, "taskwatch plugin: %" PRIu64 " more failures reading %s (%s) in the last %" PRIu64 " s",
               k.suppressed, PM_FILE_NAMES[k.file], name, static_cast<uint64_t>(CDTIME_T_TO_TIME_T(ctx.now - k.since)));
    k.suppressed = 0;
  }
  if (pm_unknown_user_count != 0 && ctx.now - pm_unknown_user_since >= PM_SUMMARY_PERIOD) {
    plugin_log(LOG_WARNING, "taskwatch plugin: %" PRIu64 " more processes without a user name in the last %" PRIu64 " s",
               pm_unknown_user_count, static_cast<uint64_t>(CDTIME_T_TO_TIME_T(ctx.now - pm_unknown_user_since)));
    pm_unknown_user_count = 0;
  }
}

void pm_failures_reset() noexcept {
  pm_fail_read += 2;  // neither table holds this read's number nor the one before
  pm_failures_kept = 0;
  for (auto &k : pm_kinds) k.suppressed = 0;
  pm_unknown_uids_said = 0;
  pm_unknown_user_count = 0;
}

}  // namespace taskwatch
