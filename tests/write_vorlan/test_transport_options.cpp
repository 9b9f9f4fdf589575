// write_vorlan's transport options on the fake daemon: collectors named with
// their ports and IPv6 addresses, the token read from a file and kept in
// secret memory, extra headers, proxies and client certificates as the
// configuration takes or refuses them, and what a request then carries.
// The real daemon sends through proxies and with client certificates in
// tests/e2e/transport_options_test.cpp.
#include "write_vorlan/delivery.h"
#include "write_vorlan/secrets.h"
#include "write_vorlan/write_vorlan.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>

#include "http_collector.h"
#include "wv_fixture.h"

using namespace write_vorlan;

namespace {

// Secrets of these tests: no log line may hold them.
const std::string token = "tok-4f1d9c2e-secret";
// The pass phrase that SetUpTestSuite encrypts the client key with, and the ClientKeyPass value
// that the tests give. It is listed so that expect_no_secret_logged scans every message for it.
const std::string key_pass = "pass-8a7b-secret";
// This password is written into ProxyPassFile files, and one refusal row puts it inside a Proxy
// URL. The error for that row must not repeat it.
const std::string proxy_pass = "proxy-77c1-secret";

// The "VmFlags" of the mapping that holds `p`, from /proc/self/smaps.
std::string vm_flags_of(const void *p) {
  // The address becomes an integer so that it can be compared with the hexadecimal bounds in each
  // mapping's header line.
  auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    // Only a header line such as "7f00-7f10 rw-p ..." yields two numbers. A field line such as
    // "AnonHugePages:" stops after at most one. So `inside` changes only at each new mapping and
    // stays set through that mapping's fields.
    if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) inside = at >= lo && at < hi;
    // The whole line is returned, for example "VmFlags: rd wr mr mw me dd ac". Callers look for "
    // dd", the flag of a mapping that is kept out of core dumps.
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // The result is empty when `p` lies in no mapping or smaps cannot be read. A search for " dd"
  // then fails, so the test fails rather than passing by accident.
  return "";
}

// Each helper call below starts a new fake daemon. The refusal tables therefore run many blocks in
// one test, and each row sees only its own messages and registrations.
class WsTransportOptions : public wv::http_test {
 protected:
  // A block for one collector with `more` options (each a key and values).
  int configure(const std::function<void(fake::config_s &)> &more, bool with_token = true) {
    // The reset clears the previous block's record and messages. Without it, messages(LOG_ERR)
    // would also hold earlier rows' lines, and expect_refused compares against exactly one line.
    fake::reset();
    // The plug-in is registered anew on the reset daemon before the block is handed to it.
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    // Tests that use this helper only configure and inspect the record. None of them sends to this
    // host, so the name is never resolved.
    block.add("Server", "collector.example").add("Port", "8088");
    // TokenFile rows pass with_token false. Otherwise the block would also carry Token and be
    // refused for giving both, not for the file.
    if (with_token) block.add("Token", token);
    // `more` may be an empty std::function, so it is checked before it is called.
    if (more) more(block);
    // The return is 0 when the block is taken and -1 when it is refused, as the daemon's
    // configuration callback reports.
    return fake::configure("write_vorlan", block);
  }
  std::string secret_file(const std::string &name, const std::string &text, mode_t mode = 0600) {
    // chmod runs after the file is written, and chmod is not trimmed by the umask. The file
    // therefore ends up with exactly `mode`. The default 0600 is a mode the secret reader takes
    // without complaint.
    std::string path = wv::write_file(dir_, name, text);
    chmod(path.c_str(), mode);
    return path;
  }
  // No message of the plug-in holds a secret.
  static void expect_no_secret_logged() {
    // This scans messages of every level, so a secret in a warning or an informational line fails
    // the test too.
    for (const auto &m : fake::messages())
      for (const auto &secret : {token, key_pass, proxy_pass}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
  // A refused block must leave no write callback behind. An empty write list on the fake daemon
  // shows that.
  bool registered() { return !fake::daemon().write.empty(); }
  // The error of a secret file whose path is not shown.
  static std::string hidden_path(const std::string &option) {
    // This is the error for a value that names no existing directory. The value is left out
    // because it may be the token itself, typed where the file's path belongs.
    return "write_vorlan plugin: invalid option \"" + option + "\": its file cannot be opened: No such file or "
           "directory (the value is not shown: it names no directory that exists, and may be the secret itself)";
  }
  // Blocks that configuration refuses, each with its one error line, and
  // no secret in any message. A row that needs a file of another user is
  // left out when the test does not run as root, which alone can make one.
  struct refusal_s {
    const char *what;
    std::function<void(fake::config_s &)> options;
    std::string error;
    bool with_token = true;
    // Rows whose files are given to user 4242 need root to make them. Other users cannot chown, so
    // such rows would test nothing.
    bool needs_root = false;
  };
  void expect_refused(const std::vector<refusal_s> &cases) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Skipping here, before configure runs, keeps the remaining rows independent of the skipped
      // one.
      if (c.needs_root && geteuid() != 0) continue;
      // `configure` resets first, so each row is a fresh daemon with a single block.
      EXPECT_EQ(configure(c.options, c.with_token), -1);
      // Exactly one error line is expected, so a refusal that also logs a second line, or logs
      // nothing, fails.
      EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{c.error});
      EXPECT_FALSE(registered());
      expect_no_secret_logged();
    }
  }
};

// --- Collectors with their ports, IPv6 ------------------------------------------

TEST_F(WsTransportOptions, ServerNamesCarryTheirPortsAndIPv6Addresses) {
  // `locations` are the full URLs the plug-in posts to. `hostports` are the "host:port" forms that
  // its messages name.
  struct {
    std::function<void(fake::config_s &)> options;
    std::vector<std::string> locations, hostports;
  } cases[] = {
      {[](fake::config_s &b) { b.add("Server", {"c1.example.com:9000", "c2.example.com"}).add("Port", "8088"); },
       {"https://c1.example.com:9000/services/collector", "https://c2.example.com:8088/services/collector"},
       {"c1.example.com:9000", "c2.example.com:8088"}},
      {[](fake::config_s &b) { b.add("Server", {"[2001:db8::1]:8089", "[::1]", "2001:db8::2"}).add("Port", "8088"); },
       {"https://[2001:db8::1]:8089/services/collector", "https://[::1]:8088/services/collector",
        "https://[2001:db8::2]:8088/services/collector"},
       {"[2001:db8::1]:8089", "[::1]:8088", "[2001:db8::2]:8088"}},
      // Every name with its port: "Port" is not needed.
      {[](fake::config_s &b) { b.add("Server", {"127.0.0.1:1", "127.0.0.1:65535"}); },
       {"https://127.0.0.1:1/services/collector", "https://127.0.0.1:65535/services/collector"},
       {"127.0.0.1:1", "127.0.0.1:65535"}},
  };
  // Each row is configured on its own reset daemon, so the collector count covers only that row's
  // Server values.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.locations[0]);
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Token", token);
    c.options(block);
    // On failure, all messages are printed so that the refusal reason is visible.
    ASSERT_EQ(fake::configure("write_vorlan", block), 0) << testing::PrintToString(fake::messages());
    plugin_config_t *pl = record();
    // Each Server value is expected to become one collector, in the order given.
    ASSERT_EQ(ws_collectors(pl), c.locations.size());
    for (size_t i = 0; i < c.locations.size(); ++i) {
      // With no SSL option the scheme is https. A name without a port takes Port, and a bare IPv6
      // address gains brackets: "2001:db8::2" becomes "[2001:db8::2]:8088".
      EXPECT_EQ(ws_target(pl, i).location, c.locations[i]);
      EXPECT_EQ(ws_target(pl, i).hostport, c.hostports[i]);
    }
  }
}

TEST_F(WsTransportOptions, BadNamesAndPortsAreRefused) {
  // This is the daemon-wide hint, logged when no port comes from either Port or the Server name.
  const std::string hint = " Specify write_vorlan plugin's port, token and server in conf file ";
  struct {
    const char *server, *port;
    std::string error;
  } cases[] = {
      {"[::1", "8088", "write_vorlan plugin: invalid option \"Server\" \"[::1\": an IPv6 address in brackets lacks its \"]\""},
      {"[::1]8088", "8088", "write_vorlan plugin: invalid option \"Server\" \"[::1]8088\": only \":port\" may follow the \"]\""},
      {"[::1]:0", "8088", "write_vorlan plugin: invalid option \"Server\" \"[::1]:0\": the port is not a number from 1 to 65535"},
      {"[c1.example]:80", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"[c1.example]:80\": the text in brackets is not an IPv6 address"},
      {"c1.example:65536", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"c1.example:65536\": the port is not a number from 1 to 65535"},
      {"c1.example:", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"c1.example:\": the port is not a number from 1 to 65535"},
      {":8088", "8088", "write_vorlan plugin: invalid option \"Server\" \":8088\": the host name is empty"},
      {"2001:db8::zz", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"2001:db8::zz\": it is not an IPv6 address (an IPv6 address "
       "with a port is written [address]:port)"},
      // A name that would turn into a URL's user part or path.
      {"user@c1.example", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"user@c1.example\": the host name holds a character that no "
       "host name has"},
      {"c1.example/x", "8088",
       "write_vorlan plugin: invalid option \"Server\" \"c1.example/x\": the host name holds a character that no host "
       "name has"},
      {"c1.example", "http", "write_vorlan plugin: invalid option \"Port\" \"http\": it takes a port number from 1 to 65535"},
      {"c1.example", nullptr, hint},  // no port at all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.server);
    fake::reset();
    module_register();
    fake::config_s block("Plugin", {"write_vorlan"});
    block.add("Server", c.server).add("Token", token);
    // The nullptr row leaves Port out entirely, so "c1.example" has no port from any source.
    if (c.port != nullptr) block.add("Port", c.port);
    // Each row must be refused on its own, with its one line, and leave nothing registered.
    EXPECT_EQ(fake::configure("write_vorlan", block), -1);
    EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{c.error});
    EXPECT_FALSE(registered());
  }
}

TEST_F(WsTransportOptions, CollectorsOnTheirOwnPortsTakeBatches) {
  auto &a = start_collector();
  auto &b = start_collector();
  fake::config_s block("Plugin", {"write_vorlan"});
  std::string first = "127.0.0.1:" + std::to_string(a.port()), second = "127.0.0.1:" + std::to_string(b.port());
  block.add("Server", {first.c_str(), second.c_str()}).add("Token", token).add("SSL", false);
  // Round-robin moves to the next collector for each batch. Four single-event batches therefore
  // split two and two.
  block.add("Balance", "round-robin");
  ASSERT_EQ(fake::configure("write_vorlan", block), 0) << testing::PrintToString(fake::messages());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(write_gauge(i), 0);
    // Sending after every write makes each gauge its own batch. Otherwise all four could travel in
    // one request to one collector.
    send_now();
  }
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(b.requests().size(), 2u);
  // A collector that fails is named with its own port.
  fake::reset();
  module_register();
  // Nothing listens on this port, so the connection is refused at once.
  int closed = closed_port();
  fake::config_s gone("Plugin", {"write_vorlan"});
  gone.add("Server", ("127.0.0.1:" + std::to_string(closed)).c_str()).add("Token", token).add("SSL", false);
  ASSERT_EQ(fake::configure("write_vorlan", gone), 0);
  ASSERT_EQ(write_gauge(1), 0);
  send_now();
  ASSERT_EQ(fake::messages(LOG_ERR).size(), 1u);
  // rfind with position 0 tests for a prefix. libcurl's status 7 is a failed connect, and the
  // error names the collector by its own port, not by Port.
  EXPECT_EQ(fake::messages(LOG_ERR)[0].rfind("write vorlan plugin: curl_easy_perform failed to connect to 127.0.0.1:" +
                                                 std::to_string(closed) + " with status 7: ",
                                             0),
            0u)
      << fake::messages(LOG_ERR)[0];
}

// IPv6 on loopback, when the machine has it: HTTP to "[::1]:port", UDP to
// "[::1]:port" and to "::1" with UDPPort.
TEST_F(WsTransportOptions, CollectorsOnIPv6Loopback) {
  // The same socket both tests for IPv6 and later receives the UDP datagrams. It therefore stays
  // open until the end of the test.
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  // Binding ::1 with port 0 lets the kernel choose a free port. The bind fails on a machine
  // without IPv6 loopback.
  bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&any6), sizeof(any6)) == 0;
  socklen_t len = sizeof(any6);
  // getsockname writes the port the kernel chose into `any6`.
  if (have_v6) getsockname(probe, reinterpret_cast<sockaddr *>(&any6), &len);
  if (!have_v6) {
    if (probe >= 0) close(probe);
    // The probe is closed before skipping, so no descriptor leaks from a skipped run.
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
  }
  // sin6_port is in network byte order and is converted for the configuration.
  int udp_port = ntohs(any6.sin6_port);

  // The HTTP collector listens on ::1, so a request reaches it only over IPv6.
  auto &http = start_collector("", "", 0, "::1");
  ASSERT_GT(http.port(), 0);
  fake::config_s block("Plugin", {"write_vorlan"});
  // The port is given inside the name, in bracket form, with no separate Port option.
  block.add("Server", ("[::1]:" + std::to_string(http.port())).c_str()).add("Token", token).add("SSL", false);
  ASSERT_EQ(fake::configure("write_vorlan", block), 0) << testing::PrintToString(fake::messages());
  ASSERT_EQ(write_gauge(6), 0);
  send_now();
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(wv::parse_events(http.requests()[0].body).size(), 1u);

  // Both spellings must produce the same target: the port inside the bracketed name, or a bare
  // address plus UDPPort.
  for (bool in_name : {true, false}) {
    SCOPED_TRACE(in_name ? "port in the name" : "UDPPort");
    fake::reset();
    module_register();
    fake::config_s udp("Plugin", {"write_vorlan"});
    udp.add("UseUDP", true);
    if (in_name) udp.add("Server", ("[::1]:" + std::to_string(udp_port)).c_str());
    else udp.add("Server", "::1").add("UDPPort", udp_port);
    ASSERT_EQ(fake::configure("write_vorlan", udp), 0) << testing::PrintToString(fake::messages());
    // The address family shows that the datagram target was parsed as IPv6, not looked up as a
    // host name.
    EXPECT_EQ(record()->transport.serv_addr.ss_family, AF_INET6);
    // Either spelling is normalised to "[::1]:port", the form used in messages.
    EXPECT_STREQ(record()->transport.hostport, ("[::1]:" + std::to_string(udp_port)).c_str());
    ASSERT_EQ(write_gauge(7), 0);
    // The batch is made due so that the flush seals it for the sender.
    make_due();
    ASSERT_EQ(fake::flush("write_vorlan"), 0);
    deliver();
    // The buffer is larger than the largest UDP payload of 65507 bytes, so one recv takes any
    // whole datagram.
    char buf[70000];
    pollfd p{probe, POLLIN, 0};
    // The wait is bounded at five seconds, so a lost datagram fails the test instead of blocking
    // recv forever.
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ssize_t n = recv(probe, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    auto events = wv::parse_events(std::string(buf, static_cast<size_t>(n)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fields"]["_value"], 7);
  }
  // The probe is closed only here, after both UDP rounds have read from it.
  close(probe);
}

// --- The token from a file, in secret memory --------------------------------------

TEST_F(WsTransportOptions, TokenFileGivesTheTokenWithoutItsBlanksAndLineEnd) {
  auto &collector = start_collector();
  // Leading blanks and a tab, a trailing space, CRLF and an extra empty line must all be stripped,
  // leaving only the token.
  std::string path = secret_file("token", "  \t" + token + " \r\n\n");
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", std::to_string(collector.port())).add("SSL", false);
  block.add("TokenFile", path.c_str());
  ASSERT_EQ(fake::configure("write_vorlan", block), 0) << testing::PrintToString(fake::messages());
  plugin_config_t *pl = record();
  EXPECT_EQ(std::string(pl->secrets.token), token);
  // The token and the header line stay out of core dumps.
  EXPECT_NE(vm_flags_of(pl->secrets.token).find(" dd"), std::string::npos) << vm_flags_of(pl->secrets.token);
  EXPECT_NE(vm_flags_of(pl->secrets.auth_line).find(" dd"), std::string::npos) << vm_flags_of(pl->secrets.auth_line);
  // EXPECT_EQ on two char pointers compares addresses. The Authorization header in the curl list
  // is therefore the secret buffer itself, not a copy in ordinary memory.
  EXPECT_EQ(pl->transport.headers_l->data, pl->secrets.auth_line);
  ASSERT_EQ(write_gauge(1), 0);
  send_now();
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].authorization, "Vorlan " + token);
  // Reading the file and sending must not log the token anywhere.
  expect_no_secret_logged();
}

// Every secret goes with its record: its pages are gone (mincore: ENOMEM).
TEST_F(WsTransportOptions, SecretsAreGivenBackWithTheRecord) {
  // mincore fails with ENOMEM for an unmapped address. A success therefore shows that the page
  // holding `p` is still mapped.
  auto mapped = [](const void *p) {
    unsigned char in_core = 0;
    // mincore needs a page-aligned address. With 4096-byte pages, an address ending in 0x1234 is
    // rounded down to the one ending in 0x1000.
    auto page = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
    return mincore(reinterpret_cast<void *>(page), 1, &in_core) == 0;
  };
  std::string pass = secret_file("proxy-pass", proxy_pass);
  // Token is given twice. The record keeps the later value, and the proxy password comes from a
  // file, so three secrets live in secret memory.
  ASSERT_EQ(configure([&](fake::config_s &b) {
              b.add("Token", "first-token").add("Proxy", "http://p.example:3128").add("ProxyUser", "u");
              b.add("ProxyPassFile", pass.c_str()).add("Token", token);
            }),
            0);
  plugin_config_t *pl = record();
  // Only the addresses are kept, because the record that holds them is released below.
  std::vector<const void *> secrets = {pl->secrets.token, pl->secrets.auth_line, pl->secrets.proxy_pass};
  for (const void *p : secrets) EXPECT_TRUE(mapped(p));
  // Resetting releases the record. Each secret's pages must be unmapped, not merely freed to the
  // heap.
  fake::reset();
  for (const void *p : secrets) EXPECT_FALSE(mapped(p));
  // Two secrets are allocated in a row so that freeing one can be checked against the other.
  char *once = ws_secret_dup("x");
  char *twice = ws_secret_dup("y");
  ws_secret_free(once);
  // Freeing `once` unmaps it while `twice` stays mapped. The two secrets therefore do not share a
  // mapping.
  EXPECT_FALSE(mapped(once));
  EXPECT_TRUE(mapped(twice));
  ws_secret_free(twice);
}

TEST_F(WsTransportOptions, TokenFileIsRefusedWithTheFileAndTheReason) {
  std::string good = secret_file("good", token + "\n");
  // A directory stands where the file belongs, for the "is not a regular file" row.
  mkdir((dir_ + "/a-directory").c_str(), 0700);
  struct {
    const char *what;
    std::string path;
    std::string why;  // after "file <path> "
  } cases[] = {
      {"missing", dir_ + "/missing", "cannot be opened: No such file or directory"},
      {"empty", secret_file("empty", ""), "is empty"},
      {"blanks only", secret_file("blank", " \n\t\n"), "is empty"},
      {"a directory", dir_ + "/a-directory", "is not a regular file"},
      {"readable by others", secret_file("o-read", token, 0644),
       "can be read or written by others (mode 0644): make it 0600 or 0640"},
      {"writable by others", secret_file("o-write", token, 0602),
       "can be read or written by others (mode 0602): make it 0600 or 0640"},
      {"two lines", secret_file("two", token + "\nsecond\n"), "holds more than one line"},
      {"a control character", secret_file("ctl", "tok\x01" "en"), "holds a control character"},
      {"too large", secret_file("large", std::string(5000, 't')), "is larger than 4096 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // with_token false, so the block's only token source is the file under test.
    EXPECT_EQ(configure([&](fake::config_s &b) { b.add("TokenFile", c.path.c_str()); }, false), -1);
    EXPECT_EQ(fake::messages(LOG_ERR),
              std::vector<std::string>{"write_vorlan plugin: invalid option \"TokenFile\": file " + c.path + " " + c.why});
    EXPECT_FALSE(registered());
    expect_no_secret_logged();
  }
  // The token itself given where its file's path belongs is not repeated.
  EXPECT_EQ(configure([&](fake::config_s &b) { b.add("TokenFile", token.c_str()); }, false), -1);
  // "tok-4f1d9c2e-secret" contains no '/' and names no existing directory, so the error leaves the
  // value out.
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{hidden_path("TokenFile")});
  expect_no_secret_logged();
  // The group may read it; the same reader serves ProxyPassFile.
  EXPECT_EQ(configure([&](fake::config_s &b) { b.add("TokenFile", secret_file("g-read", token, 0640).c_str()); }, false), 0);
  // ProxyPassFile goes through the same reader, so its error has the same form and names its own
  // option.
  EXPECT_EQ(configure([&](fake::config_s &b) {
              b.add("Proxy", "http://127.0.0.1:3128").add("ProxyUser", "u");
              b.add("ProxyPassFile", (dir_ + "/missing").c_str());
            }),
            -1);
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{"write_vorlan plugin: invalid option \"ProxyPassFile\": file " +
                                                              dir_ + "/missing cannot be opened: No such file or directory"});
  // Token and TokenFile together, in either order.
  EXPECT_EQ(configure([&](fake::config_s &b) { b.add("TokenFile", good.c_str()); }), -1);
  // Here the default token from `configure` plus TokenFile gives both. The error names TokenFile,
  // the option that came second.
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{"write_vorlan plugin: invalid option \"TokenFile\": the "
                                                              "block gives Token as well; keep one of them"});
  // The lower-case key is still taken as TokenFile, and the error falls on Token, which comes
  // after it in this block.
  EXPECT_EQ(configure([&](fake::config_s &b) { b.add("tokenfile", good.c_str()).add("Token", token); }, false), -1);
  EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{"write_vorlan plugin: invalid option \"Token\": the "
                                                              "block gives TokenFile as well; keep one of them"});
  // A token given inline is checked for control characters just like one read from a file.
  EXPECT_EQ(configure([&](fake::config_s &b) { b.add("Token", "tok\nen"); }, false), -1);
  EXPECT_EQ(fake::messages(LOG_ERR),
            std::vector<std::string>{"write_vorlan plugin: invalid option \"Token\": it holds a control character"});
  expect_no_secret_logged();
}

// What an attacker, or a slip, could put in the configuration or on the way
// to a secret file: each is refused, and the message shows no secret.
TEST_F(WsTransportOptions, HostileConfigurationAndSecretFilesAreRefused) {
  const std::string head = "write_vorlan plugin: invalid option ";
  // A one-line file only its owner reads, elsewhere: what a link in a
  // directory others may write to could lead to.
  mkdir((dir_ + "/private").c_str(), 0700);
  // The target sits in a 0700 directory, so it is sound in itself. The rows below differ only in
  // the path that leads to it.
  std::string target = secret_file("private/token", token + "\n");
  std::string shared = dir_ + "/shared", sticky = dir_ + "/sticky", foreign = dir_ + "/foreign";
  for (const auto &[d, mode] : {std::pair{shared, 0777}, {sticky, 01777}, {foreign, 0755}}) {
    // mkdir's mode is trimmed by the umask. The chmod that follows sets 0777 and 01777 exactly.
    mkdir(d.c_str(), 0700);
    chmod(d.c_str(), static_cast<mode_t>(mode));
  }
  // A link to the good file, placed in the directory everyone may write to. Anyone could replace
  // such a link.
  symlink(target.c_str(), (shared + "/token").c_str());
  // A link to the shared directory itself, so a path can pass through it without naming it.
  symlink(shared.c_str(), (dir_ + "/to-shared").c_str());
  std::string sticky_link = sticky + "/token", foreign_file = secret_file("foreign/token", token);
  std::string others_file = secret_file("others-token", token);
  symlink(target.c_str(), sticky_link.c_str());
  // Only root can give files to another user. The rows that need these files are marked needs_root
  // and skipped otherwise.
  if (geteuid() == 0) {  // another user's link, directory and file
    // lchown changes the owner of the link itself, not of the private file it points to.
    lchown(sticky_link.c_str(), 4242, 4242);
    chown(foreign.c_str(), 4242, 4242);
    chown(others_file.c_str(), 4242, 4242);
  }
  // The error names the directory the path resolves through, even when the path reached it by a
  // link or by "..".
  const std::string through_shared = " is reached through directory " + shared +
                                     ", which others may write to (mode 0777, without the sticky bit)";
  // The path is captured by value, so each row's std::function keeps its own copy after the
  // temporary argument is gone.
  auto token_file = [](std::string path) { return [path](fake::config_s &b) { b.add("TokenFile", path.c_str()); }; };
  auto proxy_pass_file = [](std::string path) {
    return [path](fake::config_s &b) {
      b.add("Proxy", "http://127.0.0.1:3128").add("ProxyUser", "u").add("ProxyPassFile", path.c_str());
    };
  };
  auto header = [](const char *line) { return [line](fake::config_s &b) { b.add("Header", line); }; };
  const std::string travels = ": it changes how the request travels, which is the HTTP library's to say";
  // The fourth field is with_token: false for TokenFile rows and true by default elsewhere. The
  // fifth is needs_root.
  expect_refused({
      // The secret itself where its file's path belongs, with a '/' in it.
      {"a token with a '/'", token_file("eyJ0b2tlbiI6/c2VjcmV0+LXZhbHVl=="), hidden_path("TokenFile"), false},
      {"a token that starts with '/'", token_file("/c2VjcmV0LXZhbHVl"), hidden_path("TokenFile"), false},
      {"a password with a '/'", proxy_pass_file("cHPywHu6/dQSkkc=="), hidden_path("ProxyPassFile")},
      // The way to the file: others could put another file in its place.
      {"a link in a directory others may write to", token_file(shared + "/token"),
       head + "\"TokenFile\": file " + shared + "/token" + through_shared, false},
      {"a directory others may write to, reached by a link", token_file(dir_ + "/to-shared/token"),
       head + "\"TokenFile\": file " + dir_ + "/to-shared/token" + through_shared, false},
      {"a directory others may write to, reached by '..'", token_file(dir_ + "/private/../shared/token"),
       head + "\"TokenFile\": file " + dir_ + "/private/../shared/token" + through_shared, false},
      {"the proxy password the same way", proxy_pass_file(shared + "/token"),
       head + "\"ProxyPassFile\": file " + shared + "/token" + through_shared},
      {"another user's link in a sticky directory", token_file(sticky_link),
       head + "\"TokenFile\": file " + sticky_link + " is reached through symbolic link " + sticky_link +
           ", which belongs to user 4242, neither root nor the daemon's user",
       false, true},
      {"another user's directory", token_file(foreign_file),
       head + "\"TokenFile\": file " + foreign_file + " is reached through directory " + foreign +
           ", which belongs to user 4242, neither root nor the daemon's user",
       false, true},
      {"another user's file", token_file(others_file),
       head + "\"TokenFile\": file " + others_file + " belongs to user 4242, neither root nor the daemon's user", false,
       true},
      // Headers that would change how the request travels.
      {"Host", header("Host: collector.evil.example"), head + "\"Header\" for header \"Host\"" + travels},
      {"Transfer-Encoding", header("transfer-encoding: chunked"),
       head + "\"Header\" for header \"transfer-encoding\"" + travels},
      {"Expect", header("Expect: 100-continue"), head + "\"Header\" for header \"Expect\"" + travels},
      {"Connection", header("Connection: close"), head + "\"Header\" for header \"Connection\"" + travels},
      {"Proxy-Authorization", header("Proxy-Authorization: Basic dTpw"),
       head + "\"Header\" for header \"Proxy-Authorization\"" + travels},
      {"TE", header("TE: trailers"), head + "\"Header\" for header \"TE\"" + travels},
      {"Upgrade", header("UPGRADE: h2c"), head + "\"Header\" for header \"UPGRADE\"" + travels},
      {"Keep-Alive", header("Keep-Alive: timeout=600"), head + "\"Header\" for header \"Keep-Alive\"" + travels},
      // A port no datagram can go to.
      {"UDP port 0", [](fake::config_s &b) { b.add("UseUDP", true).add("UDPPort", 0); },
       head + "\"UDPPort\" 0: it takes a port number from 1 to 65535"},
  });

  // What stays taken: a directory all may write to with the sticky bit (as
  // /tmp), links of the daemon's user, relative ones, and '..'.
  std::string in_sticky = secret_file("sticky/own-token", token);
  // A relative link is resolved from its own directory, dir_, and leads to private/token.
  symlink("private/token", (dir_ + "/relative-link").c_str());
  // All three paths end at a file whose whole route passes only through directories that are
  // sticky or writable by their owner alone.
  for (const std::string &path : {in_sticky, dir_ + "/relative-link", dir_ + "/sticky/../private/token"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(configure([&](fake::config_s &b) { b.add("TokenFile", path.c_str()); }, false), 0)
        << testing::PrintToString(fake::messages());
    // The file's one line, without its newline, becomes the token.
    EXPECT_EQ(std::string(record()->secrets.token), token);
  }
}

// --- Extra headers --------------------------------------------------------------

TEST_F(WsTransportOptions, HeadersGoWithEveryRequestPlainOrCompressed) {
  auto &collector = start_collector();
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    fake::reset();
    module_register();
    ASSERT_EQ(configure_http(collector.port(), [&](fake::config_s &b) {
                // The lower-case option key, the missing space after the colon and the trailing
                // blanks are all accepted. The collector receives the value "blue", trimmed.
                b.add("Header", "X-Gateway-Key: k-1").add("header", "X-Tenant:blue  ").add("Compress", compress);
              }),
              0);
    ASSERT_EQ(write_gauge(1), 0);
    send_now();
  }
  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto &r : reqs) {
    EXPECT_EQ(r.headers.find("X-Gateway-Key")->second, "k-1");
    EXPECT_EQ(r.headers.find("X-Tenant")->second, "blue");
    // configure_http's own token still goes out alongside the extra headers.
    EXPECT_EQ(r.authorization, "Vorlan tok-123");
    EXPECT_EQ(r.content_type, "application/json");
  }
  // Only the second round had Compress true, and the extra headers travel with the gzip body as
  // well.
  EXPECT_EQ(reqs[1].content_encoding, "gzip");
}

TEST_F(WsTransportOptions, HeadersThatWouldReplaceTheOwnOrBreakTheRequestAreRefused) {
  const std::string head = "write_vorlan plugin: invalid option \"Header\"";
  struct {
    const char *header;
    std::string error;
  } cases[] = {
      {"Authorization: Basic eA==", head + " for header \"Authorization\": the plug-in sets this header itself"},
      {"content-type: text/plain", head + " for header \"content-type\": the plug-in sets this header itself"},
      {"Content-Encoding: br", head + " for header \"Content-Encoding\": the plug-in sets this header itself"},
      {"CONTENT-LENGTH: 5", head + " for header \"CONTENT-LENGTH\": the plug-in sets this header itself"},
      {"X-Key: a\r\nX-Other: b", head + " for header \"X-Key\": it holds a control character"},
      {"X-Key: a\tb", head + " for header \"X-Key\": it holds a control character"},
      {"X-\x01Key: a", head + ": it holds a control character"},
      {"X-Key-secret-value", head + ": it is not \"Name: value\": there is no colon"},
      {": value", head + ": the header has no name"},
      {"X Key: value", head + ": the name holds a character that no header name has"},
      {"X-Empty:  ", head + " for header \"X-Empty\": the header has no value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    // `configure` gives the default token, so each refusal comes from the header alone.
    EXPECT_EQ(configure([&](fake::config_s &b) { b.add("Header", c.header); }), -1);
    // The error names the header as written, case included, when its name could be parsed.
    EXPECT_EQ(fake::messages(LOG_ERR), std::vector<std::string>{c.error});
    EXPECT_FALSE(registered());
  }
}

// A gateway that echoes the request would put the token and the headers'
// values into the answer that the log shows: they are blanked out, also as
// JSON escapes them and where the kept text's end cuts one. Both lines that
// show an answer: a failed send's, and a refused event's.
TEST_F(WsTransportOptions, SecretsEchoedInTheAnswerAreBlankedOutOfTheLog) {
  auto &collector = start_collector();
  // The token contains '/', which JSON may write as "\/". This checks that the escaped form is
  // blanked out as well.
  const std::string tok = "gw/Sk3+9fQ==" + token, key = "k-77aa1-gateway";
  struct {
    const char *what;
    std::string answer, logged;
  } cases[] = {
      {"the request echoed", "echo: Authorization: Vorlan " + tok + "\r\nX-Gateway-Key: " + key,
       "echo: Authorization: Vorlan [hidden]  X-Gateway-Key: [hidden]"},
      {"as JSON writes it", "{\"authorization\":\"Vorlan gw\\/Sk3+9fQ==" + token + "\",\"x-gateway-key\":\"" + key + "\"}",
       "{\"authorization\":\"Vorlan [hidden]\",\"x-gateway-key\":\"[hidden]\"}"},
      {"cut by the end of what is kept", std::string(240, '.') + "Vorlan " + tok, std::string(240, '.') + "Vorlan [hidden]"},
  };
  for (const auto &c : cases) {
    for (bool refused_event : {false, true}) {
      // Each answer is tried on both paths that log a collector's answer.
      SCOPED_TRACE(std::string(c.what) + (refused_event ? ", a refused event" : ", a failed send"));
      fake::reset();
      module_register();
      ASSERT_EQ(configure_http(collector.port(), [&](fake::config_s &b) {
                  // BatchSize 2 puts both gauges into one batch, so a single send carries them.
                  b.add("Token", tok).add("Header", ("X-Gateway-Key: " + key).c_str()).add("BatchSize", 2);
                }),
                0);
      // A refused event is named once the collector takes another of its batch.
      if (refused_event) collector.answer({400, 400, 200}, c.answer);
      else collector.answer({500}, c.answer);
      ASSERT_EQ(write_gauge(1), 0);
      ASSERT_EQ(write_gauge(2), 0);
      send_now();
      auto errors = fake::messages(LOG_ERR);
      ASSERT_EQ(errors.size(), 1u);
      // Only the line's end is compared, after ": ", because the start varies with the collector's
      // port and the path taken.
      EXPECT_TRUE(errors[0].ends_with(": " + c.logged)) << errors[0];
      // No message of any level may contain the token, the header value or the bare token.
      for (const auto &m : fake::messages())
        for (const auto &secret : {tok, key, token}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
}

// --- Proxies ----------------------------------------------------------------------

TEST_F(WsTransportOptions, ProxyOptionsAreCheckedAtConfiguration) {
  // The trailing newline must be stripped, as with TokenFile.
  std::string pass = secret_file("proxy-pass", proxy_pass + "\n");
  // Taken.
  for (const char *proxy : {"none", "NONE", "http://proxy.example:3128", "https://proxy.example:443/",
                            "socks5h://[::1]:1080", "HTTP://proxy.example:8080"}) {
    SCOPED_TRACE(proxy);
    // Accepted forms include "none" in any case, an upper-case scheme, https with a trailing
    // slash, and socks5h to a bracketed IPv6 address.
    EXPECT_EQ(configure([&](fake::config_s &b) { b.add("Proxy", proxy); }), 0) << testing::PrintToString(fake::messages());
  }
  ASSERT_EQ(configure([&](fake::config_s &b) {
              b.add("Proxy", "http://proxy.example:3128").add("ProxyUser", "fleet").add("ProxyPassFile", pass.c_str());
            }),
            0);
  // The password from the file, without its newline, is kept in secret memory like the token.
  EXPECT_EQ(std::string(record()->secrets.proxy_pass), proxy_pass);
  // " dd" in VmFlags shows that the password's pages are excluded from core dumps.
  EXPECT_NE(vm_flags_of(record()->secrets.proxy_pass).find(" dd"), std::string::npos);
  EXPECT_TRUE(fake::messages().empty()) << testing::PrintToString(fake::messages());
  // Over plain HTTP the proxy reads everything: said, not refused.
  ASSERT_EQ(configure([&](fake::config_s &b) { b.add("Proxy", "http://proxy.example:3128").add("SSL", false); }), 0);
  EXPECT_EQ(fake::messages(LOG_WARNING), std::vector<std::string>{"write_vorlan plugin: option \"Proxy\" with SSL false: "
                                                                  "the proxy sees the token and the events in the clear"});

  const std::string head = "write_vorlan plugin: invalid option ";
  expect_refused({
      {"another scheme", [](fake::config_s &b) { b.add("Proxy", "ftp://proxy.example:21"); },
       head + "\"Proxy\": it is \"none\" or a URL that starts with http://, https:// or socks5h://"},
      {"no scheme", [](fake::config_s &b) { b.add("Proxy", "proxy.example:3128"); },
       head + "\"Proxy\": it is \"none\" or a URL that starts with http://, https:// or socks5h://"},
      {"a password in the URL", [&](fake::config_s &b) { b.add("Proxy", ("http://fleet:" + proxy_pass + "@p:3128").c_str()); },
       head + "\"Proxy\": it holds a user or a password: give them in ProxyUser and ProxyPassFile"},
      {"no port", [](fake::config_s &b) { b.add("Proxy", "http://proxy.example"); },
       head + "\"Proxy\": it names no port (http://proxy.example.com:3128)"},
      {"a path", [](fake::config_s &b) { b.add("Proxy", "http://proxy.example:3128/x"); },
       head + "\"Proxy\": a proxy URL is a scheme, a host and a port, without a path"},
      {"not a URL", [](fake::config_s &b) { b.add("Proxy", "http://"); }, head + "\"Proxy\": it is not a URL"},
      {"a user without a proxy", [](fake::config_s &b) { b.add("ProxyUser", "fleet"); },
       head + "\"ProxyUser\": it needs a Proxy URL"},
      {"a user with Proxy none", [](fake::config_s &b) { b.add("Proxy", "none").add("ProxyUser", "fleet"); },
       head + "\"ProxyUser\": it needs a Proxy URL"},
      {"a user with a colon", [](fake::config_s &b) { b.add("Proxy", "http://p:1").add("ProxyUser", "a:b"); },
       head + "\"ProxyUser\": a user name is wanted, without a colon or a control character"},
      {"a password without a user",
       [&](fake::config_s &b) { b.add("Proxy", "http://p:1").add("ProxyPassFile", pass.c_str()); },
       head + "\"ProxyPassFile\": it needs ProxyUser"},
  });
}

// Options of HTTP in a UDP block are refused, not ignored.
TEST_F(WsTransportOptions, HttpOptionsInAUdpBlockAreRefused) {
  wv::udp_sink_s sink;
  for (const char *key : {"ClientCert", "ClientKey", "ClientKeyPass", "Proxy", "ProxyUser", "Header"}) {
    SCOPED_TRACE(key);
    fake::reset();
    module_register();
    // Each key gets a value that an HTTP block would accept, so the refusal can only come from
    // UseUDP.
    std::string value = std::string(key) == "Proxy" ? "none" : std::string(key) == "Header" ? "X-A: b" : "x";
    // configure_udp fills in the sink's address, so the extra key is the block's only fault.
    EXPECT_EQ(configure_udp(sink, [&](fake::config_s &b) { b.add(key, value.c_str()); }), -1);
    EXPECT_EQ(fake::messages(LOG_ERR),
              std::vector<std::string>{"write_vorlan plugin: invalid option \"" + std::string(key) +
                                       "\": it applies to HTTP, and this block sends UDP datagrams (UseUDP true)"});
  }
}

// --- Client certificates ----------------------------------------------------------

class WsClientCert : public WsTransportOptions {
 protected:
  // A certificate with an encrypted key, a plain key of another pair, and
  // a file that is no PEM at all, made once for the suite.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/wv-certs-XXXXXX";
    // mkdtemp rewrites `tmpl` in place. Assigning the result to the static string keeps the path
    // after `tmpl` goes out of scope.
    certs_ = mkdtemp(tmpl);
    // The certificate's key is encrypted with key_pass. other.pem holds an unencrypted key of a
    // different pair, and junk.pem holds no PEM at all.
    std::string cmd = "cd " + certs_ +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj "
                      "/CN=wv-client -keyout key.pem -out cert.pem -passout pass:" + key_pass +
                      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem"
                      " && chmod 600 key.pem other.pem && echo not a certificate > junk.pem 2>/dev/null";
    // The whole chain's output is discarded. Only its exit status decides whether the suite can
    // run.
    ASSERT_EQ(system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make the certificates";
  }
  static void TearDownTestSuite() {
    // The certificate directory is removed once, after every test of the suite has run.
    if (system(("rm -rf '" + certs_ + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << certs_;
  }
  static std::string at(const char *name) { return certs_ + "/" + name; }
  static std::string certs_;
};
// This is the out-of-class definition that the static member needs.
std::string WsClientCert::certs_;

TEST_F(WsClientCert, MatchingPairWithItsPassPhraseIsTaken) {
  ASSERT_EQ(configure([&](fake::config_s &b) {
              b.add("ClientCert", at("cert.pem").c_str()).add("ClientKey", at("key.pem").c_str());
              b.add("ClientKeyPass", key_pass.c_str());
            }),
            0)
      << testing::PrintToString(fake::messages());
  // The pass phrase is copied into secret memory, and the text matches what was given.
  EXPECT_EQ(std::string(record()->secrets.client_key_pass), key_pass);
  EXPECT_NE(vm_flags_of(record()->secrets.client_key_pass).find(" dd"), std::string::npos);
  EXPECT_TRUE(fake::messages().empty()) << testing::PrintToString(fake::messages());
  // A key others may read, or replace, is taken with a warning.
  std::string open_key = dir_ + "/open-key.pem";
  // The key is copied out of the suite directory so that its mode can change without touching
  // other.pem.
  ASSERT_EQ(system(("cp " + at("other.pem") + " " + open_key).c_str()), 0);
  std::string open_cert = dir_ + "/open-cert.pem";
  // A certificate is made for that same key, so the pair matches and only the key file's mode is
  // at issue.
  ASSERT_EQ(system(("openssl req -x509 -key " + open_key + " -days 2 -subj /CN=o -out " + open_cert + " >/dev/null 2>&1").c_str()), 0);
  // 0644 lets others read, 0602 lets them write, and 0666 allows both. Each is taken, with a
  // warning that names what others can do.
  for (const auto &[mode, how] : {std::pair{0644, "read"}, {0602, "written"}, {0666, "read and written"}}) {
    SCOPED_TRACE(how);
    chmod(open_key.c_str(), static_cast<mode_t>(mode));
    ASSERT_EQ(configure([&](fake::config_s &b) { b.add("ClientCert", open_cert.c_str()).add("ClientKey", open_key.c_str()); }), 0);
    // "%04o" prints the mode with its leading zero, so 0644 appears in the warning as "0644".
    char octal[8];
    snprintf(octal, sizeof(octal), "%04o", mode);
    EXPECT_EQ(fake::messages(LOG_WARNING),
              std::vector<std::string>{"write_vorlan plugin: option \"ClientKey\": file " + open_key + " can be " + how +
                                       " by others (mode " + octal + "): make it 0600 or 0640"});
  }
}

TEST_F(WsClientCert, BadFilesKeysAndPassPhrasesAreRefused) {
  const std::string head = "write_vorlan plugin: invalid option ";
  std::string cert = at("cert.pem"), key = at("key.pem");
  // Every row goes through expect_refused, which also checks that key_pass appears in no message.
  expect_refused({
      {"a certificate file that is missing",
       [&](fake::config_s &b) { b.add("ClientCert", at("none.pem").c_str()).add("ClientKey", key.c_str()); },
       head + "\"ClientCert\": file " + at("none.pem") + " cannot be opened: No such file or directory"},
      {"no certificate in the file",
       [&](fake::config_s &b) { b.add("ClientCert", at("junk.pem").c_str()).add("ClientKey", key.c_str()); },
       head + "\"ClientCert\": file " + at("junk.pem") + " holds no PEM certificate"},
      {"no key in the file",
       [&](fake::config_s &b) { b.add("ClientCert", cert.c_str()).add("ClientKey", at("junk.pem").c_str()); },
       head + "\"ClientKey\": file " + at("junk.pem") + " holds no PEM private key"},
      {"an encrypted key without its pass phrase",
       [&](fake::config_s &b) { b.add("ClientCert", cert.c_str()).add("ClientKey", key.c_str()); },
       head + "\"ClientKey\": file " + key + " is encrypted: give its pass phrase in ClientKeyPass"},
      {"a wrong pass phrase",
       [&](fake::config_s &b) {
         // One extra character on the correct pass phrase makes decryption fail.
         b.add("ClientCert", cert.c_str()).add("ClientKey", key.c_str()).add("ClientKeyPass", (key_pass + "x").c_str());
       },
       head + "\"ClientKey\": file " + key + " cannot be decrypted with the pass phrase of ClientKeyPass"},
      {"a key of another certificate",
       [&](fake::config_s &b) { b.add("ClientCert", cert.c_str()).add("ClientKey", at("other.pem").c_str()); },
       head + "\"ClientKey\": the key in " + at("other.pem") + " does not belong to the certificate in " + cert +
           " (ClientCert)"},
      {"a certificate without its key", [&](fake::config_s &b) { b.add("ClientCert", cert.c_str()); },
       head + "\"ClientCert\": it needs ClientKey, the file of its private key"},
      {"a key without its certificate", [&](fake::config_s &b) { b.add("ClientKey", key.c_str()); },
       head + "\"ClientKey\": it needs ClientCert, the file of its certificate"},
      {"a pass phrase alone", [&](fake::config_s &b) { b.add("ClientKeyPass", key_pass.c_str()); },
       head + "\"ClientKeyPass\": it needs ClientCert and ClientKey"},
      {"plain HTTP",
       [&](fake::config_s &b) {
         // A complete, matching pair with its pass phrase is given, so only SSL false can cause
         // the refusal.
         b.add("ClientCert", cert.c_str()).add("ClientKey", key.c_str()).add("ClientKeyPass", key_pass.c_str());
         b.add("SSL", false);
       },
       head + "\"ClientCert\": a client certificate needs SSL true (https://)"},
  });
}

}  // namespace
