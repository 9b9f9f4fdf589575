// The crash-point harness (crash_harness.h): the interposed calls, the
// journal, and the model that rebuilds what a power cut leaves.
#include "crash_harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>

namespace crash {
namespace {

// Journal records: a fixed head, then two strings.
enum kind_e : int32_t { J_CALL, J_OPEN, J_CLOSE, J_WRITE, J_TRUNC, J_SYNC, J_UNLINK, J_RENAME, J_MKDIR, J_NOTE };
// Written and read back as raw bytes in host layout: the constructor of journal_s copies it out
// with memcpy, so both sides must use this one struct. s1 and s2 are the byte lengths of the two
// strings that follow it, and kind decides what fd, a and b hold.
struct head_s {
  int32_t kind, fd;
  int64_t a, b;
  uint32_t s1, s2;
};

// Looks up the next definition of `name` after this library with RTLD_NEXT, so each wrapper below
// can reach the libc call it shadows instead of calling itself.
template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using open_t = int (*)(const char *, int, ...);
using openat_t = int (*)(int, const char *, int, ...);
using write_t = ssize_t (*)(int, const void *, size_t);
using pwrite_t = ssize_t (*)(int, const void *, size_t, off_t);
using pwritev_t = ssize_t (*)(int, const struct iovec *, int, off_t);
using pread_t = ssize_t (*)(int, void *, size_t, off_t);
using fd_t = int (*)(int);
using ftruncate_t = int (*)(int, off_t);
using unlink_t = int (*)(const char *);
using unlinkat_t = int (*)(int, const char *, int);
using rename_t = int (*)(const char *, const char *);
using renameat_t = int (*)(int, const char *, int, const char *);
using mkdir_t = int (*)(const char *, mode_t);
using mkdirat_t = int (*)(int, const char *, mode_t);

// Cached once in a function-local static. The journal writes through this pointer, so its own
// records never go through the interposed write and are never counted.
write_t real_write() {
  static write_t f = real<write_t>("write");
  return f;
}

// The whole per-process state of the harness. Nothing is counted or journaled until start sets
// active.
struct child_s {
  bool active = false;
  std::string root;
  int journal = -1;
  // calls is raised before it is compared with stop_at, so the first call is number 1 and a
  // stop_at of 0 never stops the process.
  long calls = 0, stop_at = 0;
  // Only matters for a write: false exits before the write, true writes half of it and then exits.
  bool tear = false;
  char step[64] = "";
  std::map<int, std::string> fds;  // fd -> path under the root ("" is the root)
  std::string write_suffix, sync_suffix;
  int write_fault = 0;  // 1: the next write stops half way; 2: the next one fails
  bool then_eio = true;  // after 1 comes 2
};
// One instance per process. start replaces it wholesale, so every scripted fault is cleared there
// too.
child_s g;

// Fails preads of the file with this base name whose byte range overlaps [from, to). times counts
// the failures left, and a negative value never runs out; reads counts every pread of that file.
struct read_fault_s {
  std::string name;
  uint64_t from = 0, to = 0;
  int times = 0;
  long reads = 0;
};
read_fault_s g_read;
// The same scheme for opens, by base name: err goes into errno, and a negative times refuses
// forever.
struct open_fault_s {
  std::string name;
  int err = 0, times = 0;
};
open_fault_s g_open;

// The head and both strings go into one buffer, and the loop retries short writes until all of it
// is out. A failing or zero-length write ends the process with code 3, so the journal never holds
// a record with a hole in it.
void journal(kind_e kind, int fd, int64_t a, int64_t b, std::string_view s1 = {}, std::string_view s2 = {}) {
  head_s h{kind, fd, a, b, static_cast<uint32_t>(s1.size()), static_cast<uint32_t>(s2.size())};
  std::string rec(reinterpret_cast<const char *>(&h), sizeof(h));
  rec.append(s1);
  rec.append(s2);
  for (size_t at = 0; at < rec.size();) {
    ssize_t n = real_write()(g.journal, rec.data() + at, rec.size() - at);
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
}

// `path` (relative to `dirfd`) under the root: its path relative to the root.
bool rel_of(int dirfd, const char *path, std::string &out) {
  // Paths outside an active session, and null paths, are not tracked, so the caller passes them
  // straight through.
  if (!g.active || path == nullptr) return false;
  std::string p;
  // An absolute path counts only if it is the root itself or lies under root + "/". For a root of
  // "/t/r", "/t/r/a/b/" gives "a/b" and "/t/rx" is rejected.
  if (path[0] == '/') {
    std::string_view v = path;
    if (v == g.root) {
      p = "";
    } else if (v.starts_with(g.root + "/")) {
      p = std::string(v.substr(g.root.size() + 1));
    } else {
      return false;
    }
  } else {
    // A relative path is followed only through a descriptor opened under the root. Paths relative
    // to the working directory, or to an untracked directory, are not in the tree.
    auto it = g.fds.find(dirfd);
    if (dirfd == AT_FDCWD || it == g.fds.end()) return false;
    p = it->second.empty() ? path : it->second + "/" + path;
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p == ".") p = "";
  if (p.ends_with("/.")) p.resize(p.size() - 2);
  out = p;
  return true;
}

// Gives the root-relative path of an fd recorded by after_open; false for any fd the harness did
// not see opened under the root.
bool fd_rel(int fd, std::string &out) {
  if (!g.active) return false;
  auto it = g.fds.find(fd);
  if (it == g.fds.end()) return false;
  out = it->second;
  return true;
}

// Counts a call; true when the process stops at it.
bool counted(const char *fn, const std::string &file, uint64_t off, uint64_t len, bool writes) {
  // The J_CALL record goes out before the stop check, so the call the process stops at is the last
  // one in the journal. With stop_at 3, the third call is journaled and then true comes back. The
  // fd slot of the record carries the writes flag.
  ++g.calls;
  std::string what = std::string(fn) + "\n" + file + "\n" + g.step;
  journal(J_CALL, writes ? 1 : 0, static_cast<int64_t>(off), static_cast<int64_t>(len), what);
  return g.calls == g.stop_at;
}

// _exit runs no atexit handlers and flushes no stdio buffers, so the files stay exactly as they
// were at the stopping call.
[[noreturn]] void stop() { _exit(STOPPED); }

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Checked before rel_of, so refusals also hit paths outside the root, and a refused open is never
// counted or journaled.
bool open_refused(const char *path) {
  if (g_open.times == 0 || path == nullptr || base_name(path) != g_open.name) return false;
  if (g_open.times > 0) --g_open.times;
  errno = g_open.err;
  return true;
}

// Only a successful open under the root is tracked. The open flags are journaled so that the model
// can replay an O_TRUNC.
int after_open(int fd, bool in, const std::string &rel, int flags) {
  if (in && fd >= 0) {
    g.fds[fd] = rel;
    journal(J_OPEN, fd, flags, 0, rel);
  }
  return fd;
}

// The bytes of an iovec array, the first `most` of them.
std::string gather(const struct iovec *iov, int count, size_t most = SIZE_MAX) {
  // Stops once `most` bytes are gathered, taking only part of the iovec that crosses that limit.
  std::string out;
  for (int i = 0; i < count && out.size() < most; ++i)
    out.append(static_cast<const char *>(iov[i].iov_base), std::min(iov[i].iov_len, most - out.size()));
  return out;
}

// The scripted fault for a write to `file`: 0 none, 1 stop half way, 2 fail.
int write_fault(const std::string &file) {
  // Matched by suffix of the root-relative path. Fault 1 is used up by one write and turns into 2
  // when then_eio is set, so a short write is followed by an EIO on the next matching write; fault
  // 2 clears itself after one use.
  if (g.write_fault == 0 || !file.ends_with(g.write_suffix)) return 0;
  int f = g.write_fault;
  g.write_fault = f == 1 && g.then_eio ? 2 : 0;
  return f;
}

// One write at `off` (SIZE_MAX: the file position) of `data`, through `doit`
// which writes the first n bytes and returns what the call returns.
template <typename Doit>
ssize_t a_write(const char *fn, int fd, uint64_t off, const std::string &data, Doit doit) {
  // Writes to fds not opened under the root are done in full with no record.
  std::string file;
  if (!fd_rel(fd, file)) return doit(data.size());
  // A plain write has no offset of its own, so the current file position, read before writing,
  // stands in for it.
  if (off == UINT64_MAX) off = static_cast<uint64_t>(lseek(fd, 0, SEEK_CUR));
  bool stops = counted(fn, file, off, data.size(), true);
  // Without tear, the process exits before any byte of the stopping write reaches the file.
  if (stops && !g.tear) stop();
  int fault = stops ? 0 : write_fault(file);
  if (fault == 2) {
    errno = EIO;
    return -1;
  }
  // A torn or half-done write keeps half the bytes, rounded down but at least 1 unless the data is
  // empty: 9 bytes give 4, and 1 byte gives 1, which is the whole write.
  size_t n = stops || fault == 1 ? std::max<size_t>(data.size() / 2, data.empty() ? 0 : 1) : data.size();
  ssize_t r = doit(n);
  // Only the bytes the real call reported are journaled, so a short write is recorded as the
  // prefix that landed.
  if (r > 0) journal(J_WRITE, fd, static_cast<int64_t>(off), 0, {}, std::string_view(data).substr(0, r));
  // With tear, the half write is already in the journal when the process exits.
  if (stops) stop();
  return r;
}

// Stopping at a sync exits before it runs, so the model keeps that file's changes as unsynced. A
// scripted failure fires once, clears its suffix and never reaches the real call.
int a_sync(const char *fn, int fd, fd_t doit) {
  std::string file;
  if (!fd_rel(fd, file)) return doit(fd);
  if (counted(fn, file, 0, 0, false)) stop();
  if (!g.sync_suffix.empty() && file.ends_with(g.sync_suffix)) {
    g.sync_suffix.clear();
    errno = EIO;
    return -1;
  }
  // J_SYNC is journaled only on success, so a failed sync leaves the model's durable copy
  // unchanged.
  int r = doit(fd);
  if (r == 0) journal(J_SYNC, fd, 0, 0);
  return r;
}

}  // namespace

// Resets every fault and the fd map. The journal is opened through the real open and before active
// is set, so opening it is never counted.
void start(const std::string &root, const std::string &journal_path, long stop_at, bool tear) {
  static open_t o = real<open_t>("open");
  g = child_s{};
  g.root = root;
  // O_TRUNC starts a fresh journal for each run, and O_APPEND keeps records in order.
  g.journal = o(journal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (g.journal < 0) _exit(4);
  g.stop_at = stop_at;
  g.tear = tear;
  g.active = true;
}

// The label is copied into every later call record and note. snprintf truncates it to 63
// characters.
void step(const char *what, long n) { snprintf(g.step, sizeof(g.step), "%s #%ld", what, n); }

// Arms one half-done write on the next write whose path ends with `suffix`, followed by an EIO
// when then_eio is set.
void fail_next_write(const char *suffix, bool then_eio) {
  g.write_suffix = suffix;
  g.write_fault = 1;
  g.then_eio = then_eio;
}
// Arms one EIO on the next sync of a path with this suffix; an empty suffix arms nothing.
void fail_next_sync(const char *suffix) { g.sync_suffix = suffix; }

// The note kind goes in a, the id in b, and the current step in s1. x and y go as 16 raw bytes in
// s2, which PIECE_BEGIN reads back. Outside a session nothing is recorded.
void note(note_e what, long id, uint64_t x, uint64_t y) {
  uint64_t xy[2] = {x, y};
  if (g.active) journal(J_NOTE, 0, what, id, g.step, std::string_view(reinterpret_cast<const char *>(xy), sizeof(xy)));
}

// Replaces any earlier read fault and sets its read count back to 0.
void fail_reads(const std::string &name, uint64_t from, uint64_t to, int times) {
  g_read = {name, from, to, times, 0};
}
void clear_read_faults() { g_read = {}; }
// The read count belongs only to the currently armed name; any other name gives 0.
long reads_of(const std::string &name) { return g_read.name == name ? g_read.reads : 0; }
void fail_opens(const std::string &name, int err, int times) { g_open = {name, err, times}; }

}  // namespace crash

using namespace crash;

extern "C" {

// The mode argument is present only with O_CREAT or O_TMPFILE, so it is read from the va_list only
// then. O_TMPFILE shares bits with O_DIRECTORY, so it is tested by its whole mask.
int open(const char *path, int flags, ...) {
  static open_t f = real<open_t>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  // An injected refusal comes before the call is counted, leaving the call numbering as if the
  // open had never been tried.
  if (open_refused(path)) return -1;
  std::string rel;
  bool in = rel_of(AT_FDCWD, path, rel);
  // Stopping here exits before the real open, so a file that this open would create does not exist
  // yet.
  if (in && counted("open", rel, 0, 0, false)) stop();
  return after_open(f(path, flags, mode), in, rel, flags);
}

// Same as open, except that a relative path is resolved through dirfd with rel_of.
int openat(int dirfd, const char *path, int flags, ...) {
  static openat_t f = real<openat_t>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (open_refused(path)) return -1;
  std::string rel;
  bool in = rel_of(dirfd, path, rel);
  if (in && counted("openat", rel, 0, 0, false)) stop();
  return after_open(f(dirfd, path, flags, mode), in, rel, flags);
}

// The mapping is dropped before the real close, so a later open that gets the same fd number
// cannot inherit the old path.
int close(int fd) {
  static fd_t f = real<fd_t>("close");
  if (g.active && g.fds.erase(fd) > 0) journal(J_CLOSE, fd, 0, 0);
  return f(fd);
}

// Copies the buffer into a string for the journal. The lambda writes only the first k bytes when
// a_write cuts the write short.
ssize_t write(int fd, const void *buf, size_t n) {
  write_t f = real_write();
  if (!g.active || g.fds.count(fd) == 0) return f(fd, buf, n);
  return a_write("write", fd, UINT64_MAX, std::string(static_cast<const char *>(buf), n),
                 [&](size_t k) { return f(fd, buf, k); });
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  static pwrite_t f = real<pwrite_t>("pwrite");
  if (!g.active || g.fds.count(fd) == 0) return f(fd, buf, n, off);
  return a_write("pwrite", fd, static_cast<uint64_t>(off), std::string(static_cast<const char *>(buf), n),
                 [&](size_t k) { return f(fd, buf, k, off); });
}

// For a cut-short call the iovec list is trimmed to its first k bytes: lengths 4 and 4 with k = 5
// become {4} and {1}.
ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t off) {
  static pwritev_t f = real<pwritev_t>("pwritev");
  if (!g.active || g.fds.count(fd) == 0) return f(fd, iov, count, off);
  std::string data = gather(iov, count);
  return a_write("pwritev", fd, static_cast<uint64_t>(off), data, [&](size_t k) {
    if (k == data.size()) return f(fd, iov, count, off);
    std::vector<struct iovec> part;  // the first k bytes
    for (int i = 0; i < count && k > 0; ++i) {
      size_t take = std::min(iov[i].iov_len, k);
      part.push_back({iov[i].iov_base, take});
      k -= take;
    }
    return f(fd, part.data(), static_cast<int>(part.size()), off);
  });
}

// Works whether or not a session is active. The file is found by the base name of the
// /proc/self/fd link, and each pread of it is counted.
ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  static pread_t f = real<pread_t>("pread");
  if (!g_read.name.empty()) {
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    if (len > 0 && base_name(std::string(target, static_cast<size_t>(len))) == g_read.name) {
      ++g_read.reads;
      uint64_t from = static_cast<uint64_t>(off), to = from + n;
      // Half-open ranges: with from 100 and to 200, a 10-byte read at 150 fails but one at 200
      // succeeds.
      if (g_read.times != 0 && from < g_read.to && to > g_read.from) {
        if (g_read.times > 0) --g_read.times;
        errno = EIO;
        return -1;
      }
    }
  }
  return f(fd, buf, n, off);
}

// Handled like fsync: the model keeps no difference between the two syncs.
int fdatasync(int fd) {
  static fd_t f = real<fd_t>("fdatasync");
  return a_sync("fdatasync", fd, f);
}

int fsync(int fd) {
  static fd_t f = real<fd_t>("fsync");
  return a_sync("fsync", fd, f);
}

// The new length goes in the call record's offset slot, which describe prints as "to".
int ftruncate(int fd, off_t len) {
  static ftruncate_t f = real<ftruncate_t>("ftruncate");
  std::string file;
  if (!fd_rel(fd, file)) return f(fd, len);
  if (counted("ftruncate", file, static_cast<uint64_t>(len), 0, false)) stop();
  int r = f(fd, len);
  if (r == 0) journal(J_TRUNC, fd, len, 0);
  return r;
}

// Also carries directory removal through AT_REMOVEDIR. Either way the model only drops the name
// from its parent's live entries.
int unlinkat(int dirfd, const char *path, int flags) {
  static unlinkat_t f = real<unlinkat_t>("unlinkat");
  std::string rel;
  if (!rel_of(dirfd, path, rel)) return f(dirfd, path, flags);
  if (counted("unlinkat", rel, 0, 0, false)) stop();
  int r = f(dirfd, path, flags);
  if (r == 0) journal(J_UNLINK, 0, 0, 0, rel);
  return r;
}

// Goes through unlinkat, so it is counted as "unlinkat".
int unlink(const char *path) { return unlinkat(AT_FDCWD, path, 0); }

// Both paths must be under the root, or the rename passes through uncounted. The call record names
// the file "a -> b".
int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static renameat_t f = real<renameat_t>("renameat");
  std::string a, b;
  if (!rel_of(fromfd, from, a) || !rel_of(tofd, to, b)) return f(fromfd, from, tofd, to);
  if (counted("renameat", a + " -> " + b, 0, 0, false)) stop();
  int r = f(fromfd, from, tofd, to);
  if (r == 0) journal(J_RENAME, 0, 0, 0, a, b);
  return r;
}

int rename(const char *from, const char *to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

int mkdirat(int dirfd, const char *path, mode_t mode) {
  static mkdirat_t f = real<mkdirat_t>("mkdirat");
  std::string rel;
  if (!rel_of(dirfd, path, rel)) return f(dirfd, path, mode);
  if (counted("mkdirat", rel, 0, 0, false)) stop();
  int r = f(dirfd, path, mode);
  if (r == 0) journal(J_MKDIR, 0, 0, 0, rel);
  return r;
}

// Counted and journaled the same way as mkdirat, but under its own name.
int mkdir(const char *path, mode_t mode) {
  static mkdir_t f = real<mkdir_t>("mkdir");
  std::string rel;
  if (!rel_of(AT_FDCWD, path, rel)) return f(path, mode);
  if (counted("mkdir", rel, 0, 0, false)) stop();
  int r = f(path, mode);
  if (r == 0) journal(J_MKDIR, 0, 0, 0, rel);
  return r;
}

}  // extern "C"

namespace crash {

// Gives, for example, "call 3 (pwrite data/x, 10 bytes at 0) in append #2". The root shows as ".",
// and calls made before any step as "the set-up".
std::string describe(const call_s &c) {
  std::string out = "call " + std::to_string(c.n) + " (" + c.fn + " " + (c.file.empty() ? "." : c.file);
  if (c.writes) out += ", " + std::to_string(c.len) + " bytes at " + std::to_string(c.off);
  if (c.fn == "ftruncate") out += " to " + std::to_string(c.off);
  out += ") in " + (c.step.empty() ? std::string("the set-up") : c.step);
  return out;
}

namespace {

// A truncate resizes to off, padding with zeros when that grows the file. A write past the end
// pads the gap with zeros first: "abc" with "xy" at offset 5 becomes "abc\0\0xy".
void apply(std::string &s, bool trunc, uint64_t off, std::string_view data) {
  if (trunc) {
    s.resize(off, '\0');
    return;
  }
  if (s.size() < off + data.size()) s.resize(off + data.size(), '\0');
  s.replace(off, data.size(), data);
}

}  // namespace

// Node 0 is the root directory. fds maps the fd numbers in the journal to node indices, following
// opens and closes as the process made them.
journal_s::journal_s(const std::string &path) {
  nodes_.push_back({});
  nodes_[0].dir = true;
  std::map<int, int> fds;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<long> unsynced;
  std::set<long> durable, delivered, dropped;
  // A tail shorter than one head is ignored.
  for (size_t at = 0; at + sizeof(head_s) <= bytes.size();) {
    head_s h;
    memcpy(&h, bytes.data() + at, sizeof(h));
    at += sizeof(h);
    if (at + h.s1 + h.s2 > bytes.size()) break;  // cut by the stop
    std::string s1 = bytes.substr(at, h.s1), s2 = bytes.substr(at + h.s1, h.s2);
    at += h.s1 + h.s2;
    auto file = [&]() -> node_s * {
      auto it = fds.find(h.fd);
      return it == fds.end() ? nullptr : &nodes_[static_cast<size_t>(it->second)];
    };
    switch (h.kind) {
      case J_CALL: {
        // s1 holds function, file and step separated by the first two newlines; the step may be
        // empty.
        size_t a = s1.find('\n'), b = s1.find('\n', a + 1);
        calls_.push_back({static_cast<long>(calls_.size() + 1), s1.substr(0, a), s1.substr(a + 1, b - a - 1),
                          s1.substr(b + 1), static_cast<uint64_t>(h.a), static_cast<uint64_t>(h.b), h.fd != 0});
        break;
      }
      case J_OPEN: {
        // An open of a known path reuses its node. A new node is made only when the parent
        // directory is known, and its name goes into the parent's live entries alone until that
        // directory is synced.
        int n = lookup(s1);
        if (n < 0) {
          std::string base;
          int parent = parent_of(s1, base);
          if (parent < 0) break;
          n = static_cast<int>(nodes_.size());
          nodes_.push_back({});
          nodes_[static_cast<size_t>(parent)].ents[base] = n;
        }
        fds[h.fd] = n;
        node_s &f = nodes_[static_cast<size_t>(n)];
        // An O_TRUNC open of a file empties its current bytes and also queues a truncate to 0 as
        // an unsynced change.
        if ((h.a & O_TRUNC) != 0 && !f.dir) {
          apply(f.cur, true, 0, {});
          f.pending.push_back({true, 0, {}});
        }
        break;
      }
      case J_CLOSE:
        fds.erase(h.fd);
        break;
      // cur is updated at once, while pending keeps every write and truncate since the last sync,
      // in order, for the power-cut variants.
      case J_WRITE:
        if (node_s *f = file()) {
          apply(f->cur, false, static_cast<uint64_t>(h.a), s2);
          f->pending.push_back({false, static_cast<uint64_t>(h.a), s2});
        }
        break;
      case J_TRUNC:
        if (node_s *f = file()) {
          apply(f->cur, true, static_cast<uint64_t>(h.a), {});
          f->pending.push_back({true, static_cast<uint64_t>(h.a), {}});
        }
        break;
      // A synced directory makes its current names durable. Any synced node takes cur as durable
      // and drops its pending changes.
      case J_SYNC:
        if (node_s *f = file()) {
          if (f->dir) f->ents_durable = f->ents;
          f->durable = f->cur;
          f->pending.clear();
        }
        break;
      // Only the live name goes: the name stays in ents_durable until the directory is synced.
      case J_UNLINK: {
        std::string base;
        int parent = parent_of(s1, base);
        if (parent >= 0) nodes_[static_cast<size_t>(parent)].ents.erase(base);
        break;
      }
      // Moves the node index to the new name, replacing whatever the target name held before.
      case J_RENAME: {
        std::string from, to;
        int pf = parent_of(s1, from), pt = parent_of(s2, to);
        if (pf < 0 || pt < 0) break;
        auto &ents = nodes_[static_cast<size_t>(pf)].ents;
        auto it = ents.find(from);
        if (it == ents.end()) break;
        int n = it->second;
        ents.erase(it);
        nodes_[static_cast<size_t>(pt)].ents[to] = n;
        break;
      }
      case J_MKDIR: {
        std::string base;
        int parent = parent_of(s1, base);
        if (parent < 0) break;
        int n = static_cast<int>(nodes_.size());
        nodes_.push_back({});
        nodes_.back().dir = true;
        nodes_[static_cast<size_t>(parent)].ents[base] = n;
        break;
      }
      case J_NOTE: {
        long id = static_cast<long>(h.b);
        switch (static_cast<note_e>(h.a)) {
          // An id is appended once its append begins. Until OK or FAIL the append is marked as
          // pending.
          case APPEND_BEGIN:
            fates_.appended.insert(id);
            fates_.append_pending = true;
            break;
          case APPEND_OK:
            // A successful append counts as durable only after a later SYNC_OK.
            unsynced.push_back(id);
            fates_.append_pending = false;
            break;
          case APPEND_FAIL:
            fates_.append_pending = false;
            break;
          case SYNC_OK:
            durable.insert(unsynced.begin(), unsynced.end());
            unsynced.clear();
            break;
          // Ids still waiting when a sync fails are dropped from the waiting list and never become
          // durable through it.
          case SYNC_FAIL:
            unsynced.clear();
            break;
          case DROPPED:
            dropped.insert(id);
            durable.erase(id);
            break;
          case LEFT_WHILE_HELD:
            durable.erase(id);
            break;
          // x and y come from the note's 16 bytes; a shorter s2 leaves the rest zero.
          case PIECE_BEGIN: {
            uint64_t xy[2] = {};
            memcpy(xy, s2.data(), std::min(s2.size(), sizeof(xy)));
            fates_.piece_pending = id;
            fates_.piece_pending_part = {xy[0], xy[1]};
            break;
          }
          case PIECE_OK:
            fates_.parts[id] = fates_.piece_pending_part;
            fates_.piece_pending = -1;
            break;
          // Until an OK or a later PIECE_BEGIN replaces it, piece_pending_part keeps the part that
          // was begun.
          case PIECE_FAIL:  // it may have reached the disk, or not: piece_pending stays
            break;
          case DONE_BEGIN:
            fates_.done_pending = id;
            break;
          case DONE_OK:
            delivered.insert(id);
            durable.erase(id);
            fates_.done_pending = -1;
            fates_.parts.erase(id);
            break;
          // Removed from durable without being delivered, so the id ends up neither in must nor in
          // forbidden.
          case DONE_FAIL:
            durable.erase(id);
            fates_.done_pending = -1;
            break;
        }
        break;
      }
    }
  }
  // must holds the durable ids that were neither delivered nor dropped, leaving out the id whose
  // DONE was under way at the stop.
  for (long id : durable)
    if (!delivered.count(id) && !dropped.count(id) && id != fates_.done_pending) fates_.must.insert(id);
  fates_.forbidden = delivered;
  fates_.forbidden.insert(dropped.begin(), dropped.end());
}

// Walks live entries from the root one component at a time: "" gives 0, and "a/b" finds "a" in
// node 0 and then "b" inside it. -1 if any component is missing.
int journal_s::lookup(const std::string &rel) const {
  int n = 0;
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = std::min(rel.find('/', at), rel.size());
    const auto &ents = nodes_[static_cast<size_t>(n)].ents;
    auto it = ents.find(rel.substr(at, slash - at));
    if (it == ents.end()) return -1;
    n = it->second;
    at = slash + 1;
  }
  return n;
}

// "a/b/c" gives base "c" and the node of "a/b"; "x" gives base "x" and the root, node 0.
int journal_s::parent_of(const std::string &rel, std::string &base) const {
  size_t slash = rel.rfind('/');
  base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return lookup(slash == std::string::npos ? std::string() : rel.substr(0, slash));
}

// Writes a node's subtree under `dir`. names_durable picks each directory's durable or live names
// at every level, and `data` decides each file's bytes. Directories are made 0700 and files 0600.
void journal_s::materialize(const std::string &dir, int node, bool names_durable,
                            const std::function<std::string(const node_s &)> &data) const {
  const node_s &d = nodes_[static_cast<size_t>(node)];
  for (const auto &[name, n] : names_durable ? d.ents_durable : d.ents) {
    const node_s &child = nodes_[static_cast<size_t>(n)];
    std::string path = dir + "/" + name;
    if (child.dir) {
      ::mkdir(path.c_str(), 0700);
      materialize(path, n, names_durable, data);
      continue;
    }
    std::ofstream(path, std::ios::binary) << data(child);
    ::chmod(path.c_str(), 0600);
  }
}

// Builds one tree per variant, in base/cut0 to base/cut5. Each directory is emptied first, so a
// rerun does not mix in old files.
std::vector<state_s> journal_s::power_cuts(const std::string &base) const {
  using data_fn = std::function<std::string(const node_s &)>;
  data_fn durable = [](const node_s &n) { return n.durable; };
  data_fn cur = [](const node_s &n) { return n.cur; };
  // Replays the first `ops` pending changes over the durable bytes. With tear_next, half of the
  // next change is applied too, if it is a write: with 5 pending, `half` replays 2 and tears the
  // third.
  auto replay = [](const node_s &n, size_t ops, bool tear_next) {
    std::string s = n.durable;
    for (size_t i = 0; i < ops && i < n.pending.size(); ++i)
      apply(s, n.pending[i].trunc, n.pending[i].off, n.pending[i].data);
    if (tear_next && ops < n.pending.size() && !n.pending[ops].trunc) {
      const op_s &op = n.pending[ops];
      apply(s, false, op.off, std::string_view(op.data).substr(0, op.data.size() / 2));
    }
    return s;
  };
  // All but the last pending change. With none pending this is the durable copy.
  data_fn last_lost = [&](const node_s &n) { return replay(n, n.pending.empty() ? 0 : n.pending.size() - 1, false); };
  data_fn half = [&](const node_s &n) { return replay(n, n.pending.size() / 2, true); };
  // The current bytes with each pending write's range zeroed, clipped to the current size.
  // Truncates are left as they are.
  data_fn zeroed = [](const node_s &n) {
    std::string s = n.cur;
    for (const op_s &op : n.pending)
      if (!op.trunc && op.off < s.size())
        std::fill_n(s.begin() + static_cast<long>(op.off), std::min<size_t>(op.data.size(), s.size() - op.off), '\0');
    return s;
  };
  struct variant_s {
    const char *name;
    bool names_durable;
    data_fn data;
  } variants[] = {
      {"power cut: every unsynced change lost", true, durable},
      {"power cut: unsynced data lost, directory changes kept", false, durable},
      {"power cut: unsynced directory changes undone, data kept", true, cur},
      {"power cut: each file's last unsynced change lost", false, last_lost},
      {"power cut: each file's unsynced changes half done, the next write torn", false, half},
      {"power cut: each file's unsynced bytes read as zeros", false, zeroed},
  };
  std::vector<state_s> out;
  int i = 0;
  for (const auto &v : variants) {
    std::string dir = base + "/cut" + std::to_string(i++);
    remove_tree(dir);
    ::mkdir(dir.c_str(), 0700);
    materialize(dir, 0, v.names_durable, v.data);
    out.push_back({v.name, dir});
  }
  return out;
}

// Live names and current bytes, keyed by relative path: the tree as the process saw it, with no
// power cut.
std::map<std::string, std::string> journal_s::process_view() const {
  std::map<std::string, std::string> out;
  std::function<void(int, const std::string &)> walk = [&](int node, const std::string &prefix) {
    for (const auto &[name, n] : nodes_[static_cast<size_t>(node)].ents) {
      const node_s &child = nodes_[static_cast<size_t>(n)];
      if (child.dir) walk(n, prefix + name + "/");
      else out[prefix + name] = child.cur;
    }
  };
  walk(0, "");
  return out;
}

// Uses lstat, so symlinks and special files are skipped. Keys have the same "a/b" form as
// process_view, so the two maps can be compared directly.
std::map<std::string, std::string> read_tree(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string &, const std::string &)> walk = [&](const std::string &path,
                                                                            const std::string &prefix) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return;
    while (const dirent *de = readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      std::string full = path + "/" + name;
      if (lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(full, prefix + name + "/");
      } else if (S_ISREG(st.st_mode)) {
        std::ifstream f(full, std::ios::binary);
        out[prefix + name] = std::string((std::istreambuf_iterator<char>(f)), {});
      }
    }
    closedir(d);
  };
  walk(dir, "");
  return out;
}

// Removes each entry with unlinkat and goes down into those refused with EISDIR, then removes the
// directory itself. O_NOFOLLOW keeps it from entering a symlinked directory. The openat and
// unlinkat used here are the interposed ones defined above.
void remove_tree(const std::string &dir) {
  std::function<void(int, const char *)> clear = [&](int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR *d = fdopendir(fd);
      std::vector<std::string> names;
      while (const dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
      for (const auto &n : names)
        if (unlinkat(dirfd(d), n.c_str(), 0) != 0 && errno == EISDIR) clear(dirfd(d), n.c_str());
      closedir(d);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
  };
  clear(AT_FDCWD, dir.c_str());
}

}  // namespace crash
