// Delivery: sealed batches and the queue between the daemon's write
// threads and the block's sender thread (batch.cpp), the sender with its
// back-off, the collector's answers, the spool and the log lines of an
// outage (delivery.cpp), and the ledger that counts what became of every
// event (ledger.cpp). The write path only appends and seals; every send
// happens on the sender thread (or, at release, on the daemon's).
//
// Who owns a sealed batch, at any time exactly one of:
//   handoff   sealed by a writer, not yet taken by the sender
//   queue     the sender's, in memory only, oldest first
//   spool     on disk (spool.cpp), older than everything in the queue
//   current   the one batch being delivered: the oldest of all, taken from
//             the spool (its record stays there until it is done) or from
//             the queue; split pieces are ranges of it
// A batch leaves its owner only to the next one, or with its fate counted
// once in the ledger: delivered, or dropped for one reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "write_vorlan.h"

namespace write_vorlan {

constexpr int WS_QUEUE_LIMIT_DEFAULT = 64 << 20;  // bytes of sealed batches held in memory
constexpr int WS_RETRY_MAX_DEFAULT = 30;  // cap of the back-off, seconds
constexpr double WS_RETRY_FIRST = 1.0;  // ceiling of the first back-off, seconds
constexpr double WS_RETRY_FLOOR = 0.1;  // no retry sooner than this after a failure
constexpr double WS_RETRY_AFTER_MAX = 300.0;  // a collector's Retry-After is followed up to this
constexpr double WS_SUMMARY_PERIOD = 60.0;  // at most one summary line per period
constexpr int WS_EVENT_LINES_MAX = 10;  // lines naming single dropped events, per period
constexpr double WS_IDLE_WAIT = 1.0;  // the sender looks at the open batch at least this often
constexpr double WS_HOUSEKEEPING = 0.02;  // and at the queue this often while a send runs
constexpr size_t WS_SPARES_MAX = 2;  // empty batch buffers kept for reuse
constexpr size_t WS_HANDOFF_LIMITS = 4;  // the writers' own bound, in queue limits
constexpr size_t WS_BATCH_OVERHEAD = 64;  // what a waiting batch costs beyond its text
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

// A sealed batch: whole events back to back, NUL-terminated. The buffer is
// the one the writers filled; it is handed on, never copied.
struct ws_batch_s {
  ws_batch_s *next;
  char *data;
  size_t len;  // bytes of events
  size_t cap;  // bytes allocated at data
  size_t events;
};

// Batches oldest first, with their totals. `held` is what the queue limit
// counts: the events' bytes and a small overhead per batch; `cap` what is
// allocated for them.
struct ws_queue_s {
  ws_batch_s *head = nullptr, *tail = nullptr;
  size_t batches = 0, events = 0, held = 0, cap = 0;

  bool empty() const noexcept { return head == nullptr; }
  void push_back(ws_batch_s *b) noexcept;
  void push_front(ws_batch_s *b) noexcept;
  ws_batch_s *pop_front() noexcept;
  void append(ws_queue_s &from) noexcept;  // moves every batch of `from` behind these
  void resized(size_t old_cap, size_t new_cap) noexcept { cap = cap - old_cap + new_cap; }
};
inline size_t ws_held(const ws_batch_s *b) noexcept { return b->len + WS_BATCH_OVERHEAD; }

// What one attempt to send a batch came to.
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
  // The ledger's sides (ledger.cpp): events sealed into batches by this
  // run, and those an earlier run left in the spool.
  std::atomic<uint64_t> events_sealed{0}, events_inherited{0};
};

// One collector's health, the sender's own: its back-off and its outage.
struct ws_health_s {
  unsigned failures = 0;  // attempts failed in a row
  double retry_at = 0;  // ws_clock time before which it gets no batch
  double outage_since = 0;  // 0: none
  unsigned outage_attempts = 0;
  ws_attempt_s last_failure;
  bool failed_in_drain = false;
};

// A piece of the current batch still to be sent: bytes [begin, end) holding
// `events` events.
struct ws_range_s {
  size_t begin, end, events;
};

// The batch being delivered. Its pieces go out in order, the leftmost
// first, so that what is done is always a prefix: `done` bytes and
// `done_events` events, delivered or dropped. When it came from the spool
// (seq != 0), the spool hears of every piece that is done, so that a
// restart sends only the rest.
struct ws_current_s {
  ws_batch_s *batch = nullptr;  // nullptr: none
  uint64_t seq = 0;  // its spool record; 0: memory only
  size_t base = 0, base_events = 0;  // bytes and events of `batch` before its record's start
  size_t done = 0, done_events = 0;
  ws_range_s ranges[WS_RANGES_MAX];  // pending pieces; the last one goes next
  size_t pending = 0;
  // Single events refused with 400 in a row since the collector last took
  // something of this batch: bytes [refused_from, refused_to), inside the
  // done prefix but not counted yet. Should the collector refuse every one,
  // it refuses everything, and they are given back.
  size_t refused_run = 0, refused_events = 0, refused_from = 0, refused_to = 0;
  bool taken_any = false;  // the collector took something of this batch
  size_t refuse_all_after = WS_REFUSE_ALL_AFTER;
  double since = 0;  // ws_clock time its current attempt started; 0: not in flight
  // The spool's limit took its record while a send of it was in flight: what
  // the send does not deliver is dropped with it.
  bool record_dropped = false;

  // What is not done yet (events held back as refused included).
  size_t left_from() const noexcept { return refused_run != 0 ? refused_from : done; }
  size_t left_events() const noexcept { return batch->events - (done_events - refused_events); }
};

struct ws_delivery_s {
  // Shared with the write threads, under the record's send_lock.
  ws_queue_s handoff;  // sealed, not yet taken by the sender
  ws_batch_s *spares = nullptr;  // empty buffers of buffer_size bytes
  size_t spare_count = 0;
  uint64_t writer_dropped[WS_REASONS] = {};  // events the writers dropped, not yet counted

  // The sender's own.
  ws_queue_s queue;  // taken from handoff, oldest first; newer than the spool
  ws_current_s cur;
  std::vector<ws_health_s> health;  // one per collector, in the order of "Server"
  size_t turn = 0;  // round-robin: the collector whose turn it is
  double retry_at = 0;  // ws_clock time before which no collector takes a batch
  double chores_at = 0;
  uint64_t rng = 0;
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
  std::atomic<bool> stop{false};
  // When the daemon stops: the ws_clock time by which the last sends end
  // (the send in flight runs on, within it), the same for every block, and
  // when the sender was told to stop; 0 before.
  std::atomic<double> deadline{0};
  double halted_at = 0;

  ws_stats_s stats;
};

// The clock of back-off, time-outs and the open batch's age: monotonic
// seconds. Tests replace it.
extern double (*ws_clock)(void) noexcept;

inline ws_delivery_s &ws_d(plugin_config_t *pl) noexcept { return *pl->delivery; }
// Collector i as log lines name it: its URL, or for UDP its server.
inline const char *ws_where(const plugin_config_t *pl, size_t i) noexcept {
  ws_target_s t = ws_target(pl, i);
  return pl->use_udp ? t.server : t.location;
}

// Whether the spool still holds the current batch's record, which then
// keeps the batch (memory only carries it while it is sent).
bool ws_current_in_spool(const ws_delivery_s &d) noexcept;

int ws_delivery_create(plugin_config_t *pl) noexcept;
void ws_delivery_destroy(plugin_config_t *pl) noexcept;
// Starts the sender thread (at init: threads do not survive the daemon's fork).
int ws_delivery_start(plugin_config_t *pl) noexcept;
// Tells the sender to stop after its send in flight, and gives the block
// the deadline of its last sends; a block told once keeps its deadline.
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
// One turn of the sender: its chores, then one attempt to send when a
// batch's time has come. Seconds until it wants to run again.
double ws_deliver(plugin_config_t *pl) noexcept;

// transport.cpp: one attempt to send bytes [begin, end) of a batch, holding
// `events` events.
int post_data(plugin_config_t *pl, const ws_batch_s *batch, const ws_range_s &piece, ws_attempt_s &attempt,
              size_t collector = 0) noexcept;
// For post_data while a send runs: the sender's chores.
void ws_while_sending(plugin_config_t *pl) noexcept;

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
// Events and bytes in memory: the current batch, the queue and the handoff.
struct ws_waiting_s {
  size_t batches = 0, events = 0, bytes = 0;
};
ws_waiting_s ws_waiting_in_memory(plugin_config_t *pl) noexcept;
// Whether every event this run was handed, and every one an earlier run
// left in the spool, is delivered, dropped and counted, or still waiting
// (in the open batch, in memory, or in the spool): the promise, checked.
// Call with no sender running; "" when it holds, else what is off.
std::string ws_ledger_check(plugin_config_t *pl);

// batch.cpp: where the event that starts at `pos` of a batch ends (the
// start of the next one, or `len`).
size_t ws_event_end(const char *data, size_t len, size_t pos) noexcept;

// Pure steps, for the tests.
double ws_backoff_delay(unsigned failures, double cap, uint64_t &rng) noexcept;
ws_outcome_e ws_outcome_of(long status) noexcept;
// Splits a piece of b at the event boundary nearest its middle; false when
// it holds one event.
bool ws_split(const ws_batch_s *b, const ws_range_s &r, ws_range_s &first, ws_range_s &second) noexcept;
void ws_batch_free(ws_batch_s *b) noexcept;

}  // namespace write_vorlan
