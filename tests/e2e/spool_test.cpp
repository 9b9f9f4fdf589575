// End to end, the spool: the real daemon with write_vorlan and a spool
// directory while the collector is away; stopped with SIGTERM or killed with
// SIGKILL in the middle of it and started again; a spool at its limit; a
// spool on a file system that is full.

#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>

#include "events.h"
#include "harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using SpoolEndToEnd = work_dir_test;

// One write thread (the order the values were dispatched in), a queue
// small enough that the outage reaches the disk, and the spool.
std::string spooled_writer(daemon_s &d, const collector_s &col, const std::string &spool, const std::string &extra = {}) {
  return "WriteThreads 1\n" + unixsock_block(d) +
         write_vorlan_http(col, "  SpoolDirectory \"" + spool + "\"\n  BufferSize 8192\n  QueueLimit 16384\n"
                                "  RetryMaxDelay 2\n  ReportStats false\n" + extra);
}

// Every event the drops counted in the log.
long dropped_in(const std::string &log) {
  long dropped = 0;
  const std::regex count("([0-9]+) events (were )?dropped");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
    dropped += std::stol((*it)[1]);
  return dropped;
}

// The collector goes away; values keep coming and go to disk; the daemon
// is stopped, or killed, and started again while the collector is still
// away; the collector comes back. With SIGTERM every value arrives once;
// with SIGKILL every value handed over more than a second before the kill
// arrives, and nothing twice but at most one batch in flight (during the
// outage one request at a time is out).
void outage_across_a_restart(const std::string &dir, int sig) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-spool"));
  const std::string spool = dir + "/spool";
  seq_feeder_s feeder;
  long sure = 0;  // the last value handed over a second before the kill
  {
    daemon_s d;
    ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-spool", spooled_writer(d, col, spool)));
    feeder.start(d.unixsock_path, d.host, 20ms);
    ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 10; }, 30s)) << d.log() << feeder.error();
    ASSERT_NO_FATAL_FAILURE(col.control("refuse?seconds=30"));
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(d.wait_log("failed to connect to", 5s)) << d.log();
    sure = feeder.last();
    std::this_thread::sleep_for(1s);
    if (sig == SIGTERM) {
      feeder.stop();
      sure = feeder.last();
      EXPECT_EQ(d.stop(), 0) << d.log();
      EXPECT_TRUE(contains(d.log(), "events wait in the spool " + spool + " for the next start")) << d.log();
      EXPECT_FALSE(contains(d.log(), "are lost")) << d.log();
    } else {
      kill(d.pid(), SIGKILL);
      feeder.stop();
      d.wait_exit(5s);
    }
  }
  EXPECT_FALSE(fs::is_empty(spool));
  daemon_s again;
  ASSERT_NO_FATAL_FAILURE(again.start(dir, "e2e-spool", spooled_writer(again, col, spool)));
  feeder.start(again.unixsock_path, again.host, 20ms);
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));  // the collector is back
  long mark = sig == SIGTERM ? feeder.last() : sure;  // after a kill, what was handed over before it
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 40s)) << again.log();
  long last = feeder.stop();
  if (sig == SIGTERM) ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= last; }, 20s));
  else ASSERT_TRUE(seq_quiet(col, last, 60s)) << again.log();  // what memory held at the kill may be lost
  EXPECT_EQ(again.stop(), 0) << again.log();

  std::vector<json> events = col.events();
  std::vector<long> order = seq_order(events);
  if (sig == SIGTERM) {
    EXPECT_EQ(check_sequence(events, last), "") << "every value once";
    return;
  }
  std::map<long, int> seen;
  for (long v : order) ++seen[v];
  std::vector<long> twice, missing;
  for (long k = 1; k <= sure; ++k)
    if (!seen.count(k)) missing.push_back(k);
  for (const auto &[k, n] : seen)
    if (n > 1) twice.push_back(k);
  EXPECT_TRUE(missing.empty()) << missing.size() << " values handed over before the kill are missing, first "
                               << (missing.empty() ? 0 : missing.front());
  // A batch holds some 30 of these events (8 KiB).
  EXPECT_LE(twice.size(), 40u) << "more than one batch arrived twice";
  if (!twice.empty()) {
    EXPECT_LE(twice.back() - twice.front(), 60) << "duplicates from more than one batch";
  }
  EXPECT_FALSE(contains(again.log(), "are lost")) << again.log();
}

TEST_F(SpoolEndToEnd, SigtermDuringAnOutageLosesNothing) { outage_across_a_restart(dir, SIGTERM); }

TEST_F(SpoolEndToEnd, SigkillDuringAnOutageKeepsWhatWasHandedOver) { outage_across_a_restart(dir, SIGKILL); }

// A spool at its limit drops its oldest segment, and the log counts every
// event that went.
TEST_F(SpoolEndToEnd, FullSpoolDropsTheOldestAndCountsThem) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-spoolfull"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-spoolfull", spooled_writer(d, col, dir + "/spool", "  SpoolLimit 8388608\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 0ms);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 100; }, 30s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=60"));
  // 8 MiB of some 270-byte events: about 31,000 of them (more when the
  // daemon's writers outrun the sender now and then on a busy machine, and
  // the queue drops some: counted as well).
  ASSERT_TRUE(d.wait_log("the spool is full", 50s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
  ASSERT_TRUE(d.wait_log("events were dropped during the outage", 30s)) << d.log();
  long last = feeder.stop();
  ASSERT_TRUE(seq_quiet(col, last, 60s));
  EXPECT_EQ(d.stop(), 0) << d.log();
  long dropped = dropped_in(d.log());
  std::vector<json> events = col.events();
  std::vector<long> order = seq_order(events);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<long>(order.size()) + dropped, last) << "every value arrived or was counted";
  EXPECT_EQ(first_duplicate(events), "");
}

// A spool on a small file system that fills up during an outage: what is on
// disk stays, newer batches wait in memory (QueueLimit), the spool is tried
// again now and then, and when the collector is back every value arrives,
// once. (It used to delete the spool's oldest segment to make room, and
// drop the batch anyway.)
TEST_F(SpoolEndToEnd, FullFileSystemKeepsTheSpoolAndWaitsInMemory) {
  const std::string mnt = dir + "/small";
  fs::create_directories(mnt);
  if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct unmount_s {
    std::string path;
    ~unmount_s() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-enospc"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-enospc",
                                  "WriteThreads 1\n" + unixsock_block(d) +
                                      write_vorlan_http(col, "  SpoolDirectory \"" + mnt + "/spool\"\n  BufferSize 8192\n"
                                                             "  QueueLimit 16777216\n  RetryMaxDelay 2\n"
                                                             "  ReportStats false\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 2ms);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 100; }, 30s)) << d.log() << feeder.error();
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=120"));
  ASSERT_TRUE(d.wait_log("No space left on device", 60s)) << d.log();
  std::this_thread::sleep_for(3s);  // more waits in memory
  EXPECT_TRUE(d.running());
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
  ASSERT_TRUE(d.wait_log("takes batches again", 30s)) << d.log();
  long last = feeder.stop();
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= last; }, 60s)) << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "") << "every value once";
  EXPECT_EQ(dropped_in(d.log()), 0) << d.log();
}

}  // namespace
