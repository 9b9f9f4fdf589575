/*
 * Supports end-to-end tests by running the collector and the daemon as child processes, feeding
 * numbered gauge values through the daemon's unixsock socket, and reading back what the collector
 * recorded. process_s owns one child: start forks and execs with output sent to files, and reap,
 * running, wait_exit and stop all go through waitpid, so the exit status is stored once in
 * status_. collector_s and daemon_s each hold a process_s and keep their files in a per-test work
 * directory. The collector's ports come from its ready file, so collector_s::start must finish
 * before stats, control or write_vorlan_http use them. seq_feeder_s runs on its own thread and
 * shares last_ and max_latency_ms_ atomically and error_ under a mutex, while the event helpers
 * filter the collector's JSON lines to check the e2eseq values.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

// A file that cannot be opened gives an empty string, because nothing is copied into the string
// stream.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates, so each call replaces the whole content.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// done is tried before the deadline is checked, so a condition already true returns true even with
// a zero limit. With limit 100ms and step 100ms, done runs at about 0 and 100 ms, then false is
// returned.
bool wait_until(const std::function<bool()> &done, ms limit, ms step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// --- process_s --------------------------------------------------------------

process_s::~process_s() { stop(SIGKILL, 5s); }

bool process_s::start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
                      const std::vector<std::string> &env) {
  // Everything the child needs is made before fork: after it, in a
  // threaded program, only async-signal-safe calls are allowed.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  // Merges the environments: an inherited variable is dropped only when env has the same name
  // followed by '='. With env {"http_proxy=x"}, an inherited "http_proxy=y" goes but "http=z"
  // stays, since v[4] is '_' and not '='.
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name(*e, strcspn(*e, "="));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &v) {
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=';
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto &v : env) envp.push_back(const_cast<char *>(v.c_str()));
  envp.push_back(nullptr);
  // O_APPEND lets a daemon restarted in the same directory add to its log. O_CLOEXEC keeps these
  // descriptors from leaking into other children; dup2 below gives the child its own copies on 0
  // to 2.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // When both paths are equal, one descriptor serves stdout and stderr, so their lines interleave
  // in the order they were written.
  int err = out_path == err_path ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null_in < 0) {
    // Closes each descriptor once; err is skipped when it is the same descriptor as out.
    for (int fd : {out, err == out ? -1 : err, null_in})
      if (fd >= 0) close(fd);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The parent may die between fork and prctl, and then the death signal would never come;
    // comparing getppid with the saved pid catches that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test program is already gone
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // args[0] is used as a path, with no PATH search; the 127 below is reached only when execve
    // fails.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies whether or not fork succeeded.
  close(null_in);
  if (err != out) close(err);
  close(out);
  if (pid < 0) return false;
  pid_ = pid;
  // Cleared so a reused process_s does not report the previous child's status.
  status_.reset();
  return true;
}

// Returns true when there is nothing to wait for or the status is already known, and retries
// waitpid on EINTR. A non-blocking waitpid that returns 0 gives false. A child killed by SIGKILL
// (9) is stored as 137.
bool process_s::reap(bool block) {
  if (pid_ < 0 || status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool process_s::running() { return pid_ >= 0 && !reap(false); }

// Polls reap every 20 ms and returns nullopt if the child is still running at the end.
std::optional<int> process_s::wait_exit(ms limit) {
  if (pid_ < 0) return std::nullopt;
  wait_until([&] { return reap(false); }, limit, 20ms);
  return status_;
}

// A child that already exited gets no signal. Otherwise it gets sig, then SIGKILL after grace, and
// the blocking reap fills status_ before it is read.
int process_s::stop(int sig, ms grace) {
  if (pid_ < 0) return -1;
  if (!reap(false)) {
    kill(pid_, sig);
    if (!wait_exit(grace)) {
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  return *status_;
}

// --- work directories -------------------------------------------------------

std::string make_work_dir() {
  // Needs a running test for current_test_info, so it is called from SetUp. The directory is named
  // Suite.Test, and a previous run's content is removed.
  const auto *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  fs::path dir = fs::path(E2E_WORK_ROOT) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void finish_work_dir(const std::string &dir) {
  if (dir.empty()) return;
  if (testing::Test::HasFailure()) {
    std::cerr << "e2e: logs and configuration kept in " << dir << "\n";
    return;
  }
  std::error_code ec;
  // Uses the error_code overload so that a failed removal does not throw from TearDown.
  fs::remove_all(dir, ec);
}

// --- collector_s ------------------------------------------------------------

void collector_s::start(const std::string &work_dir, const std::string &tok, const std::vector<std::string> &extra) {
  dir = work_dir;
  token = tok;
  std::string ready = dir + "/collector.ready";
  // Port 0 lets the collector choose its ports; it reports them in the ready file as JSON with
  // http, udp and control keys.
  std::vector<std::string> argv = {E2E_COLLECTOR, "--port", "0", "--udp-port", "0", "--control-port", "0",
                                   "--token", token, "--format", "json", "--ready-file", ready,
                                   "--request-log", dir + "/requests.jsonl"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The collector's stdout is the events file (JSON lines), and its stderr is collector.log.
  ASSERT_TRUE(proc_.start(argv, dir + "/events.jsonl", dir + "/collector.log"));
  // Ends early if the process exits, so a crash does not cost 15 s; the next assertion tells the
  // two cases apart.
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready) || !proc_.running(); }, 15s))
      << "the collector did not come up:\n" << log();
  ASSERT_TRUE(fs::exists(ready)) << "the collector stopped:\n" << log();
  json ports = json::parse(read_file(ready));
  http_port = ports["http"].get<int>();
  udp_port = ports["udp"].get<int>();
  control_port = ports["control"].get<int>();
}

void collector_s::stop() { proc_.stop(SIGTERM, 5s); }

json collector_s::stats() {
  // A fresh client is used for each call, with 5 s connect and read timeouts.
  httplib::Client cli("127.0.0.1", control_port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  auto res = cli.Get("/control/stats");
  // Records a non-fatal failure and returns an empty object so the caller can go on.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "no stats from the collector:\n" << log();
    return json::object();
  }
  return json::parse(res->body);
}

void collector_s::control(const std::string &path_and_query) {
  httplib::Client cli("127.0.0.1", control_port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  // For example, control("refuse?seconds=30") posts /control/refuse?seconds=30.
  auto res = cli.Post(("/control/" + path_and_query).c_str());
  // An ASSERT here returns only from control, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(res) << "control " << path_and_query << ": no answer";
  ASSERT_EQ(res->status, 200) << "control " << path_and_query << ": " << res->body;
}

namespace {
// The complete lines of a JSON-lines file; a line still being written
// (no line feed yet) is left for the next look.
std::vector<json> json_lines(const std::string &path) {
  std::vector<json> out;
  std::string text = read_file(path);
  size_t start = 0;
  // Empty lines are skipped, and text after the last line feed is ignored. From
  // `{"a":1}\n\n{"a":2` only the first object is parsed.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(json::parse(text.substr(start, nl - start)));
  return out;
}
}  // namespace

std::vector<json> collector_s::events() { return json_lines(dir + "/events.jsonl"); }
std::vector<json> collector_s::requests() { return json_lines(dir + "/requests.jsonl"); }
std::string collector_s::log() { return read_file(dir + "/collector.log"); }

// --- the daemon ---------------------------------------------------------------

std::string make_plugin_dir(const std::string &work_dir) {
  // The daemon loads only regular files from its PluginDir (symbolic links
  // are refused), so the plug-ins are hard-linked, or copied where linking
  // is not allowed.
  fs::path dir = fs::path(work_dir) / "plugins";
  fs::create_directories(dir);
  std::vector<fs::path> sources = {E2E_WRITE_VORLAN_SO};
  // The taskwatch plug-in is added only when the build gave it a non-empty path.
  if (std::string(E2E_TASKWATCH_SO)[0] != '\0') sources.emplace_back(E2E_TASKWATCH_SO);
  for (const char *name : {"cpu", "memory", "load", "interface", "df", "unixsock", "csv"})
    sources.push_back(fs::path(E2E_DAEMON_PLUGIN_DIR) / (std::string(name) + ".so"));
  for (const auto &src : sources) {
    std::error_code ec;
    // create_hard_link fails when the target exists, so any earlier link is removed first.
    fs::remove(dir / src.filename(), ec);  // a daemon started again in the same directory
    fs::create_hard_link(src, dir / src.filename(), ec);
    // When linking fails, for example across file systems, the file is copied instead.
    if (ec) fs::copy_file(src, dir / src.filename(), fs::copy_options::overwrite_existing);
  }
  return dir.string();
}

void daemon_s::start(const std::string &work_dir, const std::string &host_name, const std::string &body,
                     const std::vector<std::string> &env) {
  host = host_name;
  // Each host gets its own daemon-<host> directory, so two daemons in one test do not share a PID
  // file. A restart with the same host reuses the directory and appends to its log.
  dir = work_dir + "/daemon-" + host;
  fs::create_directories(dir);
  std::string plugins = make_plugin_dir(dir);
  conf_path = dir + "/collectd.conf";
  log_path = dir + "/daemon.log";
  std::string conf = "Hostname \"" + host + "\"\n" +
                     "FQDNLookup false\n"
                     "BaseDir \"" + dir + "\"\n" +
                     "PIDFile \"" + dir + "/collectd.pid\"\n" +
                     "PluginDir \"" + plugins + "\"\n" +
                     "TypesDB \"/usr/share/collectd/types.db\"\n"
                     "Interval 1\n"
                     "ReadThreads 2\n"
                     "WriteThreads 2\n\n" +
                     body;
  write_file(conf_path, conf);
  // -f keeps collectd in the foreground, so the pid held is the daemon's own and the signals from
  // stop reach it. Both outputs go to log_path through one descriptor.
  ASSERT_TRUE(proc_.start({E2E_COLLECTD, "-f", "-C", conf_path}, log_path, log_path, env))
      << "cannot start " << E2E_COLLECTD;
}

// After a SIGKILL the daemon cannot remove its socket file, so the destructor unlinks it.
daemon_s::~daemon_s() {
  proc_.stop(SIGKILL, 5s);
  if (!unixsock_path.empty()) unlink(unixsock_path.c_str());
}

std::string daemon_s::log() { return read_file(log_path); }

// Rereads the whole log on each 100 ms poll.
bool daemon_s::wait_log(const std::string &text, ms limit) {
  return wait_until([&] { return contains(log(), text); }, limit);
}

int daemon_s::stop(ms grace) { return proc_.stop(SIGTERM, grace); }

std::string load_plugins(const std::vector<std::string> &names) {
  std::string text;
  for (const auto &n : names) text += "LoadPlugin " + n + "\n";
  return text;
}

std::string unixsock_block(daemon_s &d) {
  static std::atomic<int> serial{0};
  // The pid and a counter make the path unique across daemons in one program and across programs
  // running at once, while keeping it short. Any stale file at that path is removed.
  d.unixsock_path = "/tmp/vorlan-e2e-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".sock";
  unlink(d.unixsock_path.c_str());
  const struct group *gr = getgrgid(getgid());
  // SocketGroup is written only when the group name of the current gid is known.
  return "LoadPlugin unixsock\n<Plugin unixsock>\n  SocketFile \"" + d.unixsock_path + "\"\n" +
         (gr != nullptr ? "  SocketGroup \"" + std::string(gr->gr_name) + "\"\n" : "") +
         "  SocketPerms \"0600\"\n  DeleteSocket true\n</Plugin>\n";
}

// Reads c.http_port, so the collector must have been started. An empty token argument selects the
// collector's token.
std::string write_vorlan_http(const collector_s &c, const std::string &extra, const std::string &token) {
  return "<LoadPlugin write_vorlan>\n"
         "  FlushInterval 1\n"
         "</LoadPlugin>\n"
         "<Plugin write_vorlan>\n"
         "  Server \"127.0.0.1\"\n"
         "  Port \"" + std::to_string(c.http_port) + "\"\n" +
         "  Token \"" + (token.empty() ? c.token : token) + "\"\n" +
         "  SSL false\n"
         "  PostTimeout 1\n"
         "  Timeout 2\n" +
         extra + "</Plugin>\n";
}

FILE *open_unixsock(const std::string &path, const std::atomic<bool> &stop, ms limit, std::string &error) {
  // addr is zero-initialised, so copying at most sizeof(sun_path) - 1 bytes leaves the path
  // terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = -1;
  wait_until(
      [&] {
        // stop is checked on each poll, so stopping the feeder ends the wait with fd still -1 and
        // error left empty.
        if (stop) return true;
        // Each attempt uses a new socket, and a socket whose connect failed is closed.
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) return true;
        close(fd);
        fd = -1;
        return false;
      },
      limit, 50ms);
  if (fd < 0) {
    if (!stop) error = "cannot connect to " + path;
    return nullptr;
  }
  // "r+" lets one stream carry both the PUTVAL lines and the replies.
  FILE *io = fdopen(fd, "r+");
  if (io == nullptr) {
    close(fd);
    error = "fdopen failed";
  }
  return io;
}

// --- seq_feeder_s -------------------------------------------------------------

void seq_feeder_s::start(const std::string &socket_path, const std::string &host, ms period) {
  // last_ is not reset, so a second start continues from last_ + 1; this lets one feeder run
  // across a restarted daemon.
  stop_ = false;
  thread_ = std::thread(&seq_feeder_s::run, this, socket_path, host, period);
}

long seq_feeder_s::stop() {
  stop_ = true;
  // Joining makes stop callable twice, as the destructor does after an explicit stop.
  if (thread_.joinable()) thread_.join();
  return last_;
}

std::string seq_feeder_s::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

void seq_feeder_s::run(std::string socket_path, std::string host, ms period) {
  auto fail = [&](const std::string &what) {
    std::lock_guard lock(error_mu_);
    error_ = what;
  };
  std::string error;
  FILE *io = open_unixsock(socket_path, stop_, 20s, error);
  if (io == nullptr) {
    if (!error.empty()) fail(error);
    return;
  }
  char line[256];
  for (long k = last_ + 1; !stop_; ++k) {
    auto sent = std::chrono::steady_clock::now();
    // "N:" asks for the current time as the timestamp.
    fprintf(io, "PUTVAL \"%s/e2eseq/gauge\" interval=1 N:%ld\n", host.c_str(), k);
    // C requires a flush between output and input on an update stream; it also sends the line
    // before the reply is read.
    fflush(io);
    // Any reply line not starting with "0 " counts as a failure and ends the loop.
    if (fgets(line, sizeof(line), io) == nullptr || strncmp(line, "0 ", 2) != 0) {
      fail("PUTVAL " + std::to_string(k) + " failed: " + (feof(io) ? "connection closed" : line));
      break;
    }
    // last_ advances only after the reply, so it counts acknowledged values.
    last_ = k;
    // Latency runs from sending the line to reading its reply, and the largest value is kept.
    long took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - sent).count();
    if (took > max_latency_ms_) max_latency_ms_ = took;
    std::this_thread::sleep_for(period);
  }
  fclose(io);
}

// --- event helpers ------------------------------------------------------------

std::vector<json> of_host(const std::vector<json> &events, const std::string &host) {
  std::vector<json> out;
  for (const auto &ev : events)
    if (ev["host"] == host) out.push_back(ev);
  return out;
}

std::vector<json> of_type(const std::vector<json> &events, const std::string &metric_type) {
  std::vector<json> out;
  for (const auto &ev : events)
    if (ev["fields"]["metric_type"] == metric_type) out.push_back(ev);
  return out;
}

std::vector<json> named(const std::vector<json> &events, const std::string &metric_name) {
  std::vector<json> out;
  for (const auto &ev : events)
    if (ev["fields"]["metric_name"] == metric_name) out.push_back(ev);
  return out;
}

// Fields {metric_name, metric_type, _value:1, cpu:"0"} give {cpu:"0"}.
json dimensions(const json &event) {
  json dims = json::object();
  for (const auto &[key, value] : event["fields"].items())
    if (key != "metric_name" && key != "metric_type" && key != "_value") dims[key] = value;
  return dims;
}

std::string first_duplicate(const std::vector<json> &events) {
  std::set<std::string> seen;
  for (const auto &ev : events)
    if (!seen.insert(ev.dump()).second) return ev.dump();
  return {};
}

// With last 3 and values 1,3,3,5 the result is " 2 missing; 3 arrived 2 times; 5 was never sent;".
std::string check_sequence(const std::vector<json> &events, long last) {
  std::map<long, int> count;
  for (const auto &ev : named(events, "e2eseq.gauge")) count[ev["fields"]["_value"].get<long>()]++;
  std::ostringstream problems;
  for (long k = 1; k <= last; ++k) {
    auto it = count.find(k);
    if (it == count.end()) problems << " " << k << " missing;";
    else if (it->second != 1) problems << " " << k << " arrived " << it->second << " times;";
  }
  for (const auto &[k, n] : count)
    if (k < 1 || k > last) problems << " " << k << " was never sent;";
  return problems.str();
}

std::vector<long> seq_order(const std::vector<json> &events) {
  std::vector<long> out;
  for (const auto &ev : named(events, "e2eseq.gauge")) out.push_back(ev["fields"]["_value"].get<long>());
  return out;
}

long seq_top(collector_s &col) {
  // Stays 0 when no e2eseq event has arrived.
  long top = 0;
  for (const auto &ev : named(col.events(), "e2eseq.gauge")) top = std::max(top, ev["fields"]["_value"].get<long>());
  return top;
}

long seq_seen(collector_s &col) {
  std::set<long> seen;
  for (const auto &ev : named(col.events(), "e2eseq.gauge")) seen.insert(ev["fields"]["_value"].get<long>());
  long n = 0;
  while (seen.count(n + 1)) ++n;
  return n;
}

bool seq_quiet(collector_s &col, long last, std::chrono::seconds limit) {
  // Counts distinct values, so repeated deliveries do not count as new arrivals.
  auto count = [&] {
    std::set<long> seen;
    for (const auto &ev : named(col.events(), "e2eseq.gauge")) seen.insert(ev["fields"]["_value"].get<long>());
    return seen.size();
  };
  auto until = std::chrono::steady_clock::now() + limit;
  // before starts at 0, so the first non-empty read restarts the quiet clock.
  size_t before = 0;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    size_t now = count();
    if (now != before) {
      before = now;
      since = std::chrono::steady_clock::now();
    } else if (seq_top(col) >= last && std::chrono::steady_clock::now() - since >= std::chrono::seconds(3)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace e2e
