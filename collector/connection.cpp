// Each connection of the servers (see connection.h): its stream, the
// header guard on it, the lingering close, the cut. Calls the intake's
// header guard and OpenSSL.
#include "connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

namespace collector {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t READ_BUFFER = 16 << 10;
constexpr milliseconds LINGER_TIME{2000};  // for a client still sending after its answer
constexpr const char *RETRY_AFTER = "1";

// True only while bounded_queue_s::enqueue runs a task on its own thread because the queue is
// full; refusing_waiting reads it there. Being thread_local, tasks on other threads never see it
// set.
thread_local bool waiting_refused = false;
class connection_s;
// The connection the calling thread is serving, set by serve_connection only around the process
// call, so that cut_current_connection can reach it from inside a handler.
thread_local connection_s *current = nullptr;

// Only 408 and 431 have their own phrase; every other status, 503 included, gets "Service
// Unavailable".
const char *reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// The answer to a connection refused here, in the collector's answer format.
std::string refusal(int status, const std::string &why) {
  // The body's code is 9 for a 503 and 6 for anything else (408, 431).
  std::string body = nlohmann::json{{"text", why}, {"code", status == 503 ? 9 : 6}}.dump();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  // Only a 503 invites a retry, after RETRY_AFTER seconds; every refusal says Connection: close
  // because the connection ends after it.
  if (status == 503) head += std::string("Retry-After: ") + RETRY_AFTER + "\r\n";
  return head + "\r\n" + body;
}

// Numeric host of the peer, or of our own end with `local`; an empty string if either lookup
// fails, and `*port` is then left untouched.
std::string peer_of(int sock, bool local = false, int *port = nullptr) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = local ? getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len)
                 : getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len);
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (rc != 0 || getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                             NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  if (port != nullptr) *port = atoi(serv);
  return host;
}

// One connection: its socket (non-blocking; every wait is a poll with a
// deadline), its TLS session if any, and the guard on its header section.
class connection_s final : public httplib::Stream {
 public:
  // headers_until_ is fixed here, so the TLS handshake and the header section share one deadline
  // counted from when the connection was taken.
  connection_s(int sock, SSL_CTX *tls, const connection_limits_s &limits, const connection_timeouts_s &timeouts)
      : fd_(sock),
        limits_(limits),
        timeouts_(timeouts),
        headers_until_(clock_type::now() + limits.header_time),
        guard_(limits.header_bytes_max, limits.header_fields_max) {
    // Non-blocking, so reads and writes return EAGAIN instead of sleeping, and every wait goes
    // through poll with a deadline.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (tls != nullptr && (ssl_ = SSL_new(tls)) != nullptr) SSL_set_fd(ssl_, fd_);
    // tls_ is set even if SSL_new failed, so open() then returns false instead of serving plain
    // text on a TLS port.
    tls_ = tls != nullptr;
  }
  // The connection owns the socket: it is closed here however serving ended.
  ~connection_s() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  // The TLS handshake, within the time for the header section.
  bool open() {
    if (!tls_) return true;
    if (ssl_ == nullptr) return false;
    // On a non-blocking socket SSL_accept asks to be called again after the socket is readable or
    // writable; any other error ends the handshake.
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, headers_until_) <= 0) {
        // A refusal is reported only when the deadline has passed; a failed poll returns false
        // without a report.
        if (clock_type::now() >= headers_until_ && limits_.refused)
          limits_.refused(408, "no TLS handshake within " + std::to_string(limits_.header_time.count()) + " ms",
                          peer_of(fd_));
        return false;
      }
    }
  }

  const SSL *ssl() const { return ssl_; }

  // Ends the connection: a reset after a cut; otherwise our side ends, and
  // what the client still sends is read and dropped for a moment, so that
  // the close does not reset a connection whose answer it has not read.
  void finish() {
    // A zero linger time makes the close in the destructor send a reset instead of an orderly end.
    if (cut_) {
      linger now{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
      return;
    }
    if (ssl_ != nullptr && !failed_tls_) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
    auto until = clock_type::now() + LINGER_TIME;
    char sink[READ_BUFFER];
    for (;;) {
      ssize_t n = recv(fd_, sink, sizeof(sink), 0);
      if (n > 0) continue;
      // Draining stops at the client's end of stream, a real error, or LINGER_TIME after our
      // shutdown.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
      if (wait(POLLIN, until) <= 0) return;
    }
  }

  void cut() { cut_ = true; }

  bool is_readable() const override {
    // Bytes already in buf_ or inside the TLS session count as readable without a poll, since the
    // socket itself may show nothing.
    if (pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
    return wait(POLLIN, clock_type::now() + timeouts_.read) > 0;
  }
  bool is_writable() const override {
    return !cut_ && wait(POLLOUT, clock_type::now() + timeouts_.write) > 0;
  }

  ssize_t read(char *ptr, size_t size) override {
    // Returning -1 stops the library reading once the connection is refused or cut.
    if (refused_ || cut_) return -1;
    if (pos_ == len_) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - pos_);
    // Bytes pass through the guard only while it is in the reading state; after the header
    // section, reads skip it.
    if (guard_.state() == header_guard_s::state_e::reading) {
      n = guard_.feed(std::string_view(buf_ + pos_, n));
      if (guard_.state() == header_guard_s::state_e::too_large)
        return refuse(431, "the request's header section passes " + std::to_string(limits_.header_bytes_max) + " bytes");
      if (guard_.state() == header_guard_s::state_e::too_many_fields)
        return refuse(431, "the request has more than " + std::to_string(limits_.header_fields_max) + " header fields");
    }
    memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // After a refusal or a cut, what the library answers goes nowhere.
  ssize_t write(const char *ptr, size_t size) override {
    // Every byte is reported as written, so the library ends its answer without an error.
    if (refused_ || cut_) return static_cast<ssize_t>(size);
    return send_some(ptr, size);
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override { ip = peer_of(fd_, false, &port); }
  void get_local_ip_and_port(std::string &ip, int &port) const override { ip = peer_of(fd_, true, &port); }
  socket_t socket() const override { return fd_; }

 private:
  // Polls for `events` until `until`: > 0 ready, 0 timed out, < 0 failed.
  int wait(short events, clock_type::time_point until) const {
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - clock_type::now()).count();
      pollfd p{fd_, events, 0};
      // duration_cast truncates, so one millisecond is added to avoid waking just before the
      // deadline: 1.7 ms left gives 1, and poll waits 2 ms. Once the deadline is past, the timeout
      // is 0: a single check.
      int rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left + 1, INT32_MAX))));
      if (rc < 0 && errno == EINTR) continue;
      return rc;
    }
  }

  // While the header section is read, a wait ends at its deadline too.
  clock_type::time_point read_until() const {
    auto until = clock_type::now() + timeouts_.read;
    // While headers are read, the wait is the earlier of the read timeout and the header deadline:
    // with 5 s of read timeout and 300 ms left for headers, it is 300 ms.
    return guard_.state() == header_guard_s::state_e::reading ? std::min(until, headers_until_) : until;
  }

  ssize_t fill() {
    pos_ = len_ = 0;
    for (;;) {
      short want = POLLIN;
      ssize_t n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int rc = SSL_read(ssl_, buf_, sizeof(buf_));
        if (rc > 0) {
          n = rc;
        } else {
          int err = SSL_get_error(ssl_, rc);
          // A clean TLS close is returned as 0, like recv's end of stream.
          if (err == SSL_ERROR_ZERO_RETURN) return 0;
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            failed_tls_ = true;
            return -1;
          }
          // The TLS retry case is folded into the EAGAIN path below, waiting for whichever
          // direction TLS asked for.
          want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          n = -1;
          errno = EAGAIN;
        }
      } else {
        n = recv(fd_, buf_, sizeof(buf_), 0);
        if (n == 0) return 0;
      }
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      if (wait(want, read_until()) > 0) continue;
      // Only a wait that ran out the header deadline becomes a 408; an ordinary read timeout
      // returns -1 without an answer.
      if (guard_.state() == header_guard_s::state_e::reading && clock_type::now() >= headers_until_)
        return refuse(408, "the request's header section did not arrive within " +
                               std::to_string(limits_.header_time.count()) + " ms");
      return -1;
    }
  }

  ssize_t send_some(const char *ptr, size_t size) {
    // The deadline is set once per call, so all the waits of one write share a single write
    // timeout.
    auto until = clock_type::now() + timeouts_.write;
    for (;;) {
      short want = POLLOUT;
      ssize_t n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        // SSL_write takes an int length, so a larger size is clamped and the caller loops over the
        // rest.
        int rc = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (rc > 0) return rc;
        int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          failed_tls_ = true;
          return -1;
        }
        want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        n = -1;
        errno = EAGAIN;
      } else {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
        n = send(fd_, ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN || wait(want, until) <= 0) return -1;
    }
  }

  // Answers a request refused before the library read it, and reports it.
  ssize_t refuse(int status, const std::string &why) {
    std::string answer = refusal(status, why);
    // A failed or timed-out send stops the loop, but the connection is still marked refused and
    // reported.
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = send_some(answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    refused_ = true;
    if (limits_.refused) limits_.refused(status, why, peer_of(fd_));
    return -1;
  }

  int fd_;
  SSL *ssl_ = nullptr;
  bool tls_ = false, failed_tls_ = false;
  const connection_limits_s &limits_;
  connection_timeouts_s timeouts_;
  clock_type::time_point headers_until_;
  header_guard_s guard_;
  char buf_[READ_BUFFER];
  size_t pos_ = 0, len_ = 0;  // what buf_ holds still to be read
  bool refused_ = false, cut_ = false;
};

}  // namespace

bool serve_connection(int sock, SSL_CTX *tls, const connection_limits_s &limits, const connection_timeouts_s &timeouts,
                      const process_fn_t &process) {
  // finish runs even when the handshake failed; the result is true only if process ran and
  // returned true.
  connection_s conn(sock, tls, limits, timeouts);
  bool ok = false;
  if (conn.open()) {
    current = &conn;
    ok = process(conn, conn.ssl());
    current = nullptr;
  }
  conn.finish();
  return ok;
}

void refuse_waiting_connection(int sock, bool tls, const connection_limits_s &limits) {
  std::string why = "the collector has " + std::to_string(limits.waiting_max) +
                    " connections waiting already: try again";
  // On a TLS port nothing is written, because no handshake has taken place; the socket is only
  // reported and closed.
  if (!tls) {
    std::string answer = refusal(503, why);
    (void)!send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(sock, SHUT_WR);
  }
  if (limits.refused) limits.refused(503, why, peer_of(sock));
  close(sock);
}

void listener_options(int sock) {
  int yes = 1;
  // SO_REUSEADDR lets a listener bind its port again while old connections on it are still
  // closing.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool cut_current_connection() {
  // Only the thread serving a connection can cut it; from any other thread this returns false.
  if (current == nullptr) return false;
  current->cut();
  return true;
}

void bounded_queue_s::enqueue(std::function<void()> fn) {
  // With the queue full, fn runs at once on the caller's thread with waiting_refused set, so it
  // can answer with a refusal.
  if (waiting_ >= waiting_max_) {
    waiting_refused = true;
    fn();
    waiting_refused = false;
    return;
  }
  ++waiting_;
  pool_.enqueue([this, fn = std::move(fn)] {
    // The count drops as a task starts, so waiting_ counts tasks queued but not yet running.
    --waiting_;
    fn();
  });
}

bool refusing_waiting() { return waiting_refused; }

}  // namespace collector
