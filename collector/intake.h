// What a request may cost the collector before its events are read: its
// header section, its body on the wire and inflated, the memory of all
// requests in progress. Calls the gzip stream alone.
//
// Pure bookkeeping on bytes handed in, with no socket and no clock, so that
// unit tests and the intake fuzzer drive it as the server does.
#pragma once

#include "gzip.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The defaults: 256 MiB a body, as the collector always took inflated, and
// four such bodies in progress at once. A writer whose batch is larger gets
// 413 and sends it in halves (write_vorlan does), so nothing is lost.
constexpr size_t BODY_MAX_DEFAULT = size_t{256} << 20;
constexpr size_t INFLATED_MAX_DEFAULT = size_t{256} << 20;
constexpr size_t MEMORY_MAX_DEFAULT = size_t{1} << 30;
constexpr size_t HEADER_FIELDS_MAX_DEFAULT = 100;
constexpr size_t HEADER_BYTES_MAX_DEFAULT = 64 << 10;

// Bytes that the requests in progress may hold together. Thread-safe.
class memory_budget_s {
 public:
  explicit memory_budget_s(size_t limit) : limit_(limit) {}
  bool take(size_t n);  // false, taking nothing, when n more would pass the limit
  void give(size_t n);
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Watches the header section of a request (request line, fields, the empty
// line) as the server reads it, byte by byte or in pieces. A line counts as
// its bytes up to and including its LF; the section ends at a line that is
// CR LF alone, as cpp-httplib reads it.
class header_guard_s {
 public:
  enum class state_e { reading, done, too_large, too_many_fields };
  header_guard_s(size_t max_bytes, size_t max_fields) : max_bytes_(max_bytes), max_fields_(max_fields) {}
  // Takes the next bytes of the connection; returns how many of them belong
  // to the header section (all of them until it ends or is refused).
  size_t feed(std::string_view bytes);
  state_e state() const { return state_; }
  size_t bytes() const { return bytes_; }
  size_t fields() const { return lines_ > 0 ? lines_ - 1 : 0; }  // lines after the request line

 private:
  size_t max_bytes_, max_fields_;
  size_t bytes_ = 0, lines_ = 0, line_ = 0;  // line_: bytes of the line being read
  bool cr_ = false;  // the last byte of the line so far was CR
  state_e state_ = state_e::reading;
};

struct body_limits_s {
  size_t body_max = BODY_MAX_DEFAULT;  // on the wire
  size_t inflated_max = INFLATED_MAX_DEFAULT;
};

// One request's body, taken as it comes off the wire: counted against the
// wire limit, inflated on the fly when gzip, and held in `body()` with
// every byte of its buffer charged to the budget until this object goes.
class body_intake_s {
 public:
  enum class result_e { ok, body_too_large, inflated_too_large, bad_gzip, busy };
  body_intake_s(const body_limits_s &limits, memory_budget_s &budget, bool gzip);
  ~body_intake_s();
  body_intake_s(const body_intake_s &) = delete;
  body_intake_s &operator=(const body_intake_s &) = delete;

  // Before any byte, with the length the request declares: refuses one
  // above the wire limit, and takes the room for a plain body at once.
  result_e expect(size_t content_length);
  result_e feed(std::string_view bytes);
  result_e finish();  // the body has ended

  std::string_view body() const { return {body_.data(), body_.size()}; }
  size_t wire() const { return wire_; }
  size_t charged() const { return charged_; }
  const std::string &error() const { return error_; }

 private:
  result_e fail(result_e why, std::string error);
  bool append(std::string_view piece);  // false: over the inflated limit or the budget (failed_ says which)
  // Grows the buffer, and its charge, to hold `size` bytes: by doubling
  // (within the limit) unless `exact`; with no room for that, exactly.
  bool room_for(size_t size, bool exact = false);

  body_limits_s limits_;
  memory_budget_s &budget_;
  std::optional<gunzip_stream_s> gunzip_;
  std::vector<char> body_;  // not a string: its reserve() allocates exactly what is charged
  size_t wire_ = 0, charged_ = 0;
  result_e failed_ = result_e::ok;
  std::string error_;
};

}  // namespace collector
