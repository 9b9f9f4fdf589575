// Fuzzes the local collector's intake: a request's header section against
// its limits on bytes and fields, its Host name against the allow-lists,
// and its body, plain or gzip, announced or not, fed in pieces of any size
// against the limits on the wire, inflated and in memory, beside another
// request that holds part of the memory, then read as events.
//
// The header section must be judged alike whether it comes whole or a byte
// at a time, and never past its limits; the memory charged must stay within
// the budget, cover what is held, and all come back; a gzip body fed in
// pieces must give what it gives whole; accepted events nest no deeper than
// the limit. Reads and writes outside the buffers are AddressSanitizer's.
#include "events.h"
#include "gzip.h"
#include "hosts.h"
#include "intake.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "collector_intake: %s\n", what);
  abort();
}

void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

void fuzz_header(const std::string &head, size_t max_bytes, size_t max_fields) {
  using state_e = collector::header_guard_s::state_e;
  collector::header_guard_s whole(max_bytes, max_fields), bytewise(max_bytes, max_fields);
  size_t used = whole.feed(head), used_bytewise = 0;
  for (char c : head) used_bytewise += bytewise.feed(std::string_view(&c, 1));
  check(used == used_bytewise && whole.state() == bytewise.state(), "the header section is judged by how it is cut");
  check(used <= head.size() && whole.bytes() == used, "bytes taken that were not fed");
  check(whole.bytes() <= max_bytes || whole.state() == state_e::too_large, "a header section past its bytes");
  check(whole.fields() <= max_fields || whole.state() == state_e::too_many_fields, "a header section past its fields");
  if (whole.state() == state_e::done)
    check(used >= 3 && head.compare(used - 3, 3, "\n\r\n") == 0, "a header section ended by other than CR LF alone");
  if (whole.state() == state_e::reading) check(used == head.size(), "a header section left unread");
}

void fuzz_host(const std::string &header) {
  std::string name = collector::host_name(header);
  if (name.empty()) {
    check(!collector::page_host_allowed(header, "127.0.0.1", {"page.example"}), "an unreadable Host allowed");
    return;
  }
  for (char c : name) check(c < 'A' || c > 'Z', "a host name not lower-cased");
  check(name.size() <= header.size() && (name.find(':') == std::string::npos || name.front() == '['),
        "a host name that keeps its port");
  bool loopback = collector::is_loopback_name(name);
  check(!loopback || name == "localhost" || name.compare(0, 4, "127.") == 0 || name.front() == '[',
        "a loopback name that is none");
  check(collector::page_host_allowed(header, "0.0.0.0", {}) == loopback, "a wildcard listen address named a host");
}

size_t depth_of(const nlohmann::ordered_json &v) {
  size_t deepest = 0;
  if (v.is_structured())
    for (const auto &item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + (v.is_structured() ? 1 : 0);
}

void fuzz_body(const std::string &body, bool gzip, bool announce, size_t piece, const collector::body_limits_s &limits,
               size_t budget_max, size_t held) {
  using result_e = collector::body_intake_s::result_e;
  collector::memory_budget_s budget(budget_max);
  check(budget.take(held), "the other request's room");
  result_e result = result_e::ok;
  {
    collector::body_intake_s intake(limits, budget, gzip);
    if (announce) result = intake.expect(body.size());
    for (size_t at = 0; result == result_e::ok && at < body.size(); at += piece) {
      result = intake.feed(std::string_view(body).substr(at, piece));
      check(budget.used() <= budget.limit(), "the budget passed");
      check(intake.charged() >= intake.body().size(), "a body holding more than its charge");
    }
    if (result == result_e::ok) result = intake.finish();
    check(budget.used() == held + intake.charged(), "a charge the budget does not know");
    check(intake.wire() <= limits.body_max, "a body past the wire limit");
    check(intake.body().size() <= (gzip ? limits.inflated_max : limits.body_max), "a body past its limit");
    check((result == result_e::ok) == intake.error().empty(), "a refusal without a reason");
    if (result == result_e::ok && !gzip) check(intake.body() == body, "a plain body changed");
    if (gzip && body.size() <= limits.body_max && result != result_e::busy) {
      std::string whole, error;
      collector::inflate_result r = collector::gunzip(body, limits.inflated_max, whole, error);
      if (result == result_e::ok) check(r == collector::inflate_result::ok && intake.body() == whole, "pieces inflate otherwise");
      if (result == result_e::bad_gzip)
        check(r == collector::inflate_result::invalid && error == intake.error(), "pieces are invalid otherwise");
      if (result == result_e::inflated_too_large) check(r == collector::inflate_result::too_large, "pieces grow otherwise");
    }
    if (result == result_e::ok) {
      std::vector<nlohmann::ordered_json> events;
      std::string error;
      if (collector::parse_events(intake.body(), events, error))
        for (const auto &ev : events) check(depth_of(ev) <= 3, "an event nested past the limit");
    }
  }
  check(budget.used() == held, "a charge not given back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool gzip = in.ConsumeBool(), announce = in.ConsumeBool();
  size_t header_bytes = in.ConsumeIntegralInRange<size_t>(16, 4096);
  size_t header_fields = in.ConsumeIntegralInRange<size_t>(1, 64);
  collector::body_limits_s limits{in.ConsumeIntegralInRange<size_t>(1, 1 << 20),
                                  in.ConsumeIntegralInRange<size_t>(1, 1 << 20)};
  size_t budget = in.ConsumeIntegralInRange<size_t>(1, 2 << 20);
  size_t held = in.ConsumeIntegralInRange<size_t>(0, budget);
  size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
  std::string head = in.ConsumeRandomLengthString(8192);
  std::string host = in.ConsumeRandomLengthString(300);
  std::string body = in.ConsumeRemainingBytesAsString();
  fuzz_header(head, header_bytes, header_fields);
  fuzz_host(host);
  fuzz_body(body, gzip, announce, piece, limits, budget, held);
  return 0;
}
