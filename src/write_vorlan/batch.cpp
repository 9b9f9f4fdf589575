// Sealed batches: what the daemon's write and flush threads do with the
// open batch (ws_seal under send_lock, ws_flush deciding when it is due),
// the queues that hold sealed batches, and reading a batch's text: where an
// event ends, where to split, the times of its first and last events.
// Nothing here sends or waits; the sender is sender.cpp. The open batch's
// record (batch.h) changes only here and through the appends batch.h offers.
#include <charconv>
#include <cstring>
#include <string_view>

#include "delivery.h"

namespace write_vorlan {

void ws_wake(plugin_config_t *pl) noexcept {
  if (pl->delivery != nullptr && pl->delivery->multi != nullptr) curl_multi_wakeup(pl->delivery->multi);
}

void ws_queue_s::push_back(ws_batch_s *b) noexcept {
  b->next = nullptr;
  if (tail != nullptr) tail->next = b;
  else head = b;
  tail = b;
  ++batches;
  events += b->events;
  held += ws_held(b);
  cap += b->cap;
}

void ws_queue_s::insert_ordered(ws_batch_s *b) noexcept {
  uint64_t key = ws_order_key(b);
  if (head == nullptr || ws_order_key(head) > key) {
    push_front(b);
    return;
  }
  ws_batch_s *at = head;
  while (at->next != nullptr && ws_order_key(at->next) <= key) at = at->next;
  b->next = at->next;
  at->next = b;
  if (tail == at) tail = b;
  ++batches;
  events += b->events;
  held += ws_held(b);
  cap += b->cap;
}

void ws_queue_s::push_front(ws_batch_s *b) noexcept {
  b->next = head;
  head = b;
  if (tail == nullptr) tail = b;
  ++batches;
  events += b->events;
  held += ws_held(b);
  cap += b->cap;
}

ws_batch_s *ws_queue_s::pop_front() noexcept {
  ws_batch_s *b = head;
  if (b == nullptr) return nullptr;
  head = b->next;
  if (head == nullptr) tail = nullptr;
  b->next = nullptr;
  --batches;
  events -= b->events;
  held -= ws_held(b);
  cap -= b->cap;
  return b;
}

void ws_queue_s::append(ws_queue_s &from) noexcept {
  if (from.head == nullptr) return;
  if (tail != nullptr) tail->next = from.head;
  else head = from.head;
  tail = from.tail;
  batches += from.batches;
  events += from.events;
  held += from.held;
  cap += from.cap;
  from = ws_queue_s{};
}

ws_batch_s *ws_batch_new(char *data, size_t len, size_t cap, size_t events) noexcept {
  auto *b = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
  if (b == nullptr) return nullptr;
  b->data = data;
  b->len = len;
  b->cap = cap;
  b->events = events;
  return b;
}

void ws_batch_free(ws_batch_s *b) noexcept {
  if (b == nullptr) return;
  free(b->split);
  free(b->data);
  free(b);
}

// The number after the `{"time": ` that starts the event at `pos`.
static bool ws_event_time(const char *data, size_t len, size_t pos, double &out) noexcept {
  if (pos + WS_EVENT_START.size() >= len || memcmp(data + pos, WS_EVENT_START.data(), WS_EVENT_START.size()) != 0)
    return false;
  const char *p = data + pos + WS_EVENT_START.size();
  auto [end, ec] = std::from_chars(p, data + len, out);
  return ec == std::errc{} && end != p;
}

bool ws_batch_times(const char *data, size_t len, double &first, double &last) noexcept {
  if (!ws_event_time(data, len, 0, first)) return false;
  // The last event starts after the last seam (see ws_event_end); rfind
  // looks from the end, so it reads about one event.
  constexpr std::string_view seam = "}{\"time\": ";
  size_t at = std::string_view(data, len).rfind(seam);
  if (at == std::string_view::npos || !ws_event_time(data, len, at + 1, last)) last = first;
  return true;
}

// Every event starts with WS_EVENT_START right after the '}' that ends the
// one before; inside an event that text cannot follow a '}', since its
// quotation marks would be escaped in any string.
size_t ws_event_end(const char *data, size_t len, size_t pos) noexcept {
  constexpr std::string_view seam = "}{\"time\": ";
  if (pos + 1 >= len) return len;
  const void *hit = memmem(data + pos + 1, len - pos - 1, seam.data(), seam.size());
  return hit != nullptr ? static_cast<size_t>(static_cast<const char *>(hit) - data) + 1 : len;
}

bool ws_split(const ws_batch_s *b, const ws_range_s &r, ws_range_s &first, ws_range_s &second) noexcept {
  if (r.events < 2) return false;
  size_t want = r.events / 2, cut = r.begin;
  for (size_t seen = 0; seen < want; ++seen) {
    cut = ws_event_end(b->data, r.end, cut);
    if (cut >= r.end) return false;
  }
  first = {r.begin, cut, want};
  second = {cut, r.end, r.events - want};
  return true;
}

bool ws_open_batch_older_than(const plugin_config_t *pl, double seconds) noexcept {
  return pl->batching.ws_count > 0 && ws_clock() - pl->batching.last_sent > seconds;
}

int ws_batching_create(ws_batching_s &b, size_t buffer_size) noexcept {
  b.buffer = static_cast<char *>(malloc(buffer_size));
  if (b.buffer == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  b.buffer_filled = 0;
  b.ws_count = 0;
  b.last_sent = ws_clock();
  return 0;
}

void ws_batching_free(ws_batching_s &b) noexcept {
  free(b.buffer);
  b.buffer = nullptr;
}

namespace {

// A sealed batch that fills little of its buffer (sealed by count or by age)
// leaves as a copy of its own size, and the writers keep writing into the
// buffer; a fuller one leaves with its buffer, and the writers take a
// recycled one. Either way what waits costs about what it holds.
constexpr size_t WS_COPY_BELOW = 8;  // copied when it fills less than 1/8 of the buffer

ws_batch_s *ws_sealed_copy(const ws_batching_s &open) noexcept {
  auto *b = static_cast<ws_batch_s *>(malloc(sizeof(ws_batch_s)));
  char *data = b != nullptr ? static_cast<char *>(malloc(open.buffer_filled + 1)) : nullptr;
  if (data == nullptr) {
    free(b);
    return nullptr;
  }
  memcpy(data, open.buffer, open.buffer_filled);
  *b = ws_batch_s{};
  b->data = data;
  b->len = open.buffer_filled;
  b->cap = open.buffer_filled + 1;
  b->events = open.ws_count;
  return b;
}

ws_batch_s *ws_sealed_buffer(ws_batching_s &open, size_t buffer_size, ws_delivery_s &d) noexcept {
  ws_batch_s *fresh = d.spares;
  if (fresh != nullptr) {
    d.spares = fresh->next;
    --d.spare_count;
  } else {
    fresh = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
    char *data = fresh != nullptr ? static_cast<char *>(malloc(buffer_size)) : nullptr;
    if (data == nullptr) {
      free(fresh);
      return nullptr;
    }
    fresh->data = data;
  }
  // The header that carried the fresh buffer now carries the sealed batch.
  char *next_buffer = fresh->data;
  *fresh = ws_batch_s{};
  fresh->data = open.buffer;
  fresh->len = open.buffer_filled;
  fresh->cap = buffer_size;
  fresh->events = open.ws_count;
  open.buffer = next_buffer;
  return fresh;
}

}  // namespace

int ws_seal(plugin_config_t *pl) noexcept {
  ws_batching_s &open = pl->batching;
  if (open.buffer_filled == 0) return 0;
  if (pl->delivery == nullptr) return -1;
  ws_delivery_s &d = *pl->delivery;
  const auto buffer_size = static_cast<size_t>(pl->options.buffer_size);
  bool small = (open.buffer_filled + 1) * WS_COPY_BELOW <= buffer_size;
  ws_batch_s *fresh = small ? ws_sealed_copy(open) : ws_sealed_buffer(open, buffer_size, d);
  if (fresh == nullptr) {
    ws_log(pl, LOG_ERR, "write_vorlan plugin: malloc failed for the next batch: %zu events wait in the open one",
           open.ws_count);
    return -1;
  }
  fresh->data[fresh->len] = '\0';
  fresh->ticket = d.next_ticket++;
  fresh->sealed_at = ws_clock();
  ws_count_handed_over(pl, open.ws_count);
  open.buffer_filled = 0;
  open.ws_count = 0;
  open.buffer[0] = '\0';
  open.last_sent = ws_clock();
  d.handoff.push_back(fresh);
  // Without a sender taking them (not started, or stuck), the writers keep
  // a bound themselves: four times the limit in buffers, which the sender,
  // taking the batches every few milliseconds, keeps. The sender counts
  // what they drop.
  while (d.handoff.cap > WS_HANDOFF_LIMITS * static_cast<size_t>(pl->options.queue_limit) && d.handoff.batches > 1) {
    ws_batch_s *oldest = d.handoff.pop_front();
    ws_count_writer_dropped(pl, ws_reason_e::queue_full, oldest->events);
    ws_batch_free(oldest);
  }
  ws_wake(pl);
  return 0;
}

// The open batch is due when it is older than the post time-out or holds at
// least the batch size of events; a flush request forces nothing. Due, it
// is sealed for the sender; nothing is sent here.
int ws_flush(cdtime_t timeout, const char *identifier, user_data_t *user_data) noexcept {
  (void)timeout;
  (void)identifier;
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  ws_lock_s lock(pl->send_lock);
  bool due = ws_open_batch_older_than(pl, static_cast<double>(pl->options.post_timeout)) ||
             pl->batching.ws_count >= static_cast<size_t>(pl->options.batch_size);
  return due ? ws_seal(pl) : 0;
}

}  // namespace write_vorlan
