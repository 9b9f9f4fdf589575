// Gzip (RFC 1952) of the HTTP bodies, done by the sender thread with
// libdeflate: on the plug-in's batches it compresses better than zlib at
// every level and in less CPU time (bench/compress_bench.cpp).
#pragma once

#include <cstddef>

namespace write_vorlan {

// The level that saves the most bytes per CPU second on the plug-in's
// batches: 1 sends a twenty-third of the text for a fifth of level 9's CPU,
// which sends a thirtieth ("CompressLevel" chooses another).
constexpr int WS_GZIP_LEVEL_DEFAULT = 1;
constexpr int WS_GZIP_LEVEL_MAX = 12;  // 0 stores, 1 to 12 compress

// A reusable compressor for one thread: it keeps its state and its output
// buffer between calls, so that once the buffer has grown to the largest
// batch no call allocates.
struct ws_gzip_s;

// nullptr for a level outside 0 to WS_GZIP_LEVEL_MAX or without memory.
ws_gzip_s *ws_gzip_create(int level) noexcept;
void ws_gzip_destroy(ws_gzip_s *gz) noexcept;
// Compresses `len` bytes at `data` into one gzip member in the compressor's
// own buffer; returns its size and points `out` at it, valid until the next
// call. 0 when the buffer cannot grow (`out` untouched).
size_t ws_gzip(ws_gzip_s *gz, const char *data, size_t len, const char *&out) noexcept;

}  // namespace write_vorlan
