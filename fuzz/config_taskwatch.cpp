// The taskwatch half of the configuration fuzzer (see config.cpp).
#include "taskwatch/taskwatch.h"

#include "config_checks.h"
#include "fake_daemon.h"

using namespace taskwatch;

namespace {

size_t list_length(const pm_list_t *list) {
  size_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

}  // namespace

void check_taskwatch_config(oconfig_item_t *ci) {
  fake::reset();
  module_register();  // write_vorlan's is renamed in this target
  should_read_io = false;
  should_match_cmdline = false;
  should_read_fd = false;
  int status = fake::daemon().complex_config.at(0).second(ci);
  if (status != 0) {
    if (fake::messages(LOG_ERR).empty()) config_fail("block refused without an error message", ci);
  } else {
    // Taken: every pattern is compiled into its list, every other key
    // was warned about, and the last TopCPU and TopMemory are in force.
    size_t white = 0, black = 0, cgroup_white = 0, cgroup_black = 0, unknown = 0;
    int last_top_cpu = 0, last_top_memory = 0;
    for (int i = 0; i < ci->children_num; ++i) {
      const oconfig_item_t &child = ci->children[i];
      const char *key = child.key;
      if (strcasecmp(key, "whitelist") == 0) ++white;
      else if (strcasecmp(key, "blacklist") == 0) ++black;
      else if (strcasecmp(key, "cgroupwhitelist") == 0) ++cgroup_white;
      else if (strcasecmp(key, "cgroupblacklist") == 0) ++cgroup_black;
      else if (strcasecmp(key, "topcpu") == 0) last_top_cpu = static_cast<int>(child.values[0].value.number);
      else if (strcasecmp(key, "topmemory") == 0) last_top_memory = static_cast<int>(child.values[0].value.number);
      else if (strcasecmp(key, "readio") != 0 && strcasecmp(key, "matchcommandline") != 0 &&
               strcasecmp(key, "readfd") != 0)
        ++unknown;
    }
    if (list_length(whitlelist_head) != white || list_length(blacklist_head) != black ||
        list_length(cgroup_whitelist_head) != cgroup_white || list_length(cgroup_blacklist_head) != cgroup_black)
      config_fail("a pattern is missing from its list", ci);
    if (top_cpu != last_top_cpu || top_memory != last_top_memory || top_cpu < 0 || top_cpu > PM_TOP_MAX ||
        top_memory < 0 || top_memory > PM_TOP_MAX)
      config_fail("TopCPU or TopMemory is not the last value given", ci);
    if (fake::messages(LOG_WARNING).size() != unknown) config_fail("unknown keys and warnings differ", ci);
  }
  fake::reset();  // the shutdown callback releases the lists
}
