// The sender's decisions (plan.h), driven on a clock of the test's own: the
// lanes' order, the limit in flight, the pace, Retry-After and its spread,
// the back-off, the retry budget and the strict order of before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "write_vorlan/plan.h"

using namespace write_vorlan;

namespace {

ws_answer_s answer(ws_answer_e kind, double sent_at, uint64_t events = 100, double retry_after = 0) {
  ws_answer_s a;
  a.kind = kind;
  a.sent_at = sent_at;
  a.events = events;
  a.retry_after = retry_after;
  return a;
}

ws_ready_s ready(size_t live, bool backlog, double input_rate = 100) {
  ws_ready_s r;
  r.live = live;
  r.backlog = backlog;
  r.backlog_events = 100;
  r.input_rate = input_rate;
  return r;
}

// Sends whatever the plan allows at `now` and answers each at once with
// `kind`; the requests it sent, by lane.
struct drive_s {
  ws_plan_s p;
  std::vector<ws_step_s> sent;
  explicit drive_s(ws_plan_settings_s set = {}, size_t collectors = 1) { ws_plan_init(p, set, collectors, 42, 0); }
  ws_step_s step(double now, const ws_ready_s &r) {
    ws_step_s s = ws_plan_next(p, now, r);
    if (s.what == ws_step_s::send) {
      ws_plan_sent(p, now, s.collector, s.lane, 100, false);
      sent.push_back(s);
    }
    return s;
  }
};

TEST(WsPlan, LiveGoesBeforeTheBacklogWhichLeavesItARequest) {
  drive_s d;
  d.p.links[0].limit = 3;
  ws_step_s first = d.step(0, ready(1, true));
  ASSERT_EQ(first.what, ws_step_s::send);
  EXPECT_EQ(first.lane, ws_lane_e::live);
  // With only the backlog waiting it may take the limit but one request.
  d.p.links[0].pace = d.p.links[0].tokens = 1e9;  // a pace that holds nothing back
  d.p.links[0].live_at = 0;
  ws_ready_s backlog_only = ready(0, true);
  EXPECT_EQ(d.step(0, backlog_only).lane, ws_lane_e::backlog);
  EXPECT_EQ(d.step(0.001, backlog_only).what, ws_step_s::wait);  // 2 of 3 out: the third is the live one's
  EXPECT_EQ(d.step(0.002, ready(1, true)).lane, ws_lane_e::live);
  EXPECT_EQ(ws_plan_in_flight(d.p), 3u);
}

TEST(WsPlan, StrictOrderSendsOneBatchAtATime) {
  ws_plan_settings_s set;
  set.strict = true;
  drive_s d(set, 2);
  ws_step_s s = d.step(0, ready(0, true));
  ASSERT_EQ(s.what, ws_step_s::send);
  EXPECT_EQ(s.room, 0);  // one batch a request
  EXPECT_EQ(d.step(0, ready(0, true)).what, ws_step_s::wait);  // not even to the other collector
  ws_plan_answer(d.p, 0.01, 0, answer(ws_answer_e::ok, 0), 0.01);
  EXPECT_EQ(d.step(0.01, ready(0, true)).what, ws_step_s::send);
}

TEST(WsPlan, TheLimitGrowsWithAnswersAndHalvesWhenTheCollectorIsFull) {
  drive_s d;
  double now = 0;
  for (int i = 0; i < 20; ++i, now += 0.01) {
    ws_plan_sent(d.p, now, 0, ws_lane_e::live, 10, false);
    ws_plan_answer(d.p, now + 0.005, 0, answer(ws_answer_e::ok, now, 10), 0.005);
  }
  EXPECT_EQ(d.p.links[0].limit, WS_IN_FLIGHT_DEFAULT);  // capped
  ws_plan_sent(d.p, now, 0, ws_lane_e::live, 10, false);
  ws_plan_answer(d.p, now + 0.005, 0, answer(ws_answer_e::busy, now, 0, 1), 0.005);
  EXPECT_EQ(d.p.links[0].limit, WS_IN_FLIGHT_DEFAULT / 2);
  // An answer to a request sent before that cut says nothing new.
  ws_plan_answer(d.p, now + 0.006, 0, answer(ws_answer_e::busy, now - 0.001, 0, 1), 0.006);
  EXPECT_EQ(d.p.links[0].limit, WS_IN_FLIGHT_DEFAULT / 2);
  // A time-out brings it back to one.
  ws_plan_answer(d.p, now + 2, 0, answer(ws_answer_e::timed_out, now + 1), 1);
  EXPECT_EQ(d.p.links[0].limit, 1);
}

TEST(WsPlan, RetryAfterIsSpreadOverAQuarterMoreAndNeverCutShort) {
  // Eight writers told to come back in 10 s at the same moment.
  std::vector<double> back;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    ws_plan_s p;
    ws_plan_init(p, {}, 1, seed * 7919, 0);
    ws_plan_sent(p, 0, 0, ws_lane_e::live, 100, false);
    ws_plan_answer(p, 0.01, 0, answer(ws_answer_e::busy, 0, 0, 10), 0.01);
    back.push_back(p.links[0].retry_at);
  }
  auto [lo, hi] = std::minmax_element(back.begin(), back.end());
  EXPECT_GE(*lo, 10.01);
  EXPECT_LE(*hi, 12.51);
  EXPECT_GT(*hi - *lo, 1.0);
  // The behaviour of before obeyed it to the millisecond.
  ws_plan_settings_s exact;
  exact.spread_retry_after = false;
  ws_plan_s p;
  ws_plan_init(p, exact, 1, 3, 0);
  ws_plan_answer(p, 0.01, 0, answer(ws_answer_e::busy, 0, 0, 10), 0.01);
  EXPECT_DOUBLE_EQ(p.links[0].retry_at, 10.01);
  ws_step_s s = ws_plan_next(p, 5, ready(1, false));
  EXPECT_EQ(s.what, ws_step_s::wait);
  EXPECT_DOUBLE_EQ(s.until, 10.01);
}

TEST(WsPlan, FailoverWaitsForTheFirstCollectorRoundRobinTakesTurns) {
  drive_s failover({}, 2);
  EXPECT_EQ(failover.step(0, ready(1, false)).collector, 0u);
  EXPECT_EQ(failover.step(0, ready(1, false)).what, ws_step_s::wait);  // collector 0 is full: wait, do not spill over
  ws_plan_answer(failover.p, 0.01, 0, answer(ws_answer_e::failed, 0), 0.01);
  EXPECT_EQ(failover.step(0.02, ready(1, false)).collector, 1u);  // backed off: the next one takes it

  ws_plan_settings_s rr;
  rr.round_robin = true;
  drive_s turns(rr, 3);
  std::vector<size_t> got;
  for (int i = 0; i < 3; ++i) {
    ws_step_s s = turns.step(i, ready(1, false));
    got.push_back(s.collector);
    ws_plan_answer(turns.p, i + 0.01, s.collector, answer(ws_answer_e::ok, i), 0.01);
  }
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2}));
}

TEST(WsPlan, TheBacklogWaitsForThePaceLiveBatchesDoNot) {
  drive_s d;
  d.p.links[0].limit = 8;
  ws_ready_s r = ready(1, true, 100);  // the writers hand over 100 events a second
  EXPECT_EQ(d.step(0, r).lane, ws_lane_e::live);  // the pace starts now
  // Ten seconds of the writers' rate go at once (a short outage's backlog);
  // then the backlog waits for the pace, which begins at one and a half times it.
  r.live = 0;
  int at_once = 0;
  for (ws_step_s s = d.step(0, r); s.what == ws_step_s::send; s = d.step(0, r), ++at_once)
    ws_plan_answer(d.p, 0, 0, answer(ws_answer_e::ok, 0), 0.001);  // taken at once
  EXPECT_GE(at_once, 8);
  EXPECT_LE(at_once, 10);
  ws_step_s s = d.step(0, r);
  ASSERT_EQ(s.what, ws_step_s::wait);
  EXPECT_TRUE(s.paced);
  EXPECT_GT(s.until, 0.5);
  // The collector says it is full: the pace is cut to 0.9 of what it took
  // and grows slowly from there. Past its Retry-After, with the pace spent,
  // the backlog waits for room while a new live batch goes.
  ws_plan_answer(d.p, 0.1, 0, answer(ws_answer_e::busy, 0, 0, 1), 0.1);
  ws_link_s &l = d.p.links[0];
  EXPECT_FALSE(l.probing);
  EXPECT_NEAR(l.pace, 0.9 * 100 * at_once, 1e-6);  // the batches of 100 it took within the first second
  l.tokens = -1000;
  l.tokens_at = 2;
  ws_step_s live = d.step(2, ready(1, false, 100));
  EXPECT_EQ(live.what, ws_step_s::send);
  EXPECT_EQ(live.lane, ws_lane_e::live);
  ws_step_s held = d.step(2, ready(0, true, 100));
  EXPECT_EQ(held.what, ws_step_s::wait);
  EXPECT_TRUE(held.paced);
}

TEST(WsPlan, TheBudgetBoundsRetriesButNotTheProbesOfAnOutage) {
  drive_s d;
  d.p.links[0].limit = 8;
  d.p.links[0].pace = 1e9;  // nothing held back by the pace here
  ws_plan_sent(d.p, 0, 0, ws_lane_e::backlog, 100, false);  // one request stays in flight
  ws_ready_s r = ready(1, false);
  r.live_failed_at = 0.5;  // the oldest live batch failed a moment ago
  int retries = 0;
  for (double now = 1; now < 30; now += 0.1) {
    ws_step_s s = ws_plan_next(d.p, now, r);
    if (s.what != ws_step_s::send) continue;
    ws_plan_sent(d.p, now, 0, s.lane, 100, true);
    ws_plan_answer(d.p, now + 0.01, 0, answer(ws_answer_e::refused, now), 0.01);  // answered, not taken
    ++retries;
  }
  // Each refused answer counts as a success of the exchange: 6 + 20% of them.
  EXPECT_LE(retries, 8);
  EXPECT_GE(retries, 6);

  // An outage: nothing in flight, the collector does not answer; the
  // back-off alone paces the probes.
  drive_s outage;
  ws_plan_answer(outage.p, 0.01, 0, answer(ws_answer_e::failed, 0), 0.01);
  ws_ready_s probe = ready(1, false);
  int probes = 0;
  for (double now = 0; now < 120; now += 0.05) {
    probe.live_failed_at = now - 0.05;
    ws_step_s s = ws_plan_next(outage.p, now, probe);
    if (s.what != ws_step_s::send) continue;
    ws_plan_sent(outage.p, now, 0, s.lane, 100, true);
    ws_plan_answer(outage.p, now + 0.01, 0, answer(ws_answer_e::failed, now), 0.01);
    ++probes;
  }
  EXPECT_GT(probes, 6);  // more than the budget's floor: the back-off decides
}

TEST(WsPlan, DrainingIgnoresWaitsAndDropsCollectorsThatFail) {
  drive_s d({}, 2);
  ws_plan_answer(d.p, 1, 0, answer(ws_answer_e::busy, 0.9, 0, 60), 0.1);  // told to wait a minute
  ws_plan_drain_begins(d.p, 2);
  ws_step_s s = ws_plan_next(d.p, 2, ready(0, true), true);
  ASSERT_EQ(s.what, ws_step_s::send);
  EXPECT_EQ(s.collector, 1u);  // collector 0 failed a moment ago: no more tries
  EXPECT_TRUE(std::isinf(s.room));  // no pace while draining
  ws_plan_sent(d.p, 2, 1, s.lane, 100, false);
  ws_plan_answer(d.p, 2.1, 1, answer(ws_answer_e::failed, 2), 0.1);
  EXPECT_EQ(ws_plan_next(d.p, 2.1, ready(0, true), true).what, ws_step_s::wait);
}

TEST(WsBackoffDelay, StaysWithinItsCeilingAndFloor) {
  uint64_t rng = 9;
  for (unsigned failures = 1; failures < 40; ++failures)
    for (int i = 0; i < 50; ++i) {
      double d = ws_backoff_delay(failures, 30, rng);
      EXPECT_GE(d, WS_BACKOFF_FLOOR);
      EXPECT_LE(d, std::min(30.0, std::ldexp(1.0, static_cast<int>(std::min(failures, 32u)) - 1)) + 1e-9);
    }
}

}  // namespace
