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

namespace wv {

struct request_s {
  std::string method, path, authorization, content_type, body;
};

class http_collector_s {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit http_collector_s(const std::string &cert = "", const std::string &key = "", int port = 0) {
    if (cert.empty()) server_ = std::make_unique<httplib::Server>();
    else server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->set_keep_alive_timeout(1);  // bounds how long stop() waits on a client
    server_->Post("/services/collector", [this](const httplib::Request &req, httplib::Response &res) {
      std::unique_lock lock(mutex_);
      requests_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
      cv_.notify_all();
      if (hang_) cv_.wait(lock, [this] { return !hang_; });
      int status = 200;
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
      }
      res.status = status;
      res.set_content(answer_, "text/plain");
    });
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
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
  // Answers these statuses to the next requests, then 200.
  void answer(std::initializer_list<int> statuses, std::string body = "") {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses);
    answer_ = std::move(body);
  }
  void set_hang(bool hang) {
    std::lock_guard lock(mutex_);
    hang_ = hang;
    cv_.notify_all();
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
  std::string answer_;
  bool hang_ = false;
};

}  // namespace wv
