// A proxy on loopback for the end-to-end tests: HTTP CONNECT tunnels,
// plain HTTP forwarding (one request per connection) and SOCKS5 with the
// user/password method. It records what passed through it, so that a test
// can tell what a proxy sees of the daemon's requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class test_proxy_s {
 public:
  // One connection through the proxy.
  struct passage_s {
    std::string kind;  // "connect", "http" or "socks5"
    std::string target;  // the host:port asked for
    bool authorized = false;  // the credentials were right, or none were wanted
    std::string user, password;  // as the client gave them; empty when it gave none
    std::string head;  // plain HTTP: the request head as received
    std::string client_bytes;  // what the client sent after the handshake, tunnelled bytes included (1 MiB at most)
  };

  test_proxy_s() = default;
  test_proxy_s(const test_proxy_s &) = delete;
  test_proxy_s &operator=(const test_proxy_s &) = delete;
  ~test_proxy_s() { stop(); }

  // Listens on 127.0.0.1 on a free port. With a user, a client without
  // these credentials gets 407 (HTTP) or is refused (SOCKS5).
  void start(const std::string &user = "", const std::string &password = "");
  void stop();
  int port() const { return port_; }
  // Every connection so far, handshakes answered 407 included.
  std::vector<passage_s> passages();

 private:
  void accept_loop();
  void serve(int fd);
  void serve_http(int fd, std::string pending);
  void serve_socks5(int fd);
  void relay(int client, int upstream, std::shared_ptr<passage_s> p);
  std::shared_ptr<passage_s> record(const std::string &kind);
  bool running() const { return !stop_.load(); }

  std::string user_, password_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<passage_s>> passages_;
};

}  // namespace e2e
