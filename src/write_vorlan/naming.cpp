// The naming rules: the dispatcher ws_transform picks, by plug-in name and
// the record's switches, the rule that names a value list and writes its
// per-metric dimensions. Rules see only the value list; they call json_text.
#include <algorithm>

#include "json_text.h"
#include "write_vorlan.h"

namespace write_vorlan {

namespace {

// A dimension pair of a rule, whose key is a literal of this file and plain
// JSON already: only the value needs escaping.
template <size_t N>
void put_rule_dim(out_t &o, const char (&key)[N], std::string_view value, bool plain = false) noexcept {
  if (o.len != 0) o.put(", ");
  o.put('"');
  o.put(std::string_view(key, N - 1));
  o.put("\": ");
  ws_put_json_field(o, {value, plain});
}

// A JSON number as written by the kernel-style CPU numbering: digits without
// a leading zero (JSON has no leading zeros), or a single 0.
bool is_json_integer(std::string_view s) noexcept {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every rule writes a NUL-terminated raw metric name (escaped later, once per
// value list) and may write a dimension text that is already valid JSON.

struct ws_naming_s {  // the two outputs of a rule, bounded by their buffers
  out_t name;
  out_t dims;
  ws_naming_s(char *dims_json, char *metric_name) noexcept
      : name{metric_name, WS_NAME_MAX - 1}, dims{dims_json, WS_DIMS_MAX - 1} {}
  ~ws_naming_s() {
    name.terminate();
    dims.terminate();
  }
};

void transform_cpu(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view cpu = ws_field_view(vl->plugin_instance);
  if (!cpu.empty()) {
    n.dims.put("\"cpu\": ");
    if (is_json_integer(cpu)) n.dims.put(cpu);  // a CPU number stays a JSON number
    else ws_put_json_str(n.dims, cpu);
  }
  n.name.put(ws_field_view(vl->plugin));
  n.name.put('.');
  n.name.put(ws_field_view(vl->type_instance));
}

void transform_disk(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view disk = ws_field_view(vl->plugin_instance);
  if (!disk.empty()) put_rule_dim(n.dims, "disk", disk);
  std::string_view type = ws_field_view(vl->type), ti = ws_field_view(vl->type_instance);
  n.name.put("disk.");
  n.name.put(type.starts_with("disk_") ? type.substr(5) : type);
  if (!ti.empty()) {
    n.name.put('.');
    n.name.put(ti);
  }
}

void transform_df(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  put_rule_dim(n.dims, "type", ws_field_view(vl->type));
  std::string_view device = ws_field_view(vl->plugin_instance);
  if (!device.empty()) put_rule_dim(n.dims, "device", device);
  n.name.put(ws_field_view(vl->plugin));
  n.name.put('.');
  n.name.put(ws_field_view(vl->type_instance));
}

void transform_interface(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view iface = ws_field_view(vl->plugin_instance);
  if (!iface.empty()) put_rule_dim(n.dims, "interface", iface);
  std::string_view type = ws_field_view(vl->type);
  n.name.put("interface.");
  n.name.put(type.starts_with("if_") ? type.substr(3) : type);
}

void transform_memory(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put(ws_field_view(vl->plugin));
  n.name.put('.');
  n.name.put(ws_field_view(vl->type_instance));
}

void transform_load(char *dims_json, char *metric_name, const value_list_t *) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put("load");
}

void transform_docker(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view container = ws_field_view(vl->plugin_instance);
  if (!container.empty()) put_rule_dim(n.dims, "container_id", container);
  n.name.put("docker.");
  std::string_view ti = ws_field_view(vl->type_instance);
  // network.<counter>.<interface> and blkio.<counter>.<major:minor>: the
  // last part becomes a dimension, the rest stays in the name.
  std::string_view key = ti.starts_with("network") ? "interface" : ti.starts_with("blkio") ? "major-minor" : "";
  size_t dot = ti.rfind('.');
  if (!key.empty() && dot != std::string_view::npos) {
    ws_put_dim(n.dims, key, ti.substr(dot + 1));
    n.name.put(ti.substr(0, dot));
  } else {
    n.name.put(ti);
  }
}

// taskwatch writes '/' and control characters of a process name into the
// plug-in instance as '_' (src/taskwatch/dispatch.cpp). The daemon does so
// with '/' in every identifier anyway (collectd 5.12, at each dispatch), but
// passes control characters as they are; so a name that held them carries
// the text the daemon would have passed, '/' as '_', in the meta data, and
// the dimension shows what it showed before taskwatch replaced them. Other
// names, and values of older versions, carry none.
constexpr const char *TW_META_NAME = "taskwatch:process_name";  // string

// Whether `raw` is the name that taskwatch wrote as `shown`: each byte the
// same, but C0 controls and DEL as '_', and C1 controls (C2 80 to C2 9F) as
// one '_'. Meta data that does not fit its instance (one that a filter chain
// rewrote, say) is not used; a name that fits takes, escaped, at most six
// bytes for each byte of the instance, as the instance's own text may: the
// dimension text keeps its bound.
bool tw_name_fits(std::string_view raw, std::string_view shown) noexcept {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++i, ++j) {
    if (j == shown.size()) return false;
    auto c = static_cast<unsigned char>(raw[i]);
    bool c1 = c == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(raw[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) {
      if (shown[j] != '_') return false;
      i += c1 ? 1 : 0;
    } else if (raw[i] != shown[j]) {
      return false;
    }
  }
  return j == shown.size();
}

// The process_name dimension: the instance's text, or, where taskwatch
// replaced control characters in it, the name from the meta data. Without
// meta data (nearly every name) this looks at nothing more; a name with
// control characters costs the daemon's copy of a string.
void put_process_name(out_t &dims, const value_list_t *vl, std::string_view shown, bool plain) noexcept {
  if (vl->meta != nullptr && meta_data_type(vl->meta, TW_META_NAME) == MD_TYPE_STRING) {
    char *raw = nullptr;
    bool fits = meta_data_get_string(vl->meta, TW_META_NAME, &raw) == 0 && raw != nullptr && tw_name_fits(raw, shown);
    if (fits) put_rule_dim(dims, "process_name", raw);
    free(raw);
    if (fits) return;
  }
  put_rule_dim(dims, "process_name", shown, plain);
}

// taskwatch packs "<pid> <user> <process name>" into the plug-in instance;
// the user may be empty and the name may hold blanks.
void transform_taskwatch(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put(ws_field_view(vl->plugin));
  n.name.put('.');
  n.name.put(ws_field_view(vl->type_instance));
  auto [inst, plain] = ws_field_json(vl->plugin_instance);
  size_t first = inst.find(' ');
  if (first == std::string_view::npos) return;
  size_t second = inst.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= inst.size()) return;
  put_rule_dim(n.dims, "pid", inst.substr(0, first), plain);
  put_rule_dim(n.dims, "user", inst.substr(first + 1, second - first - 1), plain);
  put_process_name(n.dims, vl, inst.substr(second + 1), plain);
}

using ws_rule_t = void (*)(char *dims_json, char *metric_name, const value_list_t *vl) noexcept;
struct ws_rule_s {
  std::string_view plugin;
  bool ws_options_s::*gate;  // none: the rule always applies
  ws_rule_t rule;
};

// Tried in this order; the first row whose plug-in name matches exactly and
// whose switch is on names the value list.
constexpr ws_rule_s ws_rules[] = {
    {"cpu", &ws_options_s::cpu_as_dimensions, transform_cpu},
    {"disk", &ws_options_s::disk_as_dimensions, transform_disk},
    {"df", &ws_options_s::df_as_dimensions, transform_df},
    {"interface", &ws_options_s::interface_as_dimensions, transform_interface},
    {"memory", nullptr, transform_memory},
    {"load", nullptr, transform_load},
    {"docker", nullptr, transform_docker},
    {"taskwatch", nullptr, transform_taskwatch},
};

}  // namespace

void ws_transform_default(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  out_t o{metric_name, WS_NAME_MAX - 1};
  std::string_view plugin_instance = ws_field_view(vl->plugin_instance), type_instance = ws_field_view(vl->type_instance);
  o.put(ws_field_view(vl->plugin));
  if (!plugin_instance.empty()) {
    o.put('.');
    o.put(plugin_instance);
  }
  o.put('.');
  o.put(ws_field_view(vl->type));
  if (!type_instance.empty()) {
    o.put('.');
    o.put(type_instance);
  }
  std::string_view name = o.view();
  // Leading blanks go; trailing blanks and tabs go; a tab at the front stays.
  size_t first = std::min(name.find_first_not_of(' '), name.size());
  size_t last = name.find_last_not_of(" \t");
  size_t len = last == std::string_view::npos || last < first ? 0 : last + 1 - first;
  memmove(metric_name, metric_name + first, len);
  metric_name[len] = '\0';
  for (size_t i = 0; i < len; ++i) {
    if (metric_name[i] == ' ') metric_name[i] = '_';
    else if (metric_name[i] == '\\') metric_name[i] = '-';
  }
  (void)dims_json;
}

void ws_transform(char *dims_json, char *metric_name, const value_list_t *vl, const ws_options_s *options) noexcept {
  if (options->vorlan_metric_transform) {
    std::string_view plugin = ws_field_view(vl->plugin);
    for (const auto &row : ws_rules)
      if (ws_same_text(row.plugin, plugin) && (row.gate == nullptr || options->*row.gate)) {
        row.rule(dims_json, metric_name, vl);
        return;
      }
  }
  ws_transform_default(dims_json, metric_name, vl);
}

}  // namespace write_vorlan
