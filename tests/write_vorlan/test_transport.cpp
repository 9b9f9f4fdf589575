// write_vorlan: the HTTP and UDP transports, against servers on loopback:
// what a request carries, TLS, the time-out, datagrams of whole events.
#include "write_vorlan/delivery.h"
#include "write_vorlan/json_text.h"
#include "write_vorlan/spool.h"
#include "write_vorlan/write_vorlan.h"

#include <algorithm>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>

#include "http_collector.h"
#include "wv_fixture.h"

#ifdef VORLAN_COUNT_ALLOCS
#include "alloc_counter.h"
#endif

// Datagram sends pass through to the kernel unless a test makes the n-th
// one from now fail, as a full or broken network would.
static std::atomic<int> sendto_fail_in{-1};
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
  using sendto_t = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
  static auto real = reinterpret_cast<sendto_t>(dlsym(RTLD_NEXT, "sendto"));
  if (sendto_fail_in.load() >= 0 && sendto_fail_in.fetch_sub(1) == 0) {
    errno = ENOBUFS;
    return -1;
  }
  return real(fd, buf, len, flags, to, tolen);
}

using namespace write_vorlan;

namespace {

class WsTransport : public wv::http_test {
 protected:
  void TearDown() override {
    sendto_fail_in = -1;
    wv::http_test::TearDown();
  }
};

TEST_F(WsTransport, PostCarriesTheBatchWithTheAuthorizationHeader) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  ASSERT_EQ(write_gauge(1), 0);
  ASSERT_EQ(write_gauge(2), 0);
  std::string body = batch();
  make_due();
  ASSERT_EQ(flush(), 0);
  EXPECT_EQ(record()->batching.buffer_filled, 0u);
  EXPECT_EQ(record()->batching.ws_count, 0u);
  EXPECT_DOUBLE_EQ(record()->batching.last_sent, ws_clock());

  // The collector's answer must not reach the daemon's standard output.
  collector.answer({200}, "{\"text\": \"Success\", \"code\": 0}");
  fflush(stdout);
  int saved = dup(1);
  std::string out_path = dir_ + "/stdout";
  int out = open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(out, 1);
  EXPECT_EQ(deliver(), 1);
  fflush(stdout);
  dup2(saved, 1);
  close(out);
  close(saved);
  std::ifstream captured(out_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(captured), {}), "");

  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/services/collector");
  EXPECT_EQ(reqs[0].authorization, "Vorlan tok-123");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(wv::parse_events(reqs[0].body).size(), 2u);
  EXPECT_EQ(record()->ledger.events_sent, 2u);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_TRUE(fake::messages().empty());
}

TEST_F(WsTransport, TokenOfAnyLengthIsSentWhole) {
  auto &collector = start_collector();
  std::string token(5000, 't');
  ASSERT_EQ(configure_http(collector.port(), [&](fake::config_s &b) { b.add("Token", token); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  send_now();
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].authorization, "Vorlan " + token);
}

// The flush policy: the open batch is due when older than PostTimeout or at
// BatchSize events; due, it is sealed for the sender.
TEST_F(WsTransport, FlushSealsOnlyWhenTheBatchIsDue) {
  auto &collector = start_collector();
  struct {
    const char *what;
    int batch_size;
    int events;
    double age;
    bool sent;
  } cases[] = {
      {"empty batch, however old", 1024, 0, 1e6, false},
      {"age exactly the time-out", 1024, 1, 30.0, false},
      {"age just past the time-out", 1024, 1, 30.001, true},
      {"count at the batch size", 3, 3, 0, true},
      {"count below the batch size", 3, 2, 0, false},
      {"batch size 0", 0, 1, 0, true},
      {"negative batch size: age only", -1, 50, 29, false},
      {"negative batch size, old", -1, 1, 31, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    module_register();
    wv::test_clock = 1000;
    int bs = c.batch_size;
    ASSERT_EQ(configure_http(collector.port(), [bs](fake::config_s &b) { b.add("BatchSize", bs); }), 0);
    for (int i = 0; i < c.events; ++i) ASSERT_EQ(write_gauge(i), 0);
    size_t before = collector.requests().size();
    wv::test_clock = 1000 + c.age;
    // The daemon's time-out and identifier force nothing.
    EXPECT_EQ(fake::flush("write_vorlan", fake::to_cdtime(0.5), "host/swap/swap-used"), 0);
    deliver();
    EXPECT_EQ(collector.requests().size() - before, c.sent ? 1u : 0u);
    EXPECT_EQ(record()->batching.ws_count, c.sent ? 0u : static_cast<size_t>(c.events));
    EXPECT_DOUBLE_EQ(record()->batching.last_sent, c.sent ? ws_clock() : 1000.0);
  }
}

// Without FlushInterval the daemon never calls the flush callback: the
// sender seals a batch that is due by age itself.
TEST_F(WsTransport, SenderSealsABatchDueByAgeWithoutAFlush) {
  auto &collector = start_collector();
  wv::test_clock = 1000;
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("PostTimeout", 5); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  deliver();
  EXPECT_TRUE(collector.requests().empty());
  wv::test_clock = 1005.5;
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(collector.requests().size(), 1u);
}

// The open batch ages by a monotonic clock: a wall clock stepped back
// (NTP, a person) neither stops sealing nor seals early.
TEST_F(WsTransport, TheOpenBatchAgesByAMonotonicClock) {
  auto &collector = start_collector();
  fake::set_time(1000);
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("PostTimeout", 5); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  fake::set_time(400);  // the wall clock goes back ten minutes
  later(4);
  EXPECT_EQ(deliver(), 0);
  later(1.5);
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(collector.requests().size(), 1u);
}

// Labelled a form, a large body is parsed as one by common HTTP servers,
// which refuse it: 413 from cpp-httplib above 8 KiB.
TEST_F(WsTransport, BodyIsLabelledJsonAndLargeBatchesAreTaken) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  while (record()->batching.buffer_filled < 64 * 1024) ASSERT_EQ(write_gauge(1), 0);
  std::string body = batch();
  send_now();
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].content_type, "application/json");
  EXPECT_EQ(collector.requests()[0].body, body);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

// Compress: the body goes out gzipped, and says so; the collector reads
// back the very batch.
TEST_F(WsTransport, CompressedBodiesCarryTheBatch) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("Compress", true); }), 0);
  while (record()->batching.buffer_filled < 32 * 1024) ASSERT_EQ(write_gauge(1), 0);
  std::string body = batch();
  send_now();
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].content_encoding, "gzip");
  EXPECT_EQ(collector.requests()[0].body, body);
  EXPECT_EQ(record()->ledger.bytes_sent, body.size());
  EXPECT_LT(record()->ledger.wire_bytes_sent * 10, body.size()) << "a tenth or less on the wire";
}

TEST_F(WsTransport, ErrorKeepsOnlyTheHeadOfALongAnswer) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  ASSERT_EQ(write_gauge(1), 0);
  collector.answer({500}, std::string(300, 'a') + std::string(2000, 'b'));
  send_now();
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "write_vorlan plugin: collector at http://127.0.0.1:" + std::to_string(collector.port()) +
                           "/services/collector answered HTTP 500, 1 events kept for the retry: " + std::string(255, 'a'));
}

TEST_F(WsTransport, HangingCollectorIsBoundedByTheTimeout) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("Timeout", 1); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  collector.set_hang(true);
  auto start = std::chrono::steady_clock::now();
  send_now();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(waiting(), 1u);
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  EXPECT_NE(fake::messages(LOG_ERR)[0].find("with status 28: Timeout was reached"), std::string::npos);
  collector.set_hang(false);
}

// At release whatever is still held gets one more send; when that fails,
// the loss is counted in the log.
TEST_F(WsTransport, BatchStillBufferedGetsOneSendAtRelease) {
  struct {
    const char *what;
    bool udp, fails;
  } cases[] = {{"HTTP, collector up", false, false},
               {"HTTP, collector down", false, true},
               {"UDP", true, false},
               {"UDP, send fails", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    module_register();
    wv::udp_sink_s sink;
    if (c.udp) ASSERT_EQ(configure_udp(sink), 0);
    else ASSERT_EQ(configure_http(c.fails ? closed_port() : start_collector().port()), 0);
    ASSERT_EQ(write_gauge(7), 0);
    std::string body = batch();
    if (c.udp && c.fails) sendto_fail_in = 0;
    fake::shutdown_all();
    sendto_fail_in = -1;
    auto errors = fake::messages(LOG_ERR);
    if (c.fails) {
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[1], "write_vorlan plugin: 1 events buffered at shutdown could not be sent and are lost");
      continue;
    }
    EXPECT_TRUE(errors.empty());
    if (c.udp) {
      EXPECT_EQ(sink.receive(), std::vector<std::string>{body});
    } else {
      ASSERT_EQ(collectors_.back()->requests().size(), 1u);
      EXPECT_EQ(collectors_.back()->requests()[0].body, body);
    }
  }
}

// --- TLS -------------------------------------------------------------------------

class WsTls : public WsTransport {
 protected:
  void SetUp() override {
    WsTransport::SetUp();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                      "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << "openssl could not make a certificate";
  }
  // Whether the batch went out.
  bool send_one(int port, const std::function<void(fake::config_s &)> &tls) {
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("Port", std::to_string(port)).add("Token", "t");
    tls(block);
    EXPECT_EQ(fake::configure("write_vorlan", block), 0);
    EXPECT_EQ(write_gauge(1), 0);
    send_now();
    return waiting() == 0;
  }
  std::string cert_, key_;
};

TEST_F(WsTls, VerificationIsOnByDefaultAndCaInfoOrVerifySslFalseLetsThrough) {
  auto &collector = start_collector(cert_, key_);
  EXPECT_FALSE(send_one(collector.port(), [](fake::config_s &) {}));
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  EXPECT_NE(fake::messages(LOG_ERR)[0].find("with status 60: "), std::string::npos) << fake::messages(LOG_ERR)[0];
  EXPECT_EQ(collector.requests().size(), 0u);
  EXPECT_TRUE(send_one(collector.port(), [&](fake::config_s &b) { b.add("CAInfo", cert_); }));
  EXPECT_TRUE(send_one(collector.port(), [&](fake::config_s &b) { b.add("VerifySSL", false); }));
  // Without verification a configured CA file is not even consulted.
  EXPECT_TRUE(send_one(collector.port(), [&](fake::config_s &b) { b.add("VerifySSL", false).add("CAInfo", "/none"); }));
  EXPECT_EQ(collector.requests().size(), 3u);
}

// --- UDP ----------------------------------------------------------------------------

class WsUdp : public WsTransport {
 protected:
  // A UDP writer whose batches hold everything the tests write.
  int configure_big_udp(wv::udp_sink_s &sink) {
    return configure_udp(sink, [](fake::config_s &b) { b.add("BatchSize", 100000); });
  }
  // Fills the batch with `n` events of distinct values.
  void fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(write_gauge(i), 0);
  }
  // The values of the events in the datagrams, each datagram checked.
  static std::vector<int> values_of(const std::vector<std::string> &datagrams) {
    std::vector<int> out;
    for (const auto &d : datagrams) {
      EXPECT_LE(d.size(), 65507u);
      for (const auto &e : wv::parse_events(d)) out.push_back(e["fields"]["_value"].get<int>());
    }
    return out;
  }
  static std::vector<int> upto(int n) {
    std::vector<int> want(n);
    for (int i = 0; i < n; ++i) want[i] = i;
    return want;
  }
};

TEST_F(WsUdp, DatagramIsTheBatchWithoutItsTerminator) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  fill(3);
  std::string body = batch();
  make_due();
  ASSERT_EQ(flush(), 0);
#ifdef VORLAN_COUNT_ALLOCS
  size_t allocs = alloc_counter::count();
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(alloc_counter::count(), allocs) << "a send allocates nothing";
#else
  EXPECT_EQ(deliver(), 1);
#endif
  EXPECT_EQ(sink.receive(), std::vector<std::string>{body});
}

TEST_F(WsUdp, LargeBatchGoesOutAsDatagramsOfWholeEvents) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_big_udp(sink), 0);
  fill(3000);  // several hundred kilobytes
  ASSERT_GT(record()->batching.buffer_filled, 4 * 65507u);
  send_now();
  auto datagrams = sink.receive();
  EXPECT_GE(datagrams.size(), 5u);
  EXPECT_EQ(values_of(datagrams), upto(3000));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(WsUdp, FailurePartWayNeverSendsAnEventTwice) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_big_udp(sink), 0);
  fill(3000);
  sendto_fail_in = 2;  // the third datagram fails
  send_now();
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "write vorlan plugin: UDP send failed to 127.0.0.1:" + std::to_string(sink.port()) +
                           " with status -1 " + std::to_string(ENOBUFS));
  std::vector<int> first = values_of(sink.receive());
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(ws_waiting_in_memory(record()).batches, 1u);
  EXPECT_EQ(waiting(), 3000 - first.size());
  const ws_batch_s *c = !delivery().live.empty() ? delivery().live.head : delivery().backlog.head;
  EXPECT_EQ(wv::parse_events(std::string(c->data + c->done, c->len - c->done)).size(), 3000 - first.size());

  later();  // the retry, after the back-off, sends the rest only
  EXPECT_EQ(deliver(), 1);
  std::vector<int> all = first, rest = values_of(sink.receive());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, upto(3000));
}

// A full buffer never costs a value list, whatever the network does: it is
// sealed for the sender and the event opens the next batch.
TEST_F(WsUdp, OverflowSealsTheBatchEvenWhileSendsFail) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("BufferSize", 200000).add("BatchSize", 100000); }), 0);
  int n = 0;
  while (record()->batching.buffer_filled + record()->batching.buffer_filled / std::max(n, 1) < 200000) ASSERT_EQ(write_gauge(n++), 0);
  sendto_fail_in = 1;  // the second datagram fails
  ASSERT_EQ(write_gauge(n), 0);
  EXPECT_EQ(record()->batching.ws_count, 1u);
  deliver();
  sendto_fail_in = -1;
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  later();
  send_now();
  // Each once; the newest (live after the wait) goes before the rest of the
  // older batch, whose first datagram went before the failure.
  std::vector<int> got = values_of(sink.receive());
  auto newest = std::find(got.begin(), got.end(), n), last_of_older = std::find(got.begin(), got.end(), n - 1);
  EXPECT_LT(newest - got.begin(), last_of_older - got.begin());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, upto(n + 1));
}

TEST_F(WsUdp, EventLargerThanADatagramIsDropped) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("Dimension", "big:" + std::string(70000, 'x')); }), 0);
  EXPECT_EQ(write_gauge(1), -1);
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("write_vorlan plugin: event of ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("does not fit one UDP datagram (65507 bytes): dropped"), std::string::npos);
  EXPECT_EQ(record()->batching.buffer_filled, 0u);
}

// A batch on disk that UDP sent part of before a datagram failed: after a
// restart only the rest goes out.
TEST_F(WsUdp, WithASpoolAPartlySentBatchIsNotSentAgainAfterARestart) {
  wv::udp_sink_s sink;
  auto with_spool = [&](fake::config_s &b) {
    b.add("BatchSize", 100000).add("SpoolDirectory", dir_ + "/spool").add("QueueLimit", 4 << 20);
  };
  auto restart = [&] {
    fake::reset();
    module_register();
    ASSERT_EQ(configure_udp(sink, with_spool), 0);
  };
  ASSERT_EQ(configure_udp(sink, with_spool), 0);
  fill(3000);
  sendto_fail_in = 0;  // the first datagram fails: an outage, and the batch goes to disk
  send_now();
  sendto_fail_in = 0;  // and so does the last try at shutdown
  fake::shutdown_all();
  restart();
  ASSERT_EQ(ws_spool_stats(delivery().spool.disk).events, 3000u);
  sendto_fail_in = 2;  // from the spool: two datagrams go, the third fails
  deliver();
  std::vector<int> first = values_of(sink.receive());
  ASSERT_FALSE(first.empty());
  sendto_fail_in = 0;
  fake::shutdown_all();
  sendto_fail_in = -1;
  restart();
  deliver();
  std::vector<int> all = first, rest = values_of(sink.receive());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, upto(3000)) << "every value once, in order";
  EXPECT_EQ(ws_ledger_check(record()), "");
}

}  // namespace
