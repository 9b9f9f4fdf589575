// End to end, the transport options: the real daemon reads its token from a
// file, shows a client certificate to a collector that asks for one, sends
// through proxies (HTTP CONNECT and SOCKS5, named in its block or in its
// environment, or none), to collectors on ports of their own and on IPv6
// loopback, with extra headers. After each scenario, no file the daemons,
// collectors and spools wrote holds the token, a pass phrase or the proxy
// password.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.h"
#include "test_proxy.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using TransportOptions = work_dir_test;

const std::string token = "e2e-token-0b9e41d7-transport";
const std::string key_pass = "e2e-keypass-51c3a9";
const std::string stranger_pass = "e2e-strangerpass-7d20f4";
const std::string proxy_pass = "e2e-proxypass-c86e13";

// A write_vorlan block of the short test timings; `options` holds Server,
// the token and whatever the scenario needs.
std::string vorlan_block(const std::string &options) {
  return load_plugins({"memory"}) +
         "<LoadPlugin write_vorlan>\n  FlushInterval 1\n</LoadPlugin>\n"
         "<Plugin write_vorlan>\n" + options +
         "  PostTimeout 1\n  Timeout 2\n  RetryMaxDelay 2\n  ReportStats false\n</Plugin>\n";
}

std::string quoted(const std::string &key, const std::string &value) { return "  " + key + " \"" + value + "\"\n"; }

// A secret in a file of its own, mode 0600.
std::string secret_file(const std::string &dir, const std::string &name, const std::string &text, mode_t mode = 0600) {
  std::string path = dir + "/" + name;
  write_file(path, text);
  chmod(path.c_str(), mode);
  return path;
}

// Runs a shell script (openssl), fatal when it fails.
void run_script(const std::string &dir, const std::string &script) {
  process_s sh;
  ASSERT_TRUE(sh.start({"/bin/sh", "-ec", "cd '" + dir + "'\n" + script}, dir + "/openssl.log", dir + "/openssl.log"));
  ASSERT_EQ(sh.wait_exit(60s), 0) << read_file(dir + "/openssl.log");
}

// A CA; the collector's certificate from it (127.0.0.1, ::1, localhost);
// a client certificate from it with a key encrypted by key_pass; and a
// stranger's self-signed certificate with a key encrypted by stranger_pass.
void make_certificates(const std::string &dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  run_script(dir, "openssl req -x509 " + ec + " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vorlan-e2e-ca\n"
                  "openssl req " + ec + " -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 "
                  "-copy_extensions copy -out server.pem\n"
                  "openssl req " + ec + " -keyout client.key -passout pass:" + key_pass +
                  " -out client.csr -subj '/O=vorlan fleet/CN=vorlan-e2e-client'\n"
                  "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 -out client.pem\n"
                  "openssl req -x509 " + ec + " -keyout stranger.key -passout pass:" + stranger_pass +
                  " -out stranger.pem -days 2 -subj /CN=stranger\n"
                  "chmod 600 ca.key server.key client.key stranger.key\n");
}

// No file under `dir` holds a secret, but those meant to: the daemons'
// configurations, the secret files (*.secret) and the private keys.
void expect_secrets_nowhere(const std::string &dir, const std::vector<std::string> &secrets) {
  size_t looked = 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name == "collectd.conf" || name.ends_with(".secret") || name.ends_with(".key")) continue;
    std::string text = read_file(entry.path().string());
    ++looked;
    for (const auto &secret : secrets)
      EXPECT_FALSE(contains(text, secret)) << entry.path() << " holds the secret " << secret;
  }
  EXPECT_GT(looked, 0u);
}

// Whether the daemon refuses its block with `message` and stops.
void expect_refused(daemon_s &d, const std::string &message) {
  auto status = d.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the daemon ran on:\n" << d.log();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(contains(d.log(), message)) << d.log();
}

bool has_events(collector_s &col, const std::string &host) { return !of_host(col.events(), host).empty(); }

std::string spool_files(const std::string &dir) {
  std::string names;
  if (fs::exists(dir))
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".seg") names += e.path().filename().string() + " ";
  return names;
}

TEST_F(TransportOptions, TokenFileSendsTheTokenAndBadFilesStopTheDaemon) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, token));
  std::string server = quoted("Server", "127.0.0.1:" + std::to_string(col.http_port)) + "  SSL false\n";
  std::string good = secret_file(dir, "token.secret", "  " + token + "\n");
  std::string open = secret_file(dir, "open-token.secret", token + "\n", 0644);

  daemon_s ok, open_file, both, missing;
  ASSERT_NO_FATAL_FAILURE(ok.start(dir, "token-file", vorlan_block(server + quoted("TokenFile", good))));
  ASSERT_NO_FATAL_FAILURE(open_file.start(dir, "token-open", vorlan_block(server + quoted("TokenFile", open))));
  ASSERT_NO_FATAL_FAILURE(
      both.start(dir, "token-both", vorlan_block(server + quoted("Token", token) + quoted("TokenFile", good))));
  ASSERT_NO_FATAL_FAILURE(missing.start(dir, "token-missing", vorlan_block(server + quoted("TokenFile", dir + "/none"))));

  expect_refused(open_file, "write_vorlan plugin: invalid option \"TokenFile\": file " + open +
                                " can be read or written by others (mode 0644): make it 0600 or 0640");
  expect_refused(both, "write_vorlan plugin: invalid option \"TokenFile\": the block gives Token as well; keep one of them");
  expect_refused(missing, "write_vorlan plugin: invalid option \"TokenFile\": file " + dir +
                              "/none cannot be opened: No such file or directory");
  EXPECT_TRUE(wait_until([&] { return has_events(col, "token-file"); }, 30s)) << ok.log();
  EXPECT_EQ(ok.stop(), 0) << ok.log();
  for (const auto &req : col.requests()) EXPECT_EQ(req["auth"], "ok");
  col.stop();
  expect_secrets_nowhere(dir, {token});
}

// The collector asks for a client certificate signed by its CA: the daemon
// that shows one delivers, and the request log names it; without one, or
// with a stranger's, the handshake fails and batches wait in the spool. A
// wrong pass phrase or a key of another certificate stops the daemon at
// configuration.
TEST_F(TransportOptions, ClientCertificateIsShownToTheCollectorAndCheckedAtConfiguration) {
  ASSERT_NO_FATAL_FAILURE(make_certificates(dir));
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, token, {"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key",
                                                 "--client-ca", dir + "/ca.pem"}));
  std::string base = quoted("Server", "127.0.0.1:" + std::to_string(col.http_port)) + quoted("Token", token) +
                     quoted("CAInfo", dir + "/ca.pem");
  auto spool = [&](const std::string &host) { return quoted("SpoolDirectory", dir + "/spool-" + host); };
  std::string client = quoted("ClientCert", dir + "/client.pem") + quoted("ClientKey", dir + "/client.key");

  daemon_s shown, none, stranger, wrong_pass, other_key;
  ASSERT_NO_FATAL_FAILURE(
      shown.start(dir, "cert-shown", vorlan_block(base + client + quoted("ClientKeyPass", key_pass) + spool("shown"))));
  ASSERT_NO_FATAL_FAILURE(none.start(dir, "cert-none", vorlan_block(base + spool("none"))));
  ASSERT_NO_FATAL_FAILURE(stranger.start(
      dir, "cert-stranger",
      vorlan_block(base + quoted("ClientCert", dir + "/stranger.pem") + quoted("ClientKey", dir + "/stranger.key") +
                   quoted("ClientKeyPass", stranger_pass) + spool("stranger"))));
  ASSERT_NO_FATAL_FAILURE(
      wrong_pass.start(dir, "cert-wrong-pass", vorlan_block(base + client + quoted("ClientKeyPass", stranger_pass))));
  ASSERT_NO_FATAL_FAILURE(other_key.start(
      dir, "cert-other-key",
      vorlan_block(base + quoted("ClientCert", dir + "/client.pem") + quoted("ClientKey", dir + "/stranger.key") +
                   quoted("ClientKeyPass", stranger_pass))));

  expect_refused(wrong_pass, "write_vorlan plugin: invalid option \"ClientKey\": file " + dir +
                                 "/client.key cannot be decrypted with the pass phrase of ClientKeyPass");
  expect_refused(other_key, "write_vorlan plugin: invalid option \"ClientKey\": the key in " + dir +
                                "/stranger.key does not belong to the certificate in " + dir + "/client.pem (ClientCert)");
  EXPECT_TRUE(wait_until([&] { return has_events(col, "cert-shown"); }, 30s)) << shown.log();
  // Refused in the handshake: the first failure names the collector.
  const std::string failed = "curl_easy_perform failed to connect to 127.0.0.1:" + std::to_string(col.http_port);
  EXPECT_TRUE(none.wait_log(failed, 30s)) << none.log();
  EXPECT_TRUE(stranger.wait_log(failed, 30s)) << stranger.log();
  EXPECT_TRUE(wait_until([&] { return !spool_files(dir + "/spool-stranger").empty(); }, 30s)) << stranger.log();
  for (auto *d : {&shown, &none, &stranger}) EXPECT_EQ(d->stop(), 0) << d->log();

  EXPECT_TRUE(of_host(col.events(), "cert-none").empty());
  EXPECT_TRUE(of_host(col.events(), "cert-stranger").empty());
  std::vector<json> requests = col.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto &req : requests) EXPECT_EQ(req.value("client_subject", ""), "CN=vorlan-e2e-client,O=vorlan fleet") << req;
  // The spools hold the batches that could not go, and no secret.
  EXPECT_NE(spool_files(dir + "/spool-stranger"), "");
  col.stop();
  expect_secrets_nowhere(dir, {token, key_pass, stranger_pass});
}

// An HTTPS collector behind proxies: a CONNECT proxy and a SOCKS5 proxy
// that want a user and password, named in the block; a proxy named in the
// daemon's environment; and "none" while the environment names a proxy
// that must then see nothing. The proxies see where the daemon goes, never
// the token.
TEST_F(TransportOptions, ProxiesTunnelTheHttpsCollectorAndTheEnvironmentCountsUnlessNone) {
  ASSERT_NO_FATAL_FAILURE(make_certificates(dir));
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, token, {"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"}));
  test_proxy_s guarded, from_env, never;
  guarded.start("fleet", proxy_pass);
  from_env.start();
  never.start();
  ASSERT_GT(guarded.port(), 0);
  ASSERT_GT(from_env.port(), 0);
  ASSERT_GT(never.port(), 0);
  std::string target = "127.0.0.1:" + std::to_string(col.http_port);
  std::string base = quoted("Server", target) + quoted("Token", token) + quoted("CAInfo", dir + "/ca.pem");
  std::string pass = secret_file(dir, "proxy.secret", proxy_pass + "\n");
  std::string login = quoted("ProxyUser", "fleet") + quoted("ProxyPassFile", pass);
  auto proxy_url = [](const std::string &scheme, const test_proxy_s &p) {
    return scheme + "://127.0.0.1:" + std::to_string(p.port());
  };

  daemon_s http, socks, env, none;
  ASSERT_NO_FATAL_FAILURE(http.start(dir, "proxy-http", vorlan_block(base + quoted("Proxy", proxy_url("http", guarded)) + login)));
  ASSERT_NO_FATAL_FAILURE(
      socks.start(dir, "proxy-socks", vorlan_block(base + quoted("Proxy", proxy_url("socks5h", guarded)) + login)));
  ASSERT_NO_FATAL_FAILURE(env.start(dir, "proxy-env", vorlan_block(base), {"https_proxy=" + proxy_url("http", from_env)}));
  ASSERT_NO_FATAL_FAILURE(none.start(dir, "proxy-none", vorlan_block(base + quoted("Proxy", "none")),
                                     {"https_proxy=" + proxy_url("http", never), "all_proxy=" + proxy_url("http", never)}));
  for (const char *host : {"proxy-http", "proxy-socks", "proxy-env", "proxy-none"})
    EXPECT_TRUE(wait_until([&] { return has_events(col, host); }, 30s)) << host << "\n" << http.log() << socks.log() << env.log() << none.log();
  for (auto *d : {&http, &socks, &env, &none}) EXPECT_EQ(d->stop(), 0) << d->log();

  auto tunnels = [&](test_proxy_s &p, const std::string &kind) {
    size_t n = 0;
    for (const auto &pass_through : p.passages())
      if (pass_through.kind == kind && pass_through.authorized) {
        ++n;
        EXPECT_EQ(pass_through.target, target);
        EXPECT_FALSE(pass_through.client_bytes.empty());
      }
    return n;
  };
  EXPECT_GT(tunnels(guarded, "connect"), 0u);
  EXPECT_GT(tunnels(guarded, "socks5"), 0u);
  EXPECT_GT(tunnels(from_env, "connect"), 0u);
  EXPECT_TRUE(never.passages().empty()) << "Proxy \"none\" went through the environment's proxy";
  for (auto *p : {&guarded, &from_env})
    for (const auto &pass_through : p->passages()) {
      EXPECT_TRUE(pass_through.kind != "http") << pass_through.head;
      // The token travels inside TLS: the proxy never sees it.
      EXPECT_FALSE(contains(pass_through.client_bytes, token));
      EXPECT_FALSE(contains(pass_through.head, token));
      if (pass_through.authorized && p == &guarded) {
        EXPECT_EQ(pass_through.user, "fleet");
        EXPECT_EQ(pass_through.password, proxy_pass);
      }
    }
  col.stop();
  expect_secrets_nowhere(dir, {token, proxy_pass});
}

// Extra headers reach the collector; a header that would replace one of
// the plug-in's own stops the daemon. They are seen here through a proxy
// in front of a plain HTTP collector, which reads the whole request.
TEST_F(TransportOptions, ExtraHeadersGoWithEveryRequest) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, token));
  test_proxy_s recorder;
  recorder.start();
  ASSERT_GT(recorder.port(), 0);
  std::string base = quoted("Server", "127.0.0.1:" + std::to_string(col.http_port)) +
                     quoted("TokenFile", secret_file(dir, "token.secret", token)) + "  SSL false\n";
  daemon_s headers, replacing;
  ASSERT_NO_FATAL_FAILURE(headers.start(
      dir, "headers", vorlan_block(base + quoted("Proxy", "http://127.0.0.1:" + std::to_string(recorder.port())) +
                                  quoted("Header", "X-Gateway-Key: gk-e2e-1") + quoted("Header", "X-Tenant: blue"))));
  ASSERT_NO_FATAL_FAILURE(replacing.start(dir, "headers-own", vorlan_block(base + quoted("Header", "Content-Type: text/plain"))));
  expect_refused(replacing,
                 "write_vorlan plugin: invalid option \"Header\" for header \"Content-Type\": the plug-in sets this header "
                 "itself");
  EXPECT_TRUE(wait_until([&] { return has_events(col, "headers"); }, 30s)) << headers.log();
  EXPECT_EQ(headers.stop(), 0) << headers.log();
  EXPECT_TRUE(contains(headers.log(), "write_vorlan plugin: option \"Proxy\" with SSL false: the proxy sees the token "
                                      "and the events in the clear"))
      << headers.log();
  auto passages = recorder.passages();
  ASSERT_FALSE(passages.empty());
  for (const auto &p : passages) {
    EXPECT_EQ(p.kind, "http");
    EXPECT_TRUE(contains(p.head, "\r\nX-Gateway-Key: gk-e2e-1\r\n")) << p.head;
    EXPECT_TRUE(contains(p.head, "\r\nX-Tenant: blue\r\n")) << p.head;
    EXPECT_TRUE(contains(p.head, "\r\nContent-Type: application/json\r\n")) << p.head;
  }
  col.stop();
  expect_secrets_nowhere(dir, {token});
}

// A cluster of two collectors on ports of their own, without "Port".
TEST_F(TransportOptions, CollectorsOnPortsOfTheirOwn) {
  collector_s a, b;
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  ASSERT_NO_FATAL_FAILURE(a.start(dir + "/a", token));
  ASSERT_NO_FATAL_FAILURE(b.start(dir + "/b", token));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(
      dir, "own-ports",
      vorlan_block("  Server \"127.0.0.1:" + std::to_string(a.http_port) + "\" \"127.0.0.1:" + std::to_string(b.http_port) +
                   "\"\n  Balance \"round-robin\"\n" + quoted("Token", token) + "  SSL false\n")));
  EXPECT_TRUE(wait_until([&] { return has_events(a, "own-ports") && has_events(b, "own-ports"); }, 30s)) << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  a.stop();
  b.stop();
  expect_secrets_nowhere(dir, {token});
}

// HTTP and UDP to a collector on ::1, when the machine has it.
TEST_F(TransportOptions, CollectorOnIPv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loop6{};
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&loop6), sizeof(loop6)) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";

  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, token, {"--listen", "::1"}));
  daemon_s http, udp;
  ASSERT_NO_FATAL_FAILURE(http.start(
      dir, "v6-http", vorlan_block(quoted("Server", "[::1]:" + std::to_string(col.http_port)) + quoted("Token", token) + "  SSL false\n")));
  ASSERT_NO_FATAL_FAILURE(udp.start(
      dir, "v6-udp", vorlan_block(quoted("Server", "[::1]:" + std::to_string(col.udp_port)) + "  UseUDP true\n")));
  EXPECT_TRUE(wait_until([&] { return has_events(col, "v6-http") && has_events(col, "v6-udp"); }, 30s))
      << http.log() << udp.log() << col.log();
  for (auto *d : {&http, &udp}) EXPECT_EQ(d->stop(), 0) << d->log();
  json st = col.stats();
  EXPECT_GT(st["http_events"].get<long>(), 0);
  EXPECT_GT(st["udp_events"].get<long>(), 0);
  col.stop();
  expect_secrets_nowhere(dir, {token});
}

}  // namespace
