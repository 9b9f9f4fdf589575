// Inflating request bodies sent with "Content-Encoding: gzip". Kept apart
// from the program so that tests can drive it with streams cut anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

enum class inflate_result { ok, invalid, too_large };

// Inflates `in`, one or more gzip members back to back (RFC 1952; gzip
// itself reads concatenated files this way), into `out`. Refuses anything
// else: a zlib or raw deflate stream, a stream cut short, bytes after the
// last member. Stops with too_large as soon as the output would pass
// `max_out` bytes, so a small body cannot make the collector hold an
// unbounded one. On failure `error` names the fault and where the member
// at fault starts.
inflate_result gunzip(std::string_view in, size_t max_out, std::string &out, std::string &error);

}  // namespace collector
