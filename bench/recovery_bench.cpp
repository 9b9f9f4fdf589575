// One host after an outage: the real daemon (/usr/sbin/collectd -f) with the
// built write_vorlan.so and the numbered feed (bench_feed.so), against the
// real vorlan-collector on loopback, before (StrictOrder true) and new
// (defaults). Every value's wait is its arrival at the collector (the
// request log's `received`) minus its hand-over (the value's time).
//
//   --part recovery  about 430 values a second (Interval 2, BatchSize and
//     FlushInterval as the example configuration), only the fed values
//     through write_vorlan (ReportStats false). After a warm-up the
//     collector refuses connections for 60 s, then comes back with a
//     capacity of 1.5 times the steady rate, set through its control
//     interface at the return. The run goes on until the events that
//     waited at the return are through, and 30 s more. Figures: the wait of
//     the values handed over from 30 s after the return (but for the batch
//     still open when the feed stops, which only its age seals); the drain
//     rate of the events that waited against the spare capacity (capacity
//     minus the steady rate), from the return and from the first request
//     taken; the share of requests answered 503 until they are through;
//     events lost and delivered twice.
//   --part slow  a spool holding an hour of one-second batches of 430 events
//     (written with the plug-in's own spool code before the daemon starts),
//     the daemon feeding 430 values a second more, and the collector there
//     at once; then again with every request held 50 ms
//     (/control/slow?ms=50). Figures: the time until the spool's last event
//     arrived, from the daemon's start, and its events a second; the
//     delayed rate over the undelayed one; the live values' wait meanwhile.
//
// Exits 1 when the new sender lost or repeated a value.
//
//   recovery_bench --part recovery|slow --feed SO --write-vorlan SO
//                  --collector PROGRAM --work DIR [--quick] [--keep-logs] [--own-values]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "bench_util.h"
#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace bench;
using namespace write_vorlan;

namespace {

struct options_s {
  std::string part, feed, write_vorlan, collector, work;
  bool quick = false;
  bool keep_logs = false;  // the slow part's request logs stay for a look at the requests
  bool own_values = false;  // the slow part: write_vorlan's own values to CSV files in <run>/own
};

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void sleep_until_wall(double t) { sleep_s(t - wall_now()); }

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One daemon: the feed and write_vorlan, one read and one write thread (the
// values of a read then reach write_vorlan in order).
struct host_run_s {
  std::string dir, state, stop;
  child_s daemon;

  explicit host_run_s(const options_s &o, const std::string &name)
      : dir(make_dir(o.work, name)), state(make_dir(dir, "state")), stop(dir + "/stop") {}
  void start(const options_s &o, double interval, const std::string &body) {
    daemon_conf_s conf;
    conf.dir = dir;
    conf.interval = interval;
    conf.plugins = {o.feed, o.write_vorlan};
    conf.body = "ReadThreads 1\nWriteThreads 1\n" + body;
    start_daemon(daemon, conf);
  }
  // Stops the feed; the count it handed over.
  long stop_feed(double interval) {
    write_file(stop, "stop\n");
    if (!wait_until([&] { return read_fed(state).stopped; }, ms(static_cast<long>(interval * 1000) + 10000)))
      die("the feed did not stop; see " + dir + "/daemon.log");
    return read_fed(state).fed;
  }
};

// Waits until every value `host` handed over arrived, or `limit` passed.
bool wait_all_arrived(arrivals_s &a, const std::string &host, long fed, ms limit) {
  return wait_until(
      [&] {
        a.read_new();
        auto id = a.find_host(host);
        return id && static_cast<long>(a.per_host[*id].arrived) >= fed;
      },
      limit, ms(250));
}

// --- Recovery ----------------------------------------------------------

struct recovery_s {
  double interval = 2;
  int per_read = 860;  // about 430 values a second
  int batch = 1024;  // BatchSize's default: only the feed's values fill the batches
  double warmup = 30, outage = 60, settle = 30, tail = 30, limit = 600;
  double rate() const { return per_read / interval; }
  double capacity() const { return std::round(1.5 * rate()); }
};

struct recovery_result_s {
  double wait_p50 = NaN, wait_p99 = NaN, wait_max = NaN;
  size_t waits = 0;
  double first_after = NaN;  // the first request taken after the return, s
  uint64_t waiting = 0;  // events that waited at the return
  double through = NaN;  // s from the return until the last of them arrived
  double drain_share = NaN;
  double drain_share_sent = NaN;  // the same from the first request taken after the return
  uint64_t answered = 0, busy = 0;
  uint64_t fed = 0, lost = 0, twice = 0;
  double window = 0;  // s of hand-overs the waits cover
};

recovery_result_s run_recovery(const options_s &o, const recovery_s &s, bool before) {
  std::string name = before ? "recovery-before" : "recovery-new";
  fprintf(stderr, "recovery_bench: %s: %.0f s warm-up, %.0f s outage\n", name.c_str(), s.warmup, s.outage);
  host_run_s h(o, name);
  collector_s c;
  c.start(o.collector, make_dir(h.dir, "collector"));
  h.start(o, s.interval, vorlan_block(c.http_port(), before, "") + feed_block("bench", s.per_read, h.state, h.stop));

  arrivals_s a(c.log_path());
  sleep_s(s.warmup);
  a.read_new();
  if (a.accepted_values() == 0) die(name + ": nothing arrived in the warm-up; see " + h.dir + "/daemon.log");

  double t_out = wall_now();
  c.control(fmt("/control/refuse?seconds=%.0f", s.outage));
  sleep_until_wall(t_out + s.outage - 1.5);
  a.read_new();
  c.control(fmt("/control/capacity?events_per_s=%.0f", s.capacity()));
  if (!wait_until([&] { return c.listening(); }, ms(10000), ms(10))) die(name + ": the collector did not come back");
  double t_ret = wall_now();
  long fed_at_ret = read_fed(h.state).fed;

  // Until the values handed over before the return are through, and the
  // settling time and the tail after that.
  uint64_t next = 0;  // the first number not known to have arrived
  double t_clear = 0;
  for (;;) {
    sleep_s(0.5);
    a.read_new();
    const auto &ph = a.per_host[0];
    while (next < static_cast<uint64_t>(fed_at_ret) && next < ph.copies.size() && ph.copies[next] != 0) ++next;
    double now = wall_now();
    if (t_clear == 0 && next >= static_cast<uint64_t>(fed_at_ret)) {
      t_clear = now;
      fprintf(stderr, "recovery_bench: %s: the backlog is through %.0f s after the return\n", name.c_str(), now - t_ret);
    }
    if (t_clear != 0 && now >= std::max(t_clear, t_ret + s.settle) + s.tail) break;
    if (now >= t_ret + s.limit) {
      fprintf(stderr, "recovery_bench: %s: not through %.0f s after the return\n", name.c_str(), s.limit);
      break;
    }
  }
  double t_stop = wall_now();
  long fed = h.stop_feed(s.interval);
  double t_lift = wall_now();
  c.control("/control/capacity?events_per_s=0");
  if (!wait_all_arrived(a, "bench", fed, ms(120000)))
    fprintf(stderr, "recovery_bench: %s: not every value arrived within 120 s of the end\n", name.c_str());
  h.daemon.stop(SIGTERM, ms(30000));
  sleep_s(0.5);
  a.read_new();
  c.stop();
  a.read_new();

  recovery_result_s r;
  r.fed = static_cast<uint64_t>(fed);
  r.twice = a.extra_copies();
  const auto &ph = a.per_host[0];
  std::vector<double> waits;
  auto batch = static_cast<uint64_t>(s.batch);
  double last_waiting = 0;
  for (uint64_t n = 0; n < r.fed; ++n) {
    if (n >= ph.copies.size() || ph.copies[n] == 0) {
      ++r.lost;
      continue;
    }
    double t = ph.time[n], first = ph.first[n];
    if (t < t_ret && first >= t_ret) {
      ++r.waiting;
      last_waiting = std::max(last_waiting, first);
    }
    // The batch still open when the feed stopped is sealed only by its age.
    if (t >= t_ret + s.settle && n < r.fed / batch * batch) waits.push_back((first - t) / s.interval);
  }
  r.window = t_stop - (t_ret + s.settle);
  r.waits = waits.size();
  r.wait_p50 = quantile(waits, 0.5);
  r.wait_p99 = quantile(waits, 0.99);
  r.wait_max = waits.empty() ? NaN : *std::max_element(waits.begin(), waits.end());
  double end = last_waiting;
  if (r.waiting != 0 && last_waiting <= t_lift) {
    r.through = last_waiting - t_ret;
    r.drain_share = static_cast<double>(r.waiting) / r.through / (s.capacity() - s.rate());
  } else {
    end = t_lift;
  }
  for (const logged_request_s &q : a.requests) {
    if (q.status == 200 && q.received >= t_ret && !(q.received - t_ret >= r.first_after))
      r.first_after = q.received - t_ret;
    if (q.received < t_ret || q.received > end) continue;
    ++r.answered;
    if (q.status == 503) ++r.busy;
  }
  if (!std::isnan(r.through) && r.first_after < r.through)
    r.drain_share_sent = static_cast<double>(r.waiting) / (r.through - r.first_after) / (s.capacity() - s.rate());
  return r;
}

std::string or_dash(double v, const char *format) { return std::isnan(v) ? "-" : fmt(format, v); }

int part_recovery(const options_s &o) {
  recovery_s s;
  if (o.quick) {
    s.warmup = 10;
    s.outage = 20;
    s.settle = 10;
    s.tail = 10;
    s.limit = 120;
  }
  recovery_result_s before = run_recovery(o, s, true), now = run_recovery(o, s, false);
  printf("Recovery of one host: %d values every %.0f s (%.0f a second), the collector refusing connections for "
         "%.0f s, then back with a capacity of %.0f events a second (1.5 x)\n\n",
         s.per_read, s.interval, s.rate(), s.outage, s.capacity());
  table_s t({"Measure", "before (StrictOrder true)", "new (defaults)", "goal"});
  auto both = [&](const std::string &what, auto cell, const std::string &goal) {
    t.add({what, cell(before), cell(now), goal});
  };
  both(fmt("wait of the values handed over from %.0f s after the return: p50 / p99 / max (intervals)", s.settle),
       [](const recovery_result_s &r) {
         return or_dash(r.wait_p50, "%.2f") + " / " + or_dash(r.wait_p99, "%.2f") + " / " + or_dash(r.wait_max, "%.2f");
       },
       "p99 at most 2");
  both("  values measured (hand-overs over s)", [](const recovery_result_s &r) { return fmt("%zu (%.0f s)", r.waits, r.window); }, "");
  both("first request taken after the return (s)", [](const recovery_result_s &r) { return or_dash(r.first_after, "%.1f"); }, "");
  both("events that waited at the return", [](const recovery_result_s &r) { return fmt("%llu", (unsigned long long)r.waiting); }, "");
  both("the last of them arrived after (s; the least possible)",
       [&](const recovery_result_s &r) {
         return (std::isnan(r.through) ? std::string("not through") : fmt("%.1f", r.through)) +
                fmt(" (%.1f)", static_cast<double>(r.waiting) / (s.capacity() - s.rate()));
       },
       "");
  both("their drain rate / the spare capacity", [](const recovery_result_s &r) { return or_dash(100 * r.drain_share, "%.0f%%"); },
       "90% or more");
  both("  the same from the first request taken",
       [](const recovery_result_s &r) { return or_dash(100 * r.drain_share_sent, "%.0f%%"); }, "");
  both("requests answered 503, from the return until they are through",
       [](const recovery_result_s &r) {
         return fmt("%.1f%% (%llu of %llu)", r.answered ? 100.0 * r.busy / r.answered : 0.0, (unsigned long long)r.busy,
                    (unsigned long long)r.answered);
       },
       "at most 5%");
  both("events lost / delivered twice (of those handed over)",
       [](const recovery_result_s &r) {
         return fmt("%llu / %llu (of %llu)", (unsigned long long)r.lost, (unsigned long long)r.twice, (unsigned long long)r.fed);
       },
       "0 / 0");
  t.print();
  double busy = now.answered ? 100.0 * now.busy / now.answered : 0;
  bool met = now.wait_p99 <= 2 && now.drain_share >= 0.9 && busy <= 5 && now.lost == 0 && now.twice == 0;
  printf("\nrecovery: p99 wait %.2f intervals (before %.2f), drain %.0f%% of the spare capacity (before %.0f%%), "
         "%.1f%% answered 503 (before %.1f%%), %llu lost, %llu twice: %s\n",
         now.wait_p99, before.wait_p99, 100 * now.drain_share, 100 * before.drain_share, busy,
         before.answered ? 100.0 * before.busy / before.answered : 0.0, (unsigned long long)now.lost,
         (unsigned long long)now.twice, met ? "every goal MET" : "a goal MISSED");
  return now.lost == 0 && now.twice == 0 ? 0 : 1;
}

// --- A one-hour backlog -------------------------------------------------

struct slow_s {
  int records = 3600, per_record = 430;  // an hour of one-second batches
  double limit = 1800;  // s for a drain at most
};

struct slow_result_s {
  double drain = NaN, rate = NaN;  // s, events a second
  double live_p99 = NaN;  // s
  uint64_t spooled = 0, lost = 0, twice = 0;
};

// The spool an hour of batches left: `records` records of `per_record`
// events of host "spool", numbered, in the plug-in's own format.
uint64_t fill_spool(const std::string &dir, const slow_s &s) {
  ws_spool_s *sp = ws_spool_open(dir.c_str(), 4ull << 30);
  if (sp == nullptr) die("cannot open a spool in " + dir);
  double start = std::floor(wall_now()) - s.records;
  uint64_t number = 0;
  std::string batch;
  for (int r = 0; r < s.records; ++r) {
    batch.clear();
    for (int i = 0; i < s.per_record; ++i)
      batch += fmt("{\"time\": %.2f, \"host\": \"spool\", \"event\": \"metric\", \"fields\": {\"metric_name\": "
                   "\"feed.gauge.v%d\", \"metric_type\": \"feed\", \"_value\": %llu, \"kernel_version\": "
                   "\"6.1.0-13-amd64\", \"os\": \"Debian GNU/Linux\", \"os_version\": \"12\"}}",
                   start + r, i, (unsigned long long)number++);
    ws_spool_loss_s loss;
    if (ws_spool_append(sp, batch.data(), batch.size(), static_cast<uint64_t>(s.per_record), loss) != 0 || loss.events != 0)
      die("cannot append to the spool in " + dir);
  }
  if (ws_spool_sync(sp) != 0) die("cannot sync the spool in " + dir);
  ws_spool_close(sp);
  return number;
}

slow_result_s run_slow(const options_s &o, const slow_s &s, bool before, int delay_ms) {
  std::string name = fmt("slow-%s-%dms", before ? "before" : "new", delay_ms);
  fprintf(stderr, "recovery_bench: %s\n", name.c_str());
  std::string dir = make_dir(o.work, name);
  std::string state = make_dir(dir, "state"), stop = dir + "/stop", spool = dir + "/spool";
  slow_result_s r;
  r.spooled = fill_spool(spool, s);

  collector_s c;
  c.start(o.collector, make_dir(dir, "collector"));
  if (delay_ms > 0) c.control(fmt("/control/slow?ms=%d&seconds=100000", delay_ms));
  daemon_conf_s conf;
  conf.dir = dir;
  conf.interval = 1;
  conf.plugins = {o.feed, o.write_vorlan};
  std::string block = vorlan_block(c.http_port(), before,
                                   fmt("  BatchSize %d\n  SpoolDirectory \"%s\"\n  SpoolLimit %llu\n", s.per_record,
                                       spool.c_str(), 4ull << 30));
  std::string own;
  if (o.own_values) {
    // A chain keeps them away from write_vorlan, whose every event the
    // benchmark counts.
    conf.plugins.push_back("/usr/lib/collectd/csv.so");
    conf.plugins.push_back("/usr/lib/collectd/match_regex.so");
    block.replace(block.find("ReportStats false"), 17, "ReportStats true");
    own = "LoadPlugin csv\n<Plugin csv>\n  DataDir \"" + make_dir(dir, "own") +
          "\"\n  StoreRates true\n</Plugin>\nLoadPlugin match_regex\n"
          "PostCacheChain \"bench\"\n<Chain \"bench\">\n  <Rule \"own_values_aside\">\n    <Match \"regex\">\n"
          "      Plugin \"^write_vorlan$\"\n    </Match>\n    <Target \"write\">\n      Plugin \"csv\"\n    </Target>\n"
          "    Target \"stop\"\n  </Rule>\n  <Target \"write\">\n    Plugin \"write_vorlan\"\n  </Target>\n</Chain>\n";
  }
  conf.body = "ReadThreads 1\nWriteThreads 1\n" + block + own + feed_block("live", s.per_record, state, stop);
  arrivals_s a(c.log_path());
  a.keep_requests = false;
  child_s d;
  double t0 = wall_now();
  start_daemon(d, conf);
  bool done = wait_until(
      [&] {
        a.read_new();
        auto id = a.find_host("spool");
        return id && a.per_host[*id].arrived >= r.spooled;
      },
      ms(static_cast<long>(s.limit * 1000)), ms(250));
  double t_end = wall_now();
  write_file(stop, "stop\n");
  if (!wait_until([&] { return read_fed(state).stopped; }, ms(15000))) die(name + ": the feed did not stop");
  long fed = read_fed(state).fed;
  if (!done) fprintf(stderr, "recovery_bench: %s: the spool was not through in %.0f s\n", name.c_str(), s.limit);
  c.control("/control/reset");
  wait_all_arrived(a, "live", fed, ms(120000));
  d.stop(SIGTERM, ms(30000));
  sleep_s(0.5);
  c.stop();
  a.read_new();

  r.twice = a.extra_copies();
  auto spool_id = a.find_host("spool"), live_id = a.find_host("live");
  double last = 0;
  if (spool_id) {
    const auto &ph = a.per_host[*spool_id];
    r.lost += r.spooled - ph.arrived;
    for (uint64_t n = 0; n < std::min<uint64_t>(r.spooled, ph.first.size()); ++n)
      if (ph.copies[n] != 0) last = std::max(last, ph.first[n]);
  } else {
    r.lost += r.spooled;
  }
  if (done && last > 0) {
    r.drain = last - t0;
    r.rate = static_cast<double>(r.spooled) / r.drain;
  }
  std::vector<double> live;
  if (live_id) {
    const auto &ph = a.per_host[*live_id];
    r.lost += static_cast<uint64_t>(fed) - std::min<uint64_t>(static_cast<uint64_t>(fed), ph.arrived);
    for (uint64_t n = 0; n < std::min<uint64_t>(static_cast<uint64_t>(fed), ph.first.size()); ++n)
      if (ph.copies[n] != 0 && ph.time[n] <= (done ? last : t_end)) live.push_back(ph.first[n] - ph.time[n]);
  } else {
    r.lost += static_cast<uint64_t>(fed);
  }
  r.live_p99 = quantile(live, 0.99);
  // Hundreds of MB a run; the request log stays when it shows a fault.
  std::error_code ec;
  std::filesystem::remove_all(spool, ec);
  if (r.lost == 0 && r.twice == 0 && !o.keep_logs) std::filesystem::remove(c.log_path(), ec);
  return r;
}

int part_slow(const options_s &o) {
  slow_s s;
  if (o.quick) {
    s.records = 360;
    s.limit = 300;
  }
  fake::reset();  // the spool's log lines go to the fake daemon
  const int delay = 50;
  slow_result_s b0 = run_slow(o, s, true, 0), n0 = run_slow(o, s, false, 0), b1 = run_slow(o, s, true, delay),
                n1 = run_slow(o, s, false, delay);
  printf("A one-hour backlog: a spool of %d one-second batches of %d events (%llu events), the daemon feeding %d "
         "values a second more\n\n",
         s.records, s.per_record, (unsigned long long)b0.spooled, s.per_record);
  table_s t({"Measure", "before (StrictOrder true)", "new (defaults)", "goal"});
  auto drain = [](const slow_result_s &r) {
    return std::isnan(r.drain) ? std::string("not through") : fmt("%.1f s, %.0f events/s", r.drain, r.rate);
  };
  t.add({"drain, collector answering at once", drain(b0), drain(n0), ""});
  t.add({fmt("drain, every request held %d ms", delay), drain(b1), drain(n1), ""});
  auto ratio = [](const slow_result_s &slow, const slow_result_s &fast) { return slow.rate / fast.rate; };
  t.add({"held rate / at-once rate", or_dash(100 * ratio(b1, b0), "%.0f%%"), or_dash(100 * ratio(n1, n0), "%.0f%%"),
         "80% or more"});
  t.add({"live values' wait during the drain, p99 (s): at once / held",
         or_dash(b0.live_p99, "%.1f") + " / " + or_dash(b1.live_p99, "%.1f"),
         or_dash(n0.live_p99, "%.1f") + " / " + or_dash(n1.live_p99, "%.1f"), ""});
  t.add({"events lost / delivered twice (both runs)",
         fmt("%llu / %llu", (unsigned long long)(b0.lost + b1.lost), (unsigned long long)(b0.twice + b1.twice)),
         fmt("%llu / %llu", (unsigned long long)(n0.lost + n1.lost), (unsigned long long)(n0.twice + n1.twice)), "0 / 0"});
  t.print();
  double r_new = ratio(n1, n0), r_before = ratio(b1, b0);
  printf("\nslow: with every request held %d ms the new sender drains at %.0f%% of its undelayed rate (before: %.0f%%; "
         "goal 80%% or more): %s; %llu lost, %llu twice\n",
         delay, 100 * r_new, 100 * r_before, r_new >= 0.8 ? "MET" : "MISSED",
         (unsigned long long)(n0.lost + n1.lost), (unsigned long long)(n0.twice + n1.twice));
  return n0.lost + n1.lost + n0.twice + n1.twice == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  options_s o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--part") o.part = next();
    else if (a == "--feed") o.feed = next();
    else if (a == "--write-vorlan") o.write_vorlan = next();
    else if (a == "--collector") o.collector = next();
    else if (a == "--work") o.work = next();
    else if (a == "--quick") o.quick = true;
    else if (a == "--keep-logs") o.keep_logs = true;
    else if (a == "--own-values") o.own_values = true;
    else die("unknown option " + a);
  }
  if ((o.part != "recovery" && o.part != "slow") || o.feed.empty() || o.write_vorlan.empty() || o.collector.empty() ||
      o.work.empty())
    die("usage: recovery_bench --part recovery|slow --feed SO --write-vorlan SO --collector PROGRAM --work DIR "
        "[--quick] [--keep-logs] [--own-values]");
  // The daemon runs in its BaseDir: every path it is given is absolute.
  o.work = std::filesystem::absolute(o.work).string();
  std::filesystem::create_directories(o.work);
  return o.part == "recovery" ? part_recovery(o) : part_slow(o);
}
