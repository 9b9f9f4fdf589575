// Pieces of the delivery benchmarks (recovery_bench, fleet_real): the real
// vorlan-collector as a child with its request log and control interface,
// the log read as it grows, and every numbered value of the feed
// (bench_feed.so) with the time it was handed over and when it arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_util.h"

namespace bench {

// Wall clock seconds, as the collector's request log and the events carry.
double wall_now();

// The collector, stdout (every event) thrown away, stderr to collector.log.
class collector_s {
 public:
  void start(const std::string &program, const std::string &dir, const std::vector<std::string> &extra = {});
  void stop();
  int http_port() const { return http_; }
  const std::string &log_path() const { return log_; }
  // A control request (POST); dies when the collector refuses it.
  void control(const std::string &path_and_query);
  // A figure of /control/stats.
  long stat(const char *name);
  bool listening();

 private:
  child_s proc_;
  int http_ = -1, control_ = -1;
  std::string log_;
};

// One value of the feed, as found in a body.
struct value_s {
  uint32_t host;  // index into arrivals_s::hosts
  uint64_t number;
  double time;  // handed over (the event's time)
};

// One request to the collector endpoint, from the request log.
struct logged_request_s {
  double received = 0;  // when the handler took it
  double answered = 0;
  int status = 0;
  std::vector<value_s> values;
};

// Every value of every host: when it was handed over and when its first
// accepted copy arrived, and how many copies were accepted.
class arrivals_s {
 public:
  explicit arrivals_s(std::string log_path) : path_(std::move(log_path)) {}
  // Reads what the log gained since the last call (whole lines only); each
  // request to the endpoint goes to `requests` when asked to keep them.
  void read_new();
  bool keep_requests = true;
  std::vector<logged_request_s> requests;

  uint32_t host_id(std::string_view name);
  std::optional<uint32_t> find_host(std::string_view name) const;
  std::vector<std::string> hosts;
  struct host_s {
    std::vector<double> time, first;  // NaN: not seen / not arrived
    std::vector<uint32_t> copies;
    uint64_t arrived = 0;  // values with a copy accepted
  };
  std::vector<host_s> per_host;
  uint64_t accepted_values() const;
  // Copies accepted beyond the first, over every host.
  uint64_t extra_copies() const;

 private:
  std::string path_;
  long offset_ = 0;
  std::string partial_;
  std::unordered_map<std::string, uint32_t> ids_;
  void take_line(std::string_view line);
};

// The feed's count in <state_dir>/fed, and whether it has stopped.
struct fed_s {
  long fed = 0;
  bool stopped = false;
};
fed_s read_fed(const std::string &state_dir);

// The q-quantile (0..1) of `v` (reordered), NaN when empty.
double quantile(std::vector<double> &v, double q);

// A write_vorlan block for the benchmarks: loopback collector, no own values,
// FlushInterval 10 as the example configuration has it; `extra` lines go in.
std::string vorlan_block(int port, bool strict, const std::string &extra);
// A bench_feed block.
std::string feed_block(const std::string &host, int values_per_read, const std::string &state_dir,
                       const std::string &stop_file);

}  // namespace bench
