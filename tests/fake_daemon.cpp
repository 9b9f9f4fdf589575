/*
 * Implements the daemon's plug-in API inside the test process: the extern "C" register functions
 * store callbacks by name in one heap-allocated daemon_s, and the functions in namespace fake
 * (configure, call_init, call_read, write, flush) let a test call them in the daemon's order. Log
 * lines, dispatched value lists and rate calls are recorded under record_mutex, because write
 * plug-ins run on several threads. config_s builds malloc'd oconfig_item_t trees that configure
 * hands to the plug-in. reset runs the shutdown callbacks, frees the user data and replaces the
 * whole daemon_s, so each test starts with nothing registered.
 */
#include "fake_daemon.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <strings.h>

// The daemon's meta data: typed values by key, each list behind its own lock.
struct meta_data_s {
  // type is MD_TYPE_STRING or MD_TYPE_UNSIGNED_INT, as the add functions set it; only the field
  // matching the type holds a value.
  struct entry_s {
    int type;
    std::string string;
    uint64_t number;
  };
  std::mutex lock;
  std::map<std::string, entry_s, std::less<>> entries;  // looked up without a copy of the key, as the daemon does
};

namespace fake {
namespace {

// Every function below goes through this pointer; reset deletes the object and allocates a new
// one, so a reference from daemon() taken before reset dangles after it.
daemon_s *the_daemon = new daemon_s;

// The daemon calls write plug-ins from several threads at once; what those
// calls record goes through this lock.
std::mutex record_mutex;

// free_func runs only when both it and data are set; the user data is zeroed afterwards, so a
// second call on the same entry frees nothing.
void free_user_data(user_data_t &ud) {
  if (ud.free_func != nullptr && ud.data != nullptr) ud.free_func(ud.data);
  ud = user_data_t{};
}

// Stores a copy of the caller's user_data_t; a second registration under the same name frees the
// old user data and takes its slot, so the order of first registration is kept.
template <typename Cb>
void register_named(std::vector<std::pair<registered_s, Cb>> &list, const char *name, Cb cb,
                    user_data_t *ud) {
  // A null ud becomes empty user data, which free_user_data later skips.
  registered_s r{name, ud != nullptr ? *ud : user_data_t{}};
  for (auto &entry : list)
    if (entry.first.name == name) {  // the daemon overwrites and frees the old one
      free_user_data(entry.first.user_data);
      entry = {r, cb};
      return;
    }
  list.emplace_back(r, cb);
}

// Like register_named but without user data: a repeated name only replaces the callback.
template <typename Cb>
void register_simple(std::vector<std::pair<std::string, Cb>> &list, const char *name, Cb cb) {
  for (auto &entry : list)
    if (entry.first == name) {
      entry.second = cb;
      return;
    }
  list.emplace_back(name, cb);
}

// Formats outside the lock and appends under it; text beyond 4095 characters is cut off by
// vsnprintf.
void log_v(int level, const char *format, va_list ap) {
  char text[4096];
  vsnprintf(text, sizeof(text), format, ap);
  std::lock_guard lock(record_mutex);
  the_daemon->logs.push_back({level, text});
}

void daemon_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_v(LOG_ERR, format, ap);
  va_end(ap);
}

// Allocated with malloc so that free_tree and the daemon-style helpers can release it with free;
// the copy includes the terminating NUL.
char *dup_string(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Only string values own memory; each child's subtree is freed before the children array itself.
void free_tree(oconfig_item_t &item) {
  for (int i = 0; i < item.values_num; ++i)
    if (item.values[i].type == OCONFIG_TYPE_STRING) free(item.values[i].value.string);
  free(item.values);
  for (int i = 0; i < item.children_num; ++i) free_tree(item.children[i]);
  free(item.children);
  free(item.key);
}

// calloc allocates one slot more than needed, so an empty list still yields a non-null values
// array; alternatives are tested as string, const char *, double and int, and whatever remains is
// read as bool.
void set_values(oconfig_item_t &item, std::initializer_list<config_s::value_v> values) {
  item.values_num = static_cast<int>(values.size());
  item.values = static_cast<oconfig_value_t *>(calloc(values.size() + 1, sizeof(oconfig_value_t)));
  int i = 0;
  for (const auto &v : values) {
    oconfig_value_t &out = item.values[i++];
    if (auto *s = std::get_if<std::string>(&v)) {
      out.type = OCONFIG_TYPE_STRING;
      out.value.string = dup_string(*s);
    } else if (auto *c = std::get_if<const char *>(&v)) {
      out.type = OCONFIG_TYPE_STRING;
      out.value.string = dup_string(*c);
    } else if (auto *d = std::get_if<double>(&v)) {
      out.type = OCONFIG_TYPE_NUMBER;
      out.value.number = *d;
    } else if (auto *n = std::get_if<int>(&v)) {
      out.type = OCONFIG_TYPE_NUMBER;
      out.value.number = *n;
    } else {
      out.type = OCONFIG_TYPE_BOOLEAN;
      out.value.boolean = std::get<bool>(v) ? 1 : 0;
    }
  }
}

}  // namespace

daemon_s &daemon() { return *the_daemon; }

// Complex read callbacks are dropped first, then the shutdown callbacks run while the write and
// flush user data still exist, and only then is that data freed; config, init and read lists stay
// until reset replaces the daemon.
void shutdown_all() {
  auto &d = *the_daemon;
  for (auto &[reg, cb] : d.complex_read) free_user_data(reg.user_data);
  d.complex_read.clear();
  for (auto &[name, cb] : d.shutdown) cb();
  d.shutdown.clear();
  for (auto &[reg, cb] : d.write) free_user_data(reg.user_data);
  for (auto &[reg, cb] : d.flush) free_user_data(reg.user_data);
  d.write.clear();
  d.flush.clear();
}

void reset() {
  shutdown_all();
  delete the_daemon;
  the_daemon = new daemon_s;
}

// cdtime_t counts 2^30 units per second: 1.5 seconds gives 1610612736.
cdtime_t to_cdtime(double seconds) { return static_cast<cdtime_t>(seconds * 1073741824.0); }
void set_time(double seconds) { the_daemon->now = to_cdtime(seconds); }

// A level of 0 returns every message, in the order logged.
std::vector<std::string> messages(int level) {
  std::vector<std::string> out;
  std::lock_guard lock(record_mutex);
  for (const auto &l : the_daemon->logs)
    if (level == 0 || l.level == level) out.push_back(l.text);
  return out;
}

// Matches whole messages only, not substrings.
bool logged(const std::string &text) {
  std::lock_guard lock(record_mutex);
  for (const auto &l : the_daemon->logs)
    if (l.text == text) return true;
  return false;
}

config_s::config_s(std::string key) { root_.key = dup_string(key); }
config_s::config_s(std::string key, std::initializer_list<value_v> values) : config_s(std::move(key)) {
  set_values(root_, values);
}
config_s::~config_s() { free_tree(root_); }

// Grows the children array by one slot per call with realloc, zeroes the new child before filling
// it, and returns *this so calls can be chained.
config_s &config_s::add(const std::string &key, std::initializer_list<value_v> values) {
  auto *grown = static_cast<oconfig_item_t *>(
      realloc(root_.children, sizeof(oconfig_item_t) * (root_.children_num + 1)));
  root_.children = grown;
  oconfig_item_t &child = root_.children[root_.children_num++];
  child = oconfig_item_t{};
  child.key = dup_string(key);
  child.parent = &root_;
  set_values(child, values);
  return *this;
}

// -100 means no plug-in registered a config callback under that name, which keeps it apart from
// the plug-in's own error codes.
int configure(const std::string &plugin, config_s &block) {
  for (auto &[name, cb] : the_daemon->complex_config)
    if (name == plugin) return cb(block.item());
  return -100;
}

// Every init callback runs even after one fails; the result is -1 if any of them failed.
int call_init() {
  int status = 0;
  for (auto &[name, cb] : the_daemon->init)
    if (cb() != 0) status = -1;
  return status;
}

// Simple read callbacks are searched before complex ones registered under the same name.
int call_read(const std::string &plugin) {
  for (auto &[name, cb] : the_daemon->read)
    if (name == plugin) return cb();
  for (auto &[reg, cb] : the_daemon->complex_read)
    if (reg.name == plugin) return cb(&reg.user_data);
  return -100;
}

// The plug-in receives a pointer to the stored user data, so it sees the same data on every call.
int write(const std::string &name, const data_set_t *ds, const value_list_t *vl) {
  for (auto &[reg, cb] : the_daemon->write)
    if (reg.name == name) return cb(ds, vl, &reg.user_data);
  return -100;
}

int flush(const std::string &name, cdtime_t timeout, const char *identifier) {
  for (auto &[reg, cb] : the_daemon->flush)
    if (reg.name == name) return cb(timeout, identifier, &reg.user_data);
  return -100;
}

// The type is checked first, so a key of another type returns nullopt without meta_data_get_string
// logging a mismatch; the strdup'd copy is freed here.
std::optional<std::string> dispatched_s::meta_string(const char *key) const {
  char *value = nullptr;
  if (!meta || meta_data_type(meta.get(), key) != MD_TYPE_STRING || meta_data_get_string(meta.get(), key, &value) != 0)
    return std::nullopt;
  std::string out = value;
  free(value);
  return out;
}

std::optional<uint64_t> dispatched_s::meta_unsigned(const char *key) const {
  uint64_t value = 0;
  if (!meta || meta_data_type(meta.get(), key) != MD_TYPE_UNSIGNED_INT ||
      meta_data_get_unsigned_int(meta.get(), key, &value) != 0)
    return std::nullopt;
  return value;
}

void *write_user_data(const std::string &name) {
  for (auto &[reg, cb] : the_daemon->write)
    if (reg.name == name) return reg.user_data.data;
  return nullptr;
}

}  // namespace fake

using fake::the_daemon;

extern "C" {

int plugin_register_complex_config(const char *type, int (*callback)(oconfig_item_t *)) {
  fake::register_simple(the_daemon->complex_config, type, callback);
  return 0;
}

int plugin_register_init(const char *name, plugin_init_cb callback) {
  fake::register_simple(the_daemon->init, name, callback);
  return 0;
}

int plugin_register_read(const char *name, int (*callback)(void)) {
  fake::register_simple(the_daemon->read, name, callback);
  return 0;
}

// group and interval are ignored; only the name and callback matter to the calls.
int plugin_register_complex_read(const char *group, const char *name, plugin_read_cb callback, cdtime_t interval,
                                 user_data_t const *ud) {
  (void)group;
  (void)interval;
  fake::register_named(the_daemon->complex_read, name, callback, const_cast<user_data_t *>(ud));
  return 0;
}

int plugin_register_shutdown(const char *name, plugin_shutdown_cb callback) {
  fake::register_simple(the_daemon->shutdown, name, callback);
  return 0;
}

int plugin_register_write(const char *name, plugin_write_cb callback, user_data_t const *ud) {
  fake::register_named(the_daemon->write, name, callback, const_cast<user_data_t *>(ud));
  return 0;
}

int plugin_register_flush(const char *name, plugin_flush_cb callback, user_data_t const *ud) {
  fake::register_named(the_daemon->flush, name, callback, const_cast<user_data_t *>(ud));
  return 0;
}

void plugin_log(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fake::log_v(level, format, ap);
  va_end(ap);
}

// With recording off, values are dropped but success is still returned.
int plugin_dispatch_values(value_list_t const *vl) {
  if (!the_daemon->record_dispatches) return 0;
  fake::dispatched_s d;
  d.vl = *vl;
  d.values.assign(vl->values, vl->values + vl->values_len);
  // The copy's values live in d.values.
  d.vl.values = nullptr;  // the copy's values live in d.values
  // The daemon clones the meta data: the caller keeps and frees its own.
  d.meta.reset(meta_data_clone(vl->meta), meta_data_destroy);
  d.vl.meta = d.meta.get();
  std::lock_guard lock(fake::record_mutex);
  the_daemon->dispatched.push_back(std::move(d));
  return 0;
}

// The result comes from calloc, so the caller frees it with free; slots beyond the configured
// rates are NaN, so rates {1.0} with ds_num 2 give {1.0, NaN}.
gauge_t *uc_get_rate(const data_set_t *ds, const value_list_t *vl) {
  (void)vl;
  std::lock_guard lock(fake::record_mutex);
  ++the_daemon->rate_calls;
  if (the_daemon->rates_fail) return nullptr;
  auto *rates = static_cast<gauge_t *>(calloc(ds->ds_num + 1, sizeof(gauge_t)));
  for (size_t i = 0; i < ds->ds_num; ++i)
    rates[i] = i < the_daemon->rates.size() ? the_daemon->rates[i] : NAN;
  return rates;
}

cdtime_t cdtime(void) { return the_daemon->now.load(); }

// Meta data, as the daemon's utils/metadata: adding a key replaces its
// value; a lookup of a key of another type logs and fails; strings are
// handed out as copies the caller frees.
meta_data_t *meta_data_create(void) { return new meta_data_t; }

// The source is locked while its entries are copied; the copy gets a fresh, unlocked mutex.
meta_data_t *meta_data_clone(meta_data_t *orig) {
  if (orig == nullptr) return nullptr;
  auto *copy = new meta_data_t;
  std::lock_guard lock(orig->lock);
  copy->entries = orig->entries;
  return copy;
}

void meta_data_destroy(meta_data_t *md) { delete md; }

// Returns -EINVAL for a null argument, otherwise 1 or 0.
int meta_data_exists(meta_data_t *md, const char *key) {
  if (md == nullptr || key == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  return md->entries.find(std::string_view(key)) != md->entries.end() ? 1 : 0;
}

// 0 means the key is absent.
int meta_data_type(meta_data_t *md, const char *key) {
  if (md == nullptr || key == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  auto it = md->entries.find(std::string_view(key));
  return it != md->entries.end() ? it->second.type : 0;
}

// operator[] replaces any existing value under the key, whatever its type.
int meta_data_add_string(meta_data_t *md, const char *key, const char *value) {
  if (md == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  md->entries[key] = {MD_TYPE_STRING, value, 0};
  return 0;
}

int meta_data_add_unsigned_int(meta_data_t *md, const char *key, uint64_t value) {
  if (md == nullptr || key == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  md->entries[key] = {MD_TYPE_UNSIGNED_INT, {}, value};
  return 0;
}

// A missing key and a key of another type both return -ENOENT; only the mismatch is logged. The
// caller owns and frees the returned string.
int meta_data_get_string(meta_data_t *md, const char *key, char **value) {
  if (md == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  auto it = md->entries.find(std::string_view(key));
  if (it == md->entries.end()) return -ENOENT;
  if (it->second.type != MD_TYPE_STRING) {
    fake::daemon_error("meta_data_get_string: Type mismatch for key `%s'", key);
    return -ENOENT;
  }
  *value = strdup(it->second.string.c_str());
  return *value != nullptr ? 0 : -ENOMEM;
}

int meta_data_get_unsigned_int(meta_data_t *md, const char *key, uint64_t *value) {
  if (md == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  std::lock_guard lock(md->lock);
  auto it = md->entries.find(std::string_view(key));
  if (it == md->entries.end()) return -ENOENT;
  if (it->second.type != MD_TYPE_UNSIGNED_INT) {
    fake::daemon_error("meta_data_get_unsigned_int: Type mismatch for key `%s'", key);
    return -ENOENT;
  }
  *value = it->second.number;
  return 0;
}

// The configuration helpers below follow the daemon's own: the same checks,
// the same ownership of the returned string.
int cf_util_get_string(const oconfig_item_t *ci, char **ret_string) {
  // The old *ret_string is freed only once the new copy exists, so on failure the previous value
  // stays in place.
  if (ci->values_num != 1 || ci->values[0].type != OCONFIG_TYPE_STRING) {
    fake::daemon_error("cf_util_get_string: The %s option requires exactly one string argument.", ci->key);
    return -1;
  }
  char *string = strdup(ci->values[0].value.string);
  if (string == nullptr) return -1;
  free(*ret_string);
  *ret_string = string;
  return 0;
}

// Null arguments return positive EINVAL while a wrong value form returns -1; the number is
// truncated toward zero, so 2.9 becomes 2.
int cf_util_get_int(const oconfig_item_t *ci, int *ret_value) {
  if (ci == nullptr || ret_value == nullptr) return EINVAL;
  if (ci->values_num != 1 || ci->values[0].type != OCONFIG_TYPE_NUMBER) {
    fake::daemon_error("cf_util_get_int: The %s option requires exactly one numeric argument.", ci->key);
    return -1;
  }
  *ret_value = static_cast<int>(ci->values[0].value.number);
  return 0;
}

// Accepts a boolean value or a string parsed with IS_TRUE and IS_FALSE; any other string is logged
// and refused.
int cf_util_get_boolean(const oconfig_item_t *ci, bool *ret_bool) {
  if (ci == nullptr || ret_bool == nullptr) return EINVAL;
  if (ci->values_num != 1 ||
      (ci->values[0].type != OCONFIG_TYPE_BOOLEAN && ci->values[0].type != OCONFIG_TYPE_STRING)) {
    fake::daemon_error("cf_util_get_boolean: The %s option requires exactly one boolean argument.", ci->key);
    return -1;
  }
  if (ci->values[0].type == OCONFIG_TYPE_BOOLEAN) {
    *ret_bool = ci->values[0].value.boolean != 0;
    return 0;
  }
  const char *s = ci->values[0].value.string;
  if (IS_TRUE(s)) {
    *ret_bool = true;
  } else if (IS_FALSE(s)) {
    *ret_bool = false;
  } else {
    fake::daemon_error("cf_util_get_boolean: Cannot parse string value `%s' of the `%s' option as a boolean value.", s, ci->key);
    return -1;
  }
  return 0;
}

// The result is always NUL-terminated, so n must be at least 1: with n 4, "abcdef" becomes "abc".
char *sstrncpy(char *dest, const char *src, size_t n) {
  strncpy(dest, src, n);
  dest[n - 1] = '\0';
  return dest;
}

// Splits the string in place on spaces, tabs and line ends and stops once size fields are found;
// "a  b\n" yields 2 fields.
int strsplit(char *string, char **fields, size_t size) {
  size_t i = 0;
  char *ptr = string;
  char *saveptr = nullptr;
  while ((fields[i] = strtok_r(ptr, " \t\r\n", &saveptr)) != nullptr) {
    ptr = nullptr;
    i++;
    if (i >= size) break;
  }
  return static_cast<int>(i);
}

// Reads at most bufsize bytes and adds no terminating NUL; -1 means the file could not be opened
// or nothing was read because of an error.
ssize_t read_file_contents(char const *filename, void *buf, size_t bufsize) {
  FILE *fh = fopen(filename, "r");
  if (fh == nullptr) return -1;
  ssize_t ret = static_cast<ssize_t>(fread(buf, 1, bufsize, fh));
  if (ret == 0 && ferror(fh) != 0) {
    fake::daemon_error("read_file_contents: Reading file \"%s\" failed.", filename);
    ret = -1;
  }
  fclose(fh);
  return ret;
}

}  // extern "C"
