// bench_feed: the steady feed of the delivery benchmarks (recovery_bench), a
// collectd read plug-in. Each read dispatches ValuesPerRead gauge value
// lists of host Host, each value the next number of a count that starts at
// 0, all stamped with the time of the read: the collector's request log
// then tells, for every number, when it was handed over and when (and how
// often) it arrived. After each read <StateDir>/fed holds how many numbers
// went out; once StopFile exists, reads dispatch nothing more.
//
// Configuration keys: Host, ValuesPerRead, StateDir, StopFile.
extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct feed_s {
  std::string host = "bench", state_dir, stop_file;
  int values_per_read = 100;
  long fed = 0;  // read thread only
  bool stopped = false;
};
feed_s *feed = nullptr;

bool write_fed(const char *extra) {
  std::string path = feed->state_dir + "/fed", tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "fed %ld\n%s", feed->fed, extra);
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int feed_read(void) {
  if (feed->stopped) return 0;
  struct stat st;
  if (!feed->stop_file.empty() && stat(feed->stop_file.c_str(), &st) == 0) {
    feed->stopped = true;
    return write_fed("stopped 1\n") ? 0 : -1;
  }
  cdtime_t now = cdtime();
  value_t v;
  value_list_t vl = VALUE_LIST_INIT;
  vl.values = &v;
  vl.values_len = 1;
  vl.time = now;
  snprintf(vl.host, sizeof(vl.host), "%s", feed->host.c_str());
  snprintf(vl.plugin, sizeof(vl.plugin), "feed");
  snprintf(vl.type, sizeof(vl.type), "gauge");
  for (int i = 0; i < feed->values_per_read; ++i) {
    // Distinct identifiers, as a host's values have; the number is the value.
    snprintf(vl.type_instance, sizeof(vl.type_instance), "v%d", i);
    v.gauge = static_cast<gauge_t>(feed->fed++);
    plugin_dispatch_values(&vl);
  }
  if (!write_fed("")) {
    ERROR("bench_feed plugin: cannot write %s/fed", feed->state_dir.c_str());
    return -1;
  }
  return 0;
}

int feed_config(oconfig_item_t *ci) {
  for (int i = 0; i < ci->children_num; ++i) {
    oconfig_item_t *child = ci->children + i;
    int status = 0;
    if (strcasecmp(child->key, "ValuesPerRead") == 0) {
      status = cf_util_get_int(child, &feed->values_per_read);
    } else if (strcasecmp(child->key, "Host") == 0 || strcasecmp(child->key, "StateDir") == 0 ||
               strcasecmp(child->key, "StopFile") == 0) {
      char *text = nullptr;
      status = cf_util_get_string(child, &text);
      if (status == 0) {
        std::string &field = strcasecmp(child->key, "Host") == 0       ? feed->host
                             : strcasecmp(child->key, "StateDir") == 0 ? feed->state_dir
                                                                       : feed->stop_file;
        field = text;
      }
      free(text);
    } else {
      ERROR("bench_feed plugin: unknown option %s", child->key);
      return -1;
    }
    if (status != 0) return -1;
  }
  if (feed->state_dir.empty() || feed->values_per_read < 1) {
    ERROR("bench_feed plugin: StateDir is needed and ValuesPerRead must be at least 1");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  feed = new feed_s;  // lives as long as the daemon
  plugin_register_complex_config("bench_feed", feed_config);
  plugin_register_read("bench_feed", feed_read);
}
