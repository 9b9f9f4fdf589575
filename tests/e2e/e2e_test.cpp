// End to end: the real collectd daemon loads the built write_vorlan and
// taskwatch plug-ins next to its own cpu, memory, load, interface and df
// plug-ins, and sends to the local collector. Every wait is bounded; every
// process is killed when its owner goes out of scope, also after a failed
// check.

#include "events.h"
#include "harness.h"

#include <httplib.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace e2e;

namespace {

// Reads the wall clock as seconds since the Unix epoch, as a double, so it compares directly with
// an event's "time" member; steady_clock could not be compared, since its epoch is unspecified.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// NAME and VERSION_ID of os-release(5), unquoted.
std::map<std::string, std::string> os_release() {
  std::map<std::string, std::string> out;
  // Falls back to /usr/lib/os-release when /etc has none, as os-release(5) allows; if neither can
  // be opened, the loop reads nothing and the map stays empty.
  std::ifstream in(fs::exists("/etc/os-release") ? "/etc/os-release" : "/usr/lib/os-release");
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    // Lines without '=' are skipped, such as blank lines.
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // A value that opens with a quote loses its first and last character, e.g. NAME="Some OS"
    // gives Some OS; the closing character is assumed to match, and escapes inside are left as
    // they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    // The text before the first '=' is the key; a key given twice keeps its later value.
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// The distinct metric_type values, so a test can compare them with an expected set whatever the
// order or count of the events.
std::set<std::string> metric_types(const std::vector<json> &events) {
  std::set<std::string> out;
  for (const auto &ev : events) out.insert(ev["fields"]["metric_type"].get<std::string>());
  return out;
}

// Same as metric_types, for metric_name.
std::set<std::string> metric_names(const std::vector<json> &events) {
  std::set<std::string> out;
  for (const auto &ev : events) out.insert(ev["fields"]["metric_name"].get<std::string>());
  return out;
}

// The per-metric dimensions: all dimensions but the global ones.
json own_dimensions(const json &event, const std::set<std::string> &global) {
  // Builds a new object from dimensions(event), in the order it yields them; the df check below
  // expects "type" before "device", so that order must be kept.
  json all = dimensions(event), own = json::object();
  for (const auto &[key, value] : all.items())
    if (!global.count(key)) own[key] = value;
  return own;
}

using DaemonEndToEnd = work_dir_test;

// The two dimensions the naming test configures and the three the plug-in adds from the system;
// os_version is listed even where the system gives none, which does no harm to a filter.
const std::set<std::string> GLOBAL_DIMS = {"env", "note", "kernel_version", "os", "os_version"};

// Two daemons share one collector: one with the right token and five reading plug-ins, and one
// whose token is refused. The test checks the form of every request and the name and dimensions of
// every event.
TEST_F(DaemonEndToEnd, RequestsCarryPathTokenAndEventsNamedByTheRules) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-7f3a9c"));
  const std::string wrong_token = "e2e-wrong-token-51d2";
  daemon_s good, wrong;
  // The second global dimension holds a quotation mark and a backslash:
  // note:say "hi" \o/ once the daemon's parser has read the string.
  ASSERT_NO_FATAL_FAILURE(good.start(dir, "e2e-naming",
                                     load_plugins({"cpu", "memory", "load", "interface", "df"}) +
                                         write_vorlan_http(col, "  Dimension \"env:e2e\"\n"
                                                                "  Dimension \"note:say \\\"hi\\\" \\\\o/\"\n"
                                                                "  ReportStats false\n")));
  // The third argument of write_vorlan_http replaces the collector's token, so every request from
  // this daemon should get 401.
  ASSERT_NO_FATAL_FAILURE(wrong.start(dir, "e2e-wrong", load_plugins({"load"}) + write_vorlan_http(col, "", wrong_token)));
  // Taken after both starts; the event-time check allows five seconds before it, for values read
  // while the daemons were still starting.
  double started = epoch_now();

  // The wait ends only when events of exactly these five types have arrived from the good daemon.
  const std::set<std::string> all_types = {"cpu", "memory", "load", "interface", "df"};
  // cpu and interface values are rates: they need a second read.
  ASSERT_TRUE(wait_until([&] { return metric_types(of_host(col.events(), "e2e-naming")) == all_types; }, 30s))
      << "events so far: " << col.events().size() << "\n" << good.log();
  // At least one request with the wrong token must have been refused before the daemons stop.
  ASSERT_TRUE(wait_until([&] { return col.stats()["unauthorized"].get<int>() >= 1; }, 20s)) << wrong.log();
  EXPECT_EQ(good.stop(), 0) << good.log();
  EXPECT_EQ(wrong.stop(), 0) << wrong.log();
  double stopped = epoch_now();

  // The requests: POST /services/collector with the token, the body the
  // events back to back, each event opening with its time in two decimals.
  int accepted = 0, refused = 0;
  // Each event opens with its time, digits, a point and exactly two decimals, and then its host.
  // Counting the matches in the raw body and comparing with the parsed count shows that every
  // event has this form, e.g. a body of 3 events must match 3 times.
  const std::regex event_start(R"(\{"time": [0-9]+\.[0-9]{2}, "host": ")");
  for (const auto &req : col.requests()) {
    SCOPED_TRACE(req.dump().substr(0, 400));
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/services/collector");
    // The collector judges the token from the headers alone, so a refused request has 0 bytes of
    // body read.
    if (req["auth"] == "wrong") {  // refused by its headers: its body is never read
      ++refused;
      EXPECT_EQ(req["status"], 401);
      EXPECT_EQ(req["bytes"], 0);
      continue;
    }
    std::string body = req["body"];
    std::vector<json> events;
    std::string error;
    ASSERT_TRUE(collector::parse_events(body, events, error)) << error;
    // Every event of a request must carry the host of its first event.
    std::string host = events.front()["host"];
    for (const auto &ev : events) EXPECT_EQ(ev["host"], host);
    auto starts = std::distance(std::sregex_iterator(body.begin(), body.end(), event_start), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(starts), events.size());
    ++accepted;
    EXPECT_EQ(host, "e2e-naming");
    EXPECT_EQ(req["auth"], "ok");
    EXPECT_EQ(req["status"], 200) << req["error"];
    // The collector counts bytes between events; any separator, even whitespace, would fail this
    // check.
    EXPECT_EQ(req["padding"], 0) << "nothing may stand between events";
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  // Nothing from the refused daemon was taken, and neither token may appear in either daemon's
  // log.
  EXPECT_TRUE(of_host(col.events(), "e2e-wrong").empty());
  EXPECT_TRUE(contains(wrong.log(), "refused the token with HTTP 401")) << wrong.log();
  for (auto *d : {&good, &wrong}) {
    EXPECT_FALSE(contains(d->log(), col.token)) << "a token reached the daemon's log";
    EXPECT_FALSE(contains(d->log(), wrong_token)) << "a token reached the daemon's log";
  }

  std::vector<json> events = of_host(col.events(), "e2e-naming");
  // first_duplicate must return an empty string, i.e. no event arrived twice.
  EXPECT_EQ(first_duplicate(events), "");
  struct utsname uts {};
  uname(&uts);
  auto os = os_release();
  // The configured processors, so a CPU number must be below it, e.g. 8 processors allow 0 to 7.
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  std::set<std::string> interfaces, devices, cpu_numbers;
  for (const auto &ev : events) {
    SCOPED_TRACE(ev.dump());
    // Event times must fall between five seconds before the start and one second after the stop.
    double t = ev["time"];
    EXPECT_GT(t, started - 5);
    EXPECT_LT(t, stopped + 1);
    // Member order: name, type and value first; the configured global
    // dimensions, then the system's, last.
    std::vector<std::string> keys;
    // The keys are taken in the order the body gave them; the order checks below rely on that.
    for (const auto &[key, value] : ev["fields"].items()) keys.push_back(key);
    ASSERT_GE(keys.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"metric_name", "metric_type", "_value"}));
    // The globals are the last four keys, or the last five when os-release has VERSION_ID.
    std::vector<std::string> global(keys.end() - (os.count("VERSION_ID") ? 5 : 4), keys.end());
    std::vector<std::string> want_global = {"env", "note", "kernel_version", "os"};
    if (os.count("VERSION_ID")) want_global.push_back("os_version");
    EXPECT_EQ(global, want_global);
    const json &f = ev["fields"];
    EXPECT_EQ(f["env"], "e2e");
    // The collector parsed the body as JSON, so the quotation marks and the backslash were escaped
    // on the way and came back as the parser read them.
    EXPECT_EQ(f["note"], "say \"hi\" \\o/");
    EXPECT_EQ(f["kernel_version"], uts.release);
    EXPECT_EQ(f["os"], os["NAME"]);
    if (os.count("VERSION_ID")) { EXPECT_EQ(f["os_version"], os["VERSION_ID"]); }

    std::string type = f["metric_type"], name = f["metric_name"];
    json own = own_dimensions(ev, GLOBAL_DIMS);
    const json &value = f["_value"];
    // cpu events are named cpu.<state> and carry one own dimension, cpu, as an unsigned JSON
    // number rather than a string.
    if (type == "cpu") {
      static const std::set<std::string> states = {"user", "system", "idle", "nice", "wait", "interrupt", "softirq", "steal"};
      EXPECT_TRUE(name.starts_with("cpu.") && states.count(name.substr(4))) << name;
      ASSERT_EQ(own.size(), 1u);
      ASSERT_TRUE(own["cpu"].is_number_unsigned()) << "a CPU number is a JSON number";
      EXPECT_LT(own["cpu"].get<long>(), cpus);
      // dump() of the number 0 is "0", which the check after the loop looks for.
      cpu_numbers.insert(own["cpu"].dump());
      EXPECT_GE(value.get<double>(), 0);
    } else if (type == "memory") {
      static const std::set<std::string> kinds = {"used", "buffered", "cached", "free", "slab_recl", "slab_unrecl"};
      EXPECT_TRUE(name.starts_with("memory.") && kinds.count(name.substr(7))) << name;
      EXPECT_TRUE(own.empty());
      EXPECT_GE(value.get<double>(), 0);
    } else if (type == "load") {
      EXPECT_TRUE(name == "load.shortterm" || name == "load.midterm" || name == "load.longterm") << name;
      EXPECT_TRUE(own.empty());
    } else if (type == "interface") {
      // E.g. interface.octets.rx or interface.dropped.tx, and nothing else.
      static const std::regex form(R"(interface\.(octets|packets|errors|dropped)\.(rx|tx))");
      EXPECT_TRUE(std::regex_match(name, form)) << name;
      ASSERT_EQ(own.size(), 1u);
      ASSERT_TRUE(own["interface"].is_string());
      interfaces.insert(own["interface"].get<std::string>());
      // The interface dimension must name a device that exists on this host.
      EXPECT_TRUE(fs::exists("/sys/class/net/" + own["interface"].get<std::string>()));
    } else if (type == "df") {
      EXPECT_TRUE(name == "df.used" || name == "df.free" || name == "df.reserved") << name;
      ASSERT_EQ(own.size(), 2u);
      // The df dimensions come in the order "type" then "device".
      EXPECT_EQ(own.begin().key(), "type");
      EXPECT_EQ(own["type"], "df_complex");
      ASSERT_TRUE(own["device"].is_string());
      devices.insert(own["device"].get<std::string>());
    } else {
      ADD_FAILURE() << "an event of a plug-in that was not loaded";
    }
  }
  // CPU 0 and the loopback interface exist on any Linux host this test runs on.
  EXPECT_TRUE(cpu_numbers.count("0"));
  EXPECT_TRUE(interfaces.count("lo"));
  // The message of this check holds the rule: the file system mounted at / is named root.
  EXPECT_TRUE(devices.count("root")) << "the file system mounted at / is named root";
  auto load_names = metric_names(of_type(events, "load"));
  EXPECT_EQ(load_names, (std::set<std::string>{"load.shortterm", "load.midterm", "load.longterm"}));
}

// A copy of sleep runs under an awkward name, and only it is whitelisted. The test checks that the
// counts and the per-process values come out, and that the name survives the trip through
// taskwatch and write_vorlan unchanged.
TEST_F(DaemonEndToEnd, TaskwatchCountsAndAnOddlyNamedProcess) {
  // An empty E2E_TASKWATCH_SO means the plug-in was not built, so the test is skipped.
  if (std::string(E2E_TASKWATCH_SO).empty()) GTEST_SKIP() << "taskwatch.so is not built";
  // Blanks, a quotation mark and a backslash, within the kernel's 15
  // characters of a process name: a copy of sleep under that file name.
  const std::string odd = "tw \"e2e\" b\\s";
  // The kernel takes the process name from the file name; this one is 12 characters, so it is not
  // cut.
  const std::string exe = dir + "/" + odd;
  fs::copy_file("/bin/sleep", exe);
  process_s sleeper;
  // sleep 300 outlives the test; its output and errors both go to sleeper.log.
  ASSERT_TRUE(sleeper.start({exe, "300"}, dir + "/sleeper.log", dir + "/sleeper.log"));
  double spawned = epoch_now();
  const std::string pid = std::to_string(sleeper.pid());
  // The "user" dimension must equal the name of the user running the test, since the sleeper runs
  // as that user.
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;

  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-taskwatch"));
  daemon_s d;
  // In the WhiteList regex each dot stands for a quotation mark or the backslash, so the config
  // string needs no escapes for them; the anchors allow only this name.
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-taskwatch",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw .e2e. b.s$\"\n</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));

  // The nine values taskwatch sends for each monitored process.
  const std::set<std::string> per_process = {
      "taskwatch.uptime",          "taskwatch.cpu.user_time",      "taskwatch.cpu.kernel_time",
      "taskwatch.cpu.percent",     "taskwatch.memory.vmem_data_kb", "taskwatch.memory.vmem_code_kb",
      "taskwatch.memory.rss_kb",   "taskwatch.memory.percent",      "taskwatch.thread_count"};
  // The seven counts, sent with no process dimensions.
  const std::set<std::string> counts = {"taskwatch.count.monitored",      "taskwatch.count.total",
                                        "taskwatch.count.state.running",  "taskwatch.count.state.sleeping",
                                        "taskwatch.count.state.waiting",  "taskwatch.count.state.zombie",
                                        "taskwatch.count.state.stopped"};
  // 16 names in all; the wait below needs exactly this set, so any other name also keeps it from
  // ending.
  std::set<std::string> want = per_process;
  want.insert(counts.begin(), counts.end());
  // The CPU times are derives, sent as rates: they need a second read.
  ASSERT_TRUE(wait_until([&] { return metric_names(col.events()) == want; }, 30s))
      << "names so far: " << json(metric_names(col.events())).dump() << "\n" << d.log();
  // Counts the numeric entries of /proc while the daemon runs, as a rough process count for the
  // bounds on count.total: at least half of it, at most twice it plus 50.
  int proc_entries = 0;
  for (const auto &e : fs::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++proc_entries;
  // The daemon's stop must leave the watched process running.
  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_TRUE(sleeper.running());

  std::vector<json> events = col.events();
  EXPECT_EQ(first_duplicate(events), "");
  // No dimension is configured here, so only the system's three are global.
  const std::set<std::string> global = {"kernel_version", "os", "os_version"};
  for (const auto &ev : events) {
    SCOPED_TRACE(ev.dump());
    const json &f = ev["fields"];
    std::string name = f["metric_name"];
    double v = f["_value"];
    json own = own_dimensions(ev, global);
    EXPECT_EQ(f["metric_type"], "taskwatch");
    if (counts.count(name)) {
      EXPECT_TRUE(own.empty()) << "the counts carry no process";
      // The whitelist matches the sleeper alone, so the count of monitored processes must be
      // exactly 1.
      if (name == "taskwatch.count.monitored") { EXPECT_EQ(v, 1) << "only the odd process is whitelisted"; }
      if (name == "taskwatch.count.total") {
        EXPECT_GE(v, 3);
        EXPECT_LE(v, 2 * proc_entries + 50);
        EXPECT_GE(v, proc_entries / 2);
      }
      // At least the sleeper itself is sleeping.
      if (name == "taskwatch.count.state.sleeping") { EXPECT_GE(v, 1); }
      continue;
    }
    // The identity that taskwatch packs into the plug-in instance comes back
    // whole: the name keeps its blanks, quotation marks and backslash.
    EXPECT_EQ(own, (json{{"pid", pid}, {"user", user}, {"process_name", odd}}));
    // sleep runs on one thread.
    if (name == "taskwatch.thread_count") { EXPECT_EQ(v, 1); }
    if (name == "taskwatch.uptime") {
      EXPECT_GE(v, 0);
      // The uptime cannot exceed the time since the sleeper was spawned, plus 3 s of slack.
      EXPECT_LE(v, epoch_now() - spawned + 3);
    }
    if (name == "taskwatch.cpu.percent" || name == "taskwatch.memory.percent") {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 100);
    }
    if (name == "taskwatch.memory.rss_kb" || name == "taskwatch.memory.vmem_data_kb") { EXPECT_GT(v, 0); }
  }
  // The sleeper was still alive: killing it must give 128 plus the signal number as its status.
  EXPECT_EQ(sleeper.stop(SIGKILL, 5s), 128 + SIGKILL);
}

// Two copies of one program, one name, different arguments: with
// MatchCommandLine the whitelist picks the one whose arguments match, and
// its values still carry the process name.
TEST_F(DaemonEndToEnd, TaskwatchPicksOneOfTwoProcessesByItsCommandLine) {
  // Two copies of one binary run with different arguments. With MatchCommandLine, only the one
  // whose command line matches is watched, and its values still carry the short process name.
  if (std::string(E2E_TASKWATCH_SO).empty()) GTEST_SKIP() << "taskwatch.so is not built";
  const std::string exe = dir + "/tw-cmdline";
  fs::copy_file("/bin/sleep", exe);
  process_s wanted, other;
  ASSERT_TRUE(wanted.start({exe, "301"}, dir + "/wanted.log", dir + "/wanted.log"));
  ASSERT_TRUE(other.start({exe, "302"}, dir + "/other.log", dir + "/other.log"));
  const std::string wanted_pid = std::to_string(wanted.pid()), other_pid = std::to_string(other.pid());

  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-cmdline"));
  daemon_s d;
  // The WhiteList is matched against the command line: the program path ending in /tw-cmdline,
  // then " 301" at the end, so the copy running with 302 does not match.
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-cmdline",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  MatchCommandLine true\n"
                                      "  WhiteList \"/tw-cmdline 301$\"\n</Plugin>\n" +
                                      write_vorlan_http(col)));
  // Three reads' counts, and the wanted process's values.
  ASSERT_TRUE(wait_until(
      [&] {
        // Three monitored counts mean at least three reads; a thread_count means the wanted
        // process was seen.
        auto events = col.events();
        return named(events, "taskwatch.count.monitored").size() >= 3 &&
               !named(events, "taskwatch.thread_count").empty();
      },
      30s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();

  std::vector<json> events = col.events();
  // On every read exactly one process was monitored, never both.
  for (const auto &ev : named(events, "taskwatch.count.monitored")) EXPECT_EQ(ev["fields"]["_value"], 1) << ev.dump();
  std::set<std::string> pids;
  for (const auto &ev : events) {
    json dims = dimensions(ev);
    // The counts carry no pid and are skipped.
    if (!dims.contains("pid")) continue;
    pids.insert(dims["pid"].get<std::string>());
    // process_name is the short name, not the command line the whitelist matched.
    EXPECT_EQ(dims["process_name"], "tw-cmdline") << ev.dump();
  }
  EXPECT_EQ(pids, std::set<std::string>{wanted_pid}) << "the other copy is " << other_pid;
  // The taskwatch plug-in logged nothing.
  EXPECT_FALSE(contains(d.log(), "taskwatch plugin")) << d.log();
}

// Over UDP, batches of about 400 events are split into datagrams that each hold whole events. None
// is cut and none exceeds the UDP limit, and the last batch goes out at shutdown.
TEST_F(DaemonEndToEnd, UdpBatchesGoOutAsDatagramsOfWholeEvents) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-udp"));
  daemon_s d;
  // Set before start, since the call takes its host from d.host.
  d.host = "e2e-udp";
  // A flush sends only once 400 events are batched: some 80 KiB or more,
  // which no single datagram can carry.
  std::string body = load_plugins({"cpu", "memory", "load", "interface", "df"}) + unixsock_block(d) +
                     "<LoadPlugin write_vorlan>\n  FlushInterval 1\n</LoadPlugin>\n"
                     "<Plugin write_vorlan>\n"
                     "  Server \"127.0.0.1\"\n"
                     "  UseUDP true\n"
                     "  UDPPort " + std::to_string(col.udp_port) + "\n" +
                     "  BatchSize 400\n"
                     "  PostTimeout 3600\n"
                     "  ReportStats false\n"
                     "</Plugin>\n";
  ASSERT_NO_FATAL_FAILURE(d.start(dir, d.host, body));
  seq_feeder_s feeder;
  // One numbered value every 50 ms, next to the five reading plug-ins.
  feeder.start(d.unixsock_path, d.host, 50ms);
  // 400 events over UDP mean the first batch, filled to BatchSize, has gone out.
  ASSERT_TRUE(wait_until([&] { return col.stats()["udp_events"].get<long>() >= 400; }, 40s))
      << col.stats().dump() << "\n" << d.log() << feeder.error();
  long last = feeder.stop();
  EXPECT_EQ(feeder.error(), "");
  EXPECT_EQ(d.stop(), 0) << d.log();  // the rest goes out at shutdown
  // The rest of the values arrive only with the stop, in the last batch.
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) == last; }, 10s)) << col.log();

  json st = col.stats();
  // Nothing went over HTTP.
  EXPECT_EQ(st["http_events"], 0);
  EXPECT_EQ(st["rejected"], 0) << "every datagram holds whole events:\n" << col.log();
  // 65507 is the largest UDP payload over IPv4: 65535 less the 20-byte IP header and the 8-byte
  // UDP header.
  EXPECT_LE(st["largest_datagram"].get<long>(), 65507);
  // A datagram above 60000 bytes shows that datagrams are filled up to the limit, not sent one
  // event each.
  EXPECT_GT(st["largest_datagram"].get<long>(), 60000) << "datagrams are filled with whole events";
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "");
  EXPECT_EQ(first_duplicate(events), "");
  // e2eseq is the type of the feeder's numbered values.
  EXPECT_EQ(metric_types(events), (std::set<std::string>{"cpu", "memory", "load", "interface", "df", "e2eseq"}));
}

// The collector first refuses connections and then answers 503, each for 3 s; after each spell
// every value handed over must arrive, once.
TEST_F(DaemonEndToEnd, OutageAndErrorStatusThenRecoveryDeliverEveryEventOnce) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-outage"));
  daemon_s d;
  d.host = "e2e-outage";
  ASSERT_NO_FATAL_FAILURE(d.start(dir, d.host, load_plugins({"load"}) + unixsock_block(d) + write_vorlan_http(col)));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 5; }, 30s)) << d.log() << feeder.error();

  // Connections refused for 3 s.
  ASSERT_NO_FATAL_FAILURE(col.control("refuse?seconds=3"));
  // Status 7 is libcurl's CURLE_COULDNT_CONNECT; the log line names the collector's own port.
  const std::string refused = "curl_easy_perform failed to connect to 127.0.0.1:" + std::to_string(col.http_port) +
                              " with status 7: ";
  EXPECT_TRUE(d.wait_log(refused, 15s)) << d.log();
  // Every value handed over before this point must arrive once the collector listens again.
  long mark = feeder.last();
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s)) << "no recovery after the outage";

  // Then 503 answers for 3 s.
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&seconds=3"));
  EXPECT_TRUE(d.wait_log("answered HTTP 503", 15s)) << d.log();
  mark = feeder.last();
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s)) << "no recovery after the 503 answers";

  long last = feeder.stop();
  EXPECT_EQ(feeder.error(), "");
  EXPECT_EQ(d.stop(), 0) << d.log();
  // At least one request got the 503 answer.
  EXPECT_GE(col.stats()["answered"].get<long>(), 1);
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "") << "every value arrives once";
  EXPECT_EQ(first_duplicate(events), "");
  EXPECT_FALSE(named(events, "load.shortterm").empty());
}

// The collector holds every request for 7 s. Each send ends at the Timeout and the daemon keeps
// taking values; afterwards everything arrives, including the load values read during the hang.
TEST_F(DaemonEndToEnd, HangingCollectorIsBoundedByTheTimeout) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-hang"));
  daemon_s d;
  d.host = "e2e-hang";
  ASSERT_NO_FATAL_FAILURE(d.start(dir, d.host, load_plugins({"load"}) + unixsock_block(d) + write_vorlan_http(col)));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host);
  ASSERT_TRUE(wait_until([&] { return seq_seen(col) >= 3; }, 30s)) << d.log() << feeder.error();

  // Longer than the 2 s Timeout, so that at least two sends time out within the hang.
  const int hang_seconds = 7;
  double hang_start = epoch_now();
  ASSERT_NO_FATAL_FAILURE(col.control("hang?seconds=" + std::to_string(hang_seconds)));
  // A send ends after Timeout (2 s) and the next flush tries again: within
  // the hang the collector holds at least two requests.
  EXPECT_TRUE(wait_until([&] { return col.stats()["hung"].get<long>() >= 2; }, 15s)) << d.log();
  // Status 28 is libcurl's CURLE_OPERATION_TIMEDOUT.
  EXPECT_TRUE(d.wait_log("with status 28: ", 10s)) << d.log();
  EXPECT_TRUE(d.running());
  // Sleeps until half a second after the hang ends; hang_start is wall-clock seconds, so the
  // target is turned into a system_clock time point.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(hang_start + hang_seconds + 0.5))));
  long mark = feeder.last();
  EXPECT_TRUE(wait_until([&] { return seq_seen(col) >= mark; }, 20s)) << "no recovery after the hang";

  long last = feeder.stop();
  EXPECT_EQ(feeder.error(), "");
  // The daemon took values all along: dispatching never waited for the send.
  EXPECT_LT(feeder.max_latency(), 1500ms);
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "");
  EXPECT_EQ(first_duplicate(events), "");
  // The load plug-in was read during the hang, and those values came later.
  int during = 0;
  // Only load values stamped inside the hang, one second clear of each end, are counted: the
  // middle 5 s of the 7.
  for (const auto &ev : named(events, "load.shortterm"))
    if (ev["time"] > hang_start + 1 && ev["time"] < hang_start + hang_seconds - 1) ++during;
  EXPECT_GE(during, 3);
}

// With PostTimeout 3600 and BatchSize 1000000, nothing is due by time or size, so the only request
// is the one made at shutdown, and it carries everything.
TEST_F(DaemonEndToEnd, BatchIsSentAtShutdown) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-shutdown"));
  daemon_s d;
  d.host = "e2e-shutdown";
  ASSERT_NO_FATAL_FAILURE(d.start(dir, d.host,
                                  load_plugins({"memory", "load"}) + unixsock_block(d) +
                                      write_vorlan_http(col, "  PostTimeout 3600\n  BatchSize 1000000\n")));
  seq_feeder_s feeder;
  feeder.start(d.unixsock_path, d.host, 50ms);
  ASSERT_TRUE(wait_until([&] { return feeder.last() >= 40; }, 20s)) << d.log() << feeder.error();
  long last = feeder.stop();
  // Checked before the stop: the collector has had no request at all.
  EXPECT_EQ(col.stats()["requests"], 0) << "nothing is due before shutdown";
  EXPECT_EQ(d.stop(), 0) << d.log();

  json st = col.stats();
  // Exactly one request, and it was accepted.
  EXPECT_EQ(st["requests"], 1);
  EXPECT_EQ(st["accepted_requests"], 1);
  std::vector<json> events = col.events();
  EXPECT_EQ(check_sequence(events, last), "");
  EXPECT_FALSE(named(events, "memory.used").empty());
  EXPECT_FALSE(named(events, "load.shortterm").empty());
  // The shutdown log line for events lost at the stop must not appear.
  EXPECT_FALSE(contains(d.log(), "could not be sent")) << d.log();
}

// Three daemons send over TLS to a collector with a self-signed certificate: with default
// verification, with verification off, and with the certificate given as CAInfo.
TEST_F(DaemonEndToEnd, TlsVerificationOnOffAndCainfo) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  process_s openssl;
  ASSERT_TRUE(openssl.start({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                            dir + "/openssl.log", dir + "/openssl.log"));
  // openssl must finish within 30 s and succeed; otherwise its log is shown.
  ASSERT_EQ(openssl.wait_exit(30s), 0) << read_file(dir + "/openssl.log");

  collector_s col;
  // The collector serves HTTPS with that certificate and key.
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-tls", {"--tls-cert", cert, "--tls-key", key}));
  // Three daemons at once, told apart by their host names. "SSL true"
  // overrides the plain HTTP of the common block.
  daemon_s verify, no_verify, cainfo;
  // Each daemon gets the memory plug-in and the common block, with SSL true and its own extra
  // lines.
  auto conf = [&](const std::string &extra) { return load_plugins({"memory"}) + write_vorlan_http(col, "  SSL true\n" + extra); };
  ASSERT_NO_FATAL_FAILURE(verify.start(dir, "tls-verify", conf("")));
  ASSERT_NO_FATAL_FAILURE(no_verify.start(dir, "tls-no-verify", conf("  VerifySSL false\n")));
  ASSERT_NO_FATAL_FAILURE(cainfo.start(dir, "tls-cainfo", conf("  CAInfo \"" + cert + "\"\n")));

  EXPECT_TRUE(wait_until([&] { return !of_host(col.events(), "tls-no-verify").empty(); }, 30s)) << no_verify.log();
  EXPECT_TRUE(wait_until([&] { return !of_host(col.events(), "tls-cainfo").empty(); }, 30s)) << cainfo.log();
  // Verification on by default: the self-signed certificate is refused
  // (CURLE_PEER_FAILED_VERIFICATION), and the token never leaves.
  EXPECT_TRUE(verify.wait_log("with status 60: ", 15s)) << verify.log();
  for (auto *d : {&verify, &no_verify, &cainfo}) EXPECT_EQ(d->stop(), 0) << d->log();
  // The verifying daemon got nothing through.
  EXPECT_TRUE(of_host(col.events(), "tls-verify").empty());
  // Every request the collector logged carried the right token.
  for (const auto &req : col.requests()) EXPECT_EQ(req["auth"], "ok");
}

// Unknown keys give a warning and the daemon runs on; a bad dimension, a block without a token,
// and a bad regex each stop the daemon, with their own message in its log.
TEST_F(DaemonEndToEnd, ConfigurationProblemsReachTheDaemonLog) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-config"));
  // The same check as an empty E2E_TASKWATCH_SO: the first character is the terminating zero.
  const bool with_taskwatch = std::string(E2E_TASKWATCH_SO)[0] != '\0';

  // Keys the plug-ins do not know: a warning each, and the daemon runs on.
  daemon_s warned;
  std::string body = load_plugins({"memory"}) + write_vorlan_http(col, "  Bogus 1\n");
  if (with_taskwatch)
    body += "LoadPlugin taskwatch\n<Plugin taskwatch>\n  Verbose true\n  WhiteList \"^no such process$\"\n</Plugin>\n";
  ASSERT_NO_FATAL_FAILURE(warned.start(dir, "cfg-warned", body));
  EXPECT_TRUE(wait_until([&] { return !of_host(col.events(), "cfg-warned").empty(); }, 30s)) << warned.log();
  EXPECT_TRUE(contains(warned.log(), "write_vorlan plugin: Ignored config `Bogus'.")) << warned.log();
  if (with_taskwatch) { EXPECT_TRUE(contains(warned.log(), "taskwatch plugin: Ignored config `Verbose'.")) << warned.log(); }
  EXPECT_TRUE(warned.running());
  EXPECT_EQ(warned.stop(), 0) << warned.log();

  // A block the plug-in refuses: its message, then collectd 5.12 itself
  // treats a failed configuration callback as fatal and does not start.
  daemon_s refused;
  // Given as this block's token; it must not appear in the log, even though the block is refused.
  const std::string secret = "e2e-secret-of-a-bad-block";
  ASSERT_NO_FATAL_FAILURE(refused.start(dir, "cfg-refused",
                                        load_plugins({"memory"}) + write_vorlan_http(col, "  Dimension \"nocolon\"\n", secret)));
  // wait_exit has no value if the daemon was still running after 20 s.
  auto status = refused.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the daemon ran on:\n" << refused.log();
  EXPECT_NE(*status, 0);
  // The message text as the plug-in writes it, with spaces before the colon.
  EXPECT_TRUE(contains(refused.log(), "write vorlan plugin : Invalid dimension nocolon")) << refused.log();
  EXPECT_TRUE(contains(refused.log(), "Error: Parsing the config file failed!")) << refused.log();
  EXPECT_FALSE(contains(refused.log(), secret));

  daemon_s incomplete;
  // The block has a server and a port but no token, and the daemon exits.
  ASSERT_NO_FATAL_FAILURE(incomplete.start(dir, "cfg-incomplete",
                                           load_plugins({"memory", "write_vorlan"}) +
                                               "<Plugin write_vorlan>\n  Server \"127.0.0.1\"\n  Port \"8088\"\n</Plugin>\n"));
  ASSERT_TRUE(incomplete.wait_exit(20s).has_value()) << incomplete.log();
  EXPECT_TRUE(contains(incomplete.log(), " Specify write_vorlan plugin's port, token and server in conf file "))
      << incomplete.log();
  if (with_taskwatch) {
    daemon_s bad_regex;
    // An unbalanced "(" cannot be compiled as a regex.
    ASSERT_NO_FATAL_FAILURE(bad_regex.start(dir, "cfg-regex",
                                            load_plugins({"memory", "taskwatch"}) +
                                                "<Plugin taskwatch>\n  WhiteList \"(\"\n</Plugin>\n"));
    ASSERT_TRUE(bad_regex.wait_exit(20s).has_value()) << bad_regex.log();
    EXPECT_TRUE(contains(bad_regex.log(), "taskwatch plugin: add_to_list: regex compile failed.")) << bad_regex.log();
    EXPECT_TRUE(contains(bad_regex.log(), "taskwatch plugin: config error for WhiteList")) << bad_regex.log();
  }
  // Every request the collector got in this test was accepted.
  EXPECT_EQ(col.stats()["requests"], col.stats()["accepted_requests"]);
}

// The collector itself, which every test above relies on.
class LocalCollector : public DaemonEndToEnd {};

// Checks the test collector itself: which bodies, tokens and paths it takes, its control requests
// answer, refuse and hang, its UDP intake, and the counters it keeps for all of these.
TEST_F(LocalCollector, AnswersByTokenAndFormatAndObeysTheControlInterface) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok-c"));
  // One event with a quoted string inside a dimension.
  const std::string ev =
      R"({"time": 1700000000.25, "host": "h1", "event": "metric", "fields": {"metric_name": "m.x", "metric_type": "m", "_value": 1.5, "k": "a \"b\""}})";
  // Returns the HTTP status, or -1 when no answer came (refused, or timed out); a null token sends
  // no Authorization header.
  auto post = [&](const std::string &body, const char *token = "tok-c", const char *path = "/services/collector",
                  time_t timeout = 5) {
    httplib::Client cli("127.0.0.1", col.http_port);
    cli.set_connection_timeout(timeout);
    cli.set_read_timeout(timeout);
    httplib::Headers headers;
    if (token != nullptr) headers.emplace("Authorization", std::string("Vorlan ") + token);
    auto res = cli.Post(path, headers, body, "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  };
  struct {
    const char *what;
    std::string body;
    const char *token;
    const char *path;
    int status;
  } cases[] = {
      {"two events back to back", ev + ev, "tok-c", "/services/collector", 200},
      {"a large form-encoded body", [&] {
         std::string big;
         for (int i = 0; i < 200; ++i) big += ev;
         return big;
       }(), "tok-c", "/services/collector", 200},
      {"no token", ev, nullptr, "/services/collector", 401},
      {"wrong token", ev, "tok-x", "/services/collector", 401},
      {"a comma between events", ev + "," + ev, "tok-c", "/services/collector", 400},
      {"a cut event", ev.substr(0, 40), "tok-c", "/services/collector", 400},
      {"another path", ev, "tok-c", "/services/other", 404},
  };
  for (const auto &c : cases) EXPECT_EQ(post(c.body, c.token, c.path), c.status) << c.what;
  // 202 = the 2 events of the first case and the 200 of the second; refused requests add none.
  EXPECT_EQ(col.events().size(), 202u);
  EXPECT_EQ(col.events().front(), json::parse(ev));

  // count=2: the next two requests get 503, and the third is answered as usual.
  ASSERT_NO_FATAL_FAILURE(col.control("answer?status=503&count=2"));
  EXPECT_EQ(post(ev), 503);
  EXPECT_EQ(post(ev), 503);
  EXPECT_EQ(post(ev), 200);

  // For one second connections are refused; the wait then polls until one is answered again.
  ASSERT_NO_FATAL_FAILURE(col.control("refuse?seconds=1"));
  EXPECT_EQ(post(ev), -1) << "connections are refused";
  EXPECT_TRUE(wait_until([&] { return post(ev) == 200; }, 10s)) << "listening again";

  ASSERT_NO_FATAL_FAILURE(col.control("hang?seconds=30"));
  // A timeout of 1 s against a 30 s hang gives no answer; the reset below lifts the hang early.
  EXPECT_EQ(post(ev, "tok-c", "/services/collector", 1), -1) << "no answer while hanging";
  ASSERT_NO_FATAL_FAILURE(col.control("reset"));
  EXPECT_EQ(post(ev), 200);

  // Two datagrams: one holding two events, one cut short.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(col.udp_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::string &datagram : {ev + ev, std::string("{\"time\": 1")})
    sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
  close(sock);
  EXPECT_TRUE(wait_until([&] { return col.stats()["datagrams"] == 2; }, 10s));

  json st = col.stats();
  // Two 401s (no token, wrong token), two 400s (comma, cut event), one 404. http_events adds the
  // three accepted posts after the table.
  EXPECT_EQ(st["unauthorized"], 2);
  EXPECT_EQ(st["bad_request"], 2);
  EXPECT_EQ(st["not_found"], 1);
  EXPECT_EQ(st["answered"], 2);
  EXPECT_EQ(st["hung"], 1);
  // Only the first datagram's two events were taken; the cut one was not accepted.
  EXPECT_EQ(st["udp_events"], 2);
  EXPECT_EQ(st["accepted_datagrams"], 1);
  EXPECT_EQ(st["http_events"], 202 + 3);
  EXPECT_FALSE(contains(col.log(), "tok-c")) << "the token is never printed";
}

const std::string COLLECTOR_EV =
    R"({"time": 1700000000.25, "host": "h1", "event": "metric", "fields": {"metric_name": "m.x", "metric_type": "m", "_value": 1.5}})";

// POSTs `body` to the collector's endpoint with its token and `headers`.
httplib::Result post_events(const collector_s &col, const std::string &body, httplib::Headers headers = {}) {
  // Adds the collector's own token unless the caller gave an Authorization header.
  httplib::Client cli("127.0.0.1", col.http_port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  if (!headers.count("Authorization")) headers.emplace("Authorization", "Vorlan " + col.token);
  return cli.Post("/services/collector", headers, body, "application/json");
}

// The text of the collector's answer.
std::string answer_text(const httplib::Result &res) {
  // Parsed without exceptions: a body that is not JSON, or has no text string, is returned as it
  // is. The caller must pass a non-null result.
  json answer = json::parse(res->body, nullptr, false);
  return answer.is_object() && answer["text"].is_string() ? answer["text"].get<std::string>() : res->body;
}

// `text` as gzip writes it, made through zlib's file interface.
std::string gzipped(const std::string &dir, const std::string &text) {
  // Every call overwrites the same body.gz. EXPECT is used rather than ASSERT, since gtest's
  // ASSERT macros may only return from functions returning void.
  std::string path = dir + "/body.gz";
  gzFile f = gzopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  EXPECT_EQ(gzclose(f), Z_OK);
  return read_file(path);
}

// The collector's told answers and refusals, set one after another, then lifted one by one or all
// at once by reset; bad control requests are refused and change nothing.
TEST_F(LocalCollector, ToldAnswersAndRefusalsComeInOrderUntilLiftedOrReset) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok-c"));
  const std::string &ev = COLLECTOR_EV;
  std::string marked = ev;
  // Only the host differs, so reject?text=MARK hits this event and not the plain one.
  marked.replace(marked.find("\"h1\""), 4, "\"h-MARK\"");
  // The limit is exactly one event, so the plain event alone passes and marked plus plain is too
  // large.
  const std::string limit = "limit?bytes=" + std::to_string(ev.size());
  // With all four refusals set, they show in a fixed order: the told answer (502), the token
  // (401), the size (413), the text (400). Retry-After is passed back verbatim, even when it is
  // neither seconds nor a date.
  struct {
    std::vector<std::string> control;
    std::string body;
    int status;
    const char *answer;  // in the answer's text
    const char *retry_after;  // the answer's header; nullptr: none
  } steps[] = {
      {{"answer?status=429&count=2&retry_after=5"}, ev, 429, "told to answer this status", "5"},
      {{}, ev, 429, "told to answer this status", "5"},
      {{}, ev, 200, "Success", nullptr},
      {{"answer?status=503&seconds=60&retry_after=Wed%2C%2021%20Oct%202026%2007%3A28%3A00%20GMT"}, ev, 503, "told",
       "Wed, 21 Oct 2026 07:28:00 GMT"},
      {{"answer?status=503&count=1&retry_after=soon%2C%20or%20never%21"}, ev, 503, "told", "soon, or never!"},
      {{"answer?status=500&count=1"}, ev, 500, "told", nullptr},
      // Every refusal at once, then lifted one by one: each shows only
      // once those before it in the order are gone.
      {{"token?refuse=1", limit, "reject?text=MARK", "answer?status=502&count=1"}, marked + ev, 502, "told", nullptr},
      {{}, marked + ev, 401, "Invalid authorization", nullptr},
      {{"token?refuse=0"}, marked + ev, 413, "told to take bodies of at most", nullptr},
      {{}, ev, 200, "Success", nullptr},  // exactly at the limit
      {{"limit?bytes=0"}, marked + ev, 400, "told to reject bodies holding \"MARK\"", nullptr},
      {{}, marked, 400, "told to reject", nullptr},
      {{"reject?text="}, marked + ev, 200, "Success", nullptr},
      {{"token?refuse=1", "limit?bytes=1", "reject?text=h1", "answer?status=503&seconds=60&retry_after=9", "reset"},
       ev, 200, "Success", nullptr},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto &step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // Control requests are applied in the listed order before the step's post.
    for (const auto &c : step.control) ASSERT_NO_FATAL_FAILURE(col.control(c));
    auto res = post_events(col, step.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, step.status) << res->body;
    EXPECT_TRUE(contains(answer_text(res), step.answer)) << res->body;
    // The header must be present exactly when the step expects one.
    EXPECT_EQ(res->has_header("Retry-After"), step.retry_after != nullptr);
    if (step.retry_after != nullptr) { EXPECT_EQ(res->get_header_value("Retry-After"), step.retry_after); }
  }

  // A refused token looks like a wrong one to the sender (the wrong one is
  // refused first, from the headers).
  ASSERT_NO_FATAL_FAILURE(col.control("token?refuse=1"));
  // The refused token and a wrong token must get the same body.
  auto refused = post_events(col, ev), wrong = post_events(col, ev, {{"Authorization", "Vorlan tok-x"}});
  ASSERT_TRUE(refused && wrong);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, wrong->body);
  ASSERT_NO_FATAL_FAILURE(col.control("token?refuse=0"));

  // A control request with bad arguments is refused and changes nothing.
  struct {
    const char *request;
    const char *error;
  } bad[] = {
      {"answer?status=503&count=1&retry_after=1%0D%0AX-Injected:%201", "control characters"},
      {"limit?bytes=-1", "want bytes=N"},
      {"limit?bytes=many", "want bytes=N"},
      {"reject", "want text=T"},
      {"token?refuse=yes", "want refuse=1"},
  };
  // Control requests go to their own port, as POST /control/<request>.
  httplib::Client ctl("127.0.0.1", col.control_port);
  for (const auto &b : bad) {
    auto res = ctl.Post((std::string("/control/") + b.request).c_str());
    ASSERT_TRUE(res) << b.request;
    EXPECT_EQ(res->status, 400) << b.request;
    EXPECT_TRUE(contains(res->body, b.error)) << b.request << ": " << res->body;
  }
  // The refused control requests left nothing set, so a plain post is accepted.
  auto after = post_events(col, ev);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;

  json st = col.stats();
  // Six told answers from steps 1, 2, 4, 5, 6 and 7. Two token refusals: step 8 and the check
  // after the steps. Five accepted requests: steps 3, 10, 13 and 14, and the last post.
  EXPECT_EQ(st["answered"], 6);
  EXPECT_EQ(st["token_refused"], 2);
  EXPECT_EQ(st["unauthorized"], 1);
  EXPECT_EQ(st["too_large"], 1);
  EXPECT_EQ(st["rejected_text"], 2);
  EXPECT_EQ(st["accepted_requests"], 5);
  // 6 events: one each from steps 3, 10 and 14, two from step 13, and one from the last post.
  EXPECT_EQ(col.events().size(), 6u) << "events of refused requests are not accepted";
}

// A gzip body is inflated before it is parsed, weighed against the limit or searched for the
// rejected text; other codings are refused from the headers, and the counters keep bytes read and
// bytes inflated apart.
TEST_F(LocalCollector, GzipBodiesAreInflatedBeforeEveryCheckOfTheBody) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "tok-c"));
  const std::string &ev = COLLECTOR_EV;
  // wire is the bytes read from the sockets; decoded is the bytes after inflating, or the raw
  // bytes when no coding was named.
  uint64_t wire = 0, decoded = 0;
  auto post = [&](const std::string &body, const char *encoding) {
    httplib::Headers headers;
    if (encoding != nullptr) headers.emplace("Content-Encoding", encoding);
    return post_events(col, body, headers);
  };
  struct {
    const char *what;
    std::string body;
    const char *encoding;
    int status;
    const char *answer;
    std::string inflated;  // what the checks see; "" when it cannot be inflated
  } cases[] = {
      {"gzip", gzipped(dir, ev + ev), "gzip", 200, "Success", ev + ev},
      {"the coding named in capitals", gzipped(dir, ev), "GZIP", 200, "Success", ev},
      {"gzip of what is not events", gzipped(dir, ev + "," + ev), "gzip", 400, "event 2 at byte", ev + "," + ev},
      {"plain text said to be gzip", ev, "gzip", 400, "gzip member at byte 0 is not valid", ""},
      {"deflate", gzipped(dir, ev), "deflate", 415, "\"deflate\" is not supported", ""},
      {"br", ev, "br", 415, "\"br\" is not supported", ""},
      {"gzip bytes without the header, taken raw", gzipped(dir, ev), nullptr, 400, "expected '{'", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(c.body, c.encoding);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_TRUE(contains(answer_text(res), c.answer)) << res->body;
    // The last request logged, which is this case's.
    json logged = col.requests().back();
    EXPECT_EQ(logged["content_encoding"], c.encoding != nullptr ? c.encoding : "");
    // An unknown coding is refused by the headers: its body is not read.
    size_t read = c.status == 415 ? 0 : c.body.size();
    EXPECT_EQ(logged["bytes"], read);
    wire += read;
    if (c.encoding != nullptr) { EXPECT_EQ(logged["body"], c.inflated); }
    // A body that cannot be inflated adds nothing to decoded, since its inflated text is empty.
    decoded += c.encoding != nullptr ? c.inflated.size() : c.body.size();
  }
  // Two events from the first case and one from the second.
  EXPECT_EQ(col.events().size(), 3u);
  EXPECT_EQ(col.events().front(), json::parse(ev));

  // The size limit and the text weigh the inflated body.
  std::string two = gzipped(dir, ev + ev);
  // The compressed body is below the limit, while the inflated one is one byte over it, so a 413
  // proves the inflated size is what is weighed.
  ASSERT_LT(two.size(), 2 * ev.size() - 1);
  ASSERT_NO_FATAL_FAILURE(col.control("limit?bytes=" + std::to_string(2 * ev.size() - 1)));
  auto res = post(two, "gzip");
  wire += two.size();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413) << res->body;
  // A limit of 0 lifts the size check; a 400 then shows the text is searched in the inflated body.
  ASSERT_NO_FATAL_FAILURE(col.control("limit?bytes=0"));
  ASSERT_NO_FATAL_FAILURE(col.control("reject?text=%22h1%22"));
  res = post(two, "gzip");
  wire += two.size();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  decoded += 2 * (ev + ev).size();

  json st = col.stats();
  // Six gzip requests: the four with gzip or GZIP in the table, and the two after it; deflate and
  // br are the two unsupported ones.
  EXPECT_EQ(st["gzip_requests"], 6);
  EXPECT_EQ(st["bad_gzip"], 1);
  EXPECT_EQ(st["unsupported_encoding"], 2);
  EXPECT_EQ(st["bytes_received"], wire);
  EXPECT_EQ(st["bytes_decoded"], decoded);
}

}  // namespace
