// Configuration, registration and release: ws_config turns one block into a
// plugin_config_t (options, the transport's set-up in transport.cpp, the
// global dimension list, the batch buffer, the delivery queue) and registers
// ws_write and ws_flush with it; ws_init starts each block's sender;
// pl_config_free stops it and releases the record. module_register is the
// plug-in's only export.
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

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

void ws_collectors_free(plugin_config_t *pl) noexcept {
  for (size_t i = 0; i < pl->collectors_more_num; ++i) {
    ws_collector_s &c = pl->collectors_more[i];
    free(c.server);
    free(c.location);
    free(c.hostport);
    if (c.curl != nullptr) curl_easy_cleanup(c.curl);
  }
  free(pl->collectors_more);
  pl->collectors_more = nullptr;
  pl->collectors_more_num = 0;
}

}  // namespace

void ws_log(const plugin_config_t *pl, int level, const char *format, ...) noexcept {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  const char *after = ws_block_count.load() > 1 && pl != nullptr && pl->block_name != nullptr ? strstr(line, "plugin") : nullptr;
  if (after == nullptr || after - line > 16) {
    plugin_log(level, "%s", line);
    return;
  }
  after += strlen("plugin");
  plugin_log(level, "%.*s (block %s)%s", static_cast<int>(after - line), line, pl->block_name, after);
}

const char *ws_block_instance(const plugin_config_t *pl) noexcept {
  return pl->named || ws_block_count.load() > 1 ? pl->block_name : "";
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
    if (!r->use_udp) longest = std::max(longest, r->timeout);
  }
  if (longest == 0) longest = pl->timeout;
  double deadline = ws_clock() + static_cast<double>(longest);
  for (plugin_config_t *r = listed ? ws_records : nullptr; r != nullptr; r = r->next_record)
    ws_delivery_halt(r, deadline);
  pthread_mutex_unlock(&ws_records_lock);
}

}  // namespace

void pl_config_free(void *data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(data);
  if (pl == nullptr) return;
  // The daemon releases the record at shutdown: the sender stops, and what
  // is still held gets one attempt per batch, bounded by the time-out. The
  // block leaves the list after that, so that its last lines still name it.
  if (pl->buffer != nullptr) {
    ws_halt_all(pl);
    ws_delivery_stop(pl);
  }
  ws_records_remove(pl);
  ws_delivery_destroy(pl);
  // Wipes the secrets, the token among them; before the header lists go.
  ws_transport_free(pl);
  if (pl->sock >= 0) close(pl->sock);
  pl->sock = -1;
  ws_collectors_free(pl);
  for (char **text : {&pl->server, &pl->port, &pl->curl_cainfo, &pl->curl_capath, &pl->location, &pl->spool_dir,
                      &pl->block_name}) {
    free(*text);
    *text = nullptr;
  }
  free(pl->dims_json);
  pl->dims_json = nullptr;
  free(pl->buffer);
  pl->buffer = nullptr;
  if (pl->curl != nullptr) curl_easy_cleanup(pl->curl);
  pl->curl = nullptr;
  if (pl->headers_l != nullptr) curl_slist_free_all(pl->headers_l);
  pl->headers_l = nullptr;
  if (pl->headers_gzip != nullptr) curl_slist_free_all(pl->headers_gzip);
  pl->headers_gzip = nullptr;
  ws_gzip_destroy(pl->gzip);
  pl->gzip = nullptr;
  pthread_mutex_destroy(&pl->send_lock);
  free(pl);
}

namespace {

struct pl_config_release_s {
  void operator()(plugin_config_t *pl) const noexcept { pl_config_free(pl); }
};
using pl_config_ptr_t = std::unique_ptr<plugin_config_t, pl_config_release_s>;

}  // namespace

int ws_add_dimension(plugin_config_t *pl, const char *key, const char *value) noexcept {
  size_t dims_json_len = strlen(pl->dims_json);
  size_t reqd_dims_json = json_str_size(key) + json_str_size(value) + 3 + (dims_json_len == 0 ? 0 : 2);
  while (pl->dims_json_l - dims_json_len < reqd_dims_json) {
    auto *grown = static_cast<char *>(realloc(pl->dims_json, 2 * pl->dims_json_l));
    if (grown == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin : malloc failed");
      return -1;
    }
    pl->dims_json = grown;
    pl->dims_json_l *= 2;
  }
  out_t o{pl->dims_json, pl->dims_json_l - 1, dims_json_len};
  put_dim(o, key, value);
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

// "host:port" of a collector ("[address]:port" for IPv6): the port its
// name carries, else the block's (Port, or UDPPort for UDP); nullptr when
// it has neither (or the name is not one: already refused).
char *ws_hostport(const plugin_config_t *pl, const char *server) noexcept {
  ws_server_name_s name{};
  if (ws_parse_server(server, name) != nullptr) return nullptr;
  char port[16];
  if (!name.port.empty()) snprintf(port, sizeof(port), "%.*s", static_cast<int>(name.port.size()), name.port.data());
  else if (pl->use_udp && pl->udp_port >= 0 && pl->udp_port <= 65535) snprintf(port, sizeof(port), "%d", pl->udp_port);
  else if (!pl->use_udp && ws_text_set(pl->port) && strlen(pl->port) < sizeof(port)) sstrncpy(port, pl->port, sizeof(port));
  else return nullptr;
  size_t len = name.host.size() + strlen(port) + 4;
  auto *hostport = static_cast<char *>(malloc(len));
  if (hostport == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for location");
    return nullptr;
  }
  snprintf(hostport, len, name.ipv6 ? "[%.*s]:%s" : "%.*s:%s", static_cast<int>(name.host.size()), name.host.data(),
           port);
  return hostport;
}

// The URL of a collector: the scheme, "host:port", the path.
char *ws_location(const plugin_config_t *pl, const char *hostport) noexcept {
  const char *protocol = pl->ssl ? "https://" : "http://";
  size_t loc_len = strlen(protocol) + strlen(hostport) + WS_COLLECTOR_PATH.size() + 1;
  auto *location = static_cast<char *>(malloc(loc_len));
  if (location == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for location");
    return nullptr;
  }
  snprintf(location, loc_len, "%s%s%s", protocol, hostport, WS_COLLECTOR_PATH.data());
  return location;
}

// Every collector needs a port, its own or the block's; HTTP needs a token.
int verify_configuration(plugin_config_t *pl) noexcept {
  if (!ws_text_set(pl->server) || (!pl->use_udp && !ws_text_set(pl->token))) return -1;
  if (pl->use_udp && (pl->udp_port < -1 || pl->udp_port > 65535)) return -1;
  if ((pl->hostport = ws_hostport(pl, pl->server)) == nullptr) return -1;
  if (pl->use_udp) return 0;
  if ((pl->location = ws_location(pl, pl->hostport)) == nullptr) return -1;
  for (size_t i = 0; i < pl->collectors_more_num; ++i) {
    ws_collector_s &c = pl->collectors_more[i];
    if (!ws_text_set(c.server) || (c.hostport = ws_hostport(pl, c.server)) == nullptr ||
        (c.location = ws_location(pl, c.hostport)) == nullptr)
      return -1;
  }
  return 0;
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
  if ((token && pl->token_file != nullptr) || (token_file && pl->token != nullptr && pl->token_file == nullptr)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": the block gives %s as well; keep one of them",
               child->key, token ? "TokenFile" : "Token");
    return -1;
  }
  if (token_file || strcasecmp(child->key, "proxypassfile") == 0) {
    char *&path = token_file ? pl->token_file : pl->proxy_pass_file;
    char *copy = strdup(value);
    if (copy == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
      return -1;
    }
    free(path);
    path = copy;
    return ws_read_secret_file(token_file ? "TokenFile" : "ProxyPassFile", path,
                               token_file ? pl->token : pl->proxy_pass);
  }
  if (has_control_char(value)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it holds a control character", child->key);
    return -1;
  }
  char *copy = ws_secret_dup(value);
  if (copy == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
    return -1;
  }
  char *&secret = token ? pl->token : pl->client_key_pass;
  ws_secret_free(secret);
  secret = copy;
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
  curl_slist *grown = curl_slist_append(pl->headers_more, text);
  if (grown == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for option \"%s\"", child->key);
    return -1;
  }
  pl->headers_more = grown;
  return 0;
}

// "Proxy": "none" or a URL without a user or password; "ProxyUser": a name
// that Basic authentication can carry. Neither value is logged: a URL
// refused for holding a password would show it.
int ws_config_proxy(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  bool user = strcasecmp(child->key, "proxyuser") == 0;
  char *&field = user ? pl->proxy_user : pl->proxy;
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
  for (size_t i = 0; i < ws_collectors(pl); ++i) {
    const char *server = ws_target(pl, i).server;
    ws_server_name_s name{};
    if (!ws_text_set(server)) continue;  // missing: said by the hint
    if (const char *why = ws_parse_server(server, name); why != nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Server\" \"%s\": %s", server, why);
      return -1;
    }
  }
  if (pl->use_udp) {
    const struct {
      bool given;
      const char *key;
    } http_only[] = {{pl->client_cert != nullptr, "ClientCert"},   {pl->client_key != nullptr, "ClientKey"},
                     {pl->client_key_pass != nullptr, "ClientKeyPass"}, {pl->proxy != nullptr, "Proxy"},
                     {pl->proxy_user != nullptr, "ProxyUser"},     {pl->proxy_pass_file != nullptr, "ProxyPassFile"},
                     {pl->headers_more != nullptr, "Header"}};
    for (const auto &o : http_only)
      if (o.given) {
        plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": it applies to HTTP, and this block sends UDP "
                            "datagrams (UseUDP true)",
                   o.key);
        return -1;
      }
    return 0;
  }
  if (ws_text_set(pl->port) && !ws_port_valid(pl->port)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Port\" \"%s\": it takes a port number from 1 to 65535",
               pl->port);
    return -1;
  }

  const char *refusal = nullptr;
  if ((pl->client_cert == nullptr) != (pl->client_key == nullptr))
    refusal = pl->client_cert != nullptr ? "\"ClientCert\": it needs ClientKey, the file of its private key"
                                         : "\"ClientKey\": it needs ClientCert, the file of its certificate";
  else if (pl->client_key_pass != nullptr && pl->client_key == nullptr)
    refusal = "\"ClientKeyPass\": it needs ClientCert and ClientKey";
  else if (pl->client_cert != nullptr && !pl->ssl)
    refusal = "\"ClientCert\": a client certificate needs SSL true (https://)";
  else if (pl->proxy_user != nullptr && (pl->proxy == nullptr || strcasecmp(pl->proxy, "none") == 0))
    refusal = "\"ProxyUser\": it needs a Proxy URL";
  else if (pl->proxy_pass_file != nullptr && pl->proxy_user == nullptr)
    refusal = "\"ProxyPassFile\": it needs ProxyUser";
  if (refusal != nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option %s", refusal);
    return -1;
  }
  if (pl->client_cert != nullptr && ws_check_client_cert(pl->client_cert, pl->client_key, pl->client_key_pass) != 0)
    return -1;
  if (pl->proxy != nullptr && strcasecmp(pl->proxy, "none") != 0 && !pl->ssl)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: option \"Proxy\" with SSL false: the proxy sees the token and the events in the "
               "clear");
  return 0;
}

// "Server" with one name is the designed option; with several, the first
// is the record's server and the others are collectors of their own. A
// repeated "Server" replaces the earlier list.
int ws_config_servers(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  if (child->values_num <= 1) {
    ws_collectors_free(pl);
    return cf_util_get_string(child, &pl->server);
  }
  for (int i = 0; i < child->values_num; ++i)
    if (child->values[i].type != OCONFIG_TYPE_STRING) {
      plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\": every collector must be a string (a host name or address)",
                 child->key);
      return -1;
    }
  size_t more = static_cast<size_t>(child->values_num - 1);
  auto *list = static_cast<ws_collector_s *>(calloc(more, sizeof(ws_collector_s)));
  char *first = strdup(child->values[0].value.string);
  if (list == nullptr || first == nullptr) {
    free(list);
    free(first);
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the collectors");
    return -1;
  }
  ws_collectors_free(pl);
  free(pl->server);
  pl->server = first;
  pl->collectors_more = list;
  pl->collectors_more_num = more;
  for (size_t i = 0; i < more; ++i)
    if ((list[i].server = strdup(child->values[i + 1].value.string)) == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the collectors");
      return -1;
    }
  return 0;
}

// Bytes, beyond what an int holds: read from the number itself.
int ws_config_spool_limit(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  double bytes = child->values_num == 1 && child->values[0].type == OCONFIG_TYPE_NUMBER ? child->values[0].value.number : -1;
  if (bytes >= static_cast<double>(WS_SPOOL_LIMIT_MIN) && bytes < 0x1p62) {
    pl->spool_limit = static_cast<uint64_t>(bytes);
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
    pl->round_robin = strcasecmp(text, "round-robin") == 0;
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
                          0.0, "", ".", "", "0", pl->dims_json) +
                 1;
  if (pl->buffer_size >= smallest) return 0;
  plugin_log(LOG_ERR,
             "write_vorlan plugin: invalid option \"BufferSize\" %d: the buffer must hold one event, at least %d "
             "bytes with this block's dimensions",
             pl->buffer_size, smallest);
  return -1;
}

struct ws_option_s {
  const char *key;
  ws_kind_e kind;
  char *plugin_config_t::*text;
  int plugin_config_t::*number;
  bool plugin_config_t::*flag;
  int min = INT_MIN, max = INT_MAX;  // a number outside is refused, and why says so
  const char *why = nullptr;
};

static_assert(WS_GZIP_LEVEL_MAX == 12, "the CompressLevel message names the range");

constexpr ws_option_s ws_options[] = {
    {"port", ws_kind_e::string, &plugin_config_t::port, nullptr, nullptr},
    {"cainfo", ws_kind_e::string, &plugin_config_t::curl_cainfo, nullptr, nullptr},
    {"clientcert", ws_kind_e::string, &plugin_config_t::client_cert, nullptr, nullptr},
    {"clientkey", ws_kind_e::string, &plugin_config_t::client_key, nullptr, nullptr},
    {"capath", ws_kind_e::string, &plugin_config_t::curl_capath, nullptr, nullptr},
    {"spooldirectory", ws_kind_e::string, &plugin_config_t::spool_dir, nullptr, nullptr},
    {"name", ws_kind_e::string, &plugin_config_t::block_name, nullptr, nullptr},
    {"batchsize", ws_kind_e::number, nullptr, &plugin_config_t::batch_size, nullptr},
    {"buffersize", ws_kind_e::number, nullptr, &plugin_config_t::buffer_size, nullptr},
    {"posttimeout", ws_kind_e::number, nullptr, &plugin_config_t::ws_post_timeout, nullptr},
    {"udpport", ws_kind_e::number, nullptr, &plugin_config_t::udp_port, nullptr, 1, 65535,
     "it takes a port number from 1 to 65535"},
    {"timeout", ws_kind_e::number, nullptr, &plugin_config_t::timeout, nullptr, 1, INT_MAX,
     "the time-out must be at least 1 second"},
    {"queuelimit", ws_kind_e::number, nullptr, &plugin_config_t::queue_limit, nullptr},
    {"retrymaxdelay", ws_kind_e::number, nullptr, &plugin_config_t::retry_max, nullptr, 1, INT_MAX,
     "the longest wait between retries must be at least 1 second"},
    {"ssl", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::ssl},
    {"verifyssl", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::verify_ssl},
    {"vorlanmetrictransform", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::vorlan_metric_transform},
    {"diskasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::disk_as_dimensions},
    {"interfaceasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::interface_as_dimensions},
    {"cpuasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::cpu_as_dimensions},
    {"dfasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::df_as_dimensions},
    {"storerates", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::store_rates},
    {"useudp", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::use_udp},
    {"reportstats", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::report_stats},
    {"compress", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::compress},
    {"compresslevel", ws_kind_e::number, nullptr, &plugin_config_t::compress_level, nullptr, 1, WS_GZIP_LEVEL_MAX,
     "the level runs from 1 to 12"},
    {"livewindow", ws_kind_e::number, nullptr, &plugin_config_t::live_window, nullptr, 1, 86400,
     "a batch stays live from 1 second to a day after its sealing"},
    {"maxinflight", ws_kind_e::number, nullptr, &plugin_config_t::max_in_flight, nullptr, 1,
     static_cast<int>(WS_IN_FLIGHT_MAX), "from 1 to 64 requests in flight to each collector"},
    {"strictorder", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::strict_order},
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
        return cf_util_get_string(child, &(pl->*opt.text));
      case ws_kind_e::boolean:
        return cf_util_get_boolean(child, &(pl->*opt.flag));
      case ws_kind_e::number:
        if (int status = cf_util_get_int(child, &(pl->*opt.number)); status != 0) return status;
        if (int v = pl->*opt.number; v < opt.min || v > opt.max) {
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
  if (pl->block_name != nullptr) {
    size_t n = strlen(pl->block_name);
    bool ok = n > 0 && n <= 32 && strspn(pl->block_name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == n;
    if (!ok) {
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"Name\" \"%s\": up to 32 letters, digits, '.', '_' or '-'",
                 pl->block_name);
      return -1;
    }
    pl->named = true;
  } else {
    char number[24];
    snprintf(number, sizeof(number), "%zu", ws_block_count.load() + 1);
    if ((pl->block_name = strdup(number)) == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
      return -1;
    }
  }
  bool taken = false;
  pthread_mutex_lock(&ws_records_lock);
  for (const plugin_config_t *other = ws_records; other != nullptr; other = other->next_record)
    taken = taken || strcmp(other->block_name, pl->block_name) == 0;
  pthread_mutex_unlock(&ws_records_lock);
  if (taken) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Name\" \"%s\": another block has that name",
               pl->block_name);
    return -1;
  }
  if (!pl->named && ws_block_count.load() == 0) sstrncpy(pl->callback_name, "write_vorlan", sizeof(pl->callback_name));
  else snprintf(pl->callback_name, sizeof(pl->callback_name), "write_vorlan/%s", pl->block_name);
  return 0;
}

}  // namespace

int ws_config(oconfig_item_t *ci) noexcept {
  pl_config_ptr_t pl{static_cast<plugin_config_t *>(calloc(1, sizeof(plugin_config_t)))};
  if (!pl) {
    plugin_log(LOG_ERR, "write_vorlan plugin: calloc failed.");
    return -1;
  }
  pl->buffer_size = WS_BUFFER_SIZE_DEFAULT;
  pl->ws_post_timeout = WS_POST_TIMEOUT_DEFAULT;
  pl->timeout = WS_HTTP_TIMEOUT_DEFAULT;
  pl->verify_ssl = true;  // the token is a secret: its peer must be checked
  pl->ssl = true;
  pl->vorlan_metric_transform = true;
  pl->disk_as_dimensions = true;
  pl->interface_as_dimensions = true;
  pl->cpu_as_dimensions = true;
  pl->df_as_dimensions = true;
  pl->store_rates = true;
  pl->use_udp = false;
  pl->udp_port = -1;
  pl->sock = -1;
  pl->ws_count = 0;
  pl->batch_size = WS_BATCH_SIZE_DEFAULT;
  pl->queue_limit = WS_QUEUE_LIMIT_DEFAULT;
  pl->retry_max = WS_RETRY_MAX_DEFAULT;
  pl->report_stats = true;
  pl->compress_level = WS_GZIP_LEVEL_DEFAULT;
  pl->live_window = static_cast<int>(WS_LIVE_WINDOW_DEFAULT);
  pl->max_in_flight = static_cast<int>(WS_IN_FLIGHT_DEFAULT);
  pl->spool_limit = WS_SPOOL_LIMIT_DEFAULT;
  pl->dims_json_l = WS_DIMS_JSON_INIT;
  pl->last_sent = ws_clock();
  pthread_mutex_init(&pl->send_lock, nullptr);

  pl->dims_json = static_cast<char *>(malloc(pl->dims_json_l));
  if (pl->dims_json == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  pl->dims_json[0] = '\0';

  for (int i = 0; i < ci->children_num; ++i)
    if (int status = ws_config_option(pl.get(), &ci->children[i]); status != 0) return status;

  if (ws_config_block_name(pl.get()) != 0) return -1;
  if (pl->use_udp && pl->collectors_more_num > 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Server\": UDP sends to one collector; this block names %zu",
               ws_collectors(pl.get()));
    return -1;
  }
  if (ws_check_transport_options(pl.get()) != 0) return -1;
  if (verify_configuration(pl.get()) != 0) {
    plugin_log(LOG_ERR, pl->use_udp ? " Specify write_vorlan udp port and server in conf file "
                                    : " Specify write_vorlan plugin's port, token and server in conf file ");
    return -1;
  }
  if ((pl->use_udp ? ws_config_udp(pl.get()) : ws_config_curl(pl.get())) != 0) {
    plugin_log(LOG_ERR, " write_vorlan plugin: Failed to configure");
    return -1;
  }
  if (ws_add_system_dims(pl.get()) != 0) return -1;
  if (ws_check_buffer_size(pl.get()) != 0) return -1;
  if (pl->queue_limit < pl->buffer_size) {
    plugin_log(LOG_ERR,
               "write_vorlan plugin: invalid option \"QueueLimit\" %d: the queue must hold at least one full batch, "
               "BufferSize %d bytes",
               pl->queue_limit, pl->buffer_size);
    return -1;
  }

  pl->buffer = static_cast<char *>(malloc(static_cast<size_t>(pl->buffer_size)));
  if (pl->buffer == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  pl->buffer_filled = 0;
  if (ws_delivery_create(pl.get()) != 0) return -1;
  if (ws_text_set(pl->spool_dir)) {
    if (pl->spool_limit < static_cast<uint64_t>(pl->buffer_size) + WS_SPOOL_HEADER_SIZE) {
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: invalid option \"SpoolLimit\" %" PRIu64
                 ": the spool must hold at least one full batch, BufferSize %d bytes and a record header",
                 pl->spool_limit, pl->buffer_size);
      return -1;
    }
    // Opened before the first send: what a previous run left goes first.
    if ((pl->delivery->spool = ws_spool_open(pl->spool_dir, pl->spool_limit)) == nullptr) return -1;
  }

  pthread_mutex_lock(&ws_records_lock);
  pl->next_record = ws_records;
  ws_records = pl.get();
  ++ws_block_count;
  pthread_mutex_unlock(&ws_records_lock);
  if (pl->delivery->spool != nullptr)
    pl->delivery->stats.events_inherited = ws_spool_stats(pl->delivery->spool).events;

  // Each block registers under its own name, so that several blocks are
  // independent writers. The daemon keeps its own copy of the user data;
  // the record is released once, through the write callback.
  const char *name = pl->callback_name;
  bool report_stats = pl->report_stats;
  user_data_t user_data{};
  user_data.data = pl.release();
  user_data.free_func = pl_config_free;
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
