// taskwatch on busy hosts: TopCPU and TopMemory, the cgroup patterns and
// ReadFD, on /proc trees of the tests' own making.
#include "taskwatch/taskwatch.h"

#include <set>

#include "tw_fixture.h"

using namespace taskwatch;

namespace {

using namespace std::string_literals;
using tw::proc_s;
using PmTop = tw::ProcTree;
using PmCgroup = tw::ProcTree;
using PmReadFd = tw::ProcTree;

// The pids that got per-process values, in order.
std::vector<std::string> pids_of(const std::vector<std::string> &instances) {
  std::vector<std::string> out;
  for (const auto &i : instances) out.push_back(i.substr(0, i.find(' ')));
  return out;
}

std::vector<std::string> tw_messages() {
  std::vector<std::string> out;
  for (const auto &l : fake::daemon().logs) out.push_back(l.text);
  return out;
}

// The busiest by CPU since the last read: the first read ranks by CPU time
// over the processes' lives, later ones by what each used since; a process
// first seen counts with its whole CPU time; one that used nothing is not
// among the busiest; filtered-out processes are never picked; the counts
// cover every process.
TEST_F(PmTop, CpuPicksTheBusiestSinceTheLastRead) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("TopCPU", 2).add("BlackList", "^other$");
  ASSERT_EQ(configure(block), 0);
  auto procs = [&](std::vector<std::pair<std::string, long>> ticks) {
    for (const auto &[pid, t] : ticks) add({.pid = pid, .utime = t, .stime = 0, .starttime = 500 + std::stoul(pid)});
  };
  add({.pid = "90", .name = "other", .utime = 99999});  // blacklisted: never picked
  procs({{"10", 1000}, {"11", 100}, {"12", 50}, {"13", 0}});
  auto read_picks = [&] {
    fake::daemon().dispatched.clear();
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(counts()["count.total"], 5 + (std::filesystem::exists(path("14")) ? 1 : 0));
    return pids_of(instances());
  };
  EXPECT_EQ(read_picks(), (std::vector<std::string>{"10", "11"})) << "over their lives";
  EXPECT_EQ(counts()["count.monitored"], 2);

  procs({{"10", 1000}, {"11", 400}, {"12", 100}, {"13", 0}});  // used 0, 300, 50, 0
  add({.pid = "14", .utime = 200, .stime = 0, .starttime = 90000});  // new since: 200
  EXPECT_EQ(read_picks(), (std::vector<std::string>{"11", "14"}));
  // The sample carries the process's own figures.
  EXPECT_EQ(value_of("11 root worker", "cpu.user_time"), 400);
  EXPECT_EQ(value_of("11 root worker", "memory.rss_kb"), 1000);

  procs({{"10", 1000}, {"11", 400}, {"12", 101}, {"13", 0}});  // only 12 used any
  add({.pid = "14", .utime = 200, .stime = 0, .starttime = 90000});
  EXPECT_EQ(read_picks(), std::vector<std::string>{"12"});
  EXPECT_EQ(counts()["count.monitored"], 1);
  EXPECT_EQ(counts()["count.state.sleeping"], 6);
  EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());
}

// A pid that a new process took between two reads is a process of its own:
// it counts with its whole CPU time, not with the difference to the
// process that held the pid before (which would rank it below 101 here).
TEST_F(PmTop, CpuOfAPidReusedBetweenReadsIsTheNewcomersOwn) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("TopCPU", 1);
  ASSERT_EQ(configure(block), 0);
  add({.pid = "100", .name = "first", .utime = 1000, .stime = 0, .starttime = 500});
  add({.pid = "101", .utime = 500, .stime = 0});
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{"100 root first"});

  std::filesystem::remove_all(path("100"));
  add({.pid = "100", .name = "newcomer", .utime = 1050, .stime = 0, .starttime = 9000});  // 50 above the first
  add({.pid = "101", .utime = 560, .stime = 0});  // used 60
  fake::daemon().dispatched.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{"100 root newcomer"});
}

// A process picked in the first pass whose pid a newcomer took before the
// second pass samples it is not sampled: the newcomer was not picked. It is
// counted once, in the first pass, and nothing is logged.
TEST_F(PmTop, PidTakenOverBetweenThePassesIsNotSampled) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("TopCPU", 1).add("TopMemory", 1);
  ASSERT_EQ(configure(block), 0);
  add({.pid = "100", .name = "first"});
  tw::before_open("stat", [&] {  // the first pass's open of stat
    tw::before_open("stat", [&] {  // the second pass's
      std::filesystem::remove_all(path("100"));
      add({.pid = "100", .name = "newcomer", .starttime = 9000});
    });
  });
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{});
  EXPECT_EQ(counts()["count.total"], 1);
  EXPECT_EQ(counts()["count.monitored"], 0);
  EXPECT_TRUE(fake::daemon().logs.empty());

  fake::daemon().dispatched.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{"100 root newcomer"});
}

// TopMemory ranks by resident memory (stat field 24); processes without any
// (kernel threads) are not among the largest. With TopCPU too, the union is
// sampled, a process in both once.
TEST_F(PmTop, MemoryAndTheUnionWithCpu) {
  struct {
    const char *label;
    int top_cpu, top_memory;
    std::vector<std::string> pids;
  } cases[] = {
      {"memory", 0, 2, {"21", "22"}},
      {"memory beyond the processes with any", 0, 10, {"20", "21", "22"}},
      {"one process busiest both ways", 1, 1, {"22"}},
      {"two each", 2, 2, {"20", "21", "22"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    add({.pid = "20", .utime = 300, .stime = 0, .rss = 10});
    add({.pid = "21", .utime = 5, .stime = 0, .rss = 30});
    add({.pid = "22", .utime = 900, .stime = 0, .rss = 90});
    add({.pid = "2", .name = "kthreadd", .utime = 0, .stime = 0, .rss = 0, .vm = ""});
    fake::config_s block("Plugin", {"taskwatch"});
    if (c.top_cpu > 0) block.add("TopCPU", c.top_cpu);
    if (c.top_memory > 0) block.add("topmemory", c.top_memory);
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(pids_of(instances()), c.pids);
    EXPECT_EQ(counts()["count.monitored"], c.pids.size());
    EXPECT_EQ(counts()["count.total"], 4);
  }
}

// More processes than the CPU tables hold at configuration (1,536): they
// grow, and the CPU each used since the last read still decides.
TEST_F(PmTop, CpuTablesGrowWithTheHost) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("TopCPU", 3);
  ASSERT_EQ(configure(block), 0);
  const int n = 1700;
  auto proc = [](int i, long more) { return proc_s{.pid = std::to_string(1000 + i), .utime = 10000 - i + more, .stime = 0}; };
  for (int i = 3; i < n; ++i) write(proc(i, 0).pid + "/stat", tw::stat_text(proc(i, 0)));  // never picked: stat alone
  for (int i = 0; i < 3; ++i) add(proc(i, 0));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(pids_of(instances()), (std::vector<std::string>{"1000", "1001", "1002"})) << "over their lives";
  // Each of the two tables grows in its first read, then neither.
  for (int busy : {1500, 1600, 10}) {
    SCOPED_TRACE(busy);
    for (int i = busy; i < busy + 3; ++i) add(proc(i, 7));  // 7 ticks since the last read; the others none
    fake::daemon().dispatched.clear();
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(pids_of(instances()), (std::vector<std::string>{std::to_string(1000 + busy), std::to_string(1001 + busy),
                                                               std::to_string(1002 + busy)}));
    EXPECT_EQ(counts()["count.total"], n);
  }
  EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());
}

// TopCPU and TopMemory take a whole number from 0 (off) to 10000; anything
// else ends the block with an error naming the option.
TEST_F(PmTop, CountsOutOfRangeAreRefused) {
  struct {
    const char *key;
    fake::config_s::value_v value;
    const char *error;  // nullptr: taken
    int monitored = 0;  // of two processes, when taken
  } cases[] = {
      {"TopCPU", 0, nullptr, 2},
      {"TopCPU", 10000, nullptr, 2},
      {"TopMemory", 1, nullptr, 1},
      {"TopCPU", -1, "taskwatch plugin: config error for TopCPU: -1 is not a whole number from 0 (off) to 10000"},
      {"TopMemory", 2.5, "taskwatch plugin: config error for TopMemory: 2.5 is not a whole number from 0 (off) to 10000"},
      {"topcpu", 10001, "taskwatch plugin: config error for topcpu: 10001 is not a whole number from 0 (off) to 10000"},
      {"TopCPU", "10", "taskwatch plugin: config error for TopCPU: it takes one number of processes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key + testing::PrintToString(c.value));
    TearDown();
    SetUp();
    add({.pid = "10"});
    add({.pid = "11", .utime = 5});
    fake::config_s block("Plugin", {"taskwatch"});
    block.add(c.key, {c.value});
    EXPECT_EQ(configure(block), c.error ? -1 : 0);
    EXPECT_EQ(fake::messages(LOG_ERR), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    if (c.error) continue;
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(counts()["count.monitored"], c.monitored);
  }
}

// The cgroup patterns match the unified hierarchy's path ("0::" line) and
// compose with the name lists: a process is sampled when every kind of list
// given lets it through. A process without such a line matches no cgroup
// pattern; the file is read only when there is a cgroup pattern, and only
// for the processes the name lists let through.
TEST_F(PmCgroup, PatternsMatchTheUnifiedHierarchysPath) {
  const std::string v1 = "12:pids:/system.slice/nginx.service\n1:name=systemd:/system.slice/nginx.service\n";
  const proc_s procs[] = {
      {.pid = "10", .name = "nginx", .cgroup = v1 + "0::/system.slice/nginx.service\n"},
      {.pid = "11", .name = "nginx", .cgroup = "0::/system.slice/nginx-admin.service\n"},
      {.pid = "12", .name = "nginx",
       .cgroup = "0::/system.slice/docker-4f2a9c1e8b7d.scope\n"},  // a container's, no newline at the end
      {.pid = "13", .name = "postgres", .cgroup = v1},  // cgroup v1 only: no path
      {.pid = "14", .name = "postgres"},  // no cgroup file, the process still there
      {.pid = "15", .name = "kthreadd", .cgroup = "0::/\n"},
  };
  struct {
    const char *label;
    std::vector<std::pair<std::string, std::string>> lists;
    std::set<std::string> pids;
    int cgroup_reads;
  } cases[] = {
      {"no cgroup pattern", {{"WhiteList", "nginx"}}, {"10", "11", "12"}, 0},
      {"a systemd unit", {{"CgroupWhiteList", "^/system\\.slice/nginx\\.service$"}}, {"10"}, 6},
      {"a container", {{"CgroupWhiteList", "/docker-[0-9a-f]+\\.scope$"}}, {"12"}, 6},
      {"blacklist", {{"CgroupBlackList", "nginx"}}, {"12", "13", "14", "15"}, 6},
      {"any path", {{"CgroupWhiteList", "^/"}}, {"10", "11", "12", "15"}, 6},
      {"names first, then the cgroup",
       {{"WhiteList", "^nginx$"}, {"cgroupblacklist", "admin"}, {"CGROUPWHITELIST", "^/system\\.slice/"}},
       {"10", "12"},
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    for (const auto &p : procs) add(p);
    fake::config_s block("Plugin", {"taskwatch"});
    for (const auto &[key, pattern] : c.lists) block.add(key, pattern);
    ASSERT_EQ(configure(block), 0);
    tw::count_opens("cgroup");
    ASSERT_EQ(read(), 0);
    auto pids = pids_of(instances());
    EXPECT_EQ(std::set(pids.begin(), pids.end()), c.pids);
    EXPECT_EQ(counts()["count.monitored"], c.pids.size());
    EXPECT_EQ(counts()["count.total"], 6);
    EXPECT_EQ(tw::opens_of("cgroup"), c.cgroup_reads);
    EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());
  }
}

// A cgroup file that cannot be read skips its process, logged once for the
// process and kind like the other files; a process that exits meanwhile is
// skipped silently; a pattern that does not compile is refused.
TEST_F(PmCgroup, FileThatCannotBeReadSkipsTheProcess) {
  add({.pid = "10", .cgroup = "0::/a.service\n"});
  add({.pid = "11", .cgroup = "0::/b.service\n"});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("CgroupWhiteList", "service");
  ASSERT_EQ(configure(block), 0);
  tw::fail_open("cgroup", EACCES);
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(read(), 0);
  auto errors = fake::messages(LOG_ERR);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"taskwatch plugin: reading " + path("10/cgroup") + " failed: errno 13",
                                              "taskwatch plugin: reading " + path("11/cgroup") + " failed: errno 13"}));
  EXPECT_EQ(counts()["count.monitored"], 0);
  EXPECT_EQ(counts()["count.total"], 2);

  tw::clear_proc_hooks();
  fake::daemon().logs.clear();
  tw::before_open("cgroup", [&] { std::filesystem::remove_all(path("10")); });
  fake::daemon().dispatched.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{"11 root worker"});
  EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());

  fake::config_s bad("Plugin", {"taskwatch"});
  bad.add("CgroupBlackList", "(");
  EXPECT_EQ(configure(bad), -1);
  EXPECT_TRUE(fake::logged("taskwatch plugin: config error for CgroupBlackList"));
}

// ReadFD: the entries of the fd directory, however many reads of it that
// takes, and the soft limit of "Max open files"; "unlimited" is not sent.
TEST_F(PmReadFd, CountsDescriptorsAndTheirSoftLimit) {
  const std::string unlimited = "Max open files            unlimited            unlimited            files     \n";
  struct {
    const char *label;
    proc_s proc;
    std::optional<double> open, limit;
  } cases[] = {
      {"a few", {.pid = "10", .fds = 3}, 3, 1024},
      {"none", {.pid = "10", .fds = 0}, 0, 1024},
      {"more than one read of the directory", {.pid = "10", .fds = 700}, 700, 1024},
      {"unlimited", {.pid = "10", .fds = 2, .limits = unlimited}, 2, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    add(c.proc);
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("readfd", true);
    ASSERT_EQ(configure(block), 0);
    int calls = 0;
    tw::on_getdents([&](const std::string &) { return ++calls, 0; });
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(value_of("10 root worker", "fd.open"), c.open);
    EXPECT_EQ(value_of("10 root worker", "fd.soft_limit"), c.limit);
    if (c.proc.fds > 200) { EXPECT_GT(calls, 2); }
    EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());
  }
}

// An fd directory that a daemon without the right may not read is logged
// once per process and kind, then counted and summed up; the process is
// skipped, as for io. One that vanishes in the middle of the count (the
// kernel ends the list early, or answers ENOENT) skips its process silently:
// a cut count is not sent.
TEST_F(PmReadFd, DirectoryThatCannotBeReadOrVanishes) {
  add({.pid = "10", .fds = 3});
  add({.pid = "11", .fds = 3});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadFD", true);
  ASSERT_EQ(configure(block), 0);
  tw::fail_open("fd", EACCES);
  for (int t = 1000; t <= 1070; t += 10) {
    fake::set_time(t);
    ASSERT_EQ(read(), 0);
  }
  auto errors = fake::messages(LOG_ERR);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"taskwatch plugin: 14 more failures reading fd (EACCES) in the last 60 s",
                                              "taskwatch plugin: reading " + path("10/fd") + " failed: errno 13",
                                              "taskwatch plugin: reading " + path("11/fd") + " failed: errno 13"}))
      << "counting since 1010";
  EXPECT_EQ(counts()["count.monitored"], 0);

  struct {
    const char *label;
    int second_call_errno;
  } vanishing[] = {{"the list ends early", 0}, {"the kernel answers ENOENT", ENOENT}};
  for (const auto &v : vanishing) {
    SCOPED_TRACE(v.label);
    TearDown();
    SetUp();
    add({.pid = "10", .fds = 400});
    add({.pid = "11", .fds = 5});
    fake::config_s on("Plugin", {"taskwatch"});
    on.add("ReadFD", true);
    ASSERT_EQ(configure(on), 0);
    // 10's directory is read in pieces (400 entries); after the first, the
    // process exits.
    int reads_of_10 = 0;
    tw::on_getdents([&](const std::string &dir) {
      if (dir != path("10/fd") || ++reads_of_10 < 2) return 0;
      std::filesystem::remove_all(path("10"));
      return v.second_call_errno != 0 ? v.second_call_errno : -1;
    });
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(reads_of_10, 2);
    EXPECT_EQ(instances(), std::vector<std::string>{"11 root worker"});
    EXPECT_EQ(value_of("11 root worker", "fd.open"), 5);
    EXPECT_EQ(counts()["count.total"], 2);
    EXPECT_TRUE(fake::daemon().logs.empty()) << testing::PrintToString(tw_messages());
  }
}

}  // namespace
