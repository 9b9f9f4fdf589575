// The values handed to the daemon: up to seventeen per monitored process
// under its "<pid> <user> <name>" instance, and the seven counts of a read.
// The instance is an identifier, which other writers make paths of and the
// daemon's unixsock answers one per line, while a process name is whatever
// its owner chose: '/' and control characters go into it as '_', and what
// was replaced travels in the value list's meta data (PM_META_SLASHES,
// PM_META_NAME). Calls the daemon's plugin_dispatch_values and meta data
// functions only; an ordinary name allocates nothing.

#include "taskwatch.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "proc_text.h"

namespace taskwatch {

namespace {

constexpr std::string_view PM_PLUGIN = "taskwatch";
// Meta data of names whose only replacements are '/', kept from read to
// read: kernel threads hold most of those ("kworker/0:1", "ksoftirqd/3")
// in a few patterns, and after a read or two sampling them allocates
// nothing. Beyond that many patterns each name gets meta data of its own.
constexpr size_t PM_META_KEPT = 32;

struct meta_free_s {
  void operator()(meta_data_t *md) const noexcept { meta_data_destroy(md); }
};
using meta_ptr_t = std::unique_ptr<meta_data_t, meta_free_s>;

struct pm_meta_s {
  uint64_t slashes;
  meta_data_t *md;
};
pm_meta_s pm_metas[PM_META_KEPT];
size_t pm_metas_kept = 0;

// The name as it goes into the plug-in instance: '/' and control characters
// (C0, DEL, and C1 as UTF-8 writes them: C2 80 to C2 9F) each become one
// '_'. Writes at most name.size() bytes to out and returns their number;
// `slashes` gets a bit for each position (below 64) that held '/', `other`
// whether anything else was replaced or a '/' stood further on.
size_t identifier_name(std::string_view name, char *out, uint64_t &slashes, bool &other) noexcept {
  slashes = 0;
  other = false;
  size_t n = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/') {
      if (n < 64) slashes |= uint64_t{1} << n;
      else other = true;
      out[n++] = '_';
    } else if (c < 0x20 || c == 0x7f) {
      other = true;
      out[n++] = '_';
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      other = true;
      out[n++] = '_';
      ++i;
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  return n;
}

// The meta data of a name whose only replacements are the '/' at the
// positions of `slashes`: one of those kept, or a new one that `owned`
// keeps when no more are kept. nullptr when it cannot be made (no memory):
// the values then go out with the instance alone.
meta_data_t *slashes_meta(uint64_t slashes, meta_ptr_t &owned) noexcept {
  for (size_t i = 0; i < pm_metas_kept; ++i)
    if (pm_metas[i].slashes == slashes) return pm_metas[i].md;
  meta_ptr_t md{meta_data_create()};
  if (!md || meta_data_add_unsigned_int(md.get(), PM_META_SLASHES, slashes) != 0) return nullptr;
  if (pm_metas_kept == PM_META_KEPT) {
    owned = std::move(md);
    return owned.get();
  }
  pm_metas[pm_metas_kept] = {slashes, md.release()};
  return pm_metas[pm_metas_kept++].md;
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
  uint64_t slashes;
  bool other;
  len += identifier_name(pd->username, process_instance + len, slashes, other);
  process_instance[len++] = ' ';
  len += identifier_name(pd->process_name, process_instance + len, slashes, other);
  pm_values_t v{std::string_view(process_instance, len)};
  // The name as it is, for writers that want it (write_vorlan's
  // process_name): as the places of its '/', which allocates nothing once
  // kept, or whole.
  meta_ptr_t owned;
  if (other) {
    owned.reset(meta_data_create());
    if (owned && meta_data_add_string(owned.get(), PM_META_NAME, pd->process_name) != 0) owned.reset();
    v.vl.meta = owned.get();
  } else if (slashes != 0) {
    v.vl.meta = slashes_meta(slashes, owned);
  }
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

void pm_dispatch_reset() noexcept {
  for (size_t i = 0; i < pm_metas_kept; ++i) meta_data_destroy(pm_metas[i].md);
  pm_metas_kept = 0;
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
