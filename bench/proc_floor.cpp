/*
 * Walks a /proc-like directory doing only the system calls a monitor needs: meminfo once, then
 * stat, uptime, status and io for each process, each opened, read into one shared buffer and
 * closed, with the contents discarded. floor_scan returns the processes walked, or -1 when the
 * root cannot be opened.
 */
#include "proc_floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace bench {
namespace {

// The sizes taskwatch reads with: 2047 bytes of stat and uptime, a 4 KiB
// status buffer, a 2 KiB io buffer.
char buf[4096];

void read_once(int dir_fd, const char *rel, size_t size) {
  int fd = openat(dir_fd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, buf, size);
  (void)n;
  close(fd);
}

}  // namespace

long floor_scan(const char *proc_root) {
  DIR *dir = opendir(proc_root);
  if (dir == nullptr) return -1;
  int dir_fd = dirfd(dir);
  read_once(dir_fd, "meminfo", 2047);
  long processes = 0;
  while (const dirent *e = readdir(dir)) {
    const char *c = e->d_name;
    // Without this an empty name would pass the digit check below and count as a process.
    if (*c == '\0') continue;
    while (*c >= '0' && *c <= '9') ++c;
    if (*c != '\0') continue;
    ++processes;
    char rel[64];
    size_t n = strlen(e->d_name);
    memcpy(rel, e->d_name, n);
    rel[n] = '/';
    memcpy(rel + n + 1, "stat", 5);
    read_once(dir_fd, rel, 2047);
    // Uptime is read again for every process, not once per scan.
    read_once(dir_fd, "uptime", 2047);
    memcpy(rel + n + 1, "status", 7);
    read_once(dir_fd, rel, 4096);
    memcpy(rel + n + 1, "io", 3);
    read_once(dir_fd, rel, 2048);
  }
  closedir(dir);
  return processes;
}

}  // namespace bench
