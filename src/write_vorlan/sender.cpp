// The sender: what happens to sealed batches (batch.cpp) on their way to
// the collectors. The block's sender thread takes sealed batches into the
// live lane; they age into the backlog LiveWindow seconds after their
// sealing. It asks the plan (plan.h) what to send next, on which lane, to
// which collector and when, builds the request (a piece of one batch, or
// several backlog batches back to back), starts it (transport.cpp) and acts
// on the answers (pieces.cpp for what they make of a batch); it keeps
// memory within QueueLimit, moves batches to the spool (spool.h) while
// delivery is at risk, and logs an outage in a few lines. Every event's fate
// is counted by the ledger (ledger.cpp). At release every batch left gets
// a try within the shutdown deadline; the rest goes to the spool or is
// counted as lost.
//
// One turn of the sender (ws_deliver):
//   1. chores: take what the writers sealed (sealing the open batch when it
//      is due), count what they dropped, age live batches into the backlog,
//      write batches to the spool while delivery is at risk, keep memory
//      within its bound, say what is due;
//   2. every send the plan allows now;
//   3. while requests are in flight: their answers, at least one, with the
//      chores and new sends every few milliseconds meanwhile.
// With "StrictOrder" everything goes in one lane, oldest first, one request
// at a time, and new batches join the spool while it holds any, as before
// lanes existed.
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

// --- Buffers -----------------------------------------------------------------

// A batch's buffer goes back to the writers when it has the full size and
// they have few; anything else is freed.
void ws_recycle(plugin_config_t *pl, ws_batch_s *b) noexcept {
  if (b == nullptr) return;
  ws_delivery_s &d = ws_d(pl);
  free(b->split);
  b->split = nullptr;
  if (b->cap == static_cast<size_t>(pl->options.buffer_size)) {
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

// --- What the writers hand over ---------------------------------------------

void ws_count_sealed(ws_delivery_s &d, double now, size_t events) noexcept {
  auto sec = static_cast<int64_t>(std::floor(now));
  if (d.sealed_sec < 0 || sec - d.sealed_sec >= 60) std::fill(std::begin(d.sealed_per_s), std::end(d.sealed_per_s), 0.0);
  else for (int64_t s = d.sealed_sec + 1; s <= sec; ++s) d.sealed_per_s[s % 60] = 0;
  if (sec > d.sealed_sec) d.sealed_sec = sec;
  d.sealed_per_s[sec % 60] += static_cast<double>(events);
}

// Events a second over the last minute (or since the block started).
double ws_input_rate(const plugin_config_t *pl, const ws_delivery_s &d, double now) noexcept {
  auto sec = static_cast<int64_t>(std::floor(now));
  double sum = 0;
  for (int64_t s = sec - 59; s <= sec; ++s)
    if (s >= 0 && s <= d.sealed_sec && d.sealed_sec - s < 60) sum += d.sealed_per_s[s % 60];
  (void)pl;
  return sum / std::clamp(now - d.started_at, 1.0, 60.0);
}

// --- The lanes ---------------------------------------------------------------

bool ws_is_live(const ws_delivery_s &d, const ws_batch_s *b, double now) noexcept {
  return !d.strict && b->ticket != 0 && now - b->sealed_at < d.live_window;
}

// Lets the memory copy of a batch go when the spool keeps it: the backlog
// reads it back in its turn. A batch sent in pieces, or that must go alone,
// stays in memory with what it knows.
bool ws_give_back(plugin_config_t *pl, ws_batch_s *b) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (!ws_in_spool(d, b) || b->split != nullptr || b->alone) return false;
  ws_spool_give_back(d.spool.disk, b->seq);
  ws_recycle(pl, b);
  return true;
}

// A batch that was out comes back to its lane, in order.
void ws_return(plugin_config_t *pl, ws_batch_s *b, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (ws_is_live(d, b, now)) d.live.insert_ordered(b);
  else if (!ws_give_back(pl, b)) d.backlog.insert_ordered(b);
}

// Live batches older than the window join the backlog.
void ws_age_live(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  while (!d.live.empty() && !ws_is_live(d, d.live.head, now)) {
    ws_batch_s *b = d.live.pop_front();
    if (!ws_give_back(pl, b)) d.backlog.insert_ordered(b);
  }
}

// The backlog's oldest batch in memory: the spool's oldest untaken record
// is read when memory has nothing older.
void ws_fill_backlog(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool.disk == nullptr || (!d.backlog.empty() && d.backlog.head->seq != 0)) return;
  if (ws_spool_room(d.spool.disk) == 0) return;
  ws_spool_record_s r{};
  if (!ws_spool_take(d.spool.disk, r)) return;
  ws_batch_s *b = ws_batch_new(r.data, r.len, r.len + 1, static_cast<size_t>(r.events));
  if (b == nullptr) {
    free(r.data);
    ws_spool_give_back(d.spool.disk, r.seq);
    return;
  }
  b->seq = r.seq;
  b->done = static_cast<size_t>(r.done_bytes);
  b->done_events = static_cast<size_t>(r.done_events);
  d.backlog.push_front(b);
}

// --- The collectors' outages, as the log tells them ----------------------

bool ws_any_failing(const ws_delivery_s &d) noexcept {
  return std::any_of(d.health.begin(), d.health.end(), [](const ws_health_s &h) { return h.outage_since != 0; });
}

// The first failure of a collector's outage in full, with the text each
// transport has always logged; the outage then speaks once a minute.
void ws_first_failure(plugin_config_t *pl, size_t i, size_t events, const ws_attempt_s &a) noexcept {
  ws_target_s t = ws_target(pl, i);
  if (pl->options.use_udp) {
    ws_log(pl, LOG_ERR, "write vorlan plugin: UDP send failed to %s with status %i %d", t.hostport, a.code,
           a.sys_errno);
  } else if (a.status == 0) {
    ws_log(pl, LOG_ERR, "write vorlan plugin: curl_easy_perform failed to connect to %s with status %i: %s",
           t.hostport, a.code, curl_easy_strerror(static_cast<CURLcode>(a.code)));
  } else if (a.outcome == ws_outcome_e::token_refused) {
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: collector at %s refused the token with HTTP %ld, %zu events kept for the retry: %s",
           t.location, a.status, events, a.answer);
  } else if (a.outcome == ws_outcome_e::refused) {
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: collector at %s refused every event one by one with HTTP %ld (it refuses "
           "everything?), %zu events kept for the retry: %s",
           t.location, a.status, events, a.answer);
  } else {
    ws_log(pl, LOG_ERR, "write_vorlan plugin: collector at %s answered HTTP %ld, %zu events kept for the retry: %s",
           t.location, a.status, events, a.answer);
  }
}

void ws_outage_step(plugin_config_t *pl, size_t i, size_t events, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  d.stats.requests_retried.fetch_add(1, std::memory_order_relaxed);
  if (h.outage_since == 0) {
    ws_first_failure(pl, i, events, a);
    h.outage_since = now;
    h.outage_attempts = 0;
    ws_ledger_outage_begins(pl, now);
  }
  ++h.outage_attempts;
  h.last_failure = a;
  snprintf(h.last_answer, sizeof(h.last_answer), "%s", a.answer);
  h.last_failure.answer = h.last_answer;
}

ws_waiting_s ws_waiting_everywhere(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_waiting_s w = ws_waiting_in_memory(pl);
  ws_spool_stats_s st = ws_spool_stats(d.spool.disk);
  w.batches += st.records;
  w.events += st.events;
  w.bytes += st.bytes;
  return w;
}

// The collector took something: its outage, if any, ends.
void ws_outage_ends(plugin_config_t *pl, size_t i, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  if (h.outage_since == 0) return;
  ws_waiting_s w = ws_waiting_everywhere(pl);
  ws_log(pl, LOG_NOTICE,
         "write_vorlan plugin: collector at %s takes batches again after %.1f s and %u failed attempts; %zu "
         "batches (%zu events) waiting go out now",
         ws_where(pl, i), now - h.outage_since, h.outage_attempts, w.batches, w.events);
  h.outage_since = 0;
  if (!ws_any_failing(d)) {
    ws_ledger_outages_over(pl);
  }
}

// --- The spool: while delivery is at risk, batches go to disk -------------

bool ws_spool_takes(const ws_delivery_s &d, double now) noexcept {
  return d.spool.disk != nullptr && now >= d.spool.retry_at;
}

bool ws_slow_send(const ws_delivery_s &d, double now) noexcept {
  for (const ws_request_s *r = d.requests; r != nullptr; r = r->next)
    if (now - r->started > WS_SEND_SLOW) return true;
  return false;
}

// Whether what memory holds is at risk: a collector fails, a send takes
// long, or memory is past its bound. Then every batch goes to the spool at
// once.
bool ws_at_risk(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (ws_any_failing(d) || ws_slow_send(d, now)) return true;
  if (d.strict && ws_spool_stats(d.spool.disk).records != 0) return true;  // new batches join the spool, in order
  return ws_waiting_in_memory(pl).bytes > static_cast<size_t>(pl->options.queue_limit);
}

// The spool could not take a batch: what waits stays in memory, and the
// spool is tried again after a growing pause.
void ws_spool_failed(plugin_config_t *pl, int err) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool.failures++ == 0)
    ws_log(pl, LOG_ERR,
           "write_vorlan plugin: spool %s cannot take batches: %s; they wait in memory (QueueLimit) and the spool is "
           "tried again",
           pl->options.spool_dir, strerror(err));
  double pause = std::min(WS_SPOOL_RETRY_FIRST * std::ldexp(1.0, static_cast<int>(std::min(d.spool.failures, 16u)) - 1),
                          WS_SPOOL_RETRY_MAX);
  d.spool.retry_at = ws_clock() + pause;
}

void ws_spool_works(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool.failures != 0)
    ws_log(pl, LOG_NOTICE, "write_vorlan plugin: spool %s takes batches again", pl->options.spool_dir);
  d.spool.failures = 0;
  d.spool.retry_at = 0;
}

// A batch the spool's limit took while it was out: what the send did not
// deliver goes with it (the limit counted the rest of its segment).
void ws_record_lost(plugin_config_t *pl, ws_batch_s *b) noexcept {
  ws_count_dropped(pl, ws_reason_e::spool_full, b->left_events());
  ws_recycle(pl, b);
}

// The spool's limit drops the oldest segment: batches of it in memory (not
// out) go with it; those out go when their answer comes.
void ws_check_dropped_records(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  for (ws_queue_s *q : {&d.live, &d.backlog}) {
    ws_queue_s keep;
    while (ws_batch_s *b = q->pop_front()) {
      if (b->seq != 0 && !ws_spool_holds(d.spool.disk, b->seq)) ws_record_lost(pl, b);
      else keep.push_back(b);
    }
    *q = keep;
  }
  for (ws_request_s *r = d.requests; r != nullptr; r = r->next)
    for (size_t k = 0; k < r->count; ++k)
      if (r->batches[k]->seq != 0 && !ws_spool_holds(d.spool.disk, r->batches[k]->seq)) r->batches[k]->record_dropped = true;
}

// Writes `b` (what is not done of it) as a record; `hold`: memory keeps it
// too (a live batch, or one out). 0 or an errno.
int ws_spool_write(plugin_config_t *pl, ws_batch_s *b, bool hold, bool &dropped_some) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_spool_loss_s loss;
  uint64_t seq = 0;
  size_t from = b->left_from();
  int err = 0;
  if (ws_spool_append(d.spool.disk, b->data + from, b->len - from, b->left_events(), loss, &seq) == 0) {
    if (hold) ws_spool_hold(d.spool.disk, seq);
    b->seq = seq;
    b->base = from;
    b->base_events = b->events - b->left_events();
  } else {
    err = errno != 0 ? errno : EIO;
  }
  ws_count_dropped(pl, ws_reason_e::spool_full, loss.events);
  dropped_some = dropped_some || loss.events != 0;
  return err;
}

// Writes to the spool what memory alone holds: the batches out (kept in
// memory too) when delivery is at risk, and the backlog's (then let go).
// Oldest first; made durable before memory goes. What the spool cannot take
// stays in memory, in order. After a failure the spool is tried with one
// batch first.
void ws_spill(plugin_config_t *pl, bool at_risk) noexcept {
  ws_delivery_s &d = ws_d(pl);
  const bool probe = d.spool.failures != 0;
  std::vector<ws_batch_s *> held;  // written and kept in memory
  size_t written_backlog = 0;
  bool dropped_some = false;
  int err = 0;
  auto room = [&] { return ws_spool_room(d.spool.disk) != 0; };
  auto enough = [&] { return probe && (held.size() + written_backlog) >= 1; };
  if (at_risk) {
    for (ws_request_s *r = d.requests; r != nullptr && err == 0 && !enough(); r = r->next)
      for (size_t k = 0; k < r->count && err == 0 && !enough() && room(); ++k) {
        ws_batch_s *b = r->batches[k];
        if (b->seq != 0) continue;
        if ((err = ws_spool_write(pl, b, true, dropped_some)) == 0) held.push_back(b);
      }
  }
  for (ws_batch_s *b = d.backlog.head; b != nullptr && err == 0 && !enough(); b = b->next) {
    if (b->seq != 0) continue;  // read back from the spool
    // A batch that must go alone keeps what it knows in memory, and is held.
    bool keep = b->alone || b->split != nullptr;
    if (keep && !room()) continue;
    if ((err = ws_spool_write(pl, b, keep, dropped_some)) == 0) {
      if (keep) held.push_back(b);
      else ++written_backlog;
    }
  }
  bool wrote = !held.empty() || written_backlog != 0;
  if (wrote && ws_spool_sync(d.spool.disk) != 0) {
    // Taken out of the spool again: memory holds the only copies.
    err = errno != 0 ? errno : EIO;
    for (ws_batch_s *b : held) b->seq = b->base = b->base_events = 0;
    for (ws_batch_s *b = d.backlog.head; b != nullptr; b = b->next)
      if (b->seq != 0 && !ws_spool_holds(d.spool.disk, b->seq)) b->seq = b->base = b->base_events = 0;
    written_backlog = 0;
  }
  if (written_backlog != 0) {  // the spool keeps them now; memory lets them go
    ws_queue_s keep;
    while (ws_batch_s *b = d.backlog.pop_front()) {
      if (b->seq != 0 && !b->alone && b->split == nullptr && ws_spool_holds(d.spool.disk, b->seq)) {
        ws_spool_give_back(d.spool.disk, b->seq);
        ws_recycle(pl, b);
      } else {
        keep.push_back(b);
      }
    }
    d.backlog = keep;
  }
  if (dropped_some) ws_check_dropped_records(pl);
  if (err != 0) {
    ws_spool_failed(pl, err);
  } else if (probe && wrote) {
    ws_spool_works(pl);
    ws_spill(pl, at_risk);  // the rest, now that it takes them
  }
}

// --- Memory ---------------------------------------------------------------

// Batches that wait give back the room they do not use (a batch sealed by
// age may hold little of its buffer); the first few, which go at once while
// all is well, keep it, so that their buffer serves the writers again.
void ws_bound_memory(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  size_t keep = ws_any_failing(d) ? 0 : WS_SPARES_MAX;
  size_t k = 0;
  for (ws_queue_s *q : {&d.live, &d.backlog})
    for (ws_batch_s *b = q->head; b != nullptr; b = b->next, ++k) {
      if (k < keep || b->len + 1 >= b->cap / 2) continue;
      if (auto *smaller = static_cast<char *>(realloc(b->data, b->len + 1))) {
        q->resized(b->cap, b->len + 1);
        b->data = smaller;
        b->cap = b->len + 1;
      }
    }
  size_t limit = static_cast<size_t>(pl->options.queue_limit);
  size_t bytes = ws_waiting_in_memory(pl).bytes;
  if (bytes <= limit) return;
  // Beyond it, the oldest batches that memory alone holds are dropped,
  // counted (those the spool keeps do not count); batches out never are.
  for (ws_queue_s *q : {&d.backlog, &d.live}) {
    ws_queue_s keep;
    while (ws_batch_s *b = q->pop_front()) {
      if (bytes > limit && !ws_in_spool(d, b)) {
        bytes -= std::min(bytes, ws_held(b));
        ws_count_dropped(pl, ws_reason_e::queue_full, b->left_events());
        ws_batch_free(b);
      } else {
        keep.push_back(b);
      }
    }
    *q = keep;
  }
  (void)now;
}

// --- Health, for the own values and the log ---------------------------------

double ws_first_time(ws_delivery_s &d, ws_batch_s *b) noexcept {
  double first = 0, last = 0;
  (void)d;
  if (ws_batch_times(b->data + b->left_from(), b->len - b->left_from(), first, last)) return first;
  return 0;
}

// Whether a batch is old enough to be backlog: sealed LiveWindow ago or
// more (in either order), or an earlier run's.
bool ws_is_old(const ws_delivery_s &d, const ws_batch_s *b, double now) noexcept {
  return b->ticket == 0 || now - b->sealed_at >= d.live_window;
}

bool ws_backlog_waits(ws_delivery_s &d, double now) noexcept {
  for (const ws_batch_s *b = d.backlog.head; b != nullptr; b = b->next)
    if (ws_is_old(d, b, now)) return true;
  for (const ws_request_s *r = d.requests; r != nullptr; r = r->next)
    if (ws_is_old(d, r->batches[0], now)) return true;
  if (d.spool.disk == nullptr) return false;
  // Records beyond the live batches memory holds in the spool.
  size_t held_live = 0;
  for (const ws_batch_s *b = d.live.head; b != nullptr; b = b->next) held_live += ws_in_spool(d, b) ? 1 : 0;
  return ws_spool_stats(d.spool.disk).records > held_live;
}

// What waits in memory and in the spool, the health figures and the state,
// where the own values read them; and the line when a backlog is cleared.
void ws_publish(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_waiting_s w = ws_waiting_in_memory(pl);
  d.stats.queued_batches.store(w.batches, std::memory_order_relaxed);
  d.stats.queued_bytes.store(w.bytes, std::memory_order_relaxed);
  ws_spool_stats_s st{};
  if (d.spool.disk != nullptr) {
    st = ws_spool_stats(d.spool.disk);
    d.stats.spool_batches.store(st.records, std::memory_order_relaxed);
    d.stats.spool_bytes.store(st.bytes, std::memory_order_relaxed);
  }
  d.stats.in_flight.store(d.in_flight, std::memory_order_relaxed);
  // The oldest event waiting: the backlog's first, else the live lane's.
  double oldest = 0;
  if (d.spool.disk != nullptr && ws_spool_oldest_time(d.spool.disk, oldest)) {
  } else if (!d.backlog.empty()) {
    oldest = ws_first_time(d, d.backlog.head);
  } else if (!d.live.empty()) {
    oldest = ws_first_time(d, d.live.head);
  }
  for (const ws_request_s *r = d.requests; r != nullptr; r = r->next) {
    double t = ws_first_time(d, r->batches[0]);
    if (t != 0 && (oldest == 0 || t < oldest)) oldest = t;
  }
  d.stats.oldest_waiting.store(oldest, std::memory_order_relaxed);
  bool waits = w.events != 0 || st.events != 0;
  double since = d.last_delivery != 0 ? d.last_delivery : d.started_at;
  double failing_after = std::max(WS_FAILING_AFTER, 2.0 * pl->options.retry_max);
  bool backlog = ws_backlog_waits(d, now);
  int state = 0;
  if (waits && now - since > failing_after) state = 2;
  else if (backlog || (d.refused_at != 0 && now - d.refused_at < WS_REFUSALS_REMEMBERED)) state = 1;
  d.stats.state.store(state, std::memory_order_relaxed);
  if (backlog && d.backlog_since == 0) {
    d.backlog_since = now;
    d.backlog_draining_since = 0;
    d.backlog_batches_done = d.backlog_events_done = 0;
  } else if (!backlog && d.backlog_since != 0) {
    if (d.backlog_batches_done != 0)
      ws_log(pl, LOG_NOTICE,
             "write_vorlan plugin: the backlog is cleared: %" PRIu64 " batches (%" PRIu64
             " events) went out in %.1f s, after it had waited up to %.1f s",
             d.backlog_batches_done, d.backlog_events_done, now - d.backlog_draining_since, now - d.backlog_since);
    d.backlog_since = 0;
  }
}

// --- Chores ------------------------------------------------------------

// Takes what the writers sealed, sealing the open batch once it is due by
// age (a block without FlushInterval delivers on time too, and while
// delivery is at risk what the daemon handed over a moment ago goes to
// disk), and counts what the writers dropped.
void ws_take_sealed(plugin_config_t *pl, bool at_risk, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  uint64_t dropped[WS_REASONS];
  ws_queue_s sealed;
  {
    ws_lock_s lock(pl->send_lock);
    if (ws_open_batch_older_than(pl, static_cast<double>(pl->options.post_timeout)) ||
        (at_risk && d.spool.disk != nullptr && ws_open_batch_older_than(pl, WS_SPOOL_SEAL_EVERY)))
      ws_seal(pl);
    sealed.append(d.handoff);
    ws_take_writer_dropped(pl, dropped);
  }
  while (ws_batch_s *b = sealed.pop_front()) {
    ws_count_sealed(d, now, b->events);
    if (d.strict) d.backlog.push_back(b);
    else d.live.push_back(b);
  }
  for (size_t r = 0; r < WS_REASONS; ++r) ws_count_dropped(pl, static_cast<ws_reason_e>(r), dropped[r]);
  ws_count_dropped(pl, ws_reason_e::spool_damaged, ws_spool_take_lost(d.spool.disk));
}

// Everything but sending, in this order; also while sends run.
void ws_chores(plugin_config_t *pl, bool force = false) noexcept {
  ws_delivery_s &d = ws_d(pl);
  double now = ws_clock();
  if (!force && now < d.chores_at) return;
  d.chores_at = now + WS_HOUSEKEEPING;
  bool at_risk = ws_at_risk(pl, now);
  ws_take_sealed(pl, at_risk, now);
  ws_age_live(pl, now);
  if (ws_spool_takes(d, now)) {
    at_risk = at_risk || ws_at_risk(pl, now);
    // While delivery is at risk (an outage, a send that hangs, memory past
    // its bound) what the daemon handed over goes to disk at once: live
    // batches join the backlog there (in an outage every batch ages into it).
    if (at_risk)
      while (ws_batch_s *b = d.live.pop_front()) d.backlog.insert_ordered(b);
    ws_spill(pl, at_risk);
  }
  ws_bound_memory(pl, now);
  if (!d.spool.unfinished.empty()) {
    std::vector<uint64_t> still;
    for (uint64_t seq : d.spool.unfinished)
      if (ws_spool_holds(d.spool.disk, seq) && ws_spool_done(d.spool.disk, seq) != 0) still.push_back(seq);
    d.spool.unfinished.swap(still);
  }
  ws_ledger_summary(pl, now);
  ws_publish(pl, now);
}

// --- Requests -----------------------------------------------------------

ws_ready_s ws_ready(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_fill_backlog(pl);
  ws_ready_s r;
  r.live = d.live.batches;
  r.live_failed_at = d.live.empty() ? 0 : d.live.head->failed_at;
  r.backlog = !d.backlog.empty();
  if (r.backlog) {
    r.backlog_failed_at = d.backlog.head->failed_at;
    r.backlog_events = d.backlog.head->left_events();
  }
  r.input_rate = ws_input_rate(pl, d, now);
  return r;
}

// Whether `b` may travel with other batches: whole what is left of it.
bool ws_packable(const ws_batch_s *b) noexcept { return !b->alone && b->split == nullptr; }

// Fills `r` for the step: the lane's oldest batch, and for the backlog as
// many more whole batches as the room and BufferSize allow.
void ws_build(plugin_config_t *pl, ws_request_s &r, const ws_step_s &step, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_queue_s &q = step.lane == ws_lane_e::live ? d.live : d.backlog;
  ws_batch_s *first = q.pop_front();
  r.batches[0] = first;
  r.count = 1;
  r.piece = ws_next_piece(first);
  r.events = r.piece.events;
  size_t bytes = r.piece.end - r.piece.begin;
  r.retry = ws_plan_is_retry(now, first->failed_at);
  if (step.lane == ws_lane_e::backlog && ws_packable(first) && !pl->options.use_udp) {
    double room = step.room;
    while (r.count < WS_REQUEST_BATCHES_MAX) {
      if (d.backlog.empty()) ws_fill_backlog(pl);
      ws_batch_s *b = d.backlog.head;
      if (b == nullptr || !ws_packable(b)) break;
      size_t left = b->len - b->done;
      if (static_cast<double>(r.events - r.batches[0]->left_events() + b->left_events()) > room) break;
      if (bytes + left > static_cast<size_t>(pl->options.buffer_size)) break;
      r.batches[r.count++] = d.backlog.pop_front();
      r.events += b->left_events();
      bytes += left;
      r.retry = r.retry || ws_plan_is_retry(now, b->failed_at);
    }
  }
  if (r.count == 1) {
    r.body = first->data + r.piece.begin;
    r.body_len = r.piece.end - r.piece.begin;
    return;
  }
  // Several batches: their text back to back, in a buffer of the request.
  r.piece = {first->done, first->len, first->left_events()};
  r.owned = static_cast<char *>(malloc(bytes + 1));
  if (r.owned == nullptr) {  // no memory for the copy: the first goes alone, the others back
    for (size_t k = r.count - 1; k >= 1; --k) d.backlog.push_front(r.batches[k]);
    r.count = 1;
    r.events = r.piece.events;
    r.body = first->data + r.piece.begin;
    r.body_len = r.piece.end - r.piece.begin;
    return;
  }
  size_t at = 0;
  for (size_t k = 0; k < r.count; ++k) {
    ws_batch_s *b = r.batches[k];
    memcpy(r.owned + at, b->data + b->done, b->len - b->done);
    at += b->len - b->done;
  }
  r.owned[at] = '\0';
  r.body = r.owned;
  r.body_len = at;
}

void ws_finish_batch(plugin_config_t *pl, ws_batch_s *b) noexcept {
  ws_delivery_s &d = ws_d(pl);
  double first = 0, last = 0;
  if (ws_batch_times(b->data, b->len, first, last) && last > d.stats.newest_delivered.load(std::memory_order_relaxed))
    d.stats.newest_delivered.store(last, std::memory_order_relaxed);
  if (ws_is_old(d, b, ws_clock()) && d.backlog_since != 0) {
    if (d.backlog_batches_done == 0) d.backlog_draining_since = ws_clock();
    ++d.backlog_batches_done;
    d.backlog_events_done += b->events;
  }
  // A done the spool could not save (a failing disk) is tried again at the
  // next turns: the record stays taken meanwhile, so nothing sends it twice.
  if (ws_in_spool(d, b) && ws_spool_done(d.spool.disk, b->seq) != 0) d.spool.unfinished.push_back(b->seq);
  ws_recycle(pl, b);
}

ws_answer_e ws_answer_kind(const ws_attempt_s &a) noexcept {
  switch (a.outcome) {
    case ws_outcome_e::delivered:
      return ws_answer_e::ok;
    case ws_outcome_e::too_large:
    case ws_outcome_e::refused:
      return ws_answer_e::refused;
    case ws_outcome_e::retry_after:
      return ws_answer_e::busy;
    case ws_outcome_e::token_refused:
      return ws_answer_e::token_refused;
    default:
      return a.code == CURLE_OPERATION_TIMEDOUT ? ws_answer_e::timed_out : ws_answer_e::failed;
  }
}

// What an answer makes of the request's batches, and what the plan hears.
void ws_answered(plugin_config_t *pl, ws_request_s &r, ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  const size_t i = r.collector;
  a.latency = now - r.started;
  a.answer = r.answer;
  ws_answer_s plan_answer;
  plan_answer.kind = ws_answer_kind(a);
  plan_answer.sent_at = r.started;
  plan_answer.retry_after = a.retry_after;
  if (a.status >= 400 && a.status < 600 && a.outcome != ws_outcome_e::retry) d.refused_at = now;
  bool back_off = false;  // the collector refuses everything: it backs off, as for a failure
  size_t waiting = 0;     // the events the back-off holds, counted before ws_return may free a batch
  ws_batch_s *first = r.batches[0];
  switch (a.outcome) {
    case ws_outcome_e::delivered: {
      d.stats.requests_delivered.fetch_add(1, std::memory_order_relaxed);
      d.stats.last_latency_us.store(static_cast<uint64_t>(a.latency * 1e6), std::memory_order_relaxed);
      d.stats.last_success.store(ws_now(), std::memory_order_relaxed);
      d.last_delivery = now;
      plan_answer.events = r.events;
      ws_outage_ends(pl, i, now);
      if (r.count == 1) {
        ws_confirm_refused(pl, i, first, a);
        first->taken_any = true;
        size_t bytes = r.piece.end - r.piece.begin;
        ws_count_delivered(pl, r.piece.events, bytes, a.wire_bytes != 0 ? a.wire_bytes : bytes);
        if (ws_piece_done(pl, first, bytes, r.piece.events)) ws_finish_batch(pl, first);
        else ws_return(pl, first, now);
      } else {
        ws_count_delivered(pl, r.events, r.body_len, a.wire_bytes != 0 ? a.wire_bytes : r.body_len);
        for (size_t k = 0; k < r.count; ++k) {
          ws_batch_delivered(pl, r.batches[k]);
          ws_finish_batch(pl, r.batches[k]);
        }
      }
      break;
    }
    case ws_outcome_e::too_large:
    case ws_outcome_e::refused:
      if (r.count > 1) {  // first each batch alone, then as before
        d.stats.requests_split.fetch_add(1, std::memory_order_relaxed);
        for (size_t k = 0; k < r.count; ++k) {
          r.batches[k]->alone = true;
          ws_return(pl, r.batches[k], now);
        }
        break;
      }
      switch (ws_piece_refused(pl, i, first, a)) {
        case ws_refusal_e::finished:
          ws_finish_batch(pl, first);
          break;
        case ws_refusal_e::refuses_all:
          back_off = true;
          waiting = first->left_events();
          first->failed_at = now;
          ws_return(pl, first, now);
          break;
        case ws_refusal_e::pending:
          ws_return(pl, first, now);
          break;
      }
      break;
    default:
      if (a.sent_bytes != 0) {  // UDP: what went out before the failure is done
        ws_count_delivered(pl, a.sent_events, a.sent_bytes, a.sent_bytes);
        first->taken_any = true;
        ws_piece_done(pl, first, a.sent_bytes, a.sent_events);
      }
      back_off = true;
      for (size_t k = 0; k < r.count; ++k) waiting += r.batches[k]->left_events();
      for (size_t k = 0; k < r.count; ++k) {
        r.batches[k]->failed_at = now;
        ws_return(pl, r.batches[k], now);
      }
      break;
  }
  if (back_off) {
    size_t events = waiting;
    ws_outage_step(pl, i, events, a, now);
    if (plan_answer.kind == ws_answer_e::refused) plan_answer.kind = ws_answer_e::failed;
  }
  ws_plan_answer(d.plan, now, i, plan_answer, a.latency);
  if (d.draining && back_off) d.plan.links[i].drain_failed = true;
}

// Requests are kept for reuse: a send allocates nothing once the block has
// had as many in flight as it will.
ws_request_s *ws_new_request(ws_delivery_s &d) noexcept {
  ws_request_s *r = d.spare_requests;
  if (r != nullptr) d.spare_requests = r->next;
  else r = static_cast<ws_request_s *>(malloc(sizeof(ws_request_s)));
  if (r != nullptr) memset(r, 0, sizeof(*r));
  return r;
}

void ws_release_request(plugin_config_t *pl, ws_request_s *r) noexcept {
  ws_request_release(pl, *r);
  free(r->owned);
  r->owned = nullptr;
  ws_delivery_s &d = ws_d(pl);
  r->next = d.spare_requests;
  d.spare_requests = r;
}

// Drops the request from the list of those in flight.
void ws_unlink(ws_delivery_s &d, ws_request_s *r) noexcept {
  for (ws_request_s **at = &d.requests; *at != nullptr; at = &(*at)->next)
    if (*at == r) {
      *at = r->next;
      --d.in_flight;
      d.bytes_out -= std::min(d.bytes_out, r->bytes_out);
      return;
    }
}

// A batch the spool's limit took while it was out: what the answer did not
// deliver goes with it.
void ws_after_answer(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  for (ws_queue_s *q : {&d.live, &d.backlog}) {
    ws_queue_s keep;
    while (ws_batch_s *b = q->pop_front()) {
      if (b->record_dropped && !ws_in_spool(d, b)) ws_record_lost(pl, b);
      else keep.push_back(b);
    }
    *q = keep;
  }
}

void ws_end_request(plugin_config_t *pl, ws_request_s *r, ws_attempt_s &a) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_unlink(d, r);
  bool dropped = false;
  for (size_t k = 0; k < r->count; ++k) dropped = dropped || r->batches[k]->record_dropped;
  ws_answered(pl, *r, a, ws_clock());
  ws_release_request(pl, r);
  if (dropped) ws_after_answer(pl);
  d.stats.in_flight.store(d.in_flight, std::memory_order_relaxed);
}

// Starts every send the plan allows now. Whether any started; `wait` and
// `paced`: how long until the plan may allow one, and whether only the pace
// holds it back.
bool ws_start_sends(plugin_config_t *pl, double &wait, bool &paced) noexcept {
  ws_delivery_s &d = ws_d(pl);
  bool started = false;
  wait = WS_IDLE_WAIT;
  paced = false;
  for (;;) {
    double now = ws_clock();
    ws_ready_s ready = ws_ready(pl, now);
    ws_step_s step = ws_plan_next(d.plan, now, ready, d.draining);
    // What is out counts against QueueLimit and cannot be dropped: at most
    // half of it goes out at once (one request always may).
    if (step.what == ws_step_s::send && d.in_flight != 0 &&
        d.bytes_out + static_cast<size_t>(pl->options.buffer_size) > static_cast<size_t>(pl->options.queue_limit) / 2) {
      step.what = ws_step_s::wait;
      step.until = INFINITY;
      step.paced = false;
    }
    if (step.what == ws_step_s::wait) {
      if (ready.live != 0 || ready.backlog) {
        wait = std::clamp(step.until - now, 0.001, WS_IDLE_WAIT);
        paced = step.paced;
      }
      return started;
    }
    ws_request_s *r = ws_new_request(d);
    if (r == nullptr) {
      ws_log(pl, LOG_ERR, "write_vorlan plugin: malloc failed for a request; tried again in a moment");
      wait = WS_HOUSEKEEPING;
      return started;
    }
    r->collector = step.collector;
    r->lane = step.lane;
    ws_build(pl, *r, step, now);
    ws_plan_sent(d.plan, now, r->collector, r->lane, r->events, r->retry);
    r->started = now;
    r->next = d.requests;
    d.requests = r;
    ++d.in_flight;
    r->bytes_out = r->body_len;
    d.bytes_out += r->bytes_out;
    started = true;
    ws_attempt_s a;
    if (ws_request_start(pl, *r, a) != 0 || pl->options.use_udp) ws_end_request(pl, r, a);  // UDP is over at once
  }
}

// Hands the answers the multi handle has to ws_end_request; how many. At
// shutdown, a send whose body is not out when the deadline passes is
// stopped: the collector cannot have it.
size_t ws_collect_answers(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  int running = 0;
  curl_multi_perform(d.multi, &running);
  size_t answered = 0;
  int left = 0;
  while (CURLMsg *m = curl_multi_info_read(d.multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    for (ws_request_s *r = d.requests; r != nullptr; r = r->next)
      if (r->easy == m->easy_handle) {
        ws_attempt_s a;
        ws_request_end(pl, *r, m->data.result, a);
        ws_end_request(pl, r, a);
        ++answered;
        break;
      }
  }
  double deadline = d.deadline.load();
  if (deadline > 0 && ws_clock() >= deadline)
    for (ws_request_s *r = d.requests, *next = nullptr; r != nullptr; r = next) {
      next = r->next;
      curl_off_t sent = 0;
      if (r->easy != nullptr) curl_easy_getinfo(r->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      if (sent >= static_cast<curl_off_t>(r->body_len)) continue;
      ws_attempt_s a;
      a.code = CURLE_OPERATION_TIMEDOUT;
      ws_request_end(pl, *r, CURLE_OPERATION_TIMEDOUT, a);
      ws_end_request(pl, r, a);
      ++answered;
    }
  return answered;
}

void *ws_sender_main(void *arg) {
  auto *pl = static_cast<plugin_config_t *>(arg);
  ws_delivery_s &d = ws_d(pl);
  while (!d.stop.load()) {
    double wait = ws_deliver(pl);
    if (d.stop.load()) break;
    if (wait > 0) curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(std::clamp(wait, 0.0, WS_IDLE_WAIT) * 1000), nullptr);
  }
  return nullptr;
}

// At release: the open batch is sealed and every batch gets a try, live ones
// first, without back-off waits, pace or budget, all within the shutdown
// deadline; a collector that fails once is tried no more. A send whose body
// is out runs on within its own time-out. What is left goes to the spool for
// the next start; without one (or when it cannot take it) it is lost, and
// counted.
void ws_drain(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  {
    ws_lock_s lock(pl->send_lock);
    ws_seal(pl);
  }
  if (d.deadline.load() == 0) d.deadline = ws_clock() + static_cast<double>(pl->options.timeout);
  ws_chores(pl, true);
  // A collector that failed shortly before the stop (its back-off not over
  // when the sender was told to stop) gets no more tries; the others one
  // each until they fail.
  ws_plan_drain_begins(d.plan, d.halted_at != 0 ? d.halted_at : ws_clock());
  d.draining = true;
  for (;;) {
    bool in_time = ws_clock() < d.deadline.load();
    double wait = 0;
    bool paced = false;
    bool started = in_time && ws_start_sends(pl, wait, paced);
    if (d.in_flight == 0 && !started) break;
    if (d.in_flight != 0 && ws_collect_answers(pl) == 0)
      curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(WS_HOUSEKEEPING * 1000), nullptr);
    ws_chores(pl, true);
  }
  if (d.spool.disk != nullptr) {
    d.spool.retry_at = 0;  // a last try, whatever happened before
    ws_age_live(pl, INFINITY);
    ws_spill(pl, true);
    if (ws_waiting_in_memory(pl).events == 0) {
      ws_spool_stats_s st = ws_spool_stats(d.spool.disk);
      if (st.records != 0)
        ws_log(pl, LOG_NOTICE, "write_vorlan plugin: %" PRIu64 " events wait in the spool %s for the next start",
               st.events, pl->options.spool_dir);
    }
  }
  size_t lost = 0;
  for (ws_queue_s *q : {&d.live, &d.backlog})
    for (const ws_batch_s *b = q->head; b != nullptr; b = b->next)
      if (!ws_in_spool(d, b)) lost += b->left_events();
  if (lost != 0) {
    char line[160];
    snprintf(line, sizeof(line), "write_vorlan plugin: %zu events buffered at shutdown could not be sent and are lost",
             lost);
    ws_count_dropped(pl, ws_reason_e::shutdown, lost, line);
  }
  // What the spool holds stays there; memory goes.
  for (ws_queue_s *q : {&d.live, &d.backlog})
    while (ws_batch_s *b = q->pop_front()) ws_recycle(pl, b);
  ws_ledger_say_all(pl, "before shutdown");
  ws_publish(pl, ws_clock());
}

}  // namespace

double (*ws_clock)(void) noexcept = ws_monotonic;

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

double ws_deliver(plugin_config_t *pl, bool *paced) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_chores(pl, true);
  double wait = 0;
  bool only_pace = false;
  bool started = ws_start_sends(pl, wait, only_pace);
  if (paced != nullptr) *paced = only_pace;
  if (d.in_flight == 0) return started ? 0 : wait;
  // Answers, at least one; meanwhile the chores, and new live batches go.
  for (;;) {
    if (ws_collect_answers(pl) != 0 || d.stop.load()) return 0;
    curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(WS_HOUSEKEEPING * 1000), nullptr);
    ws_chores(pl);
    double ignored = 0;
    bool ignored_paced = false;
    ws_start_sends(pl, ignored, ignored_paced);
  }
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
  const ws_options_s &o = pl->options;
  d->strict = o.strict_order;
  d->live_window = o.live_window;
  ws_plan_settings_s set;
  set.strict = o.strict_order;
  set.udp = o.use_udp;
  set.round_robin = o.round_robin;
  set.max_in_flight = static_cast<unsigned>(o.max_in_flight);
  set.retry_max = static_cast<double>(o.retry_max);
  uint64_t seed = static_cast<uint64_t>(cdtime()) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                  reinterpret_cast<uintptr_t>(pl) ^ 0x9E3779B97F4A7C15ULL;
  ws_plan_init(d->plan, set, ws_collectors(pl), seed, ws_clock());
  d->stats.started = ws_now();
  d->started_at = ws_clock();
  pl->delivery = d;
  // One request ready, so that the first send allocates nothing either.
  if (ws_request_s *r = ws_new_request(*d)) {
    r->next = nullptr;
    d->spare_requests = r;
  }
  return 0;
}

int ws_delivery_open_spool(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  d.spool.disk = ws_spool_open(pl->options.spool_dir, pl->options.spool_limit);
  if (d.spool.disk == nullptr) return -1;
  ws_count_inherited(pl, ws_spool_stats(d.spool.disk).events);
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
  // One deadline for every block: the first release sets it to now plus
  // the largest Timeout among them (config.cpp, ws_halt_all), so that the
  // daemon stops within it whatever the number of blocks.
  ws_delivery_halt(pl, ws_clock() + static_cast<double>(pl->options.timeout));
  if (d.started) {
    pthread_join(d.thread, nullptr);
    d.started = false;
  }
  ws_drain(pl);
}

void ws_delivery_destroy(plugin_config_t *pl) noexcept {
  ws_delivery_s *d = pl->delivery;
  if (d == nullptr) return;
  while (ws_request_s *r = d->requests) {
    d->requests = r->next;
    for (size_t k = 0; k < r->count; ++k) ws_batch_free(r->batches[k]);
    ws_release_request(pl, r);
  }
  while (ws_request_s *r = d->spare_requests) {
    d->spare_requests = r->next;
    free(r);
  }
  for (ws_queue_s *q : {&d->handoff, &d->live, &d->backlog})
    while (ws_batch_s *b = q->pop_front()) ws_batch_free(b);
  while (ws_batch_s *b = d->spares) {
    d->spares = b->next;
    ws_batch_free(b);
  }
  for (ws_health_s &h : d->health)
    for (CURL *c : h.idle) curl_easy_cleanup(c);
  if (d->multi != nullptr) curl_multi_cleanup(d->multi);
  ws_spool_close(d->spool.disk);
  delete d;
  pl->delivery = nullptr;
}

}  // namespace write_vorlan
