#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace collector {
namespace {

constexpr int GZIP_ONLY = 16 + MAX_WBITS;  // the gzip wrapper alone: no zlib header, no raw deflate
constexpr size_t INFLATE_CHUNK = 64 << 10;

struct inflate_end_s {
  void operator()(z_stream *z) const noexcept { inflateEnd(z); }
};

}  // namespace

inflate_result gunzip(std::string_view in, size_t max_out, std::string &out, std::string &error) {
  out.clear();
  if (in.empty()) {
    error = "the gzip body is empty";
    return inflate_result::invalid;
  }
  z_stream z{};
  if (inflateInit2(&z, GZIP_ONLY) != Z_OK) {
    error = "cannot start inflating: out of memory";
    return inflate_result::invalid;
  }
  std::unique_ptr<z_stream, inflate_end_s> end_inflate(&z);
  const auto *next = reinterpret_cast<const Bytef *>(in.data());
  const auto *stop = next + in.size();
  size_t member = 0;  // where the member being inflated starts
  auto chunk = std::make_unique<char[]>(INFLATE_CHUNK);
  for (;;) {
    // avail_in is 32 bits wide: a larger body goes in by pieces.
    if (z.avail_in == 0 && next < stop) {
      z.next_in = const_cast<Bytef *>(next);
      z.avail_in = static_cast<uInt>(std::min<size_t>(static_cast<size_t>(stop - next), UINT_MAX));
      next += z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef *>(chunk.get());
    z.avail_out = INFLATE_CHUNK;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = INFLATE_CHUNK - z.avail_out;
    if (got > max_out - out.size()) {
      error = "the gzip body inflates to more than " + std::to_string(max_out) + " bytes";
      out.clear();
      return inflate_result::too_large;
    }
    out.append(chunk.get(), got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && next == stop) return inflate_result::ok;
      inflateReset(&z);  // another member follows
      member = static_cast<size_t>(reinterpret_cast<const char *>(z.next_in) - in.data());
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && next == stop)
      error = "the gzip stream is cut short: it ends at byte " + std::to_string(in.size()) + " inside a member";
    else
      error = "the gzip member at byte " + std::to_string(member) + " is not valid: " +
              (z.msg != nullptr ? z.msg : "inflate failed");
    out.clear();
    return inflate_result::invalid;
  }
}

}  // namespace collector
