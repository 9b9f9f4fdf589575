// The bucket of the collector's capacity (see capacity.h), under its own
// lock. Calls nothing of the collector.
#include "capacity.h"

#include <algorithm>

namespace collector {

void capacity_s::set(uint64_t rate, time_point now) {
  std::lock_guard lock(mu_);
  rate_ = std::min(rate, CAPACITY_MAX);
  level_ = static_cast<level_t>(rate_) * SCALE * CAPACITY_SECONDS;
  at_ = now;
  refusing_ = false;
}

uint64_t capacity_s::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

capacity_s::verdict_s capacity_s::take(uint64_t events, time_point now) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) return {};
  // Threads read the clock before they take the lock: a time a little
  // behind the last one refills nothing rather than draining the bucket.
  if (now > at_) {
    level_t full = static_cast<level_t>(rate_) * SCALE * CAPACITY_SECONDS;
    level_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at_).count();
    level_ = std::min(full, level_ + elapsed_ns * static_cast<level_t>(rate_));  // rate events/s = rate/1e9 a ns
    at_ = now;
  }
  if (level_ >= 0) {
    level_ -= static_cast<level_t>(events) * SCALE;
    refusing_ = false;
    return {};
  }
  level_t per_second = static_cast<level_t>(rate_) * SCALE;
  level_t seconds = (-level_ + per_second - 1) / per_second;  // the debt is above 0, so this is at least 1
  verdict_s refused{false, static_cast<uint64_t>(seconds), !refusing_, rate_};
  refusing_ = true;
  return refused;
}

}  // namespace collector
