// write_vorlan: the HTTP and UDP transports, against servers on loopback,
// and the flush policy.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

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

using wv::plugin_test;

class WsTransport : public plugin_test {
 protected:
  void TearDown() override {
    sendto_fail_in = -1;
    plugin_test::TearDown();  // closes the plug-in's connections first,
    collectors_.clear();      // so that no server waits on a kept-alive one
  }
  // A collector that lives until the end of the test.
  wv::http_collector_s &start_collector(const std::string &cert = "", const std::string &key = "", int port = 0) {
    collectors_.push_back(std::make_unique<wv::http_collector_s>(cert, key, port));
    return *collectors_.back();
  }
  std::vector<std::unique_ptr<wv::http_collector_s>> collectors_;
  int configure_http(int port, const std::function<void(fake::config_s &)> &more = {}) {
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("Port", std::to_string(port)).add("Token", "tok-123").add("SSL", false);
    if (more) more(block);
    return fake::configure("write_vorlan", block);
  }
  int flush() { return fake::flush("write_vorlan"); }
  void make_due() { fake::set_time(ws_now() + 1000); }
};

TEST_F(WsTransport, PostCarriesTheBatchWithTheAuthorizationHeader) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  ASSERT_EQ(write_gauge(1), 0);
  ASSERT_EQ(write_gauge(2), 0);
  std::string body = batch();
  make_due();

  // The collector's answer must not reach the daemon's standard output.
  collector.answer({200}, "{\"text\": \"Success\", \"code\": 0}");
  fflush(stdout);
  int saved = dup(1);
  std::string out_path = dir_ + "/stdout";
  int out = open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(out, 1);
  int status = flush();
  fflush(stdout);
  dup2(saved, 1);
  close(out);
  close(saved);
  std::ifstream captured(out_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(captured), {}), "");

  EXPECT_EQ(status, 0);
  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/services/collector");
  EXPECT_EQ(reqs[0].authorization, "Vorlan tok-123");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(wv::parse_events(reqs[0].body).size(), 2u);
  EXPECT_EQ(record()->buffer_filled, 0u);
  EXPECT_EQ(record()->ws_count, 0u);
  EXPECT_DOUBLE_EQ(record()->last_sent, ws_now());
  EXPECT_TRUE(fake::messages().empty());
}

TEST_F(WsTransport, TokenOfAnyLengthIsSentWhole) {
  auto &collector = start_collector();
  std::string token(5000, 't');
  ASSERT_EQ(configure_http(collector.port(), [&](fake::config_s &b) { b.add("Token", token); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  make_due();
  ASSERT_EQ(flush(), 0);
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].authorization, "Vorlan " + token);
}

// The flush policy: due when older than PostTimeout or at BatchSize events.
TEST_F(WsTransport, FlushSendsOnlyWhenTheBatchIsDue) {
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
    fake::set_time(1000);
    int bs = c.batch_size;
    ASSERT_EQ(configure_http(collector.port(), [bs](fake::config_s &b) { b.add("BatchSize", bs); }), 0);
    for (int i = 0; i < c.events; ++i) ASSERT_EQ(write_gauge(i), 0);
    size_t before = collector.requests().size();
    fake::set_time(1000 + c.age);
    // The daemon's time-out and identifier force nothing.
    EXPECT_EQ(fake::flush("write_vorlan", fake::to_cdtime(0.5), "host/swap/swap-used"), 0);
    EXPECT_EQ(collector.requests().size() - before, c.sent ? 1u : 0u);
    EXPECT_EQ(record()->ws_count, c.sent ? 0u : static_cast<size_t>(c.events));
    EXPECT_DOUBLE_EQ(record()->last_sent, c.sent ? ws_now() : 1000.0);
  }
}

// Statuses: 2xx delivers, 400 and 413 drop the batch for good, anything
// else keeps it for the retry; every failure names the status and the
// head of the answer.
TEST_F(WsTransport, StatusDecidesWhatHappensToTheBatch) {
  auto &collector = start_collector();
  struct {
    int status;
    bool kept;
    bool error;
  } cases[] = {{200, false, false}, {201, false, false}, {204, false, false}, {400, false, true},
               {413, false, true},  {401, true, true},   {404, true, true},   {500, true, true},
               {503, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    fake::reset();
    module_register();
    ASSERT_EQ(configure_http(collector.port()), 0);
    ASSERT_EQ(write_gauge(1), 0);
    ASSERT_EQ(write_gauge(2), 0);
    std::string body = batch();
    double last_sent = record()->last_sent;
    make_due();
    collector.answer({c.status}, "{\"text\": \"Invalid token\",\n \"code\": 4}");
    EXPECT_EQ(flush(), c.error ? -1 : 0);
    auto errors = fake::messages(LOG_ERR);
    if (!c.error) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(record()->buffer_filled, 0u);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    std::string location = "http://127.0.0.1:" + std::to_string(collector.port()) + "/services/collector";
    std::string verdict = c.kept ? "answered HTTP " + std::to_string(c.status) + ", 2 events kept for the retry"
                                 : "refused the batch with HTTP " + std::to_string(c.status) + ", 2 events dropped";
    EXPECT_EQ(errors[0], "write_vorlan plugin: collector at " + location + " " + verdict +
                             ": {\"text\": \"Invalid token\",  \"code\": 4}");
    EXPECT_EQ(batch(), c.kept ? body : "");
    EXPECT_EQ(record()->ws_count, c.kept ? 2u : 0u);
    EXPECT_DOUBLE_EQ(record()->last_sent, last_sent);
  }
}

TEST_F(WsTransport, FailedSendKeepsEverythingAndTheNextFlushRetries) {
  int port;
  {
    wv::http_collector_s down;  // the collector is down: nothing listens
    port = down.port();
  }
  fake::set_time(100);
  ASSERT_EQ(configure_http(port), 0);
  ASSERT_EQ(write_gauge(1), 0);

  fake::set_time(200);
  std::string body = batch();
  EXPECT_EQ(flush(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{
                                         "write vorlan plugin: curl_easy_perform failed to connect to 127.0.0.1:" +
                                         std::to_string(port) + " with status 7: Couldn't connect to server"});
  EXPECT_EQ(batch(), body);
  EXPECT_EQ(record()->ws_count, 1u);
  EXPECT_DOUBLE_EQ(record()->last_sent, 100.0);

  // Back up: the very next flush sends, with no back-off, and once only.
  auto &back = start_collector("", "", port);
  ASSERT_EQ(back.port(), port);
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(flush(), 0);
  ASSERT_EQ(back.requests().size(), 1u);
  EXPECT_EQ(back.requests()[0].body, body);
}

TEST_F(WsTransport, HangingCollectorIsBoundedByTheTimeout) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("Timeout", 1); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  collector.set_hang(true);
  make_due();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flush(), CURLE_OPERATION_TIMEDOUT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(record()->ws_count, 1u);
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  EXPECT_NE(fake::messages(LOG_ERR)[0].find("with status 28: Timeout was reached"), std::string::npos);
  collector.set_hang(false);
}

// At release whatever is still buffered gets one more send; when that
// fails, the loss is counted in the log.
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
    std::string body;
    wv::udp_sink_s sink;
    if (c.udp) {
      ASSERT_EQ(configure_udp(sink), 0);
    } else {
      int port;
      {
        wv::http_collector_s gone;
        port = gone.port();
      }
      ASSERT_EQ(configure_http(c.fails ? port : start_collector().port()), 0);
    }
    ASSERT_EQ(write_gauge(7), 0);
    body = batch();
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

// Labelled a form, a large body is parsed as one by common HTTP servers,
// which refuse it: 413 from cpp-httplib above 8 KiB.
TEST_F(WsTransport, BodyIsLabelledJsonAndLargeBatchesAreTaken) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  while (record()->buffer_filled < 64 * 1024) ASSERT_EQ(write_gauge(1), 0);
  std::string body = batch();
  make_due();
  EXPECT_EQ(flush(), 0);
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].content_type, "application/json");
  EXPECT_EQ(collector.requests()[0].body, body);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

TEST_F(WsTransport, ErrorKeepsOnlyTheHeadOfALongAnswer) {
  auto &collector = start_collector();
  ASSERT_EQ(configure_http(collector.port()), 0);
  ASSERT_EQ(write_gauge(1), 0);
  make_due();
  collector.answer({503}, std::string(300, 'a') + std::string(2000, 'b'));
  EXPECT_EQ(flush(), -1);
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].substr(errors[0].find(": aaa") + 2), std::string(255, 'a'));
}

// A batch the collector refuses for good on the overflow path is dropped
// and the value list goes on into the emptied buffer.
TEST_F(WsTransport, RefusedBatchOnOverflowIsDroppedAndTheWriteGoesOn) {
  auto &collector = start_collector();
  for (int status : {400, 413}) {
    SCOPED_TRACE(status);
    fake::reset();
    module_register();
    ASSERT_EQ(configure_http(collector.port(), [](fake::config_s &b) { b.add("BufferSize", 2048); }), 0);
    int written = 0;
    while (record()->buffer_filled + record()->buffer_filled / std::max(1, written) < 2048)
      ASSERT_EQ(write_gauge(++written), 0);
    size_t held = record()->ws_count;
    collector.answer({status}, "no");
    EXPECT_EQ(write_gauge(1000), 0);
    auto errors = fake::messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("refused the batch with HTTP " + std::to_string(status) + ", " + std::to_string(held) +
                             " events dropped: no"),
              std::string::npos)
        << errors[0];
    auto ev = wv::parse_events(batch());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["fields"]["_value"], 1000);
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
  int send_one(int port, const std::function<void(fake::config_s &)> &tls) {
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("Port", std::to_string(port)).add("Token", "t");
    tls(block);
    EXPECT_EQ(fake::configure("write_vorlan", block), 0);
    EXPECT_EQ(write_gauge(1), 0);
    make_due();
    return flush();
  }
  std::string cert_, key_;
};

TEST_F(WsTls, VerificationIsOnByDefaultAndCaInfoOrVerifySslFalseLetsThrough) {
  auto &collector = start_collector(cert_, key_);
  EXPECT_EQ(send_one(collector.port(), [](fake::config_s &) {}), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(collector.requests().size(), 0u);
  EXPECT_EQ(send_one(collector.port(), [&](fake::config_s &b) { b.add("CAInfo", cert_); }), 0);
  EXPECT_EQ(send_one(collector.port(), [&](fake::config_s &b) { b.add("VerifySSL", false); }), 0);
  // Without verification a configured CA file is not even consulted.
  EXPECT_EQ(send_one(collector.port(), [&](fake::config_s &b) { b.add("VerifySSL", false).add("CAInfo", "/none"); }), 0);
  EXPECT_EQ(collector.requests().size(), 3u);
}

// --- UDP ----------------------------------------------------------------------------

class WsUdp : public WsTransport {
 protected:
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
};

TEST_F(WsUdp, DatagramIsTheBatchWithoutItsTerminator) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  fill(3);
  std::string body = batch();
  make_due();
#ifdef VORLAN_COUNT_ALLOCS
  size_t allocs = alloc_counter::count();
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(alloc_counter::count(), allocs) << "a send allocates nothing";
#else
  EXPECT_EQ(flush(), 0);
#endif
  EXPECT_EQ(sink.receive(), std::vector<std::string>{body});
}

TEST_F(WsUdp, LargeBatchGoesOutAsDatagramsOfWholeEvents) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  fill(3000);  // several hundred kilobytes
  ASSERT_GT(record()->buffer_filled, 4 * 65507u);
  make_due();
  EXPECT_EQ(flush(), 0);
  auto datagrams = sink.receive();
  EXPECT_GE(datagrams.size(), 5u);
  std::vector<int> want(3000);
  for (int i = 0; i < 3000; ++i) want[i] = i;
  EXPECT_EQ(values_of(datagrams), want);
  EXPECT_EQ(record()->ws_count, 0u);
}

TEST_F(WsUdp, FailurePartWayNeverSendsAnEventTwice) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  fill(3000);
  make_due();
  sendto_fail_in = 2;  // the third datagram fails
  EXPECT_EQ(flush(), -1);
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "write vorlan plugin: UDP send failed to 127.0.0.1:" + std::to_string(sink.port()) +
                           " with status -1 " + std::to_string(ENOBUFS));
  std::vector<int> first = values_of(sink.receive());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(record()->ws_count, 3000 - first.size());
  EXPECT_EQ(wv::parse_events(batch()).size(), record()->ws_count);

  EXPECT_EQ(flush(), 0);  // the retry sends the rest only
  std::vector<int> all = first, rest = values_of(sink.receive());
  all.insert(all.end(), rest.begin(), rest.end());
  std::vector<int> want(3000);
  for (int i = 0; i < 3000; ++i) want[i] = i;
  EXPECT_EQ(all, want);
}

// Datagrams that went out before a failure free room in the batch: the
// value list that overflowed it still goes in.
TEST_F(WsUdp, PartialSendOnOverflowMakesRoomForTheEvent) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("BufferSize", 200000); }), 0);
  int n = 0;
  size_t len = 0;
  do {
    ASSERT_EQ(write_gauge(n++), 0);
    len = record()->buffer_filled / n;
  } while (record()->buffer_filled + len < 200000);
  sendto_fail_in = 1;  // the second datagram fails
  EXPECT_EQ(write_gauge(n), 0);
  sendto_fail_in = -1;
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("write vorlan plugin: UDP send failed to 127.0.0.1:", 0), 0u);
  std::vector<int> first = values_of(sink.receive());
  ASSERT_FALSE(first.empty());
  auto held = wv::parse_events(batch());
  ASSERT_EQ(first.size() + held.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(held.back()["fields"]["_value"], n);
}

TEST_F(WsUdp, EventLargerThanADatagramIsDropped) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("Dimension", "big:" + std::string(70000, 'x')); }), 0);
  EXPECT_EQ(write_gauge(1), -1);
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("write_vorlan plugin: event of ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("does not fit one UDP datagram (65507 bytes): dropped"), std::string::npos);
  EXPECT_EQ(record()->buffer_filled, 0u);
}

}  // namespace
