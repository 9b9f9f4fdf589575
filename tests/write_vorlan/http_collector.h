// An HTTP(S) event collector on loopback for the transport tests: it records
// every request and answers what the test tells it to, or hangs.
#pragma once

#include <httplib.h>  // Debian builds it with OpenSSL: SSLServer is there

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wv_fixture.h"

namespace wv {

struct request_s {
  std::string method, path, authorization, content_type, body;  // body: as the server library decoded it
  std::string content_encoding;
  httplib::Headers headers;  // every header, as received
};

class http_collector_s {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit http_collector_s(const std::string &cert = "", const std::string &key = "", int port = 0,
                           const std::string &address = "127.0.0.1") {
    if (cert.empty()) server_ = std::make_unique<httplib::Server>();
    else server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->set_keep_alive_timeout(1);  // bounds how long stop() waits on a client
    server_->Post("/services/collector", [this](const httplib::Request &req, httplib::Response &res) {
      std::unique_lock lock(mutex_);
      requests_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body, req.get_header_value("Content-Encoding"),
                           req.headers});
      cv_.notify_all();
      if (hang_ || requests_.size() > hang_after_) cv_.wait(lock, [this] { return !hang_ && requests_.size() <= hang_after_; });
      if (delay_.count() > 0) {  // a slow collector: it takes the request, and answers later
        lock.unlock();
        std::this_thread::sleep_for(delay_);
        lock.lock();
      }
      int status = 200;
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
        if (!retry_after_.empty()) res.set_header("Retry-After", retry_after_);
      } else if (limit_ > 0 && req.body.size() > limit_) {
        status = 413;
      } else if (!reject_.empty() && req.body.find(reject_) != std::string::npos) {
        status = 400;
      }
      if (status >= 200 && status < 300) accepted_.push_back(req.body);
      res.status = status;
      res.set_content(answer_, "text/plain");
    });
    port_ = port == 0 ? server_->bind_to_any_port(address) : (server_->bind_to_port(address, port) ? port : -1);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the server runs would be lost and leave it running.
    for (int i = 0; i < 5000 && port_ > 0 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~http_collector_s() {
    set_hang(false);
    server_->stop();
    thread_.join();
  }
  http_collector_s(const http_collector_s &) = delete;
  http_collector_s &operator=(const http_collector_s &) = delete;

  int port() const { return port_; }
  // Answers these statuses to the next requests, then 200; with a
  // Retry-After header when one is given.
  void answer(std::initializer_list<int> statuses, std::string body = "", std::string retry_after = "") {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses);
    answer_ = std::move(body);
    retry_after_ = std::move(retry_after);
  }
  // 413 for bodies above `bytes` (0: none); 400 for bodies holding `text`.
  void limit(size_t bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }
  void reject(std::string text) {
    std::lock_guard lock(mutex_);
    reject_ = std::move(text);
  }
  // The bodies answered with 2xx, in order.
  std::vector<std::string> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  void set_hang(bool hang) {
    std::lock_guard lock(mutex_);
    hang_ = hang;
    if (!hang) hang_after_ = SIZE_MAX;
    cv_.notify_all();
  }
  // Answers the first `n` requests, then hangs until set_hang(false).
  // Answers every request this long after it arrived.
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }
  void hang_after(size_t n) {
    std::lock_guard lock(mutex_);
    hang_after_ = n;
  }
  std::vector<request_s> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits (bounded) until `n` requests have arrived.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<request_s> requests_;
  std::deque<int> statuses_;
  std::string answer_, retry_after_, reject_;
  size_t limit_ = 0;
  std::vector<std::string> accepted_;
  bool hang_ = false;
  size_t hang_after_ = SIZE_MAX;
  std::chrono::milliseconds delay_{0};
};

// Tests against collectors on loopback: each lives until the end of the
// test, after the plug-in (whose connections close first, so that no server
// waits on a kept-alive one).
class http_test : public plugin_test {
 protected:
  void TearDown() override {
    plugin_test::TearDown();
    collectors_.clear();
  }
  http_collector_s &start_collector(const std::string &cert = "", const std::string &key = "", int port = 0,
                                    const std::string &address = "127.0.0.1") {
    collectors_.push_back(std::make_unique<http_collector_s>(cert, key, port, address));
    return *collectors_.back();
  }
  // A block with several collectors on one port, at 127.0.0.1, 127.0.0.2, ...
  // (all of 127/8 is loopback).
  int configure_cluster(int port, int collectors, const std::function<void(fake::config_s &)> &more = {}) {
    fake::config_s block("Plugin", {"write_vorlan"});
    std::initializer_list<fake::config_s::value_v> two = {"127.0.0.1", "127.0.0.2"},
                                                     three = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    block.add("Server", collectors == 2 ? two : three).add("Port", std::to_string(port)).add("Token", "tok-123");
    block.add("SSL", false);
    if (more) more(block);
    return fake::configure("write_vorlan", block);
  }
  // A port nothing listens on.
  static int closed_port() {
    http_collector_s gone;
    return gone.port();
  }
  int configure_http(int port, const std::function<void(fake::config_s &)> &more = {}) {
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("Port", std::to_string(port)).add("Token", "tok-123").add("SSL", false);
    if (more) more(block);
    return fake::configure("write_vorlan", block);
  }
  int flush() { return fake::flush("write_vorlan"); }
  // Makes the open batch due by age: the next flush seals it.
  // Ages the open batch past any PostTimeout, touching no clock.
  void make_due() {
    write_vorlan::ws_lock_s lock(record()->send_lock);
    record()->batching.last_sent -= 1e6;
  }
  // Seals the open batch and runs the sender until it waits.
  int send_now() {
    make_due();
    EXPECT_EQ(flush(), 0);
    return deliver();
  }
  std::vector<std::unique_ptr<http_collector_s>> collectors_;
};

}  // namespace wv
