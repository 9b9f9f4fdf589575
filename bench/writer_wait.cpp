// Goal 4: how long the daemon's threads wait in write_vorlan while the
// collector hangs. write_vorlan is registered and configured on the fake
// daemon and its sender started as the daemon's init does. Two writer
// threads call the write callback as the daemon's write threads do, a third
// calls the flush callback every 100 ms, for --seconds, first against a
// collector (cpp-httplib on loopback) that answers at once, then against
// one that takes every request and never answers; every call is timed.
// Then the record is released as at shutdown, and that is timed too. A
// buffer of a few events makes seals frequent, so that every kind of call
// meets a send in progress.
//
// Prints the table: calls, median, 99.9th percentile and longest wait of
// write and flush in both phases, and the release.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fake_daemon.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_of(int argc, char **argv, const char *name, double fallback) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return atof(argv[i] + prefix.size());
  return fallback;
}

struct waits_s {
  std::mutex mu;
  std::vector<double> us;
  void add(const std::vector<double> &more) {
    std::lock_guard lock(mu);
    us.insert(us.end(), more.begin(), more.end());
  }
  std::vector<std::string> row(const char *what) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    return {what, bench::fmt("%zu", us.size()), bench::fmt("%.1f", at(0.5)), bench::fmt("%.1f", at(0.999)),
            bench::fmt("%.1f", us.empty() ? 0.0 : us.back())};
  }
};

double us_since(clock_type::time_point t) { return std::chrono::duration<double, std::micro>(clock_type::now() - t).count(); }

// One phase: two writers and a flusher for `seconds`, every call timed.
void run_phase(double seconds, waits_s &writes, waits_s &flushes) {
  data_set_t ds{};
  data_source_t src{};
  sstrncpy(src.name, "value", sizeof(src.name));
  src.type = DS_TYPE_GAUGE;
  sstrncpy(ds.type, "gauge", sizeof(ds.type));
  ds.ds_num = 1;
  ds.ds = &src;
  std::atomic<bool> running{true};
  auto writer = [&](int n) {
    std::vector<double> mine;
    value_t v{.gauge = 0};
    value_list_t vl{};
    vl.values = &v;
    vl.values_len = 1;
    vl.time = fake::to_cdtime(1700000000);
    sstrncpy(vl.host, "bench", sizeof(vl.host));
    sstrncpy(vl.plugin, "bench", sizeof(vl.plugin));
    snprintf(vl.plugin_instance, sizeof(vl.plugin_instance), "w%d", n);
    sstrncpy(vl.type, "gauge", sizeof(vl.type));
    while (running.load()) {
      v.gauge += 1;
      auto t = clock_type::now();
      fake::write("write_vorlan", &ds, &vl);
      mine.push_back(us_since(t));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writes.add(mine);
  };
  auto flusher = [&] {
    std::vector<double> mine;
    while (running.load()) {
      auto t = clock_type::now();
      fake::flush("write_vorlan");
      mine.push_back(us_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flushes.add(mine);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 0);
  threads.emplace_back(writer, 1);
  threads.emplace_back(flusher);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  for (auto &t : threads) t.join();
}

}  // namespace

int main(int argc, char **argv) {
  double run_seconds = seconds_of(argc, argv, "seconds", 6);
  int timeout = static_cast<int>(seconds_of(argc, argv, "timeout", 2));

  // The collector: it answers at once, or, once told to hang, takes every
  // request and holds it until the end.
  std::atomic<bool> hang{false}, release{false};
  httplib::Server server;
  std::atomic<int> held{0}, answered{0};
  server.Post("/services/collector", [&](const httplib::Request &, httplib::Response &res) {
    if (hang.load()) {
      ++held;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      ++answered;
    }
    res.status = 200;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread server_thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  fake::reset();
  fake::daemon().record_dispatches = false;
  module_register();
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", std::to_string(port)).add("Token", "bench").add("SSL", false);
  block.add("Timeout", timeout).add("BufferSize", 4096).add("BatchSize", 8).add("StoreRates", false);
  block.add("ReportStats", false);
  if (fake::configure("write_vorlan", block) != 0) bench::die("write_vorlan refused the configuration");
  fake::call_init();

  // First the same load against a collector that answers: the tail of the
  // waits that the machine itself makes (threads descheduled on a shared
  // host), to hold the hanging collector's against.
  waits_s writes_well, flushes_well, writes, flushes;
  run_phase(run_seconds, writes_well, flushes_well);
  hang = true;
  run_phase(run_seconds, writes, flushes);
  if (held.load() == 0 || answered.load() == 0) bench::die("the collector saw no request: the benchmark measured nothing");

  auto t = clock_type::now();
  fake::shutdown_all();
  double release_ms = us_since(t) / 1000;
  release = true;
  server.stop();
  server_thread.join();

  printf("Goal 4: how long the daemon's threads wait in write_vorlan while the collector hangs (%d requests held, "
         "Timeout %d s, %.0f s each)\n\n",
         held.load(), timeout, run_seconds);
  bench::table_s table({"Callback", "collector", "calls", "median us", "99.9th percentile us", "longest us"});
  auto row = [](waits_s &w, const char *what, const char *collector) {
    auto r = w.row(what);
    r.insert(r.begin() + 1, collector);
    return r;
  };
  table.add(row(writes_well, "write (2 threads)", "answers"));
  table.add(row(writes, "write (2 threads)", "hangs"));
  table.add(row(flushes_well, "flush (every 100 ms)", "answers"));
  table.add(row(flushes, "flush (every 100 ms)", "hangs"));
  table.print();
  printf("\nRelease at shutdown: %.0f ms (goal: about Timeout, %d s, plus at most a second)\n", release_ms, timeout);
  auto pct = [](waits_s &w) { return w.us.empty() ? 0.0 : w.us[std::min(w.us.size() - 1, static_cast<size_t>(0.999 * w.us.size()))]; };
  bool met = pct(writes) < 1000 && pct(flushes) < 1000;
  printf("The 99.9th percentile of a write or flush under a millisecond while the collector hangs: %s\n",
         met ? "MET" : "MISSED");
  return 0;
}
