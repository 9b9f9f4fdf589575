// Secrets: their memory, the files they are read from, and the check of a
// client certificate and its key at configuration (see secrets.h). Nothing
// here logs a secret: messages name files and options, never what they hold,
// and a secret file's path only when it looks like one.
#include "secrets.h"

extern "C" {
#include "daemon/plugin.h"
}

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace write_vorlan {

namespace {

// Placed before a secret: the size of the mapping that holds both.
struct secret_head_s {
  size_t map_len;
};

// Wipes a buffer of the stack or the heap when its scope ends.
struct wipe_on_exit_s {
  void *data;
  size_t size;
  ~wipe_on_exit_s() { explicit_bzero(data, size); }
};

struct bio_free_s {
  void operator()(BIO *b) const noexcept { BIO_free(b); }
};
struct x509_free_s {
  void operator()(X509 *x) const noexcept { X509_free(x); }
};
struct pkey_free_s {
  void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
using bio_ptr_t = std::unique_ptr<BIO, bio_free_s>;
using x509_ptr_t = std::unique_ptr<X509, x509_free_s>;
using pkey_ptr_t = std::unique_ptr<EVP_PKEY, pkey_free_s>;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads at most `cap` bytes of the regular file open at `fd` into `buf`;
// `st` gets the file's status. nullptr, or why the file cannot be taken
// ("why" may use `why_buf`).
const char *read_fd(int fd, char *buf, size_t cap, size_t &len, struct stat &st, char *why_buf, size_t why_size) noexcept {
  len = 0;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) {
    snprintf(why_buf, why_size, "cannot be read: %s", strerror(errno));
    why = why_buf;
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > cap) {
    snprintf(why_buf, why_size, "is larger than %zu bytes", cap);
    why = why_buf;
  }
  while (why == nullptr && len < cap) {
    ssize_t n = read(fd, buf + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      snprintf(why_buf, why_size, "cannot be read: %s", strerror(errno));
      why = why_buf;
    }
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  return why;
}

// The same for a path, without blocking on a FIFO or a device.
const char *read_regular(const char *path, char *buf, size_t cap, size_t &len, struct stat &st, char *why_buf,
                         size_t why_size) noexcept {
  len = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    snprintf(why_buf, why_size, "cannot be opened: %s", strerror(errno));
    return why_buf;
  }
  const char *why = read_fd(fd, buf, cap, len, st, why_buf, why_size);
  close(fd);
  return why;
}

// Root and the daemon's user may change a secret's file, and the
// directories and links that lead to it; anyone else who could would choose
// what the plug-in sends as the token.
bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == geteuid(); }

// A directory on a secret's path: a trusted owner, and no one else may
// write to it, unless it has the sticky bit (as /tmp), which keeps others
// from renaming or removing what they do not own.
const char *check_directory(const char *dir, const struct stat &st, char *why_buf, size_t why_size) noexcept {
  if (!trusted_owner(st.st_uid))
    snprintf(why_buf, why_size, "is reached through directory %s, which belongs to user %u, neither root nor the "
             "daemon's user", dir, static_cast<unsigned>(st.st_uid));
  else if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    snprintf(why_buf, why_size, "is reached through directory %s, which others may write to (mode %04o, without the "
             "sticky bit)", dir, static_cast<unsigned>(st.st_mode & 07777));
  else
    return nullptr;
  return why_buf;
}

// Follows `path` one name at a time, as the kernel does, with the checks it
// leaves out: every directory passed (check_directory) and every symbolic
// link must be owned by root or the daemon's user. `real` gets the path
// without links (the working directory's put first) and `st` what lstat says
// of it. nullptr, or why not.
const char *walk_secret_path(const char *path, char (&real)[PATH_MAX], struct stat &st, char *why_buf,
                             size_t why_size) noexcept {
  auto failed = [&](int err) {
    snprintf(why_buf, why_size, "cannot be opened: %s", strerror(err));
    return why_buf;
  };
  char left[2 * PATH_MAX];  // what is still to walk, from `pos`
  int n = 0;
  if (path[0] == '/') {
    n = snprintf(left, sizeof(left), "%s", path);
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return failed(errno);
    n = snprintf(left, sizeof(left), "%s/%s", cwd, path);
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof(left)) return failed(ENAMETOOLONG);
  if (stat("/", &st) != 0) return failed(errno);
  if (const char *why = check_directory("/", st, why_buf, why_size)) return why;
  size_t real_len = 0, pos = 0;
  real[0] = '\0';
  bool in_directory = true;
  for (int links = 0;;) {
    while (left[pos] == '/') ++pos;
    if (left[pos] == '\0') break;
    size_t end = pos + strcspn(left + pos, "/");
    std::string_view name(left + pos, end - pos);
    pos = end;
    if (!in_directory) return failed(ENOTDIR);
    if (name == ".") continue;
    if (name == "..") {  // `real` holds no link: its parent is what it says
      real_len = std::string_view(real, real_len).rfind('/');
      if (real_len == std::string_view::npos) real_len = 0;
      real[real_len] = '\0';
      continue;
    }
    if (real_len + 1 + name.size() >= PATH_MAX) return failed(ENAMETOOLONG);
    real[real_len] = '/';
    memcpy(real + real_len + 1, name.data(), name.size());
    real[real_len + 1 + name.size()] = '\0';
    if (lstat(real, &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) {
        snprintf(why_buf, why_size, "is reached through symbolic link %s, which belongs to user %u, neither root nor "
                 "the daemon's user", real, static_cast<unsigned>(st.st_uid));
        return why_buf;
      }
      if (++links > WS_SECRET_LINKS_MAX) return failed(ELOOP);
      char target[PATH_MAX], next[2 * PATH_MAX];
      ssize_t got = readlink(real, target, sizeof(target));
      if (got < 0) return failed(errno);
      if (static_cast<size_t>(got) >= sizeof(target)) return failed(ENAMETOOLONG);
      target[got] = '\0';
      // The link's target takes its place; an absolute one starts at the root.
      n = snprintf(next, sizeof(next), "%s/%s", target, left + pos);
      if (n < 0 || static_cast<size_t>(n) >= sizeof(next)) return failed(ENAMETOOLONG);
      memcpy(left, next, static_cast<size_t>(n) + 1);
      pos = 0;
      if (target[0] == '/') real_len = 0;
      real[real_len] = '\0';
      continue;
    }
    real_len += 1 + name.size();
    in_directory = S_ISDIR(st.st_mode);
    if (in_directory)
      if (const char *why = check_directory(real, st, why_buf, why_size)) return why;
  }
  if (real_len == 0) snprintf(real, sizeof(real), "/");
  return nullptr;
}

// Whether `path` may be repeated in a message. A value may be the secret
// itself, written where its file's path belongs, and a token may hold a
// '/': a path is shown when it names something, or when its directory
// exists (the root aside: "/" and a token's first characters are no
// directory worth naming). `err` gets lstat's errno.
bool path_shown(const char *path, int &err) noexcept {
  struct stat st {};
  if (lstat(path, &st) == 0) return true;
  err = errno;
  const char *slash = strrchr(path, '/');
  if (slash == nullptr || slash == path || static_cast<size_t>(slash - path) >= PATH_MAX) return false;
  char dir[PATH_MAX];
  memcpy(dir, path, static_cast<size_t>(slash - path));
  dir[slash - path] = '\0';
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// OpenSSL asks for the pass phrase of an encrypted key here, never on a
// terminal.
struct pass_request_s {
  const char *pass;
  bool asked;
};
int key_pass_cb(char *buf, int size, int, void *user) {
  auto *req = static_cast<pass_request_s *>(user);
  req->asked = true;
  if (req->pass == nullptr) return -1;
  size_t len = strlen(req->pass);
  if (len > static_cast<size_t>(size)) return -1;
  memcpy(buf, req->pass, len);
  return static_cast<int>(len);
}

}  // namespace

char *ws_secret_alloc(size_t text_len) noexcept {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t need = sizeof(secret_head_s) + text_len + 1;
  size_t len = (need + page - 1) / page * page;
  void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // A kernel without MADV_DONTDUMP dumps the page: nothing else to do.
  madvise(map, len, MADV_DONTDUMP);
  auto *head = static_cast<secret_head_s *>(map);  // fresh anonymous pages are zero
  head->map_len = len;
  return reinterpret_cast<char *>(head + 1);
}

char *ws_secret_dup(std::string_view text) noexcept {
  char *secret = ws_secret_alloc(text.size());
  if (secret != nullptr) memcpy(secret, text.data(), text.size());
  return secret;
}

void ws_secret_free(char *secret) noexcept {
  if (secret == nullptr) return;
  auto *head = reinterpret_cast<secret_head_s *>(secret) - 1;
  size_t len = head->map_len;
  explicit_bzero(head, len);
  munmap(head, len);
}

int ws_read_secret_file(const char *option, const char *path, char *&secret) noexcept {
  char text[WS_SECRET_FILE_MAX];
  wipe_on_exit_s wipe{text, sizeof(text)};
  char why_buf[PATH_MAX + 160];
  size_t len = 0;
  struct stat walked {}, st {};
  char real[PATH_MAX];
  const char *why = walk_secret_path(path, real, walked, why_buf, sizeof(why_buf));
  if (why == nullptr) {
    // No link on `real`, and no one else may change its directories: the
    // file opened is the one checked, unless it was swapped meanwhile.
    int fd = open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
      snprintf(why_buf, sizeof(why_buf), "cannot be opened: %s", strerror(errno));
      why = why_buf;
    } else {
      why = read_fd(fd, text, sizeof(text), len, st, why_buf, sizeof(why_buf));
      close(fd);
      if (why == nullptr && (st.st_dev != walked.st_dev || st.st_ino != walked.st_ino)) why = "changed while it was checked";
    }
  }
  if (why == nullptr && !trusted_owner(st.st_uid)) {
    snprintf(why_buf, sizeof(why_buf), "belongs to user %u, neither root nor the daemon's user",
             static_cast<unsigned>(st.st_uid));
    why = why_buf;
  }
  if (why == nullptr && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    snprintf(why_buf, sizeof(why_buf), "can be read or written by others (mode %04o): make it 0600 or 0640",
             static_cast<unsigned>(st.st_mode & 07777));
    why = why_buf;
  }
  // One line: the blanks and line ends around it go; what is left must be
  // one line of text, since it goes into a header.
  std::string_view v(text, len);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (why == nullptr && v.empty()) why = "is empty";
  if (why == nullptr && v.find('\n') != std::string_view::npos) why = "holds more than one line";
  for (unsigned char c : v)
    if (why == nullptr && (c < 0x20 || c == 0x7F)) why = "holds a control character";
  if (why != nullptr) {
    if (int err = 0; !path_shown(path, err))
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"%s\": its file cannot be opened: %s (the value is not shown: "
                 "it names no directory that exists, and may be the secret itself)",
                 option, strerror(err));
    else
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": file %s %s", option, path, why);
    return -1;
  }
  char *copy = ws_secret_dup(v);
  if (copy == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": no memory for the secret of %s", option, path);
    return -1;
  }
  ws_secret_free(secret);
  secret = copy;
  return 0;
}

int ws_check_client_cert(const char *cert_path, const char *key_path, const char *pass) noexcept {
  char why_buf[160];
  struct stat st {};
  size_t len = 0;
  // The certificate (a chain may follow; the first is the client's).
  std::unique_ptr<char, void (*)(void *)> text{static_cast<char *>(malloc(WS_PEM_FILE_MAX + 1)), free};
  if (!text) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the client certificate");
    return -1;
  }
  wipe_on_exit_s wipe{text.get(), WS_PEM_FILE_MAX + 1};
  const char *why = read_regular(cert_path, text.get(), WS_PEM_FILE_MAX, len, st, why_buf, sizeof(why_buf));
  x509_ptr_t cert;
  if (why == nullptr) {
    bio_ptr_t bio{BIO_new_mem_buf(text.get(), static_cast<int>(len))};
    cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) why = "holds no PEM certificate";
  }
  ERR_clear_error();
  if (why != nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"ClientCert\": file %s %s", cert_path, why);
    return -1;
  }

  // The key; its buffer is wiped when the check ends.
  explicit_bzero(text.get(), len);
  why = read_regular(key_path, text.get(), WS_PEM_FILE_MAX, len, st, why_buf, sizeof(why_buf));
  pkey_ptr_t key;
  pass_request_s request{pass, false};
  if (why == nullptr) {
    bio_ptr_t bio{BIO_new_mem_buf(text.get(), static_cast<int>(len))};
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, key_pass_cb, &request) : nullptr);
    if (!key && request.asked)
      why = pass == nullptr ? "is encrypted: give its pass phrase in ClientKeyPass"
                            : "cannot be decrypted with the pass phrase of ClientKeyPass";
    else if (!key)
      why = "holds no PEM private key";
  }
  ERR_clear_error();
  if (why != nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"ClientKey\": file %s %s", key_path, why);
    return -1;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    plugin_log(LOG_ERR,
               "write_vorlan plugin: invalid option \"ClientKey\": the key in %s does not belong to the certificate "
               "in %s (ClientCert)",
               key_path, cert_path);
    return -1;
  }
  // A key others may read or replace is said, not refused: the operator's
  // to mend, as it always was.
  if (mode_t open = st.st_mode & (S_IROTH | S_IWOTH); open != 0)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: option \"ClientKey\": file %s can be %s by others (mode %04o): make it 0600 "
               "or 0640",
               key_path, open == S_IROTH ? "read" : open == S_IWOTH ? "written" : "read and written",
               static_cast<unsigned>(st.st_mode & 07777));
  return 0;
}

namespace {

char *&ws_secret_slot(ws_secrets_s &s, ws_secret_e which) noexcept {
  switch (which) {
    case ws_secret_e::token:
      return s.token;
    case ws_secret_e::client_key_pass:
      return s.client_key_pass;
    case ws_secret_e::proxy_pass:
      break;
  }
  return s.proxy_pass;
}

}  // namespace

int ws_secrets_set(ws_secrets_s &s, ws_secret_e which, std::string_view value) noexcept {
  char *copy = ws_secret_dup(value);
  if (copy == nullptr) return -1;
  char *&slot = ws_secret_slot(s, which);
  ws_secret_free(slot);
  slot = copy;
  return 0;
}

int ws_secrets_read(ws_secrets_s &s, ws_secret_e which, const char *option, const char *path) noexcept {
  return ws_read_secret_file(option, path, ws_secret_slot(s, which));
}

int ws_secrets_auth_line(ws_secrets_s &s, std::string_view prefix) noexcept {
  size_t token_len = strlen(s.token);
  char *line = ws_secret_alloc(prefix.size() + token_len);
  if (line == nullptr) return -1;
  memcpy(line, prefix.data(), prefix.size());
  memcpy(line + prefix.size(), s.token, token_len);
  ws_secret_free(s.auth_line);
  s.auth_line = line;
  return 0;
}

void ws_secrets_wipe(ws_secrets_s &s) noexcept {
  for (char **secret : {&s.token, &s.auth_line, &s.client_key_pass, &s.proxy_pass}) {
    ws_secret_free(*secret);
    *secret = nullptr;
  }
}

}  // namespace write_vorlan
