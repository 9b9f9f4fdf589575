// The intake's bookkeeping (see intake.h): the memory budget, the header
// guard and a body's intake. Calls the gzip stream alone.
#include "intake.h"

#include <algorithm>

namespace collector {
namespace {

// 64 KiB.
constexpr size_t BODY_FIRST_ROOM = 64 << 10;  // a body of unknown size starts with this, then doubles

}  // namespace

bool memory_budget_s::take(size_t n) {
  // compare_exchange_weak reloads `used` when it fails, so the limit is checked again against the
  // current value.
  size_t used = used_.load();
  do {
    // Written as limit_ - used so that used + n cannot overflow; used never passes limit_.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// Each byte given back must have been taken, or used_ wraps below zero.
void memory_budget_s::give(size_t n) { used_ -= n; }

size_t header_guard_s::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ == state_e::reading) {
    char c = bytes[i++];
    // The byte that passes max_bytes_ still counts in i, so the caller sees it as part of the
    // refused section.
    if (++bytes_ > max_bytes_) {
      state_ = state_e::too_large;
      break;
    }
    // line_ also counts the LF, so a line that is CR LF alone has line_ == 2 when its LF arrives,
    // with cr_ set.
    ++line_;
    if (c != '\n') {
      cr_ = c == '\r';
      continue;
    }
    if (lines_ > 0 && line_ == 2 && cr_) {
      state_ = state_e::done;
      break;
    }
    ++lines_;
    line_ = 0;
    cr_ = false;
    // fields() excludes the request line and is checked at the end of each line.
    if (fields() > max_fields_) state_ = state_e::too_many_fields;
  }
  return i;
}

body_intake_s::body_intake_s(const body_limits_s &limits, memory_budget_s &budget, bool gzip)
    : limits_(limits), budget_(budget) {
  // Each inflated piece goes through append, so it grows the buffer and its charge in the same way
  // as a plain body.
  if (gzip) gunzip_.emplace(limits_.inflated_max, [this](std::string_view piece) { return append(piece); });
}

// All charged bytes go back to the budget at once, whether the intake succeeded or failed.
body_intake_s::~body_intake_s() { budget_.give(charged_); }

body_intake_s::result_e body_intake_s::fail(result_e why, std::string error) {
  failed_ = why;
  error_ = std::move(error);
  return why;
}

body_intake_s::result_e body_intake_s::expect(size_t content_length) {
  // A failure sticks: once failed_ is set, every later call returns it.
  if (failed_ != result_e::ok) return failed_;
  if (content_length > limits_.body_max)
    return fail(result_e::body_too_large, "the body has " + std::to_string(content_length) +
                                              " bytes; the collector takes at most " +
                                              std::to_string(limits_.body_max));
  // Only a plain body can reserve its exact size up front; the inflated size of a gzip body is not
  // known.
  if (!gunzip_ && !room_for(content_length, true)) return failed_;
  return result_e::ok;
}

bool body_intake_s::room_for(size_t size, bool exact) {
  if (size <= body_.capacity()) return true;
  size_t limit = gunzip_ ? limits_.inflated_max : limits_.body_max;
  // Starting empty, a 1000-byte piece grows the buffer to max(1000, min(65536, limit)) = 65536; at
  // capacity 65536, a size of 70000 grows it to 131072.
  size_t grown = exact ? size : std::max(size, std::min(std::max(body_.capacity() * 2, BODY_FIRST_ROOM), limit));
  // Only the growth beyond what is already charged is taken, since size exceeds capacity, which is
  // at least charged_.
  if (!budget_.take(grown - charged_)) {
    // When the doubled room does not fit, it retries with just the bytes needed before it reports
    // busy.
    grown = size;
    if (!budget_.take(grown - charged_)) {
      fail(result_e::busy, "the collector holds " + std::to_string(budget_.used()) + " bytes of requests in progress, " +
                               "the most it may; " + std::to_string(grown - charged_) + " more do not fit: try again");
      return false;
    }
  }
  body_.reserve(grown);
  // charged_ tracks what was asked of reserve(), and the destructor gives back that figure.
  charged_ = grown;
  return true;
}

bool body_intake_s::append(std::string_view piece) {
  if (!room_for(body_.size() + piece.size())) return false;
  body_.insert(body_.end(), piece.begin(), piece.end());
  return true;
}

body_intake_s::result_e body_intake_s::feed(std::string_view bytes) {
  if (failed_ != result_e::ok) return failed_;
  // Compares by subtraction so that wire_ + size cannot overflow; wire_ stays within body_max.
  if (bytes.size() > limits_.body_max - wire_)
    return fail(result_e::body_too_large,
                "the body has more than " + std::to_string(limits_.body_max) + " bytes, the most the collector takes");
  wire_ += bytes.size();
  if (!gunzip_) return append(bytes) ? result_e::ok : failed_;
  switch (gunzip_->feed(bytes)) {
    case inflate_result::ok: return result_e::ok;
    // stopped means append returned false, and room_for has already set failed_ and error_.
    case inflate_result::stopped: return failed_;  // append said why
    case inflate_result::too_large: return fail(result_e::inflated_too_large, gunzip_->error());
    case inflate_result::invalid: break;
  }
  return fail(result_e::bad_gzip, gunzip_->error());
}

body_intake_s::result_e body_intake_s::finish() {
  if (failed_ != result_e::ok) return failed_;
  if (!gunzip_) return result_e::ok;
  // A gzip stream that stops before its end fails here as bad_gzip, even though every piece
  // inflated.
  if (gunzip_->finish() == inflate_result::ok) return result_e::ok;
  return fail(result_e::bad_gzip, gunzip_->error());
}

}  // namespace collector
