// The sender: what happens to a sealed batch (batch.cpp) on its way to the
// collector. The block's sender thread takes sealed batches, delivers the
// oldest one piece at a time through post_data (transport.cpp) to the
// collectors in turn or in order, backs off after a failure, acts on the
// collector's answer, keeps memory within QueueLimit, moves batches to the
// spool (spool.cpp) while delivery is slow and logs an outage in a few
// lines; every event's fate is counted by the ledger (ledger.cpp). At
// release it gets one bounded try per batch left; the rest goes to the
// spool or is counted as lost.
//
// One turn of the sender (ws_deliver):
//   1. chores: take what the writers sealed (sealing the open batch when it
//      is due), count what they dropped, move batches to the spool while
//      delivery is slow, keep memory within its bound, say what is due;
//   2. the current batch: the spool's oldest record, else the queue's
//      oldest batch;
//   3. one attempt to send its next piece to the collector whose turn it is;
//   4. the answer: the piece is done, split, or kept for a retry after the
//      back-off.
// The chores run again every few milliseconds while a send is in flight.
#include "delivery.h"

#include "spool.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace write_vorlan {

namespace {

double ws_monotonic() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// xorshift64*: the jitter needs spread, not secrecy.
double ws_random_unit(uint64_t &state) noexcept {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
}

// What waits in memory and in the spool, where the own values read it.
void ws_publish(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_waiting_s w = ws_waiting_in_memory(pl);
  d.stats.queued_batches.store(w.batches, std::memory_order_relaxed);
  d.stats.queued_bytes.store(w.bytes, std::memory_order_relaxed);
  if (d.spool != nullptr) {
    ws_spool_stats_s st = ws_spool_stats(d.spool);
    d.stats.spool_batches.store(st.records, std::memory_order_relaxed);
    d.stats.spool_bytes.store(st.bytes, std::memory_order_relaxed);
  }
}

// --- The collectors' health ----------------------------------------------

bool ws_any_failing(const ws_delivery_s &d) noexcept {
  return std::any_of(d.health.begin(), d.health.end(), [](const ws_health_s &h) { return h.outage_since != 0; });
}

// The earliest time a collector takes a batch again.
void ws_update_retry_at(ws_delivery_s &d) noexcept {
  d.retry_at = d.health.empty() ? 0 : d.health[0].retry_at;
  for (const ws_health_s &h : d.health) d.retry_at = std::min(d.retry_at, h.retry_at);
}

// The collector that takes the next piece: the first one, or the one whose
// turn it is, among those whose back-off is over (while draining: those that
// have not failed yet); -1 when none is.
long ws_pick(const plugin_config_t *pl, const ws_delivery_s &d, double now, bool draining) noexcept {
  size_t n = d.health.size(), start = pl->round_robin ? d.turn % n : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    const ws_health_s &h = d.health[i];
    if (draining ? !h.failed_in_drain : h.retry_at <= now) return static_cast<long>(i);
  }
  return -1;
}

// --- Buffers ---------------------------------------------------------------

// A batch's buffer goes back to the writers when it has the full size and
// they have few; anything else is freed.
void ws_recycle(plugin_config_t *pl, ws_batch_s *b) noexcept {
  if (b == nullptr) return;
  ws_delivery_s &d = ws_d(pl);
  if (b->cap == static_cast<size_t>(pl->buffer_size)) {
    ws_lock_s lock(pl->send_lock);
    if (d.spare_count < WS_SPARES_MAX) {
      b->next = d.spares;
      d.spares = b;
      ++d.spare_count;
      return;
    }
  }
  ws_batch_free(b);
}

// --- The current batch -----------------------------------------------------

ws_range_s &ws_next_piece(ws_current_s &c) noexcept { return c.ranges[c.pending - 1]; }

// Takes the oldest batch: the spool's first (it is older than anything in
// memory), else the queue's. False when there is none.
bool ws_take_current(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  if (c.batch != nullptr) return true;
  c = ws_current_s{};
  if (d.spool != nullptr && ws_spool_stats(d.spool).records > 0) {
    ws_spool_record_s r{};
    if (ws_spool_peek(d.spool, r)) {
      auto *b = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
      if (b == nullptr) {
        free(r.data);
        return false;  // tried again at the next turn
      }
      *b = {nullptr, r.data, r.len, r.len + 1, static_cast<size_t>(r.events)};
      c.batch = b;
      c.seq = r.seq;
      c.done = static_cast<size_t>(r.done_bytes);
      c.done_events = static_cast<size_t>(r.done_events);
    } else if (ws_spool_stats(d.spool).records > 0) {
      return false;  // a read error, logged: memory waits behind the spool
    }
  }
  if (c.batch == nullptr) {
    if (d.queue.empty()) return false;
    c.batch = d.queue.pop_front();
  }
  c.ranges[0] = {c.done, c.batch->len, c.batch->events - c.done_events};
  c.pending = 1;
  return true;
}

// The refused events held back as provisional (see ws_on_refused) are
// dropped for real now: the collector takes other events.
void ws_confirm_refused(plugin_config_t *pl, size_t collector, const ws_attempt_s &a) noexcept {
  ws_current_s &c = ws_d(pl).cur;
  if (c.refused_run == 0) return;
  ws_attempt_s refused = a;
  refused.outcome = ws_outcome_e::refused;
  refused.status = 400;
  for (size_t at = c.refused_from; at < c.refused_to;) {
    size_t end = ws_event_end(c.batch->data, c.refused_to, at);
    ws_count_refused_event(pl, collector, c.batch, {at, end, 1}, refused);
    at = end;
  }
  c.refused_run = c.refused_events = 0;
}

// The spool hears how much of the current batch is done (never past events
// held back as provisional), so that a restart sends only the rest.
void ws_save_progress(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  if (c.seq == 0 || d.spool == nullptr) return;
  ws_spool_progress(d.spool, c.seq, c.left_from() - c.base, c.batch->events - c.left_events() - c.base_events);
}

// The whole of the current batch is done: its record leaves the spool.
void ws_finish_current(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  if (ws_current_in_spool(d)) ws_spool_pop(d.spool);
  ws_recycle(pl, c.batch);
  c = ws_current_s{};
}

// `bytes` bytes (`events` events) at the start of the next piece are done.
void ws_piece_done(plugin_config_t *pl, size_t bytes, size_t events) noexcept {
  ws_current_s &c = ws_d(pl).cur;
  ws_range_s &r = ws_next_piece(c);
  c.done = r.begin + bytes;
  c.done_events += events;
  if (bytes < r.end - r.begin) {
    r.begin += bytes;
    r.events -= std::min(events, r.events);
  } else {
    --c.pending;
  }
  if (c.pending == 0 && c.refused_run == 0) ws_finish_current(pl);
  else ws_save_progress(pl);
}

// --- The spool: while delivery is slow, batches go to disk ---------------

bool ws_spool_takes(const ws_delivery_s &d, double now) noexcept {
  return d.spool != nullptr && now >= d.spool_retry_at;
}

// A collector fails, a send takes long, the spool holds more than the
// current batch, or memory is past its bound: new batches go to disk.
bool ws_spilling(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (!ws_spool_takes(d, now)) return false;
  if (ws_any_failing(d)) return true;
  uint64_t on_disk = ws_spool_stats(d.spool).records;
  if (on_disk > (ws_current_in_spool(d) ? 1u : 0u)) return true;
  if (d.cur.since != 0 && now - d.cur.since > WS_SEND_SLOW) return true;
  return ws_waiting_in_memory(pl).bytes > static_cast<size_t>(pl->queue_limit);
}

// The spool could not take a batch: what waits stays in memory, and the
// spool is tried again after a growing pause.
void ws_spool_failed(plugin_config_t *pl, int err) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool_failures++ == 0)
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: spool %s cannot take batches: %s; they wait in memory (QueueLimit) and the spool is "
           "tried again",
           pl->spool_dir, strerror(err));
  double pause = std::min(WS_SPOOL_RETRY_FIRST * std::ldexp(1.0, static_cast<int>(std::min(d.spool_failures, 16u)) - 1),
                          WS_SPOOL_RETRY_MAX);
  d.spool_retry_at = ws_clock() + pause;
}

void ws_spool_works(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool_failures != 0)
    ws_log(pl, LOG_NOTICE, "write_vorlan plugin: spool %s takes batches again", pl->spool_dir);
  d.spool_failures = 0;
  d.spool_retry_at = 0;
}

// The spool's limit drops the oldest segment; when that held the current
// batch's record, the current batch, the oldest of all, goes with it (once
// a send of it in flight has ended).
void ws_check_current_record(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  if (c.batch == nullptr || c.seq == 0 || ws_current_in_spool(d)) return;
  if (c.since != 0) {
    c.record_dropped = true;
    return;
  }
  ws_count_dropped(pl, ws_reason_e::spool_full, c.left_events());
  ws_recycle(pl, c.batch);
  c = ws_current_s{};
}

// Writes the current batch (when only memory holds it) and then the queue
// to the spool, oldest first, makes them durable and lets the queue's go
// from memory. What the spool cannot take stays in memory, in order. After
// a failure the spool is tried with one batch first.
void ws_spill(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  const bool probe = d.spool_failures != 0;
  ws_spool_loss_s loss;
  auto count_loss = [&] {
    ws_count_dropped(pl, ws_reason_e::spool_full, loss.events);
    if (loss.events != 0) ws_check_current_record(pl);
  };
  bool wrote_current = false;
  int err = 0;
  if (c.batch != nullptr && c.seq == 0) {
    // It was taken from memory while the spool was empty, which it still is
    // behind it: it becomes the oldest record.
    uint64_t seq = 0;
    size_t from = c.left_from();
    if (ws_spool_append(d.spool, c.batch->data + from, c.batch->len - from, c.left_events(), loss, &seq) == 0) {
      ws_spool_hold(d.spool, seq);
      c.seq = seq;
      c.base = from;
      c.base_events = c.done_events - c.refused_events;
      wrote_current = true;
    } else {
      err = errno;
    }
    count_loss();
  }
  size_t written = 0;
  if (err == 0 && !(probe && wrote_current))
    for (ws_batch_s *b = d.queue.head; b != nullptr && !(probe && written == 1); b = b->next) {
      int rc = ws_spool_append(d.spool, b->data, b->len, b->events, loss);
      count_loss();
      if (rc != 0) {
        err = errno;
        break;
      }
      ++written;
    }
  if ((wrote_current || written != 0) && ws_spool_sync(d.spool) != 0) {
    // Taken out of the spool again: memory holds the only copies.
    err = errno;
    if (wrote_current) c.seq = c.base = c.base_events = 0;
    written = 0;
  }
  for (; written > 0; --written) ws_recycle(pl, d.queue.pop_front());
  if (err != 0) {
    ws_spool_failed(pl, err);
  } else if (probe) {
    ws_spool_works(pl);
    if (!d.queue.empty()) ws_spill(pl);  // the rest, now that it takes them
  }
}

// --- Memory ---------------------------------------------------------------

// Batches that wait give back the room they do not use (a batch sealed by
// age may hold little of its buffer); the first few, which go at once while
// all is well, keep it, so that their buffer serves the writers again. Then
// the oldest go beyond QueueLimit, counted.
void ws_bound_memory(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  size_t keep = ws_any_failing(d) ? 0 : WS_SPARES_MAX;
  size_t k = 0;
  for (ws_batch_s *b = d.queue.head; b != nullptr; b = b->next, ++k) {
    if (k < keep || b->len + 1 >= b->cap / 2) continue;
    if (auto *smaller = static_cast<char *>(realloc(b->data, b->len + 1))) {
      d.queue.resized(b->cap, b->len + 1);
      b->data = smaller;
      b->cap = b->len + 1;
    }
  }
  size_t limit = static_cast<size_t>(pl->queue_limit);
  ws_current_s &c = d.cur;
  while (ws_waiting_in_memory(pl).bytes > limit) {
    // The oldest is the current batch, when only memory holds it and no
    // send of it is in flight.
    if (c.batch != nullptr && c.since == 0 && !ws_current_in_spool(d)) {
      ws_count_dropped(pl, ws_reason_e::queue_full, c.left_events());
      ws_recycle(pl, c.batch);
      c = ws_current_s{};
      continue;
    }
    if (d.queue.empty()) break;
    ws_batch_s *oldest = d.queue.pop_front();
    ws_count_dropped(pl, ws_reason_e::queue_full, oldest->events);
    ws_batch_free(oldest);
  }
}

// --- Chores ------------------------------------------------------------

// Takes what the writers sealed, sealing the open batch once it is due by
// age (a block without FlushInterval delivers on time too, and while
// spilling what the daemon handed over a moment ago goes to disk), and
// counts what the writers dropped.
void ws_take_sealed(plugin_config_t *pl, bool spilling) noexcept {
  ws_delivery_s &d = ws_d(pl);
  uint64_t dropped[WS_REASONS];
  {
    ws_lock_s lock(pl->send_lock);
    if (ws_open_batch_older_than(pl, static_cast<double>(pl->ws_post_timeout)) ||
        (spilling && ws_open_batch_older_than(pl, WS_SPOOL_SEAL_EVERY)))
      ws_seal(pl);
    d.queue.append(d.handoff);
    memcpy(dropped, d.writer_dropped, sizeof(dropped));
    memset(d.writer_dropped, 0, sizeof(d.writer_dropped));
  }
  for (size_t r = 0; r < WS_REASONS; ++r) ws_count_dropped(pl, static_cast<ws_reason_e>(r), dropped[r]);
  ws_count_dropped(pl, ws_reason_e::spool_damaged, ws_spool_take_lost(d.spool));
}

// Everything but sending, in this order; also while a send runs.
void ws_chores(plugin_config_t *pl, bool force = false) noexcept {
  ws_delivery_s &d = ws_d(pl);
  double now = ws_clock();
  if (!force && now < d.chores_at) return;
  d.chores_at = now + WS_HOUSEKEEPING;
  bool spilling = ws_spilling(pl, now);
  ws_take_sealed(pl, spilling);
  if (spilling || ws_spilling(pl, now)) ws_spill(pl);
  ws_bound_memory(pl);
  ws_ledger_summary(pl, now);
  ws_publish(pl);
}

// --- Answers -----------------------------------------------------------

// The first failure of a collector's outage in full, with the text each
// transport has always logged; the outage then speaks once a minute.
void ws_first_failure(plugin_config_t *pl, size_t i, size_t events, const ws_attempt_s &a) noexcept {
  ws_target_s t = ws_target(pl, i);
  if (pl->use_udp) {
    ws_log(pl, LOG_ERR, "write vorlan plugin: UDP send failed to %s with status %i %d", t.hostport, a.code,
           a.sys_errno);
  } else if (a.status == 0) {
    ws_log(pl, LOG_ERR, "write vorlan plugin: curl_easy_perform failed to connect to %s with status %i: %s",
           t.hostport, a.code, curl_easy_strerror(static_cast<CURLcode>(a.code)));
  } else if (a.outcome == ws_outcome_e::token_refused) {
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: collector at %s refused the token with HTTP %ld, %zu events kept for the retry: %s",
           t.location, a.status, events, pl->answer);
  } else if (a.outcome == ws_outcome_e::refused) {
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: collector at %s refused every event one by one with HTTP %ld (it refuses "
           "everything?), %zu events kept for the retry: %s",
           t.location, a.status, events, pl->answer);
  } else {
    ws_log(pl, LOG_ERR, "write_vorlan plugin: collector at %s answered HTTP %ld, %zu events kept for the retry: %s",
           t.location, a.status, events, pl->answer);
  }
}

// A failed attempt: the piece stays first, and the collector backs off.
void ws_failed(plugin_config_t *pl, size_t i, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  d.stats.requests_retried.fetch_add(1, std::memory_order_relaxed);
  if (h.outage_since == 0) {
    const ws_current_s &c = d.cur;
    ws_first_failure(pl, i, c.batch != nullptr ? c.left_events() : 0, a);
    h.outage_since = now;
    h.outage_attempts = 0;
    if (d.next_summary == 0) d.next_summary = now + WS_SUMMARY_PERIOD;
  }
  ++h.outage_attempts;
  h.last_failure = a;
  ++h.failures;
  double cap = static_cast<double>(pl->retry_max);
  double delay = ws_backoff_delay(h.failures, cap, d.rng);
  if (a.outcome == ws_outcome_e::token_refused) delay = cap;  // a new token takes a person
  if (a.outcome == ws_outcome_e::retry_after && a.retry_after > 0) delay = std::min(a.retry_after, WS_RETRY_AFTER_MAX);
  h.retry_at = now + delay;
  h.failed_in_drain = true;
  ws_update_retry_at(d);
}

// The collector took a piece: its outage, if any, ends.
void ws_healthy(plugin_config_t *pl, size_t i, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  d.stats.requests_delivered.fetch_add(1, std::memory_order_relaxed);
  d.stats.last_latency_us.store(static_cast<uint64_t>(a.latency * 1e6), std::memory_order_relaxed);
  d.stats.last_success.store(ws_now(), std::memory_order_relaxed);
  if (h.outage_since != 0) {
    ws_waiting_s w = ws_waiting_in_memory(pl);
    ws_spool_stats_s st = ws_spool_stats(d.spool);
    ws_log(pl, LOG_NOTICE,
           "write_vorlan plugin: collector at %s takes batches again after %.1f s and %u failed attempts; %zu "
           "batches (%zu events) waiting go out now",
           ws_where(pl, i), now - h.outage_since, h.outage_attempts, w.batches + st.records,
           w.events + static_cast<size_t>(st.events));
    h.outage_since = 0;
    if (!ws_any_failing(d)) {
      ws_ledger_say_all(pl, "during the outage");
      d.next_summary = 0;
    }
  }
  h.failures = 0;
  h.retry_at = 0;
  if (pl->round_robin) d.turn = i + 1;
  ws_update_retry_at(d);
}

// 413 and 400: the halves go first, in order. A single event refused with
// 413 is dropped, named in the log. One refused with 400 is held back until
// the collector takes something of the batch: when it refuses every event
// one by one (or WS_REFUSE_ALL_AFTER in a row before taking any), it is
// taken to refuse everything, as a gateway in front of it may: the batch is
// kept whole, and the collector backs off.
void ws_on_refused(plugin_config_t *pl, size_t i, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  ws_range_s piece = ws_next_piece(c), first{}, second{};
  if (ws_split(c.batch, piece, first, second)) {
    d.stats.requests_split.fetch_add(1, std::memory_order_relaxed);
    ws_next_piece(c) = second;
    c.ranges[c.pending++] = first;
    return;
  }
  if (a.outcome == ws_outcome_e::too_large || c.taken_any) {
    ws_count_refused_event(pl, i, c.batch, piece, a);
    ws_piece_done(pl, piece.end - piece.begin, piece.events);
    return;
  }
  if (c.refused_run++ == 0) c.refused_from = piece.begin;
  c.refused_to = piece.end;
  c.refused_events += piece.events;
  ws_piece_done(pl, piece.end - piece.begin, piece.events);  // does not finish: held back
  if (c.pending != 0 && c.refused_run < c.refuse_all_after) return;
  // Everything refused: the batch goes back to where the run began.
  c.done = c.refused_from;
  c.done_events -= c.refused_events;
  c.ranges[0] = {c.done, c.batch->len, c.batch->events - c.done_events};
  c.pending = 1;
  c.refused_run = c.refused_events = 0;
  c.refuse_all_after *= 2;  // should it have been a run of bad events, the next try looks further
  ws_failed(pl, i, a, now);
}

// Sends the next piece of the current batch once to collector i; what the
// answer means happens here.
ws_outcome_e ws_attempt(plugin_config_t *pl, size_t i) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_current_s &c = d.cur;
  ws_range_s piece = ws_next_piece(c);
  ws_attempt_s a;
  double start = ws_clock();
  c.since = start;
  post_data(pl, c.batch, piece, a, i);
  double now = ws_clock();
  c.since = 0;
  a.latency = now - start;
  switch (a.outcome) {
    case ws_outcome_e::delivered: {
      size_t bytes = piece.end - piece.begin;
      ws_healthy(pl, i, a, now);
      ws_confirm_refused(pl, i, a);
      c.taken_any = true;
      ws_count_delivered(pl, piece.events, bytes, a.wire_bytes != 0 ? a.wire_bytes : bytes);
      ws_piece_done(pl, bytes, piece.events);
      break;
    }
    case ws_outcome_e::too_large:
    case ws_outcome_e::refused:
      ws_on_refused(pl, i, a, now);
      break;
    default:
      if (a.sent_bytes != 0) {  // UDP: what went out before the failure is done
        ws_count_delivered(pl, a.sent_events, a.sent_bytes, a.sent_bytes);
        c.taken_any = true;
        ws_piece_done(pl, a.sent_bytes, a.sent_events);
      }
      ws_failed(pl, i, a, now);  // the piece goes first again, maybe elsewhere
      break;
  }
  if (c.batch != nullptr && c.record_dropped) ws_check_current_record(pl);  // the spool's limit took it meanwhile
  ws_publish(pl);
  return a.outcome;
}

void *ws_sender_main(void *arg) {
  auto *pl = static_cast<plugin_config_t *>(arg);
  ws_delivery_s &d = ws_d(pl);
  while (!d.stop.load()) {
    double wait = ws_deliver(pl);
    if (d.stop.load()) break;
    curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(std::clamp(wait, 0.0, WS_IDLE_WAIT) * 1000), nullptr);
  }
  return nullptr;
}

// At release: the open batch is sealed and every batch gets one attempt, in
// order and without waits, all within the time-out; a collector that fails
// once is tried no more. What is left goes to the spool for the next start;
// without one (or when it cannot take it) it is lost, and counted.
void ws_drain(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  {
    ws_lock_s lock(pl->send_lock);
    ws_seal(pl);
  }
  ws_chores(pl, true);
  // A collector that failed shortly before the stop (its back-off not over
  // when the sender was told to stop, or the send in flight then) gets no
  // more tries; the others one each.
  for (ws_health_s &h : d.health) h.failed_in_drain = h.outage_since != 0 && h.retry_at > d.halted_at;
  while (ws_clock() < d.deadline && ws_take_current(pl)) {
    long i = ws_pick(pl, d, 0, true);
    if (i < 0) break;
    ws_attempt(pl, static_cast<size_t>(i));
    ws_chores(pl, true);
  }
  ws_chores(pl, true);
  if (d.spool != nullptr) {
    d.spool_retry_at = 0;  // a last try, whatever happened before
    if (d.cur.batch != nullptr || !d.queue.empty()) ws_spill(pl);
    if (ws_waiting_in_memory(pl).events == 0) {
      ws_spool_stats_s st = ws_spool_stats(d.spool);
      if (st.records != 0)
        ws_log(pl, LOG_NOTICE, "write_vorlan plugin: %" PRIu64 " events wait in the spool %s for the next start",
               st.events, pl->spool_dir);
    }
  }
  size_t lost = ws_waiting_in_memory(pl).events;
  if (lost != 0) {
    char line[160];
    snprintf(line, sizeof(line), "write_vorlan plugin: %zu events buffered at shutdown could not be sent and are lost",
             lost);
    ws_count_dropped(pl, ws_reason_e::shutdown, lost, line);
  }
  // What the spool holds of the current batch stays there; memory goes.
  d.cur.refused_run = 0;
  ws_recycle(pl, d.cur.batch);
  d.cur = ws_current_s{};
  while (ws_batch_s *b = d.queue.pop_front()) ws_batch_free(b);
  ws_ledger_say_all(pl, "before shutdown");
  ws_publish(pl);
}

}  // namespace

double (*ws_clock)(void) noexcept = ws_monotonic;

bool ws_current_in_spool(const ws_delivery_s &d) noexcept { return ws_spool_holds(d.spool, d.cur.seq); }

double ws_backoff_delay(unsigned failures, double cap, uint64_t &rng) noexcept {
  double ceiling = WS_RETRY_FIRST * std::ldexp(1.0, static_cast<int>(std::min(failures, 32u)) - 1);
  ceiling = std::max(std::min(ceiling, cap), WS_RETRY_FLOOR);
  // Full jitter: hosts that lost the collector together do not come back
  // together.
  return std::max(ceiling * ws_random_unit(rng), WS_RETRY_FLOOR);
}

ws_outcome_e ws_outcome_of(long status) noexcept {
  if (status >= 200 && status < 300) return ws_outcome_e::delivered;
  switch (status) {
    case 413:
      return ws_outcome_e::too_large;
    case 400:
      return ws_outcome_e::refused;
    case 401:
    case 403:
      return ws_outcome_e::token_refused;
    case 429:
    case 503:
      return ws_outcome_e::retry_after;
    default:
      return ws_outcome_e::retry;  // 408, other 5xx, anything unforeseen: the batch is kept
  }
}

void ws_while_sending(plugin_config_t *pl) noexcept { ws_chores(pl); }

double ws_deliver(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_chores(pl, true);
  if (!ws_take_current(pl)) return WS_IDLE_WAIT;
  double now = ws_clock();
  long i = ws_pick(pl, d, now, false);
  if (i < 0) return std::max(d.retry_at - now, 0.001);
  ws_attempt(pl, static_cast<size_t>(i));
  return 0;
}

int ws_delivery_create(plugin_config_t *pl) noexcept {
  auto *d = new (std::nothrow) ws_delivery_s;
  if (d == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the delivery queue");
    return -1;
  }
  d->multi = curl_multi_init();
  if (d->multi == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: curl_multi_init failed");
    delete d;
    return -1;
  }
  d->health.resize(ws_collectors(pl));
  d->stats.started = ws_now();
  d->rng = static_cast<uint64_t>(cdtime()) ^ (static_cast<uint64_t>(getpid()) << 32) ^
           reinterpret_cast<uintptr_t>(pl) ^ 0x9E3779B97F4A7C15ULL;
  pl->delivery = d;
  return 0;
}

int ws_delivery_start(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.started) return 0;
  int err = pthread_create(&d.thread, nullptr, ws_sender_main, pl);
  if (err != 0) {
    ws_log(pl, LOG_ERR, "write_vorlan plugin: cannot start the sender thread: %s; batches go out at shutdown only",
           strerror(err));
    return -1;
  }
  d.started = true;
  return 0;
}

void ws_delivery_halt(plugin_config_t *pl, double deadline) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.deadline.load() != 0) return;
  d.halted_at = ws_clock();
  d.deadline = deadline;
  d.stop.store(true);
  ws_wake(pl);
}

void ws_delivery_stop(plugin_config_t *pl) noexcept {
  if (pl->delivery == nullptr) return;
  ws_delivery_s &d = ws_d(pl);
  ws_delivery_halt(pl, ws_clock() + static_cast<double>(pl->timeout));
  if (d.started) {
    // A send in flight is not cut short (the collector may have taken it
    // already): it ends within its own time-out, and so within the deadline.
    pthread_join(d.thread, nullptr);
    d.started = false;
  }
  ws_drain(pl);
}

void ws_delivery_destroy(plugin_config_t *pl) noexcept {
  ws_delivery_s *d = pl->delivery;
  if (d == nullptr) return;
  for (ws_queue_s *q : {&d->handoff, &d->queue})
    while (ws_batch_s *b = q->pop_front()) ws_batch_free(b);
  ws_batch_free(d->cur.batch);
  while (ws_batch_s *b = d->spares) {
    d->spares = b->next;
    ws_batch_free(b);
  }
  if (d->multi != nullptr) curl_multi_cleanup(d->multi);
  ws_spool_close(d->spool);
  delete d;
  pl->delivery = nullptr;
}

}  // namespace write_vorlan
