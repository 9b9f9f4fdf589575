// End to end, delivery: the real daemon with write_vorlan against the local
// collector while the collector is down, hangs, asks to wait, refuses a
// body's size, one of its events, or the token; a queue too small for an
// outage; and a stop in the middle of one. Numbered values go in through
// the unixsock plug-in; what arrives, and what the daemon logs, is counted.

#include <unistd.h>

#include <fstream>
#include <regex>

#include "events.h"
#include "harness.h"

using namespace e2e;

namespace {

using DeliveryEndToEnd = work_dir_test;

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The lines the plug-in logged (the daemon logs to its standard error).
std::vector<std::string> plugin_lines(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("write_vorlan plugin") != std::string::npos || line.find("write vorlan plugin") != std::string::npos)
      out.push_back(line);
  return out;
}

// One write thread, so that the value lists reach write_vorlan in the
// order they were dispatched; only the numbered values go out.
std::string ordered_writer(daemon_s &d, const collector_s &col, const std::string &extra) {
  return "WriteThreads 1\n" + unixsock_block(d) + write_vorlan_http(col, extra);
}

// Two minutes of 503: dozens of batches wait; the collector sees one
// attempt per back-off step, not one per value list or batch; the log says
// it in a few lines; afterwards every value arrives once, the new ones
// before the rest of the backlog.
TEST_F(DeliveryEndToEnd, TwoMinuteOutageKeepsEveryValueInOrderWithFewAttemptsAndLines) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-out"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(
      d.start(dir, "e2e-out", ordered_writer(d, col, "  BufferSize 4096\n  RetryMaxDelay 8\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 5; }, 30s)) << d.log() << feeder.error();

  long before = col.stats()["requests"].get<long>();
  size_t lines_before = plugin_lines(d.log()).size();
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=120"));
  long at_start = feeder.last();
  std::this_thread::sleep_for(120s);
  long at_end = feeder.last();
  long attempts = col.stats()["answered"].get<long>();
  EXPECT_GE(attempts, 5);
  EXPECT_LE(attempts, 45) << "one attempt per back-off step (about 4 s apart), not per value list";
  EXPECT_GE(at_end - at_start, 1000) << "values kept coming";

  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= at_end; }, 30s)) << "no recovery after the outage";
  long last = feeder.stop();
  EXPECT_EQ(feeder.error(), "");
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "") << "every value arrives once";
  // Live first: the values handed over after the return went out before
  // the outage's backlog was through.
  std::vector<long> order = seq_order(events);
  auto first_new = std::find_if(order.begin(), order.end(), [&](long v) { return v > at_end; });
  auto last_old = std::find_if(order.rbegin(), order.rend(), [&](long v) { return v <= at_end && v > at_start; });
  ASSERT_TRUE(first_new != order.end() && last_old != order.rend());
  EXPECT_LT(first_new - order.begin(), order.rend() - last_old - 1) << "a new value before the last of the backlog";
  // Dozens of batches went out after the outage.
  EXPECT_GE(col.stats()["accepted_requests"].get<long>() - before, 24);

  auto lines = plugin_lines(d.log());
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines_before));
  EXPECT_LT(lines.size(), 12u) << d.log();
  ASSERT_GE(lines.size(), 3u) << d.log();
  EXPECT_TRUE(contains(lines[0], "answered HTTP 503")) << lines[0];
  EXPECT_TRUE(std::regex_search(d.log(), std::regex("failing for 6[0-9] s: [0-9]+ attempts, [0-9]+ batches"))) << d.log();
  EXPECT_TRUE(contains(d.log(), "takes batches again after 1")) << d.log();
}

// StrictOrder: the order before lanes, for a collector that needs it. After
// an outage every value arrives once and in the order it was handed over,
// one request at a time.
TEST_F(DeliveryEndToEnd, StrictOrderKeepsEveryValueInOrder) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-strict"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(
      dir, "e2e-strict", ordered_writer(d, col, "  BufferSize 4096\n  RetryMaxDelay 2\n  StrictOrder true\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 5; }, 30s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=15"));
  std::this_thread::sleep_for(15s);
  long mark = feeder.last();
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 30s)) << "no recovery after the outage";
  long last = feeder.stop();
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= last; }, 20s));
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "") << "every value arrives once";
  std::vector<long> order = seq_order(events);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in order";
}

// While the collector holds every request for 30 s, another writer of the
// daemon (csv) keeps its pace: write_vorlan never keeps a write thread.
TEST_F(DeliveryEndToEnd, HangingCollectorDoesNotSlowTheOtherWriters) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-hang30"));
  daemon_s d;
  const std::string csv_dir = dir + "/csv";
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-hang30",
                                  "WriteThreads 1\nLoadPlugin csv\n<Plugin csv>\n  DataDir \"" + csv_dir +
                                      "\"\n</Plugin>\n" + unixsock_block(d) + write_vorlan_http(col)));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 3; }, 30s)) << d.log() << feeder.error();

  // Lines the csv writer has written for the numbered values.
  auto csv_lines = [&] {
    long n = 0;
    std::error_code ec;
    for (const auto &f : std::filesystem::recursive_directory_iterator(csv_dir, ec))
      if (f.path().filename().string().rfind("gauge-", 0) == 0) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) ++n;
      }
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(col.control("hang?seconds=30"));
  std::vector<long> counts;
  for (int i = 0; i < 6; ++i) {
    counts.push_back(csv_lines());
    std::this_thread::sleep_for(5s);
  }
  counts.push_back(csv_lines());
  for (size_t i = 1; i < counts.size(); ++i)
    EXPECT_GE(counts[i] - counts[i - 1], 35) << "csv wrote " << counts[i] - counts[i - 1] << " lines in 5 s of the hang";
  EXPECT_GE(col.stats()["hung"].get<long>(), 2);
  EXPECT_LT(feeder.max_latency(), 500ms) << "dispatching never waited";

  long mark = feeder.last();
  // Within the longest back-off (RetryMaxDelay, 30 s) and a moment more.
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 45s)) << "no recovery after the hang";
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(check_sequence(col.events(), last), "") << "nothing lost";
}

// 429 with Retry-After: 5: nothing for five seconds, then everything.
TEST_F(DeliveryEndToEnd, RetryAfterIsFollowed) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-429"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-429", unixsock_block(d) + write_vorlan_http(col)));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 3; }, 30s)) << d.log() << feeder.error();

  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=429&count=1&retry_after=5"));
  ASSERT_TRUE(wait_until([&] { return col.stats()["answered"].get<long>() == 1; }, 10s));
  auto told = std::chrono::steady_clock::now();
  long requests = col.stats()["requests"].get<long>();
  ASSERT_TRUE(wait_until([&] { return col.stats()["requests"].get<long>() > requests; }, 15s));
  auto waited = std::chrono::steady_clock::now() - told;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 7s);

  long mark = feeder.last();
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s));
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(check_sequence(col.events(), last), "");
}

// 413 above a body size: every event still arrives, in smaller requests.
TEST_F(DeliveryEndToEnd, TooLargeBodiesArriveInSmallerRequests) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-413"));
  ASSERT_NO_FATAL_FAILURE(col.control("limit?bytes=1500"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-413", unixsock_block(d) + write_vorlan_http(col, "  PostTimeout 3\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 20ms);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 200; }, 60s)) << d.log() << feeder.error();
  long last = feeder.stop();
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= last; }, 20s));
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(check_sequence(col.events(), last), "");
  EXPECT_GT(col.stats()["too_large"].get<long>(), 0);
  for (const auto &req : col.requests()) {
    if (req["status"] == 200) {
      EXPECT_LE(req["body"].get<std::string>().size(), 1500u);
    }
  }
  EXPECT_FALSE(contains(d.log(), "dropped")) << d.log();
}

// 400 for a batch that holds one marked event: only that event is missing,
// and the log names it.
TEST_F(DeliveryEndToEnd, BadRequestDropsOnlyTheRefusedEvent) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-400"));
  ASSERT_NO_FATAL_FAILURE(col.control("reject?text=%22_value%22%3A%2017%2C"));  // "_value": 17,
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-400", unixsock_block(d) + write_vorlan_http(col, "  PostTimeout 3\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 50ms);
  ASSERT_TRUE(wait_until([&] { return seq_top(col) >= 40; }, 30s)) << d.log() << feeder.error();
  long last = feeder.stop();
  ASSERT_TRUE(seq_quiet(col, last, 20s));
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(check_sequence(col.events(), last), " 17 missing;");
  EXPECT_TRUE(contains(d.log(), "refused an event with HTTP 400, dropped: e2eseq.gauge: ")) << d.log();
}

// The token refused for 20 s, then taken again: nothing is lost.
TEST_F(DeliveryEndToEnd, RefusedTokenLosesNothing) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-401"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-401", unixsock_block(d) + write_vorlan_http(col, "  RetryMaxDelay 4\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 3; }, 30s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("token?refuse=1"));
  EXPECT_TRUE(d.wait_log("refused the token with HTTP 401", 10s)) << d.log();
  std::this_thread::sleep_for(20s);
  ASSERT_NO_FATAL_FAILURE(col.control("token?refuse=0"));
  long mark = feeder.last();
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s)) << "no recovery";
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(check_sequence(col.events(), last), "");
  EXPECT_LE(col.stats()["token_refused"].get<long>(), 8) << "the refused token is retried at the cap";
}

// A queue far too small for the outage: the oldest batches go, the log
// counts exactly what went, and the daemon's memory stays put although
// megabytes of events come in.
TEST_F(DeliveryEndToEnd, SmallQueueDropsTheOldestCountsThemAndBoundsMemory) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-full"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(
      dir, "e2e-full",
      ordered_writer(d, col, "  BufferSize 8192\n  QueueLimit 65536\n  RetryMaxDelay 2\n  ReportStats false\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 0ms);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 1000; }, 30s)) << d.log() << feeder.error();
  long rss_before = rss_kb(d.pid());

  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=15"));
  long at_start = feeder.last();
  std::this_thread::sleep_for(14s);
  long rss_during = rss_kb(d.pid());
  long flooded = feeder.last() - at_start;
  ASSERT_TRUE(wait_until([&] { return contains(d.log(), "events were dropped during the outage"); }, 30s)) << d.log();
  long last = feeder.stop();
  ASSERT_TRUE(seq_quiet(col, last, 30s));
  EXPECT_EQ(d.stop(), 0) << d.log();

  // Some 250 bytes an event: without the bound the queue would hold this.
  EXPECT_GE(flooded * 250 / 1024, 8 * 1024) << "the flood was too small to show the bound";
  EXPECT_LT(rss_during - rss_before, 4 * 1024) << "kB; " << flooded << " values came in";
  // Each drop is counted in exactly one line: during, after or at the end
  // of the outage, or at the stop.
  long dropped = 0;
  std::string log = d.log();
  const std::regex count("([0-9]+) events (were )?dropped");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
    dropped += std::stol((*it)[1]);
  std::vector<json> events = col.events();
  std::vector<long> order = seq_order(events);
  EXPECT_EQ(static_cast<long>(order.size()) + dropped, last) << "every value arrived or was counted";
  EXPECT_EQ(first_duplicate(events), "");
}

// SIGTERM while the collector hangs: the daemon is gone within Timeout and
// two seconds, and says how many events it lost.
TEST_F(DeliveryEndToEnd, StopDuringAnOutageIsBoundedAndCountsTheLoss) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-term"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-term", unixsock_block(d) + write_vorlan_http(col, "  Timeout 3\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 3; }, 30s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("hang?seconds=60"));
  EXPECT_TRUE(d.wait_log("with status 28: ", 15s)) << d.log();
  std::this_thread::sleep_for(2s);
  feeder.stop();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(), 0) << d.log();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 5s);
  std::smatch m;
  std::string log = d.log();
  EXPECT_TRUE(std::regex_search(log, m, std::regex("[1-9][0-9]* events buffered at shutdown could not be sent and are lost")))
      << log;
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
}

// SIGTERM with several blocks whose batches go out at the stop, to a
// collector that holds every request: the daemon releases the blocks one
// after another, and each release's last send would wait a Timeout of its
// own. One deadline for all: the daemon is gone within one Timeout and a
// little, and says what the blocks that found it passed lost.
TEST_F(DeliveryEndToEnd, StopWithSeveralBlocksIsBoundedByOneTimeout) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-blocks"));
  // PostTimeout 60: nothing is sealed before the stop, which sends it all.
  std::string blocks = "<LoadPlugin write_vorlan>\n  FlushInterval 1\n</LoadPlugin>\n";
  for (int i = 1; i <= 4; ++i)
    blocks += "<Plugin write_vorlan>\n  Name \"b" + std::to_string(i) + "\"\n  Server \"127.0.0.1\"\n  Port \"" +
              std::to_string(col.http_port) + "\"\n  Token \"" + col.token +
              "\"\n  SSL false\n  PostTimeout 60\n  Timeout 2\n  ReportStats false\n</Plugin>\n";
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-blocks-term", unixsock_block(d) + blocks));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return feeder.last() >= 10; }, 30s)) << d.log() << feeder.error();
  feeder.stop();
  ASSERT_NO_FATAL_FAILURE(col.control("hang?seconds=60"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(), 0) << d.log();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 3500ms) << "Timeout 2 for all four blocks, and a little";
  std::string log = d.log();
  for (int i = 2; i <= 4; ++i)
    EXPECT_TRUE(contains(log, "(block b" + std::to_string(i) + "): ")) << log;
  EXPECT_TRUE(contains(log, "buffered at shutdown could not be sent and are lost")) << log;
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
}

}  // namespace
