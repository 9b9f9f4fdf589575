// The open batch: the events the daemon's write threads have formatted
// since the last seal, under the record's send_lock. Changed only by the
// batching code: batch.cpp seals and releases it, and the appends below,
// which the event path (event.cpp) calls, fill it; the sender reads its age.
#pragma once

#include <cstddef>

#include "json_text.h"

namespace write_vorlan {

struct ws_batching_s {
  char *buffer;  // BufferSize bytes: whole events back to back, then a NUL
  size_t buffer_filled;
  size_t ws_count;  // events in the buffer
  double last_sent;  // ws_clock time of the last seal (or of configuration)
};

// The buffer of `buffer_size` bytes, empty, its age from now: -1 (logged)
// when no memory can be had.
int ws_batching_create(ws_batching_s &b, size_t buffer_size) noexcept;
void ws_batching_free(ws_batching_s &b) noexcept;

// Room for the next event at the end of the batch: the free bytes but one,
// kept for the NUL that ends the batch.
inline out_t ws_open_room(const ws_batching_s &b, size_t buffer_size) noexcept {
  size_t buffer_free = buffer_size > b.buffer_filled ? buffer_size - b.buffer_filled : 0;
  return out_t{b.buffer + b.buffer_filled, buffer_free == 0 ? 0 : buffer_free - 1};
}
// The event just written into ws_open_room is part of the batch.
inline void ws_open_took(ws_batching_s &b, size_t len) noexcept {
  b.buffer_filled += len;
  b.buffer[b.buffer_filled] = '\0';
  b.ws_count++;
}
// An event cut for want of room is not part of the batch, which ends
// after its last whole event.
inline void ws_open_cut(ws_batching_s &b) noexcept { b.buffer[b.buffer_filled] = '\0'; }

}  // namespace write_vorlan
