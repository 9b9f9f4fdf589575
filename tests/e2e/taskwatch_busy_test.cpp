// End to end, taskwatch on busy hosts: the real daemon with the built
// taskwatch and write_vorlan against the local collector, sampling children
// of the test made for the purpose: the busiest by CPU and by memory
// (TopCPU, TopMemory), a process in a cgroup of its own (CgroupWhiteList),
// a process with a known number of descriptors and limit (ReadFD),
// processes of a user id without a name (said once), and processes named
// to break identifiers or to be named nothing.

#include "events.h"
#include "harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace e2e;

namespace {

using TaskwatchBusy = work_dir_test;

// A child of the test under a process name of its own, which runs `setup`
// (only async-signal-safe calls: the test may have threads) and then waits
// until it is killed; it dies with the test too.
class child_s {
 public:
  child_s(const char *name, void (*setup)(void *) = nullptr, void *arg = nullptr) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    prctl(PR_SET_NAME, name);
    if (setup != nullptr) setup(arg);
    for (;;) pause();
  }
  ~child_s() { stop(); }
  child_s(const child_s &) = delete;
  child_s &operator=(const child_s &) = delete;
  pid_t pid() const { return pid_; }
  std::string pid_text() const { return std::to_string(pid_); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The per-process events of a read, by pid; and the values of one metric.
std::set<std::string> pids_in(const std::vector<json> &events) {
  std::set<std::string> out;
  for (const auto &ev : events) {
    json dims = dimensions(ev);
    if (dims.contains("pid")) out.insert(dims["pid"].get<std::string>());
  }
  return out;
}

std::vector<double> values_of(const std::vector<json> &events, const std::string &name) {
  std::vector<double> out;
  for (const auto &ev : named(events, name)) out.push_back(ev["fields"]["_value"].get<double>());
  return out;
}

// The events of one process's metric.
std::vector<double> values_of(const std::vector<json> &events, const std::string &name, const std::string &pid) {
  std::vector<double> out;
  for (const auto &ev : named(events, name))
    if (dimensions(ev).value("pid", "") == pid) out.push_back(ev["fields"]["_value"].get<double>());
  return out;
}

std::string regex_quote(const std::string &s) {
  std::string out;
  for (char ch : s) {
    if (strchr(".[]()*+?{}|^$\\", ch) != nullptr) out += '\\';
    out += ch;
  }
  return out;
}

// VmRSS of a process, kB.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The path of the unified hierarchy's line of a process's cgroup file.
std::string unified_cgroup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

// Of the processes a whitelist lets through, TopCPU 1 samples the one that
// spins and TopMemory 1 the one that holds 64 MiB; the idle one never.
TEST_F(TaskwatchBusy, TopCpuAndTopMemorySampleOnlyTheBusiest) {
  child_s idle("tw-top-idle");
  child_s busy("tw-top-busy", [](void *) {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));  // kept: the loop is the point
  });
  child_s big("tw-top-big", [](void *) {
    const size_t size = 64 << 20;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) memset(p, 1, size);
  });
  ASSERT_TRUE(wait_until([&] { return rss_kb(big.pid()) >= 64 * 1024; }, 30s)) << "the 64 MiB are not touched yet";
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-top"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-top",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw-top-\"\n  TopCPU 1\n  TopMemory 1\n"
                                      "</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));
  // Four reads, and the spinner sampled in a read after the first (its CPU
  // since the last read, not over its life).
  ASSERT_TRUE(wait_until(
      [&] {
        auto events = col.events();
        return values_of(events, "taskwatch.count.monitored").size() >= 4 &&
               values_of(events, "taskwatch.uptime", busy.pid_text()).size() >= 2;
      },
      60s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(pids_in(events), (std::set<std::string>{busy.pid_text(), big.pid_text()})) << "idle is " << idle.pid();
  for (double v : values_of(events, "taskwatch.count.monitored")) {
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 2);
  }
  for (double v : values_of(events, "taskwatch.count.total")) EXPECT_GE(v, 3) << "every process counts";
  for (double v : values_of(events, "taskwatch.memory.rss_kb", big.pid_text())) EXPECT_GE(v, 64 * 1024);
  EXPECT_FALSE(contains(d.log(), "taskwatch plugin")) << d.log();
}

// A process moved into a cgroup of its own (as root, on a writable cgroup2
// hierarchy: the way a container's scope looks) is picked out of two
// processes of one name prefix by CgroupWhiteList; without that right, the
// test's own cgroup path picks both.
TEST_F(TaskwatchBusy, CgroupWhiteListPicksTheProcessOfOneCgroup) {
  child_s inside("tw-cg-in");
  child_s outside("tw-cg-out");
  std::string mount;
  {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string dev, path, type, rest; mounts >> dev >> path >> type && std::getline(mounts, rest);)
      if (type == "cgroup2") mount = path;
  }
  std::string cgroup_dir;
  if (geteuid() == 0 && !mount.empty() && unified_cgroup(getpid()) == "/") {
    cgroup_dir = mount + "/tw-e2e-" + std::to_string(getpid());
    std::error_code ec;
    fs::create_directory(cgroup_dir, ec);
    std::ofstream(cgroup_dir + "/cgroup.procs") << inside.pid() << "\n";
    if (ec || unified_cgroup(inside.pid()) != "/tw-e2e-" + std::to_string(getpid())) {
      fs::remove(cgroup_dir, ec);
      cgroup_dir.clear();
    }
  }
  const std::string path = unified_cgroup(inside.pid());
  ASSERT_FALSE(path.empty()) << "the kernel shows no cgroup2 path";
  std::set<std::string> want = {inside.pid_text()};
  if (cgroup_dir.empty()) want.insert(outside.pid_text());  // both in the test's own cgroup

  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-cgroup"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-cgroup",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw-cg-\"\n  CgroupWhiteList \"^" +
                                      regex_quote(path) + "$\"\n</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));
  ASSERT_TRUE(wait_until(
      [&] {
        auto events = col.events();
        return values_of(events, "taskwatch.count.monitored").size() >= 3 &&
               pids_in(events).size() >= want.size();
      },
      60s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(pids_in(events), want) << "cgroup " << path << (cgroup_dir.empty() ? " (the test's own)" : "");
  for (double v : values_of(events, "taskwatch.count.monitored")) EXPECT_EQ(v, static_cast<double>(want.size()));
  EXPECT_FALSE(contains(d.log(), "taskwatch plugin")) << d.log();
  if (!cgroup_dir.empty()) {
    inside.stop();
    std::error_code ec;
    EXPECT_TRUE(wait_until([&] { return fs::remove(cgroup_dir, ec); }, 10s)) << cgroup_dir << ": " << ec.message();
  }
}

// A process with exactly 13 open descriptors and a soft limit of 777.
TEST_F(TaskwatchBusy, ReadFdSendsOpenDescriptorsAndTheirSoftLimit) {
  child_s fds("tw-fds", [](void *) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = 777;
    setrlimit(RLIMIT_NOFILE, &r);
    close_range(0, ~0U, 0);
    for (int i = 0; i < 13; ++i) open("/dev/null", O_RDONLY);
  });
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-fd"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-fd",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw-fds$\"\n  ReadFD true\n</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));
  ASSERT_TRUE(wait_until([&] { return values_of(col.events(), "taskwatch.fd.soft_limit").size() >= 2; }, 60s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(pids_in(events), std::set<std::string>{fds.pid_text()});
  for (double v : values_of(events, "taskwatch.fd.open")) EXPECT_EQ(v, 13);
  for (double v : values_of(events, "taskwatch.fd.soft_limit")) EXPECT_EQ(v, 777);
  EXPECT_EQ(values_of(events, "taskwatch.fd.open").size(), values_of(events, "taskwatch.fd.soft_limit").size());
  EXPECT_FALSE(contains(d.log(), "taskwatch plugin")) << d.log();
}

// Two processes of a user id the user database does not know, read after
// read: the warning comes once, and the processes are sampled without a
// user. Making such processes takes root.
TEST_F(TaskwatchBusy, UnknownUserIsSaidOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "starting processes of another user id needs root";
  const uid_t nobody_known = 3999999;
  auto as_unknown = [](void *) {
    if (setgid(3999999) != 0 || setuid(3999999) != 0) _exit(1);
  };
  child_s one("tw-nouser", as_unknown), two("tw-nouser", as_unknown);
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-nouser"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-nouser",
                                  load_plugins({"taskwatch"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw-nouser$\"\n</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));
  ASSERT_TRUE(wait_until([&] { return values_of(col.events(), "taskwatch.count.monitored").size() >= 4; }, 60s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
  std::vector<json> events = col.events();
  EXPECT_EQ(pids_in(events), (std::set<std::string>{one.pid_text(), two.pid_text()}));
  for (const auto &ev : named(events, "taskwatch.uptime")) EXPECT_EQ(dimensions(ev).value("user", "?"), "") << ev.dump();
  std::string log = d.log();
  size_t said = 0;
  for (size_t at = 0; (at = log.find("taskwatch plugin: Failed to get username", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_TRUE(contains(log, "the user database has no user id " + std::to_string(nobody_known))) << log;
}

// Names any user may give a process. One with a '/' and a line feed goes
// into the plug-in instance with '_' for them: the daemon's csv writer makes
// one directory of it, not a path and a second line. write_vorlan sends the
// process_name it sent before taskwatch replaced the line feed: the daemon
// makes every '/' of an identifier '_', and dashboards know kernel threads
// as kworker_0:1, so '/' stays '_' and the line feed comes back. One named
// nothing is said once, not at every read.
TEST_F(TaskwatchBusy, HostileNamesStayWithinTheirIdentifier) {
  child_s odd("tw/e2e\nx"), thread_like("tw/e2e:1"), unnamed("");
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, "e2e-token-names"));
  daemon_s d;
  ASSERT_NO_FATAL_FAILURE(d.start(dir, "e2e-names",
                                  load_plugins({"taskwatch", "csv"}) +
                                      "<Plugin taskwatch>\n  WhiteList \"^tw/e2e\"\n</Plugin>\n"
                                      "<Plugin csv>\n  DataDir \"" + dir + "/csv\"\n</Plugin>\n" +
                                      write_vorlan_http(col, "  ReportStats false\n")));
  ASSERT_TRUE(wait_until(
      [&] {
        auto events = col.events();
        return values_of(events, "taskwatch.count.monitored").size() >= 4 &&
               values_of(events, "taskwatch.uptime", odd.pid_text()).size() >= 2 &&
               values_of(events, "taskwatch.uptime", thread_like.pid_text()).size() >= 2;
      },
      60s))
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();

  std::vector<json> events = col.events();
  EXPECT_EQ(pids_in(events), (std::set<std::string>{odd.pid_text(), thread_like.pid_text()}));
  const std::map<std::string, std::string> want = {{odd.pid_text(), "tw_e2e\nx"}, {thread_like.pid_text(), "tw_e2e:1"}};
  for (const auto &ev : events) {
    json dims = dimensions(ev);
    if (!dims.contains("pid")) continue;
    auto it = want.find(dims["pid"].get<std::string>());
    if (it != want.end()) {
      EXPECT_EQ(dims["process_name"], it->second) << ev.dump();
    }
  }
  std::set<std::string> written;  // the csv writer's directories of taskwatch
  for (const auto &e : fs::directory_iterator(dir + "/csv/e2e-names"))
    if (e.path().filename().string().rfind("taskwatch-", 0) == 0) written.insert(e.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"taskwatch-NULL", "taskwatch-" + odd.pid_text() + " " + user + " tw_e2e_x",
                                            "taskwatch-" + thread_like.pid_text() + " " + user + " tw_e2e:1"}));

  std::string log = d.log(), said = "Failed to get process name from /proc/" + unnamed.pid_text() + "/stat";
  size_t times = 0;
  for (size_t at = 0; (at = log.find(said, at)) != std::string::npos; ++at) ++times;
  EXPECT_EQ(times, 1u) << log;
}

}  // namespace
