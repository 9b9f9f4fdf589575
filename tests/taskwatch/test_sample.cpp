// taskwatch: sampling of a monitored process (stat, status, io, meminfo,
// uptime) and the values it dispatches.
#include "taskwatch/taskwatch.h"

#include <pwd.h>

#include <set>

#include "tw_fixture.h"

#ifdef VORLAN_COUNT_ALLOCS
#include "alloc_counter.h"
#endif

using namespace taskwatch;

namespace {

using namespace std::string_literals;
using tw::proc_s;
using tw::value_s;
using PmSample = tw::ProcTree;

class PmSampleTicks : public tw::ProcTree {
 protected:
  void SetUp() override {
    // The fixtures count in the kernel's USER_HZ, 100 on every Linux port we build for.
    ASSERT_EQ(sysconf(_SC_CLK_TCK), 100);
    tw::ProcTree::SetUp();
  }
};

// The values of a process, in order, with their types and members: all
// seventeen, and the five that are never 0 for a kernel thread with I/O and
// descriptors off.
TEST_F(PmSampleTicks, DispatchesItsValuesInOrder) {
  // up 105 s, started 5 s after boot, 150 ticks of CPU
  const std::vector<value_s> always = {
      {"uptime", "uptime", 100, false},
      {"cpu.user_time", "cpu", 120, true},
      {"cpu.kernel_time", "cpu", 30, true},
      {"cpu.percent", "percent", 1.5, false},
  };
  struct {
    const char *label;
    proc_s proc;
    bool read_io;  // and ReadFD
    std::vector<value_s> rest;  // after the four above
  } cases[] = {
      {"all seventeen",
       {.pid = "512", .name = "my app", .fds = 3},
       true,
       {
           {"memory.vmem_data_kb", "memory", 300, false},
           {"memory.vmem_code_kb", "memory", 150, false},
           {"memory.rss_kb", "memory", 1000, false},
           {"memory.percent", "percent", 5, false},
           {"io.read_char", "total_bytes", 11, true},
           {"io.write_char", "total_bytes", 12, true},
           {"io.read_syscalls", "total_operations", 13, true},
           {"io.write_syscalls", "total_operations", 14, true},
           {"io.read_bytes", "total_bytes", 15, true},
           {"io.write_bytes", "total_bytes", 16, true},
           {"thread_count", "count", 4, false},
           {"fd.open", "file_handles", 3, false},
           {"fd.soft_limit", "file_handles", 1024, false},
       }},
      {"kernel thread, I/O off",
       {.pid = "2", .name = "kthreadd", .threads = 1, .uid = "0", .vm = ""},
       false,
       {{"thread_count", "count", 1, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    write("uptime", "105.00 7.00\n");
    add(c.proc);
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("ReadIO", c.read_io).add("ReadFD", c.read_io);
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);

    std::vector<value_s> want = always;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(values_of(c.proc.pid + " root " + c.proc.name), want);
    for (const auto &d : fake::daemon().dispatched) {
      EXPECT_EQ(d.plugin(), "taskwatch");
      EXPECT_EQ(d.vl.host[0], '\0');  // the daemon's to fill in
      EXPECT_EQ(d.values.size(), 1u);
    }
    EXPECT_TRUE(fake::daemon().logs.empty());
  }
}

// stat fields 14, 15, 20 and 22, the age and the CPU share of its life in
// fractional seconds.
TEST_F(PmSampleTicks, AgeAndCpuPercentFromStatAndUptime) {
  struct {
    const char *label;
    long utime, stime;
    unsigned long long starttime;
    const char *uptime;
    double age;
    std::optional<double> cpu_percent;
  } cases[] = {
      {"a process 100 s old", 120, 30, 500, "105.00 7.00", 100, 1.5},
      {"under a second of CPU", 60, 30, 1000, "11.00 7.00", 1, 90},
      {"no CPU yet", 0, 0, 1000, "12.00 7.00", 2, 0},
      {"started within a second", 25, 0, 1050, "20.50 7.00", 10, 2.5},
      {"age 0", 10, 10, 1000, "10.00 7.00", 0, std::nullopt},
      {"CPU times at the top of their range", LONG_MAX, LONG_MAX, 0, "100.00 7.00", 100, 2.0 * LONG_MAX / 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    write("uptime", c.uptime);
    add({.pid = "8", .utime = c.utime, .stime = c.stime, .threads = 3, .starttime = c.starttime});
    ASSERT_EQ(read(), 0);
    const std::string instance = "8 root worker";
    EXPECT_EQ(value_of(instance, "uptime"), c.age);
    EXPECT_EQ(value_of(instance, "cpu.user_time"), c.utime);
    EXPECT_EQ(value_of(instance, "cpu.kernel_time"), c.stime);
    EXPECT_EQ(value_of(instance, "thread_count"), 3);
    auto cpu = value_of(instance, "cpu.percent");
    ASSERT_EQ(cpu.has_value(), c.cpu_percent.has_value());
    if (cpu) {
      EXPECT_DOUBLE_EQ(*cpu, *c.cpu_percent);
    }
  }
}

// The kernel writes every figure as digits alone: a field that starts with a
// sign reads as 0, signed fields and unsigned ones alike.
TEST_F(PmSampleTicks, FiguresWithASignReadAsZero) {
  add({.pid = "8", .utime = -5, .threads = -3, .vm = "VmRSS:\t +7 kB\nVmData:\t -300 kB\n",
       .io = "read_bytes: -1\nrchar: +4\n"});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);
  ASSERT_EQ(read(), 0);
  std::vector<std::string> got;
  for (const auto &v : values_of("8 root worker")) got.push_back(v.type_instance);
  EXPECT_EQ(got, (std::vector<std::string>{"uptime", "cpu.user_time", "cpu.kernel_time", "cpu.percent"}));
  EXPECT_EQ(value_of("8 root worker", "cpu.user_time"), 0);
}

// Without the system uptime no process can be sampled: it counts in the
// total alone, and the read goes on.
TEST_F(PmSample, UptimeThatCannotBeUsedSkipsTheProcess) {
  struct {
    const char *label;
    std::optional<std::string> uptime;
    const char *error;
  } cases[] = {
      {"missing", std::nullopt, "taskwatch plugin: Failed to read file /proc/uptime"},
      {"empty", "", "taskwatch plugin: Failed to read file /proc/uptime"},
      {"one field", "1000.00\n", "taskwatch plugin: Failed to get system uptime from /proc/uptime"},
      {"blank", " \n", "taskwatch plugin: Failed to get system uptime from /proc/uptime"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    std::filesystem::remove(path("uptime"));
    if (c.uptime) write("uptime", *c.uptime);
    add({.pid = "8"});
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(fake::messages(), std::vector<std::string>{c.error});
    EXPECT_EQ(fake::messages(LOG_ERR).size(), 1u);
    EXPECT_EQ(counts()["count.total"], 1);
    EXPECT_EQ(counts()["count.state.sleeping"], 0);
    EXPECT_EQ(counts()["count.monitored"], 0);
    EXPECT_TRUE(instances().empty());
  }
}

// Memory figures from the "Vm" lines and MemTotal; each is left out when 0.
TEST_F(PmSample, MemoryFromStatusAndMeminfo) {
  struct {
    const char *label;
    std::string vm;
    std::string meminfo;
    std::map<std::string, double> memory;  // the memory.* values dispatched
    std::vector<std::string> warnings;
  } cases[] = {
      {"kernel thread: no Vm lines", "", "MemTotal: 20000 kB\n", {}, {}},
      {"all of them",
       "VmPeak:\t 9000 kB\nVmHWM:\t 8000 kB\nVmRSS:\t 1000 kB\nVmData:\t 300 kB\nVmExe:\t 100 kB\nVmLib:\t 50 kB\n",
       "MemTotal: 20000 kB\n",
       {{"memory.vmem_data_kb", 300}, {"memory.vmem_code_kb", 150}, {"memory.rss_kb", 1000}, {"memory.percent", 5}},
       {}},
      {"VmExe without VmLib", "VmExe:\t 100 kB\nVmLib:\t 0 kB\n", "MemTotal: 20000 kB\n", {}, {}},
      {"VmLib without VmExe", "VmLib:\t 50 kB\n", "MemTotal: 20000 kB\n", {}, {}},
      {"a later line wins", "VmRSS:\t 10 kB\nVmRSS:\t 2000 kB\n", "MemTotal: 20000 kB\n",
       {{"memory.rss_kb", 2000}, {"memory.percent", 10}}, {}},
      {"only the first MemTotal", "VmRSS:\t 1000 kB\n", "MemFree: 5 kB\nMemTotal: 20000 kB\nMemTotal: 40000 kB\n",
       {{"memory.rss_kb", 1000}, {"memory.percent", 5}}, {}},
      {"no MemTotal", "VmRSS:\t 1000 kB\n", "MemFree: 20000 kB\n", {{"memory.rss_kb", 1000}}, {}},
      {"MemTotal without a number", "VmRSS:\t 1000 kB\n", "MemTotal:\nMemTotal: 20000 kB\n",
       {{"memory.rss_kb", 1000}},
       {"taskwatch plugin: Failed to get memtotal from /proc/meminfo"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    write("meminfo", c.meminfo);
    add({.pid = "8", .vm = c.vm});
    ASSERT_EQ(read(), 0);
    std::map<std::string, double> memory;
    for (const auto &v : values_of("8 root worker"))
      if (v.type_instance.rfind("memory.", 0) == 0) memory[v.type_instance] = v.value;
    EXPECT_EQ(memory, c.memory);
    EXPECT_EQ(fake::messages(LOG_WARNING), c.warnings);
    EXPECT_TRUE(fake::messages(LOG_ERR).empty());
  }
}

// A status file longer than what one read() takes (4 KiB): the line cut at
// the end of a read is carried into the next, wherever the cut falls, and a
// line longer than 2047 characters before it changes nothing.
TEST_F(PmSample, StatusLongerThanOneRead) {
  const std::string figures = "VmRSS:\t 2000 kB\nVmData:\t 300 kB\nUid:\t0\t0\t0\t0\nVmExe:\t 100 kB\nVmLib:\t 50 kB\n";
  std::string groups = "Groups:\t";
  while (groups.size() < 3000) groups += "1000 ";
  groups += "\n";
  for (size_t cut : {4085, 4090, 4095, 4096, 4097, 4100, 8190}) {  // where the VmRSS line starts
    SCOPED_TRACE(cut);
    TearDown();
    SetUp();
    std::string status = "Name:\tworker\n" + groups;
    while (status.size() < cut) {
      size_t room = cut - status.size();
      size_t len = room > 120 ? 100 : room;  // the last filler line ends where VmRSS begins
      status += len < 2 ? std::string(len, '\n') : "F:" + std::string(len - 3, 'x') + "\n";
    }
    status += figures;
    write("8/stat", tw::stat_text({.pid = "8"}));
    write("8/status", status);
    ASSERT_EQ(read(), 0);
    std::map<std::string, double> memory;
    for (const auto &v : values_of("8 root worker"))
      if (v.type_instance.rfind("memory.", 0) == 0) memory[v.type_instance] = v.value;
    EXPECT_EQ(memory, (std::map<std::string, double>{{"memory.vmem_data_kb", 300},
                                                     {"memory.vmem_code_kb", 150},
                                                     {"memory.rss_kb", 2000},
                                                     {"memory.percent", 10}}));
    EXPECT_TRUE(fake::daemon().logs.empty());
  }
}

// The memory total outlives a read and survives a meminfo that cannot be read.
TEST_F(PmSample, MemTotalKeepsItsLastGoodValue) {
  add({.pid = "8"});
  ASSERT_EQ(read(), 0);
  std::filesystem::remove(path("meminfo"));
  fake::daemon().dispatched.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(value_of("8 root worker", "memory.percent"), 5);
  EXPECT_EQ(fake::messages(LOG_WARNING),
            std::vector<std::string>{"taskwatch plugin: Failed to fopen file /proc/meminfo for MemTotal required "
                                     "to calculate mem_percent, errno: 2 "});
}

TEST_F(PmSample, MeminfoNeverReadGivesNoMemoryPercent) {
  std::filesystem::remove(path("meminfo"));
  add({.pid = "8"});
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(value_of("8 root worker", "memory.rss_kb").has_value());
  EXPECT_FALSE(value_of("8 root worker", "memory.percent").has_value());
}

// The user of the real user id; an id the user database does not know
// leaves the user empty (two blanks in the instance). Such an id is said
// once, with the pid where it was met; its processes after that, in this
// read and the next ones, are counted, and the count summed up at most once
// a minute.
TEST_F(PmSample, UserNameFromTheRealUserId) {
  const char *unknown = "3999999", *other_unknown = "3999998";
  ASSERT_EQ(getpwuid(3999999), nullptr) << "the test needs a user id without a user";
  ASSERT_EQ(getpwuid(3999998), nullptr) << "the test needs a user id without a user";
  add({.pid = "20", .uid = "0"});
  add({.pid = "21", .uid = unknown});
  add({.pid = "22", .uid = unknown});
  add({.pid = "23", .uid = ""});  // no Uid line: no user and no warning
  write("24/stat", tw::stat_text({.pid = "24"}));
  write("24/status", "Uid:\t0\t1000\t1000\t1000\n");  // the real id is the first
  fake::set_time(1000);
  ASSERT_EQ(read(), 0);
  fake::set_time(1010);
  ASSERT_EQ(read(), 0);

  std::vector<std::string> once = {"20 root worker", "21  worker", "22  worker", "23  worker", "24 root worker"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  std::vector<std::string> got = instances();
  std::sort(got.begin(), got.begin() + 5);
  std::sort(got.begin() + 5, got.end());
  EXPECT_EQ(got, twice);
  // Which of 21 and 22 comes first is the directory's order.
  std::vector<std::string> warnings = fake::messages(LOG_WARNING);
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
  EXPECT_TRUE(warnings[0] == "taskwatch plugin: Failed to get username for pid: 21: the user database has no user id 3999999" ||
              warnings[0] == "taskwatch plugin: Failed to get username for pid: 22: the user database has no user id 3999999")
      << warnings[0];

  // Three processes counted by now (one in the first read, two in the
  // second), two more in this one; a new unknown id is said at once.
  add({.pid = "25", .uid = other_unknown});
  fake::daemon().logs.clear();
  fake::set_time(1060);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(fake::messages(LOG_WARNING),
            (std::vector<std::string>{
                "taskwatch plugin: Failed to get username for pid: 25: the user database has no user id 3999998",
                "taskwatch plugin: 5 more processes without a user name in the last 60 s"}));
  fake::daemon().logs.clear();
  for (int t = 1070; t < 1130; t += 10) {
    fake::set_time(t);
    ASSERT_EQ(read(), 0);
  }
  EXPECT_EQ(fake::messages(LOG_WARNING), std::vector<std::string>{}) << "counting since 1070";
  fake::set_time(1130);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(fake::messages(LOG_WARNING),
            std::vector<std::string>{"taskwatch plugin: 21 more processes without a user name in the last 60 s"});
}

// More user ids in one read than the plug-in remembers (64): each process
// still gets the user of its own id, whether the lookup was remembered,
// forgotten and made again, or never made before.
TEST_F(PmSample, MoreUsersThanRemembered) {
  std::vector<uid_t> uids;
  setpwent();
  while (const passwd *pw = getpwent()) uids.push_back(pw->pw_uid);
  endpwent();
  for (uid_t u = 3999000; uids.size() < 100; ++u) uids.push_back(u);  // ids without a user
  std::set<std::string> want;
  std::set<uid_t> unknown;
  for (size_t i = 0; i < 2 * uids.size(); ++i) {  // every id twice, far apart
    uid_t uid = uids[i % uids.size()];
    std::string pid = std::to_string(1000 + i);
    add({.pid = pid, .uid = std::to_string(uid)});
    const passwd *pw = getpwuid(uid);
    want.insert(pid + " " + (pw ? pw->pw_name : "") + " worker");
    if (pw == nullptr) unknown.insert(uid);
  }
  ASSERT_EQ(read(), 0);
  std::vector<std::string> got = instances();
  EXPECT_EQ(std::set(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(fake::messages(LOG_WARNING).size(), unknown.size()) << "each unknown id is said once";
}

TEST_F(PmSample, IoCountersWhenSwitchedOnAndNotZero) {
  struct {
    const char *label;
    bool read_io;
    std::string io;
    std::vector<value_s> want;
  } cases[] = {
      {"off", false, proc_s{}.io, {}},
      {"on, no I/O yet", true,
       "rchar: 0\nwchar: 0\nsyscr: 0\nsyscw: 0\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 0\n", {}},
      {"on, some zero", true,
       "rchar: 0\nwchar: 5\nsyscr: 0\nsyscw: 0\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 7\n",
       {{"io.write_char", "total_bytes", 5, true}}},
      {"names are matched at their start", true, "my_rchar: 9\nwrite_bytes_x: 8\n",
       {{"io.write_bytes", "total_bytes", 8, true}}},
      {"beyond the signed range", true, "read_bytes: 18446744073709551615\n",
       {{"io.read_bytes", "total_bytes", -1, true}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    add({.pid = "8", .io = c.io});
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("ReadIO", c.read_io);
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);
    std::vector<value_s> io;
    for (const auto &v : values_of("8 root worker"))
      if (v.type_instance.rfind("io.", 0) == 0) io.push_back(v);
    EXPECT_EQ(io, c.want);
    EXPECT_EQ(counts()["count.monitored"], 1);
  }
}

// A process exits after its stat was read and a newcomer gets its pid before
// its status or io is opened: the first is skipped as gone, and no instance
// carries one's name and CPU time with the other's memory or I/O.
TEST_F(PmSample, PidTakenOverBetweenTheOpensMixesNothing) {
  for (const char *leaf : {"status", "io"}) {
    SCOPED_TRACE(leaf);
    TearDown();
    SetUp();
    add({.pid = "100", .name = "first"});
    proc_s newcomer{.pid = "100", .name = "newcomer", .vm = "VmRSS:\t 7777 kB\n", .io = "rchar: 99\n"};
    tw::before_open(leaf, [&] {
      std::filesystem::remove_all(path("100"));
      add(newcomer);
    });
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("ReadIO", true);
    ASSERT_EQ(configure(block), 0);

    ASSERT_EQ(read(), 0);
    EXPECT_EQ(instances(), std::vector<std::string>{});
    EXPECT_EQ(counts()["count.total"], 1);
    EXPECT_TRUE(fake::daemon().logs.empty());

    fake::daemon().dispatched.clear();
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(instances(), std::vector<std::string>{"100 root newcomer"});
    EXPECT_EQ(value_of("100 root newcomer", "memory.rss_kb"), 7777);
    EXPECT_EQ(value_of("100 root newcomer", "io.read_char"), 99);
  }
}

// The test's own process, from the real /proc.
TEST_F(PmSample, OwnProcessFromTheRealProc) {
  std::ifstream comm_file("/proc/self/comm");
  std::string comm;
  std::getline(comm_file, comm);
  std::string pattern = "^";
  for (char ch : comm) {
    if (strchr(".[]()*+?{}|^$\\", ch) != nullptr) pattern += '\\';
    pattern += ch;
  }
  pattern += "$";
  snprintf(pm_proc_root, sizeof(pm_proc_root), "/proc");
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("WhiteList", pattern).add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);
  ASSERT_EQ(read(), 0);

  const passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string instance = std::to_string(getpid()) + " " + pw->pw_name + " " + comm;
  SCOPED_TRACE(instance);
  auto v = [&](const char *type_instance) { return value_of(instance, type_instance).value_or(-1); };
  double system_uptime = 0;
  std::ifstream("/proc/uptime") >> system_uptime;
  EXPECT_GE(v("uptime"), 0);
  EXPECT_LE(v("uptime"), system_uptime + 1);
  EXPECT_GE(v("cpu.user_time"), 0);
  EXPECT_GE(v("cpu.kernel_time"), 0);
  EXPECT_GE(v("cpu.percent"), 0);  // -1: not dispatched
  EXPECT_LE(v("cpu.percent"), 100 * v("thread_count"));
  EXPECT_GE(v("thread_count"), 1);
  EXPECT_GT(v("memory.vmem_data_kb"), 0);
  EXPECT_GT(v("memory.vmem_code_kb"), 0);
  EXPECT_GT(v("memory.rss_kb"), 0);
  EXPECT_GT(v("memory.percent"), 0);
  EXPECT_LT(v("memory.percent"), 100);
  EXPECT_GT(v("io.read_char"), 0);  // it has read /proc/self/comm
  EXPECT_GT(v("io.read_syscalls"), 0);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty());
}

// A read allocates the same whatever the number of processes: what remains
// is the C library's directory buffer and user-database lookup, once per
// read. So with the filters on the command line or the cgroup, with
// failures that are counted rather than logged, with TopCPU and TopMemory
// (whose tables were sized at configuration), with descriptors counted, and
// with names that hold '/' as kernel threads' do (no meta data: the same
// allocations as other names).
TEST_F(PmSample, ReadAllocationsDoNotGrowWithProcesses) {
#ifndef VORLAN_COUNT_ALLOCS
  GTEST_SKIP() << "allocations are counted only in builds without sanitizers";
#else
  struct {
    const char *label;
    bool match_cmdline;
    int io_error;  // every io file fails to open with it; 0: none does
    std::vector<std::pair<std::string, fake::config_s::value_v>> more;
    const char *property;
    bool slashes = false;  // names with '/' in three patterns
  } cases[] = {
      {"names", false, 0, {}, "allocations_per_read"},
      {"names with '/'", false, 0, {}, "allocations_per_read_slashes", true},
      {"command lines", true, 0, {}, "allocations_per_read_cmdline"},
      {"repeated failures", false, EACCES, {}, "allocations_per_read_failing"},
      {"TopCPU and TopMemory", false, 0, {{"TopCPU", 2.0}, {"TopMemory", 2.0}}, "allocations_per_read_top"},
      {"cgroup", false, 0, {{"CgroupWhiteList", "^/system\\.slice/"}, {"CgroupBlackList", "admin"}},
       "allocations_per_read_cgroup"},
      {"descriptors", false, 0, {{"ReadFD", true}}, "allocations_per_read_fd"},
  };
  size_t plain_names = 0;  // the first row's
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("ReadIO", true).add("WhiteList", "work").add("BlackList", "^other$");
    block.add("MatchCommandLine", c.match_cmdline);
    for (const auto &[key, value] : c.more) block.add(key, {value});
    ASSERT_EQ(configure(block), 0);
    if (c.io_error != 0) tw::fail_open("io", c.io_error);
    fake::daemon().record_dispatches = false;
    auto allocations_of_read = [&](int processes) {
      for (int i = 0; i < processes; ++i)
        add({.pid = std::to_string(1000 + i),
             .name = !c.slashes ? "worker"
                     : i % 3 == 0 ? "kworker/" + std::to_string(i) + ":1"
                     : i % 3 == 1 ? "worker/" + std::to_string(i)
                                  : "a/worker/" + std::to_string(i),
             .utime = 100 + i,
             .cmdline = "/usr/bin/worker\0-x\0"s,
             .cgroup = "0::/system.slice/worker-" + std::to_string(i) + ".service\n",
             .fds = 4});
      read();  // the C library's first-use set-up is not the read's; first failures are logged
      size_t logs = fake::daemon().logs.size();
      size_t before = alloc_counter::count();
      EXPECT_EQ(read(), 0);
      size_t allocations = alloc_counter::count() - before;
      EXPECT_EQ(fake::daemon().logs.size(), logs);
      return allocations;
    };
    size_t few = allocations_of_read(3);
    size_t many = allocations_of_read(60);
    EXPECT_EQ(few, many);
    if (c.slashes) {
      EXPECT_EQ(many, plain_names) << "names with '/' allocate what other names do";
    }
    if (&c == &cases[0]) plain_names = many;
    EXPECT_EQ(fake::daemon().logs.size(), c.io_error != 0 ? 60u : 0u);
    RecordProperty(c.property, static_cast<int>(many));
  }
#endif
}

}  // namespace
