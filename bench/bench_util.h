// Pieces shared by the benchmark programs that run other programs: child
// processes with their CPU time, the real collectd daemon with a generated
// configuration, files written by the children, and the tables they print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using ms = std::chrono::milliseconds;

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// The number after `key` and a blank on a line of `text`, if any.
std::optional<long> field(const std::string &text, const std::string &key);
// Polls `done` every `step` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()> &done, ms limit, ms step = ms(20));
// A new directory below `parent` (created if missing).
std::string make_dir(const std::string &parent, const std::string &name);
[[noreturn]] void die(const std::string &why);

// A child process with stdout and stderr in one file (or stdout in another,
// `out_path`). It dies with the benchmark (PR_SET_PDEATHSIG); the destructor
// kills it if it still runs.
class child_s {
 public:
  child_s() = default;
  child_s(const child_s &) = delete;
  child_s &operator=(const child_s &) = delete;
  ~child_s();
  void start(const std::vector<std::string> &argv, const std::string &log_path, const std::string &out_path = "");
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` and waits for the end (killing it after `grace`). The CPU
  // time of the child, user and system, in microseconds (all its threads).
  long stop(int sig, ms grace);
  // Waits for a child that ends by itself; its CPU time in microseconds.
  long wait();
  int exit_status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  long cpu_us_ = 0;
};

// CPU time in microseconds of the calling thread so far.
long thread_cpu_us();
// CPU time in microseconds of one thread of another process (from
// /proc/<pid>/task/<tid>/schedstat, nanosecond resolution); -1 when gone.
long task_cpu_us(pid_t pid, pid_t tid);
// The threads of `pid` whose name begins with `prefix`.
std::vector<pid_t> tasks_named(pid_t pid, const std::string &prefix);
// Entries of /proc that are process ids.
long count_processes();

// The real daemon, /usr/sbin/collectd -f -C <dir>/collectd.conf. Its plug-in
// directory holds links to (or copies of) `plugins`: the daemon loads only
// regular files.
struct daemon_conf_s {
  std::string daemon = "/usr/sbin/collectd";
  std::string dir;
  std::vector<std::string> plugins;  // paths of .so files
  double interval = 1;
  std::string body;  // LoadPlugin lines and blocks
};
void start_daemon(child_s &d, const daemon_conf_s &conf);

// A small HTTP GET or POST on loopback; the body of a 200 answer, or nullopt.
std::optional<std::string> http(const std::string &method, int port, const std::string &path);

// A table in Markdown form, its columns as wide as their widest cell.
class table_s {
 public:
  explicit table_s(std::vector<std::string> header) : rows_{std::move(header)} {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
