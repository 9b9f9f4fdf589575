// The connections of the collector's servers (events, page, control), from
// accept to close, and their listening sockets' options. Calls the intake's
// header guard and OpenSSL.
//
// Debian's cpp-httplib (0.11, a built library whose CPPHTTPLIB_* limits are
// fixed at its build) reads a request's header section whole before any
// handler sees it, with no bound on the number of fields and for as long as
// a client sends a line every few seconds, and it queues accepted
// connections without bound. The servers here take each connection
// through a stream of their own instead, which
//   - refuses a header section above its size or field count (431) or not
//     complete in time, TLS handshake included (408), as soon as it is so;
//   - closes after answering by ending its own side and reading what the
//     client still sends for a moment, so that a client refused while its
//     body is in flight reads the answer instead of a reset;
//   - lets a handler cut its connection with a reset (the "cut" fault);
// and a connection that finds the queue of waiting connections full is
// answered 503 at once. The library still parses, routes and answers.
#pragma once

#include "intake.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>

namespace collector {

constexpr std::chrono::seconds HEADER_TIME_DEFAULT{5};

struct connection_limits_s {
  size_t header_bytes_max = HEADER_BYTES_MAX_DEFAULT;  // request line, fields and the empty line
  size_t header_fields_max = HEADER_FIELDS_MAX_DEFAULT;
  std::chrono::milliseconds header_time = HEADER_TIME_DEFAULT;  // from the start of serving to the empty line
  size_t threads = 8;
  size_t waiting_max = 256;  // accepted connections waiting for a thread
  // Told of every connection answered here before the library read a
  // request from it: the status (408, 431, 503), why, and the peer.
  std::function<void(int status, const std::string &why, const std::string &peer)> refused;
};

struct connection_timeouts_s {
  std::chrono::microseconds read, write;  // one wait for the socket
};

// Serves one accepted connection (`tls` null: plain HTTP): `process` runs
// the library's reading and answering of one request over the stream.
using process_fn_t = std::function<bool(httplib::Stream &stream, const SSL *ssl)>;
bool serve_connection(int sock, SSL_CTX *tls, const connection_limits_s &limits, const connection_timeouts_s &timeouts,
                      const process_fn_t &process);

// Answers 503 (plain HTTP) and closes, without waiting for anything: the
// caller is the thread that accepts connections.
void refuse_waiting_connection(int sock, bool tls, const connection_limits_s &limits);

// The options of a listening socket (set_socket_options): SO_REUSEADDR
// lets the listener open again at once after a refusal; the library's
// default, SO_REUSEPORT, would also let a second collector share the port
// unnoticed.
void listener_options(int sock);

// Cuts the connection this thread is serving: closed with a reset (SO_LINGER
// 0) and nothing more written to it. False when this thread serves none.
bool cut_current_connection();

// The library's thread pool with a bound on the connections waiting for a
// thread. Beyond it the connection is handed to `process_and_close_socket`
// on the accepting thread with refusing_waiting() true.
class bounded_queue_s final : public httplib::TaskQueue {
 public:
  bounded_queue_s(size_t threads, size_t waiting_max) : pool_(threads), waiting_max_(waiting_max) {}
  void enqueue(std::function<void()> fn) override;
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  const size_t waiting_max_;
  std::atomic<size_t> waiting_{0};
};
bool refusing_waiting();

// httplib::Server or httplib::SSLServer, taking its connections as above.
template <class Base>
class guarded_server_t final : public Base {
 public:
  template <class... Args>
  explicit guarded_server_t(connection_limits_s limits, Args &&...args)
      : Base(std::forward<Args>(args)...), limits_(std::move(limits)) {
    this->new_task_queue = [this] { return new bounded_queue_s(limits_.threads, limits_.waiting_max); };
  }

 private:
  static constexpr bool TLS = std::is_base_of_v<httplib::SSLServer, Base>;

  bool process_and_close_socket(socket_t sock) override {
    if (refusing_waiting()) {
      refuse_waiting_connection(sock, TLS, limits_);
      return false;
    }
    SSL_CTX *tls = nullptr;
    if constexpr (TLS) tls = this->ssl_context();
    using std::chrono::microseconds, std::chrono::seconds;
    connection_timeouts_s timeouts{seconds(this->read_timeout_sec_) + microseconds(this->read_timeout_usec_),
                                   seconds(this->write_timeout_sec_) + microseconds(this->write_timeout_usec_)};
    // One request per connection: an idle kept-alive connection would hold
    // its thread, keep a refusal from closing the listener, and be served
    // while connections are meant to be refused.
    return serve_connection(sock, tls, limits_, timeouts, [this](httplib::Stream &stream, const SSL *ssl) {
      bool closed = false;
      return this->process_request(stream, true, closed, [ssl](httplib::Request &req) { req.ssl = ssl; });
    });
  }

  connection_limits_s limits_;
};

}  // namespace collector
