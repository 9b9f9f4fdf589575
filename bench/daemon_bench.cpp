// Goal 2: the CPU time a writer adds to the real collectd daemon. The load
// generator (bench_load) dispatches the benchmark mix; the daemon runs with
// no writer, with write_vorlan, and with its own write_http (Format JSON,
// StoreRates true, default and 1 MiB buffers), each delivering to the
// counting collector on loopback. The daemon's CPU time from the end of the
// warm-up to its exit (the last batches go out at shutdown) is put on the
// measured value lists; every value must have reached the collector.
//
//   daemon_bench --load-plugin bench_load.so --write-vorlan write_vorlan.so
//                --collector bench-count-collector --work DIR
//                [--values N] [--reads N] [--interval S] [--rounds N]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"

using namespace bench;

namespace {

// Runs the real daemon once per writer configuration and round, and compares the CPU time each
// writer adds. One counting collector is started first and serves every run on the port it reports
// in its ready file. Each run_once gets its own directory. It resets the collector's counts, then
// starts the daemon with bench_load and the writer's block. It waits for the load generator's done
// file, stops the daemon with SIGTERM, and turns the CPU time since the start file into
// microseconds per 100,000 measured lists. main rotates the writer order each round, takes the
// median per writer, prints the table and the goal ratios, and exits 1 if any value went missing.
struct options_s {
  std::string load_plugin, write_vorlan, collector, work;
  std::string daemon = "/usr/sbin/collectd", daemon_plugins = "/usr/lib/collectd";
  int values = 10000, reads = 30, rounds = 3;
  double interval = 0.5;
};

// skips_first_rates makes run_once subtract the load generator's first_read_rate_values from the
// values it expects; plugin "" means the daemon loads no writer and delivery is not checked.
struct writer_s {
  std::string name;  // as printed
  std::string plugin;  // .so of the daemon's plug-in directory, or ""
  std::string block;  // with @PORT@
  bool skips_first_rates;  // no event for a rate that is not known yet
};

struct result_s {
  double us_per_100k = 0;
  long expected = 0, delivered = 0, requests = 0, bytes = 0, unreadable = 0;
};

// Replaces every "@PORT@" (6 characters), not just the first.
std::string replace_port(std::string text, int port) {
  for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// Blanks the JSON punctuation so the reply becomes words separated by spaces before field looks up
// `what`; a reply without that name gives -1.
long collector_values(int port, const char *what) {
  auto body = http("GET", port, "/count");
  if (!body) die("the counting collector does not answer");
  std::string text = *body;
  for (char &c : text)
    if (c == '{' || c == '}' || c == ',' || c == ':' || c == '"') c = ' ';
  return field(text, what).value_or(-1);
}

result_s run_once(const options_s &o, const writer_s &w, int port, int serial) {
  std::string dir = make_dir(o.work, "run-" + std::to_string(serial));
  std::string state = make_dir(dir, "state");
  daemon_conf_s conf;
  conf.daemon = o.daemon;
  conf.dir = dir;
  conf.interval = o.interval;
  conf.plugins = {o.load_plugin};
  if (!w.plugin.empty()) conf.plugins.push_back(w.plugin);
  conf.body = replace_port(w.block, port) + "LoadPlugin bench_load\n<Plugin bench_load>\n" +
              fmt("  ValuesPerRead %d\n  Reads %d\n  WarmupReads 1\n", o.values, o.reads) + "  StateDir \"" + state +
              "\"\n</Plugin>\n";
  // The collector is shared by all runs, so its counts must go back to zero before this daemon
  // starts or delivery would include earlier runs.
  if (!http("POST", port, "/reset")) die("the counting collector does not answer");

  child_s d;
  start_daemon(d, conf);
  // Every read takes well below the interval; the limit only stops a hang.
  ms limit(static_cast<long>((o.reads + 20) * o.interval * 1000 * 4 + 30000));
  bool done = wait_until([&] { return !read_file(state + "/done").empty() || !d.running(); }, limit);
  // A daemon that exited before writing the done file has failed, even though the wait ended.
  if (!done || !d.running()) die(w.name + ": the daemon did not finish its reads; see " + dir + "/daemon.log");
  long total_cpu = d.stop(SIGTERM, ms(60000));
  auto start_cpu = field(read_file(state + "/start"), "start_cpu_us");
  std::string counts = read_file(state + "/done");
  auto lists = field(counts, "measured_lists"), measured = field(counts, "measured_values"),
       warmup = field(counts, "warmup_values"), first_rates = field(counts, "first_read_rate_values");
  if (!start_cpu || !lists || !measured || !warmup || !first_rates) die(w.name + ": the load generator's files are incomplete in " + state);

  result_s r;
  // Worked example: total 2,500,000 us minus start 500,000 us over 300,000 lists gives 666,666.7
  // us per 100k lists, printed later as 666.7 ms.
  r.us_per_100k = static_cast<double>(total_cpu - *start_cpu) / static_cast<double>(*lists) * 100000.0;
  if (!w.plugin.empty()) {
    // The warm-up values are sent too, so they count toward delivery even though they are outside
    // the CPU measurement.
    r.expected = *measured + *warmup - (w.skips_first_rates ? *first_rates : 0);
    // The last batch leaves at shutdown; the collector may still be reading it.
    wait_until([&] { return collector_values(port, "values") >= r.expected; }, ms(10000));
    r.delivered = collector_values(port, "values");
    r.requests = collector_values(port, "requests");
    r.bytes = collector_values(port, "bytes");
    r.unreadable = collector_values(port, "unreadable");
  }
  return r;
}

// Takes the vector by value so the caller's order is kept; for an even count it picks the upper of
// the two middle values, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
    else if (a == "--write-vorlan") o.write_vorlan = next();
    else if (a == "--collector") o.collector = next();
    else if (a == "--work") o.work = next();
    else if (a == "--daemon") o.daemon = next();
    else if (a == "--daemon-plugins") o.daemon_plugins = next();
    else if (a == "--values") o.values = std::stoi(next());
    else if (a == "--reads") o.reads = std::stoi(next());
    else if (a == "--interval") o.interval = std::stod(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else die("unknown option " + a);
  }
  if (o.load_plugin.empty() || o.write_vorlan.empty() || o.collector.empty() || o.work.empty())
    die("usage: daemon_bench --load-plugin SO --write-vorlan SO --collector PROGRAM --work DIR [--values N] "
        "[--reads N] [--interval S] [--rounds N]");
  make_dir(o.work, "");

  // write_http is taken from the daemon's own plug-in directory, not from this build.
  std::string write_http = o.daemon_plugins + "/write_http.so";
  const std::string http_block =
      "LoadPlugin write_http\n<Plugin write_http>\n  <Node \"bench\">\n    URL \"http://127.0.0.1:@PORT@/write_http\"\n"
      "    Format \"JSON\"\n    StoreRates true\n@BUFFER@  </Node>\n</Plugin>\n";
  // Substitutes the 8-character "@BUFFER@" marker with a whole config line, or with nothing for
  // the default buffer.
  auto http_with = [&](const std::string &buffer_line) {
    std::string b = http_block;
    b.replace(b.find("@BUFFER@"), 8, buffer_line);
    return b;
  };
  // The order is fixed: the goal lines below read cost[1] as write_vorlan, cost[2] and cost[3] as
  // the two write_http buffers, and cost[4] as compressed write_vorlan, all against cost[0] with
  // no writer.
  const std::vector<writer_s> writers = {
      {"no writer", "", "", false},
      {"write_vorlan (defaults: 1 MiB buffer, StoreRates true)", o.write_vorlan,
       "LoadPlugin write_vorlan\n<Plugin write_vorlan>\n  Server \"127.0.0.1\"\n  Port \"@PORT@\"\n"
       "  Token \"bench\"\n  SSL false\n  ReportStats false\n</Plugin>\n",
       true},
      {"write_http, Format JSON, StoreRates true, default buffer", write_http, http_with(""), false},
      {"write_http, Format JSON, StoreRates true, BufferSize 1 MiB", write_http, http_with("    BufferSize 1048576\n"),
       false},
      {"write_vorlan, Compress true (libdeflate level 1)", o.write_vorlan,
       "LoadPlugin write_vorlan\n<Plugin write_vorlan>\n  Server \"127.0.0.1\"\n  Port \"@PORT@\"\n"
       "  Token \"bench\"\n  SSL false\n  ReportStats false\n  Compress true\n</Plugin>\n",
       true},
  };

  child_s collector;
  std::string ready = o.work + "/collector.port";
  // Without --port the collector binds any free port and writes it through a rename, so a
  // non-empty ready file already holds the whole number.
  collector.start({o.collector, "--ready-file", ready}, o.work + "/collector.log");
  if (!wait_until([&] { return !read_file(ready).empty(); }, ms(10000))) die("the counting collector did not start");
  int port = std::stoi(read_file(ready));

  // Rounds of all of them, each round in another order, so that a busy moment
  // of the machine does not land on one of them only.
  std::map<size_t, std::vector<result_s>> results;
  int serial = 0;
  for (int round = 0; round < o.rounds; ++round)
    for (size_t k = 0; k < writers.size(); ++k) {
      // With 5 writers, round 0 runs 0,1,2,3,4, round 1 runs 1,2,3,4,0, and so on.
      size_t w = (k + static_cast<size_t>(round)) % writers.size();
      results[w].push_back(run_once(o, writers[w], port, serial++));
      fprintf(stderr, "daemon_bench: round %d, %s: %.1f ms CPU per 100k lists\n", round + 1, writers[w].name.c_str(),
              results[w].back().us_per_100k / 1000);
    }
  collector.stop(SIGTERM, ms(5000));

  std::vector<double> cost(writers.size()), lowest(writers.size()), highest(writers.size());
  for (size_t w = 0; w < writers.size(); ++w) {
    std::vector<double> v;
    for (const auto &r : results[w]) v.push_back(r.us_per_100k);
    cost[w] = median(v);
    lowest[w] = *std::min_element(v.begin(), v.end());
    highest[w] = *std::max_element(v.begin(), v.end());
  }
  printf("Goal 2: CPU time of the real daemon per 100,000 value lists (%d per read, %d measured reads; median of %d "
         "runs)\n\n",
         o.values, o.reads, o.rounds);
  table_s t({"Daemon", "CPU ms / 100k lists", "runs: lowest - highest", "added over no writer", "added / list", "values delivered (last run)",
             "requests", "MB sent"});
  bool all_delivered = true;
  for (size_t w = 0; w < writers.size(); ++w) {
    // Delivery columns show only the last run; the loop below still flags a shortfall in any run.
    const result_s &last = results[w].back();
    std::string delivered = "-", requests = "-", mb = "-";
    if (!writers[w].plugin.empty()) {
      delivered = fmt("%ld of %ld", last.delivered, last.expected);
      for (const auto &r : results[w])
        if (r.delivered != r.expected || r.unreadable != 0) {
          delivered += " (MISSING in a run)";
          all_delivered = false;
        }
      requests = std::to_string(last.requests);
      mb = fmt("%.1f", static_cast<double>(last.bytes) / 1e6);
    }
    // Dividing microseconds per 100k lists by 100000 gives microseconds per list, e.g. 666,666.7
    // becomes 6.67 us.
    t.add({writers[w].name, fmt("%.1f", cost[w] / 1000), fmt("%.0f - %.0f", lowest[w] / 1000, highest[w] / 1000), w == 0 ? "-" : fmt("%.1f ms", (cost[w] - cost[0]) / 1000),
           w == 0 ? fmt("%.2f us (the daemon)", cost[0] / 100000) : fmt("%.2f us", (cost[w] - cost[0]) / 100000),
           delivered, requests, mb});
  }
  t.print();
  double vorlan = cost[1] - cost[0], http_default = cost[2] - cost[0], http_1m = cost[3] - cost[0];
  // Both goals compare the added CPU over no writer, not the totals.
  bool quarter = vorlan <= 0.25 * http_default, below = vorlan < http_1m;
  printf("\nwrite_vorlan adds %.2f x what write_http adds with its default buffer (goal: at most 0.25): %s\n",
         vorlan / http_default, quarter ? "MET" : "MISSED");
  printf("write_vorlan adds %.2f x what write_http adds with a 1 MiB buffer (goal: below 1): %s\n", vorlan / http_1m,
         below ? "MET" : "MISSED");
  printf("Compression adds %.1f ms per 100,000 value lists and sends %.2f x the bytes\n", (cost[4] - cost[1]) / 1000,
         static_cast<double>(results[4].back().bytes) / static_cast<double>(std::max<long>(results[1].back().bytes, 1)));
  printf("Every value delivered: %s\n", all_delivered ? "yes" : "NO");
  // Only delivery decides the exit status; a MISSED CPU goal still returns 0.
  return all_delivered ? 0 : 1;
}
