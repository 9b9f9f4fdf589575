/*
 * Puts the test program's own pwritev and fdatasync in front of the C library's, found through
 * dlsym(RTLD_NEXT), and fails or shortens calls as the shared counters and quota say.
 * io_faults_reset turns the faults off but leaves writes_seen and fs_dir as they are.
 */
#include "io_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

std::atomic<long> fs_quota{-1};
std::string fs_dir;
std::atomic<int> eio_writes{0}, eio_syncs{0}, enospc_syncs{0};
std::atomic<long> writes_seen{0};

long dir_bytes(const std::string &dir) {
  long sum = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *de = readdir(d)) {
      struct stat st;
      // Only regular files directly in `dir` count, by st_size. Symlinks are not followed and
      // subdirectories are not entered; a directory that cannot be opened counts 0.
      if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) sum += st.st_size;
    }
    closedir(d);
  }
  return sum;
}

void io_faults_reset() {
  fs_quota = -1;
  eio_writes = eio_syncs = enospc_syncs = 0;
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t off) {
  using pwritev_t = ssize_t (*)(int, const struct iovec *, int, off_t);
  static auto real = reinterpret_cast<pwritev_t>(dlsym(RTLD_NEXT, "pwritev"));
  ++writes_seen;
  if (eio_writes > 0) {
    --eio_writes;
    errno = EIO;
    return -1;
  }
  if (fs_quota < 0) return real(fd, iov, count, off);
  long room = fs_quota - dir_bytes(fs_dir);
  if (room <= 0) {
    errno = ENOSPC;
    return -1;
  }
  // Example: a quota of 100 with 90 bytes already in fs_dir leaves room 10, so buffers of 8 and 8
  // go down as 8 and 2 and the write comes back short.
  std::vector<iovec> part;  // what fits
  for (int i = 0; i < count && room > 0; ++i) {
    size_t n = std::min(iov[i].iov_len, static_cast<size_t>(room));
    part.push_back({iov[i].iov_base, n});
    room -= static_cast<long>(n);
  }
  return real(fd, part.data(), static_cast<int>(part.size()), off);
}

extern "C" int fdatasync(int fd) {
  using fdatasync_t = int (*)(int);
  static auto real = reinterpret_cast<fdatasync_t>(dlsym(RTLD_NEXT, "fdatasync"));
  // EIO faults are used up before any ENOSPC fault, one failed call per count.
  for (auto *fault : {&eio_syncs, &enospc_syncs})
    if (*fault > 0) {
      --*fault;
      errno = fault == &eio_syncs ? EIO : ENOSPC;
      return -1;
    }
  return real(fd);
}
