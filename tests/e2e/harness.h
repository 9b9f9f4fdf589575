// The end-to-end harness: child processes that are always cleaned up, the
// local collector, the real collectd daemon with the built plug-ins, and a
// feeder that dispatches numbered values through the daemon's unixsock
// plug-in so that a test can tell whether every value arrived exactly once.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using json = nlohmann::ordered_json;
using ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool contains(const std::string &haystack, const std::string &needle);

// Polls `done` every `step` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()> &done, ms limit, ms step = 100ms);

// The daemon's unixsock socket at `path`, opened for PUTVAL lines once it
// appears (the daemon makes it after initialising its plug-ins); nullptr
// when `stop` is set first, or when it has not appeared within `limit`
// (`error` then says so).
FILE *open_unixsock(const std::string &path, const std::atomic<bool> &stop, ms limit, std::string &error);

// A child process with stdout and stderr sent to files. It dies with the
// test program (PR_SET_PDEATHSIG) and is killed by the destructor, so a
// failed check never leaves it behind.
class process_s {
 public:
  process_s() = default;
  process_s(const process_s &) = delete;
  process_s &operator=(const process_s &) = delete;
  ~process_s();

  // Starts argv[0] (a path); false when fork or exec fails. `env`:
  // "NAME=value" entries that the child gets besides (or instead of) the
  // test program's own variables of those names.
  bool start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
             const std::vector<std::string> &env = {});
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig`, waits up to `grace`, then kills. The exit status (0-255),
  // or 128 + signal number, or -1 when nothing was started.
  int stop(int sig, ms grace);
  // Waits up to `limit` for the process to end by itself; its status or nullopt.
  std::optional<int> wait_exit(ms limit);

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A fresh directory per test under the build tree; removed when the test
// passed, kept (and named) when it failed so that its logs can be read.
std::string make_work_dir();
void finish_work_dir(const std::string &dir);

// The local collector (vorlan-collector) on ephemeral loopback ports, with
// events as JSON lines, a request log and the control interface.
class collector_s {
 public:
  std::string dir, token;
  int http_port = -1, udp_port = -1, control_port = -1;

  // Fatal failures (ASSERT) when it does not come up.
  void start(const std::string &work_dir, const std::string &token, const std::vector<std::string> &extra = {});
  void stop();
  json stats();
  void control(const std::string &path_and_query);  // POST /control/...; fatal unless answered 200
  std::vector<json> events();
  std::vector<json> requests();
  std::string log();

 private:
  process_s proc_;
};

// The plug-ins a daemon may load: the built ones and the daemon's own.
std::string make_plugin_dir(const std::string &work_dir);

// The real daemon, /usr/sbin/collectd -f -C <generated conf>, with its
// messages (no log plug-in: they go to standard error) in daemon.log.
class daemon_s {
 public:
  std::string dir, host, conf_path, log_path, unixsock_path;

  // `body` follows the global options (host, directories, Interval 1);
  // `env` as for process_s::start (a proxy variable, say).
  void start(const std::string &work_dir, const std::string &host, const std::string &body,
             const std::vector<std::string> &env = {});
  std::string log();
  bool wait_log(const std::string &text, ms limit);
  bool running() { return proc_.running(); }
  int stop(ms grace = 20s);  // SIGTERM: the daemon flushes and releases its plug-ins
  std::optional<int> wait_exit(ms limit) { return proc_.wait_exit(limit); }
  pid_t pid() const { return proc_.pid(); }

  ~daemon_s();

 private:
  process_s proc_;
};

// Configuration pieces.
std::string load_plugins(const std::vector<std::string> &names);
// The unixsock plug-in on a short path in /tmp (sun_path holds 108 bytes).
std::string unixsock_block(daemon_s &d);
// write_vorlan over plain HTTP to the collector, FlushInterval 1,
// PostTimeout 1, Timeout 2, plus `extra` lines inside the <Plugin> block
// (a key given again there wins: the plug-in takes the last one). The
// collector's token unless `token` is given.
std::string write_vorlan_http(const collector_s &c, const std::string &extra = {}, const std::string &token = {});

// Dispatches gauge values 1, 2, 3, ... as <host>/e2eseq/gauge through the
// unixsock plug-in, one every `period`, from a thread of its own.
class seq_feeder_s {
 public:
  ~seq_feeder_s() { stop(); }
  void start(const std::string &socket_path, const std::string &host, ms period = 100ms);
  // Stops feeding; the last value dispatched (0 when none).
  long stop();
  long last() const { return last_; }
  ms max_latency() const { return ms(max_latency_ms_.load()); }
  std::string error() const;

 private:
  void run(std::string socket_path, std::string host, ms period);
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> last_{0};
  std::atomic<long> max_latency_ms_{0};
  mutable std::mutex error_mu_;
  std::string error_;
};

// A test with a fresh work directory (make_work_dir), finished when it ends.
class work_dir_test : public testing::Test {
 protected:
  void SetUp() override { dir = make_work_dir(); }
  void TearDown() override { finish_work_dir(dir); }
  std::string dir;
};

// The e2eseq values in the order the collector took them.
std::vector<long> seq_order(const std::vector<json> &events);

// The events of one host, and those of one metric type.
std::vector<json> of_host(const std::vector<json> &events, const std::string &host);
std::vector<json> of_type(const std::vector<json> &events, const std::string &metric_type);
std::vector<json> named(const std::vector<json> &events, const std::string &metric_name);
// The "fields" members other than metric_name, metric_type and _value.
json dimensions(const json &event);
// Every event once: the first event text seen twice, or "".
std::string first_duplicate(const std::vector<json> &events);
// The e2eseq values of `events`: a failure message unless they are exactly
// 1..last, each once; "" when they are.
std::string check_sequence(const std::vector<json> &events, long last);
// The e2eseq values that have arrived at the collector: n when 1..n all have
// (live batches go before older ones, so the highest says little), and the
// highest that has (0 when none).
long seq_seen(collector_s &col);
long seq_top(collector_s &col);
// Waits until `last` has arrived and nothing more arrives for 3 s, within
// `limit`: for tests where values may be dropped or lost.
bool seq_quiet(collector_s &col, long last, std::chrono::seconds limit);

}  // namespace e2e
