// What a batch's answers make of it: the pieces it is sent in and the done
// prefix they leave. A 413 or a 400 for a piece sent alone splits it at an
// event boundary, the halves going first, left to right, so that what is
// done (delivered, or refused and counted) is always a prefix; the spool
// hears of every piece that is done, so that a restart sends only the rest.
// Called by the sender (sender.cpp); counts through the ledger.
#include "delivery.h"
#include "spool.h"

#include <cstring>

namespace write_vorlan {

namespace {

// The spool hears how much of `b` is done (never past events held back as
// provisional), so that a restart sends only the rest.
void ws_save_progress(plugin_config_t *pl, const ws_batch_s *b) noexcept {
  ws_delivery_s &d = ws_d(pl);
  if (!ws_in_spool(d, b)) return;
  ws_spool_progress(d.spool.disk, b->seq, b->left_from() - b->base, b->events - b->left_events() - b->base_events);
}

ws_split_s *ws_split_of(ws_batch_s *b) noexcept {
  if (b->split == nullptr) {
    b->split = static_cast<ws_split_s *>(malloc(sizeof(ws_split_s)));
    if (b->split == nullptr) return nullptr;
    *b->split = ws_split_s{};
  }
  ws_split_s &s = *b->split;
  if (s.pending == 0) {
    s.ranges[0] = {b->done, b->len, b->events - b->done_events};
    s.pending = 1;
  }
  return b->split;
}

}  // namespace

bool ws_in_spool(const ws_delivery_s &d, const ws_batch_s *b) noexcept {
  return b->seq != 0 && ws_spool_holds(d.spool.disk, b->seq);
}

ws_range_s ws_next_piece(const ws_batch_s *b) noexcept {
  if (b->split != nullptr && b->split->pending != 0) return b->split->ranges[b->split->pending - 1];
  return {b->done, b->len, b->events - b->done_events};
}

bool ws_piece_done(plugin_config_t *pl, ws_batch_s *b, size_t bytes, size_t events) noexcept {
  ws_range_s r = ws_next_piece(b);
  b->done = r.begin + bytes;
  b->done_events += events;
  ws_split_s *s = b->split;
  if (s != nullptr && s->pending != 0) {
    ws_range_s &top = s->ranges[s->pending - 1];
    if (bytes < top.end - top.begin) {
      top.begin += bytes;
      top.events -= std::min(events, top.events);
    } else {
      --s->pending;
    }
  }
  bool finished = b->done >= b->len && (s == nullptr || (s->pending == 0 && s->refused_run == 0));
  if (!finished) ws_save_progress(pl, b);
  return finished;
}

void ws_batch_delivered(plugin_config_t *pl, ws_batch_s *b) noexcept {
  b->taken_any = true;
  ws_piece_done(pl, b, b->len - b->done, b->events - b->done_events);
}

void ws_confirm_refused(plugin_config_t *pl, size_t collector, ws_batch_s *b, const ws_attempt_s &a) noexcept {
  ws_split_s *s = b->split;
  if (s == nullptr || s->refused_run == 0) return;
  ws_attempt_s refused = a;
  refused.outcome = ws_outcome_e::refused;
  refused.status = 400;
  for (size_t at = s->refused_from; at < s->refused_to;) {
    size_t end = ws_event_end(b->data, s->refused_to, at);
    ws_count_refused_event(pl, collector, b, {at, end, 1}, refused);
    at = end;
  }
  s->refused_run = s->refused_events = 0;
}

// A single event refused with 413 is dropped, named in the log. One refused
// with 400 is held back until the collector takes something of the batch:
// when it refuses every event one by one (or WS_REFUSE_ALL_AFTER in a row
// before taking any), it is taken to refuse everything, as a gateway in
// front of it may: the batch is whole again, and the collector backs off.
ws_refusal_e ws_piece_refused(plugin_config_t *pl, size_t collector, ws_batch_s *b, const ws_attempt_s &a) noexcept {
  ws_delivery_s &d = ws_d(pl);
  ws_split_s *s = ws_split_of(b);
  if (s == nullptr) return ws_refusal_e::refuses_all;  // no memory to split it: kept whole, and tried later
  ws_range_s piece = s->ranges[s->pending - 1], first{}, second{};
  if (ws_split(b, piece, first, second)) {
    d.stats.requests_split.fetch_add(1, std::memory_order_relaxed);
    s->ranges[s->pending - 1] = second;
    s->ranges[s->pending++] = first;
    return ws_refusal_e::pending;
  }
  if (a.outcome == ws_outcome_e::too_large || b->taken_any) {
    ws_count_refused_event(pl, collector, b, piece, a);
    return ws_piece_done(pl, b, piece.end - piece.begin, piece.events) ? ws_refusal_e::finished : ws_refusal_e::pending;
  }
  if (s->refused_run++ == 0) s->refused_from = piece.begin;
  s->refused_to = piece.end;
  s->refused_events += piece.events;
  ws_piece_done(pl, b, piece.end - piece.begin, piece.events);  // does not finish: held back
  if (s->pending != 0 && s->refused_run < s->refuse_all_after) return ws_refusal_e::pending;
  // Everything refused: the batch goes back to where the run began.
  b->done = s->refused_from;
  b->done_events -= s->refused_events;
  s->ranges[0] = {b->done, b->len, b->events - b->done_events};
  s->pending = 1;
  s->refused_run = s->refused_events = 0;
  s->refuse_all_after *= 2;  // should it have been a run of bad events, the next try looks further
  return ws_refusal_e::refuses_all;
}

}  // namespace write_vorlan
