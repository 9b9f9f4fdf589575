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
  int status = fake::daemon().complex_config.at(0).second(ci);
  if (status != 0) {
    if (fake::messages(LOG_ERR).empty()) config_fail("block refused without an error message", ci);
  } else {
    // Taken: every pattern is compiled into its list, and every other key
    // was warned about.
    size_t white = 0, black = 0, unknown = 0;
    for (int i = 0; i < ci->children_num; ++i) {
      const char *key = ci->children[i].key;
      if (strcasecmp(key, "whitelist") == 0) ++white;
      else if (strcasecmp(key, "blacklist") == 0) ++black;
      else if (strcasecmp(key, "readio") != 0 && strcasecmp(key, "matchcommandline") != 0) ++unknown;
    }
    if (list_length(whitlelist_head) != white || list_length(blacklist_head) != black)
      config_fail("a pattern is missing from its list", ci);
    if (fake::messages(LOG_WARNING).size() != unknown) config_fail("unknown keys and warnings differ", ci);
  }
  fake::reset();  // the shutdown callback releases the lists
}
