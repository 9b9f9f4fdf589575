// The collector's counts, as GET /control/stats reports them. The intake
// adds to them (a fault's verdict names the count it goes under) and the
// control interface reads them; a record with no code, calling nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace collector {

struct stats_s {
  std::atomic<uint64_t> requests{0}, accepted_requests{0}, events{0}, http_events{0}, udp_events{0}, datagrams{0},
      accepted_datagrams{0}, rejected{0}, unauthorized{0}, bad_request{0}, answered{0}, hung{0}, cut{0}, slowed{0},
      not_found{0}, token_refused{0}, too_large{0}, rejected_text{0}, bad_gzip{0}, unsupported_encoding{0},
      gzip_requests{0}, bytes_received{0}, bytes_decoded{0}, headers_too_large{0}, slow_headers{0}, busy{0},
      over_capacity{0}, over_capacity_events{0}, over_capacity_datagrams{0};
  std::atomic<size_t> largest_datagram{0};
};
using stats_t = stats_s;

// One of the counts, named without the record: &stats_s::hung.
using count_t = std::atomic<uint64_t> stats_s::*;

inline stats_t stats;

}  // namespace collector
