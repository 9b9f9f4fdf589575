// The sender's decisions, without I/O: which lane goes next (live batches
// before the backlog), to which collector, how many requests each collector
// may have in flight, how fast it is sent events, and when a collector is
// tried again. Everything the plan knows arrives as an argument: the clock,
// what waits, the answers. Nothing here reads a clock, a socket or a file,
// so that the sender thread (delivery.cpp) and the fleet simulator
// (bench/fleet_sim.cpp) drive the same code, the one in real time, the
// other on a virtual clock with thousands of senders.
//
// Per collector, a link:
//   back-off  after a failure the collector gets nothing until retry_at:
//             full jitter up to a ceiling that doubles per failed round, or
//             the collector's Retry-After, waited R to 1.25 R at random so
//             that a fleet told the same R does not return at once
//   limit     requests in flight, adaptive as TCP's window: +1 per answer
//             until the first sign of trouble, then +1 per window of
//             answers; halved by 429 and 503, cut by rising latency, back
//             to 1 after a time-out or a failure; never above the cap
//   pace      events a second. From a start or a return it begins at one
//             and a half times the writers' own rate, with ten seconds of it
//             to spend at once (a short outage's backlog goes at once), and
//             what it gives the backlog doubles every few batches' worth of
//             time while the collector takes everything. Once the collector says it is full (429,
//             503) the pace is cut to 0.9 of what it took in the seconds
//             before, then grows by a share of the writers' rate per
//             batch's worth of time, faster the longer the collector keeps
//             taking everything (as TCP's CUBIC), so that a fleet sharing
//             one collector keeps it busy and seldom full, while a lone
//             writer takes its room in seconds. A backlog batch waits until
//             the pace has room for it; live batches take from the pace
//             but only wait for each other, and only once the collector
//             said it is full and the pace is spent (spaced at the pace,
//             or twice the writers' rate when that is more)
// Time in "batches' worth" is the events of a live request over the
// writers' rate: a writer hears from the collector about once a batch.
//
// Per block, a retry budget: sends of a batch that failed or was refused in
// the last minute, while other requests are in flight, are at most a fifth
// of the successful sends of that minute, plus six; a retry the budget
// denies waits (it is never dropped). A retry with nothing else in flight
// is the back-off's probe: the back-off (or Retry-After) bounds it, and it
// counts for nothing here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace write_vorlan {

enum class ws_lane_e : uint8_t { live, backlog };

constexpr double WS_LIVE_WINDOW_DEFAULT = 10.0;  // seconds a batch stays live after it is sealed ("LiveWindow")
constexpr unsigned WS_IN_FLIGHT_DEFAULT = 8;  // cap of a collector's limit ("MaxInFlight")
constexpr unsigned WS_IN_FLIGHT_MAX = 64;
constexpr double WS_BACKOFF_FIRST = 1.0;  // ceiling of the first back-off, seconds
constexpr double WS_BACKOFF_FLOOR = 0.1;  // no retry sooner than this after a failure
constexpr double WS_RETRY_AFTER_CAP = 300.0;  // a collector's Retry-After is followed up to this
constexpr double WS_RETRY_AFTER_SPREAD = 0.25;  // Retry-After R is waited R to (1 + this) R
constexpr double WS_BUDGET_SHARE = 0.2;
constexpr double WS_BUDGET_FLOOR = 6.0;
constexpr double WS_BUDGET_WINDOW = 60.0;
constexpr size_t WS_BUDGET_SLOTS = 12;  // of WS_BUDGET_WINDOW / WS_BUDGET_SLOTS seconds each
constexpr size_t WS_RATE_SLOTS = 32;  // one-second slots of what a collector took

struct ws_plan_settings_s {
  // The order before lanes existed: one request in flight for the whole
  // block, oldest batch first, one batch a request, no pace.
  bool strict = false;
  bool udp = false;  // no answers to adapt to: one send at a time, no pace
  bool round_robin = false;
  bool spread_retry_after = true;
  bool budget = true;
  unsigned max_in_flight = WS_IN_FLIGHT_DEFAULT;
  double retry_max = 30.0;  // cap of the back-off ("RetryMaxDelay")
};

// What one request came to, as the plan needs it.
enum class ws_answer_e : uint8_t {
  ok,  // 2xx
  refused,  // 400 or 413: the collector works; the sender splits
  busy,  // 429 or 503: it is full
  failed,  // no answer, 5xx, anything else: back off
  timed_out,  // no answer within the time-out
  token_refused,  // 401, 403: back off for the longest wait
};

struct ws_answer_s {
  ws_answer_e kind = ws_answer_e::ok;
  double sent_at = 0;  // when the request started
  double retry_after = 0;  // seconds the collector asked for; 0: none
  uint64_t events = 0;  // events the collector took (ok)
};

// One collector as the plan sees it.
struct ws_link_s {
  unsigned failures = 0;  // failed rounds in a row
  double failed_at = -1;  // when the last failure came
  double retry_at = 0;  // it gets nothing before this
  bool down = false;  // failing without an answer about its load: an outage
  double up_since = 0;  // when it last came back (or started)
  unsigned in_flight = 0;
  double limit = 1;
  double ssthresh = 0;  // 0: no sign of trouble yet (the limit grows by one per answer)
  double cut_at = -1;  // the last cut: answers to requests sent before it cut no more
  double rtt_min = 0, rtt_min_next = 0, rtt_epoch = 0, srtt = 0;
  double pace = 0;  // events a second; 0: set at the next send from the writers' rate
  bool probing = true;  // the pace doubles until the collector first says it is full
  double tokens = 0, tokens_at = 0, grown_at = 0;
  double live_at = 0;  // the next live batch not before this
  double input_rate = 0;  // the writers' events a second, as last told
  double batch_events = 0;  // events of a live request, on average
  double rate[WS_RATE_SLOTS] = {};  // events it took, per second, a ring
  int64_t rate_sec = -1;  // the second of rate[rate_sec % WS_RATE_SLOTS]
  bool drain_failed = false;  // at shutdown: failed once, tried no more
};

struct ws_budget_s {
  double ok[WS_BUDGET_SLOTS] = {}, retries[WS_BUDGET_SLOTS] = {};
  int64_t slot = -1;
};

struct ws_plan_s {
  ws_plan_settings_s set;
  std::vector<ws_link_s> links;  // one per collector, in the order of "Server"
  ws_budget_s budget;
  size_t turn = 0;  // round-robin: the collector whose turn it is
  uint64_t rng = 0;
};

// What waits, as the sender sees it when it asks.
struct ws_ready_s {
  size_t live = 0;  // live batches that may go now
  double live_failed_at = 0;  // when a send of the oldest of them last failed; 0: never
  bool backlog = false;  // a backlog batch may go now
  double backlog_failed_at = 0;
  uint64_t backlog_events = 0;  // in the oldest backlog batch
  double input_rate = 0;  // events a second the writers hand over, lately
};

struct ws_step_s {
  enum what_e : uint8_t { send, wait } what = wait;
  ws_lane_e lane = ws_lane_e::live;
  size_t collector = 0;
  // Backlog: events the request may carry beyond its first batch (the
  // pace's room); the sender packs whole batches up to this and its bytes'
  // bound. 0: one batch.
  double room = 0;
  double until = 0;  // wait: nothing changes before this but an answer or a new batch
  bool paced = false;  // wait: only the pace holds the batches back
};

void ws_plan_init(ws_plan_s &p, const ws_plan_settings_s &set, size_t collectors, uint64_t seed, double now);
// The next step. `draining`: the daemon stops; no back-off, pace or budget
// holds a batch back, and a collector that failed once gets no more.
ws_step_s ws_plan_next(ws_plan_s &p, double now, const ws_ready_s &ready, bool draining = false) noexcept;
// The sender started the request the step asked for: `events` in it, `retry`
// when one of its batches failed in the last minute.
void ws_plan_sent(ws_plan_s &p, double now, size_t collector, ws_lane_e lane, uint64_t events, bool retry) noexcept;
// Its answer. `latency`: seconds from its start to its end.
void ws_plan_answer(ws_plan_s &p, double now, size_t collector, const ws_answer_s &a, double latency) noexcept;
// The daemon stops: a collector that failed a moment ago (its back-off not
// over) gets no more tries, the others one each until they fail.
void ws_plan_drain_begins(ws_plan_s &p, double now) noexcept;
// Requests in flight, over every collector.
unsigned ws_plan_in_flight(const ws_plan_s &p) noexcept;
// Whether a send of a batch that last failed at `failed_at` is a retry.
inline bool ws_plan_is_retry(double now, double failed_at) noexcept {
  return failed_at > 0 && now - failed_at < WS_BUDGET_WINDOW;
}

// Pure steps, for the tests.
double ws_backoff_delay(unsigned failures, double cap, uint64_t &rng) noexcept;
double ws_random_unit(uint64_t &state) noexcept;

}  // namespace write_vorlan
