// Gzip of the HTTP bodies with libdeflate, which compresses whole buffers:
// a batch is one, so there is no stream to drive.
#include "compress.h"

#include <libdeflate.h>

#include <cstdlib>
#include <new>

namespace write_vorlan {

struct ws_gzip_s {
  libdeflate_compressor *c = nullptr;
  char *out = nullptr;
  size_t cap = 0;
};

ws_gzip_s *ws_gzip_create(int level) noexcept {
  auto *gz = new (std::nothrow) ws_gzip_s;
  if (gz == nullptr) return nullptr;
  gz->c = libdeflate_alloc_compressor(level);  // refuses levels it does not have
  if (gz->c == nullptr) {
    delete gz;
    return nullptr;
  }
  return gz;
}

void ws_gzip_destroy(ws_gzip_s *gz) noexcept {
  if (gz == nullptr) return;
  libdeflate_free_compressor(gz->c);
  free(gz->out);
  delete gz;
}

size_t ws_gzip(ws_gzip_s *gz, const char *data, size_t len, const char *&out) noexcept {
  // With the bound as room the compression cannot run out of it.
  size_t bound = libdeflate_gzip_compress_bound(gz->c, len);
  if (bound > gz->cap) {
    // Nothing to keep: free first, so that old and new never coexist.
    free(gz->out);
    gz->cap = 0;
    gz->out = static_cast<char *>(malloc(bound));
    if (gz->out == nullptr) return 0;
    gz->cap = bound;
  }
  size_t n = libdeflate_gzip_compress(gz->c, data, len, gz->out, gz->cap);
  if (n != 0) out = gz->out;
  return n;
}

}  // namespace write_vorlan
