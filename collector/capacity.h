// The collector's capacity: how many events a second it takes, the bucket
// that the capacity fault (faults.cpp) holds. Calls nothing of the
// collector: the caller hands in the time, so that tests drive the clock.
//
// A bucket of `rate` events a second holds at most CAPACITY_SECONDS of them
// and starts full; a request is taken while the bucket is not in debt, and
// its events are then taken from it, even into debt, so that a request
// larger than the bucket is not refused for ever. Otherwise it is refused
// until the debt is paid.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace collector {

constexpr uint64_t CAPACITY_MAX = 1'000'000'000;  // events a second
constexpr int64_t CAPACITY_SECONDS = 2;  // what the bucket holds, in seconds of its rate

class capacity_s {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  struct verdict_s {
    bool taken = true;
    uint64_t retry_after = 0;  // refused: whole seconds until the debt is paid, at least 1
    bool first_refusal = false;  // refused, and the last request before it was taken
    uint64_t rate = 0;  // the capacity it was measured against
  };

  // Events a second (0: no limit, at most CAPACITY_MAX); the bucket starts full.
  void set(uint64_t rate, time_point now);
  uint64_t rate() const;
  // One request of `events` events at `now`. Thread-safe: the check and
  // the take are one step, so concurrent requests are counted exactly.
  verdict_s take(uint64_t events, time_point now);

 private:
  // The level is kept in billionths of an event, so that a nanosecond of
  // refill at any rate is a whole number and nothing is lost to rounding.
  using level_t = __int128;
  static constexpr level_t SCALE = 1'000'000'000;

  mutable std::mutex mu_;
  uint64_t rate_ = 0;
  level_t level_ = 0;
  time_point at_{};  // when level_ was last brought up to date
  bool refusing_ = false;
};
using capacity_t = capacity_s;

}  // namespace collector
