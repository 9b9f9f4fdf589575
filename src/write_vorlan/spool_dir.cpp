// The spool's directory: configuration's checks of it (owner, mode, no
// symbolic link), its lock, the parent's fsync when it is created, and the
// opening and closing of a spool over it (ws_spool_open, ws_spool_inspect,
// ws_spool_close), which hand the reading to the scan (spool_scan.cpp).
// Also the small file helpers every part uses. Calls the C library and
// plugin_log.
#include "spool_internal.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

namespace write_vorlan {

namespace {

// Configuration's refusal, naming the directory; -1.
int spool_refuse(const ws_spool_s &s, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
int spool_refuse(const ws_spool_s &s, const char *format, ...) noexcept {
  char what[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(what, sizeof(what), format, ap);
  va_end(ap);
  plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s %s", s.dir, what);
  return -1;
}

// The new directory's name reaches the disk with its parent's fsync; else
// a power cut could take the directory and every batch in it. 0 or -1.
int spool_sync_parent(const ws_spool_s &s) noexcept {
  char parent[PATH_MAX];
  memcpy(parent, s.dir, sizeof(parent));
  char *slash = strrchr(parent, '/');
  if (slash == nullptr) strcpy(parent, ".");
  else if (slash == parent) parent[1] = '\0';
  else *slash = '\0';
  int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// Configuration's checks of the directory, creating it when it is missing.
int spool_check_dir(ws_spool_s &s) noexcept {
  struct stat st;
  if (lstat(s.dir, &st) != 0) {
    if (errno != ENOENT) return spool_refuse(s, "cannot be examined: %s", strerror(errno));
    if (mkdir(s.dir, 0700) != 0) {
      if (errno == ENOENT) return spool_refuse(s, "cannot be created: its parent directory does not exist");
      return spool_refuse(s, "cannot be created: %s", strerror(errno));
    }
    if (spool_sync_parent(s) != 0)
      return spool_refuse(s, "cannot be made durable: its parent directory cannot be synced: %s", strerror(errno));
    if (lstat(s.dir, &st) != 0) return spool_refuse(s, "cannot be examined: %s", strerror(errno));
    plugin_log(LOG_NOTICE, "write_vorlan plugin: spool directory %s created", s.dir);
  }
  if (S_ISLNK(st.st_mode)) return spool_refuse(s, "is a symbolic link: name the directory itself");
  if (!S_ISDIR(st.st_mode)) return spool_refuse(s, "is not a directory");
  if (st.st_uid != geteuid())
    return spool_refuse(s, "belongs to uid %u, not to the daemon's user (uid %u)", static_cast<unsigned>(st.st_uid),
                        static_cast<unsigned>(geteuid()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return spool_refuse(s, "can be written by its group or by others (mode %04o): make it 0700",
                        static_cast<unsigned>(st.st_mode & 07777));
  s.dir_fd = open(s.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (s.dir_fd < 0 || fstat(s.dir_fd, &opened) != 0) return spool_refuse(s, "cannot be opened: %s", strerror(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return spool_refuse(s, "changed while it was checked");
  // flock, not fcntl: two opens in one process exclude each other too, and
  // the lock survives the daemon's fork into the background.
  s.lock_fd = openat(s.dir_fd, WS_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.lock_fd < 0) return spool_refuse(s, "cannot hold its lock file: %s", strerror(errno));
  if (flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return spool_refuse(s, "is already used by another write_vorlan block or process");
    return spool_refuse(s, "cannot be locked: %s", strerror(errno));
  }
  return 0;
}

int spool_set_dir(ws_spool_s &s, const char *dir) noexcept {
  size_t n = dir != nullptr ? strlen(dir) : 0;
  while (n > 1 && dir[n - 1] == '/') --n;  // lstat("link/") would follow the link
  if (n == 0 || n >= sizeof(s.dir)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory: the path is empty or too long");
    return -1;
  }
  memcpy(s.dir, dir, n);
  s.dir[n] = '\0';
  return 0;
}

}  // namespace

// Bytes read (fewer than n at the end of the file), or -1.
ssize_t spool_pread_full(int fd, void *buf, size_t n, uint64_t off) noexcept {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int spool_open_segment(const ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  if (seg.fd >= 0) return 0;
  char name[WS_SPOOL_NAME_MAX];
  seg.fd = openat(s.dir_fd, spool_segment_name(seg, name).data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return seg.fd >= 0 ? 0 : -1;
}

void spool_close_fd(int &fd) noexcept {
  if (fd >= 0) close(fd);
  fd = -1;
}

ws_spool_s *ws_spool_open(const char *dir, uint64_t limit) noexcept {
  auto *s = new (std::nothrow) ws_spool_s;
  if (s == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s: out of memory", dir);
    return nullptr;
  }
  s->limit = limit;
  if (spool_set_dir(*s, dir) != 0 || spool_check_dir(*s) != 0 || spool_load(*s, true) != 0) {
    ws_spool_close(s);
    return nullptr;
  }
  // Segments with nothing left to send (all done, or all damaged) go now.
  for (size_t i = 0; i < s->segments.size();) {
    ws_spool_segment_s &seg = s->segments[i];
    if (seg.pending > 0 || seg.unread) {
      spool_close_fd(seg.fd);
      ++i;
      continue;
    }
    spool_remove_segment(*s, s->segments.begin() + static_cast<std::ptrdiff_t>(i));
    s->dir_dirty = true;
  }
  if (s->dir_dirty && fsync(s->dir_fd) == 0) s->dir_dirty = false;
  // A spool found above its limit (SpoolLimit lowered, files copied in)
  // keeps it as it runs: the next batch written drops the oldest segments,
  // counted as "the spool is full"; until then none of its batches is
  // read larger than the limit, and a collector that takes them loses none.
  if (s->file_bytes > s->limit)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: spool %s: its files take %" PRIu64 " bytes, more than SpoolLimit (%" PRIu64
               "): the oldest segments go, their events counted as dropped, when the next batch is written to it",
               s->dir, s->file_bytes, s->limit);
  if (s->held.records > 0)
    plugin_log(LOG_NOTICE,
               "write_vorlan plugin: spool %s holds %" PRIu64 " batches (%" PRIu64 " events, %" PRIu64
               " bytes) from an earlier run",
               s->dir, s->held.records, s->held.events, s->held.bytes);
  return s;
}

ws_spool_s *ws_spool_inspect(const char *dir) noexcept {
  auto *s = new (std::nothrow) ws_spool_s;
  if (s == nullptr) return nullptr;
  s->read_only = true;
  s->limit = WS_SPOOL_INSPECT_LIMIT;
  if (spool_set_dir(*s, dir) != 0) {
    delete s;
    return nullptr;
  }
  s->dir_fd = open(s->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dir_fd < 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s cannot be opened: %s", s->dir, strerror(errno));
    ws_spool_close(s);
    return nullptr;
  }
  if (spool_load(*s, false) != 0) {
    ws_spool_close(s);
    return nullptr;
  }
  return s;
}

void ws_spool_close(ws_spool_s *s) noexcept {
  if (s == nullptr) return;
  for (ws_spool_segment_s &seg : s->segments) spool_close_fd(seg.fd);
  spool_close_fd(s->progress_fd);
  spool_close_fd(s->lock_fd);  // releases the lock
  spool_close_fd(s->dir_fd);
  delete s;
}

}  // namespace write_vorlan
