// Reading and cutting /proc texts without allocating: descriptors that close
// themselves, whole-file and line-by-line reads into the caller's buffer, and
// the daemon's way of cutting fields and numbers. Pure helpers: they touch no
// plug-in state and call nothing but the C library.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace taskwatch {

struct pm_fd_s {  // closes the descriptor on every exit
  int fd;
  explicit pm_fd_s(int f) noexcept : fd(f) {}
  ~pm_fd_s() {
    if (fd >= 0) close(fd);
  }
  pm_fd_s(const pm_fd_s &) = delete;
  pm_fd_s &operator=(const pm_fd_s &) = delete;
};

// Whether s begins with a literal; the literal's length is known when this
// compiles, so the comparison is a few instructions, not a call.
template <size_t N>
bool starts_with(std::string_view s, const char (&prefix)[N]) noexcept {
  return s.size() >= N - 1 && memcmp(s.data(), prefix, N - 1) == 0;
}

// The separators of the daemon's strsplit; most bytes are above ' ' and
// leave after one comparison.
inline bool is_blank(char c) noexcept {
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
inline std::string_view next_field(std::string_view &s) noexcept {
  size_t i = 0, n = s.size();
  while (i < n && is_blank(s[i])) ++i;
  size_t start = i;
  while (i < n && !is_blank(s[i])) ++i;
  std::string_view f = s.substr(start, i - start);
  s.remove_prefix(i);
  return f;
}

// Turns the n bytes of a /proc/<pid>/cmdline text in buf into one line: the
// arguments, each ended by a NUL, joined by single blanks. NULs at the end
// (the last argument's, or the padding of a rewritten command line) are
// dropped. Terminates the line and returns its length; buf holds n + 1 bytes.
inline size_t join_cmdline(char *buf, size_t n) noexcept {
  while (n > 0 && buf[n - 1] == '\0') --n;
  for (char *p = buf; (p = static_cast<char *>(memchr(p, '\0', n - static_cast<size_t>(p - buf)))) != nullptr;)
    *p++ = ' ';
  buf[n] = '\0';
  return n;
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

inline ssize_t read_some(int fd, char *buf, size_t size) noexcept {
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Reads what one read() gives of a file below a directory: the kernel hands
// out a whole stat or uptime text in one piece. -1 with errno set when the
// file cannot be opened or read.
inline ssize_t pm_read_file(int dir_fd, const char *rel, char *buf, size_t size) noexcept {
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

}  // namespace taskwatch
