// Goal 5: the rate at which batches go to write_vorlan's disk spool and
// come back from it, next to the disk's own sequential write rate measured
// in the same run, in the same directory, with the same sizes.
//
// Per batch size (JSON events back to back, as the plug-in seals them):
//   - reference: write() + fdatasync() of each batch to a plain file, and
//     write() of each with one fdatasync() per 16 batches;
//   - the spool: ws_spool_append + ws_spool_sync per batch (the sender
//     syncs before it frees a batch), and per 16 batches;
//   - read back: ws_spool_take + ws_spool_done of every batch, oldest first
//     (each done saves the progress file durably).
// Each figure is the median of --rounds, the kinds taking turns in short
// passes, so that each meets the shared disk in the same moods. Every
// batch read back is checked against the one written (bytes, events,
// order); a mismatch ends the run with a failure.
//
// Then the start-up: ws_spool_open of a spool filled to --startup-gib with
// batches of each size, cold (the pages of every file in it dropped from
// the cache with posix_fadvise DONTNEED; with --drop-caches, as root, the
// whole page, dentry and inode cache) and warm, median of
// --startup-rounds; the open must find every batch. Then the same with the
// segments' indexes deleted, so that the open reads every batch's header.
//
//   spool_bench [--dir DIR] [--batch-kib 64,1024] [--mb 16] [--rounds 9] [--segment-mib 4]
//               [--startup-gib 4] [--startup-rounds 3] [--drop-caches]
// (--segment-mib: another segment size, to see what rolling to a new file costs)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace write_vorlan;

namespace {

constexpr int SYNC_GROUP = 16;  // batches per sync in the grouped rows
constexpr int DISTINCT = 16;  // different batches of one size, taken in turn

std::string arg(int argc, char **argv, const char *name, const char *fallback) {
  std::string prefix = std::string("--") + name;
  for (int i = 1; i + 1 < argc; ++i)
    if (prefix == argv[i]) return argv[i + 1];
  return fallback;
}

// A batch of about `size` bytes: events like the plug-in's, numbered.
std::string make_batch(size_t size, int variant) {
  std::string out;
  size_t events = 0;
  while (out.size() < size) {
    out += bench::fmt(
        "{\"time\": 1700000000.%02d, \"host\": \"web%d.example.com\", \"event\": \"metric\", \"fields\": "
        "{\"metric_name\": \"taskwatch.cpu.user_time\", \"metric_type\": \"taskwatch\", \"_value\": %zu.%d, \"pid\": "
        "%zu, \"user\": \"www-data\", \"process_name\": \"nginx\", \"env\": \"production\", \"kernel_version\": "
        "\"6.1.0-18-amd64\", \"os\": \"Debian GNU/Linux\", \"os_version\": \"12\"}}",
        variant, variant, events * 37 % 1000, variant, 1000 + events);
    ++events;
  }
  return out;
}

double seconds_of(const std::function<void()> &work) {
  auto t = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct size_run_s {
  size_t batch_bytes;
  int count;  // batches per pass
  std::vector<std::string> batches;
  std::vector<double> ref_each, ref_group, spool_each, spool_group, read_back;
};

// The reference: the same bytes to a plain file, synced every `every`.
double disk_pass(const std::string &dir, const size_run_s &r, int every) {
  std::string path = dir + "/reference";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) bench::die("cannot create " + path + ": " + strerror(errno));
  double s = seconds_of([&] {
    for (int i = 0; i < r.count; ++i) {
      const std::string &b = r.batches[i % DISTINCT];
      if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) bench::die("write: " + std::string(strerror(errno)));
      if ((i + 1) % every == 0 || i + 1 == r.count)
        if (fdatasync(fd) != 0) bench::die("fdatasync: " + std::string(strerror(errno)));
    }
  });
  close(fd);
  unlink(path.c_str());
  return s;
}

// The spool, filled with syncs every `every` batches, then read back.
void spool_pass(const std::string &dir, size_run_s &r, int every, std::vector<double> &write_s) {
  std::string path = dir + "/spool";
  if (system(("rm -rf '" + path + "'").c_str()) != 0) bench::die("cannot empty " + path);
  uint64_t total = 0;
  for (int i = 0; i < r.count; ++i) total += r.batches[i % DISTINCT].size() + WS_SPOOL_HEADER_SIZE;
  ws_spool_s *s = ws_spool_open(path.c_str(), total + WS_SPOOL_SEGMENT_SIZE);
  if (s == nullptr) bench::die("cannot open the spool in " + path);
  write_s.push_back(seconds_of([&] {
    for (int i = 0; i < r.count; ++i) {
      const std::string &b = r.batches[i % DISTINCT];
      ws_spool_loss_s loss;
      // The events field carries the batch's number, for the order check.
      if (ws_spool_append(s, b.data(), b.size(), static_cast<uint64_t>(i), loss) != 0 || loss.events != 0)
        bench::die(std::string("append: ") + (loss.why != nullptr ? loss.why : "?"));
      if (((i + 1) % every == 0 || i + 1 == r.count) && ws_spool_sync(s) != 0)
        bench::die("sync: " + std::string(strerror(errno)));
    }
  }));
  int got = 0;
  r.read_back.push_back(seconds_of([&] {
    ws_spool_record_s rec;
    while (ws_spool_take(s, rec)) {
      const std::string &want = r.batches[got % DISTINCT];
      if (rec.events != static_cast<uint64_t>(got) || rec.len != want.size() || memcmp(rec.data, want.data(), rec.len) != 0)
        bench::die(bench::fmt("batch %d came back different or out of order", got));
      free(rec.data);
      if (ws_spool_done(s, rec.seq) != 0) bench::die("done: " + std::string(strerror(errno)));
      ++got;
    }
  }));
  if (got != r.count) bench::die(bench::fmt("%d batches of %d came back", got, r.count));
  ws_spool_stats_s st = ws_spool_stats(s);
  if (st.records != 0 || st.segments != 0) bench::die("the spool is not empty after reading everything back");
  ws_spool_close(s);
}

bool has_flag(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (std::string("--") + name == argv[i]) return true;
  return false;
}

// Every file of `dir` leaves the page cache (or, with `all`, every cache).
void drop_cache(const std::string &dir, bool all) {
  if (all) {
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "3", 1) != 1) bench::die("cannot drop the caches (--drop-caches needs root)");
    close(fd);
    return;
  }
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) bench::die("cannot list " + dir);
  while (const dirent *de = readdir(d)) {
    int fd = openat(dirfd(d), de->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  closedir(d);
}

struct startup_s {
  size_t batch_bytes;
  uint64_t records = 0, bytes = 0, segments = 0;
  std::vector<double> cold, warm, cold_scan, warm_scan;
};

// A spool of `gib` in batches of one size, opened cold and warm.
startup_s startup_pass(const std::string &dir, const size_run_s &r, double gib, int rounds, bool drop_all) {
  std::string path = dir + "/startup";
  if (system(("rm -rf '" + path + "'").c_str()) != 0) bench::die("cannot empty " + path);
  auto target = static_cast<uint64_t>(gib * 1073741824.0);
  ws_spool_s *s = ws_spool_open(path.c_str(), target + 2 * ws_spool_segment_size);
  if (s == nullptr) bench::die("cannot open the spool in " + path);
  for (int i = 0; ws_spool_stats(s).bytes < target; ++i) {
    const std::string &b = r.batches[i % DISTINCT];
    ws_spool_loss_s loss;
    if (ws_spool_append(s, b.data(), b.size(), 1, loss) != 0 || loss.events != 0)
      bench::die(std::string("append: ") + (loss.why != nullptr ? loss.why : "?"));
    if (i % 64 == 63 && ws_spool_sync(s) != 0) bench::die("sync: " + std::string(strerror(errno)));
  }
  if (ws_spool_sync(s) != 0) bench::die("sync: " + std::string(strerror(errno)));
  startup_s out;
  out.batch_bytes = r.batch_bytes;
  ws_spool_stats_s st = ws_spool_stats(s);
  out.records = st.records;
  out.bytes = st.bytes;
  out.segments = st.segments;
  ws_spool_close(s);
  auto once = [&](std::vector<double> &into) {
    into.push_back(seconds_of([&] {
      s = ws_spool_open(path.c_str(), target + 2 * ws_spool_segment_size);
    }));
    if (s == nullptr || ws_spool_stats(s).records != out.records)
      bench::die(bench::fmt("the spool opened with %llu of %llu batches",
                            static_cast<unsigned long long>(s != nullptr ? ws_spool_stats(s).records : 0),
                            static_cast<unsigned long long>(out.records)));
    ws_spool_close(s);
  };
  for (int round = 0; round < rounds; ++round) {
    drop_cache(path, drop_all);
    once(out.cold);
    once(out.warm);
  }
  // An open writes no index, so the spool stays without them.
  if (system(("rm -f '" + path + "'/*.idx").c_str()) != 0) bench::die("cannot delete the indexes in " + path);
  for (int round = 0; round < rounds; ++round) {
    drop_cache(path, drop_all);
    once(out.cold_scan);
    once(out.warm_scan);
  }
  if (system(("rm -rf '" + path + "'").c_str()) != 0) bench::die("cannot empty " + path);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = arg(argc, argv, "dir", "spool-bench");
  double mb = atof(arg(argc, argv, "mb", "16").c_str());
  int rounds = std::max(1, atoi(arg(argc, argv, "rounds", "9").c_str()));
  std::string sizes = arg(argc, argv, "batch-kib", "64,1024");
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) bench::die("cannot make " + dir);
  fake::reset();
  ws_spool_segment_size = static_cast<uint64_t>(atof(arg(argc, argv, "segment-mib", "4").c_str()) * 1048576);

  std::vector<size_run_s> runs;
  for (size_t at = 0; at < sizes.size();) {
    size_t comma = std::min(sizes.find(',', at), sizes.size());
    size_run_s r;
    r.batch_bytes = static_cast<size_t>(atof(sizes.substr(at, comma - at).c_str()) * 1024);
    r.count = std::max(SYNC_GROUP, static_cast<int>(mb * 1048576 / static_cast<double>(r.batch_bytes)));
    for (int v = 0; v < DISTINCT; ++v) r.batches.push_back(make_batch(r.batch_bytes, v));
    runs.push_back(std::move(r));
    at = comma + 1;
  }

  for (int round = 0; round < rounds; ++round)
    for (auto &r : runs) {
      r.ref_each.push_back(disk_pass(dir, r, 1));
      spool_pass(dir, r, 1, r.spool_each);
      r.ref_group.push_back(disk_pass(dir, r, SYNC_GROUP));
      spool_pass(dir, r, SYNC_GROUP, r.spool_group);
    }

  printf("Goal 5: batches to the spool and back, against the disk's sequential write rate (%s, %.0f MB a pass, "
         "median of %d)\n\n",
         dir.c_str(), mb, rounds);
  bench::table_s t({"batch", "what", "spool MB/s", "disk MB/s (write + fdatasync)", "spool / disk"});
  for (const auto &r : runs) {
    double bytes = 0;
    for (int i = 0; i < r.count; ++i) bytes += static_cast<double>(r.batches[i % DISTINCT].size());
    double mbytes = bytes / 1e6;
    std::string size = r.batch_bytes >= 1048576 ? bench::fmt("%.0f MiB", r.batch_bytes / 1048576.0)
                                                : bench::fmt("%.0f KiB", r.batch_bytes / 1024.0);
    auto row = [&](const char *what, const std::vector<double> &spool, const std::vector<double> &disk) {
      double a = mbytes / median(spool), b = mbytes / median(disk);
      t.add({size, what, bench::fmt("%.1f", a), bench::fmt("%.1f", b), bench::fmt("%.2f", a / b)});
    };
    row("in, a sync per batch", r.spool_each, r.ref_each);
    row("in, a sync per 16 batches", r.spool_group, r.ref_group);
    row("back out: take + done, a durable mark per batch", r.read_back, r.ref_each);
  }
  t.print();
  printf("\nEvery batch came back whole and in order (%zu sizes, %d rounds).\n", runs.size(), rounds);

  double gib = atof(arg(argc, argv, "startup-gib", "4").c_str());
  int startup_rounds = std::max(1, atoi(arg(argc, argv, "startup-rounds", "3").c_str()));
  bool drop_all = has_flag(argc, argv, "drop-caches");
  if (gib <= 0) return 0;
  std::vector<startup_s> starts;
  for (const auto &r : runs) starts.push_back(startup_pass(dir, r, gib, startup_rounds, drop_all));
  printf("\nStart-up: ws_spool_open of a full spool (%s cold: %s; median of %d)\n\n",
         bench::fmt("%.3g GiB", gib).c_str(), drop_all ? "every cache dropped" : "its files' pages dropped",
         startup_rounds);
  bench::table_s u({"batch", "batches", "segments", "bytes waiting", "cold ms", "warm ms",
                    "without indexes: cold ms", "warm ms"});
  for (const auto &st : starts) {
    std::string size = st.batch_bytes >= 1048576 ? bench::fmt("%.0f MiB", st.batch_bytes / 1048576.0)
                                                 : bench::fmt("%.0f KiB", st.batch_bytes / 1024.0);
    u.add({size, bench::fmt("%llu", static_cast<unsigned long long>(st.records)),
           bench::fmt("%llu", static_cast<unsigned long long>(st.segments)),
           bench::fmt("%.2f GiB", static_cast<double>(st.bytes) / 1073741824.0),
           bench::fmt("%.1f", median(st.cold) * 1e3), bench::fmt("%.1f", median(st.warm) * 1e3),
           bench::fmt("%.1f", median(st.cold_scan) * 1e3), bench::fmt("%.1f", median(st.warm_scan) * 1e3)});
  }
  u.print();
  return 0;
}
