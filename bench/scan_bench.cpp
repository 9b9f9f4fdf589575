// Goal 3: the cost per process of taskwatch's scan of /proc, against the
// system-call floor (proc_floor.h) and against what an operator would run
// instead: the daemon's own processes plug-in (ProcessMatch matching every
// process) and `ps aux`. taskwatch's pm_read runs on the fake daemon with a
// no-op dispatch, ReadIO on and no filter, so that every process is sampled
// and nothing but the scan is timed. Each figure is measured at the machine's
// own process count and again with extra sleeping processes, to show that
// the cost per process stays flat as the table grows.
//
// A second table prices MatchCommandLine: the same read with a whitelist
// that every process passes and a blacklist that none matches (so that it is
// tried over the whole text), once on the process names and once on the
// command lines, in turns.
//
// A third prices the options for busy hosts against the plain read, in
// turns: TopCPU 10, a CgroupBlackList that no cgroup matches (every
// process's cgroup file read and matched), and ReadFD. Then the real daemon
// with the built taskwatch.so (ReadIO on, every process sampled, against
// TopCPU 10): the whole daemon's CPU per read, dispatches included, which
// is where TopCPU saves the most.
//
//   scan_bench --load-plugin bench_load.so --taskwatch taskwatch.so --work DIR
//              [--extra 1000,4000] [--seconds S] [--daemon-reads N]
#include "taskwatch/taskwatch.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fake_daemon.h"
#include "proc_floor.h"

using namespace bench;

namespace {

struct options_s {
  std::string load_plugin, taskwatch, work;
  std::string daemon = "/usr/sbin/collectd", daemon_plugins = "/usr/lib/collectd", ps = "/usr/bin/ps";
  std::vector<int> extra = {1000, 4000};
  double seconds = 3;  // of scans per process count, for each of floor and taskwatch
  int daemon_reads = 3;
};

// Sleeping processes: a child of the benchmark forks them, each waits in
// pause(); they die with it. stop() has it kill them one by one, by their
// ids, and reap them.
class sleepers_s {
 public:
  ~sleepers_s() { stop(); }
  void start(int n) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe failed");
    pid_t parent = getpid();
    spawner_ = fork();
    if (spawner_ < 0) die("fork failed");
    if (spawner_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(ready[0]);
      static volatile sig_atomic_t stopping = 0;
      signal(SIGTERM, [](int) { stopping = 1; });
      std::vector<pid_t> children;
      pid_t me = getpid();
      for (int i = 0; i < n; ++i) {
        pid_t c = fork();
        if (c < 0) break;
        if (c == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (getppid() != me) _exit(0);
          for (;;) pause();
        }
        children.push_back(c);
      }
      char ok = children.size() == static_cast<size_t>(n) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      while (stopping == 0) pause();
      for (pid_t c : children) kill(c, SIGKILL);
      for (pid_t c : children) waitpid(c, nullptr, 0);
      _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') die("cannot start " + std::to_string(n) + " sleeping processes");
    close(ready[0]);
  }
  void stop() {
    if (spawner_ <= 0) return;
    kill(spawner_, SIGTERM);
    waitpid(spawner_, nullptr, 0);
    spawner_ = -1;
  }

 private:
  pid_t spawner_ = -1;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ReadIO on and, without filters, every process sampled; with them, every
// process passes too, having been matched by name, by command line or by
// cgroup. TopCPU samples ten; ReadFD counts every process's descriptors.
enum class filter_e { none, names, command_lines, top_cpu, cgroup, fd };

void setup_taskwatch(filter_e filter = filter_e::none) {
  fake::reset();
  module_register();
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  // The switches outlive the shutdown of fake::reset: each is set every time.
  block.add("MatchCommandLine", filter == filter_e::command_lines).add("ReadFD", filter == filter_e::fd);
  if (filter == filter_e::names || filter == filter_e::command_lines)
    block.add("WhiteList", ".").add("BlackList", "^no such process$|no such argument$");
  if (filter == filter_e::top_cpu) block.add("TopCPU", 10);
  if (filter == filter_e::cgroup) block.add("CgroupBlackList", "^/no such cgroup$");
  if (fake::configure("taskwatch", block) != 0) die("taskwatch refused its configuration");
  fake::daemon().record_dispatches = false;
}

// One read with dispatches recorded: how many processes were sampled, and
// the errors it logged.
std::string check_taskwatch() {
  fake::daemon().record_dispatches = true;
  fake::daemon().dispatched.clear();
  fake::daemon().logs.clear();
  fake::call_read("taskwatch");
  double total = 0, monitored = 0;
  for (const auto &d : fake::daemon().dispatched) {
    if (d.type_instance() == "count.total") total = d.values[0].gauge;
    if (d.type_instance() == "count.monitored") monitored = d.values[0].gauge;
  }
  fake::daemon().record_dispatches = false;
  fake::daemon().dispatched.clear();
  std::string note = fmt("%.0f of %.0f sampled", monitored, total);
  if (!fake::daemon().logs.empty()) note += ", " + std::to_string(fake::daemon().logs.size()) + " messages";
  return note;
}

struct scan_figures_s {
  long processes = 0;
  double floor_us = NAN, taskwatch_us = NAN;  // CPU per process
  int scans = 0;
  std::string note;
};

// Floor and taskwatch in turns, so that both see the same moments of a busy
// machine; the median of each.
scan_figures_s measure_scans(double seconds) {
  scan_figures_s f;
  f.note = check_taskwatch();
  std::vector<double> floor_runs, taskwatch_runs;
  long spent = 0;
  while ((spent < static_cast<long>(seconds * 1e6) || floor_runs.size() < 5) && floor_runs.size() < 1000) {
    long t0 = thread_cpu_us();
    long n = floor_scan();
    long t1 = thread_cpu_us();
    fake::call_read("taskwatch");
    long t2 = thread_cpu_us();
    if (n <= 0) die("cannot scan /proc");
    f.processes = n;
    floor_runs.push_back(static_cast<double>(t1 - t0) / static_cast<double>(n));
    taskwatch_runs.push_back(static_cast<double>(t2 - t1) / static_cast<double>(n));
    spent += t2 - t0;
  }
  f.floor_us = median(floor_runs);
  f.taskwatch_us = median(taskwatch_runs);
  f.scans = static_cast<int>(floor_runs.size());
  return f;
}

struct match_figures_s {
  double names_us = NAN, command_lines_us = NAN;  // CPU per process
  int scans = 0;
  std::string note;
};

// Name matching and command-line matching in turns, each read after its own
// configuration (which is not timed); the median of each.
match_figures_s measure_matching(double seconds) {
  match_figures_s f;
  setup_taskwatch(filter_e::names);
  f.note = "names: " + check_taskwatch();
  setup_taskwatch(filter_e::command_lines);
  f.note += ", command lines: " + check_taskwatch();
  std::vector<double> runs[2];
  long spent = 0;
  while ((spent < static_cast<long>(seconds * 1e6) || runs[0].size() < 5) && runs[0].size() < 1000) {
    for (int mode = 0; mode < 2; ++mode) {
      setup_taskwatch(mode == 0 ? filter_e::names : filter_e::command_lines);
      long n = floor_scan();  // the process count of the moment, and the same files warm in the cache
      long t0 = thread_cpu_us();
      fake::call_read("taskwatch");
      long t1 = thread_cpu_us();
      if (n <= 0) die("cannot scan /proc");
      runs[mode].push_back(static_cast<double>(t1 - t0) / static_cast<double>(n));
      spent += t1 - t0;
    }
  }
  f.names_us = median(runs[0]);
  f.command_lines_us = median(runs[1]);
  f.scans = static_cast<int>(runs[0].size());
  return f;
}

constexpr filter_e OPTION_MODES[] = {filter_e::none, filter_e::top_cpu, filter_e::cgroup, filter_e::fd};
constexpr const char *OPTION_NAMES[] = {"plain", "TopCPU 10", "cgroup", "ReadFD"};

struct option_figures_s {
  double us[std::size(OPTION_MODES)] = {NAN, NAN, NAN, NAN};  // CPU per process
  int scans = 0;
  std::string note;
};

// The plain read and each option in turns, each read after its own
// configuration and one read that is not timed, 100 ms before: TopCPU ranks
// by the CPU used since the read before, and processes that used none in
// that time are not sampled (the note says how many were); the median of
// each.
option_figures_s measure_options(double seconds) {
  option_figures_s f;
  auto prepare = [](size_t mode) {
    setup_taskwatch(OPTION_MODES[mode]);
    fake::call_read("taskwatch");
    usleep(100000);
  };
  for (size_t mode = 0; mode < std::size(OPTION_MODES); ++mode) {
    prepare(mode);
    f.note += (mode > 0 ? ", " : "") + std::string(OPTION_NAMES[mode]) + ": " + check_taskwatch();
  }
  std::vector<double> runs[std::size(OPTION_MODES)];
  long spent = 0;
  while ((spent < static_cast<long>(seconds * 1e6) || runs[0].size() < 5) && runs[0].size() < 100) {
    for (size_t mode = 0; mode < std::size(OPTION_MODES); ++mode) {
      prepare(mode);
      long n = floor_scan();
      long t0 = thread_cpu_us();
      fake::call_read("taskwatch");
      long t1 = thread_cpu_us();
      if (n <= 0) die("cannot scan /proc");
      runs[mode].push_back(static_cast<double>(t1 - t0) / static_cast<double>(n));
      spent += t1 - t0;
    }
  }
  for (size_t mode = 0; mode < std::size(OPTION_MODES); ++mode) f.us[mode] = median(runs[mode]);
  f.scans = static_cast<int>(runs[0].size());
  return f;
}

// The CPU time of every thread of a process.
long process_cpu_us(pid_t pid) {
  long sum = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    long t = task_cpu_us(pid, static_cast<pid_t>(std::stol(e.path().filename().string())));
    if (t > 0) sum += t;
  }
  return sum;
}

// The real daemon with taskwatch.so, ReadIO on, every process sampled or
// only TopCPU's ten, and bench_load watching the last count of each read:
// the whole daemon's CPU time per read (the read thread's scan and
// dispatches, and the write threads handing each value to bench_load's
// no-op writer), from the end of the first read to the end of the last.
double measure_taskwatch_daemon(const options_s &o, bool top, int serial) {
  std::string dir = make_dir(o.work, "taskwatch-" + std::to_string(serial));
  std::string state = make_dir(dir, "state");
  daemon_conf_s conf;
  conf.daemon = o.daemon;
  conf.dir = dir;
  conf.interval = 1;
  conf.plugins = {o.load_plugin, o.taskwatch};
  conf.body = std::string("ReadThreads 1\nLoadPlugin taskwatch\n<Plugin taskwatch>\n  ReadIO true\n") +
              (top ? "  TopCPU 10\n" : "") +
              "</Plugin>\nLoadPlugin bench_load\n<Plugin bench_load>\n  ValuesPerRead 0\n  StateDir \"" + state +
              "\"\n  WatchPlugin \"taskwatch\"\n  WatchType \"count\"\n  WatchTypeInstance \"count.state.stopped\"\n"
              "</Plugin>\n";
  child_s d;
  start_daemon(d, conf);
  auto reads = [&] { return field("n " + read_file(state + "/watch"), "n").value_or(0); };
  ms limit(static_cast<long>(o.daemon_reads + 30) * 3000);
  if (!wait_until([&] { return reads() >= 1 || !d.running(); }, limit) || !d.running())
    die("the daemon with taskwatch did not read; see " + dir + "/daemon.log");
  long c0 = process_cpu_us(d.pid());
  long first = reads();
  if (!wait_until([&] { return reads() >= first + o.daemon_reads; }, limit)) die("taskwatch stopped reading");
  long c1 = process_cpu_us(d.pid());
  long done = reads() - first;
  d.stop(SIGTERM, ms(20000));
  return static_cast<double>(c1 - c0) / static_cast<double>(done) / 1000.0;
}

// `ps aux` to /dev/null: its whole CPU time over the processes it lists,
// start-up included (ps reads every process even when asked for one, so
// no run of it measures the start-up alone); the median of a few runs.
double measure_ps(const options_s &o, long processes) {
  std::vector<double> per_process;
  for (int i = 0; i < 5; ++i) {
    child_s c;
    c.start({o.ps, "aux"}, "/dev/null");
    per_process.push_back(static_cast<double>(c.wait()) / static_cast<double>(processes));
  }
  return median(per_process);
}

// The daemon's processes plug-in, ProcessMatch matching every process, one
// read thread: that thread's CPU time per read, from the end of the first
// read to the end of the last (bench_load counts the reads by the fork_rate
// value the plug-in dispatches last in each).
double measure_processes_plugin(const options_s &o, long processes, int serial) {
  std::string dir = make_dir(o.work, "processes-" + std::to_string(serial));
  std::string state = make_dir(dir, "state");
  daemon_conf_s conf;
  conf.daemon = o.daemon;
  conf.dir = dir;
  conf.interval = 1;
  conf.plugins = {o.load_plugin, o.daemon_plugins + "/processes.so"};
  conf.body = "ReadThreads 1\nLoadPlugin processes\n<Plugin processes>\n  ProcessMatch \"all\" \".*\"\n</Plugin>\n"
              "LoadPlugin bench_load\n<Plugin bench_load>\n  ValuesPerRead 0\n  StateDir \"" +
              state + "\"\n  WatchPlugin \"processes\"\n  WatchType \"fork_rate\"\n</Plugin>\n";
  child_s d;
  start_daemon(d, conf);
  auto reads = [&] { return field("n " + read_file(state + "/watch"), "n").value_or(0); };
  ms limit(static_cast<long>(o.daemon_reads + 30) * 3000);
  if (!wait_until([&] { return reads() >= 1 || !d.running(); }, limit) || !d.running())
    die("the daemon with the processes plug-in did not read; see " + dir + "/daemon.log");
  auto threads = tasks_named(d.pid(), "reader");
  if (threads.size() != 1) die("expected one read thread in the daemon; see " + dir);
  long c0 = task_cpu_us(d.pid(), threads[0]);
  long first = reads();
  if (!wait_until([&] { return reads() >= first + o.daemon_reads; }, limit)) die("the processes plug-in stopped reading");
  long c1 = task_cpu_us(d.pid(), threads[0]);
  long done = reads() - first;
  d.stop(SIGTERM, ms(20000));
  return static_cast<double>(c1 - c0) / static_cast<double>(done) / static_cast<double>(processes);
}

}  // namespace

int main(int argc, char **argv) {
  options_s o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--load-plugin") o.load_plugin = next();
    else if (a == "--taskwatch") o.taskwatch = next();
    else if (a == "--work") o.work = next();
    else if (a == "--daemon") o.daemon = next();
    else if (a == "--daemon-plugins") o.daemon_plugins = next();
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--daemon-reads") o.daemon_reads = std::stoi(next());
    else if (a == "--extra") {
      o.extra.clear();
      std::stringstream s(next());
      for (std::string n; std::getline(s, n, ',');) o.extra.push_back(std::stoi(n));
    } else die("unknown option " + a);
  }
  if (o.load_plugin.empty() || o.taskwatch.empty() || o.work.empty())
    die("usage: scan_bench --load-plugin SO --taskwatch SO --work DIR [--extra N,N] [--seconds S] [--daemon-reads N]");
  make_dir(o.work, "");

  std::vector<int> levels = {0};
  levels.insert(levels.end(), o.extra.begin(), o.extra.end());
  table_s t({"Processes", "floor us/proc", "taskwatch us/proc", "taskwatch / floor", "processes plug-in us/proc",
             "/ floor", "ps aux us/proc", "/ floor", "taskwatch read"});
  table_s m({"Processes", "name matching us/proc", "command-line matching us/proc", "added us/proc",
             "command line / name", "taskwatch reads"});
  table_s b({"Processes", "plain us/proc", "TopCPU 10 us/proc", "/ plain", "cgroup pattern us/proc", "/ plain",
             "ReadFD us/proc", "/ plain", "daemon, all sampled: CPU ms/read", "daemon, TopCPU 10: CPU ms/read",
             "TopCPU / all", "taskwatch reads"});
  bool met = true, top_cheaper = true;
  int serial = 0;
  for (int extra : levels) {
    sleepers_s sleepers;
    if (extra > 0) sleepers.start(extra);
    setup_taskwatch();
    scan_figures_s f = measure_scans(o.seconds);
    match_figures_s mf = measure_matching(o.seconds);
    option_figures_s of = measure_options(o.seconds);
    double daemon_all = measure_taskwatch_daemon(o, false, serial);
    double daemon_top = measure_taskwatch_daemon(o, true, serial);
    double ps = measure_ps(o, f.processes);
    double processes_plugin = measure_processes_plugin(o, f.processes, serial++);
    sleepers.stop();
    double ratio = f.taskwatch_us / f.floor_us;
    met = met && ratio <= 1.15;
    t.add({extra == 0 ? fmt("%ld (the machine's own)", f.processes) : fmt("%ld (+%d sleeping)", f.processes, extra),
           fmt("%.2f", f.floor_us), fmt("%.2f", f.taskwatch_us), fmt("%.2f", ratio), fmt("%.2f", processes_plugin),
           fmt("%.2f", processes_plugin / f.floor_us), fmt("%.2f", ps), fmt("%.2f", ps / f.floor_us),
           f.note + fmt("; median of %d scans", f.scans)});
    m.add({extra == 0 ? fmt("%ld (the machine's own)", f.processes) : fmt("%ld (+%d sleeping)", f.processes, extra),
           fmt("%.2f", mf.names_us), fmt("%.2f", mf.command_lines_us), fmt("%.2f", mf.command_lines_us - mf.names_us),
           fmt("%.2f", mf.command_lines_us / mf.names_us), mf.note + fmt("; median of %d scans", mf.scans)});
    if (extra >= 4000) top_cheaper = top_cheaper && daemon_top < daemon_all && of.us[1] < of.us[0];
    b.add({extra == 0 ? fmt("%ld (the machine's own)", f.processes) : fmt("%ld (+%d sleeping)", f.processes, extra),
           fmt("%.2f", of.us[0]), fmt("%.2f", of.us[1]), fmt("%.2f", of.us[1] / of.us[0]), fmt("%.2f", of.us[2]),
           fmt("%.2f", of.us[2] / of.us[0]), fmt("%.2f", of.us[3]), fmt("%.2f", of.us[3] / of.us[0]),
           fmt("%.1f", daemon_all), fmt("%.1f", daemon_top), fmt("%.2f", daemon_top / daemon_all),
           of.note + fmt("; median of %d scans", of.scans)});
  }
  printf("Goal 3: CPU time per process of one scan of /proc (ReadIO on, every process sampled)\n\n");
  t.print();
  printf("\ntaskwatch at most 1.15 x the floor at every count: %s\n", met ? "MET" : "MISSED");
  printf("\nMatchCommandLine: CPU time per process of one read, every process matched and sampled (ReadIO on)\n\n");
  m.print();
  printf("\nOptions for busy hosts: CPU time per process of one read (ReadIO on), and the real daemon's CPU per read\n\n");
  b.print();
  printf("\nTopCPU 10 costs less than sampling every process at 4,000 extra processes: %s\n",
         top_cheaper ? "MET" : "MISSED");
  fake::reset();
  return 0;
}
