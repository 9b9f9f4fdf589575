// The ledger: the one place where an event's fate is counted, delivered or
// dropped for one of a few reasons (ws_reasons), in the plug-in's own values
// and in the log. The first drop of a reason is said at once; later ones
// are summed up at most once a period (in the outage's summary line while a
// collector fails), and whatever is unsaid is said when an outage ends and
// before shutdown. Called on the sender's thread (or the daemon's, at
// release); a write thread only counts what it seals, and leaves its drops
// in writer_dropped (under send_lock) for the sender to count. The ledger's
// record (ledger.h) changes nowhere else.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>

#include "delivery.h"
#include "spool.h"

namespace write_vorlan {

const ws_reason_s ws_reasons[WS_REASONS] = {
    {"dropped_queue_full", "the queue is full"},
    {"dropped_refused", "refused by the collector"},
    {"dropped_shutdown", "not sent before shutdown"},
    {"dropped_no_memory", "no memory for a batch"},
    {"dropped_spool", "the spool is full"},
    {"dropped_spool_damaged", "damaged in the spool"},
    {"dropped_too_large", "larger than a batch or a datagram"},
};

namespace {

// Starts the period at whose end what is unsaid gets its line.
void ws_period_starts(ws_ledger_s &l) noexcept {
  if (l.next_summary == 0) l.next_summary = ws_clock() + WS_SUMMARY_PERIOD;
}

// A line per single dropped event, up to a few per period; the rest are
// counted in the summary.
bool ws_event_line_allowed(ws_ledger_s &l, double now) noexcept {
  if (now - l.event_lines_since > WS_SUMMARY_PERIOD) {
    l.event_lines_since = now;
    l.event_lines = 0;
  }
  return l.event_lines++ < WS_EVENT_LINES_MAX;
}

// The metric name of the event at the start of bytes [begin, end), for the
// line that says it was dropped.
std::string_view ws_event_name(const ws_batch_s *b, const ws_range_s &r) noexcept {
  constexpr std::string_view key = "\"metric_name\": \"";
  std::string_view text(b->data + r.begin, r.end - r.begin);
  size_t at = text.find(key);
  if (at == std::string_view::npos) return "?";
  text.remove_prefix(at + key.size());
  size_t end = 0;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return text.substr(0, std::min(end, text.size()));
}

}  // namespace

uint64_t ws_dropped_total(const ws_ledger_s &l) noexcept {
  uint64_t total = 0;
  for (const auto &n : l.dropped) total += n.load(std::memory_order_relaxed);
  return total;
}

void ws_count_handed_over(plugin_config_t *pl, size_t events) noexcept {
  pl->ledger.events_sealed.fetch_add(events, std::memory_order_relaxed);
}

void ws_count_inherited(plugin_config_t *pl, uint64_t events) noexcept { pl->ledger.events_inherited = events; }

void ws_count_writer_dropped(plugin_config_t *pl, ws_reason_e why, uint64_t events) noexcept {
  pl->ledger.writer_dropped[static_cast<size_t>(why)] += events;
}

void ws_take_writer_dropped(plugin_config_t *pl, uint64_t (&out)[WS_REASONS]) noexcept {
  memcpy(out, pl->ledger.writer_dropped, sizeof(out));
  memset(pl->ledger.writer_dropped, 0, sizeof(pl->ledger.writer_dropped));
}

void ws_ledger_outage_begins(plugin_config_t *pl, double now) noexcept {
  if (pl->ledger.next_summary == 0) pl->ledger.next_summary = now + WS_SUMMARY_PERIOD;
}

void ws_ledger_outages_over(plugin_config_t *pl) noexcept {
  ws_ledger_say_all(pl, "during the outage");
  pl->ledger.next_summary = 0;
}

void ws_count_delivered(plugin_config_t *pl, size_t events, size_t bytes, size_t wire_bytes) noexcept {
  ws_ledger_s &s = pl->ledger;
  s.events_sent.fetch_add(events, std::memory_order_relaxed);
  s.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  s.wire_bytes_sent.fetch_add(wire_bytes, std::memory_order_relaxed);
}

void ws_count_dropped(plugin_config_t *pl, ws_reason_e why, uint64_t events, const char *line) noexcept {
  if (events == 0) return;
  ws_ledger_s &l = pl->ledger;
  auto r = static_cast<size_t>(why);
  l.dropped[r].fetch_add(events, std::memory_order_relaxed);
  if (line != nullptr) {  // the caller's own words for this drop, said now
    ws_log(pl, LOG_ERR, "%s", line);
    l.said[r] = true;
    ws_period_starts(l);
    return;
  }
  if (l.said[r]) {
    l.unsaid[r] += events;
    ws_period_starts(l);
    return;
  }
  ws_log(pl, LOG_ERR, "write_vorlan plugin: %s: %" PRIu64 " events dropped; further drops are counted once a minute",
         ws_reasons[r].words, events);
  l.said[r] = true;
  ws_period_starts(l);
}

void ws_count_refused_event(plugin_config_t *pl, size_t collector, const ws_batch_s *b, const ws_range_s &r,
                            const ws_attempt_s &a) noexcept {
  ws_ledger_s &l = pl->ledger;
  auto reason = static_cast<size_t>(ws_reason_e::refused);
  l.requests_refused.fetch_add(1, std::memory_order_relaxed);
  if (!ws_event_line_allowed(l, ws_clock())) {
    l.said[reason] = true;  // left to the summary
    ws_count_dropped(pl, ws_reason_e::refused, r.events);
    return;
  }
  std::string_view name = ws_event_name(b, r);
  const char *where = ws_where(pl, collector);
  char line[1024];
  if (a.outcome == ws_outcome_e::too_large)
    snprintf(line, sizeof(line),
             "write_vorlan plugin: collector at %s refused an event of %zu bytes as too large (HTTP 413), dropped: %.*s",
             where, r.end - r.begin, static_cast<int>(name.size()), name.data());
  else
    snprintf(line, sizeof(line), "write_vorlan plugin: collector at %s refused an event with HTTP %ld, dropped: %.*s: %s",
             where, a.status, static_cast<int>(name.size()), name.data(), a.answer);
  ws_count_dropped(pl, ws_reason_e::refused, r.events, line);
}

// " (the queue is full: 20; the spool is full: 312)" and their total: what
// is unsaid; the period starts afresh.
static uint64_t ws_take_unsaid(ws_ledger_s &l, char *out, size_t size) noexcept {
  size_t at = 0;
  uint64_t total = 0;
  out[0] = '\0';
  for (size_t r = 0; r < WS_REASONS; ++r) {
    if (l.unsaid[r] != 0 && at < size)
      at += static_cast<size_t>(
          snprintf(out + at, size - at, "%s%s: %" PRIu64, at == 0 ? " (" : "; ", ws_reasons[r].words, l.unsaid[r]));
    total += l.unsaid[r];
    l.unsaid[r] = 0;
    l.said[r] = false;
  }
  if (at != 0 && at < size) snprintf(out + at, size - at, ")");
  return total;
}

void ws_ledger_say_all(plugin_config_t *pl, const char *when) noexcept {
  char reasons[512];
  uint64_t total = ws_take_unsaid(pl->ledger, reasons, sizeof(reasons));
  if (total != 0) ws_log(pl, LOG_WARNING, "write_vorlan plugin: %" PRIu64 " events were dropped %s%s", total, when, reasons);
}

void ws_ledger_summary(plugin_config_t *pl, double now) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_ledger_s &l = pl->ledger;
  if (l.next_summary == 0 || now < l.next_summary) return;
  ws_waiting_s w = ws_waiting_in_memory(pl);
  ws_spool_stats_s st = ws_spool_stats(d.spool.disk);
  w.batches += st.records;
  w.events += st.events;
  w.bytes += st.bytes;
  char who[1024] = "", last[160] = "";
  size_t failing = 0, at = 0;
  for (size_t i = 0; i < d.health.size(); ++i) {
    const ws_health_s &h = d.health[i];
    if (h.outage_since == 0) continue;
    ++failing;
    const ws_attempt_s &a = h.last_failure;
    if (a.status != 0) snprintf(last, sizeof(last), "HTTP %ld", a.status);
    else if (a.sys_errno != 0) snprintf(last, sizeof(last), "UDP errno %d", a.sys_errno);
    else snprintf(last, sizeof(last), "curl %d (%s)", a.code, curl_easy_strerror(static_cast<CURLcode>(a.code)));
    size_t off = std::min(at, sizeof(who));
    at += static_cast<size_t>(snprintf(who + off, sizeof(who) - off, "%scollector at %s failing for %.0f s: %u attempts",
                                       failing > 1 ? "; " : "", ws_where(pl, i),
                                       now - h.outage_since, h.outage_attempts));
  }
  char reasons[512];
  uint64_t dropped = ws_take_unsaid(l, reasons, sizeof(reasons));
  if (failing == 1) {
    ws_log(pl, LOG_WARNING,
           "write_vorlan plugin: %s, %zu batches (%zu events, %zu bytes) waiting, %" PRIu64
           " events dropped in the last %.0f s%s, last %s",
           who, w.batches, w.events, w.bytes, dropped, WS_SUMMARY_PERIOD, reasons, last);
  } else if (failing > 1) {
    ws_log(pl, LOG_WARNING,
           "write_vorlan plugin: %zu of %zu collectors failing: %s; %zu batches (%zu events, %zu bytes) waiting, "
           "%" PRIu64 " events dropped in the last %.0f s%s",
           failing, d.health.size(), who, w.batches, w.events, w.bytes, dropped, WS_SUMMARY_PERIOD, reasons);
  } else if (dropped != 0) {
    ws_log(pl, LOG_WARNING,
           "write_vorlan plugin: %" PRIu64 " events dropped in the last %.0f s%s; %zu batches (%zu events, %zu bytes) "
           "waiting",
           dropped, WS_SUMMARY_PERIOD, reasons, w.batches, w.events, w.bytes);
  }
  l.next_summary = failing != 0 ? now + WS_SUMMARY_PERIOD : 0;
}

ws_waiting_s ws_waiting_in_memory(plugin_config_t *pl) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_waiting_s w;
  // A batch counts here unless its record in the spool does.
  auto add = [&](const ws_batch_s *b) {
    if (ws_in_spool(d, b)) return;
    ++w.batches;
    w.events += b->left_events();
    w.bytes += ws_held(b);
  };
  for (const ws_queue_s *q : {&d.live, &d.backlog})
    for (const ws_batch_s *b = q->head; b != nullptr; b = b->next) add(b);
  for (const ws_request_s *r = d.requests; r != nullptr; r = r->next)
    for (size_t k = 0; k < r->count; ++k) add(r->batches[k]);
  return w;
}

std::string ws_ledger_check(plugin_config_t *pl) {
  ws_delivery_s &d = ws_d(pl);
  const ws_ledger_s &s = pl->ledger;
  uint64_t in = s.events_sealed.load() + s.events_inherited.load();
  uint64_t pending_drops = 0;
  for (uint64_t n : s.writer_dropped) pending_drops += n;
  uint64_t out = s.events_sent.load() + ws_dropped_total(s) + pending_drops + d.handoff.events +
                 ws_waiting_in_memory(pl).events + ws_spool_stats(d.spool.disk).events +
                 (d.spool.disk != nullptr ? d.spool.disk->lost_events : 0);
  if (in == out) return "";
  return "handed over " + std::to_string(s.events_sealed.load()) + " + inherited " +
         std::to_string(s.events_inherited.load()) + " != sent " + std::to_string(s.events_sent.load()) + " + dropped " +
         std::to_string(ws_dropped_total(s) + pending_drops) + " + waiting (handoff " + std::to_string(d.handoff.events) +
         ", memory " + std::to_string(ws_waiting_in_memory(pl).events) + ", spool " +
         std::to_string(ws_spool_stats(d.spool.disk).events) + ")";
}

}  // namespace write_vorlan
