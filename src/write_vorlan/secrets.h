// Secrets: the token, the client key's pass phrase and the proxy password.
// Each lives in pages of its own that a core dump leaves out and that are
// wiped before they go; the files they come from ("TokenFile",
// "ProxyPassFile") are checked, with the way to them, and read here, and
// so are the client certificate and key, with OpenSSL, before the first
// send needs them.
// Calls nothing of the plug-in but plugin_log.
#pragma once

#include <cstddef>
#include <string_view>

namespace write_vorlan {

// The most a secret file may hold: a token, a line end and some blanks.
constexpr size_t WS_SECRET_FILE_MAX = 4096;
// The most a certificate or key file may hold (a certificate chain).
constexpr size_t WS_PEM_FILE_MAX = 1 << 20;
// Symbolic links followed on the way to a secret file (the kernel's own
// limit: ELOOP beyond it).
constexpr int WS_SECRET_LINKS_MAX = 40;

// The block's secrets, each in memory of its own (nullptr: not given).
// Changed only here; the transport reads them.
struct ws_secrets_s {
  char *token;  // "Token", or read from "TokenFile"
  char *client_key_pass;  // "ClientKeyPass"
  char *proxy_pass;  // read from "ProxyPassFile"
  char *auth_line;  // "Authorization: Vorlan <token>", which both header lists point at
};
enum class ws_secret_e { token, client_key_pass, proxy_pass };

// Keeps a copy of `value` as the secret `which` (the one before wiped); -1
// when no memory can be had.
int ws_secrets_set(ws_secrets_s &s, ws_secret_e which, std::string_view value) noexcept;
// Reads the secret `which` from the file of `option` (ws_read_secret_file).
int ws_secrets_read(ws_secrets_s &s, ws_secret_e which, const char *option, const char *path) noexcept;
// Builds the authorization line, `prefix` and the token; -1 when no memory
// can be had.
int ws_secrets_auth_line(ws_secrets_s &s, std::string_view prefix) noexcept;
// Wipes and gives back every secret of the block.
void ws_secrets_wipe(ws_secrets_s &s) noexcept;

// `len` zero bytes and a NUL in memory of its own (madvise
// MADV_DONTDUMP), for a secret to be written there; nullptr when no
// memory can be had.
char *ws_secret_alloc(size_t len) noexcept;
// A NUL-terminated copy of `text` in such memory.
char *ws_secret_dup(std::string_view text) noexcept;
// Wipes the copy and gives its memory back; nullptr is fine.
void ws_secret_free(char *secret) noexcept;

// Reads the secret of "TokenFile" or "ProxyPassFile" (`option`) from
// `path`: one line, the blanks and the line end around it dropped, into
// secret memory. The file must be a regular file that others than its
// owner and group can neither read nor write, holding one line of text;
// it, every directory on its path and every link followed must belong to
// root or the daemon's user, and no directory may be writable by others
// without the sticky bit. -1 after logging why it is refused; the path is
// named only when its directory exists (else it may be the secret itself).
int ws_read_secret_file(const char *option, const char *path, char *&secret) noexcept;

// Checks a client certificate and its key: both files readable, the
// certificate a PEM certificate, the key a PEM private key (decrypted with
// `pass` when it is encrypted), the key the certificate's. -1 after logging
// why they are refused; a key that others may read is only warned about.
int ws_check_client_cert(const char *cert_path, const char *key_path, const char *pass) noexcept;

}  // namespace write_vorlan
