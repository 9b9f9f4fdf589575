// A fleet after an outage, with real daemons: --hosts copies of the real
// daemon (/usr/sbin/collectd -f, each in a work directory of its own) with
// the built write_vorlan.so and the numbered feed (bench_feed.so: --values
// gauges every --interval seconds, one batch a read), against one real
// vorlan-collector on loopback with --capacity 1.5 times their steady rate
// together. After a warm-up the collector refuses connections for --outage
// seconds; the run goes on until the events that waited at the return are
// through, and --tail seconds more. Before (StrictOrder true), then new
// (defaults). Then the fleet simulator (--fleet-sim) runs the same shape
// (--custom, its latency the collector's median time to answer and a
// millisecond, --tail the same) and its figures are printed beside the real ones.
//
// The measures, as the simulator takes them, from the return on: the most
// events offered (taken or answered 503) in a 10-s window over what the
// capacity takes in one; batches in the requests over the batches
// delivered; the time until the events that waited at the return are
// through over the least possible (those events over the spare capacity);
// the 99th percentile of the batches' lag (arrival minus one interval
// before the batch was sealed: the simulator's values are handed over
// during the interval before, the feed's all at the sealing); the share of
// answers that are 503; events lost. Exits 1 when the new sender lost or
// repeated a value.
//
//   fleet_real --feed SO --write-vorlan SO --collector PROGRAM --fleet-sim PROGRAM --work DIR
//              [--hosts N] [--interval S] [--values N] [--outage S] [--warmup S] [--tail S] [--quick]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "bench_util.h"

using namespace bench;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double CAPACITY_X = 1.5;
constexpr double PEAK_WINDOW = 10;  // seconds, as the simulator sums the offered load

struct options_s {
  std::string feed, write_vorlan, collector, fleet_sim, work;
  int hosts = 50, values = 20;
  double interval = 2, outage = 60, warmup = 20, tail = 30;
  double limit_x = 3.5;  // the run ends this many times the least possible after the return, through or not
  double rate() const { return hosts * values / interval; }
  double capacity() const { return std::round(CAPACITY_X * rate()); }
  double least() const { return outage * rate() / (capacity() - rate()); }
};

struct figures_s {
  double peak = NaN, attempts = NaN, cleared = NaN, least = NaN, lag_p99 = NaN, busy = NaN;
  uint64_t lost = 0, twice = 0;
  double latency = NaN;  // a request's median time, s: the collector's answer and a millisecond
  uint64_t requests = 0;
  double cpu = NaN;  // CPU seconds of the daemons together over the run
};

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string host_name(int i) { return fmt("h%02d", i); }

figures_s run_fleet(const options_s &o, bool before) {
  std::string name = before ? "fleet-before" : "fleet-new";
  fprintf(stderr, "fleet_real: %s: %d daemons, %.0f s warm-up, %.0f s outage\n", name.c_str(), o.hosts, o.warmup,
          o.outage);
  std::string dir = make_dir(o.work, name), stop = dir + "/stop";
  collector_s c;
  c.start(o.collector, make_dir(dir, "collector"), {"--capacity", fmt("%.0f", o.capacity())});
  std::vector<std::unique_ptr<child_s>> daemons;
  std::vector<std::string> states;
  for (int i = 0; i < o.hosts; ++i) {
    std::string hdir = make_dir(dir, host_name(i)), state = make_dir(hdir, "state");
    daemon_conf_s conf;
    conf.dir = hdir;
    conf.interval = o.interval;
    conf.plugins = {o.feed, o.write_vorlan};
    conf.body = "ReadThreads 1\nWriteThreads 1\n" +
                vorlan_block(c.http_port(), before, fmt("  BatchSize %d\n", o.values)) +
                feed_block(host_name(i), o.values, state, stop);
    daemons.push_back(std::make_unique<child_s>());
    start_daemon(*daemons.back(), conf);
    states.push_back(state);
  }
  arrivals_s a(c.log_path());
  sleep_s(o.warmup);
  a.read_new();
  for (int i = 0; i < o.hosts; ++i)
    if (!a.find_host(host_name(i)))
      die(name + ": nothing of " + host_name(i) + " arrived in the warm-up; see " + dir + "/" + host_name(i) +
          "/daemon.log");

  double t_out = wall_now();
  c.control(fmt("/control/refuse?seconds=%.0f", o.outage));
  sleep_s(t_out + o.outage - 1 - wall_now());
  a.read_new();
  if (!wait_until([&] { return c.listening(); }, ms(10000), ms(10))) die(name + ": the collector did not come back");
  double t_ret = wall_now();
  std::vector<long> fed_at_ret;
  for (const std::string &s : states) fed_at_ret.push_back(read_fed(s).fed);

  std::vector<uint64_t> next(static_cast<size_t>(o.hosts), 0);
  double t_clear = 0, limit = t_ret + o.limit_x * o.least();
  for (;;) {
    sleep_s(0.5);
    a.read_new();
    bool through = true;
    for (int i = 0; i < o.hosts && through; ++i) {
      const auto &ph = a.per_host[*a.find_host(host_name(i))];
      uint64_t &n = next[static_cast<size_t>(i)];
      while (n < static_cast<uint64_t>(fed_at_ret[static_cast<size_t>(i)]) && n < ph.copies.size() && ph.copies[n] != 0) ++n;
      through = n >= static_cast<uint64_t>(fed_at_ret[static_cast<size_t>(i)]);
    }
    double now = wall_now();
    if (through && t_clear == 0) {
      t_clear = now;
      fprintf(stderr, "fleet_real: %s: the backlog is through %.0f s after the return\n", name.c_str(), now - t_ret);
    }
    if ((t_clear != 0 && now >= t_clear + o.tail) || now >= limit) break;
  }
  if (t_clear == 0)
    fprintf(stderr, "fleet_real: %s: not through %.0f s after the return\n", name.c_str(), limit - t_ret);
  double t_end = wall_now();
  write_file(stop, "stop\n");
  std::vector<long> fed;
  for (const std::string &s : states) {
    if (!wait_until([&] { return read_fed(s).stopped; }, ms(static_cast<long>(o.interval * 1000) + 10000)))
      die(name + ": a feed did not stop: " + s);
    fed.push_back(read_fed(s).fed);
  }
  c.control("/control/capacity?events_per_s=0");
  long total = 0;
  for (long f : fed) total += f;
  if (!wait_until(
          [&] {
            a.read_new();
            return static_cast<long>(a.accepted_values()) >= total;
          },
          ms(120000), ms(250)))
    fprintf(stderr, "fleet_real: %s: not every value arrived within 120 s of the end\n", name.c_str());
  for (auto &d : daemons) kill(d->pid(), SIGTERM);
  figures_s f;
  double cpu_us = 0;
  for (auto &d : daemons) cpu_us += static_cast<double>(d->stop(SIGTERM, ms(30000)));
  f.cpu = cpu_us / 1e6;
  sleep_s(0.5);
  c.stop();
  a.read_new();

  // Every value: lost, or the backlog's, and each batch's lag.
  f.twice = a.extra_copies();
  uint64_t waiting = 0;
  double last_waiting = 0;
  std::vector<double> lags;
  for (int i = 0; i < o.hosts; ++i) {
    const auto &ph = a.per_host[*a.find_host(host_name(i))];
    auto n_fed = static_cast<uint64_t>(fed[static_cast<size_t>(i)]);
    for (uint64_t b = 0; b * o.values < n_fed; ++b) {
      double time = NaN, arrival = 0;
      bool whole = true;
      for (uint64_t n = b * o.values; n < std::min<uint64_t>((b + 1) * o.values, n_fed); ++n) {
        if (n >= ph.copies.size() || ph.copies[n] == 0) {
          ++f.lost;
          whole = false;
          continue;
        }
        if (ph.time[n] < t_ret && ph.first[n] >= t_ret) {
          ++waiting;
          last_waiting = std::max(last_waiting, ph.first[n]);
        }
        time = ph.time[n];
        arrival = std::max(arrival, ph.first[n]);
      }
      if (whole && time >= t_ret && arrival <= t_end) lags.push_back((arrival - time + o.interval) / o.interval);
    }
  }
  f.least = static_cast<double>(waiting) / (o.capacity() - o.rate());
  if (t_clear != 0) f.cleared = (last_waiting - t_ret) / f.least;
  f.lag_p99 = quantile(lags, 0.99);

  // The requests from the return to the end of the run.
  std::vector<double> offered, latency;
  uint64_t attempts = 0, answers = 0, busy = 0;
  std::set<std::pair<uint32_t, uint64_t>> delivered;
  for (const logged_request_s &q : a.requests) {
    if (q.status == 200) latency.push_back(q.answered - q.received);
    if (q.received < t_ret || q.received > t_end) continue;
    auto w = static_cast<size_t>((q.received - t_ret) / PEAK_WINDOW);
    if (offered.size() <= w) offered.resize(w + 1, 0);
    offered[w] += static_cast<double>(q.values.size());
    ++answers;
    if (q.status == 503) ++busy;
    std::set<std::pair<uint32_t, uint64_t>> batches;
    for (const value_s &v : q.values) batches.insert({v.host, v.number / static_cast<uint64_t>(o.values)});
    attempts += batches.size();
    if (q.status == 200) delivered.insert(batches.begin(), batches.end());
  }
  f.requests = answers;
  f.peak = 0;
  for (double e : offered) f.peak = std::max(f.peak, e / (o.capacity() * PEAK_WINDOW));
  f.attempts = delivered.empty() ? NaN : static_cast<double>(attempts) / static_cast<double>(delivered.size());
  f.busy = answers == 0 ? NaN : static_cast<double>(busy) / static_cast<double>(answers);
  // The sender's side of a request on loopback (curl, the connection) adds
  // about a millisecond to what the collector takes.
  f.latency = quantile(latency, 0.5) + 0.001;
  return f;
}

// The simulator's figures for the same shape, "before" and "new".
std::map<std::string, figures_s> simulate(const options_s &o, double latency) {
  std::string cmd = o.fleet_sim + fmt(" --custom %d,%g,%d,%g,%g,%.4f --tail %g --figures", o.hosts, o.interval,
                                      o.values, o.outage, CAPACITY_X, latency, o.tail);
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run " + cmd);
  std::map<std::string, figures_s> out;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    char which[16];
    figures_s f;
    unsigned long long lost = 0;
    if (sscanf(line, "figures custom %15s peak=%lf attempts=%lf cleared=%lf least=%lf lag_p99=%lf busy=%lf lost=%llu",
               which, &f.peak, &f.attempts, &f.cleared, &f.least, &f.lag_p99, &f.busy, &lost) == 8) {
      f.cleared /= f.least;
      f.lost = lost;
      out[which] = f;
    }
  }
  if (pclose(p) != 0 || out.size() != 2) die("the fleet simulator failed: " + cmd);
  return out;
}

std::string num(double v, const char *format) { return std::isnan(v) ? "-" : fmt(format, v); }

}  // namespace

int main(int argc, char **argv) {
  options_s o;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--feed") o.feed = next();
    else if (a == "--write-vorlan") o.write_vorlan = next();
    else if (a == "--collector") o.collector = next();
    else if (a == "--fleet-sim") o.fleet_sim = next();
    else if (a == "--work") o.work = next();
    else if (a == "--hosts") o.hosts = std::stoi(next());
    else if (a == "--values") o.values = std::stoi(next());
    else if (a == "--interval") o.interval = std::stod(next());
    else if (a == "--outage") o.outage = std::stod(next());
    else if (a == "--warmup") o.warmup = std::stod(next());
    else if (a == "--tail") o.tail = std::stod(next());
    else if (a == "--quick") quick = true;
    else die("unknown option " + a);
  }
  if (o.feed.empty() || o.write_vorlan.empty() || o.collector.empty() || o.fleet_sim.empty() || o.work.empty())
    die("usage: fleet_real --feed SO --write-vorlan SO --collector PROGRAM --fleet-sim PROGRAM --work DIR [--hosts N] "
        "[--interval S] [--values N] [--outage S] [--warmup S] [--tail S] [--quick]");
  if (quick) {
    o.hosts = std::min(o.hosts, 20);
    o.outage = std::min(o.outage, 20.0);
    o.warmup = std::min(o.warmup, 10.0);
    o.tail = std::min(o.tail, 10.0);
  }
  if (o.hosts < 1 || o.values < 1 || !(o.interval > 0) || !(o.outage > 0) || !(o.warmup > 0) || !(o.tail >= 0))
    die("--hosts and --values at least 1; --interval, --outage and --warmup above 0; --tail 0 or more");
  // The daemon runs in its BaseDir: every path it is given is absolute.
  o.work = std::filesystem::absolute(o.work).string();
  std::filesystem::create_directories(o.work);
  // Each daemon holds a few files and sockets; the collector one per client.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  double start = wall_now();
  figures_s before = run_fleet(o, true), now = run_fleet(o, false);
  auto sim = simulate(o, now.latency);
  const figures_s &sb = sim["before"], &sn = sim["new"];

  printf("A fleet of %d real daemons after an outage: %d values every %g s each (%.0f events a second together), "
         "the collector refusing connections for %.0f s, capacity %.0f events a second (%.1f x); the run goes on %.0f s "
         "after the backlog is through (the simulator: --custom %d,%g,%d,%g,%g,%.4f --tail %g)\n\n",
         o.hosts, o.values, o.interval, o.rate(), o.outage, o.capacity(), CAPACITY_X, o.tail, o.hosts, o.interval,
         o.values, o.outage, CAPACITY_X, now.latency, o.tail);
  table_s t({"Measure (from the return on)", "before: real", "before: simulator", "new: real", "new: simulator"});
  auto row = [&](const std::string &what, auto cell) { t.add({what, cell(before), cell(sb), cell(now), cell(sn)}); };
  row("peak offered / capacity (10-s windows)", [](const figures_s &f) { return num(f.peak, "%.2fx"); });
  row("attempts per delivered batch", [](const figures_s &f) { return num(f.attempts, "%.2f"); });
  row("backlog cleared in x the least possible (least, s)",
      [](const figures_s &f) { return (std::isnan(f.cleared) ? std::string("not cleared") : fmt("%.2f", f.cleared)) + fmt(" (%.0f)", f.least); });
  row("live lag p99 (intervals)", [](const figures_s &f) { return num(f.lag_p99, "%.1f"); });
  row("answered 503", [](const figures_s &f) { return num(100 * f.busy, "%.1f%%"); });
  row("events lost", [](const figures_s &f) { return fmt("%llu", (unsigned long long)f.lost); });
  t.add({"events delivered twice", fmt("%llu", (unsigned long long)before.twice), "-", fmt("%llu", (unsigned long long)now.twice), "-"});
  t.add({"requests answered / daemons' CPU s", fmt("%llu / %.1f", (unsigned long long)before.requests, before.cpu), "-",
         fmt("%llu / %.1f", (unsigned long long)now.requests, now.cpu), "-"});
  t.print();
  auto ratio = [](double sim_v, double real_v) { return num(sim_v / real_v, "%.2f"); };
  printf("\nfleet-real (new): peak offered %.2fx capacity, %.2f attempts per delivered batch, backlog cleared in %.2fx "
         "the least possible, live lag p99 %.1f intervals, %llu events lost, %llu twice; simulator / real: peak %s, "
         "attempts %s, cleared %s, lag %s (%.0f s in all)\n",
         now.peak, now.attempts, now.cleared, now.lag_p99, (unsigned long long)now.lost, (unsigned long long)now.twice,
         ratio(sn.peak, now.peak).c_str(), ratio(sn.attempts, now.attempts).c_str(),
         ratio(sn.cleared, now.cleared).c_str(), ratio(sn.lag_p99, now.lag_p99).c_str(), wall_now() - start);
  return now.lost == 0 && now.twice == 0 ? 0 : 1;
}
