// write_vorlan: events, their values, the default naming rule and the batch
// buffer, sent through the UDP transport to a socket of the test.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include "wv_fixture.h"

using namespace write_vorlan;

namespace {

using wv::plugin_test;

class WsWrite : public plugin_test {
 protected:
  // The events of the batch, parsed strictly.
  std::vector<json> events() { return wv::parse_events(batch()); }
};

// The expected text fixes the order of an event's keys, and inside fields the order too: name,
// type, value, the dimension taken from the plugin instance, the configured dimension, then the
// host facts.
TEST_F(WsWrite, EventCarriesTimeHostNameTypeValueAndDimensionsInOrder) {
  // The os and os_version fields at the end of the event come from the NAME and VERSION_ID lines
  // of this file.
  wv::write_file(dir_, "os-release", "NAME=Debian\nVERSION_ID=12\n");
  wv::udp_sink_s sink;
  // The Dimension text is split at its colon into the pair "env": "prod", which the event shows
  // after the "cpu" pair drawn from the plugin instance.
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("Dimension", "env:prod"); }), 0);
  // With the transform on, plugin cpu, instance "3" and type instance user give the name
  // "cpu.user", and the instance moves into the field "cpu". The expected text writes that field
  // as the bare number 3.
  wv::vl_s vl("cpu", "3", "cpu", "user", {value_t{.gauge = 12.5}});
  auto ds = wv::gauge_ds();
  ASSERT_EQ(write(ds.get(), vl.get()), 0);
  // kernel_version is the release of the running kernel, so the expected text is built from uname
  // rather than written out.
  struct utsname u;
  uname(&u);
  EXPECT_EQ(batch(), std::string("{\"time\": 1700000000.25, \"host\": \"host1\", \"event\": \"metric\", \"fields\": "
                                 "{\"metric_name\": \"cpu.user\", \"metric_type\": \"cpu\", \"_value\": 12.5, "
                                 "\"cpu\": 3, \"env\": \"prod\", \"kernel_version\": \"") +
                         u.release + "\", \"os\": \"Debian\", \"os_version\": \"12\"}}");
  // ws_count counts the events in the open batch: one write of one data source gives 1.
  EXPECT_EQ(record()->batching.ws_count, 1u);
}

TEST_F(WsWrite, TimeHasTwoDecimalsAndComesFromTheValueList) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  // The clock is set to 99, so a time taken from it would print as 99.00 and the three finds below
  // would fail.
  fake::set_time(99);
  for (double t : {12.5, 12.004, 0.0}) {
    wv::vl_s vl("swap", "", "swap", "used");
    vl.vl.time = fake::to_cdtime(t);
    auto ds = wv::gauge_ds();
    ASSERT_EQ(write(ds.get(), vl.get()), 0);
  }
  std::string b = batch();
  // Two decimals are always printed: 12.5 gains a trailing zero, 12.004 rounds to 12.00, and zero
  // prints as 0.00.
  EXPECT_NE(b.find("{\"time\": 12.50, "), std::string::npos);
  EXPECT_NE(b.find("{\"time\": 12.00, "), std::string::npos);
  EXPECT_NE(b.find("{\"time\": 0.00, "), std::string::npos);
}

TEST_F(WsWrite, DataSourcesGiveOneEventEachNamedBySuffix) {
  wv::udp_sink_s sink;
  // With StoreRates off, the derive values go out raw as 10 and 20, not as rates.
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("StoreRates", false); }), 0);
  // The type if_octets shows as "octets" in the names below, and each data-source name is appended
  // as the last part.
  wv::vl_s vl("interface", "eth0", "if_octets", "", {value_t{.derive = 10}, value_t{.derive = 20}});
  wv::ds_s ds({{"rx", DS_TYPE_DERIVE}, {"tx", DS_TYPE_DERIVE}});
  ASSERT_EQ(write(ds.get(), vl.get()), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["fields"]["metric_name"], "interface.octets.rx");
  EXPECT_EQ(ev[1]["fields"]["metric_name"], "interface.octets.tx");
  EXPECT_EQ(ev[0]["fields"]["_value"], 10);
  EXPECT_EQ(ev[1]["fields"]["_value"], 20);
  // Events split from one value list share its time, host and dimensions.
  for (auto *key : {"time", "host"}) EXPECT_EQ(ev[0][key], ev[1][key]);
  EXPECT_EQ(ev[0]["fields"]["interface"], ev[1]["fields"]["interface"]);

  // A data set with no sources writes nothing and still returns 0, so the batch keeps its two
  // events.
  wv::ds_s empty({});
  EXPECT_EQ(write(empty.get(), vl.get()), 0);
  EXPECT_EQ(events().size(), 2u);
}

// The text of "_value" for every data-source type, with and without rates.
TEST_F(WsWrite, ValueTexts) {
  // Each case records the exact text expected after "_value". A null text means the event is
  // dropped, with no error logged.
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char *what;
    int type;
    value_t value;
    bool store_rates;
    double rate;
    const char *text;  // none: the data source is skipped
  } cases[] = {
      {"gauge", DS_TYPE_GAUGE, {.gauge = 0.1 + 0.2}, true, 0, "0.3"},
      {"gauge, all digits", DS_TYPE_GAUGE, {.gauge = 123456789012345678.0}, false, 0, "1.23456789012346e+17"},
      {"gauge, negative zero", DS_TYPE_GAUGE, {.gauge = -0.0}, true, 0, "-0"},
      // Fifteen digits would round beyond the largest double, a number JSON parsers refuse.
      {"gauge, the largest double", DS_TYPE_GAUGE, {.gauge = DBL_MAX}, true, 0, "1.7976931348623157e+308"},
      {"rate next to the lowest double", DS_TYPE_DERIVE, {.derive = 1}, true, -std::nextafter(DBL_MAX, 0.0),
       "-1.7976931348623155e+308"},
      {"gauge, the largest that fifteen digits hold", DS_TYPE_GAUGE, {.gauge = 1.797693134862315e308}, true, 0,
       "1.79769313486231e+308"},
      {"gauge NaN", DS_TYPE_GAUGE, {.gauge = NAN}, true, 0, nullptr},
      {"gauge +inf", DS_TYPE_GAUGE, {.gauge = inf}, false, 0, nullptr},
      {"gauge -inf", DS_TYPE_GAUGE, {.gauge = -inf}, false, 0, nullptr},
      {"derive as rate", DS_TYPE_DERIVE, {.derive = 100}, true, 2.5, "2.5"},
      {"counter as rate", DS_TYPE_COUNTER, {.counter = 7}, true, 1.0 / 3, "0.333333333333333"},
      {"absolute as rate", DS_TYPE_ABSOLUTE, {.absolute = 7}, true, 1e-20, "1e-20"},
      {"unknown type takes the rate path", 9, {.derive = 1}, true, 4, "4"},
      {"rate NaN", DS_TYPE_DERIVE, {.derive = 1}, true, NAN, nullptr},
      {"rate inf", DS_TYPE_COUNTER, {.counter = 1}, true, inf, nullptr},
      {"derive raw", DS_TYPE_DERIVE, {.derive = -5}, false, 0, "-5"},
      {"derive raw minimum", DS_TYPE_DERIVE, {.derive = INT64_MIN}, false, 0, "-9223372036854775808"},
      {"counter raw, every digit", DS_TYPE_COUNTER, {.counter = 18446744073709551615ULL}, false, 0,
       "18446744073709551615"},
      {"absolute raw", DS_TYPE_ABSOLUTE, {.absolute = 42}, false, 0, "42"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Reset and register anew so that every case starts with an empty batch and its own StoreRates
    // setting.
    fake::reset();
    module_register();
    wv::udp_sink_s sink;
    bool store = c.store_rates;
    ASSERT_EQ(configure_udp(sink, [store](fake::config_s &b) { b.add("StoreRates", store); }), 0);
    // The fake daemon hands out this list as the rates, one per data source. It is read only on
    // the rate path.
    fake::daemon().rates = {c.rate};
    wv::vl_s vl("test", "", "test", "", {c.value});
    wv::ds_s ds({{"value", c.type}});
    EXPECT_EQ(write(ds.get(), vl.get()), 0);
    // Even a value that is dropped as NaN or infinite leaves no log message.
    EXPECT_TRUE(fake::messages().empty());
    if (c.text == nullptr) {
      EXPECT_EQ(batch(), "");
      continue;
    }
    // The trailing ", " makes the match whole. For example, "4" alone would also be found inside
    // "4.5".
    std::string want = std::string("\"_value\": ") + c.text + ", ";
    EXPECT_NE(batch().find(want), std::string::npos) << batch();
    EXPECT_EQ(events().size(), 1u);
  }
}

TEST_F(WsWrite, RatesAreFetchedOnceAndGaugesStayRaw) {
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  // The first rate belongs to the gauge and goes unused: its event shows the raw 1.25, not 0.
  fake::daemon().rates = {0, 3.5, 4.5};
  wv::vl_s vl("test", "", "test", "", {value_t{.gauge = 1.25}, value_t{.derive = 1}, value_t{.counter = 1}});
  wv::ds_s ds({{"g", DS_TYPE_GAUGE}, {"d", DS_TYPE_DERIVE}, {"c", DS_TYPE_COUNTER}});
  ASSERT_EQ(write(ds.get(), vl.get()), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["fields"]["_value"], 1.25);
  EXPECT_EQ(ev[1]["fields"]["_value"], 3.5);
  EXPECT_EQ(ev[2]["fields"]["_value"], 4.5);
  // One rate call serves all three data sources of the value list.
  EXPECT_EQ(fake::daemon().rate_calls, 1);

  wv::vl_s gauges("test", "", "test", "", {value_t{.gauge = 1}});
  auto gds = wv::gauge_ds();
  ASSERT_EQ(write(gds.get(), gauges.get()), 0);
  EXPECT_EQ(fake::daemon().rate_calls, 1) << "a value list of gauges needs no rates";
}

// A failing data source ends the value list: the events before it stay in
// the batch, it and those after it are lost.
TEST_F(WsWrite, FailuresKeepEarlierEventsAndStopTheValueList) {
  // Both cases fail at the middle data source b. The gauge a before it is already in the batch,
  // and c after it is never written.
  struct {
    const char *what;
    bool store_rates, rates_fail;
    int middle_type;
    const char *error;
  } cases[] = {
      {"no rates from the daemon", true, true, DS_TYPE_DERIVE, "write_vorlan plugin: error with uc_get_rate"},
      {"unknown type without rates", false, false, 7, "write_vorlan plugin: Unknown data source type: 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    module_register();
    wv::udp_sink_s sink;
    bool store = c.store_rates;
    ASSERT_EQ(configure_udp(sink, [store](fake::config_s &b) { b.add("StoreRates", store); }), 0);
    fake::daemon().rates_fail = c.rates_fail;
    wv::vl_s vl("test", "", "test", "", {value_t{.gauge = 1}, value_t{.derive = 1}, value_t{.gauge = 2}});
    wv::ds_s ds({{"a", DS_TYPE_GAUGE}, {"b", c.middle_type}, {"c", DS_TYPE_GAUGE}});
    // The write returns -1 and logs exactly one error. The event for a stays in the batch.
    EXPECT_EQ(write(ds.get(), vl.get()), -1);
    EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{c.error});
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["fields"]["metric_name"], "test.test.a");
  }
}

// The default rule joins plugin, plugin instance, type and type instance with dots. An empty
// instance is left out along with its dot, but an empty type keeps its dot: "p" alone gives "p.".
TEST(TransformDefault, JoinsTrimsAndReplaces) {
  struct {
    const char *plugin, *plugin_instance, *type, *type_instance, *name;
  } cases[] = {
      {"swap", "", "swap", "used", "swap.swap.used"},
      {"cpu", "0", "cpu", "idle", "cpu.0.cpu.idle"},
      {"p", "", "", "", "p."},
      {"  my plugin", "a\\b", "t", "x y \t ", "my_plugin.a-b.t.x_y"},
      {"\tp", "", "t", "in\tside", "\tp.t.in\tside"},
      {"p", "", "t", "\"quoted\"", "p.t.\"quoted\""},
      {"   ", "", " ", " ", "._."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wv::vl_s vl(c.plugin, c.plugin_instance, c.type, c.type_instance);
    char name[WS_NAME_MAX] = {}, dims[WS_DIMS_MAX] = {};
    ws_transform_default(dims, name, vl.get());
    EXPECT_STREQ(name, c.name);
    // The default rule adds no dimensions, so dims stays empty.
    EXPECT_STREQ(dims, "");
  }
  // Four fields of 127 characters give the longest name, whole.
  std::string f(127, 'f');
  // Four fields of 127 characters and three dots make 511 characters. The test passes only if none
  // of them is cut.
  wv::vl_s vl(f, f, f, f);
  char name[WS_NAME_MAX] = {}, dims[WS_DIMS_MAX] = {};
  ws_transform_default(dims, name, vl.get());
  EXPECT_EQ(std::string(name), f + "." + f + "." + f + "." + f);
}

TEST_F(WsWrite, MasterSwitchOffNamesEverythingByTheDefaultRule) {
  wv::udp_sink_s sink;
  // With VorlanMetricTransform off, the plugin instance stays in the name, where the transform of
  // the first test moved it into a field.
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) { b.add("VorlanMetricTransform", false); }), 0);
  wv::vl_s vl("cpu", "0", "cpu", "idle");
  auto ds = wv::gauge_ds();
  ASSERT_EQ(write(ds.get(), vl.get()), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["fields"]["metric_name"], "cpu.0.cpu.idle");
  EXPECT_FALSE(ev[0]["fields"].contains("cpu"));
}

// Hostile identifiers: every string reaches the collector as valid JSON
// whose decoded text is the input, with bytes that are not UTF-8 replaced.
TEST_F(WsWrite, HostileTextGivesValidJsonThatDecodesToTheInput) {
  wv::udp_sink_s sink;
  // The dimension key holds a quote and a backslash, and its value a control byte. Both must come
  // back unchanged after JSON decoding.
  ASSERT_EQ(configure_udp(sink, [](fake::config_s &b) {
              b.add("Dimension", "k\"ey\\:v\"al\x01ue").add("VorlanMetricTransform", false);
            }),
            0);
  const std::string u8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // 2-, 3- and 4-byte characters
  struct {
    const char *what;
    std::string text, decoded;
  } cases[] = {
      {"quotes and backslashes", "a\"b\\c\"}, \"x\": 1, \"", "a\"b\\c\"}, \"x\": 1, \""},
      {"control bytes", std::string("a\x01\x1f\n\r\tb", 7), "a\x01\x1f\n\r\tb"},
      {"valid UTF-8 kept", u8, u8},
      {"invalid UTF-8 replaced", "a\xFF" "b\xC3" "c\xED\xA0\x80" "d\xC0\xAF", "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD"},
      {"cut sequence at the end", "x\xE2\x82", "x\uFFFD\uFFFD"},
      {"127 quotation marks", std::string(127, '"'), std::string(127, '"')},
      {"127 control bytes", std::string(127, '\x02'), std::string(127, '\x02')},
      {"127 invalid bytes", std::string(127, '\xFE'), [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\uFFFD";
         return s;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Empty the batch between cases so that events() sees only this case's event.
    record()->batching.buffer_filled = 0;
    record()->batching.ws_count = 0;
    // The same text goes in as plugin, as data-source name and as the sixth argument, which the
    // checks read back as host.
    wv::vl_s vl(c.text, "", "t", "", {value_t{.gauge = 1}}, c.text);
    wv::ds_s ds({{c.text, DS_TYPE_GAUGE}});
    ASSERT_EQ(write(ds.get(), vl.get()), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["host"], c.decoded);
    EXPECT_EQ(ev[0]["fields"]["metric_type"], c.decoded);
    EXPECT_EQ(ev[0]["fields"]["k\"ey\\"], "v\"al\x01ue");
    // Texts with a space or a backslash are skipped here because the default rule rewrites those
    // characters in the name.
    if (c.text.find_first_of(" \\") == std::string::npos) {
      EXPECT_EQ(ev[0]["fields"]["metric_name"], c.decoded + ".t." + c.decoded);
    }
    // metric_name, metric_type, _value, the configured pair, kernel_version, os, os_version
    EXPECT_EQ(ev[0]["fields"].size(), 7u) << "no field injected";
  }
}

// --- The batch buffer ---------------------------------------------------------

class WsBatch : public plugin_test {
 protected:
  // The length of one swap event as this host writes it.
  size_t event_length() {
    // The length is measured rather than fixed because the event carries host-dependent text such
    // as kernel_version.
    wv::udp_sink_s sink;
    EXPECT_EQ(configure_udp(sink), 0);
    EXPECT_EQ(write_gauge(1), 0);
    size_t len = record()->batching.buffer_filled;
    // Reset and register again so that the caller configures the buffer size it needs.
    fake::reset();
    module_register();
    return len;
  }
};

TEST_F(WsBatch, AnEventFillingTheBufferToTheLastByteFits) {
  size_t len = event_length();
  wv::udp_sink_s sink;
  // A buffer of 2 * len + 1 bytes holds two events plus the terminating NUL. With len 300, that is
  // a size of 601 and 600 bytes filled.
  ASSERT_EQ(configure_udp(sink, [&](fake::config_s &b) { b.add("BufferSize", static_cast<int>(2 * len + 1)); }), 0);
  ASSERT_EQ(write_gauge(1), 0);
  ASSERT_EQ(write_gauge(2), 0);
  EXPECT_EQ(record()->batching.buffer_filled, 2 * len);
  EXPECT_EQ(record()->batching.ws_count, 2u);
  EXPECT_TRUE(sink.receive(50).empty()) << "nothing sent while it fits";

  // One byte over: the batch is sealed without the cut event, which then
  // opens the new batch, and goes out.
  ASSERT_EQ(write_gauge(3), 0);
  // The sealed batch reaches the socket only when delivery runs.
  deliver();
  auto sent = sink.receive();
  ASSERT_EQ(sent.size(), 1u);
  auto ev = wv::parse_events(sent[0]);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["fields"]["_value"], 1);
  EXPECT_EQ(ev[1]["fields"]["_value"], 2);
  EXPECT_EQ(record()->batching.ws_count, 1u);
  // The new open batch holds just the third event, len bytes long.
  EXPECT_EQ(record()->batching.buffer_filled, len);
  EXPECT_EQ(wv::parse_events(batch())[0]["fields"]["_value"], 3);
  EXPECT_TRUE(fake::messages().empty());
}

TEST_F(WsBatch, AnEventLargerThanTheBufferIsRefusedAndTheNextOneFits) {
  size_t len = event_length();
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink, [&](fake::config_s &b) { b.add("BufferSize", static_cast<int>(len)); }), 0);
  wv::vl_s big("swap", "longer-instance", "swap", "used");
  auto ds = wv::gauge_ds();
  // The event with the longer instance exceeds len bytes, so it is refused: nothing is added, and
  // the counts stay at zero.
  EXPECT_EQ(write(ds.get(), big.get()), -1);
  EXPECT_EQ(fake::messages(LOG_ERR),
            std::vector<std::string>{"write_vorlan plugin: single event is size more than the total buffer size"});
  EXPECT_EQ(record()->batching.buffer_filled, 0u);
  EXPECT_EQ(record()->batching.ws_count, 0u);
  fake::daemon().logs.clear();

  // An event of exactly the buffer's size leaves no room for the NUL.
  EXPECT_EQ(write_gauge(1), -1);
  fake::reset();
  module_register();
  // One byte more than the event makes room for the NUL, and the same write then succeeds.
  ASSERT_EQ(configure_udp(sink, [&](fake::config_s &b) { b.add("BufferSize", static_cast<int>(len + 1)); }), 0);
  EXPECT_EQ(write_gauge(1), 0);
  EXPECT_EQ(record()->batching.buffer_filled, len);
}

// Overflow never waits for the network: the full batch is sealed for the
// sender and the write goes on, also while the collector is down; the
// sender keeps the batch for the retry.
TEST_F(WsBatch, AFullBatchIsSealedAndKeptWhileTheCollectorIsDown) {
  size_t len = event_length();
  // Nothing listens on the collector's port: every send fails.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound to a loopback port the system picks but never listens, so each connection
  // to that port is refused.
  bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t alen = sizeof(a);
  getsockname(closed, reinterpret_cast<sockaddr *>(&a), &alen);
  std::string port = std::to_string(ntohs(a.sin_port));
  // This configures the plugin directly with Server and Port aimed at the closed port. The send
  // then goes through curl, as the error text below shows.
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", port).add("Token", "t").add("SSL", false);
  block.add("BufferSize", static_cast<int>(2 * len + 1));
  ASSERT_EQ(fake::configure("write_vorlan", block), 0);
  ASSERT_EQ(write_gauge(1), 0);
  ASSERT_EQ(write_gauge(2), 0);
  std::string before = batch();

  // The overflowing write still returns 0 and logs nothing. The two-event batch moves to the
  // handoff without a send being tried.
  EXPECT_EQ(write_gauge(3), 0);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
  EXPECT_EQ(record()->batching.ws_count, 1u);
  EXPECT_EQ(delivery().handoff.events, 2u);
  EXPECT_EQ(std::string(delivery().handoff.head->data, delivery().handoff.head->len), before);
  // The handed-off batch keeps its NUL right after its len bytes.
  EXPECT_EQ(delivery().handoff.head->data[before.size()], '\0');

  // Only delivery tries the network. It fails with curl status 7 and logs exactly one error.
  deliver();
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "write vorlan plugin: curl_easy_perform failed to connect to 127.0.0.1:" + port +
                           " with status 7: Couldn't connect to server");
  EXPECT_EQ(waiting(), 2u);
  // The failed batch is kept unchanged, in the live list if that holds any batch and otherwise in
  // the backlog.
  const ws_batch_s *kept = !delivery().live.empty() ? delivery().live.head : delivery().backlog.head;
  EXPECT_EQ(std::string(kept->data, kept->len), before);
  close(closed);
}

}  // namespace
