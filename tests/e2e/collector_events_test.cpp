// The collector's strict reading of a body: events back to back, each with
// the members write_vorlan sends, the readable line it prints, and the
// inflating of gzip bodies.
#include "events.h"
#include "gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

const std::string EV =
    R"({"time": 1700000000.25, "host": "web1", "event": "metric", "fields": {"metric_name": "cpu.user", "metric_type": "cpu", "_value": 1.5, "cpu": 0, "os": "Debian GNU/Linux"}})";

std::string with(std::string text, const std::string &from, const std::string &to) {
  return text.replace(text.find(from), from.size(), to);
}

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
      {"value as a string", with(EV, "1.5", "\"1.5\""), 0, "\"_value\""},
      {"no time", with(EV, "\"time\": 1700000000.25, ", ""), 0, "\"time\""},
      {"host a number", with(EV, "\"web1\"", "7"), 0, "\"host\""},
      {"another event kind", with(EV, "\"metric\",", "\"log\","), 0, "\"event\""},
      {"empty metric name", with(EV, "cpu.user", ""), 0, "\"metric_name\""},
      {"an unknown top-level member", with(EV, "\"event\"", "\"index\": \"x\", \"event\""), 0, "unknown member"},
      {"a dimension that is an object", with(EV, "\"cpu\": 0", "\"cpu\": {}"), 0, "dimension \"cpu\""},
      {"a dimension that is null", with(EV, "\"cpu\": 0", "\"cpu\": null"), 0, "dimension \"cpu\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<nlohmann::ordered_json> events;
    std::string error;
    size_t padding = 99;
    bool ok = collector::parse_events(c.body, events, error, &padding);
    EXPECT_EQ(ok, c.events != 0) << error;
    EXPECT_EQ(events.size(), c.events);
    if (ok) { EXPECT_EQ(padding, c.what == std::string("blanks between, counted as padding") ? 1u : 0u); }
    if (!ok) { EXPECT_NE(error.find(c.error), std::string::npos) << error; }
  }
}

TEST(EventLine, ShowsTimeHostNameValueAndDimensionsInOrder) {
  std::vector<nlohmann::ordered_json> events;
  std::string error;
  std::string ev = with(EV, "\"os\": \"Debian GNU/Linux\"", "\"os\": \"Debian GNU/Linux\", \"name\": \"a=b\", \"z\": \"plain\"");
  ev = with(ev, "1700000000.25", "1700000000.999");
  ASSERT_TRUE(collector::parse_events(ev, events, error)) << error;
  // The centiseconds round up into the next second; values with blanks,
  // quotes or '=' are quoted so that the line stays unambiguous.
  EXPECT_EQ(collector::event_line(events[0]),
            "2023-11-14T22:13:21.00Z web1 cpu.user 1.5 cpu=0 os=\"Debian GNU/Linux\" name=\"a=b\" z=plain");
}

// `text` deflated by zlib with the given wrapper: 16 + MAX_WBITS for gzip,
// MAX_WBITS for zlib.
std::string deflated(const std::string &text, int window_bits = 16 + MAX_WBITS) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Gunzip, InflatesWholeMembersAndRefusesEverythingElse) {
  // Larger than one inflate chunk and hard to compress, so that both the
  // input and the output pass several rounds.
  std::string big;
  for (uint32_t x = 1; big.size() < (300u << 10); x = x * 1664525u + 1013904223u) big += std::to_string(x >> 7);
  std::string gz = deflated(EV), corrupt = gz;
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
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale", error;
    EXPECT_EQ(collector::gunzip(c.in, c.max_out, out, error), c.result) << error;
    EXPECT_EQ(out, c.out);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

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

}  // namespace
