/*
 * Runs the collector as a child process and turns its request log into arrival records for each
 * host. collector_s::start launches the program with port 0 for both listeners, waits for its
 * ready file and reads the bound HTTP and control ports from it; control and stat then talk to the
 * control port. arrivals_s::read_new reads the log from a saved byte offset and passes each
 * complete line to take_line. take_line pulls every event's host, number and time out of the body
 * through scan_body and, for 200 answers only, records first arrival and copy counts per value.
 * host_id keeps hosts and per_host index-aligned.
 */
#include "arrivals.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace bench {

using json = nlohmann::json;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void collector_s::start(const std::string &program, const std::string &dir, const std::vector<std::string> &extra) {
  log_ = dir + "/requests.jsonl";
  std::string ready = dir + "/collector.ready";
  // Both files are removed first because the wait below only checks that the ready file is
  // non-empty: a leftover one would end the wait at once with stale ports, and an old log would be
  // read again as new requests.
  std::remove(ready.c_str());
  std::remove(log_.c_str());
  // Port 0 lets the collector pick free ports; the real ones come back through the ready file.
  std::vector<std::string> argv = {program, "--token", "bench", "--port", "0", "--control-port", "0",
                                   "--ready-file", ready, "--request-log", log_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_.start(argv, dir + "/collector.log", "/dev/null");
  if (!wait_until([&] { return !read_file(ready).empty(); }, ms(10000)))
    die("the collector did not start; see " + dir + "/collector.log");
  json r = json::parse(read_file(ready));
  http_ = r.at("http").get<int>();
  control_ = r.at("control").get<int>();
}

void collector_s::stop() { proc_.stop(SIGTERM, ms(10000)); }

void collector_s::control(const std::string &path_and_query) {
  if (!http("POST", control_, path_and_query)) die("the collector refused POST " + path_and_query);
}

long collector_s::stat(const char *name) {
  auto body = http("GET", control_, "/control/stats");
  if (!body) die("the collector's stats do not answer");
  json j = json::parse(*body);
  if (!j.contains(name)) die(std::string("no figure ") + name + " in the collector's stats");
  const json &v = j.at(name);
  // Booleans become 0 or 1 so that listening and counters share one return type; any other
  // non-numeric figure makes get<long> throw.
  return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<long>();
}

bool collector_s::listening() { return stat("listening") != 0; }

// A known name keeps its index; a new one is appended to hosts with an empty host_s in per_host,
// so the index is valid in both. For example "a" gets 0, "b" gets 1, and "a" again gets 0.
uint32_t arrivals_s::host_id(std::string_view name) {
  auto it = ids_.find(std::string(name));
  if (it != ids_.end()) return it->second;
  auto id = static_cast<uint32_t>(hosts.size());
  hosts.emplace_back(name);
  per_host.emplace_back();
  ids_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> arrivals_s::find_host(std::string_view name) const {
  auto it = ids_.find(std::string(name));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

uint64_t arrivals_s::accepted_values() const {
  uint64_t n = 0;
  for (const host_s &h : per_host) n += h.arrived;
  return n;
}

uint64_t arrivals_s::extra_copies() const {
  uint64_t n = 0;
  for (const host_s &h : per_host)
    for (uint32_t c : h.copies) n += c > 1 ? c - 1 : 0;
  return n;
}

namespace {

// Only spaces are skipped. On success `at` moves past the parsed double; on failure it stays after
// the spaces and false is returned.
bool number_after(std::string_view text, size_t &at, double &out) {
  while (at < text.size() && text[at] == ' ') ++at;
  auto [p, ec] = std::from_chars(text.data() + at, text.data() + text.size(), out);
  if (ec != std::errc{}) return false;
  at = static_cast<size_t>(p - text.data());
  return true;
}

// The values in a body of the feed's events, as write_vorlan writes them:
// {"time": T, "host": "H", ..., "fields": {..., "_value": N, ...}}.
void scan_body(std::string_view body, arrivals_s &a, std::vector<value_s> &out) {
  constexpr std::string_view time_key = "{\"time\":", host_key = "\"host\":", value_key = "\"_value\":";
  size_t at = 0;
  // Each match of the time key starts one event; the host and _value keys are searched forward
  // from there, so they must follow the time in the text. The next search resumes after the value.
  while ((at = body.find(time_key, at)) != std::string_view::npos) {
    at += time_key.size();
    double time = 0, number = 0;
    if (!number_after(body, at, time)) die("a body in the request log without a readable time");
    size_t h = body.find(host_key, at);
    if (h == std::string_view::npos) die("an event in the request log without a host");
    h = body.find('"', h + host_key.size());
    size_t h_end = body.find('"', h + 1);
    size_t v = body.find(value_key, h_end);
    if (h == std::string_view::npos || h_end == std::string_view::npos || v == std::string_view::npos)
      die("an event in the request log without a host or value");
    at = v + value_key.size();
    if (!number_after(body, at, number)) die("an event in the request log without a numeric value");
    // The value is truncated to an integer (41.0 becomes 41). Host names are interned here even
    // for requests that take_line later leaves out of per_host.
    out.push_back({a.host_id(body.substr(h + 1, h_end - h - 1)), static_cast<uint64_t>(number), time});
  }
}

}  // namespace

void arrivals_s::take_line(std::string_view line) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) die("a line of the request log is not JSON");
  // Lines for other paths, such as control requests, are neither counted nor kept in requests.
  if (j.value("path", "") != "/services/collector") return;
  logged_request_s r;
  r.status = j.value("status", 0);
  r.answered = j.value("time", 0.0);
  r.received = j.value("received", r.answered);
  const std::string &body = j.at("body").get_ref<const std::string &>();
  scan_body(body, *this, r.values);
  // Only 200 answers count as accepted; the values of other requests are still kept in requests.
  if (r.status == 200) {
    auto events = j.value("events", 0L);
    if (events != static_cast<long>(r.values.size()))
      die("the request log counts " + std::to_string(events) + " events in a body where the benchmark finds " +
          std::to_string(r.values.size()));
    for (const value_s &v : r.values) {
      host_s &h = per_host[v.host];
      if (h.first.size() <= v.number) {
        // The vectors grow to at least number + 1 and at least double their size. Size 8 with
        // number 20 gives 21; size 8 with number 9 gives 16. All three grow together, with NaN
        // meaning not arrived and 0 copies.
        size_t n = std::max<size_t>(v.number + 1, h.first.size() * 2);
        h.first.resize(n, std::numeric_limits<double>::quiet_NaN());
        h.time.resize(n, std::numeric_limits<double>::quiet_NaN());
        h.copies.resize(n, 0);
      }
      // Only the first copy, in log order, sets first and time; later copies just raise copies.
      if (h.copies[v.number]++ == 0) {
        h.first[v.number] = r.received;
        h.time[v.number] = v.time;
        ++h.arrived;
      }
    }
  }
  if (keep_requests) requests.push_back(std::move(r));
}

void arrivals_s::read_new() {
  std::ifstream in(path_, std::ios::binary);
  // A log that does not exist yet leaves offset_ and partial_ unchanged.
  if (!in) return;
  in.seekg(offset_);
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The offset moves past everything read, including a trailing partial line. That line waits in
  // partial_ until its newline arrives.
  offset_ += static_cast<long>(chunk.size());
  partial_ += chunk;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    take_line(std::string_view(partial_).substr(start, nl - start));
  // Only the unfinished tail stays: "A\nB" hands over "A" and keeps "B".
  partial_.erase(0, start);
}

fed_s read_fed(const std::string &state_dir) {
  // A missing file reads as empty text, giving fed 0 and stopped false.
  std::string text = read_file(state_dir + "/fed");
  fed_s f;
  f.fed = field(text, "fed").value_or(0);
  f.stopped = field(text, "stopped").value_or(0) != 0;
  return f;
}

double quantile(std::vector<double> &v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  // k is q·n clamped to n−1: with n = 10, q = 0.5 gives index 5 and q = 1 gives 9. nth_element
  // puts the k-th smallest at k and reorders v.
  auto k = static_cast<size_t>(std::min(q * static_cast<double>(v.size()), static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

std::string vorlan_block(int port, bool strict, const std::string &extra) {
  // The StrictOrder line appears only when strict is set. The extra text goes in just before the
  // closing tag, so each of its lines needs its own newline.
  return "<LoadPlugin write_vorlan>\n  FlushInterval 10\n</LoadPlugin>\n"
         "<Plugin write_vorlan>\n  Server \"127.0.0.1\"\n  Port \"" + std::to_string(port) + "\"\n"
         "  Token \"bench\"\n  SSL false\n  ReportStats false\n" +
         (strict ? "  StrictOrder true\n" : "") + extra + "</Plugin>\n";
}

std::string feed_block(const std::string &host, int values_per_read, const std::string &state_dir,
                       const std::string &stop_file) {
  return "LoadPlugin bench_feed\n<Plugin bench_feed>\n  Host \"" + host + "\"\n" +
         fmt("  ValuesPerRead %d\n", values_per_read) + "  StateDir \"" + state_dir + "\"\n  StopFile \"" +
         stop_file + "\"\n</Plugin>\n";
}

}  // namespace bench
