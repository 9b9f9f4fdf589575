/*
 * A loopback proxy for tests that speaks HTTP (CONNECT and absolute-form requests) and SOCKS5 on
 * one port, and records each request or handshake as a passage. start binds the port and starts an
 * acceptor thread; each accepted connection gets its own worker thread, which picks the protocol
 * from the first byte. Every passage field is written under mu_, and passages() copies them under
 * the same lock. stop sets the flag that each poll loop checks every POLL_MS, then joins all
 * threads.
 */
#include "test_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace e2e {

namespace {

// Checked before each read, so a head may pass it by up to one read before the connection is
// dropped.
constexpr size_t HEAD_MAX = 64 << 10;
// Caps only what is recorded in client_bytes; forwarded data is never cut.
constexpr size_t RECORD_MAX = 1 << 20;
constexpr int POLL_MS = 100;  // how often a waiting thread looks at the stop flag

// Each digit adds 6 bits and a byte comes out whenever 8 are held, so "dTpw" gives 24 bits and the
// three bytes "u:p"; decoding stops at the first character outside the alphabet.
std::string base64_decode(const std::string &in) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    size_t v = digits.find(c);
    if (v == std::string::npos) break;  // '=' or the end
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xFF);
    }
  }
  return out;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool send_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for data; false when the proxy stops first.
bool wait_readable(int fd, const std::atomic<bool> &stop) {
  // Also returns true on hangup or error, since poll reports those unasked; the following recv
  // then returns 0 or fails.
  pollfd p{fd, POLLIN, 0};
  while (!stop.load()) {
    int r = poll(&p, 1, POLL_MS);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// All or nothing: false on stop, end of stream or error, with any bytes already read left in out.
bool recv_exact(int fd, void *out, size_t len, const std::atomic<bool> &stop) {
  char *p = static_cast<char *>(out);
  while (len > 0) {
    if (!wait_readable(fd, stop)) return false;
    ssize_t n = recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Tries each address getaddrinfo gives, in order, until one connects; -1 when the name does not
// resolve or none connects.
int connect_to(const std::string &host, const std::string &port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// "host:port" or "[v6]:port" into its parts.
void split_target(const std::string &target, std::string &host, std::string &port) {
  // Splits at the last colon, so "[::1]:8080" gives host "::1" and port "8080"; with no colon the
  // whole string is the host and the port is 80.
  size_t colon = target.rfind(':');
  host = target.substr(0, colon);
  port = colon == std::string::npos ? "80" : target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// Skips the request line, matches the name without regard to case and only when the colon follows
// it directly; leading spaces of the value are dropped, trailing ones kept, and an absent header
// gives an empty string.
std::string header_value(const std::string &head, const char *name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    if (strncasecmp(head.c_str() + at, name, strlen(name)) == 0 && colon - at == strlen(name)) {
      std::string v = head.substr(colon + 1, end - colon - 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  }
  return {};
}

}  // namespace

// Port 0 lets the kernel choose a free port, read back with getsockname; on any failure no thread
// starts and port_ stays as it was.
void test_proxy_s::start(const std::string &user, const std::string &password) {
  user_ = user;
  password_ = password;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread(&test_proxy_s::accept_loop, this);
}

// The acceptor is joined first so that no worker is added after the swap; workers are joined
// outside mu_ because they take it themselves.
void test_proxy_s::stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto &t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

// Copies, so the caller never reads a passage while a worker writes it.
std::vector<test_proxy_s::passage_s> test_proxy_s::passages() {
  std::lock_guard lock(mu_);
  std::vector<passage_s> out;
  for (const auto &p : passages_) out.push_back(*p);
  return out;
}

// The passage is listed before any field is filled; the worker keeps its own shared_ptr to fill it
// in.
std::shared_ptr<test_proxy_s::passage_s> test_proxy_s::record(const std::string &kind) {
  auto p = std::make_shared<passage_s>();
  p->kind = kind;
  std::lock_guard lock(mu_);
  passages_.push_back(p);
  return p;
}

void test_proxy_s::accept_loop() {
  while (wait_readable(listen_fd_, stop_)) {
    // A failed accept is skipped; the loop ends only when the listening socket stops being
    // readable or stop is set.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back(&test_proxy_s::serve, this, fd);
  }
}

void test_proxy_s::serve(int fd) {
  char first = 0;
  // The first byte is consumed: 0x05 is the SOCKS version, anything else is handed to the HTTP
  // parser as the start of the head.
  if (recv_exact(fd, &first, 1, stop_)) {
    if (first == 0x05) serve_socks5(fd);
    else serve_http(fd, std::string(1, first));
  }
  close(fd);
}

// Request heads one after another on the connection (a 407 leaves it
// open for the retry with credentials); CONNECT then tunnels, a plain
// request is forwarded and the connection ends with its answer.
void test_proxy_s::serve_http(int fd, std::string pending) {
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      if (pending.size() > HEAD_MAX || !wait_readable(fd, stop_)) return;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end + 4);
    // What is left of pending after the head is body or early tunnel data, which later steps
    // forward.
    pending.erase(0, end + 4);
    std::string method = head.substr(0, head.find(' '));
    size_t t0 = method.size() + 1;
    std::string target = head.substr(t0, head.find(' ', t0) - t0);
    auto p = record(method == "CONNECT" ? "connect" : "http");
    std::string auth = header_value(head, "Proxy-Authorization");
    std::string credentials = auth.rfind("Basic ", 0) == 0 ? base64_decode(auth.substr(6)) : "";
    {
      std::lock_guard lock(mu_);
      p->head = head;
      size_t colon = credentials.find(':');
      p->user = credentials.substr(0, colon);
      p->password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
      // With no user configured every request is authorized, whatever credentials it carries.
      p->authorized = user_.empty() || (p->user == user_ && p->password == password_);
    }
    if (!p->authorized) {
      const char answer[] = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"e2e\"\r\n"
                            "Content-Length: 0\r\n\r\n";
      if (!send_all(fd, answer, sizeof(answer) - 1)) return;
      // The connection stays open and the next head is read from it, so a 407 answer and the retry
      // record two passages.
      continue;
    }
    if (method == "CONNECT") {
      std::string host, port;
      split_target(target, host, port);
      {
        std::lock_guard lock(mu_);
        p->target = target;
      }
      int up = connect_to(host, port);
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      if (up < 0) {
        send_all(fd, bad, sizeof(bad) - 1);
        return;
      }
      if (send_all(fd, ok, sizeof(ok) - 1)) {
        // Bytes the client sent right behind the CONNECT head reach the upstream before the relay
        // starts.
        if (!pending.empty()) send_all(up, pending.data(), pending.size());
        relay(fd, up, p);
      }
      close(up);
      return;
    }
    // Absolute form: http://host:port/path.
    std::string rest = target.substr(target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host, port;
    split_target(authority, host, port);
    {
      std::lock_guard lock(mu_);
      p->target = authority;
    }
    // A missing Content-Length makes atol read an empty string, so the body length is 0.
    size_t body_len = static_cast<size_t>(atol(header_value(head, "Content-Length").c_str()));
    while (pending.size() < body_len) {
      char buf[65536];
      if (!wait_readable(fd, stop_)) return;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    // Only the path goes upstream, and Proxy- and Connection headers are dropped; Connection:
    // close makes the upstream end its answer by closing, which ends the copy loop below.
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    for (size_t at = head.find("\r\n") + 2; at < end;) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      if (strncasecmp(line.c_str(), "Proxy-", 6) == 0 || strncasecmp(line.c_str(), "Connection:", 11) == 0) continue;
      out += line + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + pending.substr(0, body_len);
    {
      std::lock_guard lock(mu_);
      p->client_bytes = head + pending.substr(0, std::min(body_len, RECORD_MAX));
    }
    int up = connect_to(host, port);
    if (up < 0) return;
    if (send_all(up, out.data(), out.size())) {
      char buf[65536];
      for (;;) {
        if (!wait_readable(up, stop_)) break;
        ssize_t n = recv(up, buf, sizeof(buf), 0);
        if (n <= 0 || !send_all(fd, buf, static_cast<size_t>(n))) break;
      }
    }
    close(up);
    return;
  }
}

// RFC 1928 with RFC 1929's user and password; the version byte is read.
void test_proxy_s::serve_socks5(int fd) {
  auto p = record("socks5");
  unsigned char n = 0, methods[255];
  // n is at most 255, so the methods array always holds the list.
  if (!recv_exact(fd, &n, 1, stop_) || !recv_exact(fd, methods, n, stop_)) return;
  bool offers_password = memchr(methods, 0x02, n) != nullptr;
  // The password step runs when a user is configured or the client offers it; 0xFF tells a client
  // offering no password that no method fits.
  if (!user_.empty() || offers_password) {
    unsigned char pick[2] = {0x05, 0x02};
    if (!offers_password) pick[1] = 0xFF;
    if (!send_all(fd, pick, 2) || !offers_password) return;
    unsigned char ver = 0, len = 0;
    char text[256];
    std::string user, pass;
    // RFC 1929 sub-negotiation: version byte, user length and user, then password length and
    // password.
    if (!recv_exact(fd, &ver, 1, stop_) || !recv_exact(fd, &len, 1, stop_) || !recv_exact(fd, text, len, stop_)) return;
    user.assign(text, len);
    if (!recv_exact(fd, &len, 1, stop_) || !recv_exact(fd, text, len, stop_)) return;
    pass.assign(text, len);
    bool ok = user_.empty() || (user == user_ && pass == password_);
    {
      std::lock_guard lock(mu_);
      p->user = user;
      p->password = pass;
      p->authorized = ok;
    }
    unsigned char status[2] = {0x01, static_cast<unsigned char>(ok ? 0 : 1)};
    if (!send_all(fd, status, 2) || !ok) return;
  } else {
    unsigned char pick[2] = {0x05, 0x00};
    if (!send_all(fd, pick, 2)) return;
    std::lock_guard lock(mu_);
    p->authorized = true;
  }
  unsigned char req[4];
  // The request is version, command, reserved, address type; only command 1 (CONNECT) goes on.
  if (!recv_exact(fd, req, 4, stop_) || req[1] != 0x01) return;
  std::string host;
  char addr[256];
  if (req[3] == 0x03) {
    unsigned char len = 0;
    if (!recv_exact(fd, &len, 1, stop_) || !recv_exact(fd, addr, len, stop_)) return;
    host.assign(addr, len);
  } else {
    // Address type 1 is IPv4; every other type but 3 is read as 16 bytes of IPv6.
    int family = req[3] == 0x01 ? AF_INET : AF_INET6;
    unsigned char raw[16];
    char text[INET6_ADDRSTRLEN];
    if (!recv_exact(fd, raw, family == AF_INET ? 4 : 16, stop_)) return;
    host = inet_ntop(family, raw, text, sizeof(text));
  }
  unsigned char port_bytes[2];
  if (!recv_exact(fd, port_bytes, 2, stop_)) return;
  // The port comes in network order: bytes 0x1F 0x90 give 8080.
  std::string port = std::to_string(port_bytes[0] << 8 | port_bytes[1]);
  {
    std::lock_guard lock(mu_);
    // IPv6 hosts are bracketed so the recorded target splits back at the last colon.
    p->target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
  int up = connect_to(host, port);
  // Reply code 0 is success and 5 is connection refused; the bound address and port left at zero
  // are not meaningful.
  unsigned char reply[10] = {0x05, static_cast<unsigned char>(up < 0 ? 0x05 : 0x00), 0x00, 0x01};
  if (send_all(fd, reply, sizeof(reply)) && up >= 0) relay(fd, up, p);
  if (up >= 0) close(up);
}

// Copies both ways until either side closes or fails, or running() no longer holds; only
// client-to-upstream bytes are recorded.
void test_proxy_s::relay(int client, int upstream, std::shared_ptr<passage_s> p) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[65536];
  while (running()) {
    int r = poll(fds, 2, POLL_MS);
    if (r < 0 && errno != EINTR) return;
    for (int i = 0; i < 2 && r > 0; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      if (i == 0) {
        std::lock_guard lock(mu_);
        // Appends only the room left under RECORD_MAX: with 1048000 bytes recorded and 1000 read,
        // 576 are kept, and once full nothing more is added.
        p->client_bytes.append(buf, std::min(static_cast<size_t>(n), RECORD_MAX - std::min(RECORD_MAX, p->client_bytes.size())));
      }
      if (!send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace e2e
