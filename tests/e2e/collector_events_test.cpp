// The collector's strict reading of a body: events back to back, each with
// the members write_vorlan sends, and the readable line it prints.
#include "events.h"

#include <gtest/gtest.h>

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

}  // namespace
