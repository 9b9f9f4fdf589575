/*
 * Helpers for the benchmark programs: file and polling utilities, a forked child that records its
 * exit status and CPU time when reaped, CPU time of threads read through clock_gettime and /proc,
 * a generated daemon configuration with its plug-in directory, a loopback HTTP call, and a
 * Markdown table printer. In child_s, start forks and execs, running polls without blocking, wait
 * blocks, and stop signals and then escalates to SIGKILL. Whichever of the last three reaps the
 * child stores its status and CPU time and sets pid_ to -1.
 */
#include "bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

std::string read_file(const std::string &path) {
  // A missing or unreadable file yields an empty string, which callers treat as not there yet.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  if (!out) die("cannot write " + path);
}

std::optional<long> field(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string k;
  long v;
  // Reads whitespace-separated key and number pairs; the first match wins. Reading stops at the
  // first pair whose second token is not a number, so keys after it are never found.
  while (in >> k >> v)
    if (k == key) return v;
  return std::nullopt;
}

bool wait_until(const std::function<bool()> &done, ms limit, ms step) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // done is checked before the deadline, so it runs at least once even with a zero limit.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string make_dir(const std::string &parent, const std::string &name) {
  fs::path p = fs::path(parent) / name;
  std::error_code ec;
  // An existing directory is removed first, ignoring errors, so the result starts empty;
  // create_directories throws on failure.
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p.string();
}

void die(const std::string &why) {
  fprintf(stderr, "bench: %s\n", why.c_str());
  fflush(stdout);
  exit(1);
}

child_s::~child_s() {
  if (pid_ > 0) stop(SIGKILL, ms(5000));
}

void child_s::start(const std::vector<std::string> &argv, const std::string &log_path, const std::string &out_path) {
  // The pid is taken before the fork so the child can tell that the parent died before prctl took
  // effect, in which case no death signal would ever come.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // O_CLOEXEC keeps the extra descriptor from surviving exec; the dup2 copies on 1 and 2 do
    // survive. If open fails, the child keeps the benchmark's own streams.
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (!out_path.empty()) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) dup2(out, 1);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv takes argv[0] as a path with no PATH search; a failed exec exits with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
}

bool child_s::running() {
  if (pid_ <= 0) return false;
  int status;
  struct rusage ru;
  pid_t r = wait4(pid_, &status, WNOHANG, &ru);
  if (r == 0) return true;
  if (r == pid_) {
    status_ = status;
    // User plus system time of the reaped child, all its threads, in microseconds.
    cpu_us_ = ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec;
    pid_ = -1;
  }
  // When wait4 fails, false is returned and pid_ stays as it was.
  return false;
}

long child_s::wait() {
  if (pid_ > 0) {
    int status;
    struct rusage ru;
    // wait4 is retried when a signal interrupts it.
    while (wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    status_ = status;
    cpu_us_ = ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec;
    pid_ = -1;
  }
  return cpu_us_;
}

long child_s::stop(int sig, ms grace) {
  // A child that already ended is not signalled; its recorded CPU time is returned.
  if (!running()) return cpu_us_;
  kill(pid_, sig);
  if (!wait_until([&] { return !running(); }, grace, ms(10))) {
    kill(pid_, SIGKILL);
    wait();
  }
  return cpu_us_;
}

long thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

long task_cpu_us(pid_t pid, pid_t tid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  if (text.empty()) return -1;
  // The first field of schedstat is in nanoseconds; stol reads only that leading number.
  return std::stol(text) / 1000;  // first field: nanoseconds on a CPU
}

std::vector<pid_t> tasks_named(pid_t pid, const std::string &prefix) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = read_file(e.path().string() + "/comm");
    // comm ends in a newline; rfind at position 0 is a prefix test.
    if (comm.rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

long count_processes() {
  long n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    const char *c = e->d_name;
    if (*c == '\0') continue;
    while (*c >= '0' && *c <= '9') ++c;
    // Only names made entirely of digits count: "1234" counts, "self" does not.
    if (*c == '\0') ++n;
  }
  closedir(d);
  return n;
}

void start_daemon(child_s &d, const daemon_conf_s &conf) {
  fs::path plugins = fs::path(conf.dir) / "plugins";
  fs::create_directories(plugins);
  for (const auto &src : conf.plugins) {
    fs::path to = plugins / fs::path(src).filename();
    std::error_code ec;
    fs::remove(to, ec);
    // A hard link is tried first; if it fails the file is copied, and copy_file throws on failure.
    fs::create_hard_link(src, to, ec);
    if (ec) fs::copy_file(src, to, fs::copy_options::overwrite_existing);
  }
  std::string conf_path = conf.dir + "/collectd.conf";
  write_file(conf_path, "Hostname \"bench\"\n"
                        "FQDNLookup false\n"
                        "BaseDir \"" + conf.dir + "\"\n"
                        "PIDFile \"" + conf.dir + "/collectd.pid\"\n"
                        "PluginDir \"" + plugins.string() + "\"\n"
                        "TypesDB \"/usr/share/collectd/types.db\"\n" +
                        fmt("Interval %g\n\n", conf.interval) + conf.body);
  d.start({conf.daemon, "-f", "-C", conf_path}, conf.dir + "/daemon.log");
}

std::optional<std::string> http(const std::string &method, int port, const std::string &path) {
  httplib::Client c("127.0.0.1", port);
  // Timeouts are in seconds. A connection failure and a non-200 answer both give nullopt.
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  auto res = method == "POST" ? c.Post(path.c_str()) : c.Get(path.c_str());
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

void table_s::print() const {
  std::vector<size_t> width;
  for (const auto &row : rows_)
    for (size_t i = 0; i < row.size(); ++i) {
      // Rows may have different lengths; widths cover every row including the header, and missing
      // cells print blank.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  auto line = [&](const std::vector<std::string> &row) {
    std::string out = "|";
    for (size_t i = 0; i < width.size(); ++i) {
      std::string cell = i < row.size() ? row[i] : "";
      out += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
    }
    printf("%s\n", out.c_str());
  };
  line(rows_[0]);
  std::string rule = "|";
  // Each column's rule is w + 2 dashes, for the space on each side of a cell.
  for (size_t w : width) rule += std::string(w + 2, '-') + "|";
  printf("%s\n", rule.c_str());
  for (size_t r = 1; r < rows_.size(); ++r) line(rows_[r]);
}

std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Output longer than 511 characters is truncated.
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

}  // namespace bench
