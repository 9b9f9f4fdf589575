// A stand-in for the collectd daemon in unit tests: it defines the daemon
// functions the plug-ins call, with the daemon's semantics, and records what
// the plug-ins do so that a test can drive them the way the daemon does.
#pragma once

extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
#include "daemon/utils_cache.h"
#include "utils/common/common.h"
}

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fake {

struct log_entry_s {
  int level;
  std::string text;
};

// A dispatched value list with its values copied out of the caller's frame.
struct dispatched_s {
  value_list_t vl;  // vl.values is null: the values are in `values`; vl.meta is `meta`
  std::vector<value_t> values;
  std::shared_ptr<meta_data_t> meta;  // the daemon's clone of the caller's meta data, if any
  std::string plugin() const { return vl.plugin; }
  std::string plugin_instance() const { return vl.plugin_instance; }
  std::string type() const { return vl.type; }
  std::string type_instance() const { return vl.type_instance; }
  // A string or unsigned integer of the meta data; nullopt when it has none.
  std::optional<std::string> meta_string(const char *key) const;
  std::optional<uint64_t> meta_unsigned(const char *key) const;
};

struct registered_s {
  std::string name;
  user_data_t user_data{};
};

struct daemon_s {
  // Callbacks, by kind; the daemon keeps one per name and frees the user
  // data of a callback that a later registration under its name replaces.
  std::vector<std::pair<std::string, int (*)(oconfig_item_t *)>> complex_config;
  std::vector<std::pair<std::string, plugin_init_cb>> init;
  std::vector<std::pair<std::string, int (*)(void)>> read;
  std::vector<std::pair<std::string, plugin_shutdown_cb>> shutdown;
  std::vector<std::pair<registered_s, plugin_write_cb>> write;
  std::vector<std::pair<registered_s, plugin_flush_cb>> flush;
  std::vector<std::pair<registered_s, plugin_read_cb>> complex_read;

  std::vector<log_entry_s> logs;
  std::vector<dispatched_s> dispatched;
  bool record_dispatches = true;  // off: dispatch is a no-op (benchmarks)

  // What cdtime() answers; read by the plug-ins' own threads too.
  std::atomic<cdtime_t> now{0};

  // What uc_get_rate answers: by default one rate per data source taken from
  // `rates`; `rates_fail` makes it answer NULL as the daemon does on error.
  std::vector<gauge_t> rates;
  bool rates_fail = false;
  int rate_calls = 0;
};

daemon_s &daemon();

// Frees what the plug-ins registered (as the daemon does at shutdown) and
// starts a new, empty daemon with the clock at zero.
void reset();
// The daemon's shutdown order: read callbacks released, then shutdown
// callbacks, then every other callback's user data released through its
// free function.
void shutdown_all();

void set_time(double seconds);
cdtime_t to_cdtime(double seconds);

// The messages logged at `level` (or all when level is 0), in order.
std::vector<std::string> messages(int level = 0);
bool logged(const std::string &text);

// Configuration trees as the daemon's parser builds them.
class config_s {
 public:
  using value_v = std::variant<std::string, const char *, double, int, bool>;
  explicit config_s(std::string key);
  config_s(std::string key, std::initializer_list<value_v> values);
  config_s(const config_s &) = delete;
  config_s &operator=(const config_s &) = delete;
  ~config_s();

  // Adds an option (a child); returns *this so that options chain.
  config_s &add(const std::string &key, std::initializer_list<value_v> values);
  config_s &add(const std::string &key, value_v value) { return add(key, {value}); }
  oconfig_item_t *item() { return &root_; }

 private:
  oconfig_item_t root_{};
};

// Calls the complex-config callback registered under `plugin`.
int configure(const std::string &plugin, config_s &block);
int call_init();
int call_read(const std::string &plugin);

// The write and flush callbacks registered last under `name`.
int write(const std::string &name, const data_set_t *ds, const value_list_t *vl);
int flush(const std::string &name, cdtime_t timeout = 0, const char *identifier = nullptr);
void *write_user_data(const std::string &name);

}  // namespace fake
