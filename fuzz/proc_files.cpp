// Fuzzes taskwatch's /proc parsers: stat, status, io, cmdline, cgroup,
// limits, meminfo and uptime texts and fd directories in a fixture tree,
// read through pm_read, with TopCPU and TopMemory on or off.
//
// Two kinds of input. Well-formed: the figures come from the input and this
// program writes them in the kernel's formats, so the figures dispatched must
// be exactly those, and a name with control characters, which its plug-in
// instance shows as '_', comes along in the meta data as the daemon passed
// it before ('/' as '_'); no other name carries meta data. Raw: the texts
// themselves come from the input; the read must not crash and its counts
// must add up. Either way every read runs twice, over a stack painted with
// different bytes first: a parser that reads beyond the text it was given
// (into bytes no read() wrote) gives different figures, and
// AddressSanitizer catches reads beyond the buffers.
#include "taskwatch/taskwatch.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fake_daemon.h"

using namespace taskwatch;

namespace {

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "proc_files: %s\n", what.c_str());
  for (const auto &m : fake::messages()) fprintf(stderr, "log: %s\n", m.c_str());
  for (const auto &d : fake::daemon().dispatched)
    fprintf(stderr, "value: [%s] %s %s\n", d.plugin_instance().c_str(), d.type().c_str(), d.type_instance().c_str());
  abort();
}

// The fixture tree, on tmpfs when there is one, made once per run.
struct tree_s {
  std::string root;
  std::vector<std::string> pids;  // the process directories of the current input

  tree_s() {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/taskwatch-fuzz.XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make the fixture tree");
    root = tmpl;
    snprintf(pm_proc_root, sizeof(pm_proc_root), "%s", root.c_str());
  }
  ~tree_s() {
    clear();
    unlink((root + "/meminfo").c_str());
    unlink((root + "/uptime").c_str());
    rmdir(root.c_str());
  }

  void write(const std::string &rel, const std::string &text) const {
    std::string path = root + "/" + rel;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail("cannot write " + path);
  }
  void remove(const std::string &rel) const { unlink((root + "/" + rel).c_str()); }

  // A process directory; false when the input named it twice.
  bool add_process(const std::string &pid) {
    for (const auto &p : pids)
      if (p == pid) return false;
    if (mkdir((root + "/" + pid).c_str(), 0755) != 0) fail("cannot make the directory of " + pid);
    pids.push_back(pid);
    return true;
  }
  void clear() {
    for (const auto &pid : pids) {
      for (const char *leaf : {"stat", "status", "io", "cmdline", "cgroup", "limits"}) remove(pid + "/" + leaf);
      for (int fd = 0; fd < 4; ++fd) remove(pid + "/fd/" + std::to_string(fd));
      rmdir((root + "/" + pid + "/fd").c_str());
      rmdir((root + "/" + pid).c_str());
    }
    pids.clear();
  }
};

// A process as the kernel shows it, with the figures the plug-in samples.
struct process_s {
  std::string pid, name;
  char state;
  int64_t utime, stime;  // fields 14 and 15
  int32_t threads;       // field 20
  uint64_t starttime;    // field 22
  uint32_t uid;
  uint32_t vmdata, vmrss, vmexe, vmlib;
  uint64_t io[7];  // rchar wchar syscr syscw read_bytes write_bytes cancelled_write_bytes

  std::string stat_text() const {
    std::string s = pid + " (" + name + ") " + state;
    for (int field = 4; field <= 52; ++field) {
      s += ' ';
      switch (field) {
        case 14: s += std::to_string(utime); break;
        case 15: s += std::to_string(stime); break;
        case 20: s += std::to_string(threads); break;
        case 22: s += std::to_string(starttime); break;
        default: s += std::to_string(field * 7);
      }
    }
    return s + "\n";
  }
  std::string status_text() const {
    std::string u = std::to_string(uid);
    auto kb = [](const char *key, uint32_t v) { return std::string(key) + ":\t" + std::to_string(v) + " kB\n"; };
    return "Name:\tx\nUmask:\t0022\nState:\t" + std::string(1, state) + " (x)\nTgid:\t" + pid + "\nPid:\t" + pid +
           "\nPPid:\t1\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\nGid:\t0\t0\t0\t0\nFDSize:\t64\n" +
           kb("VmPeak", vmdata + 5) + kb("VmSize", vmdata + 3) + kb("VmLck", 0) + kb("VmHWM", vmrss + 1) +
           kb("VmRSS", vmrss) + kb("RssAnon", vmrss / 2) + kb("VmData", vmdata) + kb("VmStk", 132) + kb("VmExe", vmexe) +
           kb("VmLib", vmlib) + kb("VmPTE", 48) + kb("VmSwap", 0) + "Threads:\t" + std::to_string(threads) +
           "\nSigQ:\t0/1000\n";
  }
  std::string io_text() const {
    const char *keys[] = {"rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"};
    std::string s;
    for (size_t i = 0; i < 7; ++i) s += std::string(keys[i]) + ": " + std::to_string(io[i]) + "\n";
    return s;
  }
};

// One dispatched value, comparable bit for bit.
struct value_s {
  std::string instance, type, type_instance;
  uint64_t bits;
  bool operator==(const value_s &) const = default;
};

std::vector<value_s> dispatched() {
  std::vector<value_s> out;
  for (const auto &d : fake::daemon().dispatched) {
    uint64_t bits;
    memcpy(&bits, &d.values.at(0), sizeof(bits));
    out.push_back({d.plugin_instance(), d.type(), d.type_instance(), bits});
  }
  return out;
}

// Leaves `byte` in the stack below the caller, where pm_read's frames go.
__attribute__((noinline)) void paint_stack(unsigned char byte) {
  unsigned char area[128 * 1024];
  memset(area, byte, sizeof(area));
  __asm__ volatile("" : : "r"(area) : "memory");
}

// One read over a painted stack: what it dispatched and logged.
std::pair<std::vector<value_s>, std::vector<std::string>> read_once(unsigned char paint) {
  auto &d = fake::daemon();
  d.dispatched.clear();
  d.logs.clear();
  total_mem_kb = 0;  // a read keeps the last good total: each starts afresh here
  pm_failures_reset();  // and the failures it logged, which the next read would only count
  pm_top_reset();  // and TopCPU's CPU times of the read before
  if (pm_top_configure() != 0) fail("no memory for TopCPU's tables");
  paint_stack(paint);
  if (pm_read() != 0) fail("the read failed over an open tree");
  return {dispatched(), fake::messages()};
}

const fake::dispatched_s *find(const std::string &instance, const char *type_instance) {
  for (const auto &d : fake::daemon().dispatched)
    if (d.plugin_instance() == instance && d.type_instance() == type_instance) return &d;
  return nullptr;
}

double gauge_of(const std::string &instance, const char *type_instance) {
  const auto *d = find(instance, type_instance);
  if (d == nullptr) fail(std::string("no ") + type_instance + " for [" + instance + "]");
  return d->values.at(0).gauge;
}

int64_t derive_of(const std::string &instance, const char *type_instance) {
  const auto *d = find(instance, type_instance);
  if (d == nullptr) fail(std::string("no ") + type_instance + " for [" + instance + "]");
  return d->values.at(0).derive;
}

void expect_gauge(const std::string &instance, const char *type_instance, double want, bool sent) {
  const auto *d = find(instance, type_instance);
  if (!sent) {
    if (d != nullptr) fail(std::string(type_instance) + " sent though it is 0");
    return;
  }
  double got = gauge_of(instance, type_instance);
  if (!(std::fabs(got - want) <= 1e-9 * std::fabs(want) + 1e-6))
    fail(std::string(type_instance) + " is " + std::to_string(got) + ", the text says " + std::to_string(want));
}

void expect_derive(const std::string &instance, const char *type_instance, int64_t want, bool sent) {
  const auto *d = find(instance, type_instance);
  if (!sent) {
    if (d != nullptr) fail(std::string(type_instance) + " sent though it is 0");
    return;
  }
  if (derive_of(instance, type_instance) != want)
    fail(std::string(type_instance) + " is " + std::to_string(derive_of(instance, type_instance)) + ", the text says " +
         std::to_string(want));
}

// A name as its plug-in instance shows it: '/' and control characters (C0,
// DEL, C1 as UTF-8 writes them) each as one '_'.
std::string shown_name(const std::string &name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool c1 = c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    out += c == '/' || c < 0x20 || c == 0x7f || c1 ? '_' : name[i];
    if (c1) ++i;
  }
  return out;
}

// Only the values of a name with control characters carry meta data: the
// name as the daemon passed it before they were replaced, '/' as '_' (as the
// daemon makes it), the control characters as they are.
void expect_name_carried(const std::string &instance, const std::string &name) {
  const std::string shown = shown_name(name);
  std::string passed = name;
  std::replace(passed.begin(), passed.end(), '/', '_');
  const bool controls = shown != passed;
  for (const auto &d : fake::daemon().dispatched) {
    if (d.plugin_instance() != instance) continue;
    if ((d.meta != nullptr) != controls || (controls && d.meta_string(PM_META_NAME) != passed))
      fail("the meta data of [" + instance + "] does not carry its name as the daemon passed it");
  }
}

const char *user_of(uint32_t uid) {
  static char name[PM_USER_MAX];
  struct passwd *pw = getpwuid(uid);
  if (pw == nullptr) return "";
  snprintf(name, sizeof(name), "%s", pw->pw_name);
  return name;
}

// Figures written by this program: each must come back as it was written.
// Returns the check of a read's figures.
std::function<void()> well_formed(FuzzedDataProvider &in, tree_s &tree, bool read_io) {
  const uint32_t uids[] = {0, 65534, 3999999999u};
  uint32_t mem_total = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  uint64_t uptime_cs = in.ConsumeIntegral<uint32_t>();  // hundredths of a second
  tree.write("meminfo", "MemTotal:       " + std::to_string(mem_total) + " kB\nMemFree:         1234 kB\n");
  char uptime[64];
  snprintf(uptime, sizeof(uptime), "%llu.%02llu 42.00\n", static_cast<unsigned long long>(uptime_cs / 100),
           static_cast<unsigned long long>(uptime_cs % 100));
  tree.write("uptime", uptime);

  std::vector<process_s> procs;
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) {
    process_s p;
    p.pid = std::to_string(in.ConsumeIntegralInRange(1, 4194304));
    p.name = in.ConsumeRandomLengthString(100);
    std::erase(p.name, '\0');  // the kernel's names hold no NUL; "()" counts, but is not sampled
    p.state = in.PickValueInArray({'R', 'S', 'D', 'Z', 'T', 't', 'I', 'X', 'P'});
    p.utime = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    p.stime = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    p.threads = in.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    p.starttime = in.ConsumeIntegral<uint64_t>();
    p.uid = in.PickValueInArray(uids);
    p.vmdata = in.ConsumeIntegral<uint32_t>();
    p.vmrss = in.ConsumeIntegral<uint32_t>();
    p.vmexe = in.ConsumeIntegral<uint32_t>();
    p.vmlib = in.ConsumeIntegral<uint32_t>();
    for (auto &v : p.io) v = in.ConsumeIntegral<uint64_t>();
    std::string cmdline = in.ConsumeRandomLengthString(200);  // matches "." whole or, all NULs, by name
    if (!tree.add_process(p.pid)) continue;
    tree.write(p.pid + "/stat", p.stat_text());
    tree.write(p.pid + "/status", p.status_text());
    tree.write(p.pid + "/io", p.io_text());
    tree.write(p.pid + "/cmdline", cmdline);
    tree.write(p.pid + "/cgroup", "0::/system.slice/x.service\n");
    procs.push_back(p);
  }

  return [procs, read_io, mem_total, sys_uptime = strtod(uptime, nullptr)] {
  long hz = sysconf(_SC_CLK_TCK);
  int monitored = 0;
  int states[5] = {};  // R S D Z T/t
  for (const auto &p : procs) {
    const char *letters = "RSDZ";
    if (const char *at = strchr(letters, p.state)) ++states[at - letters];
    if (p.state == 'T' || p.state == 't') ++states[4];
    if (p.name.empty()) continue;
    ++monitored;
    const std::string name = p.name.substr(0, PM_NAME_MAX - 1);
    std::string instance = p.pid + " " + user_of(p.uid) + " " + shown_name(name);
    expect_name_carried(instance, name);
    double age = sys_uptime - static_cast<double>(p.starttime) / static_cast<double>(hz);
    expect_gauge(instance, "uptime", age, true);
    expect_derive(instance, "cpu.user_time", p.utime, true);
    expect_derive(instance, "cpu.kernel_time", p.stime, true);
    expect_gauge(instance, "cpu.percent",
                 (static_cast<double>(p.utime) + static_cast<double>(p.stime)) / static_cast<double>(hz) * 100.0 / age,
                 age != 0);
    expect_gauge(instance, "thread_count", p.threads, p.threads != 0);
    expect_gauge(instance, "memory.vmem_data_kb", p.vmdata, p.vmdata != 0);
    expect_gauge(instance, "memory.rss_kb", p.vmrss, p.vmrss != 0);
    expect_gauge(instance, "memory.vmem_code_kb", static_cast<double>(p.vmexe) + p.vmlib, p.vmexe != 0 && p.vmlib != 0);
    expect_gauge(instance, "memory.percent", static_cast<double>(p.vmrss) / mem_total * 100.0, mem_total != 0 && p.vmrss != 0);
    const char *io_names[] = {"io.read_char", "io.write_char", "io.read_syscalls", "io.write_syscalls", "io.read_bytes",
                              "io.write_bytes"};
    for (size_t i = 0; i < 6; ++i)
      expect_derive(instance, io_names[i], static_cast<int64_t>(p.io[i]), read_io && p.io[i] != 0);
  }
  auto count = [](const char *what) { return gauge_of("NULL", what); };
  if (count("count.total") != static_cast<double>(procs.size()) || count("count.monitored") != monitored ||
      count("count.state.running") != states[0] || count("count.state.sleeping") != states[1] ||
      count("count.state.waiting") != states[2] || count("count.state.zombie") != states[3] ||
      count("count.state.stopped") != states[4])
    fail("the counts are not those of the tree");
  };
}

// Texts from the input; some files may be missing. Returns the check of a
// read's counts.
std::function<void()> raw(FuzzedDataProvider &in, tree_s &tree) {
  tree.write("meminfo", in.ConsumeRandomLengthString(600));
  if (in.ConsumeIntegralInRange(0, 15) == 0) tree.remove("uptime");
  else tree.write("uptime", in.ConsumeRandomLengthString(100));
  size_t processes = 0;
  for (int n = in.ConsumeIntegralInRange(1, 2); n > 0; --n) {
    std::string pid = std::to_string(in.ConsumeIntegralInRange(1, 99999));
    int m = in.ConsumeIntegralInRange(0, 31);
    int missing = m < 8 ? m : 0;  // bit 0: stat, 1: status, 2: io
    std::string stat = in.ConsumeRandomLengthString(2500), status = in.ConsumeRandomLengthString(5000),
                io = in.ConsumeRandomLengthString(1200), cmdline = in.ConsumeRandomLengthString(5000),
                cgroup = in.ConsumeRandomLengthString(5000), limits = in.ConsumeRandomLengthString(2500);
    int fds = in.ConsumeIntegralInRange(-1, 4);  // -1: no fd directory
    if (!tree.add_process(pid)) continue;
    ++processes;
    if ((missing & 1) == 0) tree.write(pid + "/stat", stat);
    if ((missing & 2) == 0) tree.write(pid + "/status", status);
    if ((missing & 4) == 0) tree.write(pid + "/io", io);
    tree.write(pid + "/cmdline", cmdline);
    tree.write(pid + "/cgroup", cgroup);
    tree.write(pid + "/limits", limits);
    if (fds >= 0) {
      if (mkdir((tree.root + "/" + pid + "/fd").c_str(), 0755) != 0) fail("cannot make the fd directory of " + pid);
      for (int fd = 0; fd < fds; ++fd) tree.write(pid + "/fd/" + std::to_string(fd), "");
    }
  }
  return [processes] {
  double states = 0;
  for (const char *s : {"count.state.running", "count.state.sleeping", "count.state.waiting", "count.state.zombie",
                        "count.state.stopped"})
    states += gauge_of("NULL", s);
  if (gauge_of("NULL", "count.total") != static_cast<double>(processes) || states > static_cast<double>(processes) ||
      gauge_of("NULL", "count.monitored") > static_cast<double>(processes))
    fail("the counts do not add up");
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tree_s tree;
  FuzzedDataProvider in(data, size);
  fake::reset();
  module_register();
  uint8_t flags = in.ConsumeIntegral<uint8_t>();
  bool read_io = (flags & 1) != 0;
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", read_io).add("MatchCommandLine", (flags & 4) != 0).add("WhiteList", ".");
  // With raw texts only: the well-formed check wants every process sampled.
  bool raw_texts = (flags & 2) == 0;
  if ((flags & 8) != 0) block.add("CgroupBlackList", "^/no such cgroup$");
  block.add("ReadFD", raw_texts && (flags & 16) != 0);
  if (raw_texts && (flags & 32) != 0) block.add("TopCPU", 1).add("TopMemory", 1);
  if (fake::configure("taskwatch", block) != 0) fail("a valid block was refused");

  tree.clear();
  auto check = !raw_texts ? well_formed(in, tree, read_io) : raw(in, tree);
  auto first = read_once(0x00);
  check();
  // The same tree read over a stack painted otherwise: the same figures and
  // messages, or a parser looked at bytes that no read() put there.
  auto second = read_once(0xA5);
  if (first != second) fail("a read depends on bytes beyond the texts");
  return 0;
}
