// The soak's checker checked: the log lines of today's drops are read by
// reason, and the ledger catches each way a history can go wrong (a value
// lost, a drop counted twice, a batch sent again where no kill allows it)
// while it lets through what a kill may cost.

#include <gtest/gtest.h>

#include "drops.h"
#include "ledger.h"

using namespace soak;

namespace {

TEST(DroppedByReason, ReadsEveryLineThatSaysEventsWent) {
  const std::string log =
      "write_vorlan plugin: the queue is full: 70 events dropped; further drops are counted once a minute\n"
      "write_vorlan plugin: the spool cannot be written: No space left on device: 12 events dropped; further drops "
      "are counted once a minute\n"
      "write_vorlan plugin: collector at http://127.0.0.1:8088/services/collector failing for 61 s: 16 attempts, 56 "
      "batches (615 events, 229376 bytes) waiting, 30 events dropped in the last 60 s (the queue is full: 20; the "
      "spool cannot be written: No space left on device: 10), last HTTP 503\n"
      "write_vorlan plugin: 2 of 3 collectors failing: collector at a failing for 3 s: 1 attempts; collector at b "
      "failing for 2 s: 1 attempts; 5 batches (50 events, 100 bytes) waiting, 4 events dropped in the last 60 s\n"
      "write_vorlan plugin: 9 events dropped in the last 60 s (refused by the collector: 9); 0 batches (0 events, 0 "
      "bytes) waiting\n"
      "write_vorlan plugin: 312 events were dropped during the outage (the spool is full: 300)\n"
      "write_vorlan plugin (block b): 3 events were dropped before shutdown\n"
      "write_vorlan plugin: collector at http://127.0.0.1:8088/services/collector refused an event with HTTP 400, "
      "dropped: e2eseq.gauge: {\"text\":\"no\",\"code\":9}\n"
      "write_vorlan plugin: collector at http://127.0.0.2:8088/services/collector refused an event of 70123 bytes as "
      "too large (HTTP 413), dropped: df.used\n"
      "write_vorlan plugin: 35 events buffered at shutdown could not be sent and are lost\n"
      "plugin: 4 value lists left after shutting down the write threads.\n"
      "plugin: 1 value list left after shutting down the write threads.\n"
      "uc_update: Value too old: name = soak/e2eseq/gauge; value time = 1797150577.078; last cache update = "
      "1797150577.079;\n"
      // Lines about failures that drop nothing.
      "write_vorlan plugin: collector at http://127.0.0.1:8088/services/collector answered HTTP 503, 10 events kept "
      "for the retry: {}\n"
      "write_vorlan plugin: 0 events dropped in the last 60 s; 3 batches (30 events, 90 bytes) waiting\n"
      "write_vorlan plugin: 120 events wait in the spool /s for the next start\n";
  std::map<std::string, long> want = {
      {"the queue is full", 90},
      {"the spool cannot be written: No space left on device", 22},
      {"not named in the line", 19},  // 4, the 12 of 312, 3
      {"refused by the collector", 11},
      {"the spool is full", 300},
      {"lost at shutdown", 35},
      {"left in the daemon's write queue at shutdown", 5},
      {"older than the daemon's cache", 1},
  };
  auto got = dropped_by_reason(log);
  EXPECT_EQ(got, want);
  EXPECT_EQ(dropped_total(got), 483);
}

// A history: values 1..n handed over at second v to one run each (runs
// given by their first value), copies by run and request.
struct history_s {
  std::vector<handed_s> handed{1};
  std::vector<copy_s> copies;
  std::set<long> refused;
  std::vector<run_s> runs;
  long request = 0;

  // A run that takes values [from, to] at their own second and ends at `end`.
  run_s &run(long from, long to, double end, bool killed, bool spool) {
    int r = static_cast<int>(runs.size());
    for (long v = from; v <= to; ++v) {
      if (static_cast<long>(handed.size()) <= v) handed.resize(static_cast<size_t>(v + 1));
      handed[static_cast<size_t>(v)] = {static_cast<double>(v), r, true, false};
    }
    run_s s;
    s.killed = killed;
    s.spool = spool;
    s.end = end;
    s.allowance = 5;
    runs.push_back(s);
    return runs.back();
  }
  // One request of run `r` carrying [from, to] except `skip`; `late`: the
  // collector answered it after the sender's time-out.
  void deliver(int r, long from, long to, std::set<long> skip = {}, bool late = false) {
    ++request;
    for (long v = from; v <= to; ++v)
      if (!skip.count(v)) copies.push_back({v, r, request, late});
  }
  ledger_s ledger(long waiting = 0) { return make_ledger(handed, copies, refused, runs, waiting); }
};

TEST(MakeLedger, BalancesWhenEveryValueArrivedOrWasCounted) {
  history_s h;
  run_s &first = h.run(1, 20, 21, false, true);
  first.dropped = {{"the queue is full", 2}};
  first.spooled_after = {16, 17, 18, 19, 20};  // the next run sends them
  h.run(21, 30, 31, false, true);
  h.deliver(0, 1, 10, {4, 5});
  h.deliver(0, 11, 15);
  h.deliver(1, 16, 30);
  ledger_s l = h.ledger();
  EXPECT_EQ(l.handed, 30);
  EXPECT_EQ(l.delivered_once, 28);
  EXPECT_EQ(l.difference, 0);
  EXPECT_TRUE(l.problems.empty());
  ASSERT_EQ(l.runs.size(), 2u);
  EXPECT_EQ(l.runs[0].delivered, 13);
  EXPECT_EQ(l.runs[0].spooled, 5);
  EXPECT_EQ(l.runs[0].gone, 2);
}

// A stop that loses a batch without a word: the run that lost it is named.
TEST(MakeLedger, CatchesAValueLostWithoutACount) {
  history_s h;
  h.run(1, 20, 21, false, true).spooled_after = {19, 20};
  h.run(21, 30, 31, false, true);
  h.deliver(0, 1, 16);
  h.deliver(1, 19, 30);
  ledger_s l = h.ledger();
  EXPECT_EQ(l.difference, 2);
  EXPECT_EQ(l.runs[0].beyond, 2);
  ASSERT_EQ(l.problems.size(), 2u);
  EXPECT_NE(l.problems[0].find("run 1 lost 2"), std::string::npos) << l.problems[0];
}

TEST(MakeLedger, CatchesADropCountedTwice) {
  history_s h;
  h.run(1, 20, 21, false, false).dropped = {{"the queue is full", 3}};
  h.deliver(0, 1, 20, {7, 8});
  ledger_s l = h.ledger();
  EXPECT_EQ(l.difference, -1);
  EXPECT_EQ(l.problems.size(), 1u);
}

TEST(MakeLedger, AKillMayLoseOnlyWhatWasRecentlyHandedOverWithASpool) {
  struct case_s {
    const char *name;
    bool spool;
    long last_delivered;  // of values 1..20, killed at 20.5
    long want_lost, want_difference;
  } cases[] = {
      {"the last seconds, with a spool", true, 17, 3, 0},
      {"older values, with a spool", true, 10, 5, 5},  // 16..20 are within 5 s; 11..15 are not
      {"older values, without a spool", false, 10, 10, 0},  // memory held them all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    history_s h;
    h.run(1, 20, 20.5, true, c.spool);
    h.run(21, 30, 31, false, true);
    h.deliver(0, 1, c.last_delivered);
    h.deliver(1, 21, 30);
    ledger_s l = h.ledger();
    EXPECT_EQ(l.lost_at_kills, c.want_lost);
    EXPECT_EQ(l.difference, c.want_difference);
    EXPECT_EQ(l.problems.empty(), c.want_difference == 0);
    EXPECT_EQ(l.runs[0].beyond, c.want_difference);
  }
}

TEST(MakeLedger, DropsCountedOnlyByTheOwnValuesBeforeAKillBalance) {
  history_s h;
  run_s &killed = h.run(1, 20, 20.5, true, true);
  killed.own_dropped = 4;
  killed.dropped = {{"the spool is full", 1}};  // said; 3 more were counted but not yet said
  h.run(21, 30, 31, false, true);
  h.deliver(0, 1, 20, {3, 4, 5, 6});
  h.deliver(1, 21, 30);
  ledger_s l = h.ledger();
  EXPECT_EQ(l.own_only, 3);
  EXPECT_EQ(l.difference, 0);
}

TEST(MakeLedger, AKillMaySendTheRequestsInFlightAgainAndNothingElse) {
  struct case_s {
    const char *name;
    bool killed;
    int requests_again;
    long in_flight;
    long want_at_kills, want_beyond, want_other;
  } cases[] = {
      {"the batch in flight at a kill", true, 1, 1, 5, 0, 0},
      {"two batches at a kill, one in flight at a time", true, 2, 1, 5, 5, 0},
      {"two batches at a kill, two in flight", true, 2, 2, 10, 0, 0},
      {"a batch again after a SIGTERM", false, 1, 2, 0, 0, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    history_s h;
    h.run(1, 20, 20.5, c.killed, true);
    h.runs.back().in_flight = c.in_flight;
    h.run(21, 30, 31, false, true);
    h.deliver(0, 1, 10);
    h.deliver(0, 11, 15);
    h.deliver(0, 16, 20);
    if (c.requests_again == 2) h.deliver(1, 11, 15);
    h.deliver(1, 16, 20);
    h.deliver(1, 21, 30);
    ledger_s l = h.ledger();
    EXPECT_EQ(l.repeated_at_kills, c.want_at_kills);
    EXPECT_EQ(l.repeated_beyond, c.want_beyond);
    EXPECT_EQ(l.repeated_other, c.want_other);
    EXPECT_EQ(l.difference, 0);
    EXPECT_EQ(l.problems.empty(), c.want_beyond == 0 && c.want_other == 0);
  }
}

// A batch that a collector took but answered only after the sender gave up
// on it is sent again (to the next collector, or the same one): allowed,
// and reported apart. The same repeat after an answer in time is a fault.
TEST(MakeLedger, ABatchAnsweredAfterTheTimeOutMayComeAgain) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "answered late" : "answered in time");
    history_s h;
    h.run(1, 20, 21, false, true);
    h.deliver(0, 1, 10);
    h.deliver(0, 11, 20, {}, late);
    h.deliver(0, 11, 20);
    ledger_s l = h.ledger();
    EXPECT_EQ(l.delivered_more, 10);
    EXPECT_EQ(l.repeated_late, late ? 10 : 0);
    EXPECT_EQ(l.repeated_other, late ? 0 : 10);
    EXPECT_EQ(l.difference, 0);
    EXPECT_EQ(l.problems.empty(), late);
  }
}

TEST(MakeLedger, RefusedEventsAreNotTakenForLossesAtAKill) {
  history_s h;
  h.run(1, 20, 20.5, true, true).dropped = {{"refused by the collector", 1}};
  h.run(21, 30, 31, false, true);
  h.refused = {20};
  h.deliver(0, 1, 19);
  h.deliver(1, 21, 30);
  ledger_s l = h.ledger();
  EXPECT_EQ(l.refused_seen, 1);
  EXPECT_EQ(l.lost_at_kills, 0);
  EXPECT_EQ(l.difference, 0);
}

// Refusals the kill came before the plug-in's counts showed: the
// collectors' logs vouch for them; other old values do not pass.
TEST(MakeLedger, RefusalsTheCollectorsLoggedCountAtAKill) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "not refused");
    history_s h;
    run_s &killed = h.run(1, 20, 20.5, true, true);
    killed.own_dropped = killed.own_refused = 1;  // the own values counted one of them
    h.run(21, 30, 31, false, true);
    if (refused) h.refused = {3, 4, 5};
    h.deliver(0, 1, 20, {3, 4, 5});
    h.deliver(1, 21, 30);
    ledger_s l = h.ledger();
    EXPECT_EQ(l.own_only, refused ? 3 : 1);
    EXPECT_EQ(l.difference, refused ? 0 : 2);
    EXPECT_EQ(l.runs[0].beyond, refused ? 0 : 2);
  }
}

TEST(MakeLedger, WhatStillWaitsInTheSpoolFails) {
  history_s h;
  h.run(1, 20, 21, false, true).spooled_after = {16, 17, 18, 19, 20};
  h.deliver(0, 1, 15);
  ledger_s l = h.ledger(5);
  EXPECT_EQ(l.difference, 0);
  ASSERT_EQ(l.problems.size(), 1u);
  EXPECT_NE(l.problems[0].find("wait in the spool"), std::string::npos);
}

TEST(MakeLedger, ASendCutOffByAKillIsNotHandedOver) {
  history_s h;
  h.run(1, 20, 20.5, true, true);
  h.handed.push_back({20.4, 0, false, true});  // 21: the kill came before the answer
  h.run(22, 30, 31, false, true);
  h.deliver(0, 1, 21);
  h.deliver(1, 22, 30);
  ledger_s l = h.ledger();
  EXPECT_EQ(l.handed, 29);
  EXPECT_EQ(l.unsure, 1);
  EXPECT_EQ(l.unsure_delivered, 1);
  EXPECT_TRUE(l.problems.empty());
}

}  // namespace
