// The fleet simulator: thousands of write_vorlan senders on a virtual clock
// against one collector with a capacity, through an outage and the return.
// Each simulated host drives the sender's own decision unit (plan.h), the
// code the sender thread runs, with a model of what the sender does around
// it: a batch sealed once an interval, live until LiveWindow after its
// sealing, then backlog (on the spool); a live request carries one batch, a
// backlog request as many whole batches as the pace's room and BufferSize
// allow. The behaviour before lanes and budgets (one request at a time,
// oldest first, one batch a request, Retry-After obeyed to the
// millisecond, no budget) is the same unit with other settings.
//
// The collector: a bucket of `capacity` events a second that holds at most
// two seconds of them; a request is taken while the bucket is not in debt,
// and its events are taken from it (so one request may put it in debt);
// otherwise it is answered 503 with Retry-After, the whole seconds until
// the debt is paid (at least 1). Every answer comes after the latency.
// During the outage every request is refused at once.
//
// Usage: fleet_sim [--shape NAME]... [--hosts N] [--seed S] [--new-only]
//                  [--custom HOSTS,INTERVAL,EVENTS,OUTAGE,CAPACITY_X,LATENCY]
//                  [--tail SECONDS] [--figures];
// without --shape, every shape; --custom adds a shape of those figures
// (named "custom"), e.g. to stand beside a run of real daemons. Prints one
// table, the behaviour before beside the new one for each shape, then a
// line for the main shape. --tail: how long a run goes on once the backlog
// is cleared (300 s; the measures after the return cover it). --figures:
// instead of the table, one line a run for a program to read: "figures
// SHAPE before|new" and the measures as KEY=VALUE.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <string>
#include <vector>

#include "../src/write_vorlan/plan.h"

using namespace write_vorlan;

namespace {

constexpr double BUCKET_SECONDS = 2.0;  // what the collector holds of its capacity
constexpr double PEAK_WINDOW = 10.0;  // seconds over which the offered load is summed
constexpr double LAG_FROM = 30.0;  // lone hosts: lag of values handed over this long after the return

struct shape_s {
  const char *name;
  const char *what;
  double capacity_x;  // capacity / the steady rate of every host together
  double outage;  // seconds
  double latency;  // seconds, request to answer
  double stagger;  // each host's outage ends at a time spread over this many seconds
  size_t hosts;  // 0: --hosts
  double interval;  // seconds between batches
  uint32_t events;  // events a batch
  bool lone;  // one host: report the drain against the spare capacity, lag from LAG_FROM
};

// 100 value lists every 10 s per host; a lone host of about 430 a second,
// sealing a batch every 2 s (BatchSize 1024 seals at 2.4 s) or every second.
shape_s shapes[] = {
    {"main", "30 min outage, capacity 1.5x", 1.5, 1800, 0.005, 0, 0, 10, 100, false},
    {"tight", "capacity 1.1x", 1.1, 1800, 0.005, 0, 0, 10, 100, false},
    {"long", "6 h outage", 1.5, 6 * 3600, 0.005, 0, 0, 10, 100, false},
    {"far", "collector 200 ms away", 1.5, 1800, 0.2, 0, 0, 10, 100, false},
    {"staggered", "outages end over 10 min", 1.5, 1800, 0.005, 600, 0, 10, 100, false},
    {"lone", "5 min outage, capacity 1.5x", 1.5, 300, 0.005, 0, 1, 2, 860, true},
    {"lone-near", "1 h backlog, no limit", 1000, 3600, 0.005, 0, 1, 1, 430, true},
    {"lone-far", "1 h backlog, no limit, 50 ms away", 1000, 3600, 0.05, 0, 1, 1, 430, true},
    {"custom", "as --custom says", 1.5, 300, 0.005, 0, 50, 10, 100, false},  // last: --custom fills it
};

struct params_s {
  size_t hosts = 2000;
  double event_bytes = 300;
  double buffer = 1048576;  // BufferSize
  double memory_limit = 64.0 * 1048576;  // QueueLimit
  double spool_limit = 256.0 * 1048576;  // SpoolLimit
  double live_window = WS_LIVE_WINDOW_DEFAULT;
  double retry_max = 30;
  double warmup = 120;  // seconds before the outage
  double tail = 300;  // seconds the run goes on once the backlog is cleared
  uint64_t seed = 1;
};

struct batch_s {
  uint64_t id;
  uint32_t events;
  double sealed;
  double failed_at;  // when a send of it last failed; 0: never
};

struct request_s {
  size_t host = 0, link = 0;
  ws_lane_e lane = ws_lane_e::live;
  double sent = 0;
  double retry_after = 0;  // the collector's verdict: 0 taken, else 503 with it
  bool refused_conn = false;
  std::vector<batch_s> batches;
  uint32_t events = 0;
};

enum kind_e { seal, wake, answer };
struct ev_s {
  double t;
  kind_e kind;
  size_t host;
  size_t request;
  bool operator>(const ev_s &o) const { return t > o.t; }
};

struct host_s {
  ws_plan_s plan;
  std::deque<batch_s> live, backlog;  // oldest first
  double backlog_bytes = 0;
  double outage_end = 0;
  double wake_at = INFINITY;
};

struct result_s {
  double peak_offered = 0;  // the most offered in a window, / capacity
  double attempts_per_batch = 0;
  double cleared = NAN;  // seconds from the return until every older batch is delivered
  double least = 0;  // what waited at the return / the spare capacity
  double drain_rate = 0;  // events a second of the older batches, return to cleared
  double lag_p99 = 0;  // intervals
  double refused_share = 0;  // of the requests after the return, answered 503
  uint64_t lost = 0;
};

class sim_s {
 public:
  sim_s(const params_s &pp, const shape_s &sh, bool before) : p(pp), shape(sh), old(before) {
    if (sh.hosts != 0) p.hosts = sh.hosts;
    if (sh.lone && sh.outage >= 3600) p.spool_limit = 4.0 * 1073741824;  // an hour of a busy host
  }
  result_s run();

 private:
  params_s p;
  const shape_s shape;
  const bool old;
  std::vector<host_s> hosts;
  std::priority_queue<ev_s, std::vector<ev_s>, std::greater<ev_s>> events;
  std::vector<request_s> requests;
  std::vector<size_t> free_requests;
  uint64_t next_id = 1, rng = 1;
  double capacity = 0, tokens = 0, tokens_at = 0;
  double outage_start = 0, outage_end = 0, now_ = 0;
  // Measures.
  std::vector<double> offered;  // events per window from the return
  uint64_t batch_attempts = 0, batches_done = 0, busy_answers = 0, answers_after = 0, lost = 0;
  uint64_t pre_sealed = 0, pre_done = 0;  // batches sealed before the return; delivered or lost
  double pre_events = 0, pre_done_events = 0, backlog_events = 0, cleared_at = 0;
  std::vector<double> lags;

  void push(double t, kind_e k, size_t h, size_t r = 0) { events.push({t, k, h, r}); }
  bool in_outage(const host_s &h, double t) const { return t >= outage_start && t < h.outage_end; }

  void pre_gone(const batch_s &b) {
    ++pre_done;
    pre_done_events += b.events;
    if (pre_done == pre_sealed && now_ >= outage_end && cleared_at == 0) cleared_at = now_;
  }

  void on_seal(size_t hi, double now) {
    host_s &h = hosts[hi];
    batch_s b{next_id++, shape.events, now, 0};
    if (now < outage_end) {
      ++pre_sealed;
      pre_events += b.events;
    }
    // Before lanes everything was one queue, oldest first.
    if (old) add_backlog(h, b);
    else h.live.push_back(b);
    push(now + shape.interval, seal, hi);
    pump(hi, now);
  }

  void add_backlog(host_s &h, const batch_s &b) {
    auto at = std::upper_bound(h.backlog.begin(), h.backlog.end(), b.id,
                               [](uint64_t id, const batch_s &x) { return id < x.id; });
    h.backlog.insert(at, b);
    h.backlog_bytes += b.events * p.event_bytes;
    while (h.backlog_bytes > p.memory_limit + p.spool_limit && !h.backlog.empty()) {
      const batch_s &o = h.backlog.front();
      lost += o.events;
      h.backlog_bytes -= o.events * p.event_bytes;
      if (o.sealed < outage_end) pre_gone(o);
      h.backlog.pop_front();
    }
  }

  size_t new_request() {
    if (!free_requests.empty()) {
      size_t r = free_requests.back();
      free_requests.pop_back();
      requests[r] = request_s{};
      return r;
    }
    requests.emplace_back();
    return requests.size() - 1;
  }

  void pump(size_t hi, double now) {
    host_s &h = hosts[hi];
    for (;;) {
      while (!old && !h.live.empty() && now - h.live.front().sealed >= p.live_window) {
        add_backlog(h, h.live.front());
        h.live.pop_front();
      }
      ws_ready_s ready;
      ready.live = h.live.size();
      ready.live_failed_at = h.live.empty() ? 0 : h.live.front().failed_at;
      ready.backlog = !h.backlog.empty();
      ready.backlog_failed_at = h.backlog.empty() ? 0 : h.backlog.front().failed_at;
      ready.backlog_events = h.backlog.empty() ? 0 : h.backlog.front().events;
      ready.input_rate = shape.events / shape.interval;
      ws_step_s step = ws_plan_next(h.plan, now, ready);
      if (step.what == ws_step_s::wait) {
        if (std::isfinite(step.until) && step.until < h.wake_at) {
          h.wake_at = step.until;
          push(step.until, wake, hi);
        }
        return;
      }
      size_t ri = new_request();
      request_s &r = requests[ri];
      r.host = hi;
      r.link = step.collector;
      r.lane = step.lane;
      r.sent = now;
      bool retry = false;
      std::deque<batch_s> &q = step.lane == ws_lane_e::live ? h.live : h.backlog;
      double bytes = 0;
      while (!q.empty()) {
        const batch_s &b = q.front();
        double b_bytes = b.events * p.event_bytes;
        if (!r.batches.empty() && (r.events + b.events - r.batches.front().events > step.room || bytes + b_bytes > p.buffer))
          break;
        r.batches.push_back(b);
        r.events += b.events;
        bytes += b_bytes;
        retry = retry || ws_plan_is_retry(now, b.failed_at);
        if (step.lane == ws_lane_e::backlog) h.backlog_bytes -= b_bytes;
        q.pop_front();
      }
      ws_plan_sent(h.plan, now, step.collector, step.lane, r.events, retry);
      if (now >= outage_end) batch_attempts += r.batches.size();
      arrive(ri, now);
    }
  }

  // The request reaches the collector half its latency later; the answer
  // comes after the other half.
  void arrive(size_t ri, double now) {
    request_s &r = requests[ri];
    double at = now + shape.latency / 2;
    r.refused_conn = in_outage(hosts[r.host], at);
    if (at >= outage_end) {
      auto w = static_cast<size_t>((at - outage_end) / PEAK_WINDOW);
      if (w >= offered.size()) offered.resize(w + 1, 0);
      offered[w] += r.events;
    }
    if (!r.refused_conn) {
      tokens = std::min(tokens + (at - tokens_at) * capacity, BUCKET_SECONDS * capacity);
      tokens_at = at;
      if (tokens >= 0) tokens -= r.events;
      else r.retry_after = std::max(1.0, std::ceil(-tokens / capacity));
    }
    push(now + shape.latency, answer, r.host, ri);
  }

  void on_answer(size_t hi, size_t ri, double now) {
    host_s &h = hosts[hi];
    request_s &r = requests[ri];
    ws_answer_s a;
    a.sent_at = r.sent;
    if (now >= outage_end) ++answers_after;
    if (r.refused_conn) {
      a.kind = ws_answer_e::failed;
    } else if (r.retry_after == 0) {
      a.kind = ws_answer_e::ok;
      a.events = r.events;
    } else {
      a.kind = ws_answer_e::busy;
      a.retry_after = r.retry_after;
      if (now >= outage_end) ++busy_answers;
    }
    ws_plan_answer(h.plan, now, r.link, a, now - r.sent);
    if (a.kind == ws_answer_e::ok) {
      for (const batch_s &b : r.batches) {
        if (r.sent >= outage_end) ++batches_done;
        if (b.sealed < outage_end) pre_gone(b);
        // The oldest value of a batch was handed over an interval before its sealing.
        double from = h.outage_end + (shape.lone ? LAG_FROM : 0);
        if (b.sealed >= from) lags.push_back((now - (b.sealed - shape.interval)) / shape.interval);
      }
    } else {
      for (batch_s b : r.batches) {
        b.failed_at = now;
        if (r.lane == ws_lane_e::live && !old) {
          auto at = std::upper_bound(h.live.begin(), h.live.end(), b.id,
                                     [](uint64_t id, const batch_s &x) { return id < x.id; });
          h.live.insert(at, b);
        } else {
          add_backlog(h, b);
        }
      }
    }
    free_requests.push_back(ri);
    pump(hi, now);
  }
};

result_s sim_s::run() {
  rng = p.seed * 0x9E3779B97F4A7C15ULL + (old ? 7 : 13);
  capacity = shape.capacity_x * static_cast<double>(p.hosts) * shape.events / shape.interval;
  tokens = BUCKET_SECONDS * capacity;
  outage_start = p.warmup;
  outage_end = outage_start + shape.outage;
  hosts.resize(p.hosts);
  ws_plan_settings_s set;
  set.retry_max = p.retry_max;
  if (old) {
    set.strict = true;
    set.spread_retry_after = false;
    set.budget = false;
  }
  for (size_t i = 0; i < p.hosts; ++i) {
    host_s &h = hosts[i];
    ws_plan_init(h.plan, set, 1, p.seed * 1000003 + i * 7919 + (old ? 1 : 2), 0);
    h.outage_end = outage_end + ws_random_unit(rng) * shape.stagger;
    push(ws_random_unit(rng) * shape.interval, seal, i);
  }
  double stop_at = INFINITY;
  bool returned = false;
  while (!events.empty()) {
    ev_s e = events.top();
    events.pop();
    double now = now_ = e.t;
    if (!returned && now >= outage_end) {
      returned = true;
      backlog_events = pre_events - pre_done_events;
      double spare = capacity - static_cast<double>(p.hosts) * shape.events / shape.interval;
      stop_at = outage_end + shape.stagger + std::max(8 * backlog_events / spare, 900.0);
    }
    if (now > stop_at || (cleared_at != 0 && now > std::max(cleared_at, outage_end + shape.stagger) + p.tail)) break;
    switch (e.kind) {
      case seal:
        on_seal(e.host, now);
        break;
      case wake:
        if (now >= hosts[e.host].wake_at) hosts[e.host].wake_at = INFINITY;
        pump(e.host, now);
        break;
      case answer:
        on_answer(e.host, e.request, now);
        break;
    }
  }
  result_s res;
  double spare = capacity - static_cast<double>(p.hosts) * shape.events / shape.interval;
  res.least = backlog_events / spare;
  if (cleared_at != 0) {
    res.cleared = cleared_at - outage_end;
    res.drain_rate = backlog_events / res.cleared;
  }
  for (double o : offered) res.peak_offered = std::max(res.peak_offered, o / (capacity * PEAK_WINDOW));
  res.attempts_per_batch = batches_done != 0 ? static_cast<double>(batch_attempts) / static_cast<double>(batches_done) : NAN;
  if (!lags.empty()) {
    auto k = static_cast<size_t>(0.99 * static_cast<double>(lags.size()));
    std::nth_element(lags.begin(), lags.begin() + static_cast<long>(k), lags.end());
    res.lag_p99 = lags[k];
  }
  res.refused_share = answers_after != 0 ? static_cast<double>(busy_answers) / static_cast<double>(answers_after) : 0;
  res.lost = lost;
  return res;
}

}  // namespace

int main(int argc, char **argv) {
  params_s p;
  bool new_only = false, figures = false;
  std::vector<std::string> want;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "fleet_sim: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--shape") want.emplace_back(value());
    else if (a == "--hosts") p.hosts = strtoul(value(), nullptr, 10);
    else if (a == "--seed") p.seed = strtoull(value(), nullptr, 10);
    else if (a == "--new-only") new_only = true;
    else if (a == "--figures") figures = true;
    else if (a == "--tail") {
      p.tail = strtod(value(), nullptr);
      if (!(p.tail >= 0)) {
        fprintf(stderr, "fleet_sim: --tail wants seconds, 0 or more\n");
        return 2;
      }
    }
    else if (a == "--custom") {
      shape_s &c = shapes[std::size(shapes) - 1];
      unsigned long hosts = 0;
      unsigned events = 0;
      if (sscanf(value(), "%lu,%lf,%u,%lf,%lf,%lf", &hosts, &c.interval, &events, &c.outage, &c.capacity_x,
                 &c.latency) != 6 || hosts == 0 || events == 0 || c.interval <= 0 || c.outage <= 0 ||
          c.capacity_x <= 1) {
        fprintf(stderr, "fleet_sim: --custom HOSTS,INTERVAL,EVENTS,OUTAGE,CAPACITY_X,LATENCY (capacity above 1)\n");
        return 2;
      }
      c.hosts = hosts;
      c.events = events;
      want.emplace_back("custom");
    }
    else {
      fprintf(stderr, "usage: fleet_sim [--shape NAME]... [--hosts N] [--seed S] [--new-only] [--custom "
                      "HOSTS,INTERVAL,EVENTS,OUTAGE,CAPACITY_X,LATENCY] [--tail SECONDS] [--figures]\nshapes:");
      for (const shape_s &sh : shapes) fprintf(stderr, " %s", sh.name);
      fprintf(stderr, "\n");
      return 2;
    }
  }
  if (want.empty())  // every shape but the custom one
    for (const shape_s &sh : shapes)
      if (strcmp(sh.name, "custom") != 0) want.emplace_back(sh.name);
  for (const std::string &w : want)
    if (std::none_of(std::begin(shapes), std::end(shapes), [&](const shape_s &sh) { return w == sh.name; })) {
      fprintf(stderr, "fleet_sim: no shape %s\n", w.c_str());
      return 2;
    }
  if (!figures) {
    printf("%-42s %-6s | %12s | %13s | %20s | %13s | %9s | %6s\n", "shape", "", "peak offered", "attempts per",
           "backlog cleared in", "live lag p99", "answered", "events");
    printf("%-42s %-6s | %12s | %13s | %20s | %13s | %9s | %6s\n", "", "", "/ capacity", "delivered batch",
           "x least (least)", "(intervals)", "503", "lost");
  }
  result_s main_new{};
  bool have_main = false;
  for (const shape_s &sh : shapes) {
    if (std::find(want.begin(), want.end(), sh.name) == want.end()) continue;
    for (bool old : {true, false}) {
      if (old && new_only) continue;
      sim_s s(p, sh, old);
      result_s r = s.run();
      if (figures) {
        printf("figures %s %s peak=%.4f attempts=%.4f cleared=%.3f least=%.3f lag_p99=%.3f busy=%.5f lost=%" PRIu64 "\n",
               sh.name, old ? "before" : "new", r.peak_offered, r.attempts_per_batch, r.cleared, r.least, r.lag_p99,
               r.refused_share, r.lost);
        fflush(stdout);
        continue;
      }
      char cleared[40];
      if (std::isnan(r.cleared)) snprintf(cleared, sizeof(cleared), "not cleared");
      else if (sh.lone && sh.capacity_x > 100) snprintf(cleared, sizeof(cleared), "%.0f s, %.0f ev/s", r.cleared, r.drain_rate);
      else snprintf(cleared, sizeof(cleared), "%.2f (%.0f s)", r.cleared / r.least, r.least);
      char what[64];
      snprintf(what, sizeof(what), "%zu host%s, %s", sh.hosts != 0 ? sh.hosts : p.hosts,
               (sh.hosts != 0 ? sh.hosts : p.hosts) == 1 ? "" : "s", sh.what);
      printf("%-42s %-6s | %11.2fx | %15.2f | %20s | %13.1f | %8.1f%% | %6" PRIu64 "\n", old ? what : "",
             old ? "before" : "new", r.peak_offered, r.attempts_per_batch, cleared, r.lag_p99, 100 * r.refused_share, r.lost);
      fflush(stdout);
      if (!old && strcmp(sh.name, "main") == 0) {
        main_new = r;
        have_main = true;
      }
    }
  }
  if (have_main && !figures)
    printf("fleet: peak offered %.2fx capacity, %.2f attempts per delivered batch, backlog cleared in %.2fx the least "
           "possible, live lag p99 %.1f intervals, %" PRIu64 " events lost\n",
           main_new.peak_offered, main_new.attempts_per_batch, main_new.cleared / main_new.least, main_new.lag_p99,
           main_new.lost);
  return 0;
}
