// The plug-in's own values: every interval the daemon calls ws_read_stats,
// which dispatches what the block's ledger and sender counted (ledger.h,
// delivery.h: events and bytes sent, requests by outcome, drops by reason,
// what waits in memory and in the spool, the last send's time, the time
// since the last success, the age of the newest event delivered and of the
// oldest waiting, requests in flight, the delivery state) as value lists of the plug-in "write_vorlan"
// (the plug-in instance tells blocks apart when there are several), with
// types of the daemon's types database. They reach the collector like any
// other plug-in's values.
#include <algorithm>

#include "delivery.h"
#include "write_vorlan.h"

namespace write_vorlan {

namespace {

// One value list, written once per read; each value sets its type, type
// instance and value.
struct ws_values_s {
  value_list_t vl{};
  value_t value{};
  explicit ws_values_s(const char *instance) noexcept {
    vl.values = &value;
    vl.values_len = 1;
    sstrncpy(vl.plugin, "write_vorlan", sizeof(vl.plugin));
    sstrncpy(vl.plugin_instance, instance, sizeof(vl.plugin_instance));
  }
  void put(const char *type, const char *type_instance) noexcept {
    sstrncpy(vl.type, type, sizeof(vl.type));
    sstrncpy(vl.type_instance, type_instance, sizeof(vl.type_instance));
    plugin_dispatch_values(&vl);
  }
  void derive(const char *type, const char *type_instance, const std::atomic<uint64_t> &count) noexcept {
    value.derive = static_cast<derive_t>(count.load(std::memory_order_relaxed));
    put(type, type_instance);
  }
  void gauge(const char *type, const char *type_instance, double v) noexcept {
    value.gauge = v;
    put(type, type_instance);
  }
};

}  // namespace

int ws_read_stats(user_data_t *user_data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  if (pl->delivery == nullptr) return 0;
  const ws_stats_s &s = pl->delivery->stats;
  const ws_ledger_s &l = pl->ledger;
  ws_values_s v(ws_block_instance(pl));
  v.derive("total_events", "sent", l.events_sent);
  v.derive("total_bytes", "sent", l.bytes_sent);
  v.derive("total_bytes", "on_the_wire", l.wire_bytes_sent);
  v.derive("total_requests", "delivered", s.requests_delivered);
  v.derive("total_requests", "retried", s.requests_retried);
  v.derive("total_requests", "split", s.requests_split);
  v.derive("total_requests", "refused", l.requests_refused);
  for (size_t r = 0; r < WS_REASONS; ++r) v.derive("total_events", ws_reasons[r].own_value, l.dropped[r]);
  v.gauge("queue_length", "memory", static_cast<double>(s.queued_batches.load(std::memory_order_relaxed)));
  v.gauge("bytes", "memory", static_cast<double>(s.queued_bytes.load(std::memory_order_relaxed)));
  v.gauge("queue_length", "spool", static_cast<double>(s.spool_batches.load(std::memory_order_relaxed)));
  v.gauge("bytes", "spool", static_cast<double>(s.spool_bytes.load(std::memory_order_relaxed)));
  v.gauge("response_time", "last_send", static_cast<double>(s.last_latency_us.load(std::memory_order_relaxed)) * 1e-6);
  double since = s.last_success.load(std::memory_order_relaxed);
  if (since == 0) since = s.started.load(std::memory_order_relaxed);
  double now = ws_now();
  v.gauge("duration", "since_last_success", std::max(now - since, 0.0));
  // The live lag: how old the newest event delivered is; the backlog's age:
  // how old the oldest event waiting is (0 when nothing waits).
  double newest = s.newest_delivered.load(std::memory_order_relaxed);
  double oldest = s.oldest_waiting.load(std::memory_order_relaxed);
  v.gauge("duration", "live_lag", newest != 0 ? std::max(now - newest, 0.0) : std::max(now - since, 0.0));
  v.gauge("duration", "backlog_age", oldest != 0 ? std::max(now - oldest, 0.0) : 0.0);
  v.gauge("requests", "in_flight", static_cast<double>(s.in_flight.load(std::memory_order_relaxed)));
  v.gauge("gauge", "delivery_state", static_cast<double>(s.state.load(std::memory_order_relaxed)));
  return 0;
}

}  // namespace write_vorlan
