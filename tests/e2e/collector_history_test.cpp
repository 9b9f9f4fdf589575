// The page's history: what a reader gets after its cursor, the caps on
// series and points (the oldest go, and are counted), the window, and when a
// reader must start over.
#include "history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr uint64_t RUN = 42;
constexpr double NOW = 1'700'000'000;

ojson event(double time, const std::string &metric, double value, const ojson &dims = ojson::object(),
            const std::string &host = "web1") {
  ojson fields = {{"metric_name", metric}, {"metric_type", metric.substr(0, metric.find('.'))}, {"_value", value}};
  for (const auto &[k, v] : dims.items()) fields[k] = v;
  return {{"time", time}, {"host", host}, {"event", "metric"}, {"fields", fields}};
}

json changes(collector::history_t &h, uint64_t since, double now = NOW, uint64_t run = RUN) {
  return json::parse(h.changes(run, since, now));
}

// The points of series `id` in an answer: [time, value, time, value, ...].
std::vector<double> points_of(const json &d, uint64_t id) {
  for (const auto &row : d["points"])
    if (row[0] == id) return {row.begin() + 1, row.end()};
  return {};
}

std::vector<uint64_t> ids(const json &d) {
  std::vector<uint64_t> out;
  for (const auto &s : d["series"]) out.push_back(s["id"]);
  return out;
}

TEST(HistoryChanges, GivesWhatCameAfterTheCursorOnly) {
  collector::history_t h({}, RUN);
  h.add({event(NOW - 2, "cpu.user", 1, {{"cpu", 0}}), event(NOW - 2, "cpu.user", 2, {{"cpu", 1}})}, NOW);

  json all = changes(h, 0);
  EXPECT_TRUE(all["reset"]);
  EXPECT_EQ(all["run"], RUN);
  ASSERT_EQ(all["series"].size(), 2u);
  EXPECT_EQ(all["series"][0], json::parse(R"({"id":1,"host":"web1","plugin":"cpu","metric":"cpu.user","dims":{"cpu":0}})"));
  EXPECT_EQ(points_of(all, 1), (std::vector<double>{NOW - 2, 1}));
  uint64_t cursor = all["cursor"];

  // One more point of a known series and a new series: only they come.
  h.add({event(NOW - 1, "cpu.user", 3, {{"cpu", 0}}), event(NOW - 1, "load.shortterm", 0.5)}, NOW);
  json next = changes(h, cursor);
  EXPECT_FALSE(next["reset"]);
  EXPECT_EQ(ids(next), std::vector<uint64_t>{3});
  EXPECT_EQ(points_of(next, 1), (std::vector<double>{NOW - 1, 3}));
  EXPECT_TRUE(points_of(next, 2).empty());
  EXPECT_EQ(points_of(next, 3), (std::vector<double>{NOW - 1, 0.5}));

  // Nothing new: nothing but the counts.
  json idle = changes(h, next["cursor"]);
  EXPECT_TRUE(idle["series"].empty());
  EXPECT_TRUE(idle["points"].empty());
  EXPECT_EQ(idle["counts"]["points"], 4);
  EXPECT_EQ(idle["counts"]["events"], 4);

  // Values that waited in a queue come late with their own, older times:
  // they are new to the reader all the same.
  h.add({event(NOW - 30, "cpu.user", 9, {{"cpu", 0}})}, NOW);
  EXPECT_EQ(points_of(changes(h, idle["cursor"]), 1), (std::vector<double>{NOW - 30, 9}));
}

TEST(HistoryChanges, SeriesDifferByHostPluginNameAndEveryDimension) {
  collector::history_t h({}, RUN);
  h.add({event(NOW, "cpu.user", 1, {{"cpu", 0}}), event(NOW, "cpu.user", 1, {{"cpu", "0"}}),
         event(NOW, "cpu.user", 1, {{"cpu", 0}}, "web2"), event(NOW, "cpu.user", 1, {{"cpu", 0}, {"x", "y"}}),
         event(NOW, "cpu.user", 1, {{"cpu", 0}})},
        NOW);
  json d = changes(h, 0);
  EXPECT_EQ(d["counts"]["series"], 4);
  EXPECT_EQ(points_of(d, 1).size(), 4u);  // the first and the last event
}

TEST(HistoryLimits, DropTheOldestAndCountIt) {
  collector::history_t h({.series = 2, .points = 3, .window = 900}, RUN);
  for (int i = 0; i < 5; ++i) h.add({event(NOW - 10 + i, "a.x", i)}, NOW);
  json d = changes(h, 0);
  EXPECT_EQ(points_of(d, 1), (std::vector<double>{NOW - 8, 2, NOW - 7, 3, NOW - 6, 4}));
  EXPECT_EQ(d["counts"]["points_dropped"], 2);
  uint64_t cursor = d["cursor"];

  // A third series pushes out the one updated longest ago, not the oldest.
  h.add({event(NOW, "b.x", 1)}, NOW);
  h.add({event(NOW, "a.x", 5)}, NOW);
  h.add({event(NOW, "c.x", 1)}, NOW);
  d = changes(h, cursor);
  EXPECT_EQ(d["removed"], json::array({2}));  // b
  EXPECT_EQ(d["counts"]["series"], 2);
  EXPECT_EQ(d["counts"]["series_dropped"], 1);
  EXPECT_EQ(d["counts"]["points"], 4);  // a's three and c's one
  EXPECT_EQ(ids(d), std::vector<uint64_t>{3});  // b came and went after the cursor: only c is described
}

TEST(HistoryLimits, KeepsTheWindowAndNothingOlder) {
  collector::history_t h({.series = 10, .points = 100, .window = 60}, RUN);
  h.add({event(NOW - 61, "a.x", 1), event(NOW - 50, "a.x", 2), event(NOW - 10, "a.x", 3), event(NOW - 50, "b.x", 1)},
        NOW);
  json d = changes(h, 0);
  EXPECT_EQ(d["counts"]["too_old"], 1);
  EXPECT_EQ(points_of(d, 1), (std::vector<double>{NOW - 50, 2, NOW - 10, 3}));
  uint64_t cursor = d["cursor"];

  // 20 s later a's first point and all of b have aged out; b is gone.
  d = changes(h, cursor, NOW + 20);
  EXPECT_EQ(d["removed"], json::array({2}));
  EXPECT_EQ(d["counts"]["points"], 1);
  EXPECT_EQ(d["counts"]["series_dropped"], 0) << "ageing out is no drop";
}

TEST(HistoryLimits, RefusesSeriesNamedAtGreatLength) {
  collector::history_t h({}, RUN);
  h.add({event(NOW, "a.x", 1, {{"note", std::string(collector::HISTORY_KEY_MAX, 'n')}}), event(NOW, "a.x", 1)}, NOW);
  json d = changes(h, 0);
  EXPECT_EQ(d["counts"]["too_long"], 1);
  EXPECT_EQ(d["counts"]["series"], 1);
}

TEST(HistoryChanges, ReaderStartsOverWhenItsCursorCannotBeServed) {
  collector::history_t h({.series = 1, .points = 10, .window = 900}, RUN);
  h.add({event(NOW, "a.x", 1)}, NOW);
  uint64_t cursor = changes(h, 0)["cursor"];
  struct {
    const char *why;
    uint64_t run, since;
    bool reset;
  } cases[] = {
      {"its own cursor", RUN, cursor, false},
      {"a cursor of another run", RUN + 1, cursor, true},
      {"a cursor ahead of this store (another run's)", RUN, cursor + 100, true},
      {"no cursor", RUN, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(changes(h, c.since, NOW, c.run)["reset"], c.reset);
  }

  // More removals than it remembers: the reader's cursor is too old.
  for (size_t i = 0; i <= collector::HISTORY_REMOVED_MAX; ++i) h.add({event(NOW, "s" + std::to_string(i) + ".x", 1)}, NOW);
  json d = changes(h, cursor);
  EXPECT_TRUE(d["reset"]);
  EXPECT_EQ(d["counts"]["series"], 1);
  EXPECT_EQ(d["series"].size(), 1u);
  EXPECT_TRUE(d["removed"].empty());
}

}  // namespace
