// taskwatch: a collectd read plug-in for Linux. Every read walks /proc,
// counts the processes by scheduler state, samples each process whose name
// passes the whitelist and blacklist (CPU times, age, CPU percentage over its
// life, memory sizes and share of total memory, threads and, when switched
// on, I/O counters), dispatches each figure as a value of its own, and ends
// with seven process counts.
//
// This unit owns the plug-in state, its registration, the configuration
// keys (case does not matter) WhiteList and BlackList (extended regular
// expressions, any number of each), ReadIO and MatchCommandLine (booleans),
// the filter lists and the shutdown that releases them. It calls only the daemon and libc;
// the read callback is in scan.cpp.

#include "taskwatch.h"

extern "C" {
#include "utils/common/common.h"
}

#include <cstdlib>
#include <cstring>

namespace taskwatch {

pm_list_t *whitlelist_head = nullptr;
pm_list_t *blacklist_head = nullptr;
bool should_read_io = false;
bool should_match_cmdline = false;
uint64_t total_mem_kb = 0;
bool pm_owners_checked = false;
char pm_proc_root[PATH_MAX] = "/proc";

namespace {

int add_to_list(const char *string, int whitelist) noexcept {
  auto *wl = static_cast<pm_list_t *>(calloc(1, sizeof(pm_list_t)));
  if (wl == nullptr) {
    plugin_log(LOG_ERR, "taskwatch plugin: add_to_list: malloc failed.");
    return -1;
  }
  if (regcomp(&wl->preg, string, REG_EXTENDED | REG_NOSUB) != 0) {
    plugin_log(LOG_ERR, "taskwatch plugin: add_to_list: regex compile failed.");
    free(wl);
    return -1;
  }
  pm_list_t *&head = whitelist != 0 ? whitlelist_head : blacklist_head;
  wl->next = head;  // pushed at the head: a list runs in reverse file order
  head = wl;
  return 0;
}

bool pm_list_matches(const pm_list_t *list, const char *string) noexcept {
  for (const pm_list_t *node = list; node != nullptr; node = node->next)
    if (regexec(&node->preg, string, 0, nullptr, 0) == 0) return true;
  return false;
}

void pm_free_list(pm_list_t *head) noexcept {
  while (head != nullptr) {
    pm_list_t *next = head->next;
    regfree(&head->preg);
    free(head);
    head = next;
  }
}

}  // namespace

// An empty whitelist lets everything through; an empty blacklist nothing.
int is_whitelisted(const char *string) noexcept {
  return whitlelist_head == nullptr || pm_list_matches(whitlelist_head, string) ? 1 : 0;
}

int is_blacklisted(const char *string) noexcept { return pm_list_matches(blacklist_head, string) ? 1 : 0; }

// --- Callbacks, as the daemon calls them ----------------------------------------

int pm_config(oconfig_item_t *ci) noexcept {
  for (int i = 0; i < ci->children_num; ++i) {
    oconfig_item_t *child = ci->children + i;
    const char *key = child->key;
    if (strcasecmp(key, "whitelist") == 0 || strcasecmp(key, "blacklist") == 0) {
      char *pattern = nullptr;
      int status = cf_util_get_string(child, &pattern);
      if (status == 0 && pattern != nullptr) status = add_to_list(pattern, strcasecmp(key, "whitelist") == 0);
      else status = -1;
      free(pattern);  // compiled, the text is not kept
      if (status != 0) {
        plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
        return -1;
      }
    } else if (strcasecmp(key, "readio") == 0 || strcasecmp(key, "matchcommandline") == 0) {
      bool *flag = strcasecmp(key, "readio") == 0 ? &should_read_io : &should_match_cmdline;
      if (cf_util_get_boolean(child, flag) != 0) {
        plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
        return -1;
      }
    } else {
      plugin_log(LOG_WARNING, "taskwatch plugin: Ignored config `%s'.", key);
    }
  }
  return 0;
}

int pm_shutdown(void) noexcept {
  pm_free_list(blacklist_head);
  blacklist_head = nullptr;
  pm_free_list(whitlelist_head);
  whitlelist_head = nullptr;
  pm_failures_reset();
  pm_owners_checked = false;
  return 0;
}

}  // namespace taskwatch

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  plugin_register_complex_config("taskwatch", taskwatch::pm_config);
  plugin_register_read("taskwatch", taskwatch::pm_read);
  plugin_register_shutdown("taskwatch", taskwatch::pm_shutdown);
}
