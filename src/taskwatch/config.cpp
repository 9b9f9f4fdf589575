// taskwatch: a collectd read plug-in for Linux. Every read walks /proc,
// counts the processes by scheduler state, samples each process whose name
// passes the whitelist and blacklist (CPU times, age, CPU percentage over its
// life, memory sizes and share of total memory, threads and, when switched
// on, I/O counters and open file descriptors), dispatches each figure as a
// value of its own, and ends with seven process counts. With TopCPU or
// TopMemory it samples only the busiest of the processes let through.
//
// This unit owns the plug-in state, its registration, the configuration
// keys (case does not matter) WhiteList, BlackList, CgroupWhiteList and
// CgroupBlackList (extended regular expressions without back-references,
// any number of each), ReadIO, ReadFD and MatchCommandLine (booleans),
// TopCPU and TopMemory (whole numbers), the filter lists and the shutdown
// that releases them. It calls only the daemon, libc and top.cpp's sizing;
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
pm_list_t *cgroup_whitelist_head = nullptr;
pm_list_t *cgroup_blacklist_head = nullptr;
bool should_read_fd = false;
int top_cpu = 0;
int top_memory = 0;
uint64_t total_mem_kb = 0;
bool pm_owners_checked = false;
char pm_proc_root[PATH_MAX] = "/proc";

namespace {

int add_to_list(const char *string, pm_list_t *&head) noexcept {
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
  wl->next = head;  // pushed at the head: a list runs in reverse file order
  head = wl;
  return 0;
}

// Where the pattern holds a back-reference (\1 to \9 outside a bracket
// expression), or nullptr. Extended regular expressions have none in POSIX;
// the C library takes them as an extension, and matching one may take time
// exponential in the text, which for the lists is what any local user names
// a process or a cgroup. Inside brackets a backslash is an ordinary
// character ("[\1]"), and "[:", "[." and "[=" open a class that only their
// own ":]", ".]" or "=]" closes. A pattern this misreads does not compile.
const char *find_back_reference(const char *pattern) noexcept {
  for (const char *p = pattern; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (p[1] >= '1' && p[1] <= '9') return p;
      if (p[1] == '\0') return nullptr;
      ++p;  // the escaped character, "\\" included
    } else if (*p == '[') {
      ++p;
      if (*p == '^') ++p;
      if (*p == ']') ++p;  // a "]" first is an ordinary character
      for (; *p != '\0' && *p != ']'; ++p) {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
          const char end[] = {p[1], ']', '\0'};
          const char *close = strstr(p + 2, end);
          if (close == nullptr) return nullptr;
          p = close + 1;
        }
      }
      if (*p == '\0') return nullptr;
    }
  }
  return nullptr;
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

bool pm_cgroup_passes(const char *path) noexcept {
  if (path == nullptr) return cgroup_whitelist_head == nullptr;
  return (cgroup_whitelist_head == nullptr || pm_list_matches(cgroup_whitelist_head, path)) &&
         !pm_list_matches(cgroup_blacklist_head, path);
}

// --- Callbacks, as the daemon calls them ----------------------------------------

namespace {

// The list a pattern key adds to, or nullptr for another key.
pm_list_t **list_of_key(const char *key) noexcept {
  if (strcasecmp(key, "whitelist") == 0) return &whitlelist_head;
  if (strcasecmp(key, "blacklist") == 0) return &blacklist_head;
  if (strcasecmp(key, "cgroupwhitelist") == 0) return &cgroup_whitelist_head;
  if (strcasecmp(key, "cgroupblacklist") == 0) return &cgroup_blacklist_head;
  return nullptr;
}

bool *flag_of_key(const char *key) noexcept {
  if (strcasecmp(key, "readio") == 0) return &should_read_io;
  if (strcasecmp(key, "matchcommandline") == 0) return &should_match_cmdline;
  if (strcasecmp(key, "readfd") == 0) return &should_read_fd;
  return nullptr;
}

// TopCPU and TopMemory: one whole number from 0 (off) to PM_TOP_MAX.
int get_top_count(const oconfig_item_t *child, int *out) noexcept {
  if (child->values_num != 1 || child->values[0].type != OCONFIG_TYPE_NUMBER) {
    plugin_log(LOG_ERR, "taskwatch plugin: config error for %s: it takes one number of processes", child->key);
    return -1;
  }
  double v = child->values[0].value.number;
  if (!(v >= 0 && v <= PM_TOP_MAX) || v != static_cast<double>(static_cast<int>(v))) {
    plugin_log(LOG_ERR, "taskwatch plugin: config error for %s: %g is not a whole number from 0 (off) to %d",
               child->key, v, PM_TOP_MAX);
    return -1;
  }
  *out = static_cast<int>(v);
  return 0;
}

}  // namespace

int pm_config(oconfig_item_t *ci) noexcept {
  int status = 0;
  for (int i = 0; i < ci->children_num && status == 0; ++i) {
    oconfig_item_t *child = ci->children + i;
    const char *key = child->key;
    if (pm_list_t **list = list_of_key(key)) {
      char *pattern = nullptr;
      status = cf_util_get_string(child, &pattern) == 0 && pattern != nullptr ? 0 : -1;
      const char *ref = status == 0 ? find_back_reference(pattern) : nullptr;
      if (ref != nullptr) {
        plugin_log(LOG_ERR,
                   "taskwatch plugin: config error for %s: \"%s\" holds the back-reference \\%c, which extended "
                   "regular expressions do not have (matching one may take time exponential in the text)",
                   key, pattern, ref[1]);
        status = -1;
      } else {
        if (status == 0) status = add_to_list(pattern, *list);
        if (status != 0) plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
      }
      free(pattern);  // compiled, the text is not kept
    } else if (bool *flag = flag_of_key(key)) {
      status = cf_util_get_boolean(child, flag);
      if (status != 0) plugin_log(LOG_ERR, "taskwatch plugin: config error for %s", key);
    } else if (strcasecmp(key, "topcpu") == 0 || strcasecmp(key, "topmemory") == 0) {
      status = get_top_count(child, strcasecmp(key, "topcpu") == 0 ? &top_cpu : &top_memory);
    } else {
      plugin_log(LOG_WARNING, "taskwatch plugin: Ignored config `%s'.", key);
    }
  }
  // The tables of TopCPU and TopMemory follow what is in force, also when
  // the block ends early: the options before the error stay.
  if (pm_top_configure() != 0) status = -1;
  return status != 0 ? -1 : 0;
}

int pm_shutdown(void) noexcept {
  pm_free_list(blacklist_head);
  blacklist_head = nullptr;
  pm_free_list(whitlelist_head);
  whitlelist_head = nullptr;
  pm_free_list(cgroup_whitelist_head);
  cgroup_whitelist_head = nullptr;
  pm_free_list(cgroup_blacklist_head);
  cgroup_blacklist_head = nullptr;
  top_cpu = top_memory = 0;
  pm_top_reset();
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
