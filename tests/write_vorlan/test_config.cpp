// write_vorlan: registration, the configuration block, the global dimension
// list and the release of a record.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include "wv_fixture.h"

#ifdef VORLAN_COUNT_ALLOCS
#include "alloc_counter.h"
#endif

using namespace write_vorlan;

namespace {

using wv::plugin_test;

// Fixture whose helpers build a block with the three options an HTTP block needs, and tell whether
// a block left callbacks with the daemon.
class WsConfig : public plugin_test {
 protected:
  // A complete HTTP block; `more` adds or overrides options.
  int configure_http(const std::function<void(fake::config_s &)> &more = {}) {
    // Server, Token and Port come first, so an option that `more` repeats overrides them, as the
    // repeated sErVeR and PORT below show.
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "collector.example").add("Token", "secret-token").add("Port", "8088");
    if (more) more(block);
    return fake::configure("write_vorlan", block);
  }
  // A refused block must leave neither a write nor a flush callback; either one counts as
  // registered.
  bool registered() { return !fake::daemon().write.empty() || !fake::daemon().flush.empty(); }
};

// module_register alone gives the daemon one complex-config and one init callback, both named
// write_vorlan, and nothing else; init with no block configured still returns 0.
TEST_F(WsConfig, ModuleRegisterRegistersConfigAndInitOnly) {
  auto &d = fake::daemon();
  ASSERT_EQ(d.complex_config.size(), 1u);
  EXPECT_EQ(d.complex_config[0].first, "write_vorlan");
  ASSERT_EQ(d.init.size(), 1u);
  EXPECT_EQ(d.init[0].first, "write_vorlan");
  EXPECT_TRUE(d.read.empty() && d.write.empty() && d.flush.empty() && d.shutdown.empty());
  EXPECT_EQ(fake::call_init(), 0);
}

TEST_F(WsConfig, MinimalHttpBlockTakesTheDefaults) {
  wv::test_clock = 500.0;  // the open batch's age is the sender's monotonic clock
  ASSERT_EQ(configure_http(), 0);
  auto &d = fake::daemon();
  ASSERT_EQ(d.write.size(), 1u);
  ASSERT_EQ(d.flush.size(), 1u);
  EXPECT_EQ(d.write[0].first.name, "write_vorlan");
  EXPECT_EQ(d.flush[0].first.name, "write_vorlan");
  // Write and flush share one record, but only the write callback's user data carries
  // ws_config_free, so releasing both callbacks frees the record once.
  EXPECT_EQ(d.write[0].first.user_data.free_func, ws_config_free);
  EXPECT_EQ(d.flush[0].first.user_data.free_func, nullptr);
  EXPECT_EQ(d.flush[0].first.user_data.data, d.write[0].first.user_data.data);

  plugin_config_t *pl = record();
  EXPECT_STREQ(pl->transport.location, "https://collector.example:8088/services/collector");
  EXPECT_TRUE(pl->options.ssl);
  EXPECT_TRUE(pl->options.verify_ssl);
  // 1048576 bytes is the default BufferSize that the QueueLimit refusal further down quotes.
  EXPECT_EQ(pl->options.batch_size, 1024);
  EXPECT_EQ(pl->options.buffer_size, 1048576);
  EXPECT_EQ(pl->options.post_timeout, 30);
  EXPECT_EQ(pl->options.timeout, 10);
  EXPECT_TRUE(pl->options.store_rates && pl->options.vorlan_metric_transform && pl->options.cpu_as_dimensions && pl->options.disk_as_dimensions &&
              pl->options.df_as_dimensions && pl->options.interface_as_dimensions);
  EXPECT_FALSE(pl->options.use_udp);
  // HTTP mode leaves the UDP socket and UDP port at -1.
  EXPECT_EQ(pl->transport.sock, -1);
  EXPECT_EQ(pl->options.udp_port, -1);
  EXPECT_NE(pl->transport.curl, nullptr);
  EXPECT_NE(pl->transport.headers_l, nullptr);
  // The token goes into the first header entry, as "Authorization: Vorlan <token>".
  EXPECT_STREQ(pl->transport.headers_l->data, "Authorization: Vorlan secret-token");
  EXPECT_DOUBLE_EQ(pl->batching.last_sent, 500.0);
  EXPECT_EQ(pl->batching.buffer_filled, 0u);
  EXPECT_EQ(pl->batching.ws_count, 0u);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

TEST_F(WsConfig, OptionsSetTheirFieldsWhateverTheCase) {
  // Option names match in any case, and SSL false turns the URL's scheme to http.
  ASSERT_EQ(configure_http([](fake::config_s &b) {
              b.add("SSL", false).add("verifyssl", false).add("CAINFO", "/ca.pem").add("CaPath", "/ca");
              b.add("BatchSize", 7).add("BUFFERSIZE", 4096).add("PostTimeout", 3).add("Timeout", 2);
              b.add("StoreRates", false).add("VorlanMetricTransform", false).add("CPUAsDimensions", false);
              b.add("DiskAsDimensions", false).add("DFAsDimensions", false).add("InterfaceAsDimensions", false);
              b.add("sErVeR", "other.example").add("PORT", "9");  // a repeated option overrides
            }),
            0);
  plugin_config_t *pl = record();
  EXPECT_STREQ(pl->transport.location, "http://other.example:9/services/collector");
  EXPECT_FALSE(pl->options.verify_ssl);
  EXPECT_STREQ(pl->options.curl_cainfo, "/ca.pem");
  EXPECT_STREQ(pl->options.curl_capath, "/ca");
  EXPECT_EQ(pl->options.batch_size, 7);
  EXPECT_EQ(pl->options.buffer_size, 4096);
  EXPECT_EQ(pl->options.post_timeout, 3);
  EXPECT_EQ(pl->options.timeout, 2);
  EXPECT_FALSE(pl->options.store_rates || pl->options.vorlan_metric_transform || pl->options.cpu_as_dimensions || pl->options.disk_as_dimensions ||
               pl->options.df_as_dimensions || pl->options.interface_as_dimensions);
}

// Several names on "Server" make a cluster: one URL and one connection
// each, the block's port and token for all; a repeated "Server" replaces
// the earlier list.
TEST_F(WsConfig, SeveralServersMakeACluster) {
  // The second Server list replaces the first, so only the three c-names become collectors.
  ASSERT_EQ(configure_http([](fake::config_s &b) {
              b.add("Server", {"old1", "old2"}).add("Server", {"c1.example", "c2.example", "c3.example"});
              b.add("Balance", "failover").add("QueueLimit", 2 << 20).add("RetryMaxDelay", 5);
            }),
            0);
  plugin_config_t *pl = record();
  ASSERT_EQ(ws_collectors(pl), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ws_target_s t = ws_target(pl, i);
    EXPECT_EQ(std::string(t.location), "https://c" + std::to_string(i + 1) + ".example:8088/services/collector");
    EXPECT_NE(t.curl, nullptr);
    // Each collector after the first must get its own curl handle, not share the first one's.
    if (i > 0) {
      EXPECT_NE(t.curl, ws_target(pl, 0).curl);
    }
  }
  // Balance failover leaves round_robin false. QueueLimit 2 << 20 is 2097152 bytes, and
  // RetryMaxDelay 5 sets retry_max.
  EXPECT_FALSE(pl->options.round_robin);
  EXPECT_EQ(pl->options.queue_limit, 2 << 20);
  EXPECT_EQ(pl->options.retry_max, 5);
  // A fresh daemon and a second registration, so the next block is configured from nothing. A
  // single name after a list replaces the list too.
  fake::reset();
  module_register();
  ASSERT_EQ(configure_http([](fake::config_s &b) { b.add("Server", {"a", "b"}).add("Server", "one"); }), 0);
  EXPECT_EQ(ws_collectors(record()), 1u);
  EXPECT_STREQ(record()->transport.location, "https://one:8088/services/collector");
}

TEST_F(WsConfig, UnknownKeyIsWarnedAboutAndSkipped) {
  // An unknown key draws exactly one warning naming it, and the block still registers.
  ASSERT_EQ(configure_http([](fake::config_s &b) { b.add("FlushEvery", 5); }), 0);
  EXPECT_EQ(fake::messages(LOG_WARNING), std::vector<std::string>{"write_vorlan plugin: Ignored config `FlushEvery'."});
  EXPECT_TRUE(registered());
}

TEST_F(WsConfig, UdpModeNeedsServerAndPortOnly) {
  // The UDP block makes no URL and no curl handle. It opens a socket and stores an IPv4 loopback
  // address at the sink's port, with serv_addr_len sized for sockaddr_in.
  wv::udp_sink_s sink;
  ASSERT_EQ(configure_udp(sink), 0);
  plugin_config_t *pl = record();
  EXPECT_EQ(pl->transport.location, nullptr);
  EXPECT_EQ(pl->transport.curl, nullptr);
  EXPECT_GE(pl->transport.sock, 0);
  const auto *to = reinterpret_cast<const sockaddr_in *>(&pl->transport.serv_addr);
  EXPECT_EQ(to->sin_family, AF_INET);
  EXPECT_EQ(pl->transport.serv_addr_len, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(to->sin_port), sink.port());
  EXPECT_EQ(to->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Every refused block: its messages in order, and nothing registered.
TEST_F(WsConfig, RefusedBlocksLogWhyAndLeaveNothingRegistered) {
  // Both hints begin and end with a space; the comparison with the logged errors is exact.
  const std::string http_hint = " Specify write_vorlan plugin's port, token and server in conf file ";
  const std::string udp_hint = " Specify write_vorlan udp port and server in conf file ";
  // Each case gives the options added to an empty block, the status configure must return and
  // every error line expected, in order. The dimension cases give no Server, Token or Port yet
  // expect only the dimension message, so a bad dimension ends the block before those three are
  // checked.
  struct {
    const char *what;
    std::function<void(fake::config_s &)> options;
    int status;
    std::vector<std::string> errors;
  } cases[] = {
      {"empty block", [](fake::config_s &) {}, -1, {http_hint}},
      {"no token", [](fake::config_s &b) { b.add("Server", "s").add("Port", "1"); }, -1, {http_hint}},
      {"no port", [](fake::config_s &b) { b.add("Server", "s").add("Token", "t"); }, -1, {http_hint}},
      {"empty server", [](fake::config_s &b) { b.add("Server", "").add("Token", "t").add("Port", "1"); }, -1, {http_hint}},
      {"udp without port", [](fake::config_s &b) { b.add("Server", "127.0.0.1").add("UseUDP", true); }, -1, {udp_hint}},
      {"udp without server", [](fake::config_s &b) { b.add("UDPPort", 9).add("UseUDP", true); }, -1, {udp_hint}},
      {"udp port out of range",
       [](fake::config_s &b) { b.add("Server", "127.0.0.1").add("UseUDP", true).add("UDPPort", 65536); }, -1,
       {"write_vorlan plugin: invalid option \"UDPPort\" 65536: it takes a port number from 1 to 65535"}},
      {"udp to a name that is no address",
       [](fake::config_s &b) { b.add("Server", "[127.0.0.1]").add("UseUDP", true).add("UDPPort", 9); }, -1,
       {"write_vorlan plugin: invalid option \"Server\" \"[127.0.0.1]\": the text in brackets is not an IPv6 address"}},
      {"dimension without colon", [](fake::config_s &b) { b.add("Dimension", "envprod"); }, -1,
       {"write vorlan plugin : Invalid dimension envprod"}},
      {"dimension ending in its colon", [](fake::config_s &b) { b.add("Dimension", "env:"); }, -1,
       {"write vorlan plugin : Invalid dimension env"}},
      {"dimension beginning with its colon", [](fake::config_s &b) { b.add("Dimension", ":prod"); }, -1,
       {"write vorlan plugin : Invalid dimension "}},
      {"time-out below one second",
       [](fake::config_s &b) { b.add("Server", "s").add("Token", "t").add("Port", "1").add("Timeout", 0); }, -1,
       {"write_vorlan plugin: invalid option \"Timeout\" 0: the time-out must be at least 1 second"}},
      {"balance neither failover nor round-robin",
       [](fake::config_s &b) { b.add("Server", "s").add("Token", "t").add("Port", "1").add("Balance", "random"); }, -1,
       {"write_vorlan plugin: invalid option \"Balance\" \"random\": it is \"failover\" or \"round-robin\""}},
      {"a collector that is not a name",
       [](fake::config_s &b) { b.add("Server", {"a", 5}).add("Token", "t").add("Port", "1"); }, -1,
       {"write_vorlan plugin: invalid option \"Server\": every collector must be a string (a host name or address)"}},
      {"udp to several collectors",
       [](fake::config_s &b) { b.add("Server", {"127.0.0.1", "127.0.0.2"}).add("UseUDP", true).add("UDPPort", 9); }, -1,
       {"write_vorlan plugin: invalid option \"Server\": UDP sends to one collector; this block names 2"}},
      {"queue below one batch",
       [](fake::config_s &b) { b.add("Server", "s").add("Token", "t").add("Port", "1").add("QueueLimit", 4096); }, -1,
       {"write_vorlan plugin: invalid option \"QueueLimit\" 4096: the queue must hold at least one full batch, "
        "BufferSize 1048576 bytes"}},
      {"compression level beyond the library's",
       [](fake::config_s &b) { b.add("Server", "s").add("Token", "t").add("Port", "1").add("CompressLevel", 13); }, -1,
       {"write_vorlan plugin: invalid option \"CompressLevel\" 13: the level runs from 1 to 12"}},
      {"retry cap below a second",
       [](fake::config_s &b) { b.add("Server", "s").add("Token", "t").add("Port", "1").add("RetryMaxDelay", 0); }, -1,
       {"write_vorlan plugin: invalid option \"RetryMaxDelay\" 0: the longest wait between retries must be at least 1 "
        "second"}},
      // The daemon's own helper refuses a value of the wrong kind; it logs
      // that itself and the block ends with its status.
      {"string option given a number", [](fake::config_s &b) { b.add("Server", 5); }, -1,
       {"cf_util_get_string: The Server option requires exactly one string argument."}},
      {"number option given a string", [](fake::config_s &b) { b.add("BatchSize", "many"); }, -1,
       {"cf_util_get_int: The BatchSize option requires exactly one numeric argument."}},
  };
  // Each case runs on a freshly reset daemon with module_register called again, so nothing
  // registered or logged by an earlier case counts toward the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    c.options(block);
    EXPECT_EQ(fake::configure("write_vorlan", block), c.status);
    EXPECT_EQ(fake::messages(LOG_ERR), c.errors);
    EXPECT_FALSE(registered());
  }
}

TEST_F(WsConfig, TokenNeverReachesTheLog) {
  // Bogus only draws a warning, so the block registers. Port 1 on loopback has no listener, so the
  // send fails.
  ASSERT_EQ(configure_http([](fake::config_s &b) { b.add("Server", "127.0.0.1").add("Port", "1").add("Bogus", 1); }),
            0);
  wv::vl_s vl("swap", "", "swap", "used");
  auto ds = wv::gauge_ds();
  ASSERT_EQ(write(ds.get(), vl.get()), 0);
  later(31);  // past PostTimeout
  EXPECT_EQ(fake::flush("write_vorlan"), 0);
  EXPECT_EQ(deliver(), 1);  // nothing listens on port 1
  auto errors = fake::messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 1u);
  // rfind(text, 0) == 0 holds only when the error starts with that text; curl's own detail after
  // it may vary.
  EXPECT_EQ(errors[0].rfind("write vorlan plugin: curl_easy_perform failed to connect to 127.0.0.1:1 ", 0), 0u)
      << errors[0];
  // Messages of every level are checked, not only errors, for the token that configure_http sets.
  for (const auto &m : fake::messages()) EXPECT_EQ(m.find("secret-token"), std::string::npos) << m;
}

// A buffer too small for any event is refused with the smallest size that
// holds one; at that size the smallest event fits exactly.
TEST_F(WsConfig, BufferSizeBelowOneEventIsRefused) {
  const std::string head = "write_vorlan plugin: invalid option \"BufferSize\" ";
  int smallest = 0;
  // Each size too small is refused with one error that names the smallest workable size. The test
  // reads that number back and checks the whole message against it.
  for (int size : {-1, 0, 1, 2}) {
    SCOPED_TRACE(size);
    fake::reset();
    module_register();
    EXPECT_EQ(configure_http([size](fake::config_s &b) { b.add("BufferSize", size); }), -1);
    EXPECT_FALSE(registered());
    auto errors = fake::messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    std::string want = head + std::to_string(size) + ": the buffer must hold one event, at least ";
    ASSERT_EQ(errors[0].rfind(want, 0), 0u) << errors[0];
    // stoi stops at the first non-digit, so it takes only the number after the fixed text.
    smallest = std::stoi(errors[0].substr(want.size()));
    EXPECT_EQ(errors[0], want + std::to_string(smallest) + " bytes with this block's dimensions");
  }
  fake::reset();
  module_register();
  // One byte below the named size is refused as well, so the number is the exact threshold.
  EXPECT_EQ(configure_http([&](fake::config_s &b) { b.add("BufferSize", smallest - 1); }), -1);
  fake::reset();
  module_register();
  wv::udp_sink_s sink;
  // At exactly the named size a block is accepted.
  ASSERT_EQ(configure_udp(sink, [&](fake::config_s &b) { b.add("BufferSize", smallest); }), 0);
  // The smallest event the test can make: empty names, one zero gauge and time 0.
  wv::vl_s empty("", "", "", "", {value_t{.gauge = 0}}, "");
  empty.vl.time = 0;
  wv::ds_s ds({{"value", DS_TYPE_GAUGE}});
  EXPECT_EQ(write(ds.get(), empty.get()), 0);
  // If the message named 120, this event would leave buffer_filled at 119, one byte under the
  // buffer size.
  EXPECT_EQ(record()->batching.buffer_filled, static_cast<size_t>(smallest - 1));
}

// --- The global dimension list ---------------------------------------------------

TEST_F(WsConfig, DimensionsKeepOrderRepeatsAndBlanksAheadOfTheSystemPairs) {
  // The plug-in's os-release path lies in the fixture's dir_, so this file decides the os and
  // os_version pairs.
  wv::write_file(dir_, "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  ASSERT_EQ(configure_http([](fake::config_s &b) {
              // A pair splits at its first colon only, so "a:b:c" gives a with b:c. Spaces are
              // kept, and a repeat becomes a second pair.
              b.add("Dimension", "env:prod").add("Dimension", "a:b:c").add("Dimension", " k : v ").add("Dimension", "env:prod");
            }),
            0);
  // kernel_version is the running kernel's uname release, so the expected text is built from it.
  struct utsname u;
  uname(&u);
  // The configured pairs come first, in their order, then kernel_version, os and os_version.
  EXPECT_EQ(global_dims(), std::string("\"env\": \"prod\", \"a\": \"b:c\", \" k \": \" v \", \"env\": \"prod\", ") +
                               "\"kernel_version\": \"" + u.release + "\", \"os\": \"Debian GNU/Linux\", " +
                               "\"os_version\": \"12\"");
  EXPECT_TRUE(fake::messages(LOG_WARNING).empty());
}

// Forty dimensions, each key holding a quote, a backslash and a control byte, force dims_json to
// grow, and the result must parse back as JSON.
TEST_F(WsConfig, DimensionListGrowsAndEscapesEveryPair) {
  std::vector<std::string> keys;
  ASSERT_EQ(configure_http([&](fake::config_s &b) {
              for (int i = 0; i < 40; ++i) {
                keys.push_back("key" + std::to_string(i) + "\"\\\x01");
                b.add("Dimension", keys.back() + ":value-" + std::string(i, 'x'));
              }
            }),
            0);
  plugin_config_t *pl = record();
  EXPECT_GT(pl->options.dims_json_l, 1024u);
  // n & (n - 1) is 0 only for a power of two: 2048 & 2047 is 0, while 1536 & 1535 is 1024.
  EXPECT_EQ(pl->options.dims_json_l & (pl->options.dims_json_l - 1), 0u) << "grows by doubling from 128";
  // The text ends with its terminator inside the allocated length.
  EXPECT_LT(strlen(pl->options.dims_json), pl->options.dims_json_l);
  // global_dims gives the pairs without braces, so they are wrapped to parse as an object.
  json dims = json::parse("{" + global_dims() + "}");
  // Keys are looked up unescaped, so each escaped key must parse back exactly as configured.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(dims[keys[i]], "value-" + std::string(i, 'x'));
  EXPECT_TRUE(dims.contains("kernel_version"));
}

TEST_F(WsConfig, OperatingSystemPairs) {
  struct utsname u;
  uname(&u);
  const std::string warning = "write vorlan plugin: failed to add os info as dimension. ignoring..";
  // Per case: the contents of the release file, the os-release file and the one under /usr/lib
  // (null: no file), and the pairs expected. A Solaris line in release is taken before os-release,
  // and only the first line holding Solaris counts. The version runs from after that word up to a
  // quote or the line's end, leading space kept. With no file, os is uname's sysname.
  struct {
    const char *what;
    const char *release;     // /etc/release, or none
    const char *os_release;  // /etc/os-release, or none
    std::string os;
    const char *os_version;  // none: no pair
    const char *usr_os_release = nullptr;  // /usr/lib/os-release, or none
  } cases[] = {
      {"solaris release line", "   Oracle Solaris 11.4 X86\nSolaris 10\n", nullptr, "Solaris", " 11.4 X86"},
      {"solaris quoted", "PRETTY=\"Solaris 11.4\" more\n", "NAME=Debian\nVERSION_ID=12\n", "Solaris", " 11.4"},
      {"solaris without version stops there", "Oracle Solaris\nSolaris 11\n", nullptr, "Solaris", nullptr},
      {"os-release quoted", nullptr, "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "12"},
      {"os-release escapes", "no such word\n", "NAME='Alpine Linux'\nVERSION_ID=\"3.\\\"19\\\\\"\n", "Alpine Linux",
       "3.\"19\\"},
      {"os-release unquoted, no version", nullptr, "NAME=Gentoo\n", "Gentoo", nullptr},
      {"nothing to read", nullptr, nullptr, u.sysname, nullptr},
      {"/usr/lib/os-release when /etc has none", nullptr, nullptr, "Fedora Linux", "39",
       "NAME=\"Fedora Linux\"\nVERSION_ID=39\n"},
      {"/etc/os-release first", nullptr, "NAME=Debian\nVERSION_ID=12\n", "Debian", "12", "NAME=Fedora\nVERSION_ID=39\n"},
  };
  // Each case removes all three files first, so only the files it names exist when configure reads
  // them.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    module_register();
    unlink(ws_release_path);
    unlink(ws_os_release_paths[0]);
    unlink(ws_os_release_paths[1]);
    if (c.release) wv::write_file(dir_, "release", c.release);
    if (c.os_release) wv::write_file(dir_, "os-release", c.os_release);
    if (c.usr_os_release) wv::write_file(dir_, "usr-os-release", c.usr_os_release);
    ASSERT_EQ(configure_http(), 0);
    // kernel_version must be present whatever the files say.
    json dims = json::parse("{" + global_dims() + "}");
    EXPECT_EQ(dims["kernel_version"], u.release);
    EXPECT_EQ(dims["os"], c.os);
    // A version found means no warning. A missing version means exactly one warning, with the os
    // pair kept.
    if (c.os_version) {
      EXPECT_EQ(dims["os_version"], c.os_version);
      EXPECT_TRUE(fake::messages(LOG_WARNING).empty());
    } else {
      EXPECT_FALSE(dims.contains("os_version"));
      EXPECT_EQ(fake::messages(LOG_WARNING), std::vector<std::string>{warning});
    }
  }
}

#ifdef VORLAN_COUNT_ALLOCS
// Any allocation of the set-up may fail: the block then fails with an error
// and leaves nothing registered, or (for allocations the set-up can do
// without) succeeds whole.
TEST_F(WsConfig, EveryAllocationFailureEndsTheBlockCleanly) {
  // Lets n allocations succeed and fails the next, for n from 0 up. At every n the block must be
  // registered exactly when configure returned 0.
  for (size_t n = 0; n < 400; ++n) {
    SCOPED_TRACE(n);
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", "127.0.0.1").add("Token", "t").add("Port", "1").add("Dimension", "a:b");
    alloc_counter::fail_after(n);
    int status = fake::configure("write_vorlan", block);
    bool exhausted = alloc_counter::fail_after(SIZE_MAX);  // true when the failure was never reached
    EXPECT_EQ(registered(), status == 0);
    // The sweep ends at the first run that never reached its failure, within at most 400 runs.
    if (exhausted) break;
  }
  fake::reset();
  module_register();
  fake::config_s block("Plugin", {"write_vorlan"});
  // For an empty block the first allocation is logged as a calloc failure and the second as a
  // malloc failure. Either ends the block with -1 and exactly that one error.
  alloc_counter::fail_after(0);
  EXPECT_EQ(fake::configure("write_vorlan", block), -1);
  alloc_counter::fail_after(SIZE_MAX);
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{"write_vorlan plugin: calloc failed."});
  fake::reset();
  module_register();
  alloc_counter::fail_after(1);
  EXPECT_EQ(fake::configure("write_vorlan", block), -1);
  alloc_counter::fail_after(SIZE_MAX);
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{"write_vorlan plugin: malloc failed."});
}
#endif

TEST_F(WsConfig, ReleaseFreesAnUnusedRecord) {
  ASSERT_EQ(configure_http(), 0);
  // Shutting down after a configured, unused record releases it without logging any error.
  fake::shutdown_all();
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

}  // namespace
