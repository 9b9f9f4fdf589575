// The collector's capacity: the bucket alone on a clock the test drives
// (exact levels, Retry-After, refill, concurrent takers), then the real
// collector on its sockets: 503 with Retry-After over HTTP, datagrams
// discarded, the control interface, the order of checks, exact counts
// under concurrent clients, and the refusals of bad values.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cmath>
#include <filesystem>

#include "capacity.h"
#include "harness.h"

using namespace e2e;

namespace {

using clock_type = std::chrono::steady_clock;
using collector::capacity_t;

// --- the bucket, on a driven clock --------------------------------------------

const clock_type::time_point T0 = clock_type::time_point{} + std::chrono::hours(1);

struct take_step_s {
  ms at;  // after T0
  uint64_t events;
  uint64_t retry_after;  // 0: taken
};

struct bucket_case_s {
  const char *name;
  uint64_t rate;
  std::vector<take_step_s> steps;
};

TEST(CapacityBucket, TakesWhileNotInDebtAndTellsWhenTheDebtIsPaid) {
  const std::vector<bucket_case_s> cases = {
      {"a burst within the bucket is taken, the request at level 0 too, the next refused",
       10, {{0ms, 12, 0}, {0ms, 8, 0}, {0ms, 1, 0}, {0ms, 1, 1}}},
      {"a request larger than the bucket is taken when not in debt; the next waits for the debt",
       10, {{0ms, 45, 0}, {0ms, 1, 3}, {2000ms, 1, 1}, {2499ms, 1, 1}, {2500ms, 1, 0}, {2500ms, 1, 1}}},
      {"Retry-After rounds up to whole seconds, at least 1",
       4, {{0ms, 8, 0}, {0ms, 9, 0}, {0ms, 1, 3}, {2249ms, 1, 1}, {2250ms, 1, 0}}},
      {"the bucket refills at the rate and holds two seconds at most",
       10, {{0ms, 20, 0}, {0ms, 5, 0}, {0ms, 1, 1}, {500ms, 5, 0}, {100'000ms, 20, 0}, {100'000ms, 1, 0},
            {100'000ms, 1, 1}}},
      {"a time behind the last one changes nothing", 10, {{1000ms, 25, 0}, {0ms, 1, 1}, {1499ms, 1, 1}, {1500ms, 1, 0}}},
      {"rate 0 takes everything", 0, {{0ms, 1'000'000, 0}, {0ms, 1'000'000, 0}}},
      {"at the highest rate a huge request makes a debt of a whole second",
       collector::CAPACITY_MAX, {{0ms, 3'000'000'000, 0}, {0ms, 1, 1}, {1000ms, 1, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    capacity_t bucket;
    bucket.set(c.rate, T0);
    EXPECT_EQ(bucket.rate(), c.rate);
    bool refusing = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const take_step_s &s = c.steps[i];
      capacity_t::verdict_s v = bucket.take(s.events, T0 + s.at);
      EXPECT_EQ(v.taken, s.retry_after == 0) << "step " << i;
      EXPECT_EQ(v.retry_after, s.retry_after) << "step " << i;
      EXPECT_EQ(v.first_refusal, !v.taken && !refusing) << "step " << i;
      refusing = !v.taken;
    }
  }
}

TEST(CapacityBucket, ANewCapacityStartsFull) {
  capacity_t bucket;
  bucket.set(10, T0);
  EXPECT_TRUE(bucket.take(50, T0).taken);
  EXPECT_EQ(bucket.take(1, T0).retry_after, 3u);
  bucket.set(10, T0);
  EXPECT_TRUE(bucket.take(20, T0).taken);
  bucket.set(0, T0);
  EXPECT_TRUE(bucket.take(1000, T0).taken);
}

// With the clock held still, exactly the requests that find the bucket not
// in debt are taken, however the threads interleave: 2000 events of room
// in requests of 3 is 667 requests (the last goes 1 into debt).
TEST(CapacityBucket, ConcurrentTakersAreCountedExactly) {
  capacity_t bucket;
  bucket.set(1000, T0);
  std::atomic<uint64_t> taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ++(bucket.take(3, T0).taken ? taken : refused);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(taken, 667u);
  EXPECT_EQ(refused, 8u * 500 - 667);
}

// --- the collector ------------------------------------------------------------

using CollectorCapacity = work_dir_test;

std::string events_body(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i)
    body += R"({"time": 1.5, "host": "h", "event": "metric", "fields": {"metric_name": "m", "metric_type": "t", "_value": )" +
            std::to_string(i) + "}}";
  return body;
}

struct answer_s {
  int status = 0;
  std::string retry_after, body;
};

answer_s post(const collector_s &c, const std::string &body, const std::string &token) {
  httplib::Client cli("127.0.0.1", c.http_port);
  cli.set_read_timeout(10);
  auto res = cli.Post("/services/collector", {{"Authorization", "Vorlan " + token}}, body, "application/json");
  if (!res) return {};
  return {res->status, res->get_header_value("Retry-After"), res->body};
}

int control_status(const collector_s &c, const std::string &path) {
  httplib::Client cli("127.0.0.1", c.control_port);
  auto res = cli.Post(("/control/" + path).c_str());
  return res ? res->status : 0;
}

// One step of a case: a control request, or a POST of `events` events
// (a body that is not events when `body` is set, with a wrong token when
// `token` is set) and the answer it must get. `retry_after` is the figure
// the model gives were no time to pass; the collector's is at most so much
// lower as whole seconds have passed since the case began. `wait`: sleep
// the Retry-After of the previous answer first.
struct step_s {
  std::string control;
  size_t events = 0;
  int status = 200;
  long retry_after = 0;
  bool wait = false;
  std::string body, token;
};

step_s control(const std::string &path) {
  step_s s;
  s.control = path;
  return s;
}
step_s send(size_t events, int status = 200, long retry_after = 0) {
  step_s s;
  s.events = events;
  s.status = status;
  s.retry_after = retry_after;
  return s;
}
step_s send_after_wait(size_t events) {
  step_s s = send(events);
  s.wait = true;
  return s;
}
step_s send_text(const std::string &body, int status) {
  step_s s = send(0, status);
  s.body = body;
  return s;
}
step_s send_with_token(const std::string &token, int status) {
  step_s s = send(1, status);
  s.token = token;
  return s;
}

struct collector_case_s {
  const char *name;
  std::vector<std::string> options;
  std::vector<step_s> steps;
};

TEST_F(CollectorCapacity, AnswersBeyondTheCapacityWith503AndRetryAfter) {
  // At 2 events a second the bucket holds 4, and a debt of a few events
  // lasts seconds: the steps of a case take milliseconds.
  const std::vector<collector_case_s> cases = {
      {"a burst within the bucket is taken; beyond it 503", {"--capacity", "2"},
       {send(2), send(2), send(8), send(1, 503, 4)}},
      {"a large request is taken when not in debt, the next refused until the debt is paid", {"--capacity", "2"},
       {send(10), send(1, 503, 3), send(1, 503, 3), send_after_wait(1)}},
      {"the control interface sets it, 0 lifts it, a new one starts full, a reset ends it", {},
       {send(100), control("capacity?events_per_s=2"), send(10), send(1, 503, 3), control("capacity?events_per_s=0"),
        send(100), control("capacity?events_per_s=2"), send(12), send(1, 503, 4), control("reset"), send(100)}},
      {"a reset goes back to the capacity the collector started with", {"--capacity", "2"},
       {control("capacity?events_per_s=1000"), send(100), control("reset"), send(12), send(1, 503, 4)}},
      {"the token, the told faults and the events are checked first", {"--capacity", "2"},
       {send(12), send_with_token("wrong", 401), control("answer?status=500&count=1"), send(1, 500),
        send_text("not events", 400), send(1, 503, 4)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    collector_s col;
    std::string case_dir = dir + "/" + std::to_string(&c - cases.data());
    std::filesystem::create_directory(case_dir);
    ASSERT_NO_FATAL_FAILURE(col.start(case_dir, "tok", c.options));
    auto began = clock_type::now();
    uint64_t accepted = 0, over = 0, over_events = 0;
    answer_s last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step_s &s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (!s.control.empty()) {
        ASSERT_NO_FATAL_FAILURE(col.control(s.control));
        continue;
      }
      if (s.wait) std::this_thread::sleep_for(std::chrono::seconds(std::stol(last.retry_after)));
      last = post(col, s.body.empty() ? events_body(s.events) : s.body, s.token.empty() ? col.token : s.token);
      ASSERT_EQ(last.status, s.status) << last.body;
      if (s.status == 200) accepted += s.events;
      if (s.retry_after == 0) continue;
      ++over;
      over_events += s.events;
      long slack = static_cast<long>(std::ceil(std::chrono::duration<double>(clock_type::now() - began).count()));
      long got = std::stol(last.retry_after);
      EXPECT_LE(got, s.retry_after);
      EXPECT_GE(got, std::max(1L, s.retry_after - slack));
      EXPECT_NE(last.body.find("events a second: retry after " + last.retry_after + " s"), std::string::npos)
          << last.body;
    }
    json st = col.stats();
    EXPECT_EQ(st["over_capacity"], over);
    EXPECT_EQ(st["over_capacity_events"], over_events);
    EXPECT_EQ(st["events"], accepted);
    size_t logged = 0;
    for (const auto &req : col.requests())
      logged += req["status"] == 503 && req["error"].get<std::string>().starts_with("over capacity: ");
    EXPECT_EQ(logged, over);
  }
}

int send_datagram(int port, const std::string &payload) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
  close(fd);
  return n == static_cast<ssize_t>(payload.size()) ? 0 : -1;
}

// UDP and HTTP draw on the same bucket; a datagram has no answer, so one
// beyond the capacity is discarded and counted.
TEST_F(CollectorCapacity, DiscardsAndCountsDatagramsBeyondIt) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok", {"--capacity", "2"}));
  ASSERT_EQ(send_datagram(col.udp_port, events_body(45)), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send_datagram(col.udp_port, events_body(2)), 0);
  ASSERT_TRUE(wait_until([&] { return col.stats()["datagrams"] == 4; }, 10s)) << col.stats().dump();
  json st = col.stats();
  EXPECT_EQ(st["accepted_datagrams"], 1);
  EXPECT_EQ(st["udp_events"], 45);
  EXPECT_EQ(st["over_capacity_datagrams"], 3);
  EXPECT_EQ(st["over_capacity_events"], 6);
  EXPECT_EQ(st["over_capacity"], 0) << "no request was answered";
  EXPECT_EQ(post(col, events_body(1), col.token).status, 503) << "the datagrams' debt holds for HTTP too";
  EXPECT_EQ(col.events().size(), 45u);
}

// Clients at once: every request is counted once, as taken or refused, and
// what was taken is what the model allows in the time the run took: the
// full bucket at least, at most the bucket, the refill and one request.
TEST_F(CollectorCapacity, ConcurrentClientsAreCountedExactly) {
  constexpr int THREADS = 8, POSTS = 20, EVENTS = 50, RATE = 1000;
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok", {"--capacity", std::to_string(RATE)}));
  std::atomic<int> ok{0}, over{0}, other{0};
  std::string body = events_body(EVENTS);
  auto began = clock_type::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < POSTS; ++i) {
        answer_s a = post(col, body, col.token);
        ++(a.status == 200 ? ok : a.status == 503 && !a.retry_after.empty() ? over : other);
      }
    });
  for (auto &t : threads) t.join();
  double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ok + over, THREADS * POSTS);
  json st = col.stats();
  EXPECT_EQ(st["accepted_requests"], ok.load());
  EXPECT_EQ(st["over_capacity"], over.load());
  EXPECT_EQ(st["events"], ok * EVENTS);
  EXPECT_EQ(st["over_capacity_events"], over * EVENTS);
  EXPECT_GE(ok * EVENTS, 2 * RATE + EVENTS) << "the full bucket, and the request that finds it at 0";
  EXPECT_LE(ok * EVENTS, 2 * RATE + RATE * seconds + EVENTS) << "in " << seconds << " s";
}

TEST_F(CollectorCapacity, BadValuesAreRefused) {
  for (const char *value : {"x", "-1", "1000000001", "", "10k", "1.5"}) {
    SCOPED_TRACE(value);
    process_s p;
    std::string out = dir + "/out", err = dir + "/err";
    ASSERT_TRUE(p.start({E2E_COLLECTOR, "--token", "t", "--port", "0", "--capacity", value}, out, err));
    EXPECT_EQ(p.wait_exit(10s), 2);
    EXPECT_TRUE(contains(read_file(err), std::string("bad value for --capacity: ") + value)) << read_file(err);
  }

  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok", {"--capacity", "7"}));
  for (const char *path : {"capacity", "capacity?events_per_s=", "capacity?events_per_s=x", "capacity?events_per_s=-1",
                           "capacity?events_per_s=1000000001", "capacity?events_per_s=1.5", "capacity?rate=5"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(control_status(col, path), 400);
  }
  EXPECT_EQ(col.stats()["capacity"], 7);
}

}  // namespace
