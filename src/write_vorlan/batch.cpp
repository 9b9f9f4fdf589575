// Sealed batches: what the daemon's write and flush threads do with the
// open batch (ws_seal under send_lock, ws_flush deciding when it is due),
// the queue that holds sealed batches, and splitting a batch at an event
// boundary. Nothing here sends or waits; the sender is delivery.cpp.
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
  bytes += b->cap;
}

void ws_queue_s::push_front(ws_batch_s *b) noexcept {
  b->next = head;
  head = b;
  if (tail == nullptr) tail = b;
  ++batches;
  events += b->events;
  bytes += b->cap;
}

ws_batch_s *ws_queue_s::pop_front() noexcept {
  ws_batch_s *b = head;
  if (b == nullptr) return nullptr;
  head = b->next;
  if (head == nullptr) tail = nullptr;
  b->next = nullptr;
  --batches;
  events -= b->events;
  bytes -= b->cap;
  return b;
}

void ws_queue_s::append(ws_queue_s &from) noexcept {
  if (from.head == nullptr) return;
  if (tail != nullptr) tail->next = from.head;
  else head = from.head;
  tail = from.tail;
  batches += from.batches;
  events += from.events;
  bytes += from.bytes;
  from = ws_queue_s{};
}

void ws_batch_free(ws_batch_s *b) noexcept {
  if (b == nullptr) return;
  free(b->data);
  free(b);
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

bool ws_split(const ws_batch_s *b, ws_batch_s *&first, ws_batch_s *&second) noexcept {
  if (b->events < 2) return false;
  size_t want = b->events / 2, cut = 0;
  for (size_t seen = 0; seen < want; ++seen) {
    cut = ws_event_end(b->data, b->len, cut);
    if (cut >= b->len) return false;
  }
  auto make = [](const char *text, size_t len, size_t events) -> ws_batch_s * {
    auto *nb = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
    char *data = static_cast<char *>(malloc(len + 1));
    if (nb == nullptr || data == nullptr) {
      free(nb);
      free(data);
      return nullptr;
    }
    memcpy(data, text, len);
    data[len] = '\0';
    *nb = {nullptr, data, len, len + 1, events, 0, false};
    return nb;
  };
  first = make(b->data, cut, want);
  second = first != nullptr ? make(b->data + cut, b->len - cut, b->events - want) : nullptr;
  if (second == nullptr) {
    ws_batch_free(first);
    first = nullptr;
    return false;
  }
  return true;
}

int ws_seal(plugin_config_t *pl) noexcept {
  if (pl->buffer_filled == 0) return 0;
  if (pl->delivery == nullptr) return -1;
  ws_delivery_s &d = *pl->delivery;
  ws_batch_s *fresh = d.spares;
  if (fresh != nullptr) {
    d.spares = fresh->next;
    --d.spare_count;
  } else {
    fresh = static_cast<ws_batch_s *>(calloc(1, sizeof(ws_batch_s)));
    char *data = fresh != nullptr ? static_cast<char *>(malloc(static_cast<size_t>(pl->buffer_size))) : nullptr;
    if (data == nullptr) {
      free(fresh);
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the next batch: %zu events wait in the open one",
                 pl->ws_count);
      return -1;
    }
    fresh->data = data;
    fresh->cap = static_cast<size_t>(pl->buffer_size);
  }
  // The header that carried the fresh buffer now carries the sealed batch.
  char *next_buffer = fresh->data;
  fresh->data = pl->buffer;
  fresh->len = pl->buffer_filled;
  fresh->cap = static_cast<size_t>(pl->buffer_size);
  fresh->events = pl->ws_count;
  fresh->spool_seq = 0;
  fresh->last_part = false;
  fresh->data[fresh->len] = '\0';
  pl->buffer = next_buffer;
  pl->buffer_filled = 0;
  pl->ws_count = 0;
  pl->buffer[0] = '\0';
  pl->last_sent = ws_now();
  d.handoff.push_back(fresh);
  // Without a sender taking them (not started, or stuck), the writers keep
  // a bound themselves: four times the limit, which the sender, taking the
  // batches every few milliseconds, keeps.
  while (d.handoff.bytes > WS_HANDOFF_LIMITS * static_cast<size_t>(pl->queue_limit) && d.handoff.batches > 1) {
    ws_batch_s *oldest = d.handoff.pop_front();
    d.handoff_dropped += oldest->events;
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
  double now = ws_now();
  bool due = now - pl->last_sent > static_cast<double>(pl->ws_post_timeout) ||
             pl->ws_count >= static_cast<size_t>(pl->batch_size);
  return due ? ws_seal(pl) : 0;
}

}  // namespace write_vorlan
