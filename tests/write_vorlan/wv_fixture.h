// Shared pieces of the write_vorlan tests: value lists and data sets as the
// daemon hands them over, strict JSON parsing, a UDP sink on loopback and
// the fixture that registers and configures the plug-in on the fake daemon.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "write_vorlan/delivery.h"
#include "write_vorlan/write_vorlan.h"

using json = nlohmann::json;

namespace wv {

using write_vorlan::plugin_config_t;

// The clock of the sender's waits in tests that drive it by hand: back-off
// passes when the test says so.
inline std::atomic<double> test_clock{1000};
inline double test_clock_now() noexcept { return test_clock.load(); }
using write_vorlan::ws_os_release_paths;
using write_vorlan::ws_release_path;

// A value list as a read plug-in dispatches it.
struct vl_s {
  value_list_t vl{};
  std::vector<value_t> values;

  vl_s(const std::string &plugin, const std::string &plugin_instance, const std::string &type,
       const std::string &type_instance, std::vector<value_t> vals = {value_t{.gauge = 1.5}},
       const std::string &host = "host1") {
    values = std::move(vals);
    vl.values = values.data();
    vl.values_len = values.size();
    vl.time = fake::to_cdtime(1700000000.25);
    vl.interval = fake::to_cdtime(10);
    sstrncpy(vl.host, host.c_str(), sizeof(vl.host));
    sstrncpy(vl.plugin, plugin.c_str(), sizeof(vl.plugin));
    sstrncpy(vl.plugin_instance, plugin_instance.c_str(), sizeof(vl.plugin_instance));
    sstrncpy(vl.type, type.c_str(), sizeof(vl.type));
    sstrncpy(vl.type_instance, type_instance.c_str(), sizeof(vl.type_instance));
  }
  const value_list_t *get() {
    vl.values = values.data();
    return &vl;
  }
};

// A data set: (name, type) per data source.
struct ds_s {
  data_set_t ds{};
  std::vector<data_source_t> sources;

  explicit ds_s(std::vector<std::pair<std::string, int>> list, const std::string &type = "test") {
    for (auto &[name, t] : list) {
      data_source_t src{};
      sstrncpy(src.name, name.c_str(), sizeof(src.name));
      src.type = t;
      src.min = NAN;
      src.max = NAN;
      sources.push_back(src);
    }
    sstrncpy(ds.type, type.c_str(), sizeof(ds.type));
    ds.ds_num = sources.size();
    ds.ds = sources.data();
  }
  const data_set_t *get() { return &ds; }
};

inline ds_s gauge_ds() { return ds_s({{"value", DS_TYPE_GAUGE}}); }

// Events back to back, parsed strictly; a parse error fails the test.
inline std::vector<json> parse_events(const std::string &text) {
  std::vector<json> out;
  std::istringstream is(text);
  try {
    for (;;) {
      is >> std::ws;
      if (is.peek() == EOF) break;
      json j;
      is >> j;
      EXPECT_TRUE(j.is_object()) << text;
      out.push_back(std::move(j));
    }
  } catch (const std::exception &e) {
    ADD_FAILURE() << "not JSON events back to back: " << e.what() << "\n" << text;
  }
  return out;
}

// A UDP socket on loopback that collects what the plug-in sends.
class udp_sink_s {
 public:
  udp_sink_s() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~udp_sink_s() { close(fd_); }
  udp_sink_s(const udp_sink_s &) = delete;
  udp_sink_s &operator=(const udp_sink_s &) = delete;

  int port() const { return port_; }
  // Every datagram that arrives within `wait_ms` of the previous one.
  std::vector<std::string> receive(int wait_ms = 200) {
    std::vector<std::string> out;
    static char buf[70000];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string write_file(const std::string &dir, const std::string &name, const std::string &text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The plug-in registered and configured through the fake daemon. Every test
// starts from a fresh daemon, with the operating-system files pointed at a
// private directory (absent unless a test writes them).
class plugin_test : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    test_clock = 1000;
    write_vorlan::ws_clock = test_clock_now;
    char tmpl[] = "/tmp/wv-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    snprintf(ws_release_path, sizeof(ws_release_path), "%s/release", dir_.c_str());
    snprintf(ws_os_release_paths[0], sizeof(ws_os_release_paths[0]), "%s/os-release", dir_.c_str());
    snprintf(ws_os_release_paths[1], sizeof(ws_os_release_paths[1]), "%s/usr-os-release", dir_.c_str());
    write_file(dir_, "os-release", "NAME=TestOS\nVERSION_ID=1\n");
    module_register();
  }
  void TearDown() override {
    fake::reset();
    write_vorlan::ws_clock = real_clock_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // Runs the sender by hand until it waits: every sealed batch whose time
  // has come gets its attempts. The number of turns that sent or heard
  // something. Where only the pace holds the backlog back, the test's time
  // runs on as the pace asks (a back-off, or any other wait, ends it).
  int deliver() {
    int attempts = 0;
    plugin_config_t *pl = record();
    for (int turns = 0; pl != nullptr && attempts < 10000 && turns < 100000; ++turns) {
      bool paced = false;
      double wait = write_vorlan::ws_deliver(pl, &paced);
      if (wait == 0) {
        ++attempts;
        continue;
      }
      if (!paced) break;
      test_clock = test_clock + wait;
    }
    return attempts;
  }
  // Lets the back-off pass.
  void later(double seconds = 3600) { test_clock = test_clock + seconds; }
  write_vorlan::ws_delivery_s &delivery() { return *record()->delivery; }
  // Events waiting in memory (the batch being sent and the queue).
  size_t waiting() { return write_vorlan::ws_waiting_in_memory(record()).events; }
  uint64_t dropped(write_vorlan::ws_reason_e why) { return delivery().stats.dropped[static_cast<size_t>(why)].load(); }

  // The record registered last, or null.
  plugin_config_t *record() { return static_cast<plugin_config_t *>(fake::write_user_data("write_vorlan")); }
  std::string batch() { return record() ? std::string(record()->buffer, record()->buffer_filled) : ""; }
  std::string global_dims() { return record() ? record()->dims_json : ""; }
  int write(const data_set_t *ds, const value_list_t *vl) { return fake::write("write_vorlan", ds, vl); }
  int write_gauge(double v, const std::string &plugin = "swap") {
    vl_s vl(plugin, "", "swap", "used", {value_t{.gauge = v}});
    auto ds = gauge_ds();
    return write(ds.get(), vl.get());
  }

  // Configures a UDP writer towards `sink` with extra options.
  int configure_udp(udp_sink_s &sink, const std::function<void(fake::config_s &)> &more = {}) {
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("UseUDP", true).add("UDPPort", sink.port());
    if (more) more(block);
    return fake::configure("write_vorlan", block);
  }

  std::string dir_;
  double (*real_clock_)(void) noexcept = write_vorlan::ws_clock;
};

}  // namespace wv
