// Delivery: sealed batches between the daemon's write threads and the
// block's sender thread (batch.cpp), the pieces a batch is sent in and what
// its answers make of them (pieces.cpp), the sender with its lanes, requests
// and the spool (sender.cpp), the decisions it asks for (plan.h), and the
// ledger that counts what became of every event (ledger.cpp). The write path
// only appends and seals; every send happens on the sender thread (or, at
// release, on the daemon's).
//
// Who owns a sealed batch, at any time exactly one of:
//   handoff   sealed by a writer, not yet taken by the sender
//   live      the sender's, sealed less than LiveWindow ago, oldest first
//             (in memory; also in the spool while a collector fails)
//   backlog   older: the spool's records (oldest first) and, without a
//             spool or while it cannot take batches, memory
//   request   out to a collector; it comes back to its lane (in order) or
//             ends: delivered, or dropped for one reason
// A batch leaves its owner only to the next one, or with its fate counted
// once in the ledger.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plan.h"
#include "write_vorlan.h"

namespace write_vorlan {

constexpr int WS_QUEUE_LIMIT_DEFAULT = 64 << 20;  // bytes of sealed batches held in memory
constexpr int WS_RETRY_MAX_DEFAULT = 30;  // cap of the back-off, seconds
constexpr double WS_SUMMARY_PERIOD = 60.0;  // at most one summary line per period
constexpr int WS_EVENT_LINES_MAX = 10;  // lines naming single dropped events, per period
constexpr double WS_IDLE_WAIT = 1.0;  // the sender looks at the open batch at least this often
constexpr double WS_HOUSEKEEPING = 0.02;  // and at the queues this often while sends run
constexpr size_t WS_SPARES_MAX = 2;  // empty batch buffers kept for reuse
constexpr size_t WS_HANDOFF_LIMITS = 4;  // the writers' own bound, in queue limits
constexpr size_t WS_BATCH_OVERHEAD = 64;  // what a waiting batch costs beyond its text
constexpr size_t WS_REQUEST_BATCHES_MAX = 64;  // batches one backlog request carries at most
// With a spool, while a collector fails (or a send hangs this long), sealed
// batches go to disk at once and the open batch is sealed this often: what
// the daemon handed over a second before a crash is on disk.
constexpr double WS_SPOOL_SEAL_EVERY = 0.5;
constexpr double WS_SEND_SLOW = 1.0;
// A spool that could not take a batch (a full disk, a failing sync) is tried
// again after this, doubling up to the cap; batches wait in memory meanwhile.
constexpr double WS_SPOOL_RETRY_FIRST = 1.0;
constexpr double WS_SPOOL_RETRY_MAX = 30.0;
// Refused events one at a time in a row, with nothing of their batch taken,
// before the collector is taken to refuse everything (a gateway answering
// 400 to any request); doubled each time it proves wrong.
constexpr size_t WS_REFUSE_ALL_AFTER = 16;
constexpr size_t WS_RANGES_MAX = 64;  // pending pieces of one batch: halving is at most this deep
// The delivery state (an own value): failing once events wait and nothing
// was delivered for this long, or twice RetryMaxDelay when that is longer.
constexpr double WS_FAILING_AFTER = 60.0;
// A collector's 4xx, 429 or 503 makes the state degraded for this long.
constexpr double WS_REFUSALS_REMEMBERED = 60.0;

// A piece of a batch still to be sent: bytes [begin, end) holding `events`.
struct ws_range_s {
  size_t begin, end, events;
};

// A batch that was split (413, 400): its pending pieces, the last goes next,
// and the single events refused with 400 in a row since the collector last
// took something of it, bytes [refused_from, refused_to), inside the done
// prefix but not counted yet. Should the collector refuse every one, it
// refuses everything, and they are given back.
struct ws_split_s {
  ws_range_s ranges[WS_RANGES_MAX];
  size_t pending = 0;
  size_t refused_run = 0, refused_events = 0, refused_from = 0, refused_to = 0;
  size_t refuse_all_after = WS_REFUSE_ALL_AFTER;
};

// A sealed batch: whole events back to back, NUL-terminated. The buffer is
// the one the writers filled; it is handed on, never copied. What is done
// of it (delivered, or dropped and counted) is always a prefix: `done`
// bytes, `done_events` events.
struct ws_batch_s {
  ws_batch_s *next;
  char *data;
  size_t len;  // bytes of events
  size_t cap;  // bytes allocated at data
  size_t events;
  uint64_t ticket;  // sealing order of this run; 0: an earlier run's, from the spool
  double sealed_at;  // ws_clock time it was sealed; 0: unknown (an earlier run's)
  // Delivery (pieces.cpp, sender.cpp).
  uint64_t seq;  // its spool record; 0: memory only
  size_t base, base_events;  // bytes and events of `data` before its record's start
  size_t done, done_events;
  double failed_at;  // ws_clock time a send of it last failed; 0: never
  ws_split_s *split;  // while it is sent in pieces; nullptr otherwise
  bool taken_any;  // the collector took something of it
  bool alone;  // goes in a request of its own (a request of several was refused)
  bool record_dropped;  // the spool's limit took its record while it was out

  size_t left_from() const noexcept {
    return split != nullptr && split->refused_run != 0 ? split->refused_from : done;
  }
  // What is not done yet (events held back as refused included).
  size_t left_events() const noexcept {
    return events - (done_events - (split != nullptr ? split->refused_events : 0));
  }
};

// Batches oldest first, with their totals. `held` is what the queue limit
// counts: the bytes not done and a small overhead per batch; `cap` what is
// allocated for them.
struct ws_queue_s {
  ws_batch_s *head = nullptr, *tail = nullptr;
  size_t batches = 0, events = 0, held = 0, cap = 0;

  bool empty() const noexcept { return head == nullptr; }
  void push_back(ws_batch_s *b) noexcept;
  void push_front(ws_batch_s *b) noexcept;
  // Puts `b` before the first batch of a later ticket (or spool record).
  void insert_ordered(ws_batch_s *b) noexcept;
  ws_batch_s *pop_front() noexcept;
  void append(ws_queue_s &from) noexcept;  // moves every batch of `from` behind these
  void resized(size_t old_cap, size_t new_cap) noexcept { cap = cap - old_cap + new_cap; }
};
inline size_t ws_held(const ws_batch_s *b) noexcept { return b->len - b->left_from() + WS_BATCH_OVERHEAD; }
// What orders the backlog: spool records first by sequence number, then
// memory by ticket.
inline uint64_t ws_order_key(const ws_batch_s *b) noexcept {
  return b->seq != 0 ? b->seq : (uint64_t{1} << 62) + b->ticket;
}

// What one attempt to send came to.
enum class ws_outcome_e {
  delivered,
  retry,  // no answer, a time-out, or a status worth a later try
  retry_after,  // 429 or 503: the collector may say when
  token_refused,  // 401, 403
  too_large,  // 413: send the halves
  refused,  // 400: send the halves until the refused events stand alone
};

struct ws_attempt_s {
  ws_outcome_e outcome = ws_outcome_e::retry;
  long status = 0;  // HTTP status; 0 without one
  int code = 0;  // CURLcode, or the failed sendto's result; 0 when the exchange completed
  int sys_errno = 0;  // errno of a failed sendto
  double retry_after = 0;  // seconds the collector asked for; 0 when it did not
  double latency = 0;  // seconds the attempt took
  size_t wire_bytes = 0;  // the body's bytes as sent (compressed or not)
  // UDP: bytes and events at the start of the piece that went out before a
  // datagram failed (they are done: the retry sends the rest).
  size_t sent_bytes = 0, sent_events = 0;
  const char *answer = "";  // the head of the collector's answer, printable, secrets blanked
};

// One request out to a collector: a piece of one batch, or several whole
// batches of the backlog back to back.
struct ws_request_s {
  ws_request_s *next;  // in the sender's list of requests in flight
  size_t collector;
  ws_lane_e lane;
  ws_batch_s *batches[WS_REQUEST_BATCHES_MAX];
  size_t count;
  ws_range_s piece;  // count == 1: the bytes of batches[0] it carries
  uint64_t events;
  const char *body;  // what goes over the wire
  size_t body_len;
  size_t bytes_out;  // what it counts in ws_delivery_s::bytes_out
  char *owned;  // the body when the request made it (several batches, or compressed); freed with it
  CURL *easy;  // from the collector's handles; nullptr for UDP
  bool retry;  // one of its batches failed in the last minute
  double started;  // ws_clock time
  char answer[WS_ANSWER_MAX];
  size_t answer_len;
};

// Why events were dropped: one row each in ws_reasons (ledger.cpp), with the
// own value that counts them and the words the log uses.
enum class ws_reason_e {
  queue_full,
  refused,
  shutdown,
  no_memory,
  spool_full,
  spool_damaged,
  too_large,
  count_
};
constexpr size_t WS_REASONS = static_cast<size_t>(ws_reason_e::count_);
struct ws_reason_s {
  const char *own_value;  // type instance of the own value: total_events/<this>
  const char *words;  // "the queue is full"
};
extern const ws_reason_s ws_reasons[WS_REASONS];

// Counters of the block, kept by the sender and the writers and read by
// anyone (the plug-in's own values): relaxed atomics.
struct ws_stats_s {
  std::atomic<uint64_t> events_sent{0}, bytes_sent{0};  // bytes: the events' text
  std::atomic<uint64_t> wire_bytes_sent{0};  // the bodies as sent, compressed or not
  std::atomic<uint64_t> requests_delivered{0}, requests_retried{0}, requests_split{0}, requests_refused{0};
  std::atomic<uint64_t> dropped[WS_REASONS] = {};
  std::atomic<uint64_t> queued_batches{0}, queued_bytes{0};  // in memory
  std::atomic<uint64_t> spool_batches{0}, spool_bytes{0};
  std::atomic<uint64_t> last_latency_us{0};
  std::atomic<double> last_success{0};  // the daemon's clock, seconds; 0: none yet
  std::atomic<double> started{0};  // the daemon's clock when the block was configured
  // Health: the newest event delivered and the oldest waiting (their own
  // times, the daemon's clock; 0: none), requests in flight, and the
  // delivery state (0 ok, 1 degraded, 2 failing).
  std::atomic<double> newest_delivered{0}, oldest_waiting{0};
  std::atomic<uint64_t> in_flight{0};
  std::atomic<int> state{0};
  // The ledger's sides (ledger.cpp): events sealed into batches by this
  // run, and those an earlier run left in the spool.
  std::atomic<uint64_t> events_sealed{0}, events_inherited{0};
};

// One collector's outage, as the log tells it (the plan keeps its back-off).
struct ws_health_s {
  double outage_since = 0;  // 0: none
  unsigned outage_attempts = 0;
  ws_attempt_s last_failure;
  char last_answer[WS_ANSWER_MAX] = "";
  std::vector<CURL *> idle;  // handles for its requests, configured, not in use
};

struct ws_delivery_s {
  // Shared with the write threads, under the record's send_lock.
  ws_queue_s handoff;  // sealed, not yet taken by the sender
  ws_batch_s *spares = nullptr;  // empty buffers of buffer_size bytes
  size_t spare_count = 0;
  uint64_t writer_dropped[WS_REASONS] = {};  // events the writers dropped, not yet counted
  uint64_t next_ticket = 1;

  // The sender's own.
  ws_plan_s plan;
  bool strict = false;  // "StrictOrder": everything in one lane, oldest first, one request at a time
  double live_window = WS_LIVE_WINDOW_DEFAULT;
  ws_queue_s live;  // newer than everything in the backlog
  ws_queue_s backlog;  // memory's part of the backlog, behind the spool's
  ws_request_s *requests = nullptr;  // in flight
  ws_request_s *spare_requests = nullptr;  // for reuse
  unsigned in_flight = 0;
  size_t bytes_out = 0;  // of the requests in flight, as built (before compression)
  std::vector<uint64_t> unfinished;  // records delivered whose done the spool could not save yet
  std::vector<ws_health_s> health;  // one per collector, in the order of "Server"
  double chores_at = 0;
  double started_at = 0;  // ws_clock time the block was configured
  // What the writers hand over, per second, over the last minute: the plan's input rate.
  double sealed_per_s[60] = {};
  int64_t sealed_sec = -1;
  // Health for the own values and the log.
  double last_delivery = 0;  // ws_clock time of the last piece delivered; 0: none
  double refused_at = 0;  // of the last 4xx, 429 or 503
  double backlog_since = 0;  // the backlog began; 0: there is none
  double backlog_draining_since = 0;  // its first batch went out
  uint64_t backlog_batches_done = 0, backlog_events_done = 0;
  // The ledger's log lines (ledger.cpp): drops said since the last summary.
  double next_summary = 0;  // when drops are summed up; 0: none pending
  uint64_t unsaid[WS_REASONS] = {};  // counted, not yet said in a line
  bool said[WS_REASONS] = {};  // the first drop of this reason in this period was said at once
  int event_lines = 0;  // lines naming single events in this period
  double event_lines_since = 0;

  // The disk spool ("SpoolDirectory"), or none.
  struct ws_spool_s *spool = nullptr;
  double spool_retry_at = 0;  // ws_clock time before which nothing is written to it after a failure
  unsigned spool_failures = 0;

  CURLM *multi = nullptr;
  pthread_t thread{};
  bool started = false;
  bool draining = false;
  std::atomic<bool> stop{false};
  // When the daemon stops: the ws_clock time by which the last sends end
  // (a send whose body is out runs on, within its own time-out), the same
  // for every block, and when the sender was told to stop; 0 before.
  std::atomic<double> deadline{0};
  double halted_at = 0;

  ws_stats_s stats;
};

// The clock of back-off, time-outs and the batches' ages: monotonic
// seconds. Tests replace it.
extern double (*ws_clock)(void) noexcept;

inline ws_delivery_s &ws_d(plugin_config_t *pl) noexcept { return *pl->delivery; }
// Collector i as log lines name it: its URL, or for UDP its server.
inline const char *ws_where(const plugin_config_t *pl, size_t i) noexcept {
  ws_target_s t = ws_target(pl, i);
  return pl->use_udp ? t.server : t.location;
}

int ws_delivery_create(plugin_config_t *pl) noexcept;
void ws_delivery_destroy(plugin_config_t *pl) noexcept;
// Starts the sender thread (at init: threads do not survive the daemon's fork).
int ws_delivery_start(plugin_config_t *pl) noexcept;
// Tells the sender to stop (the requests in flight run on), and gives the
// block the deadline of its last sends; a block told once keeps its deadline.
void ws_delivery_halt(plugin_config_t *pl, double deadline) noexcept;
// Stops the sender (halted, when it was not, with the time-out from now);
// sends what is left, within the deadline; keeps the rest in the spool, or
// counts it as lost.
void ws_delivery_stop(plugin_config_t *pl) noexcept;

// batch.cpp: wakes the sender (a batch was sealed, or the daemon stops).
void ws_wake(plugin_config_t *pl) noexcept;
// Seals the open batch into the handoff; called with send_lock held.
// -1 when no buffer can be had for the next batch (the open one stays).
int ws_seal(plugin_config_t *pl) noexcept;
// Whether the open batch is due by age; called with send_lock held.
bool ws_open_batch_older_than(const plugin_config_t *pl, double seconds) noexcept;
// Where the event that starts at `pos` of a batch ends (the start of the
// next one, or `len`).
size_t ws_event_end(const char *data, size_t len, size_t pos) noexcept;
// The times of a batch's first and last events (the number after
// {"time": ); false when the text has none.
bool ws_batch_times(const char *data, size_t len, double &first, double &last) noexcept;
void ws_batch_free(ws_batch_s *b) noexcept;
// A batch header for `data` (malloc'd, NUL-terminated), everything else zero.
ws_batch_s *ws_batch_new(char *data, size_t len, size_t cap, size_t events) noexcept;
// Splits a piece of b at the event boundary nearest its middle; false when
// it holds one event.
bool ws_split(const ws_batch_s *b, const ws_range_s &r, ws_range_s &first, ws_range_s &second) noexcept;

// sender.cpp: one turn of the sender: its chores, the sends the plan allows,
// and, while requests are in flight, their answers (at least one). Seconds
// until it wants to run again; 0 when it sent or heard something. `paced`,
// when given, says whether it waits only for the pace (tests let their
// clock run then).
double ws_deliver(plugin_config_t *pl, bool *paced = nullptr) noexcept;

// pieces.cpp: what a batch's answers make of it.
// The next piece of `b` to send alone: its pending piece, or all that is left.
ws_range_s ws_next_piece(const ws_batch_s *b) noexcept;
// `bytes` bytes (`events` events) at the start of the next piece are done
// (delivered, or refused and counted); the spool hears of it. True when
// the whole batch is done (the caller then finishes it).
bool ws_piece_done(plugin_config_t *pl, ws_batch_s *b, size_t bytes, size_t events) noexcept;
// The collector took the rest of `b`, sent whole with other batches.
void ws_batch_delivered(plugin_config_t *pl, ws_batch_s *b) noexcept;
// 413 or 400 for the next piece of `b`, sent alone: the halves go first, or
// the refused event is dropped (or held back as provisional). refuses_all:
// the collector is taken to refuse everything (the batch is whole again,
// and the collector backs off).
enum class ws_refusal_e { pending, finished, refuses_all };
ws_refusal_e ws_piece_refused(plugin_config_t *pl, size_t collector, ws_batch_s *b, const ws_attempt_s &a) noexcept;
// The refused events held back as provisional are dropped for real: the
// collector takes other events of the batch.
void ws_confirm_refused(plugin_config_t *pl, size_t collector, ws_batch_s *b, const ws_attempt_s &a) noexcept;
// Whether the spool still holds b's record.
bool ws_in_spool(const ws_delivery_s &d, const ws_batch_s *b) noexcept;

// transport.cpp: a request out and its answer. ws_request_start begins an
// HTTP request (added to the sender's multi handle; 0, or -1 with the
// attempt filled when it could not start) or sends a UDP one at once
// (ws_request_end then tells what came of it).
int ws_request_start(plugin_config_t *pl, ws_request_s &r, ws_attempt_s &a) noexcept;
// An HTTP request the multi handle says is over: what it came to.
void ws_request_end(plugin_config_t *pl, ws_request_s &r, CURLcode result, ws_attempt_s &a) noexcept;
// Gives back what the request holds of the transport (its handle).
void ws_request_release(plugin_config_t *pl, ws_request_s &r) noexcept;

// own_values.cpp: the read callback that dispatches the counters above.
int ws_read_stats(user_data_t *user_data) noexcept;

// ledger.cpp: the one place where events are counted as delivered or
// dropped, and where drops are said in the log (the first of a reason at
// once, the rest summed up at most once a period, all before shutdown).
void ws_count_delivered(plugin_config_t *pl, size_t events, size_t bytes, size_t wire_bytes) noexcept;
void ws_count_dropped(plugin_config_t *pl, ws_reason_e why, uint64_t events, const char *detail = nullptr) noexcept;
// A refused single event, named in the log up to a few lines a period.
void ws_count_refused_event(plugin_config_t *pl, size_t collector, const ws_batch_s *b, const ws_range_s &r,
                            const ws_attempt_s &a) noexcept;
// The summary line when one is due (with the collectors' outages).
void ws_ledger_summary(plugin_config_t *pl, double now) noexcept;
// What is still unsaid, "during the outage" or "before shutdown".
void ws_ledger_say_all(plugin_config_t *pl, const char *when) noexcept;
uint64_t ws_dropped_total(const ws_stats_s &s) noexcept;
// Events and bytes in memory: the lanes and the requests in flight (what
// the spool holds of them left out), without the handoff.
struct ws_waiting_s {
  size_t batches = 0, events = 0, bytes = 0;
};
ws_waiting_s ws_waiting_in_memory(plugin_config_t *pl) noexcept;
// Whether every event this run was handed, and every one an earlier run
// left in the spool, is delivered, dropped and counted, or still waiting
// (in the open batch, in memory, or in the spool): the promise, checked.
// Call with no sender running; "" when it holds, else what is off.
std::string ws_ledger_check(plugin_config_t *pl);

// Pure steps, for the tests.
ws_outcome_e ws_outcome_of(long status) noexcept;

}  // namespace write_vorlan
