// The fault soak: the real daemon with write_vorlan and taskwatch against
// several local collectors, numbered values fed through the unixsock
// plug-in at a steady rate, for minutes, while a seeded random schedule
// makes the collectors fail in every way their control interface knows,
// stops and kills the daemon, fills the spool's small file system and
// changes the configuration from one daemon run to the next. A calm last
// run with the spool delivers what waits; then the ledger (ledger.h) says
// where every value went, and the run fails unless it balances.
//
//   vorlan-soak [--seed N] [--minutes M] [--rate R] [--collectors N] [--keep] [--work DIR]
//
// Only the numbered values go through write_vorlan: a chain sends the
// plug-ins' own values (taskwatch's and write_vorlan's) to the csv writer,
// so that every drop the log counts is one of the numbered values, and the
// csv files show the plug-in's own counters a second before a kill.

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "drops.h"
#include "harness.h"
#include "ledger.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char *HOST = "soak";
constexpr const char *TOKEN = "soak-token";
constexpr int TIMEOUT_S = 2;  // write_vorlan's Timeout: hangs last longer
constexpr int POST_TIMEOUT_S = 1;
constexpr long SPOOL_LIMIT = 8 << 20;  // the smallest the plug-in takes
constexpr const char *DISK_SIZE = "10m";  // the spool's file system: a little more than the limit
constexpr double WARM_UP_S = 5;  // the daemon's memory and files are measured this long after its start
constexpr double POLL_EVERY_S = 0.5;
constexpr double DRAIN_LIMIT_S = 120;  // the last run delivers what waits within this
// Growth of the daemon within one run beyond what its queue may hold.
constexpr long RSS_SLACK_KB = 16 << 10;
constexpr long FD_SLACK = 8;  // a connection per collector, the spool's segments, a few more

struct options_s {
  uint64_t seed = 0;
  bool seed_given = false;
  double minutes = 10;
  double rate = 100;
  int collectors = 3;
  bool keep = false;
  std::string work;
};

options_s opts;

std::string repro_command() {
  std::ostringstream cmd;
  cmd << "bash scripts/soak.sh --seed " << opts.seed << " --minutes " << opts.minutes << " --rate " << opts.rate
      << " --collectors " << opts.collectors;
  return cmd.str();
}

// splitmix64: the schedule must come out the same from the same seed on
// every machine, which the standard library's distributions do not promise.
struct rng_s {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * unit(); }
  long range(long a, long b) { return a + static_cast<long>(next() % static_cast<uint64_t>(b - a + 1)); }
  bool chance(double p) { return unit() < p; }
};

using steady = std::chrono::steady_clock;
steady::time_point soak_start;
double wall_start;  // the same moment on the wall clock, which the collectors' request logs use
double now_s() { return std::chrono::duration<double>(steady::now() - soak_start).count(); }

std::ofstream journal;  // what the soak did, when: <work>/soak.log

void say(const std::string &what) {
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "[%7.1f] ", now_s());
  journal << stamp << what << "\n" << std::flush;
}

// --- what a run looks like ----------------------------------------------------

struct run_config_s {
  bool spool = true, gzip = false, round_robin = false, strict = false;
  long batch = 100, buffer = 65536, queue = 1 << 20;
  int retry_max = 2, in_flight = 8;

  std::string text() const {
    std::ostringstream t;
    t << (spool ? "spool" : "no spool") << ", " << (gzip ? "gzip" : "plain") << ", "
      << (round_robin ? "round-robin" : "failover") << ", BatchSize " << batch << ", BufferSize " << buffer
      << ", QueueLimit " << queue << ", RetryMaxDelay " << retry_max;
    if (strict) t << ", StrictOrder";
    else t << ", MaxInFlight " << in_flight;
    return t.str();
  }
};

run_config_s random_config(rng_s &rng, bool force_spool) {
  run_config_s c;
  c.spool = force_spool || rng.chance(0.7);
  c.gzip = rng.chance(0.5);
  c.round_robin = rng.chance(0.5);
  const long batches[] = {20, 100, 500};
  const long buffers[] = {16384, 65536, 262144};
  c.batch = batches[rng.range(0, 2)];
  c.buffer = buffers[rng.range(0, 2)];
  // The queue's limit from its smallest (one buffer) to a few hundred kB,
  // so that outages without a spool reach it.
  const long queues[] = {c.buffer, 4 * c.buffer, 1 << 20};
  c.queue = queues[rng.range(0, 2)];
  c.retry_max = rng.chance(0.5) ? 2 : 4;
  // Live batches first and several requests in flight, or the order of old.
  c.strict = rng.chance(0.2);
  const int in_flight[] = {2, 4, 8};
  c.in_flight = in_flight[rng.range(0, 2)];
  return c;
}

struct run_record_s {
  run_config_s config;
  double start = 0, end = 0;
  int sig = 0;  // what ended it: SIGTERM, SIGKILL; 0 when it ended by itself
  int status = -1;  // its exit status (0-255, or 128 + signal)
  double stop_took = 0;  // SIGTERM: seconds until it was gone
  std::string dir, log_path, csv_dir;
  long rss_start = -1, rss_end = -1, fds_start = -1, fds_end = -1;  // kB, descriptors
  std::string state_at_end;  // the faults in force at the signal
  std::set<long> spooled_after;  // the values in the spool once it was gone
};

// --- the collectors' request logs, read as they grow ---------------------------

struct tail_s {
  std::string path;
  std::streamoff offset = 0;

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    in.seekg(offset);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    offset += static_cast<std::streamoff>(start);  // a line still being written waits for the next look
    return out;
  }
};

// The numbered values of a body (events back to back, only ours: the
// chain keeps everything else away), and how many events were not ours.
std::vector<long> values_of(const std::string &body, long &strangers) {
  std::vector<long> out;
  constexpr std::string_view name = "\"metric_name\": \"", value = "\"_value\": ";
  for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1))
    if (body.compare(at + name.size(), 13, "e2eseq.gauge\"") != 0) ++strangers;
  for (size_t at = body.find(value); at != std::string::npos; at = body.find(value, at + 1))
    out.push_back(std::strtol(body.c_str() + at + value.size(), nullptr, 10));
  return out;
}

// --- the feeder: numbered values, at a steady rate, one PUTVAL at a time -------

class feeder_s {
 public:
  explicit feeder_s(double rate) : rate_(rate) { handed_.resize(1); }
  ~feeder_s() { stop(); }

  void start(const std::string &socket_path, int run) {
    stop_ = false;
    thread_ = std::thread(&feeder_s::feed, this, socket_path, run);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long last_acked() {
    std::lock_guard lock(mu_);
    return last_acked_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::vector<soak::handed_s> handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

 private:
  void fail(const std::string &what) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = what;
  }

  void feed(std::string socket_path, int run) {
    std::string error;
    FILE *io = open_unixsock(socket_path, stop_, 30s, error);
    if (io == nullptr) {
      if (!error.empty()) fail(error);
      return;
    }
    auto due = steady::now();
    const auto step = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / rate_));
    char line[256];
    while (!stop_) {
      auto now = steady::now();
      if (now < due) {
        std::this_thread::sleep_for(std::min<steady::duration>(due - now, 50ms));
        continue;
      }
      due = std::max(due + step, now - 1s);  // a stall is not made up for in a burst
      long v;
      {
        std::lock_guard lock(mu_);
        v = static_cast<long>(handed_.size());
        handed_.push_back({now_s(), run, false, true});
      }
      fprintf(io, "PUTVAL \"%s/e2eseq/gauge\" interval=1 N:%ld\n", HOST, v);
      fflush(io);
      bool answered = fgets(line, sizeof(line), io) != nullptr;
      std::lock_guard lock(mu_);
      soak::handed_s &h = handed_[static_cast<size_t>(v)];
      h.at = now_s();
      if (!answered) break;  // the daemon went away: maybe handed over, maybe not (unsure stays set)
      h.unsure = false;
      h.acked = strncmp(line, "0 ", 2) == 0;
      if (h.acked) last_acked_ = v;
      else if (error_.empty()) error_ = "PUTVAL " + std::to_string(v) + " answered: " + line;
    }
    fclose(io);
  }

  double rate_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<soak::handed_s> handed_;  // index: the value
  long last_acked_ = 0;
  std::string error_;
};

// --- the schedule -------------------------------------------------------------

struct action_s {
  enum class kind_e { control, daemon, fill, empty } kind;
  double at = 0;
  int collector = -1;
  std::string control;  // control path and query; "{date}" becomes an HTTP date a few seconds ahead
  int sig = 0;
  long leave = 0;  // fill: bytes left free
  std::string what;
};

// A stretch in which a collector fails every request (outage) or only some
// (degraded: a body limit, a text it refuses, slow answers).
struct span_s {
  int collector;
  double from, to;
  bool failing;
  std::string what;
};

struct schedule_s {
  std::vector<action_s> actions;  // by time
  std::vector<span_s> spans;
};

std::string pct(const std::string &text) {  // for a query value
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

schedule_s make_schedule(rng_s &rng, double length, int collectors, bool disk) {
  schedule_s s;
  auto control = [&](double at, int c, const std::string &path, const std::string &what) {
    s.actions.push_back({action_s::kind_e::control, at, c, path, 0, 0, what});
  };
  auto span = [&](int c, double from, double secs, bool failing, const std::string &what) {
    s.spans.push_back({c, from, from + secs, failing, what});
  };

  // One collector of several down for a long stretch.
  int down = -1;
  double down_from = 0, down_to = 0;
  if (collectors > 1) {
    down = static_cast<int>(rng.range(0, collectors - 1));
    down_from = length * rng.uniform(0.1, 0.4);
    long secs = static_cast<long>(length * rng.uniform(0.25, 0.45));
    down_to = down_from + static_cast<double>(secs);
    control(down_from, down, "refuse?seconds=" + std::to_string(secs), "down for a long stretch");
    span(down, down_from, static_cast<double>(secs), true, "refused (long)");
  }

  // Restarts of the daemon: stopped or killed, both kinds, whatever the
  // collectors do then; and every other one in the middle of an outage of
  // every collector that began a few seconds before.
  std::vector<double> restarts;
  std::vector<int> signals;
  for (double t = rng.uniform(12, 30); t < length - 8; t += rng.uniform(12, 40)) {
    restarts.push_back(t);
    signals.push_back(rng.chance(0.5) ? SIGKILL : SIGTERM);
  }
  long kills = std::count(signals.begin(), signals.end(), SIGKILL);
  if (signals.size() >= 2 && (kills == 0 || kills == static_cast<long>(signals.size())))
    signals.back() = signals.front() == SIGKILL ? SIGTERM : SIGKILL;
  for (size_t i = 0; i < restarts.size(); ++i) {
    s.actions.push_back({action_s::kind_e::daemon, restarts[i], -1, "", signals[i], 0,
                         signals[i] == SIGKILL ? "SIGKILL" : "SIGTERM"});
    if (i % 2 == 1) continue;
    double from = restarts[i] - rng.uniform(2, 6);
    long secs = rng.range(6, 14);
    const char *how[] = {"refuse?seconds=", "answer?status=503&seconds=", "hang?seconds="};
    long pick = rng.range(0, 2);
    for (int c = 0; c < collectors; ++c) {
      if (c == down && from >= down_from && from < down_to) continue;  // a shorter refusal would end the long one
      s.actions.push_back({action_s::kind_e::control, from, c, how[pick] + std::to_string(secs), 0, 0,
                           "fails with the others around a restart"});
      s.spans.push_back({c, from, from + static_cast<double>(secs), true, "outage around a restart"});
    }
  }

  // Faults one after another, overlapping: on one collector, or on all.
  struct kind_s {
    const char *name;
    int weight;
  };
  const kind_s kinds[] = {{"refuse", 2}, {"cut", 2}, {"hang", 2}, {"503", 2}, {"429", 1},
                          {"413", 2},    {"400", 1}, {"401", 1},  {"slow", 1}};
  int total = 0;
  for (const auto &k : kinds) total += k.weight;
  for (double t = rng.uniform(2, 5); t < length - 4; t += rng.uniform(1.5, 8)) {
    std::vector<int> targets;
    if (rng.chance(0.3)) {
      for (int c = 0; c < collectors; ++c) targets.push_back(c);
    } else {
      targets.push_back(static_cast<int>(rng.range(0, collectors - 1)));
    }
    long pick = rng.range(0, total - 1);
    std::string kind;
    for (const auto &k : kinds) {
      if (pick < k.weight) {
        kind = k.name;
        break;
      }
      pick -= k.weight;
    }
    long secs = rng.range(3, 12);
    for (int c : targets) {
      if (c == down && t >= down_from && t < down_to) continue;  // a shorter refusal would end the long one
      if (kind == "refuse") {
        control(t, c, "refuse?seconds=" + std::to_string(secs), "refuses connections");
        span(c, t, static_cast<double>(secs), true, "refused");
      } else if (kind == "cut") {
        if (rng.chance(0.5)) {
          long count = rng.range(1, 6);
          control(t, c, "cut?count=" + std::to_string(count), "resets " + std::to_string(count) + " connections");
          span(c, t, 2, true, "reset");
        } else {
          control(t, c, "cut?seconds=" + std::to_string(secs), "resets every connection");
          span(c, t, static_cast<double>(secs), true, "reset");
        }
      } else if (kind == "hang") {
        control(t, c, "hang?seconds=" + std::to_string(secs), "hangs");
        span(c, t, static_cast<double>(secs), true, "hang");
      } else if (kind == "503" || kind == "429") {
        std::string q = "answer?status=" + kind + "&seconds=" + std::to_string(secs), with = "";
        double r = rng.unit();
        if (r < 0.35) {
          long after = rng.range(1, 3);
          q += "&retry_after=" + std::to_string(after);
          with = " with Retry-After: " + std::to_string(after);
        } else if (r < 0.5) {
          q += "&retry_after={date}";
          with = " with Retry-After: an HTTP date";
        }
        control(t, c, q, "answers " + kind + with);
        span(c, t, static_cast<double>(secs), true, kind);
      } else if (kind == "413") {
        long bytes = rng.chance(0.15) ? 150 : rng.range(1500, 12000);  // 150: no event fits
        control(t, c, "limit?bytes=" + std::to_string(bytes), "answers 413 above " + std::to_string(bytes) + " bytes");
        control(t + static_cast<double>(secs), c, "limit?bytes=0", "takes any size again");
        span(c, t, static_cast<double>(secs), false, "413 limit");
      } else if (kind == "400") {
        // The events whose value ends in these two digits (the global
        // dimensions follow the value): about one in a hundred.
        char text[64];
        snprintf(text, sizeof(text), "%02ld, \"kernel_version\"", rng.range(0, 99));
        control(t, c, "reject?text=" + pct(text), std::string("answers 400 to bodies holding ") + text);
        control(t + static_cast<double>(secs), c, "reject?text=", "rejects no text again");
        span(c, t, static_cast<double>(secs), false, "400 for a text");
      } else if (kind == "401") {
        control(t, c, "token?refuse=1", "refuses the token");
        control(t + static_cast<double>(secs), c, "token?refuse=0", "takes the token again");
        span(c, t, static_cast<double>(secs), true, "401");
      } else if (kind == "slow") {
        // Well within Timeout: an answer that comes after the sender gave
        // up would be taken twice by any sender, and proves nothing.
        long delay = rng.range(200, 1200);
        control(t, c, "slow?ms=" + std::to_string(delay) + "&seconds=" + std::to_string(secs),
                "answers after " + std::to_string(delay) + " ms");
        span(c, t, static_cast<double>(secs), false, "slow");
      }
    }
  }

  // The spool's file system fills up and empties again.
  if (disk)
    for (double t = rng.uniform(8, 25); t < length - 6;) {
      double secs = rng.uniform(4, 20);
      long leave = rng.range(0, 256 << 10);
      s.actions.push_back({action_s::kind_e::fill, t, -1, "", 0, leave, "the spool's disk fills up"});
      s.actions.push_back({action_s::kind_e::empty, t + secs, -1, "", 0, 0, "the spool's disk has room again"});
      t += secs + rng.uniform(8, 30);
    }

  std::stable_sort(s.actions.begin(), s.actions.end(), [](const action_s &a, const action_s &b) { return a.at < b.at; });
  return s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", `ahead` seconds from now.
std::string http_date(int ahead) {
  time_t t = time(nullptr) + ahead;
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// --- the daemon's side ---------------------------------------------------------

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long open_files(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return ec && n == 0 ? -1 : n;
}

// The last values of the csv files whose names start with `prefix` under
// `dir` (the csv writer names them <type>-<type instance>-<date>), summed;
// -1 when there is none.
long last_csv_value(const std::string &dir, const std::string &prefix) {
  std::error_code ec;
  long total = -1;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(it->path());
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) last = line;
    size_t comma = last.find(',');
    if (comma != std::string::npos) total = std::max(total, 0L) + static_cast<long>(std::stod(last.substr(comma + 1)));
  }
  return total;
}

// The plug-in's own drop counters (one per reason) at their last report,
// summed; -1 when none came.
long own_dropped(const std::string &csv_dir) { return last_csv_value(csv_dir, "total_events-dropped_"); }

std::vector<std::string> plugin_lines(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (contains(line, "write_vorlan plugin") || contains(line, "write vorlan plugin")) out.push_back(line);
  return out;
}

std::string daemon_config(daemon_s &d, const run_config_s &c, int port, const std::string &spool,
                          const std::string &csv_dir) {
  std::ostringstream t;
  t << "WriteThreads 1\n"  // the values reach write_vorlan in the order they were handed over
    << unixsock_block(d)
    << "LoadPlugin taskwatch\n<Plugin taskwatch>\n  WhiteList \"^collectd$\"\n  ReadIO true\n</Plugin>\n"
    << "LoadPlugin csv\n<Plugin csv>\n  DataDir \"" << csv_dir << "\"\n  StoreRates false\n</Plugin>\n"
    << "LoadPlugin match_regex\n"
    << "PostCacheChain \"soak\"\n<Chain \"soak\">\n  <Rule \"own_values_aside\">\n    <Match \"regex\">\n"
    << "      Plugin \"^(taskwatch|write_vorlan)$\"\n    </Match>\n"
    << "    <Target \"write\">\n      Plugin \"csv\"\n    </Target>\n    Target \"stop\"\n  </Rule>\n"
    << "  <Target \"write\">\n    Plugin \"write_vorlan\"\n  </Target>\n</Chain>\n"
    // Its own values every quarter of a second: what it counted just before a kill.
    << "<LoadPlugin write_vorlan>\n  FlushInterval 1\n  Interval 0.25\n</LoadPlugin>\n<Plugin write_vorlan>\n  Server";
  for (int i = 0; i < opts.collectors; ++i) t << " \"127.0.0." << i + 1 << "\"";
  t << "\n  Balance \"" << (c.round_robin ? "round-robin" : "failover") << "\"\n"
    << "  Port \"" << port << "\"\n  Token \"" << TOKEN << "\"\n  SSL false\n"
    << "  PostTimeout " << POST_TIMEOUT_S << "\n  Timeout " << TIMEOUT_S << "\n"
    << "  BatchSize " << c.batch << "\n  BufferSize " << c.buffer << "\n  QueueLimit " << c.queue << "\n"
    << "  RetryMaxDelay " << c.retry_max << "\n  Compress " << (c.gzip ? "true" : "false") << "\n";
  if (c.strict) t << "  StrictOrder true\n";
  else t << "  MaxInFlight " << c.in_flight << "\n";
  if (c.spool) t << "  SpoolDirectory \"" << spool << "\"\n  SpoolLimit " << SPOOL_LIMIT << "\n";
  t << "</Plugin>\n";
  return t.str();
}

// Runs of values that went missing or arrived more than once, with the run
// that took them and when: where to start reading the logs.
std::string describe_ranges(const std::vector<soak::handed_s> &handed, const std::vector<soak::copy_s> &copies) {
  std::vector<std::vector<std::pair<int, long>>> of(handed.size());  // (run, request) of each copy
  for (const soak::copy_s &c : copies)
    if (c.value > 0 && static_cast<size_t>(c.value) < handed.size())
      of[static_cast<size_t>(c.value)].emplace_back(c.run + 1, c.request);
  std::ostringstream out;
  int lines = 0;
  auto flush = [&](const char *what, long from, long to) {
    if (from == 0 || ++lines > 40) return;
    const soak::handed_s &a = handed[static_cast<size_t>(from)], &b = handed[static_cast<size_t>(to)];
    out << "  " << what << " " << from << " - " << to << " (" << to - from + 1 << "): handed to run " << a.run + 1
        << " at " << std::fixed << std::setprecision(1) << a.at << " - " << b.at << " s";
    if (std::string(what) == "twice") {
      out << "; copies (run/request):";
      for (const auto &[run, request] : of[static_cast<size_t>(from)]) out << " " << run << "/" << request;
    }
    out << "\n";
  };
  for (const char *what : {"missing", "twice"}) {
    long from = 0, to = 0;
    for (size_t v = 1; v < handed.size(); ++v) {
      const soak::handed_s &h = handed[v];
      bool in = h.acked && (std::string(what) == "missing" ? of[v].empty() : of[v].size() > 1);
      bool joins = in && from != 0 && to + 1 == static_cast<long>(v) && handed[static_cast<size_t>(to)].run == h.run &&
                   (std::string(what) == "missing" || of[v].size() == of[static_cast<size_t>(from)].size());
      if (joins) {
        to = static_cast<long>(v);
        continue;
      }
      flush(what, from, to);
      from = to = in ? static_cast<long>(v) : 0;
    }
    flush(what, from, to);
  }
  if (lines > 40) out << "  ... " << lines - 40 << " more runs of values\n";
  return lines == 0 ? "" : "values missing or twice (runs of consecutive values)\n" + out.str();
}

// --- the soak -----------------------------------------------------------------

class soak_s {
 public:
  void run();

 private:
  void start_collectors();
  void mount_disk();
  void start_run(bool force_spool);
  void end_run(int sig);
  void check_daemon();
  void act(const action_s &a);
  void poll();
  void sample_start();
  void drain();
  std::string state_at(double t);
  double outage_seconds(double from, double to);
  double memory_allowance(double kill);
  long spool_waiting();
  std::set<long> spool_values();
  void spool_check();
  void report();

  rng_s rng_{0};
  std::string work_, disk_, spool_;
  bool disk_mounted_ = false;
  long filler_ = 0;
  std::vector<std::pair<double, double>> full_;  // when the spool's disk was full: from, to (open: infinity)
  std::vector<std::unique_ptr<collector_s>> collectors_;
  std::vector<tail_s> tails_;
  std::vector<std::map<long, long>> statuses_;  // per collector: requests by status
  std::unique_ptr<feeder_s> feeder_;
  std::unique_ptr<daemon_s> daemon_;
  std::vector<run_record_s> runs_;
  schedule_s schedule_;
  std::vector<soak::copy_s> copies_;
  std::ofstream request_index_;  // <work>/requests.tsv: each request as the soak saw it
  std::set<long> refused_;  // values a collector refused standing alone (400, 413)
  long requests_ = 0, strangers_ = 0;
  double slow_until_ = 0;  // a collector may still answer a request of a run that is gone
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;  // what deserves a look without failing the run
};

void soak_s::start_collectors() {
  int port = 0;
  for (int i = 0; i < opts.collectors; ++i) {
    auto c = std::make_unique<collector_s>();
    std::string dir = work_ + "/collector-" + std::to_string(i + 1);
    fs::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(c->start(dir, TOKEN, {"--listen", "127.0.0." + std::to_string(i + 1), "--port",
                                                  std::to_string(port)}));
    port = c->http_port;
    tails_.push_back({dir + "/requests.jsonl"});
    collectors_.push_back(std::move(c));
  }
  statuses_.resize(collectors_.size());
}

void soak_s::mount_disk() {
  disk_ = work_ + "/disk";
  fs::create_directories(disk_);
  spool_ = disk_ + "/spool";
  std::string options = std::string("size=") + DISK_SIZE + ",mode=0755";
  if (geteuid() != 0 || mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    std::cout << "soak: the spool stays on the work directory's disk (a small tmpfs needs root): no full disk\n";
    return;
  }
  disk_mounted_ = true;
}

void soak_s::start_run(bool force_spool) {
  run_record_s r;
  r.config = random_config(rng_, force_spool);
  int n = static_cast<int>(runs_.size());
  char name[32];
  snprintf(name, sizeof(name), "run-%02d", n + 1);
  r.dir = work_ + "/" + name;
  r.csv_dir = r.dir + "/csv";
  fs::create_directories(r.dir + "/daemon-" + HOST + "/plugins");
  std::error_code ec;
  fs::create_hard_link("/usr/lib/collectd/match_regex.so", r.dir + "/daemon-" + HOST + "/plugins/match_regex.so", ec);
  if (ec) fs::copy_file("/usr/lib/collectd/match_regex.so", r.dir + "/daemon-" + HOST + "/plugins/match_regex.so");
  daemon_ = std::make_unique<daemon_s>();
  std::string body = daemon_config(*daemon_, r.config, collectors_[0]->http_port, spool_, r.csv_dir);
  daemon_->start(r.dir, HOST, body);
  r.log_path = daemon_->log_path;
  r.start = now_s();
  say("run " + std::to_string(n + 1) + " starts (pid " + std::to_string(daemon_->pid()) + "): " + r.config.text());
  runs_.push_back(r);
  feeder_->start(daemon_->unixsock_path, n);
}

void soak_s::sample_start() {
  run_record_s &r = runs_.back();
  if (r.rss_start >= 0 || !daemon_ || now_s() - r.start < WARM_UP_S) return;
  r.rss_start = rss_kb(daemon_->pid());
  r.fds_start = open_files(daemon_->pid());
}

// Stops the daemon with `sig` (SIGTERM after the feeder, so that every
// value sent was answered; SIGKILL in the middle of the feed), and reads
// what the collectors took from it.
void soak_s::end_run(int sig) {
  run_record_s &r = runs_.back();
  r.state_at_end = state_at(now_s());
  if (daemon_->running()) {
    sample_start();
    if (r.rss_start < 0) {  // a run shorter than the warm-up
      r.rss_start = rss_kb(daemon_->pid());
      r.fds_start = open_files(daemon_->pid());
    }
    r.rss_end = rss_kb(daemon_->pid());
    r.fds_end = open_files(daemon_->pid());
    r.sig = sig;
    r.end = now_s();
    if (sig == SIGTERM) {
      feeder_->stop();
      r.end = now_s();
      r.status = daemon_->stop(60s);
      r.stop_took = now_s() - r.end;
    } else {
      kill(daemon_->pid(), SIGKILL);
      r.status = daemon_->wait_exit(10s).value_or(-1);
      feeder_->stop();
    }
  } else {
    feeder_->stop();
    r.end = now_s();
    r.status = daemon_->wait_exit(1s).value_or(-1);
  }
  say("run " + std::to_string(runs_.size()) + " ends: " + (sig == SIGKILL ? "SIGKILL" : sig == SIGTERM ? "SIGTERM" : "by itself") +
      ", status " + std::to_string(r.status) + " (" + r.state_at_end + ")");
  if (sig == SIGTERM && r.status != 0)
    problems_.push_back("run " + std::to_string(runs_.size()) + " did not stop cleanly on SIGTERM: status " +
                        std::to_string(r.status));
  if (sig == SIGTERM && r.stop_took > TIMEOUT_S + 5)
    problems_.push_back("run " + std::to_string(runs_.size()) + " took " + std::to_string(r.stop_took) +
                        " s to stop on SIGTERM (Timeout " + std::to_string(TIMEOUT_S) + " s)");
  // A request a collector holds (slow) may still be answered; then every
  // copy it took belongs to this run.
  double hold = std::max(0.5, slow_until_ > now_s() ? 2.0 : 0.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(hold));
  poll();
  daemon_.reset();
  r.spooled_after = spool_values();
  spool_check();
}

// The values waiting in the spool, as vorlan-spool dumps them.
std::set<long> soak_s::spool_values() {
  std::set<long> out;
  if (!fs::exists(spool_)) return out;
  std::string events = work_ + "/spool-dump.jsonl", errors = work_ + "/spool-dump.log";
  process_s tool;
  if (!tool.start({SOAK_SPOOL_TOOL, "dump", spool_}, events, errors) || !tool.wait_exit(60s)) {
    problems_.push_back("vorlan-spool could not dump the spool " + spool_ + ": " + read_file(errors));
    return out;
  }
  // A record torn by a kill is left out, and named.
  if (std::string said = read_file(errors); !said.empty())
    notes_.push_back("after run " + std::to_string(runs_.size()) + ": " + said);
  long strangers = 0;
  for (long v : values_of(read_file(events), strangers)) out.insert(v);
  fs::remove(events);
  fs::remove(errors);
  return out;
}

// The spool's totals, recounted by vorlan-spool from what the run left:
// a difference fails the soak.
void soak_s::spool_check() {
  if (!fs::exists(spool_)) return;
  std::string out = work_ + "/spool-check.txt";
  process_s tool;
  std::optional<int> status;
  if (tool.start({SOAK_SPOOL_TOOL, "check", spool_}, out, out)) status = tool.wait_exit(60s);
  if (status != 0)
    problems_.push_back("after run " + std::to_string(runs_.size()) + ": vorlan-spool check " + spool_ + " (status " +
                        (status ? std::to_string(*status) : std::string("none")) + "): " + read_file(out));
  fs::remove(out);
}

// A daemon that ended without being told to is a finding of its own.
void soak_s::check_daemon() {
  if (!daemon_ || daemon_->running()) return;
  run_record_s &r = runs_.back();
  problems_.push_back("run " + std::to_string(runs_.size()) + " ended by itself (see " + r.log_path + ")");
  end_run(0);
  start_run(false);
}

void soak_s::act(const action_s &a) {
  switch (a.kind) {
    case action_s::kind_e::control: {
      std::string path = a.control;
      if (size_t at = path.find("{date}"); at != std::string::npos) path.replace(at, 6, pct(http_date(3)));
      if (path.rfind("slow", 0) == 0) {
        long secs = std::stol(path.substr(path.find("seconds=") + 8));
        slow_until_ = std::max(slow_until_, now_s() + static_cast<double>(secs));
      }
      say("collector " + std::to_string(a.collector + 1) + " " + a.what + " (" + path + ")");
      collectors_[static_cast<size_t>(a.collector)]->control(path);
      break;
    }
    case action_s::kind_e::daemon:
      end_run(a.sig);
      start_run(false);
      break;
    case action_s::kind_e::fill: {
      if (!disk_mounted_) break;
      struct statvfs st;
      if (statvfs(disk_.c_str(), &st) != 0) break;
      long room = static_cast<long>(st.f_bavail * st.f_frsize);
      filler_ = std::max(0L, room - a.leave);
      full_.emplace_back(now_s(), std::numeric_limits<double>::infinity());
      std::ofstream out(disk_ + "/filler", std::ios::binary | std::ios::trunc);
      std::string block(64 << 10, '\0');
      for (long left = filler_; left > 0 && out; left -= static_cast<long>(block.size()))
        out.write(block.data(), std::min<long>(left, static_cast<long>(block.size())));
      say(a.what + ": " + std::to_string(filler_) + " bytes of filler, " + std::to_string(a.leave) + " left");
      break;
    }
    case action_s::kind_e::empty:
      if (!disk_mounted_) break;
      fs::remove(disk_ + "/filler");
      filler_ = 0;
      if (!full_.empty()) full_.back().second = std::min(full_.back().second, now_s());
      say(a.what);
      break;
  }
}

// New lines of the request logs: the copies each collector took, and the
// values it refused standing alone.
void soak_s::poll() {
  int run = static_cast<int>(runs_.size()) - 1;
  for (size_t c = 0; c < tails_.size(); ++c)
    for (const std::string &line : tails_[c].lines()) {
      json req = json::parse(line, nullptr, false);
      if (req.is_discarded()) continue;
      long status = req["status"].get<long>();
      ++statuses_[c][status];
      if (req["path"] != "/services/collector") continue;
      std::vector<long> values = values_of(req["body"].get<std::string>(), strangers_);
      long id = ++requests_;
      char note[160];
      double answered = req.contains("time") ? req["time"].get<double>() - wall_start : now_s();
      snprintf(note, sizeof(note), "%ld\t%.3f\t%d\t%zu\t%ld\t%zu\t%ld\t%ld\n", id, answered, run + 1, c + 1, status,
               values.size(), values.empty() ? 0 : values.front(), values.empty() ? 0 : values.back());
      request_index_ << note;
      // Held past Timeout (a collector starved of CPU on a busy machine):
      // the sender gave up on it, and sends the batch again.
      bool late = req.contains("received") && req.contains("time") &&
                  req["time"].get<double>() - req["received"].get<double>() > TIMEOUT_S;
      if (status == 200)
        for (long v : values) copies_.push_back({v, run, id, late});
      if ((status == 400 || status == 413) && values.size() == 1) refused_.insert(values[0]);
    }
}

std::string soak_s::state_at(double t) {
  std::set<int> failing, degraded;
  for (const span_s &s : schedule_.spans)
    if (t >= s.from && t < s.to) (s.failing ? failing : degraded).insert(s.collector);
  std::ostringstream out;
  if (failing.empty()) out << "every collector well";
  else if (static_cast<int>(failing.size()) == opts.collectors) out << "every collector failing";
  else out << failing.size() << " of " << opts.collectors << " collectors failing";
  if (!degraded.empty()) out << ", " << degraded.size() << " degraded";
  if (filler_ > 0) out << ", the spool's disk full";
  return out.str();
}

// Seconds of [from, to) in which at least one collector failed.
double soak_s::outage_seconds(double from, double to) {
  std::vector<std::pair<double, double>> parts;
  for (const span_s &s : schedule_.spans)
    if (s.failing && s.to > from && s.from < to) parts.emplace_back(std::max(s.from, from), std::min(s.to, to));
  std::sort(parts.begin(), parts.end());
  double total = 0, covered = from;
  for (auto [a, b] : parts) {
    a = std::max(a, covered);
    if (b > a) {
      total += b - a;
      covered = b;
    }
  }
  return total;
}

// How long before a kill memory alone may hold values of a run with a
// spool: the open batch, the batch in flight and the daemon's write queue
// (PostTimeout + Timeout + 2 s); and, while the disk is full, every batch
// since it filled: they wait in memory, and the spool is tried again after
// pauses of up to 30 s once it has room.
double soak_s::memory_allowance(double kill) {
  constexpr double RETRY_PAUSE_MAX = 30;
  double allowance = POST_TIMEOUT_S + TIMEOUT_S + 2;
  for (const auto &[from, to] : full_)
    if (from < kill && kill < to + RETRY_PAUSE_MAX + allowance) allowance = std::max(allowance, kill - from + 1);
  return allowance;
}

// The last run: every fault off, the spool sends what waits.
void soak_s::drain() {
  say("calm: every fault off");
  for (auto &c : collectors_) c->control("reset");
  if (disk_mounted_) {
    fs::remove(disk_ + "/filler");
    filler_ = 0;
    if (!full_.empty()) full_.back().second = std::min(full_.back().second, now_s());
  }
  end_run(SIGTERM);
  start_run(true);
  std::this_thread::sleep_for(5s);  // the last run hands over values of its own
  feeder_->stop();
  const std::string csv = runs_.back().csv_dir;
  int calm = 0;
  bool drained = wait_until(
      [&] {
        poll();
        sample_start();
        bool empty = last_csv_value(csv, "queue_length-spool") == 0 && last_csv_value(csv, "queue_length-memory") == 0;
        calm = empty ? calm + 1 : 0;
        return calm >= 3;
      },
      std::chrono::duration_cast<ms>(std::chrono::duration<double>(DRAIN_LIMIT_S)), 1s);
  say(drained ? "calm: nothing waits" : "calm: still waiting after the limit");
  if (!drained) problems_.push_back("the last run did not empty its queue and spool within " +
                                    std::to_string(static_cast<int>(DRAIN_LIMIT_S)) + " s");
  end_run(SIGTERM);
}

// What vorlan-spool says still waits in the spool.
long soak_s::spool_waiting() {
  if (!fs::exists(spool_)) return 0;
  std::string out = work_ + "/spool-list.txt";
  process_s tool;
  if (!tool.start({SOAK_SPOOL_TOOL, "list", spool_}, out, out)) return -1;
  tool.wait_exit(30s);
  std::string text = read_file(out);
  std::smatch m;
  static const std::regex total(R"(([0-9]+) records \(([0-9]+) events)");
  if (!std::regex_search(text, m, total)) return -1;
  return std::stol(m[2]);
}

void soak_s::report() {
  std::vector<soak::run_s> runs;
  std::ostringstream table;
  char line[512];
  table << "daemon runs (memory in kB at " << WARM_UP_S << " s and at the end; open files; drops the log said; "
        << "plug-in log lines per minute of outage)\n";
  snprintf(line, sizeof(line), "  %3s %7s %7s %-8s %-72s %8s %8s %4s %4s %7s %8s %9s\n", "run", "from s", "to s", "end",
           "configuration", "rss", "rss end", "fds", "end", "dropped", "outage s", "lines/min");
  table << line;
  long lines_total = 0;
  double outage_total = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    const run_record_s &r = runs_[i];
    soak::run_s s;
    s.killed = r.sig == SIGKILL;
    s.spool = r.config.spool;
    s.end = r.end;
    s.allowance = memory_allowance(r.end);
    // Each request in flight at a kill may come again: one at a time in
    // strict order, else up to MaxInFlight for each collector.
    s.in_flight = r.config.strict ? 1 : static_cast<long>(r.config.in_flight) * opts.collectors;
    std::string log = read_file(r.log_path);
    s.dropped = soak::dropped_by_reason(log);
    s.own_dropped = own_dropped(r.csv_dir);
    s.own_refused = last_csv_value(r.csv_dir, "total_events-dropped_refused");
    s.spooled_after = r.spooled_after;
    runs.push_back(s);
    // Not against the ledger, but against the promise that a spool takes
    // what memory cannot, unless its disk is full.
    bool disk_full =
        std::any_of(full_.begin(), full_.end(), [&](const auto &f) { return f.first < r.end && f.second > r.start; });
    if (long full = s.dropped.count("the queue is full") ? s.dropped.at("the queue is full") : 0;
        full != 0 && r.config.spool && !disk_full)
      notes_.push_back("run " + std::to_string(i + 1) + " had a spool and still dropped " + std::to_string(full) +
                       " events as \"the queue is full\" while its disk had room");
    long lines = static_cast<long>(plugin_lines(log).size());
    double outage = outage_seconds(r.start, r.end);
    lines_total += lines;
    outage_total += outage;
    char per_min[16] = "-";
    if (outage >= 10) snprintf(per_min, sizeof(per_min), "%.1f", static_cast<double>(lines) / (outage / 60));
    snprintf(line, sizeof(line), "  %3zu %7.1f %7.1f %-8s %-72s %8ld %8ld %4ld %4ld %7ld %8.0f %9s\n", i + 1, r.start,
             r.end, r.sig == SIGKILL ? "SIGKILL" : r.sig == SIGTERM ? "SIGTERM" : "itself", r.config.text().c_str(),
             r.rss_start, r.rss_end, r.fds_start, r.fds_end, soak::dropped_total(s.dropped), outage, per_min);
    table << line;
    long bound_kb = (4 * r.config.queue + 4 * r.config.buffer) / 1024 + RSS_SLACK_KB;
    if (r.rss_start > 0 && r.rss_end - r.rss_start > bound_kb)
      problems_.push_back("run " + std::to_string(i + 1) + ": the daemon grew by " +
                          std::to_string(r.rss_end - r.rss_start) + " kB (bound " + std::to_string(bound_kb) + " kB)");
    if (r.fds_start > 0 && r.fds_end - r.fds_start > FD_SLACK)
      problems_.push_back("run " + std::to_string(i + 1) + ": the daemon's open files grew from " +
                          std::to_string(r.fds_start) + " to " + std::to_string(r.fds_end));
  }
  snprintf(line, sizeof(line), "  plug-in log lines: %ld in %.0f s of outage (at least one collector failing): %.1f a minute\n",
           lines_total, outage_total, outage_total > 0 ? static_cast<double>(lines_total) / (outage_total / 60) : 0.0);
  table << line;
  table << "  bounds: the daemon's memory may grow within a run by 4 x QueueLimit + 4 x BufferSize + "
        << RSS_SLACK_KB / 1024 << " MiB (the queue, the writers' hand-off and the buffers), its open files by "
        << FD_SLACK << "\n";

  table << "collectors (requests by status; 0: cut, -1: hung)\n";
  for (size_t c = 0; c < statuses_.size(); ++c) {
    table << "  127.0.0." << c + 1 << ":";
    for (const auto &[status, n] : statuses_[c]) table << " " << status << " x " << n;
    table << "\n";
  }
  if (strangers_ != 0)
    problems_.push_back(std::to_string(strangers_) + " events other than the numbered values reached the collectors");

  long waiting = spool_waiting();
  if (waiting < 0) {
    problems_.push_back("vorlan-spool could not list the spool " + spool_);
    waiting = 0;
  }
  soak::ledger_s ledger = soak::make_ledger(feeder_->handed(), copies_, refused_, runs, waiting);
  std::ostringstream led;
  soak::print_ledger(led, ledger);

  std::ostringstream kills;
  kills << "signals (the faults in force when each run ended)\n";
  for (size_t i = 0; i < runs_.size(); ++i)
    kills << "  run " << i + 1 << ": " << (runs_[i].sig == SIGKILL ? "SIGKILL" : runs_[i].sig == SIGTERM ? "SIGTERM" : "itself")
          << " at " << std::fixed << std::setprecision(1) << runs_[i].end << " s, " << runs_[i].state_at_end
          << (runs_[i].sig == SIGTERM ? ", gone after " + std::to_string(runs_[i].stop_took).substr(0, 4) + " s" : "")
          << "\n";

  std::string text = table.str() + kills.str() + led.str() + describe_ranges(feeder_->handed(), copies_);
  std::cout << text;
  write_file(work_ + "/ledger.txt", text);
  for (const auto &p : ledger.problems) problems_.push_back(p);
  for (const auto &n : notes_) std::cout << "note: " << n << "\n";
  if (!feeder_->error().empty()) std::cout << "feeder: " << feeder_->error() << "\n";
}

void soak_s::run() {
  soak_start = steady::now();
  wall_start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  work_ = opts.work.empty() ? std::string(E2E_WORK_ROOT) + "/soak-" + std::to_string(opts.seed) : opts.work;
  fs::remove_all(work_);
  fs::create_directories(work_);
  journal.open(work_ + "/soak.log");
  request_index_.open(work_ + "/requests.tsv");
  request_index_ << "request\tanswered at s\trun\tcollector\tstatus\tvalues\tfirst\tlast\n";
  rng_ = rng_s{opts.seed};
  double length = opts.minutes * 60;
  std::cout << "soak: seed " << opts.seed << ", " << opts.minutes << " min, " << opts.rate << " values/s, "
            << opts.collectors << " collectors; work directory " << work_ << std::endl;

  ASSERT_NO_FATAL_FAILURE(start_collectors());
  mount_disk();
  struct unmount_s {
    soak_s *s;
    ~unmount_s() {
      if (s->disk_mounted_) umount2(s->disk_.c_str(), MNT_DETACH);
    }
  } unmount{this};
  schedule_ = make_schedule(rng_, length, opts.collectors, disk_mounted_);
  {
    std::ofstream plan(work_ + "/schedule.txt");
    for (const action_s &a : schedule_.actions)
      plan << std::fixed << std::setprecision(1) << a.at << " "
           << (a.collector >= 0 ? "collector " + std::to_string(a.collector + 1) + " " : "") << a.what
           << (a.control.empty() ? "" : " (" + a.control + ")") << "\n";
  }

  feeder_ = std::make_unique<feeder_s>(opts.rate);
  start_run(false);
  size_t next = 0;
  double polled = 0;
  while (now_s() < length) {
    while (next < schedule_.actions.size() && schedule_.actions[next].at <= now_s()) act(schedule_.actions[next++]);
    if (testing::Test::HasFatalFailure()) return;
    check_daemon();
    sample_start();
    if (now_s() - polled >= POLL_EVERY_S) {
      poll();
      polled = now_s();
    }
    std::this_thread::sleep_for(100ms);
  }
  drain();
  for (auto &c : collectors_) c->stop();
  poll();
  report();

  bool failed = !problems_.empty();
  for (const auto &p : problems_) ADD_FAILURE() << p;
  if (failed) {
    std::cout << "soak: FAILED with seed " << opts.seed << "; work directory kept: " << work_
              << "\nsoak: reproduce with: " << repro_command() << std::endl;
  } else {
    std::cout << "soak: the ledger balances (seed " << opts.seed << ")" << std::endl;
    if (!opts.keep) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }
}

TEST(Soak, EveryValueDeliveredOnceOrCounted) {
  soak_s soak;
  soak.run();
}

bool parse_options(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--seed") {
        opts.seed = std::stoull(value());
        opts.seed_given = true;
      } else if (arg == "--minutes") {
        opts.minutes = std::stod(value());
      } else if (arg == "--rate") {
        opts.rate = std::stod(value());
      } else if (arg == "--collectors") {
        opts.collectors = std::stoi(value());
      } else if (arg == "--keep") {
        opts.keep = true;
      } else if (arg == "--work") {
        opts.work = value();
      } else if (arg == "--help" || arg == "-h") {
        std::cout << "usage: vorlan-soak [--seed N] [--minutes M (10)] [--rate VALUES_PER_S (100)] [--collectors N "
                     "(3)] [--keep] [--work DIR]\n";
        exit(0);
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    } catch (const std::exception &e) {
      std::cerr << "vorlan-soak: " << e.what() << " (see --help)\n";
      return false;
    }
  }
  if (opts.minutes < 0.5 || opts.rate < 1 || opts.rate > 5000 || opts.collectors < 1 || opts.collectors > 8) {
    std::cerr << "vorlan-soak: --minutes at least 0.5, --rate 1 to 5000, --collectors 1 to 8\n";
    return false;
  }
  if (!opts.seed_given) opts.seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 20);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a PUTVAL to a daemon just killed fails, and says so
  testing::InitGoogleTest(&argc, argv);
  if (!parse_options(argc, argv)) return 2;
  return RUN_ALL_TESTS();
}
