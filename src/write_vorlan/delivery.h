// Delivery: sealed batches and the queue between the daemon's write
// threads and the block's sender thread (batch.cpp), the sender with its
// back-off, the collector's answers, the spool and the log lines of an
// outage (delivery.cpp). The write path only appends and seals; every send
// happens on the sender thread (or, at release, on the daemon's).
#pragma once

#include <atomic>
#include <cstdint>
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
// With a spool, while a collector fails (or a send hangs this long), sealed
// batches go to disk at once and the open batch is sealed this often: what
// the daemon handed over a second before a crash is on disk.
constexpr double WS_SPOOL_SEAL_EVERY = 0.5;
constexpr double WS_SEND_SLOW = 1.0;

// A sealed batch: whole events back to back, NUL-terminated. The buffer is
// the one the writers filled; it is handed on, never copied.
struct ws_batch_s {
  ws_batch_s *next;
  char *data;
  size_t len;  // bytes of events
  size_t cap;  // bytes allocated at data
  size_t events;
  // Taken from the spool (or written to it while in flight): its record is
  // popped when the batch, or the last of the pieces it was split into, is
  // done. 0: the batch lives in memory only.
  uint64_t spool_seq;
  bool last_part;
};

// Batches oldest first, with their totals (bytes: what they hold allocated).
struct ws_queue_s {
  ws_batch_s *head = nullptr, *tail = nullptr;
  size_t batches = 0, events = 0, bytes = 0;

  bool empty() const noexcept { return head == nullptr; }
  void push_back(ws_batch_s *b) noexcept;
  void push_front(ws_batch_s *b) noexcept;
  ws_batch_s *pop_front() noexcept;
  void append(ws_queue_s &from) noexcept;  // moves every batch of `from` behind these
};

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
};

// Counters of the block, kept by the sender and the writers and read by
// anyone (the plug-in's own values): relaxed atomics.
struct ws_stats_s {
  std::atomic<uint64_t> events_sent{0}, bytes_sent{0};  // bytes: the events' text
  std::atomic<uint64_t> wire_bytes_sent{0};  // the bodies as sent, compressed or not
  std::atomic<uint64_t> requests_delivered{0}, requests_retried{0}, requests_split{0}, requests_refused{0};
  std::atomic<uint64_t> dropped_queue_full{0}, dropped_refused{0}, dropped_shutdown{0}, dropped_no_memory{0},
      dropped_spool{0};
  std::atomic<uint64_t> queued_batches{0}, queued_bytes{0};  // in memory
  std::atomic<uint64_t> spool_batches{0}, spool_bytes{0};
  std::atomic<uint64_t> last_latency_us{0};
  std::atomic<double> last_success{0};  // the daemon's clock, seconds; 0: none yet
  std::atomic<double> started{0};  // the daemon's clock when the block was configured
};

// One collector's health, the sender's own: its back-off and its outage.
struct ws_health_s {
  unsigned failures = 0;  // attempts failed in a row
  double retry_at = 0;  // ws_clock time before which it gets no batch
  double outage_since = 0;  // 0: none
  unsigned outage_attempts = 0;
  ws_attempt_s last_failure;
  double next_summary = 0;
  bool failed_in_drain = false;
};

struct ws_delivery_s {
  // Shared with the write threads, under the record's send_lock.
  ws_queue_s handoff;  // sealed, not yet taken by the sender
  ws_batch_s *spares = nullptr;  // empty buffers of buffer_size bytes
  size_t spare_count = 0;
  uint64_t handoff_dropped = 0;  // events the writers had to drop, not yet reported

  // The sender's own.
  ws_queue_s queue;  // taken from handoff, oldest first; not the one in flight
  ws_batch_s *in_flight = nullptr;
  std::vector<ws_health_s> health;  // one per collector, in the order of "Server"
  size_t turn = 0;  // round-robin: the collector whose turn it is
  double retry_at = 0;  // ws_clock time before which no collector takes a batch
  double housekeeping_at = 0;
  uint64_t rng = 0;
  // Drops, for their log lines.
  double next_summary = 0;  // when drops outside an outage are summed up; 0: none pending
  uint64_t summary_dropped = 0;  // events dropped since the last line about drops
  struct reason_s {
    char why[96];
    uint64_t events;
  } summary_reasons[4] = {};  // and why, the first few reasons
  int event_lines = 0;  // lines naming single events in this period
  double event_lines_since = 0;

  // The disk spool ("SpoolDirectory"), or none; it holds batches older than
  // every one in memory, and is sent first.
  struct ws_spool_s *spool = nullptr;
  size_t spool_in_memory = 0;  // pieces of the spool's oldest record held in memory
  double in_flight_since = 0;

  CURLM *multi = nullptr;
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> stop{false};
  // When the daemon stops: the ws_clock time by which the last sends end
  // (the send in flight runs on, within it); 0 before.
  std::atomic<double> deadline{0};

  ws_stats_s stats;
};

// The clock of back-off and time-outs: monotonic seconds. Tests replace it.
extern double (*ws_clock)(void) noexcept;

int ws_delivery_create(plugin_config_t *pl) noexcept;
void ws_delivery_destroy(plugin_config_t *pl) noexcept;
// Starts the sender thread (at init: threads do not survive the daemon's fork).
int ws_delivery_start(plugin_config_t *pl) noexcept;
// Stops the sender; sends what is left, bounded by the time-out; reports the rest.
void ws_delivery_stop(plugin_config_t *pl) noexcept;

// batch.cpp: wakes the sender (a batch was sealed, or the daemon stops).
void ws_wake(plugin_config_t *pl) noexcept;
// Seals the open batch into the handoff; called with send_lock held.
// -1 when no buffer can be had for the next batch (the open one stays).
int ws_seal(plugin_config_t *pl) noexcept;
// One turn of the sender: takes the sealed batches, sends the oldest when
// its time has come and acts on the answer. Seconds until it wants to run
// again.
double ws_deliver(plugin_config_t *pl) noexcept;

// transport.cpp: one attempt to send a batch.
int post_data(plugin_config_t *pl, ws_batch_s *batch, ws_attempt_s &attempt, size_t collector = 0) noexcept;
// For post_data while a send runs: the sender's chores.
void ws_while_sending(plugin_config_t *pl) noexcept;

// own_values.cpp: the read callback that dispatches the counters above.
int ws_read_stats(user_data_t *user_data) noexcept;

// batch.cpp: where the event that starts at `pos` of a batch ends (the
// start of the next one, or `len`).
size_t ws_event_end(const char *data, size_t len, size_t pos) noexcept;

// Pure steps, for the tests.
double ws_backoff_delay(unsigned failures, double cap, uint64_t &rng) noexcept;
ws_outcome_e ws_outcome_of(long status) noexcept;
// Splits b at the event boundary nearest its middle into two new batches;
// false when it holds one event or memory runs out (b is left as it was).
bool ws_split(const ws_batch_s *b, ws_batch_s *&first, ws_batch_s *&second) noexcept;
void ws_batch_free(ws_batch_s *b) noexcept;

}  // namespace write_vorlan
