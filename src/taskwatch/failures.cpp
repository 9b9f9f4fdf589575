// What becomes of a process whose file cannot be opened or read: one that
// exited meanwhile is skipped silently, any other is logged with the file's
// path. Calls the daemon's log and libc only.

#include "taskwatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace taskwatch {

namespace {

constexpr size_t PM_PATH_MAX = PATH_MAX + PM_PID_MAX + 16;  // "<root>/<pid>/status"

}  // namespace

// Logs `message` with the path of the process's file `leaf` and, where the
// message has a place for it, the error.
void pm_log_file(int level, const char *message, const process_data_t &pd, const char *leaf, int err) noexcept {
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

}  // namespace taskwatch
