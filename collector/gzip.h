// Inflating request bodies sent with "Content-Encoding: gzip", as they
// arrive. Calls zlib alone, so that tests and the intake fuzzer drive it
// with streams cut anywhere.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace collector {

// stopped: the output's taker refused a piece (it says why).
enum class inflate_result { ok, invalid, too_large, stopped };

// Inflates one or more gzip members back to back (RFC 1952; gzip itself
// reads concatenated files this way), fed in pieces of any size as they
// come off the wire. Refuses anything else: a zlib or raw deflate stream, a
// stream cut short, bytes after the last member. Stops with too_large as
// soon as the output would pass `max_out` bytes, so a small body cannot
// make the collector hold an unbounded one; the output goes to `take` in
// pieces of at most 64 KiB and is never held here. After a failure
// `error()` names the fault and where the member at fault starts, and
// every later call returns the same result.
class gunzip_stream_s {
 public:
  using taker_t = std::function<bool(std::string_view piece)>;
  gunzip_stream_s(size_t max_out, taker_t take);
  ~gunzip_stream_s();
  gunzip_stream_s(const gunzip_stream_s &) = delete;
  gunzip_stream_s &operator=(const gunzip_stream_s &) = delete;

  inflate_result feed(std::string_view in);
  inflate_result finish();  // the body has ended: a member still open is cut short
  const std::string &error() const { return error_; }
  size_t inflated() const { return out_; }

 private:
  inflate_result fail(inflate_result why, std::string error);

  z_stream z_{};
  bool started_ = false;  // inflateInit2 done
  bool between_ = true;  // no member open: the next byte starts one
  size_t max_out_, out_ = 0;
  size_t in_ = 0;  // bytes fed before the current piece
  size_t member_ = 0;  // where the open member starts
  taker_t take_;
  std::unique_ptr<char[]> chunk_;
  inflate_result failed_ = inflate_result::ok;
  std::string error_;
};

// Inflates the whole of `in` into `out` (cleared first, left empty on
// failure), with the checks of gunzip_stream_s.
inflate_result gunzip(std::string_view in, size_t max_out, std::string &out, std::string &error);

}  // namespace collector
