// The sender's decisions (plan.h): lanes, limits, pace, back-off and the
// retry budget. Pure: the clock and the answers are arguments. The figures
// below were chosen with the fleet simulator (bench/fleet_sim.cpp), which
// prints what they come to for a fleet and for a lone writer.
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace write_vorlan {

namespace {

constexpr double WS_NEVER = std::numeric_limits<double>::infinity();
// Latency holds while an answer takes at most twice the least seen lately,
// plus this much (a loopback collector's latency is all noise).
constexpr double WS_RTT_SLACK = 0.05;
constexpr double WS_RTT_EPOCH = 30.0;  // the least latency is forgotten after two of these
constexpr double WS_LIMIT_CUT_LATENCY = 0.7;
constexpr double WS_LIMIT_CUT_BUSY = 0.5;
// The pace (see plan.h). Times are in batches' worth of the writers' rate.
constexpr double WS_PACE_FLOOR = 1.0;  // events a second, whatever the writers' rate
constexpr double WS_PACE_PROBE_START = 0.5;  // what the backlog gets at first, of the writers' rate
constexpr double WS_PACE_PROBE_DOUBLING = 3.0;  // batches' worth
constexpr double WS_PACE_CUT = 0.9;  // of what the collector took lately
constexpr double WS_PACE_GROWTH = 0.01;  // of the writers' rate, per batch's worth
constexpr double WS_PACE_GROWTH_TAU = 12.0;  // batches' worth after a cut at which growth has doubled
constexpr double WS_PACE_BURST = 1.0;  // seconds of pace the room holds; older debt is forgiven
// At a start or a return the backlog may send this many seconds of the
// writers' rate at once: a short outage's backlog goes out at once.
constexpr double WS_PACE_GRACE = 10.0;
constexpr double WS_AWAY_AFTER = 4;  // batches' worth of time a full collector took nothing in: it is away
constexpr double WS_LIVE_SPACING = 2.0;  // live batches may go at twice the writers' rate
constexpr double WS_BATCH_TIME_MIN = 0.1, WS_BATCH_TIME_MAX = 60.0;

double slot_length() noexcept { return WS_BUDGET_WINDOW / static_cast<double>(WS_BUDGET_SLOTS); }

// Moves the budget's ring to the slot of `now`, emptying those passed.
void budget_at(ws_budget_s &b, double now) noexcept {
  auto slot = static_cast<int64_t>(std::floor(now / slot_length()));
  if (b.slot < 0 || slot - b.slot >= static_cast<int64_t>(WS_BUDGET_SLOTS)) {
    std::fill(std::begin(b.ok), std::end(b.ok), 0.0);
    std::fill(std::begin(b.retries), std::end(b.retries), 0.0);
  } else {
    for (int64_t s = b.slot + 1; s <= slot; ++s) {
      b.ok[s % WS_BUDGET_SLOTS] = 0;
      b.retries[s % WS_BUDGET_SLOTS] = 0;
    }
  }
  if (slot > b.slot) b.slot = slot;
}

bool budget_allows(ws_plan_s &p, double now) noexcept {
  if (!p.set.budget) return true;
  // With nothing in flight, a retry is the back-off's probe, which the
  // back-off (or the collector's Retry-After) bounds already.
  if (ws_plan_in_flight(p) == 0) return true;
  budget_at(p.budget, now);
  double ok = 0, retries = 0;
  for (size_t s = 0; s < WS_BUDGET_SLOTS; ++s) {
    ok += p.budget.ok[s];
    retries += p.budget.retries[s];
  }
  return retries < WS_BUDGET_SHARE * ok + WS_BUDGET_FLOOR;
}

// Events the link took per second over the last seconds since it came back
// (at least one second's worth of time), or over the last `seconds`.
double took_rate(const ws_link_s &l, double now, size_t seconds = WS_RATE_SLOTS) noexcept {
  auto sec = static_cast<int64_t>(std::floor(now));
  double sum = 0;
  for (size_t k = 0; k < std::min(seconds, WS_RATE_SLOTS); ++k) {
    int64_t s = sec - static_cast<int64_t>(k);
    if (s < 0 || s > l.rate_sec || l.rate_sec - s >= static_cast<int64_t>(WS_RATE_SLOTS)) continue;
    sum += l.rate[s % WS_RATE_SLOTS];
  }
  return sum / std::clamp(now - l.up_since, 1.0, static_cast<double>(WS_RATE_SLOTS));
}

void count_took(ws_link_s &l, double now, uint64_t events) noexcept {
  auto sec = static_cast<int64_t>(std::floor(now));
  if (l.rate_sec < 0 || sec - l.rate_sec >= static_cast<int64_t>(WS_RATE_SLOTS)) {
    std::fill(std::begin(l.rate), std::end(l.rate), 0.0);
  } else {
    for (int64_t s = l.rate_sec + 1; s <= sec; ++s) l.rate[s % WS_RATE_SLOTS] = 0;
  }
  if (sec > l.rate_sec) l.rate_sec = sec;
  l.rate[sec % WS_RATE_SLOTS] += static_cast<double>(events);
}

// A pace below the writers' own rate would only hold the backlog back for
// ever: new live batches go whatever it says.
double pace_floor(const ws_link_s &l) noexcept { return std::max(l.input_rate, WS_PACE_FLOOR); }

double batch_time(const ws_link_s &l) noexcept {
  return std::clamp(l.batch_events / pace_floor(l), WS_BATCH_TIME_MIN, WS_BATCH_TIME_MAX);
}

// The room grows with time up to a second of pace, or the batch that waits
// for it when that is larger (a grace given at the start is kept).
void refill(ws_link_s &l, double now, double waiting = 0) noexcept {
  if (l.pace <= 0) return;
  double cap = std::max({l.pace * WS_PACE_BURST, waiting, l.tokens});
  if (l.tokens < cap) l.tokens = std::min(l.tokens + (now - l.tokens_at) * l.pace, cap);
  l.tokens_at = now;
}

// `waiting`: events of the backlog's oldest batch, which may go at once
// whatever the writers' rate (a quiet host just started, say).
void start_pace(ws_link_s &l, double now, double waiting) noexcept {
  l.pace = pace_floor(l) * (1 + WS_PACE_PROBE_START);
  l.rate_sec = -1;  // what it took before counts no more
  l.probing = true;
  l.tokens = std::max(pace_floor(l) * WS_PACE_GRACE, waiting);
  l.tokens_at = l.grown_at = now;
}

void grow_pace(ws_link_s &l, double now) noexcept {
  if (l.pace <= 0) return;
  refill(l, now);
  double dt = now - l.grown_at, batch = batch_time(l), floor = pace_floor(l);
  double grown;
  if (l.probing) {  // what the backlog gets beyond the writers' rate doubles
    double extra = std::max(l.pace - floor, WS_PACE_PROBE_START * floor);
    grown = floor + extra * std::exp2(dt / (WS_PACE_PROBE_DOUBLING * batch));
  } else {
    double since = (now - l.cut_at) / (WS_PACE_GROWTH_TAU * batch);
    grown = l.pace + WS_PACE_GROWTH * (1 + since * since) * floor * dt / batch;
  }
  l.pace = std::max(l.pace, grown);
  l.grown_at = now;
}

void track_latency(ws_link_s &l, double now, double latency) noexcept {
  if (now - l.rtt_epoch > WS_RTT_EPOCH) {  // a windowed minimum: this epoch's and the last one's
    l.rtt_min = l.rtt_min_next;
    l.rtt_min_next = 0;
    l.rtt_epoch = now;
  }
  if (l.rtt_min_next == 0 || latency < l.rtt_min_next) l.rtt_min_next = latency;
  if (l.rtt_min == 0 || latency < l.rtt_min) l.rtt_min = latency;
  l.srtt = l.srtt == 0 ? latency : 0.875 * l.srtt + 0.125 * latency;
}

bool one_at_a_time(const ws_plan_s &p) noexcept { return p.set.strict || p.set.udp; }

double cap_of(const ws_plan_s &p) noexcept {
  if (one_at_a_time(p)) return 1;
  return std::clamp(static_cast<double>(p.set.max_in_flight), 1.0, static_cast<double>(WS_IN_FLIGHT_MAX));
}

// One more step of the back-off per round of requests: the answers to
// requests sent before the last failure add none.
void failed_round(ws_link_s &l, double now, double sent_at) noexcept {
  if (sent_at > l.failed_at || l.failures == 0) ++l.failures;
  l.failed_at = now;
}

// The collector that takes the next request of `lane`, or -1 (and `until`
// lowered to when one may).
// `paced`: whether what `until` holds now is the pace's.
long pick(ws_plan_s &p, double now, ws_lane_e lane, const ws_ready_s &ready, bool draining, double &until,
          bool &paced) noexcept {
  size_t n = p.links.size();
  size_t start = p.set.round_robin && n != 0 ? p.turn % n : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    ws_link_s &l = p.links[i];
    if (draining ? l.drain_failed : l.retry_at > now) {
      if (!draining && l.retry_at < until) {
        until = l.retry_at;
        paced = false;
      }
      continue;  // backed off: the next one, if any, takes it
    }
    // A well collector: with failover it takes everything, so when it has
    // no room the request waits for it.
    double room = std::floor(l.limit);
    // The backlog leaves one request of the limit to live batches, so that
    // a new batch goes out at once.
    if (lane == ws_lane_e::backlog && room >= 2 && !draining) room -= 1;
    bool free = l.in_flight < room;
    if (free && !draining && !one_at_a_time(p)) {
      double waiting = lane == ws_lane_e::backlog ? static_cast<double>(ready.backlog_events) : 0;
      if (l.pace <= 0) start_pace(l, now, waiting);
      refill(l, now, waiting);
      // Live batches are spaced only once the collector said it is full and
      // the pace is spent: a crowd of them (after a wait) then goes out
      // spread instead of at once into a full collector.
      double at = lane == ws_lane_e::backlog ? now + (waiting - l.tokens) / l.pace
                  : !l.probing && l.tokens < 0 ? l.live_at
                                               : now;
      if (at > now) {
        at = std::max(at, now + 0.001);
        if (at < until) {
          until = at;
          paced = true;
        }
        free = false;
      }
    }
    if (free) return static_cast<long>(i);
    if (!p.set.round_robin) return -1;
  }
  return -1;
}

}  // namespace

// xorshift64*: the jitter needs spread, not secrecy.
double ws_random_unit(uint64_t &state) noexcept {
  if (state == 0) state = 0x9E3779B97F4A7C15ULL;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
}

double ws_backoff_delay(unsigned failures, double cap, uint64_t &rng) noexcept {
  double ceiling = WS_BACKOFF_FIRST * std::ldexp(1.0, static_cast<int>(std::min(failures, 32u)) - 1);
  ceiling = std::max(std::min(ceiling, cap), WS_BACKOFF_FLOOR);
  // Full jitter: hosts that lost the collector together do not come back
  // together.
  return std::max(ceiling * ws_random_unit(rng), WS_BACKOFF_FLOOR);
}

void ws_plan_init(ws_plan_s &p, const ws_plan_settings_s &set, size_t collectors, uint64_t seed, double now) {
  p.set = set;
  p.links.assign(collectors, ws_link_s{});
  for (ws_link_s &l : p.links) l.up_since = l.rtt_epoch = now;
  p.budget = ws_budget_s{};
  p.turn = 0;
  p.rng = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
}

unsigned ws_plan_in_flight(const ws_plan_s &p) noexcept {
  unsigned n = 0;
  for (const ws_link_s &l : p.links) n += l.in_flight;
  return n;
}

void ws_plan_drain_begins(ws_plan_s &p, double now) noexcept {
  for (ws_link_s &l : p.links) l.drain_failed = l.failures != 0 && l.retry_at > now;
}

ws_step_s ws_plan_next(ws_plan_s &p, double now, const ws_ready_s &ready, bool draining) noexcept {
  ws_step_s step;
  step.until = WS_NEVER;
  if (one_at_a_time(p) && ws_plan_in_flight(p) != 0) return step;  // its answer wakes the sender
  bool paced = false;
  for (ws_link_s &l : p.links) l.input_rate = ready.input_rate;
  for (ws_lane_e lane : {ws_lane_e::live, ws_lane_e::backlog}) {
    bool waiting = lane == ws_lane_e::live ? ready.live != 0 : ready.backlog;
    if (!waiting) continue;
    double failed_at = lane == ws_lane_e::live ? ready.live_failed_at : ready.backlog_failed_at;
    if (ws_plan_is_retry(now, failed_at) && !draining && !budget_allows(p, now)) {
      double at = (std::floor(now / slot_length()) + 1) * slot_length();
      if (at < step.until) {
        step.until = at;
        paced = false;
      }
      continue;  // waits, in order; the other lane may go
    }
    long i = pick(p, now, lane, ready, draining, step.until, paced);
    if (i < 0) continue;
    const ws_link_s &l = p.links[static_cast<size_t>(i)];
    step.what = ws_step_s::send;
    step.lane = lane;
    step.collector = static_cast<size_t>(i);
    if (one_at_a_time(p)) step.room = 0;
    else if (lane == ws_lane_e::backlog && !draining)
      step.room = std::max(l.tokens - static_cast<double>(ready.backlog_events), 0.0);
    else step.room = lane == ws_lane_e::backlog ? WS_NEVER : 0;
    return step;
  }
  // Whether what comes first is the pace (an answer may come sooner).
  step.paced = paced;
  return step;
}

void ws_plan_sent(ws_plan_s &p, double now, size_t collector, ws_lane_e lane, uint64_t events, bool retry) noexcept {
  ws_link_s &l = p.links[collector];
  ++l.in_flight;
  auto e = static_cast<double>(events);
  if (lane == ws_lane_e::live) l.batch_events = l.batch_events == 0 ? e : 0.9 * l.batch_events + 0.1 * e;
  if (l.pace > 0) {
    refill(l, now);
    l.tokens = std::max(l.tokens, -l.pace * WS_PACE_BURST) - e;  // live batches take from it too
    if (lane == ws_lane_e::live) l.live_at = now + e / std::max(l.pace, WS_LIVE_SPACING * pace_floor(l));
  }
  // A retry with nothing else in flight is the back-off's probe: neither
  // bounded by the budget nor counted against it.
  if (retry && ws_plan_in_flight(p) > 1) {
    budget_at(p.budget, now);
    p.budget.retries[p.budget.slot % WS_BUDGET_SLOTS] += 1;
  }
  if (p.set.round_robin) p.turn = collector + 1;
}

void ws_plan_answer(ws_plan_s &p, double now, size_t collector, const ws_answer_s &a, double latency) noexcept {
  ws_link_s &l = p.links[collector];
  if (l.in_flight > 0) --l.in_flight;
  const double cap = cap_of(p);
  const bool fresh = a.sent_at > l.cut_at;  // sent after the last cut: its news is new
  switch (a.kind) {
    case ws_answer_e::ok:
    case ws_answer_e::refused: {
      budget_at(p.budget, now);
      p.budget.ok[p.budget.slot % WS_BUDGET_SLOTS] += 1;
      count_took(l, now, a.events);
      track_latency(l, now, latency);
      if (l.down) {  // back after an outage: the pace and the limit start afresh
        l.down = false;
        l.up_since = now;
        l.pace = 0;
        l.ssthresh = 0;
      }
      l.failures = 0;
      l.retry_at = 0;
      bool rising = l.rtt_min > 0 && latency > 2 * l.rtt_min + WS_RTT_SLACK;
      if (rising) {
        if (fresh) {
          l.limit = std::max(1.0, l.limit * WS_LIMIT_CUT_LATENCY);
          l.ssthresh = l.limit;
          l.cut_at = now;
        }
      } else if (l.ssthresh == 0 || l.limit < l.ssthresh) {
        l.limit = std::min(l.limit + 1, cap);
      } else {
        l.limit = std::min(l.limit + 1 / l.limit, cap);
      }
      grow_pace(l, now);
      break;
    }
    case ws_answer_e::busy: {
      // Full and taking nothing at all lately: not short of room but away
      // (a 503 of maintenance, say): an outage, after which the pace starts
      // afresh.
      auto away_after = static_cast<size_t>(std::clamp(WS_AWAY_AFTER * batch_time(l), 8.0, double(WS_RATE_SLOTS)));
      if (took_rate(l, now, away_after) == 0) l.down = true;
      if (fresh) {
        l.limit = std::max(1.0, l.limit * WS_LIMIT_CUT_BUSY);
        l.ssthresh = l.limit;
        if (l.pace > 0) {
          double took = took_rate(l, now);
          l.pace = std::max(WS_PACE_CUT * (took > 0 ? took : l.pace), pace_floor(l));
          l.probing = false;
          l.tokens = std::min(l.tokens, 0.0);
          l.tokens_at = l.grown_at = now;
        }
        l.cut_at = now;
      }
      failed_round(l, now, a.sent_at);
      double delay;
      if (a.retry_after > 0) {
        delay = std::min(a.retry_after, WS_RETRY_AFTER_CAP);
        if (p.set.spread_retry_after) delay *= 1 + WS_RETRY_AFTER_SPREAD * ws_random_unit(p.rng);
      } else {
        delay = ws_backoff_delay(l.failures, p.set.retry_max, p.rng);
      }
      l.retry_at = std::max(l.retry_at, now + delay);
      break;
    }
    case ws_answer_e::failed:
    case ws_answer_e::timed_out:
      failed_round(l, now, a.sent_at);
      l.down = true;
      if (fresh) {
        l.ssthresh = std::max(1.0, l.limit / 2);
        l.limit = 1;
        l.cut_at = now;
      }
      l.retry_at = std::max(l.retry_at, now + ws_backoff_delay(l.failures, p.set.retry_max, p.rng));
      break;
    case ws_answer_e::token_refused:
      failed_round(l, now, a.sent_at);
      if (fresh) {  // one request at a time until it takes one again
        l.ssthresh = std::max(1.0, l.limit / 2);
        l.limit = 1;
        l.cut_at = now;
      }
      l.retry_at = std::max(l.retry_at, now + p.set.retry_max);  // a new token takes a person
      break;
  }
  // Read only while draining: a collector that failed once is tried no more.
  if (a.kind != ws_answer_e::ok && a.kind != ws_answer_e::refused) l.drain_failed = true;
}

}  // namespace write_vorlan
