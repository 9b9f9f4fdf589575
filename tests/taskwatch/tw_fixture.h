// Shared pieces of the taskwatch tests: a /proc tree made for each test, the
// kernel's file formats, and views of what a read dispatched.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "taskwatch/taskwatch.h"
#include "proc_hooks.h"

namespace tw {

// One process as the kernel shows it. Every stat field the plug-in must not
// read holds 1000 + its field number, so that a field taken from the wrong
// place shows.
struct proc_s {
  std::string pid = "100";
  std::string name = "worker";
  char state = 'S';
  long utime = 120;      // field 14
  long stime = 30;       // field 15
  long threads = 4;      // field 20
  unsigned long long starttime = 500;  // field 22
  unsigned long rss = 250;  // field 24, pages: VmRSS below in pages of 4 KiB
  std::string uid = "0";  // empty: no Uid line
  std::string vm = "VmPeak:\t   9000 kB\nVmSize:\t   8000 kB\nVmLck:\t      0 kB\nVmHWM:\t   7000 kB\n"
                   "VmRSS:\t   1000 kB\nRssAnon:\t    600 kB\nVmData:\t    300 kB\nVmStk:\t    132 kB\n"
                   "VmExe:\t    100 kB\nVmLib:\t     50 kB\nVmPTE:\t     48 kB\nVmSwap:\t      0 kB\n";
  std::string io = "rchar: 11\nwchar: 12\nsyscr: 13\nsyscw: 14\nread_bytes: 15\nwrite_bytes: 16\n"
                   "cancelled_write_bytes: 17\n";
  std::optional<std::string> cmdline = std::nullopt;  // the arguments, each ended by a NUL; no file when not given
  std::optional<std::string> cgroup = std::nullopt;  // the cgroup file; none when not given
  int fds = -1;  // entries of the fd directory; -1: no fd directory and no limits file
  std::string limits = "Limit                     Soft Limit           Hard Limit           Units     \n"
                       "Max cpu time              unlimited            unlimited            seconds   \n"
                       "Max open files            1024                 524288               files     \n"
                       "Max processes             63432                63432                processes \n";
};

inline std::string stat_text(const proc_s &p) {
  std::string s = p.pid + " (" + p.name + ") " + p.state;
  for (int field = 4; field <= 52; ++field) {
    s += ' ';
    switch (field) {
      case 14: s += std::to_string(p.utime); break;
      case 15: s += std::to_string(p.stime); break;
      case 20: s += std::to_string(p.threads); break;
      case 22: s += std::to_string(p.starttime); break;
      case 24: s += std::to_string(p.rss); break;
      default: s += std::to_string(1000 + field);
    }
  }
  return s + "\n";
}

inline std::string status_text(const proc_s &p) {
  std::string s = "Name:\t" + p.name + "\nUmask:\t0022\nState:\t" + p.state + " (sleeping)\nTgid:\t" + p.pid +
                  "\nPid:\t" + p.pid + "\nPPid:\t1\n";
  if (!p.uid.empty()) s += "Uid:\t" + p.uid + "\t" + p.uid + "\t" + p.uid + "\t" + p.uid + "\n";
  s += "Gid:\t0\t0\t0\t0\nFDSize:\t64\n" + p.vm + "Threads:\t" + std::to_string(p.threads) + "\nSigQ:\t0/1000\n";
  return s;
}

// A dispatched value, for comparisons.
struct value_s {
  std::string type_instance;
  std::string type;
  double value;  // the gauge, or the derive as a double
  bool derive;
  bool operator==(const value_s &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const value_s &v) {
  return os << "{" << v.type_instance << ", " << v.type << ", " << v.value << (v.derive ? " derive}" : " gauge}");
}

// Whether a dispatched value is a derive, by its type: the plug-in sends
// cpu, total_bytes and total_operations as derives, everything else as gauges.
inline bool is_derive_type(const std::string &type) {
  return type == "cpu" || type == "total_bytes" || type == "total_operations";
}

inline value_s as_value(const fake::dispatched_s &d) {
  bool derive = is_derive_type(d.type());
  double v = derive ? static_cast<double>(d.values.at(0).derive) : d.values.at(0).gauge;
  return {d.type_instance(), d.type(), v, derive};
}

// A test over its own /proc tree: the plug-in registered with a fresh fake
// daemon, pointed at a mkdtemp'd root holding an uptime and a meminfo file.
class ProcTree : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    fake::reset();
    taskwatch::should_read_io = false;
    taskwatch::should_match_cmdline = false;
    taskwatch::should_read_fd = false;
    taskwatch::total_mem_kb = 0;
    module_register();
    // A tree of the test's own making belongs to the test's user alone, as a
    // /proc mounted with hidepid would show: only the test of that warning
    // lets the read look.
    taskwatch::pm_owners_checked = true;
    // In memory where the machine has it: some tests write thousands of files.
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/taskwatch.XXXXXX");
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root = dir.data();
    snprintf(taskwatch::pm_proc_root, sizeof(taskwatch::pm_proc_root), "%s", dir.data());
    write("uptime", "1000.00 1900.00\n");
    write("meminfo", "MemTotal:       20000 kB\nMemFree:        10000 kB\nMemTotal:       99999 kB\n");
  }

  void TearDown() override {
    tw::clear_proc_hooks();
    fake::reset();  // runs the shutdown callback: the filter lists go
    snprintf(taskwatch::pm_proc_root, sizeof(taskwatch::pm_proc_root), "/proc");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string path(const std::string &rel) const { return root + "/" + rel; }

  void write(const std::string &rel, const std::string &content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  // The three files of a process; a stat text of its own when given.
  void add(const proc_s &p, std::optional<std::string> stat = std::nullopt) const {
    write(p.pid + "/stat", stat ? *stat : stat_text(p));
    write(p.pid + "/status", status_text(p));
    write(p.pid + "/io", p.io);
    if (p.cmdline) write(p.pid + "/cmdline", *p.cmdline);
    if (p.cgroup) write(p.pid + "/cgroup", *p.cgroup);
    if (p.fds >= 0) {
      std::filesystem::remove_all(path(p.pid + "/fd"));
      std::filesystem::create_directories(path(p.pid + "/fd"));
      for (int i = 0; i < p.fds; ++i) std::filesystem::create_symlink("/dev/null", path(p.pid + "/fd/" + std::to_string(i)));
      write(p.pid + "/limits", p.limits);
    }
  }

  int configure(fake::config_s &block) { return fake::configure("taskwatch", block); }
  int read() { return fake::call_read("taskwatch"); }

  // The seven counts of the reads so far, by type instance (the last wins).
  std::map<std::string, double> counts() const {
    std::map<std::string, double> out;
    for (const auto &d : fake::daemon().dispatched)
      if (d.plugin_instance() == "NULL") out[d.type_instance()] = d.values.at(0).gauge;
    return out;
  }

  // The per-process values dispatched under one plug-in instance, in order.
  std::vector<value_s> values_of(const std::string &instance) const {
    std::vector<value_s> out;
    for (const auto &d : fake::daemon().dispatched)
      if (d.plugin_instance() == instance) out.push_back(as_value(d));
    return out;
  }

  // The value of one type instance of a process, if dispatched.
  std::optional<double> value_of(const std::string &instance, const std::string &type_instance) const {
    for (const auto &v : values_of(instance))
      if (v.type_instance == type_instance) return v.value;
    return std::nullopt;
  }

  // Every plug-in instance that got per-process values, in order of first value.
  std::vector<std::string> instances() const {
    std::vector<std::string> out;
    for (const auto &d : fake::daemon().dispatched)
      if (d.plugin_instance() != "NULL" &&
          (out.empty() || out.back() != d.plugin_instance()))
        out.push_back(d.plugin_instance());
    return out;
  }
};

}  // namespace tw
