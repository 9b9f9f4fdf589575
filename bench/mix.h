// The value lists of the benchmarks: a realistic mix of what a busy host's
// read plug-ins dispatch (cpu, memory, load, interface, df, and process
// values in the styles of the daemon's processes plug-in and of taskwatch),
// shared by the load generator inside the daemon and by the micro-benchmarks
// so that both measure the same names, types and values.
#pragma once

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace mix {

enum class kind_e { gauge, derive };

// One identifier of the mix and the shape of its type in types.db.
struct entry_s {
  std::string host, plugin, plugin_instance, type, type_instance;
  kind_e kind;
  int values;  // data sources: 1, 2 (rx/tx, user/syst, ...) or 3 (load)
};

inline const char *const cpu_states[] = {"user", "system", "idle", "wait", "nice", "interrupt", "softirq", "steal"};
inline const char *const memory_kinds[] = {"used", "buffered", "cached", "free", "slab_recl", "slab_unrecl"};
inline const char *const interfaces[] = {"lo", "eth0", "eth1", "bond0", "docker0", "veth3f2a9c1", "wg0", "ens5"};
inline const char *const if_types[] = {"if_octets", "if_packets", "if_errors", "if_dropped"};
inline const char *const filesystems[] = {"root", "boot", "boot-efi", "var", "var-log", "home",
                                          "tmp", "srv", "opt", "var-lib-docker", "data", "backup"};
inline const char *const df_kinds[] = {"used", "free", "reserved"};
inline const char *const programs[] = {"nginx", "postgres", "java", "sshd", "systemd-journal", "kworker/3:1",
                                       "python3", "node", "containerd", "Web Content", "redis-server", "chronyd"};
inline const char *const users[] = {"root", "www-data", "postgres", "app", "systemd-journal"};

// Per host: 16 CPUs, 6 memory figures, load, 8 interfaces, 12 file systems,
// 40 processes as the processes plug-in names them and 160 as taskwatch does:
// 1643 value lists. Hosts are added until `count` lists are reached.
inline std::vector<entry_s> make(size_t count) {
  std::vector<entry_s> out;
  out.reserve(count);
  auto add = [&](const std::string &host, const char *plugin, std::string pi, const char *type, std::string ti,
                 kind_e kind, int values) {
    if (out.size() < count) out.push_back({host, plugin, std::move(pi), type, std::move(ti), kind, values});
  };
  for (int h = 0; out.size() < count; ++h) {
    char host[64];
    snprintf(host, sizeof(host), "web-%02d.example.net", h);
    for (int cpu = 0; cpu < 16; ++cpu)
      for (const char *state : cpu_states) add(host, "cpu", std::to_string(cpu), "cpu", state, kind_e::derive, 1);
    for (const char *m : memory_kinds) add(host, "memory", "", "memory", m, kind_e::gauge, 1);
    add(host, "load", "", "load", "", kind_e::gauge, 3);
    for (const char *i : interfaces)
      for (const char *t : if_types) add(host, "interface", i, t, "", kind_e::derive, 2);
    for (const char *fs : filesystems)
      for (const char *k : df_kinds) add(host, "df", fs, "df_complex", k, kind_e::gauge, 1);
    for (int p = 0; p < 40; ++p) {
      std::string name = std::string(programs[p % std::size(programs)]) + "-" + std::to_string(p);
      add(host, "processes", name, "ps_rss", "", kind_e::gauge, 1);
      add(host, "processes", name, "ps_cputime", "", kind_e::derive, 2);
      add(host, "processes", name, "ps_disk_octets", "", kind_e::derive, 2);
      add(host, "processes", name, "ps_count", "", kind_e::gauge, 2);
    }
    for (int p = 0; p < 160; ++p) {
      std::string inst = std::to_string(1000 + 37 * p) + " " + users[p % std::size(users)] + " " +
                         programs[p % std::size(programs)];
      add(host, "taskwatch", inst, "uptime", "uptime", kind_e::gauge, 1);
      add(host, "taskwatch", inst, "cpu", "cpu.user_time", kind_e::derive, 1);
      add(host, "taskwatch", inst, "cpu", "cpu.kernel_time", kind_e::derive, 1);
      add(host, "taskwatch", inst, "percent", "cpu.percent", kind_e::gauge, 1);
      add(host, "taskwatch", inst, "memory", "memory.vmem_data_kb", kind_e::gauge, 1);
      add(host, "taskwatch", inst, "memory", "memory.rss_kb", kind_e::gauge, 1);
      add(host, "taskwatch", inst, "percent", "memory.percent", kind_e::gauge, 1);
      add(host, "taskwatch", inst, "count", "thread_count", kind_e::gauge, 1);
    }
  }
  return out;
}

// The data-source names of a type of the mix, as types.db gives them.
inline std::vector<std::string> ds_names(const entry_s &e) {
  if (e.type == "load") return {"shortterm", "midterm", "longterm"};
  if (e.type.rfind("if_", 0) == 0) return {"rx", "tx"};
  if (e.type == "ps_cputime") return {"user", "syst"};
  if (e.type == "ps_disk_octets") return {"read", "write"};
  if (e.type == "ps_count") return {"processes", "threads"};
  return {"value"};
}

// The value of data source `ds` of entry `i` at read `read`: gauges move
// around with a fraction, derives grow, so that every rate is finite.
inline value_t value(size_t i, int ds, long read, kind_e kind) {
  value_t v;
  double base = static_cast<double>((i * 7919 + static_cast<size_t>(ds) * 104729) % 90000);
  if (kind == kind_e::gauge)
    v.gauge = (base + static_cast<double>(read % 97) * 0.37) / 1000.0 + 0.125;
  else
    v.derive = static_cast<derive_t>(base) * 1000 + read * static_cast<derive_t>(17 + (i % 1000));
  return v;
}

inline void copy(char (&dst)[DATA_MAX_NAME_LEN], const std::string &src) {
  snprintf(dst, sizeof(dst), "%s", src.c_str());
}

}  // namespace mix
