// The ledger's record: what became of every event (sealed, inherited from
// the spool, delivered, dropped by reason) and the state of its log lines.
// Changed only by ledger.cpp, whose functions the writers, the sender and
// configuration call (delivery.h); the plug-in's own values read the counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace write_vorlan {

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

struct ws_ledger_s {
  // Read by anyone (the plug-in's own values): relaxed atomics. The two
  // sides: events sealed into batches by this run and those an earlier run
  // left in the spool; against them what was delivered (bytes: the events'
  // text; on the wire: the bodies as sent, compressed or not) and dropped.
  std::atomic<uint64_t> events_sealed{0}, events_inherited{0};
  std::atomic<uint64_t> events_sent{0}, bytes_sent{0}, wire_bytes_sent{0};
  std::atomic<uint64_t> dropped[WS_REASONS] = {};
  std::atomic<uint64_t> requests_refused{0};  // single events the collector refused
  // What the writers dropped, under send_lock, until the sender counts it.
  uint64_t writer_dropped[WS_REASONS] = {};
  // The log lines (the sender's thread): drops said since the last summary.
  double next_summary = 0;  // when drops are summed up; 0: none pending
  uint64_t unsaid[WS_REASONS] = {};  // counted, not yet said in a line
  bool said[WS_REASONS] = {};  // the first drop of this reason in this period was said at once
  int event_lines = 0;  // lines naming single events in this period
  double event_lines_since = 0;
};

}  // namespace write_vorlan
