// The values handed to the daemon: up to seventeen per monitored process
// under its "<pid> <user> <name>" instance, and the seven counts of a read.
// The instance is an identifier, which other writers make paths of and the
// daemon's unixsock answers one per line, while a process name is whatever
// its owner chose: '/' and control characters go into it as '_'. The daemon
// writes '/' of an identifier as '_' anyway (collectd 5.12, at every
// dispatch), so only a name with control characters, which it passed as they
// were, carries that text in the value list's meta data (PM_META_NAME).
// Calls the daemon's plugin_dispatch_values and meta data functions only;
// any other name allocates nothing.

#include "taskwatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "proc_text.h"

namespace taskwatch {

namespace {

constexpr std::string_view PM_PLUGIN = "taskwatch";

struct meta_free_s {
  void operator()(meta_data_t *md) const noexcept { meta_data_destroy(md); }
};
using meta_ptr_t = std::unique_ptr<meta_data_t, meta_free_s>;

// The length of the control character at name[i]: one byte for C0 and
// DEL, two for C1 as UTF-8 writes it (C2 80 to C2 9F); 0 for anything else.
size_t control_width(std::string_view name, size_t i) noexcept {
  auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < name.size()) {
    auto next = static_cast<unsigned char>(name[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

// The name as it goes into the plug-in instance: '/' and each control
// character become one '_'. Writes at most name.size() bytes to out and
// returns their number; `controls` tells whether a control character was
// among them.
size_t identifier_name(std::string_view name, char *out, bool &controls) noexcept {
  controls = false;
  size_t n = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    size_t width = control_width(name, i);
    controls = controls || width != 0;
    out[n++] = width != 0 || name[i] == '/' ? '_' : name[i];
    if (width == 2) ++i;
  }
  return n;
}

// The meta data of a name with control characters: the name as the daemon
// passed it before they were replaced in the instance, '/' as '_' and the
// control characters as they are. nullptr when it cannot be made (no
// memory): the values then go out with the instance alone.
meta_data_t *name_meta(std::string_view name) noexcept {
  char text[PM_NAME_MAX];
  size_t len = std::min(name.size(), sizeof(text) - 1);
  for (size_t i = 0; i < len; ++i) text[i] = name[i] == '/' ? '_' : name[i];
  text[len] = '\0';
  meta_ptr_t md{meta_data_create()};
  if (!md || meta_data_add_string(md.get(), PM_META_NAME, text) != 0) return nullptr;
  return md.release();
}

// The value lists of one plug-in instance. The list starts all zero (host,
// time and interval are the daemon's to fill in) and its identifier is
// written once; each value then sets only its type, type instance and value.
struct pm_values_s {
  value_list_t vl{};
  value_t value{};
  explicit pm_values_s(std::string_view plugin_instance) noexcept {
    vl.values = &value;
    vl.values_len = 1;
    copy_field(vl.plugin, PM_PLUGIN);
    copy_field(vl.plugin_instance, plugin_instance);
  }
  pm_values_s(const pm_values_s &) = delete;
  pm_values_s &operator=(const pm_values_s &) = delete;
};
using pm_values_t = pm_values_s;

// The one way a value reaches the daemon. Type and type instance are
// literals, copied with their terminator in lengths known when this
// compiles. The daemon copies the list; the result of the dispatch is not
// examined.
template <size_t TI, size_t T>
void submit_value(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], value_t value) noexcept {
  static_assert(TI <= sizeof(v.vl.type_instance) && T <= sizeof(v.vl.type));
  memcpy(v.vl.type, type, T);
  memcpy(v.vl.type_instance, type_instance, TI);
  v.value = value;
  plugin_dispatch_values(&v.vl);
}

template <size_t TI, size_t T>
void submit_gauge(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], gauge_t g) noexcept {
  value_t value;
  value.gauge = g;
  submit_value(v, type_instance, type, value);
}

template <size_t TI, size_t T>
void submit_derive(pm_values_t &v, const char (&type_instance)[TI], const char (&type)[T], derive_t d) noexcept {
  value_t value;
  value.derive = d;
  submit_value(v, type_instance, type, value);
}

}  // namespace

// The plug-in instance is "<pid> <user> <name>": 15 + 1 + 31 + 1 + 79
// characters fit its 127, so nothing is ever cut. The age and the CPU times
// always go out; cpu.percent whenever the age is not 0; every other figure
// only when it is not 0 (NaN is not 0).
void pm_submit_process_data(const process_data_t *pd) noexcept {
  static_assert(PM_PID_MAX + PM_USER_MAX + PM_NAME_MAX - 1 <= DATA_MAX_NAME_LEN);
  char process_instance[DATA_MAX_NAME_LEN];
  size_t len = strlen(pd->pid);
  memcpy(process_instance, pd->pid, len);
  process_instance[len++] = ' ';
  // The user database's names are the administrator's: what they would
  // replace is replaced and not carried.
  bool controls;
  len += identifier_name(pd->username, process_instance + len, controls);
  process_instance[len++] = ' ';
  len += identifier_name(pd->process_name, process_instance + len, controls);
  pm_values_t v{std::string_view(process_instance, len)};
  // The name as the daemon used to pass it, for writers that want it
  // (write_vorlan's process_name); rare, so its allocations do not matter.
  meta_ptr_t meta{controls ? name_meta(pd->process_name) : nullptr};
  v.vl.meta = meta.get();
  submit_gauge(v, "uptime", "uptime", pd->uptime);
  submit_derive(v, "cpu.user_time", "cpu", pd->utime);
  submit_derive(v, "cpu.kernel_time", "cpu", pd->stime);
  if (pd->uptime != 0) submit_gauge(v, "cpu.percent", "percent", pd->cpu_percent);
  if (pd->vmdata != 0) submit_gauge(v, "memory.vmem_data_kb", "memory", pd->vmdata);
  if (pd->vmcode != 0) submit_gauge(v, "memory.vmem_code_kb", "memory", pd->vmcode);
  if (pd->vmrss != 0) submit_gauge(v, "memory.rss_kb", "memory", pd->vmrss);
  if (pd->mem_percent != 0) submit_gauge(v, "memory.percent", "percent", pd->mem_percent);
  if (should_read_io) {
    if (pd->rchar != 0) submit_derive(v, "io.read_char", "total_bytes", pd->rchar);
    if (pd->wchar != 0) submit_derive(v, "io.write_char", "total_bytes", pd->wchar);
    if (pd->syscr != 0) submit_derive(v, "io.read_syscalls", "total_operations", pd->syscr);
    if (pd->syscw != 0) submit_derive(v, "io.write_syscalls", "total_operations", pd->syscw);
    if (pd->read_bytes != 0) submit_derive(v, "io.read_bytes", "total_bytes", pd->read_bytes);
    if (pd->write_bytes != 0) submit_derive(v, "io.write_bytes", "total_bytes", pd->write_bytes);
  }
  if (pd->thread_count != 0) submit_gauge(v, "thread_count", "count", pd->thread_count);
  // The type of the daemon's own count of open files (fhcount plug-in): a
  // gauge from 0 without a top, for the count and for its limit alike.
  if (should_read_fd) {
    submit_gauge(v, "fd.open", "file_handles", pd->fd_open);
    if (pd->fd_soft_limit != 0) submit_gauge(v, "fd.soft_limit", "file_handles", pd->fd_soft_limit);
  }
}

void pm_submit_counts(const pm_counts_t &c) noexcept {
  pm_values_t counts{"NULL"};  // the four letters, not an empty field
  submit_gauge(counts, "count.monitored", "count", c.monitored_count);
  submit_gauge(counts, "count.total", "count", c.total_count);
  submit_gauge(counts, "count.state.running", "count", c.state_R);
  submit_gauge(counts, "count.state.sleeping", "count", c.state_S);
  submit_gauge(counts, "count.state.waiting", "count", c.state_D);
  submit_gauge(counts, "count.state.zombie", "count", c.state_Z);
  submit_gauge(counts, "count.state.stopped", "count", c.state_t_T);
}

}  // namespace taskwatch
