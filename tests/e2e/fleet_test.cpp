// End to end, at fleet scale: the real daemon with write_vorlan sending to
// a cluster of two local collectors (127.0.0.1 and 127.0.0.2 on one port)
// with failover and round-robin; gzip bodies; and the plug-in's own values
// through an outage.

#include <filesystem>
#include <set>

#include "events.h"
#include "harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using FleetEndToEnd = work_dir_test;

// A collector at `address`, on `port` (0: any), in a directory of its own.
void start_at(collector_s &c, const std::string &dir, const std::string &name, const std::string &address, int port) {
  std::string own = dir + "/" + name;
  fs::create_directories(own);
  c.start(own, "e2e-token-fleet", {"--listen", address, "--port", std::to_string(port)});
}

std::string cluster_writer(daemon_s &d, int port, const std::string &extra) {
  return unixsock_block(d) +
         "<LoadPlugin write_vorlan>\n  FlushInterval 1\n</LoadPlugin>\n"
         "<Plugin write_vorlan>\n"
         "  Server \"127.0.0.1\" \"127.0.0.2\"\n"
         "  Port \"" + std::to_string(port) + "\"\n"
         "  Token \"e2e-token-fleet\"\n"
         "  SSL false\n  PostTimeout 1\n  Timeout 2\n  RetryMaxDelay 3\n  ReportStats false\n" +
         extra + "</Plugin>\n";
}

std::vector<json> all_events(std::vector<collector_s *> cols) {
  std::vector<json> out;
  for (auto *c : cols) {
    auto e = c->events();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

long seq_count(collector_s &c) { return static_cast<long>(named(c.events(), "e2eseq.gauge").size()); }

// Failover: everything goes to the first; stopped, every later batch goes
// to the second within a time-out; started again, the first takes over once
// its back-off is over. Every value arrives once, across the three.
TEST_F(FleetEndToEnd, FailoverMovesToTheSecondCollectorAndBack) {
  collector_s first, second, again;
  ASSERT_NO_FATAL_FAILURE(start_at(first, dir, "first", "127.0.0.1", 0));
  ASSERT_NO_FATAL_FAILURE(start_at(second, dir, "second", "127.0.0.2", first.http_port));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-failover", cluster_writer(d, first.http_port, "")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(first) >= 10; }, 30s)) << d.log() << feeder.error();
  EXPECT_EQ(seq_count(second), 0) << "failover: the first takes everything";

  first.stop();
  long at_stop = feeder.last();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return seq_top(second) > at_stop; }, 15s)) << d.log();
  // PostTimeout (1 s) for the batch to be due, then one failed attempt at
  // most a time-out (2 s) long: the next batch is with the second.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);

  ASSERT_NO_FATAL_FAILURE(start_at(again, dir, "again", "127.0.0.1", first.http_port));
  long at_restart = feeder.last();
  ASSERT_TRUE(wait_until([&] { return seq_top(again) > at_restart; }, 20s)) << "the first is not used again\n"
                                                                              << d.log();
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = all_events({&first, &second, &again});
  EXPECT_EQ(check_sequence(events, last), "") << "every value once, across the collectors";
  EXPECT_EQ(first_duplicate(events), "");
}

// Round-robin: both collectors take batches; together, every value once.
TEST_F(FleetEndToEnd, RoundRobinSpreadsTheBatches) {
  collector_s a, b;
  ASSERT_NO_FATAL_FAILURE(start_at(a, dir, "a", "127.0.0.1", 0));
  ASSERT_NO_FATAL_FAILURE(start_at(b, dir, "b", "127.0.0.2", a.http_port));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-rr", cluster_writer(d, a.http_port, "  Balance \"round-robin\"\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 20ms);
  ASSERT_TRUE(wait_until([&] { return seq_count(a) >= 50 && seq_count(b) >= 50; }, 30s)) << d.log();
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  long requests_a = a.stats()["accepted_requests"].get<long>(), requests_b = b.stats()["accepted_requests"].get<long>();
  EXPECT_LE(std::abs(requests_a - requests_b), 2) << "in turn: " << requests_a << " and " << requests_b;
  std::vector<json> events = all_events({&a, &b});
  EXPECT_EQ(check_sequence(events, last), "");
  EXPECT_EQ(first_duplicate(events), "");
}

// Compress: every body arrives gzipped and is, inflated, the events back to
// back with nothing between them; every value once.
TEST_F(FleetEndToEnd, CompressedBodiesCarryEveryEvent) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-gzip"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-gzip",
                                  load_plugins({"cpu", "memory", "load", "interface", "df"}) + unixsock_block(d) +
                                      write_vorlan_http(col, "  Compress true\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 10ms);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 500; }, 30s)) << d.log() << feeder.error();
  long last = feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();
  json st = col.stats();
  EXPECT_EQ(st["gzip_requests"], st["requests"]);
  EXPECT_EQ(st["rejected"], 0);
  EXPECT_GT(st["bytes_decoded"].get<double>(), 5 * st["bytes_received"].get<double>()) << st.dump();
  for (const auto &req : col.requests()) {
    EXPECT_EQ(req["content_encoding"], "gzip");
    EXPECT_EQ(req["padding"], 0);
  }
  EXPECT_EQ(check_sequence(col.events(), last), "");
}

// The plug-in's own values arrive like any other plug-in's; those read
// during an outage arrive after it and show the queue growing, and those
// a few seconds after the return show it drained (the backlog goes at the
// collector's pace, which starts with ten seconds' worth at once).
TEST_F(FleetEndToEnd, OwnValuesShowTheQueueGrowAndDrain) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-own"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(
      d.start(dir, "e2e-own", unixsock_block(d) + write_vorlan_http(col, "  RetryMaxDelay 2\n  BufferSize 8192\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 10ms);
  auto queued = [&] { return named(col.events(), "write_vorlan.queue_length.memory"); };
  ASSERT_TRUE(wait_until([&] { return queued().size() >= 2; }, 30s)) << d.log();
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=8"));
  double outage_from = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::this_thread::sleep_for(8s);
  long mark = feeder.last();
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s));
  double drained = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::this_thread::sleep_for(6s);
  feeder.stop();
  EXPECT_EQ(d.stop(), 0) << d.log();

  std::vector<std::pair<double, double>> during, after;  // (time, batches waiting)
  for (const auto &ev : queued()) {
    double t = ev["time"].get<double>(), v = ev["fields"]["_value"].get<double>();
    if (t > outage_from + 1 && t < outage_from + 7) during.emplace_back(t, v);
    if (t > drained + 0.5) after.emplace_back(t, v);
  }
  std::sort(during.begin(), during.end());
  std::sort(after.begin(), after.end());
  ASSERT_GE(during.size(), 3u);
  EXPECT_GT(during.back().second, during.front().second) << "the queue grows during the outage";
  EXPECT_GE(during.back().second, 5);
  ASSERT_FALSE(after.empty());
  EXPECT_LE(after.back().second, 2) << "and drains after it";
  std::set<std::string> names = {};
  for (const auto &ev : of_type(col.events(), "write_vorlan")) names.insert(ev["fields"]["metric_name"]);
  for (const char *n : {"write_vorlan.total_events.sent", "write_vorlan.total_requests.retried",
                        "write_vorlan.duration.since_last_success.seconds", "write_vorlan.bytes.memory"})
    EXPECT_TRUE(names.count(n)) << n;
}

// Two <Plugin write_vorlan> blocks are two writers: the same data goes to
// two destinations, each block with its own values (a plug-in instance
// each). The daemon used to crash here: the second block replaced the
// first's writer, whose own-values callback then read freed memory.
TEST_F(FleetEndToEnd, TwoBlocksSendTheSameDataToTwoDestinations) {
  collector_s a, b;
  ASSERT_NO_FATAL_FAILURE(start_at(a, dir, "a", "127.0.0.1", 0));
  ASSERT_NO_FATAL_FAILURE(start_at(b, dir, "b", "127.0.0.1", 0));
  auto block = [](const collector_s &c, const std::string &extra) {
    return "<Plugin write_vorlan>\n  Server \"127.0.0.1\"\n  Port \"" + std::to_string(c.http_port) +
           "\"\n  Token \"e2e-token-fleet\"\n  SSL false\n  PostTimeout 1\n  Timeout 2\n" + extra + "</Plugin>\n";
  };
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-blocks",
                                  unixsock_block(d) + "<LoadPlugin write_vorlan>\n  FlushInterval 1\n</LoadPlugin>\n" +
                                      block(a, "") + block(b, "  Name \"copy\"\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 20ms);
  ASSERT_TRUE(wait_until([&] { return seq_count(a) >= 100 && seq_count(b) >= 100; }, 30s)) << d.log();
  std::this_thread::sleep_for(3s);  // a few reads of the own values of both blocks
  long last = feeder.stop();
  EXPECT_TRUE(d.running()) << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_FALSE(contains(d.log(), "already exists")) << d.log();
  for (collector_s *c : {&a, &b}) {
    EXPECT_EQ(check_sequence(c->events(), last), "") << "every value once at each destination";
    EXPECT_EQ(first_duplicate(c->events()), "");
  }
  // The default naming puts the instance in the name: write_vorlan.<instance>.total_events.sent.
  std::set<std::string> blocks;
  for (const auto &ev : of_type(a.events(), "write_vorlan")) {
    std::string name = ev["fields"]["metric_name"];
    if (name.ends_with(".total_events.sent")) blocks.insert(name);
  }
  EXPECT_EQ(blocks, (std::set<std::string>{"write_vorlan.1.total_events.sent", "write_vorlan.copy.total_events.sent"}));
}

}  // namespace
