// The local collector's faults that the soak added: connections cut with a
// reset and no answer (by count and for a while), answers held for a
// while, and their refusals of bad arguments; a reset ends both.

#include <httplib.h>

#include "harness.h"

using namespace e2e;

namespace {

using CollectorFaults = work_dir_test;

const std::string EVENT =
    R"({"time": 1.5, "host": "h", "event": "metric", "fields": {"metric_name": "m", "metric_type": "t", "_value": 1}})";

// One POST of one event: the status, or 0 when no answer came.
int post(const collector_s &c, httplib::Error *error = nullptr) {
  httplib::Client cli("127.0.0.1", c.http_port);
  cli.set_read_timeout(10);
  auto res = cli.Post("/services/collector", {{"Authorization", "Vorlan " + c.token}}, EVENT, "application/json");
  if (error != nullptr) *error = res.error();
  return res ? res->status : 0;
}

int control_status(const collector_s &c, const std::string &path) {
  httplib::Client cli("127.0.0.1", c.control_port);
  auto res = cli.Post(("/control/" + path).c_str());
  return res ? res->status : 0;
}

TEST_F(CollectorFaults, CutClosesConnectionsWithoutAnAnswerAndTakesNothing) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "t"));
  ASSERT_NO_FATAL_FAILURE(col.control("cut?count=2"));
  for (int i = 0; i < 2; ++i) {
    httplib::Error error = httplib::Error::Success;
    EXPECT_EQ(post(col, &error), 0) << "request " << i;
    EXPECT_EQ(error, httplib::Error::Read) << "no answer: the connection was reset";
  }
  EXPECT_EQ(post(col), 200) << "the count is used up";

  ASSERT_NO_FATAL_FAILURE(col.control("cut?seconds=30"));
  EXPECT_EQ(post(col), 0);
  EXPECT_EQ(post(col), 0);
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
  EXPECT_EQ(post(col), 200);

  json st = col.stats();
  EXPECT_EQ(st["cut"], 4);
  EXPECT_EQ(st["accepted_requests"], 2);
  EXPECT_EQ(st["events"], 2) << "the events of a cut request are not taken";
  size_t cut_lines = 0;
  for (const auto &req : col.requests()) cut_lines += req["status"] == 0 && req["error"] == "cut as told";
  EXPECT_EQ(cut_lines, 4u);
}

TEST_F(CollectorFaults, SlowHoldsEachRequestThenAnswersAsUsual) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "t"));
  ASSERT_NO_FATAL_FAILURE(col.control("slow?ms=700&seconds=30"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(col), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  // A held request still meets the checks after the wait.
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&count=1"));
  EXPECT_EQ(post(col), 503);
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(col), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(col.stats()["slowed"], 2);
}

TEST_F(CollectorFaults, BadArgumentsAreRefusedAndChangeNothing) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "t"));
  for (const char *path : {"cut", "cut?count=0", "cut?count=2&seconds=3", "cut?seconds=x", "slow?ms=100",
                           "slow?seconds=5", "slow?ms=0&seconds=5", "slow?ms=600001&seconds=5"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(control_status(col, path), 400);
  }
  EXPECT_EQ(post(col), 200);
  EXPECT_EQ(col.stats()["cut"], 0);
}

}  // namespace
