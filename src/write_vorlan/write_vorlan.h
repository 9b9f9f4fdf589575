// write_vorlan's own header: the record of one configured block, the limits
// every unit shares, and the functions one unit offers another. Nothing here
// leaves the plug-in: only module_register is exported.
#pragma once

extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
#include "daemon/utils_cache.h"
#include "utils/common/common.h"
}

#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "batch.h"
#include "ledger.h"
#include "secrets.h"
#include "transport.h"

namespace write_vorlan {

// Limits. Identifier fields hold at most 127 characters; JSON escaping turns
// one byte into at most six ("\u00XX"), so the work buffers below are sized
// for six times the raw text and no escape sequence or pair is ever cut.
constexpr size_t WS_FIELD_MAX = DATA_MAX_NAME_LEN - 1;
constexpr size_t WS_ESCAPE_GROWTH = 6;
constexpr size_t WS_ESCAPED_FIELD_MAX = WS_FIELD_MAX * WS_ESCAPE_GROWTH;
constexpr size_t WS_NAME_MAX = 512;  // raw metric name: four fields, three dots, the NUL
constexpr size_t WS_DIMS_MAX = 2048;  // per-metric dimension text, escaped
constexpr size_t WS_HEAD_MAX = 4096;  // event text up to the metric name, escaped
constexpr size_t WS_MID_MAX = 1024;  // event text from the metric name to the value
constexpr size_t WS_DIMS_JSON_INIT = 128;
constexpr size_t WS_UDP_PAYLOAD_MAX = 65507;  // IPv4: 65535 - 20 (IP) - 8 (UDP)
constexpr size_t WS_ANSWER_MAX = 256;  // what is kept of the collector's answer
constexpr int WS_BUFFER_SIZE_DEFAULT = 1048576;
constexpr int WS_BATCH_SIZE_DEFAULT = 1024;
constexpr int WS_POST_TIMEOUT_DEFAULT = 30;
constexpr int WS_HTTP_TIMEOUT_DEFAULT = 10;
constexpr double WS_CDTIME_SECONDS = 1.0 / 1073741824.0;  // cdtime_t counts 2^-30 s

static_assert(WS_NAME_MAX > 4 * WS_FIELD_MAX + 3);
// taskwatch's three values and their keys, or docker's and df's two.
static_assert(WS_DIMS_MAX > 2 * WS_ESCAPED_FIELD_MAX + 64);
// time, host and the longest name, escaped, with the constant text.
static_assert(WS_HEAD_MAX > 32 + WS_ESCAPED_FIELD_MAX + (WS_NAME_MAX - 1) * WS_ESCAPE_GROWTH + 80);
static_assert(WS_MID_MAX > WS_ESCAPED_FIELD_MAX + 40);

constexpr std::string_view WS_EVENT_START = "{\"time\": ";
constexpr std::string_view WS_COLLECTOR_PATH = "/services/collector";
constexpr std::string_view WS_AUTH_PREFIX = "Authorization: Vorlan ";

struct ws_delivery_s;

// The block's options as configured (config.cpp): read-only once ws_config
// has registered the block.
struct ws_options_s {
  char *server;  // the first collector's name
  char *port;
  char *curl_cainfo;
  char *curl_capath;
  bool ssl;
  bool verify_ssl;
  int batch_size;
  bool vorlan_metric_transform;
  bool disk_as_dimensions;
  bool interface_as_dimensions;
  bool cpu_as_dimensions;
  bool df_as_dimensions;
  bool store_rates;
  bool use_udp;
  // The global dimensions, escaped: the text every event ends with.
  char *dims_json;
  size_t dims_json_l;
  int buffer_size;
  int post_timeout;
  int udp_port;
  // Bound of one HTTP send in seconds, for the connection and the transfer.
  int timeout;
  // Delivery (sender.cpp): the bytes of sealed batches held in memory
  // ("QueueLimit"), the cap of the back-off in seconds ("RetryMaxDelay"),
  // the seconds a batch stays live ("LiveWindow"), the cap of requests in
  // flight to a collector ("MaxInFlight"), one lane and one request at a
  // time instead ("StrictOrder").
  int queue_limit;
  int retry_max;
  int live_window;
  int max_in_flight;
  bool strict_order;
  // More collectors ("Server" with several names) and how batches are
  // spread over them ("Balance": failover or round-robin).
  char **servers_more;
  size_t servers_more_num;
  bool round_robin;
  // Dispatch the plug-in's own values every interval ("ReportStats").
  bool report_stats;
  // Gzip the HTTP bodies ("Compress", "CompressLevel").
  bool compress;
  int compress_level;
  // The disk spool: its directory ("SpoolDirectory"; none: no spool) and
  // its byte limit ("SpoolLimit").
  char *spool_dir;
  uint64_t spool_limit;
  // Several blocks are independent writers: this one's name ("Name", else
  // its place among the blocks, from 1), the name its callbacks are
  // registered under ("write_vorlan" for the first unnamed block,
  // "write_vorlan/<name>" otherwise) and whether it was named.
  char *block_name;
  char callback_name[64];
  bool named;
  // Transport options: the file the token is read from ("TokenFile"), a
  // client certificate ("ClientCert", "ClientKey"), a proxy ("Proxy": a
  // URL, or "none" against the environment's; "ProxyUser",
  // "ProxyPassFile"), extra headers ("Header"). The secrets themselves are
  // in ws_secrets_s.
  char *token_file;
  char *client_cert;
  char *client_key;
  char *proxy;
  char *proxy_user;
  char *proxy_pass_file;
  struct curl_slist *headers_more;
};

// The record of one configured block: its parts, each changed only by the
// unit whose header declares it (the others read it).
struct plugin_config_s {
  ws_options_s options;  // config.cpp (this header)
  ws_secrets_s secrets;  // secrets.h
  ws_transport_s transport;  // transport.h
  ws_batching_s batching;  // batch.h; under send_lock
  ws_ledger_s ledger;  // ledger.h
  struct ws_delivery_s *delivery;  // delivery.h: the sender, its queues and its hold on the spool
  pthread_mutex_t send_lock;  // the open batch and the handoff, between the writers and the sender
  struct plugin_config_s *next_record;  // the records ws_init starts
};
using plugin_config_t = plugin_config_s;

// One collector as the sender sees it: the first is the transport's own.
struct ws_target_s {
  const char *server;
  const char *location;
  CURL *curl;
  const char *hostport;
};
inline size_t ws_collectors(const plugin_config_t *pl) noexcept { return 1 + pl->options.servers_more_num; }
inline ws_target_s ws_target(const plugin_config_t *pl, size_t i) noexcept {
  const ws_transport_s &t = pl->transport;
  if (i == 0) return {pl->options.server, t.location, t.curl, t.hostport};
  const ws_collector_s &c = t.collectors_more[i - 1];
  return {pl->options.servers_more[i - 1], c.location, c.curl, c.hostport};
}

struct c_free_s {
  void operator()(void *p) const noexcept { free(p); }
};
using rates_ptr_t = std::unique_ptr<gauge_t[], c_free_s>;  // uc_get_rate() mallocs; we free()
using text_ptr_t = std::unique_ptr<char, c_free_s>;

struct ws_lock_s {  // holds send_lock for the scope, released on every exit
  pthread_mutex_t &mutex;
  explicit ws_lock_s(pthread_mutex_t &m) noexcept : mutex(m) { pthread_mutex_lock(&mutex); }
  ~ws_lock_s() { pthread_mutex_unlock(&mutex); }
  ws_lock_s(const ws_lock_s &) = delete;
  ws_lock_s &operator=(const ws_lock_s &) = delete;
};

// The daemon's clock in seconds.
inline double ws_now() noexcept { return static_cast<double>(cdtime()) * WS_CDTIME_SECONDS; }

// Whole-string comparison, inline: for names of a few bytes a call to
// memcmp costs more than the comparison itself.
inline bool ws_same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// config.cpp: configuration, registration and release.
// A log line of the block: when the daemon runs more than one block, the
// block's name follows the line's "plugin" ("write_vorlan plugin (block eu): ...").
void ws_log(const plugin_config_t *pl, int level, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
// The plug-in instance of the block's own values: its name when the daemon
// runs several blocks or it was named, else "".
const char *ws_block_instance(const plugin_config_t *pl) noexcept;
int ws_config(oconfig_item_t *ci) noexcept;
int ws_init(void) noexcept;
void ws_config_free(void *data) noexcept;
int ws_add_dimension(plugin_config_t *pl, const char *key, const char *value) noexcept;
// Files that describe the operating system; tests point them at fixtures.
extern char ws_release_path[PATH_MAX];
extern char ws_os_release_paths[2][PATH_MAX];

// naming.cpp: the naming dispatcher and its rules.
void ws_transform(char *dims_json, char *metric_name, const value_list_t *vl, const ws_options_s *options) noexcept;
void ws_transform_default(char *dims_json, char *metric_name, const value_list_t *vl) noexcept;

// event.cpp: value lists into events in the batch.
int ws_write(const data_set_t *ds, const value_list_t *vl, user_data_t *user_data) noexcept;

// batch.cpp: the flush policy.
int ws_flush(cdtime_t timeout, const char *identifier, user_data_t *user_data) noexcept;

}  // namespace write_vorlan
