// The interposed openat(), getdents64() and geteuid() of the taskwatch tests (see
// proc_hooks.h). The plug-in's calls reach these definitions first; the
// real functions are found with dlsym(RTLD_NEXT).
#include "proc_hooks.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

// One armed hook: an open to fail, a function to run first, or just a count.
struct hook_s {
  std::string leaf;
  int fail = 0;  // errno; 0: the open goes through
  std::function<void()> before;
  int opens = 0;
};

// Armed hooks in a vector that an open only walks: the plug-in's read must
// allocate nothing, and the tests that count its allocations see these opens.
std::vector<hook_s> &hooks() {
  static std::vector<hook_s> h;
  return h;
}
std::optional<uid_t> euid;
std::function<int(const std::string &)> getdents_hook;

thread_local bool in_hook = false;  // what a hook opens itself passes through

hook_s &hook_for(const std::string &leaf) {
  for (auto &h : hooks())
    if (h.leaf == leaf) return h;
  hook_s h;
  h.leaf = leaf;
  return hooks().emplace_back(std::move(h));
}

}  // namespace

extern "C" int openat(int dir_fd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  using openat_t = int (*)(int, const char *, int, ...);
  static auto real = reinterpret_cast<openat_t>(dlsym(RTLD_NEXT, "openat"));
  if (!in_hook) {
    const char *slash = strrchr(path, '/');
    const char *leaf = slash != nullptr ? slash + 1 : path;
    for (auto &h : hooks()) {
      if (h.leaf != leaf) continue;
      ++h.opens;
      if (h.before) {
        auto before = std::move(h.before);
        h.before = nullptr;
        in_hook = true;
        before();
        in_hook = false;
      }
      if (h.fail != 0) {
        errno = h.fail;
        return -1;
      }
    }
  }
  return real(dir_fd, path, flags, mode);
}

extern "C" ssize_t getdents64(int fd, void *buf, size_t size) {
  using getdents64_t = ssize_t (*)(int, void *, size_t);
  static auto real = reinterpret_cast<getdents64_t>(dlsym(RTLD_NEXT, "getdents64"));
  if (getdents_hook) {
    char dir[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), dir, sizeof(dir) - 1);
    int answer = getdents_hook(std::string(dir, n > 0 ? static_cast<size_t>(n) : 0));
    if (answer < 0) return 0;
    if (answer > 0) {
      errno = answer;
      return -1;
    }
  }
  return real(fd, buf, size);
}

extern "C" uid_t geteuid(void) {
  using geteuid_t = uid_t (*)(void);
  static auto real = reinterpret_cast<geteuid_t>(dlsym(RTLD_NEXT, "geteuid"));
  return euid ? *euid : real();
}

namespace tw {

void before_open(const std::string &leaf, std::function<void()> hook) { hook_for(leaf).before = std::move(hook); }
void fail_open(const std::string &leaf, int err) { hook_for(leaf).fail = err; }
void count_opens(const std::string &leaf) { hook_for(leaf); }
int opens_of(const std::string &leaf) {
  for (const auto &h : hooks())
    if (h.leaf == leaf) return h.opens;
  return 0;
}
void on_getdents(std::function<int(const std::string &dir)> hook) { getdents_hook = std::move(hook); }
void fake_euid(std::optional<uid_t> uid) { euid = uid; }
void clear_proc_hooks() {
  hooks().clear();
  euid.reset();
  getdents_hook = nullptr;
}

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace tw
