// The sender: what happens to a sealed batch (batch.cpp) on its way to the
// collector. The block's sender thread takes sealed batches oldest first,
// the spool's (spool.cpp) before memory's, sends them through post_data
// (transport.cpp) to the collectors in turn or in order, backs off after a
// failure, acts on the collector's answer, bounds the memory the queue
// holds, moves batches to disk during an outage and logs it in a few
// lines. At release it gets one bounded try per batch left.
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

ws_delivery_s &ws_d(plugin_config_t *pl) noexcept { return *pl->delivery; }

// The queue's totals where the plug-in's own values read them.
void ws_publish(ws_delivery_s &d) noexcept {
  size_t batches = d.queue.batches, bytes = d.queue.bytes;
  if (const ws_batch_s *b = d.in_flight) {
    ++batches;
    bytes += b->cap;
  }
  d.stats.queued_batches.store(batches, std::memory_order_relaxed);
  d.stats.queued_bytes.store(bytes, std::memory_order_relaxed);
  if (d.spool != nullptr) {
    ws_spool_stats_s st = ws_spool_stats(d.spool);
    d.stats.spool_batches.store(st.records, std::memory_order_relaxed);
    d.stats.spool_bytes.store(st.bytes, std::memory_order_relaxed);
  }
}

const char *ws_where(const plugin_config_t *pl, size_t i) noexcept {
  ws_target_s t = ws_target(pl, i);
  return pl->use_udp ? t.server : t.location;
}

bool ws_any_failing(const ws_delivery_s &d) noexcept {
  return std::any_of(d.health.begin(), d.health.end(), [](const ws_health_s &h) { return h.outage_since != 0; });
}

// The earliest time a collector takes a batch again.
void ws_update_retry_at(ws_delivery_s &d) noexcept {
  d.retry_at = d.health.empty() ? 0 : d.health[0].retry_at;
  for (const ws_health_s &h : d.health) d.retry_at = std::min(d.retry_at, h.retry_at);
}

// The collector that takes the next batch: the first one, or the one whose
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

// "HTTP 503", "curl 7 (Couldn't connect to server)", "UDP errno 105": what
// the last failure was, for the summary lines.
void ws_failure_text(const ws_attempt_s &a, char *out, size_t size) noexcept {
  if (a.status != 0) snprintf(out, size, "HTTP %ld", a.status);
  else if (a.sys_errno != 0) snprintf(out, size, "UDP errno %d", a.sys_errno);
  else snprintf(out, size, "curl %d (%s)", a.code, curl_easy_strerror(static_cast<CURLcode>(a.code)));
}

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

// A batch is done (delivered or dropped): a piece of the spool's oldest
// record moves the spool on once it is the last piece.
void ws_done(plugin_config_t *pl, ws_batch_s *b) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (b->spool_seq != 0) {
    --d.spool_in_memory;
    if (b->last_part && d.spool != nullptr) ws_spool_pop(d.spool);
  }
  ws_recycle(pl, b);
}

// Whether drops for `why` were met since the last summary.
bool ws_reason_seen(const ws_delivery_s &d, const char *why) noexcept {
  for (const auto &r : d.summary_reasons)
    if (r.why[0] != '\0' && strcmp(r.why, why) == 0) return true;
  return false;
}

// Counts events dropped for `why` in the summary to come (beyond the first
// few reasons, in its total only).
void ws_note_reason(ws_delivery_s &d, const char *why, uint64_t events) noexcept {
  for (auto &r : d.summary_reasons) {
    if (r.why[0] == '\0') sstrncpy(r.why, why, sizeof(r.why));
    if (strcmp(r.why, why) == 0) {
      r.events += events;
      return;
    }
  }
}

// " (the queue is full: 20; the spool is full: 312)": why the drops of a
// summary happened; the reasons start afresh.
const char *ws_reasons_text(ws_delivery_s &d, char *out, size_t size) noexcept {
  size_t at = 0;
  out[0] = '\0';
  for (auto &r : d.summary_reasons) {
    if (r.why[0] == '\0') break;
    if (r.events != 0 && at < size)
      at += static_cast<size_t>(snprintf(out + at, size - at, "%s%s: %" PRIu64, at == 0 ? " (" : "; ", r.why, r.events));
    r = {};
  }
  if (at != 0 && at < size) snprintf(out + at, size - at, ")");
  return out;
}

// The drops not yet said, with their reasons, "during the outage" or
// "before shutdown".
void ws_say_dropped(ws_delivery_s &d, const char *when) noexcept {
  char reasons[512];
  ws_reasons_text(d, reasons, sizeof(reasons));
  if (d.summary_dropped != 0)
    plugin_log(LOG_WARNING, "write_vorlan plugin: %" PRIu64 " events were dropped %s%s", d.summary_dropped, when,
               reasons);
  d.summary_dropped = 0;
}

// Counts a drop and says so: the first drop of its kind in a summary's
// period at once, later ones in the next summary line.
void ws_count_drop(plugin_config_t *pl, size_t events, std::atomic<uint64_t> &reason, const char *why) noexcept {
  ws_delivery_s &d = ws_d(pl);
  reason.fetch_add(events, std::memory_order_relaxed);
  if (d.next_summary != 0 && ws_reason_seen(d, why)) {
    ws_note_reason(d, why, events);
    d.summary_dropped += events;
    return;
  }
  plugin_log(LOG_ERR, "write_vorlan plugin: %s: %zu events dropped; further drops are counted once a minute", why,
             events);
  ws_note_reason(d, why, 0);
  if (d.next_summary == 0) d.next_summary = ws_clock() + WS_SUMMARY_PERIOD;
}

// Writes the memory batches to the spool, oldest first (the one in flight
// first of all: it is older than the rest), makes them durable, and lets
// them go from memory. A batch the spool cannot take is lost, and counted.
void ws_spill(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_spool_loss_s loss;
  auto count = [&] {
    if (loss.events != 0) ws_count_drop(pl, loss.events, d.stats.dropped_spool, loss.why);
    loss = ws_spool_loss_s{};
  };
  bool wrote = false;
  if (ws_batch_s *b = d.in_flight; b != nullptr && b->spool_seq == 0) {
    // The spool was empty when it was picked: it becomes the spool's oldest.
    if (ws_spool_append(d.spool, b->data, b->len, b->events, loss) == 0) {
      ws_spool_hold_last(d.spool);
      b->spool_seq = UINT64_MAX;
      b->last_part = true;
      ++d.spool_in_memory;
      wrote = true;
    }
    count();
  }
  ws_queue_s kept, written;
  while (ws_batch_s *b = d.queue.pop_front()) {
    if (b->spool_seq != 0) {  // pieces of the spool's own oldest record
      kept.push_back(b);
      continue;
    }
    int status = ws_spool_append(d.spool, b->data, b->len, b->events, loss);
    count();
    if (status == 0) written.push_back(b);
    else ws_batch_free(b);  // counted in the loss
  }
  if ((wrote || !written.empty()) && ws_spool_sync(d.spool) != 0) {
    // Taken out of the spool again: memory holds the only copies.
    if (wrote) {
      d.in_flight->spool_seq = 0;
      --d.spool_in_memory;
    }
    kept.append(written);
  }
  while (ws_batch_s *b = written.pop_front()) ws_recycle(pl, b);
  d.queue = ws_queue_s{};
  d.queue.append(kept);
}

// A collector fails, a send takes long, the spool holds older batches, or
// memory is full: new batches go to disk.
bool ws_spilling(const plugin_config_t *pl, double now) noexcept {
  const ws_delivery_s &d = *pl->delivery;
  if (d.spool == nullptr) return false;
  if (ws_any_failing(d) || ws_spool_stats(d.spool).records > d.spool_in_memory) return true;
  if (d.in_flight != nullptr && now - d.in_flight_since > WS_SEND_SLOW) return true;
  size_t held = d.in_flight != nullptr ? d.in_flight->cap : 0;
  return d.queue.bytes + held > static_cast<size_t>(pl->queue_limit);
}

// Takes what the writers sealed; seals the open batch once it is due by age
// (a block without FlushInterval delivers on time too); moves batches to the
// spool or drops the oldest beyond the queue limit.
void ws_intake(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  double now = ws_clock();
  bool spilling = ws_spilling(pl, now);
  uint64_t writer_drops;
  {
    ws_lock_s lock(pl->send_lock);
    double age = ws_now() - pl->last_sent;
    if (pl->ws_count > 0 && (age > static_cast<double>(pl->ws_post_timeout) || (spilling && age > WS_SPOOL_SEAL_EVERY)))
      ws_seal(pl);
    d.queue.append(d.handoff);
    writer_drops = d.handoff_dropped;
    d.handoff_dropped = 0;
  }
  if (writer_drops != 0) ws_count_drop(pl, writer_drops, d.stats.dropped_queue_full, "the queue is full");
  if (spilling || ws_spilling(pl, now)) ws_spill(pl);
  size_t limit = static_cast<size_t>(pl->queue_limit);
  size_t held = d.in_flight != nullptr ? d.in_flight->cap : 0;
  while (!d.queue.empty() && d.queue.bytes + held > limit) {
    ws_batch_s *oldest = d.queue.pop_front();
    ws_count_drop(pl, oldest->events, d.stats.dropped_queue_full, "the queue is full");
    ws_done(pl, oldest);
  }
  // Batches that wait long give back the room they do not use (the writers'
  // buffers are BufferSize bytes, a batch sealed by age may hold little);
  // those that go at once keep it, and their buffer serves the writers again.
  if (ws_any_failing(d) || d.queue.bytes > limit / 4)
    for (ws_batch_s *b = d.queue.head; b != nullptr; b = b->next)
      if (b->len + 1 < b->cap / 2)
        if (auto *smaller = static_cast<char *>(realloc(b->data, b->len + 1))) {
          d.queue.bytes -= b->cap - (b->len + 1);
          b->data = smaller;
          b->cap = b->len + 1;
        }
  ws_publish(d);
}

// The spool's oldest record goes first: it is loaded once no piece of the
// one before is left.
void ws_load_from_spool(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.spool == nullptr || d.spool_in_memory != 0) return;
  ws_spool_record_s r{};
  if (!ws_spool_peek(d.spool, r)) return;
  auto *b = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
  if (b == nullptr) {
    free(r.data);
    return;  // tried again at the next turn
  }
  *b = {nullptr, r.data, r.len, r.len + 1, static_cast<size_t>(r.events), r.seq, true};
  d.queue.push_front(b);
  d.spool_in_memory = 1;
}

// At most one line a minute: the outage of the failing collectors, the
// queue, and the drops since the last line.
void ws_summary(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (d.next_summary == 0 || now < d.next_summary) return;
  size_t waiting = d.queue.batches + (d.in_flight != nullptr ? 1 : 0);
  size_t events = d.queue.events + (d.in_flight != nullptr ? d.in_flight->events : 0);
  size_t bytes = d.queue.bytes + (d.in_flight != nullptr ? d.in_flight->cap : 0);
  char who[1024] = "", last[160] = "";
  size_t failing = 0, at = 0;
  for (size_t i = 0; i < d.health.size(); ++i) {
    const ws_health_s &h = d.health[i];
    if (h.outage_since == 0) continue;
    ++failing;
    ws_failure_text(h.last_failure, last, sizeof(last));
    at += static_cast<size_t>(snprintf(who + std::min(at, sizeof(who)), sizeof(who) - std::min(at, sizeof(who)),
                                       "%scollector at %s failing for %.0f s: %u attempts", failing > 1 ? "; " : "",
                                       ws_where(pl, i), now - h.outage_since, h.outage_attempts));
  }
  char reasons[512];
  ws_reasons_text(d, reasons, sizeof(reasons));
  if (failing == 1) {
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: %s, %zu batches (%zu events, %zu bytes) waiting, %" PRIu64
               " events dropped in the last %.0f s%s, last %s",
               who, waiting, events, bytes, d.summary_dropped, WS_SUMMARY_PERIOD, reasons, last);
  } else if (failing > 1) {
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: %zu of %zu collectors failing: %s; %zu batches (%zu events, %zu bytes) waiting, "
               "%" PRIu64 " events dropped in the last %.0f s%s",
               failing, d.health.size(), who, waiting, events, bytes, d.summary_dropped, WS_SUMMARY_PERIOD, reasons);
  } else if (d.summary_dropped != 0) {
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: %" PRIu64 " events dropped in the last %.0f s%s; %zu batches (%zu events, %zu "
               "bytes) waiting",
               d.summary_dropped, WS_SUMMARY_PERIOD, reasons, waiting, events, bytes);
  }
  d.summary_dropped = 0;
  d.next_summary = failing != 0 ? now + WS_SUMMARY_PERIOD : 0;
}

void ws_housekeeping(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  double now = ws_clock();
  if (now < d.housekeeping_at) return;
  d.housekeeping_at = now + WS_HOUSEKEEPING;
  ws_intake(pl);
  ws_summary(pl, now);
}

// The metric name of a single event, for the line that says it was dropped.
std::string_view ws_event_name(const ws_batch_s *b) noexcept {
  constexpr std::string_view key = "\"metric_name\": \"";
  std::string_view text(b->data, b->len);
  size_t at = text.find(key);
  if (at == std::string_view::npos) return "?";
  text.remove_prefix(at + key.size());
  size_t end = 0;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return text.substr(0, std::min(end, text.size()));
}

// A line per dropped event, up to a few per period; the rest are counted.
bool ws_event_line_allowed(ws_delivery_s &d, double now) noexcept {
  if (now - d.event_lines_since > WS_SUMMARY_PERIOD) {
    d.event_lines_since = now;
    d.event_lines = 0;
  }
  return d.event_lines++ < WS_EVENT_LINES_MAX;
}

// The first failure of a collector's outage in full, with the text each
// transport has always logged; the outage then speaks once a minute.
void ws_first_failure(plugin_config_t *pl, size_t i, const ws_batch_s *b, const ws_attempt_s &a) noexcept {
  ws_target_s t = ws_target(pl, i);
  if (pl->use_udp) {
    plugin_log(LOG_ERR, "write vorlan plugin: UDP send failed to %s with status %i %d", t.hostport, a.code,
               a.sys_errno);
  } else if (a.status == 0) {
    plugin_log(LOG_ERR, "write vorlan plugin: curl_easy_perform failed to connect to %s with status %i: %s",
               t.hostport, a.code, curl_easy_strerror(static_cast<CURLcode>(a.code)));
  } else if (a.outcome == ws_outcome_e::token_refused) {
    plugin_log(LOG_ERR,
               "write_vorlan plugin: collector at %s refused the token with HTTP %ld, %zu events kept for the retry: "
               "%s",
               t.location, a.status, b->events, pl->answer);
  } else {
    plugin_log(LOG_ERR, "write_vorlan plugin: collector at %s answered HTTP %ld, %zu events kept for the retry: %s",
               t.location, a.status, b->events, pl->answer);
  }
}

void ws_failed(plugin_config_t *pl, size_t i, ws_batch_s *b, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  d.stats.requests_retried.fetch_add(1, std::memory_order_relaxed);
  if (h.outage_since == 0) {
    ws_first_failure(pl, i, b, a);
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
  ws_update_retry_at(d);
}

void ws_delivered(plugin_config_t *pl, size_t i, ws_batch_s *b, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_health_s &h = d.health[i];
  d.stats.requests_delivered.fetch_add(1, std::memory_order_relaxed);
  d.stats.events_sent.fetch_add(b->events, std::memory_order_relaxed);
  d.stats.bytes_sent.fetch_add(b->len, std::memory_order_relaxed);
  d.stats.wire_bytes_sent.fetch_add(a.wire_bytes != 0 ? a.wire_bytes : b->len, std::memory_order_relaxed);
  d.stats.last_latency_us.store(static_cast<uint64_t>(a.latency * 1e6), std::memory_order_relaxed);
  d.stats.last_success.store(ws_now(), std::memory_order_relaxed);
  if (h.outage_since != 0) {
    plugin_log(LOG_NOTICE,
               "write_vorlan plugin: collector at %s takes batches again after %.1f s and %u failed attempts; %zu "
               "batches (%zu events) waiting go out now",
               ws_where(pl, i), now - h.outage_since, h.outage_attempts, d.queue.batches, d.queue.events);
    h.outage_since = 0;
    if (!ws_any_failing(d)) {
      ws_say_dropped(d, "during the outage");
      d.next_summary = 0;
    }
  }
  h.failures = 0;
  h.retry_at = 0;
  if (pl->round_robin) d.turn = i + 1;
  ws_update_retry_at(d);
}

// 413 and 400: the halves go first, in order; a single event that the
// collector refuses is dropped, named in the log.
void ws_refused(plugin_config_t *pl, size_t i, ws_batch_s *b, const ws_attempt_s &a, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_batch_s *first = nullptr, *second = nullptr;
  if (ws_split(b, first, second)) {
    d.stats.requests_split.fetch_add(1, std::memory_order_relaxed);
    // Pieces of a spooled record carry it on; the last one pops it.
    first->spool_seq = second->spool_seq = b->spool_seq;
    first->last_part = false;
    second->last_part = b->last_part;
    if (b->spool_seq != 0) ++d.spool_in_memory;
    d.queue.push_front(second);
    d.queue.push_front(first);
    ws_recycle(pl, b);
    return;
  }
  d.stats.requests_refused.fetch_add(1, std::memory_order_relaxed);
  if (b->events > 1) {  // no memory for the halves: try the whole again later
    d.queue.push_front(b);
    d.health[i].retry_at = now + ws_backoff_delay(1, static_cast<double>(pl->retry_max), d.rng);
    ws_update_retry_at(d);
    return;
  }
  std::string_view name = ws_event_name(b);
  d.stats.dropped_refused.fetch_add(b->events, std::memory_order_relaxed);
  if (ws_event_line_allowed(d, now)) {
    if (a.outcome == ws_outcome_e::too_large)
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: collector at %s refused an event of %zu bytes as too large (HTTP 413), "
                 "dropped: %.*s",
                 ws_where(pl, i), b->len, static_cast<int>(name.size()), name.data());
    else
      plugin_log(LOG_ERR, "write_vorlan plugin: collector at %s refused an event with HTTP %ld, dropped: %.*s: %s",
                 ws_where(pl, i), a.status, static_cast<int>(name.size()), name.data(), pl->answer);
  } else {
    ws_note_reason(d, "refused by the collector", b->events);
    d.summary_dropped += b->events;
    if (d.next_summary == 0) d.next_summary = now + WS_SUMMARY_PERIOD;
  }
  ws_done(pl, b);
}

// Sends the oldest batch once to collector i; what the answer means
// happens here.
void ws_attempt(plugin_config_t *pl, size_t i) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_batch_s *b = d.queue.pop_front();
  d.in_flight = b;
  ws_attempt_s a;
  double start = ws_clock();
  d.in_flight_since = start;
  post_data(pl, b, a, i);
  double now = ws_clock();
  a.latency = now - start;
  d.in_flight = nullptr;
  switch (a.outcome) {
    case ws_outcome_e::delivered:
      ws_delivered(pl, i, b, a, now);
      ws_done(pl, b);
      break;
    case ws_outcome_e::too_large:
    case ws_outcome_e::refused:
      ws_refused(pl, i, b, a, now);
      break;
    default:
      d.queue.push_front(b);  // order is kept: it goes first again, maybe elsewhere
      ws_failed(pl, i, b, a, now);
      break;
  }
  ws_publish(d);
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
// order and without waits, all within the time-out; the first failure ends
// it, and what is left is counted as lost.
void ws_drain(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  {
    ws_lock_s lock(pl->send_lock);
    ws_seal(pl);
  }
  if (d.deadline.load() == 0) d.deadline = ws_clock() + static_cast<double>(pl->timeout);
  d.housekeeping_at = 0;
  ws_intake(pl);
  // Each collector is tried until it fails once; the batch it failed goes
  // to the next one.
  for (ws_health_s &h : d.health) h.failed_in_drain = false;
  for (;;) {
    ws_load_from_spool(pl);
    if (d.queue.empty() || ws_clock() >= d.deadline) break;
    long i = ws_pick(pl, d, 0, true);
    if (i < 0) break;
    ws_batch_s *head = d.queue.head;
    ws_attempt(pl, static_cast<size_t>(i));
    if (d.queue.head == head) d.health[static_cast<size_t>(i)].failed_in_drain = true;  // neither sent, split nor dropped
  }
  ws_intake(pl);
  // What is left waits in the spool for the next start; without one it is
  // lost, and counted.
  if (d.spool != nullptr) {
    ws_spill(pl);
    size_t kept = 0;
    for (ws_batch_s *b = d.queue.head; b != nullptr; b = b->next)
      if (b->spool_seq == 0) kept += b->events;
    ws_spool_stats_s st = ws_spool_stats(d.spool);
    if (kept == 0 && st.records != 0)
      plugin_log(LOG_NOTICE, "write_vorlan plugin: %" PRIu64 " events wait in the spool %s for the next start",
                 st.events, pl->spool_dir);
    while (!d.queue.empty() && d.queue.head->spool_seq != 0) {
      --d.spool_in_memory;
      ws_batch_free(d.queue.pop_front());  // its record stays in the spool
    }
  }
  if (!d.queue.empty()) {
    size_t lost = d.queue.events;
    d.stats.dropped_shutdown.fetch_add(lost, std::memory_order_relaxed);
    plugin_log(LOG_ERR, "write_vorlan plugin: %zu events buffered at shutdown could not be sent and are lost", lost);
    while (ws_batch_s *b = d.queue.pop_front()) ws_batch_free(b);
  }
  ws_say_dropped(d, "before shutdown");
  ws_publish(d);
}

}  // namespace

double (*ws_clock)(void) noexcept = ws_monotonic;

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

void ws_while_sending(plugin_config_t *pl) noexcept { ws_housekeeping(pl); }

double ws_deliver(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  d.housekeeping_at = 0;
  ws_housekeeping(pl);
  ws_load_from_spool(pl);
  if (d.queue.empty()) return WS_IDLE_WAIT;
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
    plugin_log(LOG_ERR, "write_vorlan plugin: cannot start the sender thread: %s; batches go out at shutdown only",
               strerror(err));
    return -1;
  }
  d.started = true;
  return 0;
}

void ws_delivery_stop(plugin_config_t *pl) noexcept {
  if (pl->delivery == nullptr) return;
  ws_delivery_s &d = ws_d(pl);
  if (d.started) {
    // A send in flight is not cut short (the collector may have taken it
    // already): it ends within its own time-out, and so within this one.
    d.deadline = ws_clock() + static_cast<double>(pl->timeout);
    d.stop.store(true);
    ws_wake(pl);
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
  ws_batch_free(d->in_flight);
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
