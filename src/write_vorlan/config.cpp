// Configuration, registration and release: ws_config turns one block into a
// plugin_config_t (its options, which change nowhere else, with the global
// dimension list; then the transport's set-up in transport.cpp, the secrets
// in secrets.cpp, the open batch, the delivery queue and spool) and registers
// ws_write and ws_flush with it; ws_init starts each block's sender;
// ws_config_free stops it and releases the record. module_register is the
// plug-in's only export.
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "compress.h"
#include "delivery.h"
#include "json_text.h"
#include "secrets.h"
#include "spool.h"
#include "write_vorlan.h"

namespace write_vorlan {

char ws_release_path[PATH_MAX] = "/etc/release";
char ws_os_release_paths[2][PATH_MAX] = {"/etc/os-release", "/usr/lib/os-release"};

namespace {

struct file_close_s {
  void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_ptr_t = std::unique_ptr<FILE, file_close_s>;

}  // namespace

namespace {

// The records whose sender ws_init starts: the daemon calls init once, after
// every block is configured, and forks before it (threads would not survive).
pthread_mutex_t ws_records_lock = PTHREAD_MUTEX_INITIALIZER;
plugin_config_t *ws_records = nullptr;
// Blocks configured since the daemon started (the list emptied at the end):
// the next block's place, and whether log lines must name their block.
std::atomic<size_t> ws_block_count{0};

void ws_records_remove(plugin_config_t *pl) noexcept {
  pthread_mutex_lock(&ws_records_lock);
  for (plugin_config_t **at = &ws_records; *at != nullptr; at = &(*at)->next_record)
    if (*at == pl) {
      *at = pl->next_record;
      break;
    }
  if (ws_records == nullptr) ws_block_count = 0;
  pthread_mutex_unlock(&ws_records_lock);
}

void ws_servers_more_free(ws_options_s &o) noexcept {
  for (size_t i = 0; i < o.servers_more_num; ++i) free(o.servers_more[i]);
  free(o.servers_more);
  o.servers_more = nullptr;
  o.servers_more_num = 0;
}

// What the options hold; the record's other parts are their units' to release.
void ws_options_free(ws_options_s &o) noexcept {
  ws_servers_more_free(o);
  for (char **text : {&o.server, &o.port, &o.curl_cainfo, &o.curl_capath, &o.spool_dir, &o.block_name, &o.dims_json,
                      &o.token_file, &o.client_cert, &o.client_key, &o.proxy, &o.proxy_user, &o.proxy_pass_file}) {
    free(*text);
    *text = nullptr;
  }
  if (o.headers_more != nullptr) curl_slist_free_all(o.headers_more);
  o.headers_more = nullptr;
}

}  // namespace

void ws_log(const plugin_config_t *pl, int level, const char *format, ...) noexcept {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  const char *after =
      ws_block_count.load() > 1 && pl != nullptr && pl->options.block_name != nullptr ? strstr(line, "plugin") : nullptr;
  if (after == nullptr || after - line > 16) {
    plugin_log(level, "%s", line);
    return;
  }
  after += strlen("plugin");
  plugin_log(level, "%.*s (block %s)%s", static_cast<int>(after - line), line, pl->options.block_name, after);
}

const char *ws_block_instance(const plugin_config_t *pl) noexcept {
  return pl->options.named || ws_block_count.load() > 1 ? pl->options.block_name : "";
}

namespace {

// The daemon releases its blocks one after another. The first release stops
// every block's sender at once, with one deadline for all: the largest
// Timeout of the HTTP blocks (a datagram does not wait) from now. Each
// block's last sends then fit in that one budget, however many blocks there
// are. A record that is not in the list (its block refused) has its own.
void ws_halt_all(plugin_config_t *pl) noexcept {
  if (pl->delivery == nullptr || pl->delivery->deadline.load() != 0) return;
  pthread_mutex_lock(&ws_records_lock);
  bool listed = false;
  int longest = 0;
  for (const plugin_config_t *r = ws_records; r != nullptr; r = r->next_record) {
    listed = listed || r == pl;
    if (!r->options.use_udp) longest = std::max(longest, r->options.timeout);
  }
  if (longest == 0) longest = pl->options.timeout;
  double deadline = ws_clock() + static_cast<double>(longest);
  for (plugin_config_t *r = listed ? ws_records : nullptr; r != nullptr; r = r->next_record)
    ws_delivery_halt(r, deadline);
  pthread_mutex_unlock(&ws_records_lock);
}

}  // namespace

void ws_config_free(void *data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(data);
  if (pl == nullptr) return;
  // The daemon releases the record at shutdown: the sender stops, and what
  // is still held gets one attempt per batch, bounded by the time-out. The
  // block leaves the list after that, so that its last lines still name it.
  if (pl->batching.buffer != nullptr) {
    ws_halt_all(pl);
    ws_delivery_stop(pl);
  }
  ws_records_remove(pl);
  ws_delivery_destroy(pl);
  // The header lists let go of the authorization line before the secrets,
  // the token among them, are wiped.
  ws_transport_free(pl);
  ws_secrets_wipe(pl->secrets);
  ws_options_free(pl->options);
  ws_batching_free(pl->batching);
  pthread_mutex_destroy(&pl->send_lock);
  pl->~plugin_config_s();
  free(pl);
}

namespace {

struct ws_config_release_s {
  void operator()(plugin_config_t *pl) const noexcept { ws_config_free(pl); }
};
using ws_config_ptr_t = std::unique_ptr<plugin_config_t, ws_config_release_s>;

}  // namespace

int ws_add_dimension(plugin_config_t *pl, const char *key, const char *value) noexcept {
  ws_options_s &opt = pl->options;
  size_t dims_json_len = strlen(opt.dims_json);
  size_t reqd_dims_json = ws_json_str_size(key) + ws_json_str_size(value) + 3 + (dims_json_len == 0 ? 0 : 2);
  while (opt.dims_json_l - dims_json_len < reqd_dims_json) {
    auto *grown = static_cast<char *>(realloc(opt.dims_json, 2 * opt.dims_json_l));
    if (grown == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin : malloc failed");
      return -1;
    }
    opt.dims_json = grown;
    opt.dims_json_l *= 2;
  }
  out_t o{opt.dims_json, opt.dims_json_l - 1, dims_json_len};
  ws_put_dim(o, key, value);
  o.terminate();
  return 0;
}

namespace {

int config_dimensions(char *key, plugin_config_t *pl) noexcept {
  char *colon = strchr(key, ':');
  if (colon != nullptr) *colon = '\0';
  if (colon == nullptr || key[0] == '\0' || colon[1] == '\0') {
    plugin_log(LOG_ERR, "write vorlan plugin : Invalid dimension %s", key);
    return -1;
  }
  return ws_add_dimension(pl, key, colon + 1);
}

bool ws_text_set(const char *s) noexcept { return s != nullptr && s[0] != '\0'; }

// Every collector needs a port, its own or the block's; HTTP needs a token.
int ws_verify_configuration(plugin_config_t *pl) noexcept {
  const ws_options_s &o = pl->options;
  if (!ws_text_set(o.server) || (!o.use_udp && !ws_text_set(pl->secrets.token))) return -1;
  if (o.use_udp && (o.udp_port < -1 || o.udp_port > 65535)) return -1;
  return ws_transport_locate(pl);
}

// The one string of an option that holds a secret, as the daemon parsed
// it: no heap copy is made of it. nullptr after logging why not.
const char *ws_secret_value(const oconfig_item_t *child) noexcept {
  if (child->values_num == 1 && child->values[0].type == OCONFIG_TYPE_STRING) return child->values[0].value.string;
  plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it takes one string", child->key);
  return nullptr;
}

bool has_control_char(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// "Token" and "TokenFile" (one of them: the token is one secret, and two
// places for it would leave an operator guessing which one counts),
// "ClientKeyPass" and "ProxyPassFile": straight into secret memory.
int ws_config_secret(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  bool token = strcasecmp(child->key, "token") == 0, token_file = strcasecmp(child->key, "tokenfile") == 0;
  const char *value = ws_secret_value(child);
  if (value == nullptr) return -1;
  if ((token && pl->options.token_file != nullptr) ||
      (token_file && pl->secrets.token != nullptr && pl->options.token_file == nullptr)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": the block gives %s as well; keep one of them",
               child->key, token ? "TokenFile" : "Token");
    return -1;
  }
  if (token_file || strcasecmp(child->key, "proxypassfile") == 0) {
    char *&path = token_file ? pl->options.token_file : pl->options.proxy_pass_file;
    char *copy = strdup(value);
    if (copy == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
      return -1;
    }
    free(path);
    path = copy;
    return ws_secrets_read(pl->secrets, token_file ? ws_secret_e::token : ws_secret_e::proxy_pass,
                           token_file ? "TokenFile" : "ProxyPassFile", path);
  }
  if (has_control_char(value)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it holds a control character", child->key);
    return -1;
  }
  if (ws_secrets_set(pl->secrets, token ? ws_secret_e::token : ws_secret_e::client_key_pass, value) != 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
    return -1;
  }
  return 0;
}

// "Header", repeatable: checked, then kept for the header lists that the
// HTTP set-up builds. The value may be a gateway's key: messages name the
// header, never its value.
int ws_config_header(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  char *text = nullptr;
  if (int status = cf_util_get_string(child, &text); status != 0) return status;
  text_ptr_t owned{text};
  if (const char *why = ws_check_header(text); why != nullptr) {
    std::string_view name(text, strcspn(text, ":"));
    bool named = text[name.size()] == ':' && !name.empty() && name.size() <= 64 &&
                 std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (named)
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\" for header \"%.*s\": %s", child->key,
                 static_cast<int>(name.size()), name.data(), why);
    else
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": %s", child->key, why);
    return -1;
  }
  curl_slist *grown = curl_slist_append(pl->options.headers_more, text);
  if (grown == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
    return -1;
  }
  pl->options.headers_more = grown;
  return 0;
}

// "Proxy": "none" or a URL without a user or password; "ProxyUser": a name
// that Basic authentication can carry. Neither value is logged: a URL
// refused for holding a password would show it.
int ws_config_proxy(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  bool user = strcasecmp(child->key, "proxyuser") == 0;
  char *&field = user ? pl->options.proxy_user : pl->options.proxy;
  if (int status = cf_util_get_string(child, &field); status != 0) return status;
  const char *why = nullptr;
  if (user && (field[0] == '\0' || strchr(field, ':') != nullptr || has_control_char(field)))
    why = "a user name is wanted, without a colon or a control character";
  else if (!user)
    why = ws_check_proxy(field);
  if (why == nullptr) return 0;
  plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": %s", child->key, why);
  if (!user) explicit_bzero(field, strlen(field));  // it may hold a password
  return -1;
}

// What the transport options ask of each other, once the whole block is
// read: the collectors' names and the port, the client certificate (its
// files checked here, not at the first send), the proxy's companions.
int ws_check_transport_options(plugin_config_t *pl) noexcept {
  const ws_options_s &opt = pl->options;
  for (size_t i = 0; i < ws_collectors(pl); ++i) {
    const char *server = i == 0 ? opt.server : opt.servers_more[i - 1];
    ws_server_name_s name{};
    if (!ws_text_set(server)) continue;  // missing: said by the hint
    if (const char *why = ws_parse_server(server, name); why != nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Server\" \"%s\": %s", server, why);
      return -1;
    }
  }
  if (opt.use_udp) {
    const struct {
      bool given;
      const char *key;
    } http_only[] = {{opt.client_cert != nullptr, "ClientCert"},   {opt.client_key != nullptr, "ClientKey"},
                     {pl->secrets.client_key_pass != nullptr, "ClientKeyPass"}, {opt.proxy != nullptr, "Proxy"},
                     {opt.proxy_user != nullptr, "ProxyUser"},     {opt.proxy_pass_file != nullptr, "ProxyPassFile"},
                     {opt.headers_more != nullptr, "Header"}};
    for (const auto &o : http_only)
      if (o.given) {
        plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it applies to HTTP, and this block sends UDP "
                            "datagrams (UseUDP true)",
                   o.key);
        return -1;
      }
    return 0;
  }
  if (ws_text_set(opt.port) && !ws_port_valid(opt.port)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Port\" \"%s\": it takes a port number from 1 to 65535",
               opt.port);
    return -1;
  }

  const char *refusal = nullptr;
  if ((opt.client_cert == nullptr) != (opt.client_key == nullptr))
    refusal = opt.client_cert != nullptr ? "\"ClientCert\": it needs ClientKey, the file of its private key"
                                         : "\"ClientKey\": it needs ClientCert, the file of its certificate";
  else if (pl->secrets.client_key_pass != nullptr && opt.client_key == nullptr)
    refusal = "\"ClientKeyPass\": it needs ClientCert and ClientKey";
  else if (opt.client_cert != nullptr && !opt.ssl)
    refusal = "\"ClientCert\": a client certificate needs SSL true (https://)";
  else if (opt.proxy_user != nullptr && (opt.proxy == nullptr || strcasecmp(opt.proxy, "none") == 0))
    refusal = "\"ProxyUser\": it needs a Proxy URL";
  else if (opt.proxy_pass_file != nullptr && opt.proxy_user == nullptr)
    refusal = "\"ProxyPassFile\": it needs ProxyUser";
  if (refusal != nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option %s", refusal);
    return -1;
  }
  if (opt.client_cert != nullptr && ws_check_client_cert(opt.client_cert, opt.client_key, pl->secrets.client_key_pass) != 0)
    return -1;
  if (opt.proxy != nullptr && strcasecmp(opt.proxy, "none") != 0 && !opt.ssl)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: option \"Proxy\" with SSL false: the proxy sees the token and the events in the "
               "clear");
  return 0;
}

// "Server" with one name is the designed option; with several, the first
// is the record's server and the others are collectors of their own. A
// repeated "Server" replaces the earlier list.
int ws_config_servers(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  ws_options_s &opt = pl->options;
  if (child->values_num <= 1) {
    ws_servers_more_free(opt);
    return cf_util_get_string(child, &opt.server);
  }
  for (int i = 0; i < child->values_num; ++i)
    if (child->values[i].type != OCONFIG_TYPE_STRING) {
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": every collector must be a string (a host name or address)",
                 child->key);
      return -1;
    }
  size_t more = static_cast<size_t>(child->values_num - 1);
  auto *list = static_cast<char **>(calloc(more, sizeof(char *)));
  char *first = strdup(child->values[0].value.string);
  if (list == nullptr || first == nullptr) {
    free(list);
    free(first);
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the collectors");
    return -1;
  }
  ws_servers_more_free(opt);
  free(opt.server);
  opt.server = first;
  opt.servers_more = list;
  opt.servers_more_num = more;
  for (size_t i = 0; i < more; ++i)
    if ((list[i] = strdup(child->values[i + 1].value.string)) == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the collectors");
      return -1;
    }
  return 0;
}

// Bytes, beyond what an int holds: read from the number itself.
int ws_config_spool_limit(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  double bytes = child->values_num == 1 && child->values[0].type == OCONFIG_TYPE_NUMBER ? child->values[0].value.number : -1;
  if (bytes >= static_cast<double>(WS_SPOOL_LIMIT_MIN) && bytes < 0x1p62) {
    pl->options.spool_limit = static_cast<uint64_t>(bytes);
    return 0;
  }
  plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it takes a number of bytes, at least %" PRIu64,
             child->key, WS_SPOOL_LIMIT_MIN);
  return -1;
}

int ws_config_balance(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  char *text = nullptr;
  if (int status = cf_util_get_string(child, &text); status != 0) return status;
  text_ptr_t owned{text};
  if (strcasecmp(text, "failover") == 0 || strcasecmp(text, "round-robin") == 0) {
    pl->options.round_robin = strcasecmp(text, "round-robin") == 0;
    return 0;
  }
  plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\" \"%s\": it is \"failover\" or \"round-robin\"",
             child->key, text);
  return -1;
}

// One "KEY=value" line of os-release(5): the value unquoted as that file's
// shell-like syntax defines. Returns false when the line is another key.
bool os_release_value(std::string_view line, std::string_view key, char *out, size_t size) noexcept {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return false;
  std::string_view v = line.substr(key.size() + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  out_t o{out, size - 1};
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    char quote = v[0];
    for (size_t i = 1; i < v.size() && v[i] != quote; ++i) {
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size() && strchr("$\"\\`", v[i + 1]) != nullptr) ++i;
      o.put(v[i]);
    }
  } else {
    o.put(v);
  }
  if (!o.ok) o.len = 0;
  o.terminate();
  return true;
}

// Solaris names itself in /etc/release; other systems in os-release(5).
int add_os_dims(plugin_config_t *pl, const struct utsname &ws_uname) noexcept {
  char line[1024];
  const char *os_version = nullptr;
  char *saveptr = nullptr;
  if (file_ptr_t f{fopen(ws_release_path, "r")}) {
    while (fgets(line, sizeof(line), f.get()) != nullptr) {
      char *solaris = strstr(line, "Solaris");
      if (solaris == nullptr) continue;
      ws_add_dimension(pl, "os", "Solaris");  // a failure costs only this pair
      os_version = strtok_r(solaris + strlen("Solaris"), "\"\n'", &saveptr);
      if (os_version == nullptr) {
        plugin_log(LOG_WARNING, "write vorlan plugin: failed to add os info as dimension. ignoring..");
        return 0;
      }
      return ws_add_dimension(pl, "os_version", os_version) != 0 ? -1 : 0;
    }
  }

  char name[256] = "", version[256] = "";
  for (const char *path : ws_os_release_paths) {
    file_ptr_t f{fopen(path, "r")};
    if (!f) continue;
    while (fgets(line, sizeof(line), f.get()) != nullptr)
      if (!os_release_value(line, "NAME", name, sizeof(name))) os_release_value(line, "VERSION_ID", version, sizeof(version));
    break;
  }
  ws_add_dimension(pl, "os", name[0] != '\0' ? name : ws_uname.sysname);
  if (name[0] == '\0' || version[0] == '\0') {
    plugin_log(LOG_WARNING, "write vorlan plugin: failed to add os info as dimension. ignoring..");
    return 0;
  }
  return ws_add_dimension(pl, "os_version", version) != 0 ? -1 : 0;
}

int ws_add_system_dims(plugin_config_t *pl) noexcept {
  struct utsname ws_uname;
  if (uname(&ws_uname) == -1) {
    plugin_log(LOG_WARNING, "write_vorlan plugin: unable to get uname");
    return -1;
  }
  if (ws_add_dimension(pl, "kernel_version", ws_uname.release) != 0) return -1;
  return add_os_dims(pl, ws_uname);
}

enum class ws_kind_e { string, number, boolean };
// A buffer that cannot hold one event refuses every value list. The
// smallest event has empty identifiers (named "." by the default rule), the
// time 0 and a one-digit value, and carries this block's global dimensions;
// one byte more ends the batch.
int ws_check_buffer_size(const plugin_config_t *pl) noexcept {
  int smallest = snprintf(nullptr, 0,
                          "{\"time\": %.2f, \"host\": \"%s\", \"event\": \"metric\", \"fields\": {\"metric_name\": "
                          "\"%s\", \"metric_type\": \"%s\", \"_value\": %s, %s}}",
                          0.0, "", ".", "", "0", pl->options.dims_json) +
                 1;
  if (pl->options.buffer_size >= smallest) return 0;
  plugin_log(LOG_ERR,
             "write_vorlan plugin: invalid option \"BufferSize\" %d: the buffer must hold one event, at least %d "
             "bytes with this block's dimensions",
             pl->options.buffer_size, smallest);
  return -1;
}

struct ws_option_s {
  const char *key;
  ws_kind_e kind;
  char *ws_options_s::*text;
  int ws_options_s::*number;
  bool ws_options_s::*flag;
  int min = INT_MIN, max = INT_MAX;  // a number outside is refused, and why says so
  const char *why = nullptr;
};

static_assert(WS_GZIP_LEVEL_MAX == 12, "the CompressLevel message names the range");

constexpr ws_option_s ws_options[] = {
    {"port", ws_kind_e::string, &ws_options_s::port, nullptr, nullptr},
    {"cainfo", ws_kind_e::string, &ws_options_s::curl_cainfo, nullptr, nullptr},
    {"clientcert", ws_kind_e::string, &ws_options_s::client_cert, nullptr, nullptr},
    {"clientkey", ws_kind_e::string, &ws_options_s::client_key, nullptr, nullptr},
    {"capath", ws_kind_e::string, &ws_options_s::curl_capath, nullptr, nullptr},
    {"spooldirectory", ws_kind_e::string, &ws_options_s::spool_dir, nullptr, nullptr},
    {"name", ws_kind_e::string, &ws_options_s::block_name, nullptr, nullptr},
    {"batchsize", ws_kind_e::number, nullptr, &ws_options_s::batch_size, nullptr},
    {"buffersize", ws_kind_e::number, nullptr, &ws_options_s::buffer_size, nullptr},
    {"posttimeout", ws_kind_e::number, nullptr, &ws_options_s::post_timeout, nullptr},
    {"udpport", ws_kind_e::number, nullptr, &ws_options_s::udp_port, nullptr, 1, 65535,
     "it takes a port number from 1 to 65535"},
    {"timeout", ws_kind_e::number, nullptr, &ws_options_s::timeout, nullptr, 1, INT_MAX,
     "the time-out must be at least 1 second"},
    {"queuelimit", ws_kind_e::number, nullptr, &ws_options_s::queue_limit, nullptr},
    {"retrymaxdelay", ws_kind_e::number, nullptr, &ws_options_s::retry_max, nullptr, 1, INT_MAX,
     "the longest wait between retries must be at least 1 second"},
    {"ssl", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::ssl},
    {"verifyssl", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::verify_ssl},
    {"vorlanmetrictransform", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::vorlan_metric_transform},
    {"diskasdimensions", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::disk_as_dimensions},
    {"interfaceasdimensions", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::interface_as_dimensions},
    {"cpuasdimensions", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::cpu_as_dimensions},
    {"dfasdimensions", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::df_as_dimensions},
    {"storerates", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::store_rates},
    {"useudp", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::use_udp},
    {"reportstats", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::report_stats},
    {"compress", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::compress},
    {"compresslevel", ws_kind_e::number, nullptr, &ws_options_s::compress_level, nullptr, 1, WS_GZIP_LEVEL_MAX,
     "the level runs from 1 to 12"},
    {"livewindow", ws_kind_e::number, nullptr, &ws_options_s::live_window, nullptr, 1, 86400,
     "a batch stays live from 1 second to a day after its sealing"},
    {"maxinflight", ws_kind_e::number, nullptr, &ws_options_s::max_in_flight, nullptr, 1,
     static_cast<int>(WS_IN_FLIGHT_MAX), "from 1 to 64 requests in flight to each collector"},
    {"strictorder", ws_kind_e::boolean, nullptr, nullptr, &ws_options_s::strict_order},
};

// Applies one option of the block: 0, or the status that ends the block.
int ws_config_option(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  if (strcasecmp(child->key, "server") == 0) return ws_config_servers(pl, child);
  if (strcasecmp(child->key, "balance") == 0) return ws_config_balance(pl, child);
  if (strcasecmp(child->key, "spoollimit") == 0) return ws_config_spool_limit(pl, child);
  for (const char *secret : {"token", "tokenfile", "clientkeypass", "proxypassfile"})
    if (strcasecmp(child->key, secret) == 0) return ws_config_secret(pl, child);
  if (strcasecmp(child->key, "header") == 0) return ws_config_header(pl, child);
  if (strcasecmp(child->key, "proxy") == 0 || strcasecmp(child->key, "proxyuser") == 0) return ws_config_proxy(pl, child);
  if (strcasecmp(child->key, "dimension") == 0) {
    char *text = nullptr;
    int status = cf_util_get_string(child, &text);
    if (status != 0) return status;
    status = config_dimensions(text, pl);
    free(text);
    return status;
  }
  for (const auto &opt : ws_options) {
    if (strcasecmp(child->key, opt.key) != 0) continue;
    switch (opt.kind) {
      case ws_kind_e::string:
        return cf_util_get_string(child, &(pl->options.*opt.text));
      case ws_kind_e::boolean:
        return cf_util_get_boolean(child, &(pl->options.*opt.flag));
      case ws_kind_e::number:
        if (int status = cf_util_get_int(child, &(pl->options.*opt.number)); status != 0) return status;
        if (int v = pl->options.*opt.number; v < opt.min || v > opt.max) {
          plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\" %d: %s", child->key, v, opt.why);
          return -1;
        }
        return 0;
    }
  }
  plugin_log(LOG_WARNING, "write_vorlan plugin: Ignored config `%s'.", child->key);
  return 0;
}

}  // namespace

namespace {

// The block's name: as given ("Name": letters, digits, '.', '_' and '-', so
// that it fits a plug-in instance and a callback's name), else its place
// among the blocks; two blocks never share one. Also the name its callbacks
// are registered under.
int ws_config_block_name(plugin_config_t *pl) noexcept {
  ws_options_s &opt = pl->options;
  if (opt.block_name != nullptr) {
    size_t n = strlen(opt.block_name);
    bool ok = n > 0 && n <= 32 && strspn(opt.block_name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == n;
    if (!ok) {
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"Name\" \"%s\": up to 32 letters, digits, '.', '_' or '-'",
                 opt.block_name);
      return -1;
    }
    opt.named = true;
  } else {
    char number[24];
    snprintf(number, sizeof(number), "%zu", ws_block_count.load() + 1);
    if ((opt.block_name = strdup(number)) == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
      return -1;
    }
  }
  bool taken = false;
  pthread_mutex_lock(&ws_records_lock);
  for (const plugin_config_t *other = ws_records; other != nullptr; other = other->next_record)
    taken = taken || strcmp(other->options.block_name, opt.block_name) == 0;
  pthread_mutex_unlock(&ws_records_lock);
  if (taken) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Name\" \"%s\": another block has that name",
               opt.block_name);
    return -1;
  }
  if (!opt.named && ws_block_count.load() == 0) sstrncpy(opt.callback_name, "write_vorlan", sizeof(opt.callback_name));
  else snprintf(opt.callback_name, sizeof(opt.callback_name), "write_vorlan/%s", opt.block_name);
  return 0;
}

}  // namespace

int ws_config(oconfig_item_t *ci) noexcept {
  void *room = calloc(1, sizeof(plugin_config_t));
  if (room == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: calloc failed.");
    return -1;
  }
  ws_config_ptr_t pl{new (room) plugin_config_t{}};
  ws_options_s &opt = pl->options;
  opt.buffer_size = WS_BUFFER_SIZE_DEFAULT;
  opt.post_timeout = WS_POST_TIMEOUT_DEFAULT;
  opt.timeout = WS_HTTP_TIMEOUT_DEFAULT;
  opt.verify_ssl = true;  // the token is a secret: its peer must be checked
  opt.ssl = true;
  opt.vorlan_metric_transform = true;
  opt.disk_as_dimensions = true;
  opt.interface_as_dimensions = true;
  opt.cpu_as_dimensions = true;
  opt.df_as_dimensions = true;
  opt.store_rates = true;
  opt.use_udp = false;
  opt.udp_port = -1;
  opt.batch_size = WS_BATCH_SIZE_DEFAULT;
  opt.queue_limit = WS_QUEUE_LIMIT_DEFAULT;
  opt.retry_max = WS_RETRY_MAX_DEFAULT;
  opt.report_stats = true;
  opt.compress_level = WS_GZIP_LEVEL_DEFAULT;
  opt.live_window = static_cast<int>(WS_LIVE_WINDOW_DEFAULT);
  opt.max_in_flight = static_cast<int>(WS_IN_FLIGHT_DEFAULT);
  opt.spool_limit = WS_SPOOL_LIMIT_DEFAULT;
  opt.dims_json_l = WS_DIMS_JSON_INIT;
  pthread_mutex_init(&pl->send_lock, nullptr);

  opt.dims_json = static_cast<char *>(malloc(opt.dims_json_l));
  if (opt.dims_json == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  opt.dims_json[0] = '\0';

  for (int i = 0; i < ci->children_num; ++i)
    if (int status = ws_config_option(pl.get(), &ci->children[i]); status != 0) return status;

  if (ws_config_block_name(pl.get()) != 0) return -1;
  if (opt.use_udp && opt.servers_more_num > 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Server\": UDP sends to one collector; this block names %zu",
               ws_collectors(pl.get()));
    return -1;
  }
  if (ws_check_transport_options(pl.get()) != 0) return -1;
  if (ws_verify_configuration(pl.get()) != 0) {
    plugin_log(LOG_ERR, opt.use_udp ? " Specify write_vorlan udp port and server in conf file "
                                    : " Specify write_vorlan plugin's port, token and server in conf file ");
    return -1;
  }
  if ((opt.use_udp ? ws_config_udp(pl.get()) : ws_config_curl(pl.get())) != 0) {
    plugin_log(LOG_ERR, " write_vorlan plugin: Failed to configure");
    return -1;
  }
  if (ws_add_system_dims(pl.get()) != 0) return -1;
  if (ws_check_buffer_size(pl.get()) != 0) return -1;
  if (opt.queue_limit < opt.buffer_size) {
    plugin_log(LOG_ERR,
               "write_vorlan plugin: invalid option \"QueueLimit\" %d: the queue must hold at least one full batch, "
               "BufferSize %d bytes",
               opt.queue_limit, opt.buffer_size);
    return -1;
  }

  if (ws_batching_create(pl->batching, static_cast<size_t>(opt.buffer_size)) != 0) return -1;
  if (ws_delivery_create(pl.get()) != 0) return -1;
  if (ws_text_set(opt.spool_dir)) {
    if (opt.spool_limit < static_cast<uint64_t>(opt.buffer_size) + WS_SPOOL_HEADER_SIZE) {
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"SpoolLimit\" %" PRIu64
                 ": the spool must hold at least one full batch, BufferSize %d bytes and a record header",
                 opt.spool_limit, opt.buffer_size);
      return -1;
    }
    if (ws_delivery_open_spool(pl.get()) != 0) return -1;
  }

  pthread_mutex_lock(&ws_records_lock);
  pl->next_record = ws_records;
  ws_records = pl.get();
  ++ws_block_count;
  pthread_mutex_unlock(&ws_records_lock);

  // Each block registers under its own name, so that several blocks are
  // independent writers. The daemon keeps its own copy of the user data;
  // the record is released once, through the write callback.
  const char *name = opt.callback_name;
  bool report_stats = opt.report_stats;
  user_data_t user_data{};
  user_data.data = pl.release();
  user_data.free_func = ws_config_free;
  plugin_register_write(name, ws_write, &user_data);
  user_data.free_func = nullptr;
  plugin_register_flush(name, ws_flush, &user_data);
  // The daemon releases read callbacks before write callbacks: the record
  // outlives this one.
  if (report_stats) plugin_register_complex_read(nullptr, name, ws_read_stats, 0, &user_data);
  return 0;
}

int ws_init(void) noexcept {
  curl_global_init(CURL_GLOBAL_ALL);
  pthread_mutex_lock(&ws_records_lock);
  for (plugin_config_t *pl = ws_records; pl != nullptr; pl = pl->next_record) ws_delivery_start(pl);
  pthread_mutex_unlock(&ws_records_lock);
  return 0;
}

}  // namespace write_vorlan

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  plugin_register_complex_config("write_vorlan", write_vorlan::ws_config);
  plugin_register_init("write_vorlan", write_vorlan::ws_init);
}
