// The collector's strict reading of a body: events back to back, each with
// the members write_vorlan sends, the readable line it prints, the
// inflating of gzip bodies, the limits on what a request may cost, and the
// Host names it answers.
#include "events.h"
#include "gzip.h"
#include "hosts.h"
#include "intake.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

namespace {

// One well-formed event carrying every member the parser checks; most cases below derive from it
// through `with`, so each one differs from a good event in just one place.
const std::string EV =
    R"({"time": 1700000000.25, "host": "web1", "event": "metric", "fields": {"metric_name": "cpu.user", "metric_type": "cpu", "_value": 1.5, "cpu": 0, "os": "Debian GNU/Linux"}})";

// The text is taken by value, so EV stays intact. Only the first occurrence of `from` is replaced.
// If `from` is absent, find returns npos and replace throws std::out_of_range, which fails the
// test instead of passing it unchanged.
std::string with(std::string text, const std::string &from, const std::string &to) {
  return text.replace(text.find(from), from.size(), to);
}

// Each case gives the number of events it should yield, where 0 means the body is refused. It also
// gives a piece of the error text expected on refusal. The depth cases show that nesting counts
// objects and arrays alike, and that brackets inside strings do not count.
TEST(ParseEvents, AcceptsEventsBackToBackAndNothingElse) {
  struct {
    const char *what;
    std::string body;
    size_t events;  // 0: refused
    const char *error;
  } cases[] = {
      {"one event", EV, 1, ""},
      {"three back to back", EV + EV + EV, 3, ""},
      {"blanks between, counted as padding", EV + "\n" + EV, 2, ""},
      {"a brace inside a string", with(EV, "web1", "we}b{1\\\""), 1, ""},
      {"empty body", "", 0, "holds no event"},
      {"a comma between", EV + "," + EV, 0, "event 2 at byte"},
      {"an array of events", "[" + EV + "]", 0, "expected '{'"},
      {"cut short", EV.substr(0, EV.size() - 1), 0, "ends inside the event"},
      {"invalid UTF-8", with(EV, "web1", "we\xff"), 0, "not valid JSON"},
      {"a raw control byte", with(EV, "web1", "we\x01"), 0, "not valid JSON"},
      {"NaN value", with(EV, "1.5", "NaN"), 0, "not valid JSON"},
      {"a number beyond a double", with(EV, "1.5", "1e700000000"), 0, "not valid JSON"},
      {"value as a string", with(EV, "1.5", "\"1.5\""), 0, "\"_value\""},
      {"no time", with(EV, "\"time\": 1700000000.25, ", ""), 0, "\"time\""},
      {"host a number", with(EV, "\"web1\"", "7"), 0, "\"host\""},
      {"another event kind", with(EV, "\"metric\",", "\"log\","), 0, "\"event\""},
      {"empty metric name", with(EV, "cpu.user", ""), 0, "\"metric_name\""},
      {"an unknown top-level member", with(EV, "\"event\"", "\"index\": \"x\", \"event\""), 0, "unknown member"},
      {"a dimension that is an object", with(EV, "\"cpu\": 0", "\"cpu\": {}"), 0, "dimension \"cpu\""},
      {"a dimension that is null", with(EV, "\"cpu\": 0", "\"cpu\": null"), 0, "dimension \"cpu\""},
      {"a dimension holding an array, three deep", with(EV, "\"cpu\": 0", "\"cpu\": [1, 2]"), 0, "dimension \"cpu\""},
      {"four deep", with(EV, "\"cpu\": 0", "\"cpu\": [[1]]"), 0, "more than 3 deep at byte"},
      {"a field of 100,000 nested arrays", with(EV, "\"cpu\": 0", "\"cpu\": " + std::string(100000, '[')), 0,
       "more than 3 deep"},
      {"nested objects at the top", "{\"a\": {\"b\": {\"c\": {\"d\": {}}}}}", 0, "more than 3 deep at byte 18"},
      {"brackets inside a string do not count", with(EV, "web1", "[[[[{{{{"), 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<nlohmann::ordered_json> events;
    std::string error;
    // The value 99 is a sentinel that parse_events must overwrite. The blank-line case expects 1,
    // since its one "\n" between two events is padding. Every other accepted case expects 0.
    size_t padding = 99;
    bool ok = collector::parse_events(c.body, events, error, &padding);
    // Acceptance is judged by the expected count alone: a nonzero count means the body must parse.
    EXPECT_EQ(ok, c.events != 0) << error;
    EXPECT_EQ(events.size(), c.events);
    // Padding is checked only on success, and the error text only on refusal.
    if (ok) { EXPECT_EQ(padding, c.what == std::string("blanks between, counted as padding") ? 1u : 0u); }
    if (!ok) { EXPECT_NE(error.find(c.error), std::string::npos) << error; }
  }
}

// The time and the dimensions are altered together, so the line checks rounding, quoting and
// member order at once.
TEST(EventLine, ShowsTimeHostNameValueAndDimensionsInOrder) {
  std::vector<nlohmann::ordered_json> events;
  std::string error;
  // The new dimensions go after "os", so the expected line shows that ordered_json keeps insertion
  // order. "a=b" needs quoting and "plain" does not.
  std::string ev = with(EV, "\"os\": \"Debian GNU/Linux\"", "\"os\": \"Debian GNU/Linux\", \"name\": \"a=b\", \"z\": \"plain\"");
  // A fraction of .999 rounds to 1.00 at centisecond precision, so the printed second becomes
  // :21.00 rather than :20.99.
  ev = with(ev, "1700000000.25", "1700000000.999");
  // ASSERT stops the test here, so events[0] is never read from an empty vector.
  ASSERT_TRUE(collector::parse_events(ev, events, error)) << error;
  // The centiseconds round up into the next second; values with blanks,
  // quotes or '=' are quoted so that the line stays unambiguous.
  EXPECT_EQ(collector::event_line(events[0]),
            "2023-11-14T22:13:21.00Z web1 cpu.user 1.5 cpu=0 os=\"Debian GNU/Linux\" name=\"a=b\" z=plain");
}

// `text` deflated by zlib with the given wrapper: 16 + MAX_WBITS for gzip,
// MAX_WBITS for zlib.
std::string deflated(const std::string &text, int window_bits = 16 + MAX_WBITS) {
  // A zero-initialised stream leaves zalloc, zfree and opaque null, which makes zlib use its
  // default allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is an upper bound on the output size, so one deflate call with Z_FINISH can
  // finish the stream without the buffer filling up.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer is cut back to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Gunzip, InflatesWholeMembersAndRefusesEverythingElse) {
  // Larger than one inflate chunk and hard to compress, so that both the
  // input and the output pass several rounds.
  std::string big;
  // A linear congruential sequence whose low bits are dropped gives decimal digits with little
  // repetition. The loop stops once 300 KiB have been built.
  for (uint32_t x = 1; big.size() < (300u << 10); x = x * 1664525u + 1013904223u) big += std::to_string(x >> 7);
  std::string gz = deflated(EV), corrupt = gz;
  // A gzip trailer is 4 bytes of CRC-32 followed by 4 bytes of length, so the byte at size-6 lies
  // within the CRC. Flipping one bit there leaves the deflate data intact and fails only the
  // check.
  corrupt[corrupt.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer
  struct {
    const char *what;
    std::string in;
    size_t max_out;
    collector::inflate_result result;
    std::string out;
    std::string error;
  } cases[] = {
      {"one member", gz, 1 << 20, collector::inflate_result::ok, EV, ""},
      {"two members back to back", gz + deflated(EV + EV), 1 << 20, collector::inflate_result::ok, EV + EV + EV, ""},
      {"many rounds in and out", deflated(big), 1 << 20, collector::inflate_result::ok, big, ""},
      {"exactly the bound", gz, EV.size(), collector::inflate_result::ok, EV, ""},
      {"one byte past the bound", gz, EV.size() - 1, collector::inflate_result::too_large, "", "more than"},
      {"far past the bound", deflated(std::string(8 << 20, 'x')), 1 << 20, collector::inflate_result::too_large, "",
       "inflates to more than 1048576 bytes"},
      {"empty", "", 1 << 20, collector::inflate_result::invalid, "", "empty"},
      {"plain text", EV, 1 << 20, collector::inflate_result::invalid, "", "member at byte 0 is not valid"},
      {"a zlib stream", deflated(EV, MAX_WBITS), 1 << 20, collector::inflate_result::invalid, "", "incorrect header check"},
      {"bytes after the member", gz + "xy", 1 << 20, collector::inflate_result::invalid, "",
       "member at byte " + std::to_string(gz.size()) + " is not valid"},
      {"a wrong checksum", corrupt, 1 << 20, collector::inflate_result::invalid, "", "incorrect data check"},
  };
  // The "stale" value placed in `out` shows that gunzip empties it on failure, because refused
  // cases expect "".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale", error;
    EXPECT_EQ(collector::gunzip(c.in, c.max_out, out, error), c.result) << error;
    EXPECT_EQ(out, c.out);
    // When a case expects no error, c.error is empty and find("") returns 0, so this check passes
    // for every success.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Every prefix is tried, from 1 byte up to one byte short of the whole. Each must be reported as
// invalid, never as ok with partial output.
TEST(Gunzip, AStreamCutAnywhereIsRefused) {
  std::string gz = deflated(EV + EV);
  for (size_t n = 1; n < gz.size(); ++n) {
    std::string out, error;
    ASSERT_EQ(collector::gunzip(std::string_view(gz).substr(0, n), 1 << 20, out, error),
              collector::inflate_result::invalid)
        << "cut after " << n << " of " << gz.size() << " bytes";
    EXPECT_FALSE(error.empty());
  }
}

TEST(HeaderGuard, CountsFieldsAndBytesToTheEmptyLine) {
  // Host and A are the two fields; the request line is not counted. head.size() is the full
  // section, including the empty line.
  const std::string head = "POST /services/collector HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n";  // 2 fields
  struct {
    const char *what;
    std::string bytes;
    size_t max_bytes, max_fields;
    collector::header_guard_s::state_e state;
    size_t used;  // of the bytes, those of the header section
  } cases[] = {
      {"within both limits", head + "body", 64, 2, collector::header_guard_s::state_e::done, head.size()},
      {"exactly the byte limit", head, head.size(), 2, collector::header_guard_s::state_e::done, head.size()},
      {"one byte over", head, head.size() - 1, 2, collector::header_guard_s::state_e::too_large, head.size()},
      {"one field over", head, 64, 1, collector::header_guard_s::state_e::too_many_fields, head.size() - 2},
      {"not ended yet", head.substr(0, 40), 64, 2, collector::header_guard_s::state_e::reading, 40},
      {"a bare LF does not end it", "GET / HTTP/1.1\n\n\n", 64, 1, collector::header_guard_s::state_e::too_many_fields,
       17},
      {"an empty first line is the request line", "\r\n\r\n", 64, 2, collector::header_guard_s::state_e::done, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One guard gets all the bytes at once and the other gets them a byte at a time. Both must
    // agree on the byte count used and on the final state, so the result cannot depend on how
    // reads split the input.
    collector::header_guard_s whole(c.max_bytes, c.max_fields), bytewise(c.max_bytes, c.max_fields);
    EXPECT_EQ(whole.feed(c.bytes), c.used);
    EXPECT_EQ(whole.state(), c.state);
    size_t used = 0;
    // `used` sums the bytes each one-byte feed reports as consumed.
    for (char ch : c.bytes) used += bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(used, c.used) << "fed one byte at a time, as the server reads it";
    EXPECT_EQ(bytewise.state(), c.state);
  }
}

TEST(BodyIntake, HoldsABodyWithinItsLimitsAndChargesTheBudget) {
  // ten_k is 10240 bytes of 'x', which compress well. Every accepted case must yield exactly these
  // bytes.
  std::string ten_k(10 << 10, 'x'), gz = deflated(ten_k);
  using r = collector::body_intake_s::result_e;
  struct {
    const char *what;
    bool gzip;
    std::optional<size_t> announced;  // Content-Length
    std::vector<std::string> pieces;
    size_t body_max, inflated_max, budget;
    r result;
    size_t charged;  // while it holds the body
  } cases[] = {
      {"plain, announced: room for exactly its length", false, 10240, {ten_k}, 10240, 10240, 10240, r::ok, 10240},
      {"plain in pieces, length unknown", false, {}, {ten_k.substr(0, 4000), ten_k.substr(4000)}, 1 << 20, 1, 1 << 20,
       r::ok, 64 << 10},
      {"announced above the wire limit", false, 10241, {}, 10240, 1 << 20, 1 << 20, r::body_too_large, 0},
      {"unknown length passing the wire limit", false, {}, {ten_k, "y"}, 10240, 1 << 20, 1 << 20, r::body_too_large,
       10240},
      {"no room for its announced length", false, 10240, {}, 1 << 20, 1 << 20, 10239, r::busy, 0},
      {"no room as it grows", false, {}, {ten_k, ten_k}, 1 << 20, 1 << 20, 15000, r::busy, 10240},
      {"gzip within the limits", true, gz.size(), {gz}, gz.size(), 10240, 10240, r::ok, 10240},
      {"gzip past the inflated limit", true, {}, {gz}, 1 << 20, 10239, 1 << 20, r::inflated_too_large, 0},
      {"gzip past the wire limit", true, {}, {gz}, gz.size() - 1, 1 << 20, 1 << 20, r::body_too_large, 0},
      {"gzip cut short", true, {}, {gz.substr(0, gz.size() - 1)}, 1 << 20, 1 << 20, 1 << 20, r::bad_gzip, 64 << 10},
      {"not gzip", true, {}, {ten_k}, 1 << 20, 1 << 20, 1 << 20, r::bad_gzip, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a fresh budget of its own limit, so charges from one case cannot leak
    // into the next.
    collector::memory_budget_s budget(c.budget);
    {
      // The intake lives in the inner block, so leaving the block destroys it before the check
      // that the budget is back to 0.
      collector::body_intake_s intake({c.body_max, c.inflated_max}, budget, c.gzip);
      // expect is called only when a Content-Length is announced. For the other cases the result
      // starts at ok.
      r result = c.announced ? intake.expect(*c.announced) : r::ok;
      // Feeding stops at the first result that is not ok, and finish is then skipped.
      for (const auto &p : c.pieces)
        if (result == r::ok) result = intake.feed(p);
      if (result == r::ok) result = intake.finish();
      EXPECT_EQ(result, c.result) << intake.error();
      // An error text must be present exactly when the result is not ok.
      EXPECT_EQ(result == r::ok, intake.error().empty()) << intake.error();
      if (result == r::ok) { EXPECT_EQ(intake.body(), ten_k); }
      EXPECT_EQ(intake.charged(), c.charged);
      EXPECT_EQ(budget.used(), c.charged);
      // The budget may never be charged past its limit, even on failure.
      EXPECT_LE(budget.used(), budget.limit());
    }
    // This checks that destroying the intake returns everything it was charged.
    EXPECT_EQ(budget.used(), 0u) << "all of it given back";
  }
}

// With a budget of 100, the first request holds 60. A second request for 41 would make 101, so it
// gets busy. The refused request holds nothing, so a third request for 40 fits exactly and brings
// use to 100.
TEST(BodyIntake, RequestsInProgressShareTheBudget) {
  collector::memory_budget_s budget(100);
  collector::body_intake_s first({100, 100}, budget, false), second({100, 100}, budget, false);
  EXPECT_EQ(first.expect(60), collector::body_intake_s::result_e::ok);
  EXPECT_EQ(second.expect(41), collector::body_intake_s::result_e::busy);
  EXPECT_NE(second.error().find("try again"), std::string::npos) << second.error();
  collector::body_intake_s third({100, 100}, budget, false);
  EXPECT_EQ(third.expect(40), collector::body_intake_s::result_e::ok);
  EXPECT_EQ(budget.used(), 100u);
}

TEST(HostName, AllowsLoopbackNamesAndTheListedOnesOnly) {
  // These names are allowed in addition to loopback names and the listen address; the comparisons
  // ignore case.
  const std::vector<std::string> named = {"page.example", "192.0.2.7"};
  struct {
    const char *header;
    const char *listen;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8090", "127.0.0.1", true},
      {"127.9.8.7", "127.0.0.1", true},
      {"localhost:8090", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"[::1]:8090", "127.0.0.1", true},
      {"[0:0:0:0:0:0:0:1]", "127.0.0.1", true},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1", true},
      {"page.example:8090", "127.0.0.1", true},
      {"PAGE.example", "127.0.0.1", true},
      {"192.0.2.7", "127.0.0.1", true},
      {"192.0.2.5:8090", "192.0.2.5", true},  // the listen address
      {"127.ab.io:8090", "127.0.0.1", false},  // a name anyone can register and point at 127.0.0.1
      {"127.0.0.1.nip.io", "127.0.0.1", false},
      {"localhost.", "127.0.0.1", false},
      {"sub.localhost", "127.0.0.1", false},
      {"attacker.example", "192.0.2.5", false},  // a non-loopback listen address is checked too
      {"0.0.0.0:8090", "0.0.0.0", false},  // a wildcard is no name
      {"attacker.example", "0.0.0.0", false},
      {"[::2]", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1:80:80", "127.0.0.1", false},
      {"127.0.0.1:http", "127.0.0.1", false},
      {"127.0.0.1 evil", "127.0.0.1", false},
      {"user@127.0.0.1", "127.0.0.1", false},
  };
  // Each case calls page_host_allowed with its Host header, the listen address and the list of
  // allowed names.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(collector::page_host_allowed(c.header, c.listen, named), c.allowed);
  }
  // The listed names are accepted only by page_host_allowed; is_loopback_name does not consult the
  // list.
  EXPECT_FALSE(collector::is_loopback_name("page.example")) << "listed names are for the page only";
}

}  // namespace
