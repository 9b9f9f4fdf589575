// bench_load: the load generator of the daemon benchmark, a collectd read
// plug-in. Each read dispatches ValuesPerRead value lists of the benchmark
// mix (bench/mix.h), so that the daemon's CPU time can be put on the writers
// it feeds. A write callback of its own counts the lists that came through
// the write threads (it runs after every other writer, being registered
// last), which tells the benchmark when the run is over.
//
// A run: WarmupReads reads (so that every derive has a rate), then, once all
// of them went through the writers, the daemon's CPU time so far goes to
// <StateDir>/start and Reads measured reads follow; once every list of them
// went through the writers, <StateDir>/done holds the counts.
//
// Watch mode, for the benchmark of a read plug-in of the daemon's own
// (ValuesPerRead 0): WatchPlugin and WatchType (and WatchTypeInstance, where
// the type alone is not once per read) name a value list that the plug-in
// dispatches once per read, and <StateDir>/watch holds how many came.
//
// Configuration keys: ValuesPerRead, Reads, WarmupReads, StateDir,
// WatchPlugin, WatchType, WatchTypeInstance.
extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
}

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mix.h"

namespace {

enum class phase_e { warmup, drain, measure, finished };

struct load_s {
  int values_per_read = 10000;
  int reads = 30;
  int warmup_reads = 1;
  std::string state_dir, watch_plugin, watch_type, watch_type_instance;

  std::vector<mix::entry_s> entries;
  std::vector<value_list_t> lists;  // identifiers written once
  std::vector<std::vector<value_t>> values;

  std::atomic<phase_e> phase{phase_e::warmup};
  int reads_done = 0, measured_done = 0;  // read thread only
  long warmup_values = 0, first_read_rate_values = 0, measured_values = 0;
  std::atomic<long> dispatched{0}, written{0}, watched{0};
  std::atomic<bool> done_written{false};
};
load_s *load = nullptr;

bool write_state(const std::string &name, const std::string &text) {
  std::string path = load->state_dir + "/" + name, tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  fputs(text.c_str(), f);
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

long cpu_us_so_far() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);  // every thread of the daemon
  return ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec;
}

// One read's worth of the mix; returns the values (data sources) sent.
long dispatch_read() {
  long read = load->reads_done + 1, sent = 0;
  for (size_t i = 0; i < load->lists.size(); ++i) {
    const auto &e = load->entries[i];
    auto &vals = load->values[i];
    for (int d = 0; d < e.values; ++d) vals[static_cast<size_t>(d)] = mix::value(i, d, read, e.kind);
    value_list_t &vl = load->lists[i];
    vl.values = vals.data();
    vl.values_len = vals.size();
    load->dispatched.fetch_add(1);
    plugin_dispatch_values(&vl);
    sent += e.values;
  }
  ++load->reads_done;
  return sent;
}

void write_done() {
  if (load->done_written.exchange(true)) return;
  std::string text = "measured_lists " + std::to_string(static_cast<long>(load->lists.size()) * load->reads) +
                     "\nmeasured_values " + std::to_string(load->measured_values) + "\nwarmup_lists " +
                     std::to_string(static_cast<long>(load->lists.size()) * load->warmup_reads) + "\nwarmup_values " +
                     std::to_string(load->warmup_values) + "\nfirst_read_rate_values " +
                     std::to_string(load->first_read_rate_values) + "\n";
  if (!write_state("done", text)) ERROR("bench_load plugin: cannot write %s/done", load->state_dir.c_str());
}

int load_read(void) {
  if (load->lists.empty()) return 0;  // watch mode
  switch (load->phase.load()) {
    case phase_e::warmup: {
      long sent = dispatch_read();
      if (load->reads_done == 1)
        for (const auto &e : load->entries)
          if (e.kind != mix::kind_e::gauge) load->first_read_rate_values += e.values;
      load->warmup_values += sent;
      if (load->reads_done >= load->warmup_reads) load->phase = phase_e::drain;
      return 0;
    }
    case phase_e::drain:
      // The warm-up's lists must be through the writers before the clock
      // starts; until then this read sends nothing.
      if (load->written.load() != load->dispatched.load()) return 0;
      if (!write_state("start", "start_cpu_us " + std::to_string(cpu_us_so_far()) + "\n")) {
        ERROR("bench_load plugin: cannot write %s/start", load->state_dir.c_str());
        return -1;
      }
      load->phase = phase_e::measure;
      [[fallthrough]];
    case phase_e::measure:
      load->measured_values += dispatch_read();
      if (++load->measured_done >= load->reads) {
        load->phase = phase_e::finished;
        if (load->written.load() == load->dispatched.load()) write_done();
      }
      return 0;
    case phase_e::finished:
      return 0;
  }
  return 0;
}

int load_write(const data_set_t *, const value_list_t *vl, user_data_t *) {
  if (!load->watch_plugin.empty()) {
    if (load->watch_plugin == vl->plugin && load->watch_type == vl->type &&
        (load->watch_type_instance.empty() || load->watch_type_instance == vl->type_instance)) {
      long n = load->watched.fetch_add(1) + 1;
      write_state("watch", std::to_string(n) + "\n");
    }
    return 0;
  }
  if (strncmp(vl->host, "web-", 4) != 0) return 0;  // the mix's hosts
  long n = load->written.fetch_add(1) + 1;
  if (load->phase.load() == phase_e::finished && n == load->dispatched.load()) write_done();
  return 0;
}

int load_init(void) {
  load->entries = mix::make(static_cast<size_t>(load->values_per_read));
  load->lists.resize(load->entries.size());
  load->values.resize(load->entries.size());
  for (size_t i = 0; i < load->entries.size(); ++i) {
    const auto &e = load->entries[i];
    value_list_t &vl = load->lists[i];
    vl = value_list_t{};  // time and interval: the daemon's to fill in
    mix::copy(vl.host, e.host);
    mix::copy(vl.plugin, e.plugin);
    mix::copy(vl.plugin_instance, e.plugin_instance);
    mix::copy(vl.type, e.type);
    mix::copy(vl.type_instance, e.type_instance);
    load->values[i].resize(static_cast<size_t>(e.values));
  }
  return 0;
}

int load_config(oconfig_item_t *ci) {
  for (int i = 0; i < ci->children_num; ++i) {
    oconfig_item_t *child = ci->children + i;
    int status = 0;
    char *text = nullptr;
    if (strcasecmp(child->key, "ValuesPerRead") == 0) {
      status = cf_util_get_int(child, &load->values_per_read);
    } else if (strcasecmp(child->key, "Reads") == 0) {
      status = cf_util_get_int(child, &load->reads);
    } else if (strcasecmp(child->key, "WarmupReads") == 0) {
      status = cf_util_get_int(child, &load->warmup_reads);
    } else if (strcasecmp(child->key, "StateDir") == 0 || strcasecmp(child->key, "WatchPlugin") == 0 ||
               strcasecmp(child->key, "WatchType") == 0 || strcasecmp(child->key, "WatchTypeInstance") == 0) {
      status = cf_util_get_string(child, &text);
      if (status == 0) {
        std::string &field = strcasecmp(child->key, "StateDir") == 0      ? load->state_dir
                             : strcasecmp(child->key, "WatchPlugin") == 0 ? load->watch_plugin
                             : strcasecmp(child->key, "WatchType") == 0   ? load->watch_type
                                                                          : load->watch_type_instance;
        field = text;
      }
      free(text);
    } else {
      ERROR("bench_load plugin: unknown option %s", child->key);
      return -1;
    }
    if (status != 0) return -1;
  }
  if (load->state_dir.empty() || load->values_per_read < 0 || load->reads < 1 || load->warmup_reads < 1) {
    ERROR("bench_load plugin: StateDir is needed; ValuesPerRead at least 0, Reads and WarmupReads at least 1");
    return -1;
  }
  if (load->watch_plugin.empty() != load->watch_type.empty()) {
    ERROR("bench_load plugin: WatchPlugin and WatchType go together");
    return -1;
  }
  plugin_register_write("bench_load", load_write, nullptr);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  load = new load_s;  // lives as long as the daemon
  plugin_register_complex_config("bench_load", load_config);
  plugin_register_init("bench_load", load_init);
  plugin_register_read("bench_load", load_read);
}
