// write_vorlan: delivery. The sender driven by hand against a collector on
// loopback, with the test's clock for the back-off: the answer table,
// Retry-After, splitting, the queue's bound, the lines an outage logs and
// the last sends at release.
#include "write_vorlan/delivery.h"
#include "write_vorlan/spool.h"
#include "write_vorlan/write_vorlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "http_collector.h"
#include "io_faults.h"
#include "wv_fixture.h"

using namespace write_vorlan;

namespace {

class WsDelivery : public wv::http_test {
 protected:
  // Values 0..n-1, one event each, sealed into batches of `per_batch`.
  void write_values(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) ASSERT_EQ(write_gauge(i), 0);
  }
  int configure_batches(int port, int per_batch, const std::function<void(fake::config_s &)> &more = {}) {
    return configure_http(port, [&](fake::config_s &b) {
      b.add("BatchSize", per_batch);
      if (more) more(b);
    });
  }
  // The values that reached the collector in accepted requests, in order.
  static std::vector<int> delivered(wv::http_collector_s &c) {
    std::vector<int> out;
    for (const auto &body : c.accepted())
      for (const auto &e : wv::parse_events(body)) out.push_back(e["fields"]["_value"].get<int>());
    return out;
  }
  static std::vector<int> upto(int n, int from = 0) {
    std::vector<int> v;
    for (int i = from; i < n; ++i) v.push_back(i);
    return v;
  }
  // Seconds until a collector takes a batch again.
  double wait() {
    double at = INFINITY;
    for (const auto &l : delivery().plan.links) at = std::min(at, l.retry_at);
    return at - wv::test_clock.load();
  }
};

TEST(WsBackoff, DelaysDoubleWithFullJitterUpToTheCap) {
  uint64_t rng = 42;
  for (unsigned failures = 1; failures <= 12; ++failures) {
    SCOPED_TRACE(failures);
    double ceiling = std::min(std::ldexp(1.0, static_cast<int>(failures) - 1), 30.0);
    double lowest = 1e9, highest = 0;
    for (int i = 0; i < 2000; ++i) {
      double d = ws_backoff_delay(failures, 30, rng);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    EXPECT_GE(lowest, WS_BACKOFF_FLOOR);
    EXPECT_LE(highest, ceiling);
    // Spread over the whole range: hosts that failed together scatter.
    EXPECT_GT(highest, 0.9 * ceiling);
    if (ceiling > 1) {
      EXPECT_LT(lowest, 0.2 * ceiling);
    }
  }
  EXPECT_LE(ws_backoff_delay(1000, 5, rng), 5.0);
}

TEST(WsOutcome, StatusesMapToWhatHappensToTheBatch) {
  struct {
    long status;
    ws_outcome_e outcome;
  } cases[] = {{200, ws_outcome_e::delivered},     {204, ws_outcome_e::delivered},
               {299, ws_outcome_e::delivered},     {400, ws_outcome_e::refused},
               {413, ws_outcome_e::too_large},     {401, ws_outcome_e::token_refused},
               {403, ws_outcome_e::token_refused}, {429, ws_outcome_e::retry_after},
               {503, ws_outcome_e::retry_after},   {408, ws_outcome_e::retry},
               {500, ws_outcome_e::retry},         {502, ws_outcome_e::retry},
               {404, ws_outcome_e::retry},         {302, ws_outcome_e::retry},
               {0, ws_outcome_e::retry}};
  for (const auto &c : cases) EXPECT_EQ(ws_outcome_of(c.status), c.outcome) << c.status;
}

TEST(WsSplit, HalvesAtAnEventBoundary) {
  const std::string a = R"({"time": 1.00, "host": "h", "event": "metric", "fields": {"metric_name": "a}{\"time\": x"}})";
  const std::string b = R"({"time": 2.00, "host": "h", "event": "metric", "fields": {"metric_name": "b"}})";
  for (int n : {1, 2, 3, 7}) {
    SCOPED_TRACE(n);
    std::string text;
    std::vector<std::string> events;
    for (int i = 0; i < n; ++i) events.push_back(i % 2 == 0 ? a : b);
    for (const auto &e : events) text += e;
    std::string copy = text;
    ws_batch_s whole{nullptr, copy.data(), copy.size(), copy.size() + 1, static_cast<size_t>(n)};
    ws_range_s all{0, copy.size(), static_cast<size_t>(n)}, first{}, second{};
    ASSERT_EQ(ws_split(&whole, all, first, second), n > 1);
    if (n == 1) continue;
    std::string want_first;
    for (int i = 0; i < n / 2; ++i) want_first += events[i];
    EXPECT_EQ(text.substr(first.begin, first.end - first.begin), want_first);
    EXPECT_EQ(first.begin, 0u);
    EXPECT_EQ(first.end, second.begin);
    EXPECT_EQ(second.end, text.size());
    EXPECT_EQ(first.events, static_cast<size_t>(n / 2));
    EXPECT_EQ(second.events, static_cast<size_t>(n - n / 2));
    // A piece of a piece: the second half split again stays inside it.
    ws_range_s third{}, fourth{};
    if (second.events > 1) {
      ASSERT_TRUE(ws_split(&whole, second, third, fourth));
      EXPECT_EQ(third.begin, second.begin);
      EXPECT_EQ(fourth.end, second.end);
      EXPECT_EQ(third.events + fourth.events, second.events);
    }
  }
}

// What each answer does to the batch and to the next attempt.
TEST_F(WsDelivery, AnswerTable) {
  auto &collector = start_collector();
  struct {
    int status;
    const char *retry_after;
    bool kept;
    double wait_min, wait_max;  // seconds before the next attempt
  } cases[] = {
      {200, "", false, 0, 0},
      {408, "", true, WS_BACKOFF_FLOOR, 1},
      {500, "", true, WS_BACKOFF_FLOOR, 1},
      {404, "", true, WS_BACKOFF_FLOOR, 1},
      {429, "", true, WS_BACKOFF_FLOOR, 1},
      // Retry-After R is waited R to 1.25 R, so that hosts told together
      // do not come back together.
      {503, "7", true, 7, 7 * 1.25},
      {429, "120", true, 120, 120 * 1.25},
      {503, "86400", true, WS_RETRY_AFTER_CAP, WS_RETRY_AFTER_CAP * 1.25},  // bounded
      {503, "soon", true, WS_BACKOFF_FLOOR, 1},  // garbage: the back-off
      {503, "Thu, 01 Jan 1970 00:00:00 GMT", true, WS_BACKOFF_FLOOR, 1},  // past
      {401, "", true, 30, 30},  // a refused token waits the cap
      {403, "", true, 30, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
    fake::reset();
    module_register();
    ASSERT_EQ(configure_http(collector.port()), 0);
    ASSERT_EQ(write_gauge(1), 0);
    collector.answer({c.status}, "why", c.retry_after);
    send_now();
    EXPECT_EQ(waiting(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_GE(wait(), c.wait_min - 1e-9);
      EXPECT_LE(wait(), c.wait_max + 1e-9);
      auto errors = fake::messages(LOG_ERR);
      ASSERT_EQ(errors.size(), 1u);
      std::string verdict = c.status == 401 || c.status == 403 ? "refused the token with" : "answered";
      EXPECT_EQ(errors[0], "write_vorlan plugin: collector at http://127.0.0.1:" + std::to_string(collector.port()) +
                               "/services/collector " + verdict + " HTTP " + std::to_string(c.status) +
                               ", 1 events kept for the retry: why");
      // Nothing is sent before the time has come; then the batch goes.
      wv::test_clock = wv::test_clock + wait() - 0.01;
      EXPECT_EQ(deliver(), 0);
      wv::test_clock = wv::test_clock + 0.02;
      EXPECT_EQ(deliver(), 1);
      EXPECT_EQ(waiting(), 0u);
    }
    EXPECT_TRUE(fake::messages(LOG_ERR).size() <= 1u);
  }
}

// An HTTP date in Retry-After counts from now.
TEST_F(WsDelivery, RetryAfterAsAnHttpDate) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  ASSERT_EQ(write_gauge(1), 0);
  char date[64];
  time_t in_a_minute = time(nullptr) + 60;
  struct tm tm;
  strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&in_a_minute, &tm));
  collector.answer({429}, "", date);
  send_now();
  EXPECT_GT(wait(), 55);
  EXPECT_LE(wait(), 61 * 1.25);  // spread, as any Retry-After
}

// After failures the same batch goes first again; batches behind it wait,
// so order holds; one attempt per back-off step, not per batch.
TEST_F(WsDelivery, OutageKeepsOrderAndTriesOncePerStep) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 5), 0);
  collector.answer({503, 503, 503, 503, 503, 503});
  for (int step = 0; step < 6; ++step) {
    write_values(5, step * 5);  // a sealed batch per step
    EXPECT_EQ(deliver(), 1) << "one attempt, however many batches wait";
    EXPECT_EQ(ws_waiting_in_memory(record()).batches, static_cast<size_t>(step + 1));
    EXPECT_EQ(deliver(), 0) << "nothing before the back-off is over";
    later();
  }
  EXPECT_EQ(collector.requests().size(), 6u);
  // Back, the backlog goes oldest first, several batches a request.
  EXPECT_GE(deliver(), 1);
  EXPECT_LE(collector.requests().size(), 12u);
  EXPECT_EQ(delivered(collector), upto(30));
}

TEST_F(WsDelivery, TooLargeBatchesAreSentInHalvesAndASingleTooLargeEventIsDropped) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 16), 0);
  write_values(16);
  size_t event = record()->batching.ws_count == 0 ? delivery().handoff.head->len / 16 : 0;
  collector.limit(event * 5);  // up to five events a request
  EXPECT_GT(deliver(), 3);
  EXPECT_EQ(delivered(collector), upto(16));
  for (const auto &body : collector.accepted()) EXPECT_LE(body.size(), event * 5);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
  EXPECT_GT(delivery().stats.requests_split, 0u);

  collector.limit(event / 2);  // no event fits
  write_values(16, 100);
  deliver();
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), static_cast<size_t>(WS_EVENT_LINES_MAX));  // then counted, not named
  const std::string head = "write_vorlan plugin: collector at http://127.0.0.1:" + std::to_string(collector.port()) +
                           "/services/collector refused an event of ",
                    tail = " bytes as too large (HTTP 413), dropped: swap.swap.used";
  EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
  EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail);
  EXPECT_EQ(dropped(ws_reason_e::refused), 16u);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(ws_ledger_check(record()), "");
}

TEST_F(WsDelivery, BadRequestIsolatesTheRefusedEventsAndDeliversTheRest) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 20), 0);
  write_values(20);
  collector.reject("\"_value\": 13,");
  collector.answer({}, "event 1: bad");
  deliver();
  std::vector<int> want = upto(20);
  want.erase(std::find(want.begin(), want.end(), 13));
  EXPECT_EQ(delivered(collector), want);
  EXPECT_EQ(fake::messages(LOG_ERR),
            std::vector<std::string>{"write_vorlan plugin: collector at http://127.0.0.1:" +
                                     std::to_string(collector.port()) +
                                     "/services/collector refused an event with HTTP 400, dropped: swap.swap.used: "
                                     "event 1: bad"});
  EXPECT_LE(collector.requests().size(), 12u) << "halving, not one request per event";
}

// The queue holds at most QueueLimit bytes of what the batches hold; beyond
// it the oldest go, counted in the log.
TEST_F(WsDelivery, FullQueueDropsTheOldestAndSaysHowMany) {
  const size_t limit = 8192 * 2;
  ASSERT_EQ(configure_batches(closed_port(), 10, [&](fake::config_s &b) {
              b.add("BufferSize", 8192).add("QueueLimit", static_cast<int>(limit));
            }),
            0);
  write_values(10);
  deliver();  // the first failure
  for (int i = 1; i < 20; ++i) {
    write_values(10, i * 10);
    deliver();
    EXPECT_LE(ws_waiting_in_memory(record()).bytes, limit);
  }
  // The first drop is said at once, the rest wait for the summary.
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 2u);
  const std::string first_drop = "write_vorlan plugin: the queue is full: 10 events dropped; further drops are counted "
                                 "once a minute";
  EXPECT_EQ(errors[1], first_drop);
  later(61);
  deliver();
  auto warnings = fake::messages(LOG_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  uint64_t dropped = this->dropped(ws_reason_e::queue_full);
  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(dropped + waiting(), 200u) << "every event is waiting or counted";
  EXPECT_EQ(ws_ledger_check(record()), "");
  EXPECT_NE(warnings[0].find(std::to_string(dropped - 10) + " events dropped in the last 60 s (the queue is full: " +
                             std::to_string(dropped - 10) + ")"),
            std::string::npos)
      << warnings[0];
  // The oldest went, the batch being retried first: what is left is the
  // newest, in order.
  const ws_batch_s *oldest = !delivery().backlog.empty() ? delivery().backlog.head : delivery().live.head;
  std::string first(oldest->data + oldest->done, oldest->len - oldest->done);
  EXPECT_EQ(wv::parse_events(first)[0]["fields"]["_value"], 200 - static_cast<int>(waiting()));
}

// Writers keep the bound themselves when no sender takes the batches; the
// sender counts what they dropped.
TEST_F(WsDelivery, WritersBoundTheQueueWithoutASender) {
  ASSERT_EQ(configure_batches(closed_port(), 10, [](fake::config_s &b) {
              b.add("BufferSize", 8192).add("QueueLimit", 8192 * 3);
            }),
            0);
  write_values(300);
  uint64_t writers = record()->ledger.writer_dropped[static_cast<size_t>(ws_reason_e::queue_full)];
  EXPECT_LE(delivery().handoff.cap, WS_HANDOFF_LIMITS * 8192u * 3);
  EXPECT_GT(writers, 0u);
  EXPECT_EQ(delivery().handoff.events + writers + record()->batching.ws_count, 300u);
  deliver();  // counts them (and may drop more for its own, lower, bound)
  EXPECT_GE(dropped(ws_reason_e::queue_full), writers);
  EXPECT_EQ(ws_ledger_check(record()), "");
}

// An outage of two minutes speaks in a few lines: the first failure in
// full, a summary a minute, one line on recovery.
TEST_F(WsDelivery, OutageLogsAFewLines) {
  int port = closed_port();
  ASSERT_EQ(configure_batches(port, 5), 0);
  double start = wv::test_clock;
  int n = 0;
  while (wv::test_clock - start < 125) {
    write_values(5, n);
    n += 5;
    deliver();
    wv::test_clock = wv::test_clock + 2;
  }
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(collector.port(), port);
  later(31);
  deliver();
  auto lines = fake::messages();
  ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "write vorlan plugin: curl_easy_perform failed to connect to 127.0.0.1:" +
                          std::to_string(port) + " with status 7: Couldn't connect to server");
  for (int i : {1, 2}) {
    EXPECT_EQ(lines[i].rfind("write_vorlan plugin: collector at http://127.0.0.1:" + std::to_string(port) +
                                 "/services/collector failing for " + std::to_string(60 * i) + " s: ",
                             0),
              0u)
        << lines[i];
    EXPECT_NE(lines[i].find(" events dropped in the last 60 s, last curl 7 (Couldn't connect to server)"),
              std::string::npos)
        << lines[i];
  }
  EXPECT_NE(lines[3].find("takes batches again after 1"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].rfind("write_vorlan plugin: the backlog is cleared: ", 0), 0u) << lines[4];
  EXPECT_EQ(delivered(collector), upto(n));
}

// The queue limit counts what the batches hold, not the buffers they were
// written in: with QueueLimit at BufferSize and small batches sealed while a
// slow send is in flight, nothing is dropped.
TEST_F(WsDelivery, TheQueueLimitCountsWhatTheBatchesHold) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 20, [](fake::config_s &b) {
              b.add("BufferSize", 1048576).add("QueueLimit", 1048576);
            }),
            0);
  write_vorlan::ws_clock = [] () noexcept {  // the sender's chores run while the send is in flight
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  collector.hang_after(0);
  write_values(20);
  std::thread sender([&] { deliver(); });
  ASSERT_TRUE(collector.wait_for(1));
  for (int i = 1; i < 40; ++i) {  // 39 more batches, written into a 1 MiB buffer
    write_values(20, i * 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  collector.set_hang(false);
  sender.join();
  deliver();
  EXPECT_EQ(dropped(ws_reason_e::queue_full), 0u);
  std::vector<int> got = delivered(collector);  // two requests may be out at once: any order, each once
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(800));
  EXPECT_EQ(ws_ledger_check(record()), "");
}

// A collector (or a gateway in front of it) that answers 400 to everything
// costs a few requests per try, not one per event: the batch is kept, the
// collector backs off, and the log says so once.
TEST_F(WsDelivery, ACollectorThatRefusesEverythingKeepsTheBatch) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 2000), 0);
  collector.reject("{");
  write_values(2000);
  deliver();
  EXPECT_LE(collector.requests().size(), 2 * WS_REFUSE_ALL_AFTER + 12);
  EXPECT_EQ(dropped(ws_reason_e::refused), 0u);
  EXPECT_EQ(waiting(), 2000u);
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("refused every event one by one with HTTP 400 (it refuses everything?), 2000 events kept"),
            std::string::npos)
      << errors[0];
  size_t before = collector.requests().size();
  later();
  deliver();
  EXPECT_GT(collector.requests().size(), before) << "tried again after the back-off";
  EXPECT_EQ(fake::messages(LOG_ERR).size(), 1u) << "said once";
  collector.reject("");
  later();
  deliver();
  EXPECT_EQ(delivered(collector), upto(2000));
  EXPECT_EQ(ws_ledger_check(record()), "");
}

// A batch that starts with a long run of events the collector refuses is
// no collector refusing everything: the next try looks further, and only
// the refused events are dropped.
TEST_F(WsDelivery, ARunOfRefusedEventsIsToldFromACollectorRefusingEverything) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 100), 0);
  collector.reject("\"metric_type\": \"bad\"");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(write_gauge(i, "bad"), 0);
  write_values(80, 20);
  deliver();
  later();
  deliver();
  EXPECT_EQ(delivered(collector), upto(100, 20));
  EXPECT_EQ(dropped(ws_reason_e::refused), 20u);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(ws_ledger_check(record()), "");
}

// Several collectors: failover sends everything to the first healthy one
// and moves a failed batch on at once; the first is tried again when its
// back-off is over, and takes everything once it is back.
TEST_F(WsDelivery, FailoverMovesToTheNextCollectorAtOnceAndBack) {
  auto &second = start_collector("", "", 0, "127.0.0.2");
  int port = second.port();
  // The first collector's address is held, bound but not listening (so it
  // refuses connections), until the first collector starts there: a test
  // running beside this one cannot take the port meanwhile.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
  ASSERT_EQ(configure_cluster(port, 2, [](fake::config_s &b) { b.add("BatchSize", 5); }), 0);
  ASSERT_EQ(ws_collectors(record()), 2u);
  EXPECT_STREQ(ws_target(record(), 1).location,
               ("http://127.0.0.2:" + std::to_string(port) + "/services/collector").c_str());

  write_values(5);
  EXPECT_EQ(deliver(), 2) << "refused by the first, taken by the second at once";
  write_values(5, 5);
  EXPECT_EQ(deliver(), 1) << "the first is skipped during its back-off";
  EXPECT_EQ(delivered(second), upto(10));

  close(hold);
  auto &first = start_collector("", "", port, "127.0.0.1");
  ASSERT_EQ(first.port(), port);
  later(2);  // past the first back-off step, before a summary is due
  write_values(5, 10);
  write_values(5, 15);
  EXPECT_EQ(deliver(), 2);
  EXPECT_EQ(delivered(first), upto(20, 10)) << "back in use";
  EXPECT_EQ(delivered(second), upto(10));
  auto lines = fake::messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("failed to connect to 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("collector at http://127.0.0.1:" + std::to_string(port) +
                          "/services/collector takes batches again"),
            std::string::npos)
      << lines[1];
}

// Round-robin: healthy collectors take batches in turn (one each, then
// whichever has room, as several requests are out at once); a failing one
// is skipped, its batch goes to another; together they got every value once.
TEST_F(WsDelivery, RoundRobinTakesTurnsAndSkipsAFailingCollector) {
  auto &a = start_collector("", "", 0, "127.0.0.1");
  int port = a.port();
  auto &b = start_collector("", "", port, "127.0.0.2");
  auto &c = start_collector("", "", port, "127.0.0.3");
  ASSERT_EQ(b.port(), port);
  ASSERT_EQ(c.port(), port);
  ASSERT_EQ(
      configure_cluster(port, 3, [](fake::config_s &bl) { bl.add("BatchSize", 2).add("Balance", "Round-Robin"); }), 0);
  auto all = [&] {
    std::vector<int> v;
    for (auto *col : {&a, &b, &c})
      for (int x : delivered(*col)) v.push_back(x);
    std::sort(v.begin(), v.end());
    return v;
  };
  write_values(12);  // six batches
  EXPECT_GE(deliver(), 1);
  EXPECT_EQ(delivered(a).front(), 0);
  EXPECT_EQ(delivered(b).front(), 2);
  EXPECT_EQ(delivered(c).front(), 4);
  EXPECT_EQ(all(), upto(12));

  size_t b_before = delivered(b).size();
  b.answer({503});
  write_values(6, 12);  // three batches; b refuses its one, which goes to another
  EXPECT_GE(deliver(), 1);
  EXPECT_EQ(delivered(b).size(), b_before);
  EXPECT_EQ(all(), upto(18));
}

// At release each collector is tried until it fails once.
TEST_F(WsDelivery, ReleaseTurnsToTheNextCollector) {
  auto &second = start_collector("", "", 0, "127.0.0.2");
  ASSERT_EQ(configure_cluster(second.port(), 2, [](fake::config_s &b) { b.add("BatchSize", 5); }), 0);
  write_values(12);
  fake::shutdown_all();
  std::vector<int> got = delivered(second);  // several requests out at once: any order, each once
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(12));
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);  // the first's refusal
}

// Several blocks are independent writers: each registers under its own
// name, sends everything to its own collector, says its own name in its log
// lines and own values; one block's outage is not the other's.
TEST_F(WsDelivery, SeveralBlocksAreIndependentWriters) {
  auto &a = start_collector();
  auto &b = start_collector();
  ASSERT_EQ(configure_http(a.port(), [](fake::config_s &bl) { bl.add("BatchSize", 5); }), 0);
  ASSERT_EQ(configure_http(b.port(), [](fake::config_s &bl) { bl.add("BatchSize", 5).add("Name", "eu-west"); }), 0);
  auto &d = fake::daemon();
  ASSERT_EQ(d.write.size(), 2u);
  EXPECT_EQ(d.write[0].first.name, "write_vorlan");
  EXPECT_EQ(d.write[1].first.name, "write_vorlan/eu-west");
  EXPECT_EQ(d.flush[1].first.name, "write_vorlan/eu-west");
  ASSERT_EQ(d.complex_read.size(), 2u);
  EXPECT_EQ(d.complex_read[1].first.name, "write_vorlan/eu-west");
  auto *first = static_cast<plugin_config_t *>(fake::write_user_data("write_vorlan"));
  auto *second = static_cast<plugin_config_t *>(fake::write_user_data("write_vorlan/eu-west"));
  ASSERT_NE(first, second);

  auto ds = wv::gauge_ds();
  b.answer({503});
  for (int i = 0; i < 10; ++i) {
    wv::vl_s vl("swap", "", "swap", "used", {value_t{.gauge = static_cast<double>(i)}});
    for (const char *name : {"write_vorlan", "write_vorlan/eu-west"}) ASSERT_EQ(fake::write(name, ds.get(), vl.get()), 0);
  }
  while (write_vorlan::ws_deliver(first) == 0) {}
  while (write_vorlan::ws_deliver(second) == 0) {}
  EXPECT_EQ(delivered(a), upto(10));
  EXPECT_TRUE(delivered(b).empty()) << "its first batch waits for the retry, the second behind it";
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("write_vorlan plugin (block eu-west): collector at http://127.0.0.1:", 0), 0u) << errors[0];
  later();
  while (write_vorlan::ws_deliver(second) == 0) {}
  EXPECT_EQ(delivered(b), upto(10));

  std::map<std::string, int> instances;
  ASSERT_EQ(fake::call_read("write_vorlan"), 0);
  ASSERT_EQ(fake::call_read("write_vorlan/eu-west"), 0);
  for (const auto &v : d.dispatched) ++instances[v.plugin_instance()];
  EXPECT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances["1"], 24);
  EXPECT_EQ(instances["eu-west"], 24);
  EXPECT_EQ(ws_ledger_check(first), "");
  EXPECT_EQ(ws_ledger_check(second), "");

  // A name taken, or one that cannot name a plug-in instance, refuses the block.
  for (const char *name : {"eu-west", "a/b", "", "x y"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(configure_http(a.port(), [&](fake::config_s &bl) { bl.add("Name", name); }), -1);
    EXPECT_NE(fake::messages(LOG_ERR).back().find("invalid option \"Name\""), std::string::npos)
        << fake::messages(LOG_ERR).back();
  }
  EXPECT_EQ(d.write.size(), 2u);
  fake::shutdown_all();  // each block releases its own record (twice freed or used after free: the sanitizers say)
}

// The plug-in's own values, by the daemon's types; switched off, none.
TEST_F(WsDelivery, OwnValuesTellWhatWasSentQueuedAndDropped) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 5), 0);
  fake::set_time(1000);
  write_values(10);
  deliver();
  collector.answer({503});
  write_values(5, 10);
  deliver();
  fake::set_time(1012);
  ASSERT_EQ(fake::call_read("write_vorlan"), 0);
  std::map<std::string, double> got;
  for (const auto &v : fake::daemon().dispatched) {
    EXPECT_EQ(v.plugin(), "write_vorlan");
    EXPECT_EQ(v.plugin_instance(), "");
    got[v.type() + "/" + v.type_instance()] =
        v.type().rfind("total_", 0) == 0 ? static_cast<double>(v.values[0].derive) : v.values[0].gauge;
  }
  EXPECT_EQ(got.size(), 24u);
  EXPECT_EQ(got["total_events/sent"], 10);
  EXPECT_GT(got["total_bytes/sent"], 10 * 100);
  EXPECT_EQ(got["total_requests/delivered"], 2);
  EXPECT_EQ(got["total_requests/retried"], 1);
  EXPECT_EQ(got["queue_length/memory"], 1);
  EXPECT_GT(got["bytes/memory"], 0);
  EXPECT_EQ(got["queue_length/spool"], 0);
  EXPECT_EQ(got["total_events/dropped_queue_full"], 0);
  EXPECT_NEAR(got["duration/since_last_success"], 12, 0.01);
  EXPECT_GE(got["response_time/last_send"], 0);
  // Health: the collector refused something a moment ago, a batch waits.
  EXPECT_EQ(got["gauge/delivery_state"], 1);
  EXPECT_EQ(got["requests/in_flight"], 0);
  EXPECT_TRUE(got.count("duration/live_lag") && got.count("duration/backlog_age"));

  fake::reset();
  module_register();
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("ReportStats", false); }), 0);
  EXPECT_EQ(fake::call_read("write_vorlan"), -100) << "no read callback";
}

// --- The spool ---------------------------------------------------------------

class WsSpooling : public WsDelivery {
 protected:
  std::string spool() { return dir_ + "/spool"; }
  int configure_spooled(int port, const std::function<void(fake::config_s &)> &more = {}) {
    return configure_batches(port, 5, [&](fake::config_s &b) {
      b.add("SpoolDirectory", spool()).add("BufferSize", 8192).add("QueueLimit", 16384);
      if (more) more(b);
    });
  }
  uint64_t spooled() { return ws_spool_stats(delivery().spool.disk).events; }
};

// While the collector fails, sealed batches go to disk; when it is back they
// come back from it: every value once.
TEST_F(WsSpooling, AnOutageGoesToDiskAndComesBackInOrder) {
  int port = closed_port();
  ASSERT_EQ(configure_spooled(port), 0);
  write_values(5);
  deliver();  // the first failure
  for (int i = 1; i < 40; ++i) {
    write_values(5, i * 5);
    deliver();
  }
  EXPECT_EQ(spooled(), 200u) << "all of it on disk";
  EXPECT_LE(ws_waiting_in_memory(record()).bytes, 8192u);
  EXPECT_EQ(dropped(ws_reason_e::queue_full), 0u);
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(collector.port(), port);
  later();
  write_values(5, 200);
  deliver();
  // Until the collector takes a batch again a new one goes to disk too: the
  // spool's batches go out, several a request, each once.
  std::vector<int> got = delivered(collector);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(205));
  EXPECT_EQ(spooled(), 0u);
}

// Stopped during an outage, the daemon keeps what it held in the spool; the
// next start sends it, oldest first, behind the live batches it makes itself.
TEST_F(WsSpooling, WhatAStopLeftGoesOutAfterTheStart) {
  int port = closed_port();
  ASSERT_EQ(configure_spooled(port), 0);
  write_values(12);
  deliver();
  fake::shutdown_all();
  auto notices = fake::messages(LOG_NOTICE);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "write_vorlan plugin: spool directory " + spool() + " created");
  EXPECT_EQ(notices[1], "write_vorlan plugin: 12 events wait in the spool " + spool() + " for the next start");

  fake::reset();
  module_register();
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(configure_spooled(port), 0);
  EXPECT_EQ(spooled(), 12u);
  write_values(5, 12);
  deliver();
  // The new batch is live and goes first; what the stop left follows.
  std::vector<int> got = delivered(collector);
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 5), upto(17, 12));
  EXPECT_EQ(std::vector<int>(got.begin() + 5, got.end()), upto(12));
  EXPECT_EQ(spooled(), 0u);
  fake::shutdown_all();
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

// A directory the spool refuses refuses the block; so does a second block
// on the same directory.
TEST_F(WsSpooling, AnUnsafeOrSharedDirectoryRefusesTheBlock) {
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", "1").add("Token", "t").add("SpoolDirectory", dir_ + "/link");
  EXPECT_EQ(fake::configure("write_vorlan", block), -1);
  EXPECT_TRUE(fake::daemon().write.empty());
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  EXPECT_NE(fake::messages(LOG_ERR)[0].find(dir_ + "/link"), std::string::npos) << fake::messages(LOG_ERR)[0];

  ASSERT_EQ(configure_spooled(closed_port()), 0);
  fake::config_s second("Plugin", {"write_vorlan"});
  second.add("Server", "127.0.0.1").add("Port", "1").add("Token", "t").add("SpoolDirectory", spool());
  EXPECT_EQ(fake::configure("write_vorlan", second), -1);
  EXPECT_NE(fake::messages(LOG_ERR).back().find(spool()), std::string::npos) << fake::messages(LOG_ERR).back();
  EXPECT_EQ(fake::daemon().write.size(), 1u);
}

// At its limit the spool drops its oldest segment; the drop is counted.
TEST_F(WsSpooling, AFullSpoolDropsTheOldestAndCountsIt) {
  ASSERT_EQ(configure_spooled(closed_port(), [](fake::config_s &b) {
              b.add("SpoolLimit", static_cast<double>(WS_SPOOL_LIMIT_MIN)).add("BatchSize", 30);
            }),
            0);
  int n = 0;
  while (dropped(ws_reason_e::spool_full) == 0 && n < 200000) {
    write_values(30, n);
    n += 30;
    deliver();
  }
  // Every event is dropped (and counted), on disk, or in memory only (the
  // record the sender holds may have left the spool with its segment).
  EXPECT_GT(dropped(ws_reason_e::spool_full), 0u) << "n " << n << " spooled " << spooled() << " queue_full " << dropped(ws_reason_e::queue_full) << " memory " << ws_waiting_in_memory(record()).events << " live " << delivery().live.batches << " backlog " << delivery().backlog.batches << " spool_failures " << delivery().spool.failures;
  EXPECT_EQ(ws_ledger_check(record()), "");
  EXPECT_LE(ws_spool_stats(delivery().spool.disk).bytes, WS_SPOOL_LIMIT_MIN);
}

// Release: one attempt per batch, without back-off waits, all within the
// time-out; a hanging collector ends it, and the rest is counted as lost.
TEST_F(WsDelivery, ReleaseTriesEachBatchOnceWithinTheTimeout) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_batches(collector.port(), 5, [](fake::config_s &b) { b.add("Timeout", 1); }), 0);
  write_values(20);  // four batches, which release sends in one request
  collector.hang_after(0);  // it runs into the time-out
  write_vorlan::ws_clock = [] () noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  auto begin = std::chrono::steady_clock::now();
  fake::shutdown_all();
  auto took = std::chrono::steady_clock::now() - begin;
  collector.set_hang(false);
  EXPECT_EQ(collector.requests().size(), 1u);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("with status 28"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "write_vorlan plugin: 20 events buffered at shutdown could not be sent and are lost");
}

// The daemon releases its blocks one after another, yet they share one
// deadline: the largest Timeout from the first release. Each request here
// moves the clock 4 s on: the block released second (at +4) still sends
// within Timeout 5; the third (at +8) does not, though its own Timeout would
// have let it, counted from its own release.
TEST_F(WsDelivery, BlocksReleasedOneAfterAnotherShareOneDeadline) {
  static wv::http_collector_s *clocked = nullptr;
  auto &collector = start_collector();
  clocked = &collector;
  write_vorlan::ws_clock = []() noexcept { return 1000.0 + 4.0 * static_cast<double>(clocked->requests().size()); };
  std::vector<std::string> names;
  for (int timeout : {2, 5, 3}) {
    names.push_back("t" + std::to_string(timeout));
    ASSERT_EQ(configure_http(collector.port(), [&](fake::config_s &b) { b.add("Name", names.back()).add("Timeout", timeout); }), 0);
  }
  auto ds = wv::gauge_ds();
  for (const auto &name : names) {
    wv::vl_s vl("swap", "", "swap", "used");
    ASSERT_EQ(fake::write(("write_vorlan/" + name).c_str(), ds.get(), vl.get()), 0);
  }
  fake::shutdown_all();
  EXPECT_EQ(collector.requests().size(), 2u);
  EXPECT_EQ(fake::messages(LOG_ERR),
            std::vector<std::string>{"write_vorlan plugin (block t3): 1 events buffered at shutdown could not be sent and "
                                     "are lost"});
}

class WsSpoolFaults : public WsSpooling {
 protected:
  void SetUp() override {
    WsSpooling::SetUp();
    fs_dir = spool();
  }
  void TearDown() override {
    io_faults_reset();
    WsSpooling::TearDown();
  }
};

// When the collector is back, the line says what waits, the spool included.
TEST_F(WsSpoolFaults, TheRecoveryLineCountsWhatTheSpoolHolds) {
  int port = closed_port();
  ASSERT_EQ(configure_spooled(port), 0);
  for (int i = 0; i < 20; ++i) {
    write_values(5, i * 5);
    deliver();
  }
  ASSERT_EQ(spooled(), 100u);
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(collector.port(), port);
  later();
  deliver();
  std::vector<int> got = delivered(collector);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(100));
  auto notices = fake::messages(LOG_NOTICE);
  auto recovery = std::find_if(notices.begin(), notices.end(),
                               [](const std::string &l) { return l.find("takes batches again") != std::string::npos; });
  ASSERT_NE(recovery, notices.end());
  EXPECT_NE(recovery->find("; 20 batches (100 events) waiting go out now"), std::string::npos) << *recovery;
}

// A full disk costs neither what waits on it nor memory: new batches wait
// in memory (up to QueueLimit), the spool is tried again now and then, and
// takes them once the disk has room. The same when the sync says ENOSPC.
TEST_F(WsSpoolFaults, AFullDiskKeepsTheSpoolAndWaitsInMemory) {
  for (bool at_sync : {false, true}) {
    SCOPED_TRACE(at_sync ? "ENOSPC from fdatasync" : "ENOSPC from the write");
    fake::reset();
    module_register();
    io_faults_reset();
    std::string cmd = "rm -rf '" + spool() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    int port = closed_port();
    ASSERT_EQ(configure_spooled(port, [](fake::config_s &b) { b.add("QueueLimit", 1 << 20); }), 0);
    int n = 0;
    for (; n < 50; n += 5) {  // on disk before it fills
      write_values(5, n);
      deliver();
    }
    ASSERT_EQ(spooled(), 50u);
    if (at_sync) enospc_syncs = 1 << 20;
    else fs_quota = dir_bytes(spool());
    long writes_before = writes_seen;
    for (int turn = 0; turn < 100; ++turn, n += 5) {
      write_values(5, n);
      deliver();
      later(0.1);
    }
    EXPECT_EQ(spooled(), 50u) << "what was on disk stays";
    EXPECT_EQ(dropped(ws_reason_e::queue_full) + dropped(ws_reason_e::spool_full), 0u);
    EXPECT_EQ(waiting(), static_cast<size_t>(n - 50));
    EXPECT_LT(writes_seen - writes_before, 40) << "the spool is tried now and then, not at every turn";
    EXPECT_EQ(ws_ledger_check(record()), "");
    io_faults_reset();
    later(60);
    write_values(5, n);
    n += 5;
    deliver();
    EXPECT_EQ(spooled(), static_cast<uint64_t>(n)) << "the disk has room: everything goes to it";
    auto &collector = start_collector("", "", port);
    ASSERT_EQ(collector.port(), port);
    later(60);
    deliver();
    std::vector<int> got = delivered(collector);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, upto(n));
    EXPECT_EQ(ws_ledger_check(record()), "");
  }
}

// A spool that cannot be written while a send hangs: the batch in flight is
// not counted as dropped (it is still being sent), and the spool is not
// hammered.
TEST_F(WsSpoolFaults, AFailingSpoolDoesNotCountTheBatchInFlight) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_spooled(collector.port(), [](fake::config_s &b) { b.add("Timeout", 2); }), 0);
  write_vorlan::ws_clock = [] () noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  eio_writes = 1 << 20;
  collector.hang_after(0);
  write_values(5);
  long writes_before = writes_seen;
  deliver();  // hangs for the time-out, spilling (and failing) meanwhile
  collector.set_hang(false);
  EXPECT_EQ(ws_dropped_total(record()->ledger), 0u);
  EXPECT_LT(writes_seen - writes_before, 10);
  EXPECT_EQ(waiting(), 5u);
  EXPECT_EQ(ws_ledger_check(record()), "");
  eio_writes = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the first back-off, on the real clock
  deliver();
  EXPECT_EQ(waiting(), 0u);  // (the collector took the hung request too, after the sender gave up on it)
  EXPECT_EQ(ws_ledger_check(record()), "");
}

// Stopped during an outage while the spool is at its limit (which drops
// the oldest segment, the batch being retried among them): every event is
// in the spool or counted, and the next start delivers what the spool holds.
TEST_F(WsSpoolFaults, AStopWithAFullSpoolLosesNothingUncounted) {
  uint64_t segment = ws_spool_segment_size;
  ws_spool_segment_size = 64 << 10;
  int port = closed_port();
  auto options = [](fake::config_s &b) {
    b.add("SpoolLimit", static_cast<double>(WS_SPOOL_LIMIT_MIN)).add("BatchSize", 30);
  };
  ASSERT_EQ(configure_spooled(port, options), 0);
  int n = 0;
  while (dropped(ws_reason_e::spool_full) < 3000 && n < 200000) {
    write_values(30, n);
    n += 30;
    deliver();
    EXPECT_EQ(ws_ledger_check(record()), "");
  }
  ws_delivery_stop(record());  // what the daemon does at shutdown
  EXPECT_EQ(ws_ledger_check(record()), "");
  EXPECT_EQ(dropped(ws_reason_e::shutdown), 0u);
  uint64_t dropped_before = ws_dropped_total(record()->ledger);
  fake::shutdown_all();
  fake::reset();
  module_register();
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(collector.port(), port);
  ASSERT_EQ(configure_spooled(port, options), 0);
  deliver();
  std::vector<int> got = delivered(collector);
  EXPECT_EQ(got.size() + dropped_before, static_cast<size_t>(n));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "each once";
  EXPECT_EQ(got.back(), n - 1) << "the newest are kept";
  ws_spool_segment_size = segment;
}

// At shutdown the budget (Timeout from the stop) does not cut short a send
// whose body is out: a slow collector that takes it answers later, and the
// batch is not kept for the next start, which would send it again.
TEST_F(WsSpoolFaults, AStopDoesNotCutShortASendTheCollectorMayHaveTaken) {
  auto &collector = start_collector();
  auto options = [](fake::config_s &b) { b.add("Timeout", 2); };
  ASSERT_EQ(configure_spooled(collector.port(), options), 0);
  write_vorlan::ws_clock = [] () noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  collector.delay(std::chrono::milliseconds(800));
  write_values(20);  // four batches: the third answers after the budget is over
  auto begin = std::chrono::steady_clock::now();
  fake::shutdown_all();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << "within Timeout, and the answer of a batch already sent";
  collector.delay(std::chrono::milliseconds(0));
  fake::reset();
  module_register();
  ASSERT_EQ(configure_spooled(collector.port(), options), 0);
  deliver();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // any answer still on its way lands
  EXPECT_EQ(delivered(collector), upto(20)) << "every value once";
}

// Pieces of a batch from the spool that the collector took before a stop
// are not sent again after the start.
TEST_F(WsSpoolFaults, DeliveredPiecesOfASpooledBatchAreNotSentAgain) {
  int port = closed_port();
  ASSERT_EQ(configure_spooled(port, [](fake::config_s &b) { b.add("BatchSize", 16); }), 0);
  write_values(16);
  deliver();
  fake::shutdown_all();  // the batch waits in the spool
  fake::reset();
  module_register();
  auto &collector = start_collector("", "", port);
  ASSERT_EQ(collector.port(), port);
  ASSERT_EQ(configure_spooled(port, [](fake::config_s &b) { b.add("BatchSize", 16); }), 0);
  ASSERT_EQ(spooled(), 16u);
  collector.answer({413, 413, 413, 413, 200, 503});  // halves down to one event, which goes; then an outage
  deliver();
  EXPECT_EQ(delivered(collector), upto(1));
  collector.answer({503, 503, 503});  // and at shutdown
  fake::shutdown_all();
  fake::reset();
  module_register();
  collector.answer({});
  ASSERT_EQ(configure_spooled(port, [](fake::config_s &b) { b.add("BatchSize", 16); }), 0);
  EXPECT_EQ(spooled(), 15u);
  deliver();
  EXPECT_EQ(delivered(collector), upto(16)) << "the first event once, then the rest";
}

}  // namespace
