// The gzip stream (see gzip.h): members back to back, its output bounded
// and handed on in pieces. Calls zlib alone.
#include "gzip.h"

#include <algorithm>
#include <climits>

namespace collector {
namespace {

constexpr int GZIP_ONLY = 16 + MAX_WBITS;  // the gzip wrapper alone: no zlib header, no raw deflate
constexpr size_t INFLATE_CHUNK = 64 << 10;

}  // namespace

gunzip_stream_s::gunzip_stream_s(size_t max_out, taker_t take)
    : max_out_(max_out), take_(std::move(take)), chunk_(std::make_unique<char[]>(INFLATE_CHUNK)) {}

gunzip_stream_s::~gunzip_stream_s() {
  if (started_) inflateEnd(&z_);
}

inflate_result gunzip_stream_s::fail(inflate_result why, std::string error) {
  failed_ = why;
  error_ = std::move(error);
  return why;
}

inflate_result gunzip_stream_s::feed(std::string_view in) {
  if (failed_ != inflate_result::ok) return failed_;
  while (!in.empty()) {
    // avail_in is 32 bits wide: a larger piece goes in by parts.
    std::string_view part = in.substr(0, UINT_MAX);
    in.remove_prefix(part.size());
    const auto *start = reinterpret_cast<const Bytef *>(part.data());
    z_.next_in = const_cast<Bytef *>(start);
    z_.avail_in = static_cast<uInt>(part.size());
    for (;;) {
      if (between_ && z_.avail_in > 0) {
        if (!started_) {
          if (inflateInit2(&z_, GZIP_ONLY) != Z_OK) return fail(inflate_result::invalid, "cannot start inflating: out of memory");
          started_ = true;
        } else {
          inflateReset(&z_);  // another member follows
        }
        member_ = in_ + static_cast<size_t>(z_.next_in - start);
        between_ = false;
      }
      if (between_) break;  // this part is used up at a member's end
      z_.next_out = reinterpret_cast<Bytef *>(chunk_.get());
      z_.avail_out = INFLATE_CHUNK;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = INFLATE_CHUNK - z_.avail_out;
      if (got > max_out_ - out_)
        return fail(inflate_result::too_large, "the gzip body inflates to more than " + std::to_string(max_out_) + " bytes");
      if (got > 0 && !take_(std::string_view(chunk_.get(), got))) return fail(inflate_result::stopped, "");
      out_ += got;
      if (rc == Z_STREAM_END) {
        between_ = true;
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR: no progress without more input. A full output chunk
        // may leave more to come from the input already taken.
        if (z_.avail_in == 0 && z_.avail_out != 0) break;
        if (rc == Z_OK) continue;
      }
      return fail(inflate_result::invalid, "the gzip member at byte " + std::to_string(member_) + " is not valid: " +
                                               (z_.msg != nullptr ? z_.msg : "inflate failed"));
    }
    in_ += part.size();
  }
  return inflate_result::ok;
}

inflate_result gunzip_stream_s::finish() {
  if (failed_ != inflate_result::ok) return failed_;
  if (in_ == 0) return fail(inflate_result::invalid, "the gzip body is empty");
  if (!between_)
    return fail(inflate_result::invalid,
                "the gzip stream is cut short: it ends at byte " + std::to_string(in_) + " inside a member");
  return inflate_result::ok;
}

inflate_result gunzip(std::string_view in, size_t max_out, std::string &out, std::string &error) {
  out.clear();
  gunzip_stream_s stream(max_out, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  inflate_result result = stream.feed(in);
  if (result == inflate_result::ok) result = stream.finish();
  if (result != inflate_result::ok) {
    out.clear();
    error = stream.error();
  }
  return result;
}

}  // namespace collector
