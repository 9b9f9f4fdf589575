// Secrets: their memory, the files they are read from, and the check of a
// client certificate and its key at configuration (see secrets.h). Nothing
// here logs a secret: messages name files and options, never what they hold.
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

// Reads at most `cap` bytes of the regular file at `path` into `buf`,
// without blocking on a FIFO or a device; `st` gets the file's status.
// nullptr, or why the file cannot be taken ("why" may use `why_buf`).
const char *read_regular(const char *path, char *buf, size_t cap, size_t &len, struct stat &st, char *why_buf,
                         size_t why_size) noexcept {
  len = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    snprintf(why_buf, why_size, "cannot be opened: %s", strerror(errno));
    return why_buf;
  }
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
  close(fd);
  return why;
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
  char why_buf[160];
  size_t len = 0;
  struct stat st {};
  const char *why = read_regular(path, text, sizeof(text), len, st, why_buf, sizeof(why_buf));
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
    // A value with no '/' that names no file may be the secret itself,
    // written where its file's path belongs: it is not repeated.
    if (strchr(path, '/') == nullptr && access(path, F_OK) != 0)
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"%s\": it names no file (the value is not shown: it holds no "
                 "'/' and may be the secret itself); give the path of the file",
                 option);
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
  if ((st.st_mode & S_IROTH) != 0)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: option \"ClientKey\": file %s can be read by others (mode %04o): make it 0600 "
               "or 0640",
               key_path, static_cast<unsigned>(st.st_mode & 07777));
  return 0;
}

}  // namespace write_vorlan
