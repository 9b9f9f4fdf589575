// The event path: ws_write names a value list (naming.cpp), formats one JSON
// event per data source straight into the record's open batch under
// send_lock, and seals the batch for the sender (sender.cpp) when it is
// full. It never sends, never waits for a send, never allocates per event
// and never copies a batch.
#include <cmath>

#include "delivery.h"
#include "json_text.h"
#include "write_vorlan.h"

namespace write_vorlan {

namespace {

// The constant pieces of every event of one value list, escaped once:
//   head  {"time": T, "host": "H", "event": "metric", "fields": {"metric_name": "NAME
//   (per data source: ".<data source>" unless it is named value)
//   mid   ", "metric_type": "PLUGIN", "_value": 
//   (per data source: the value)
//   tail  , DIMS, GLOBAL}}   (DIMS only when the rule gave some)
// Head and mid stand next to each other, so that a data source named value
// copies both in one piece.
struct ws_event_parts_s {
  char text[WS_HEAD_MAX + WS_MID_MAX];
  std::string_view head_mid, head_text, mid_text, dims, global;
};

void ws_event_parts(ws_event_parts_s &ev, const char *dims_json, const char *metric_name, const value_list_t *vl,
                    const plugin_config_t *pl) noexcept {
  out_t head{ev.text, WS_HEAD_MAX};
  head.put(WS_EVENT_START);
  head.fixed2(static_cast<double>(vl->time) * WS_CDTIME_SECONDS);
  head.put(", \"host\": ");
  ws_put_json_field(head, ws_field_json(vl->host));
  head.put(", \"event\": \"metric\", \"fields\": {\"metric_name\": \"");
  ws_put_json_chars(head, ws_field_view(metric_name, WS_NAME_MAX));
  ev.head_text = head.view();

  out_t mid{ev.text + head.len, WS_MID_MAX};
  mid.put("\", \"metric_type\": ");
  ws_put_json_field(mid, ws_field_json(vl->plugin));
  mid.put(", \"_value\": ");
  ev.mid_text = mid.view();
  ev.head_mid = {ev.text, head.len + mid.len};

  ev.dims = ws_field_view(dims_json, WS_DIMS_MAX);
  ev.global = pl->options.dims_json;
}

// The value of one data source, taken before it is written: a gauge or a
// rate (written "%.15g"), a raw count, or none.
struct ws_value_s {
  enum class kind_e { skip, fail, real, unsigned_count, signed_count } kind;
  double real;
  unsigned long long unsigned_count;
  long long signed_count;
};

// The value of data source i; skip when the data source is skipped (a value
// or rate that is not a finite number: JSON has no NaN or inf), fail when
// the value list cannot go on.
ws_value_s ws_value_of(const data_set_t *ds, const value_list_t *vl, size_t i, const plugin_config_t *pl,
                       rates_ptr_t &rates) noexcept {
  using kind = ws_value_s::kind_e;
  int type = ds->ds[i].type;
  const value_t &v = vl->values[i];
  if (type == DS_TYPE_GAUGE) return {std::isfinite(v.gauge) ? kind::real : kind::skip, v.gauge, 0, 0};
  if (pl->options.store_rates) {
    if (!rates) {
      rates.reset(uc_get_rate(ds, vl));
      if (!rates) {
        plugin_log(LOG_ERR, "write_vorlan plugin: error with uc_get_rate");
        return {kind::fail, 0, 0, 0};
      }
    }
    return {std::isfinite(rates[i]) ? kind::real : kind::skip, rates[i], 0, 0};
  }
  switch (type) {
    case DS_TYPE_COUNTER:
      return {kind::unsigned_count, 0, static_cast<unsigned long long>(v.counter), 0};
    case DS_TYPE_ABSOLUTE:
      return {kind::unsigned_count, 0, static_cast<unsigned long long>(v.absolute), 0};
    case DS_TYPE_DERIVE:
      return {kind::signed_count, 0, 0, static_cast<long long>(v.derive)};
    default:
      plugin_log(LOG_ERR, "write_vorlan plugin: Unknown data source type: %i", type);
      return {kind::fail, 0, 0, 0};
  }
}

// One event, straight into the batch: the value is written in its place.
void ws_put_event(out_t &o, const ws_event_parts_s &ev, std::string_view ds_name, const ws_value_s &value) noexcept {
  if (ws_same_text(ds_name, "value")) {
    o.put(ev.head_mid);
  } else {
    o.put(ev.head_text);
    o.put('.');
    ws_put_json_chars(o, ds_name);
    o.put(ev.mid_text);
  }
  switch (value.kind) {
    case ws_value_s::kind_e::real:
      o.general15(value.real);
      break;
    case ws_value_s::kind_e::unsigned_count:
      o.num(value.unsigned_count);
      break;
    case ws_value_s::kind_e::signed_count:
      o.num(value.signed_count);
      break;
    default:
      break;
  }
  if (!ev.dims.empty()) {
    o.put(", ");
    o.put(ev.dims);
  }
  o.put(", ");
  o.put(ev.global);
  o.put("}}");
}

int ws_write_buffer(const char *dims_json, const char *metric_name, const value_list_t *vl, const data_set_t *ds,
                    user_data_t *user_data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  ws_event_parts_s ev;
  ws_event_parts(ev, dims_json, metric_name, vl, pl);

  rates_ptr_t rates;  // released after the lock
  ws_lock_s lock(pl->send_lock);
  const size_t buffer_size = static_cast<size_t>(pl->options.buffer_size);
  const ws_options_s &opt = pl->options;
  ws_batching_s &open = pl->batching;
  for (size_t i = 0; i < ds->ds_num; ++i) {
    ws_value_s value = ws_value_of(ds, vl, i, pl, rates);
    if (value.kind == ws_value_s::kind_e::fail) return -1;
    if (value.kind == ws_value_s::kind_e::skip) continue;
    std::string_view ds_name = ws_field_view(ds->ds[i].name);
    for (;;) {
      out_t o = ws_open_room(open, buffer_size);
      ws_put_event(o, ev, ds_name, value);
      if (o.ok && opt.use_udp && o.len > WS_UDP_PAYLOAD_MAX) {
        ws_log(pl, LOG_ERR, "write_vorlan plugin: event of %zu bytes does not fit one UDP datagram (%zu bytes): dropped",
               o.len, WS_UDP_PAYLOAD_MAX);
        ws_count_writer_dropped(pl, ws_reason_e::too_large, 1);
        return -1;
      }
      if (o.ok) {
        ws_open_took(open, o.len);
        // Full by count: sealed now, so the sender need not wait for a flush.
        if (opt.batch_size > 0 && open.ws_count >= static_cast<size_t>(opt.batch_size)) ws_seal(pl);
        break;
      }
      if (open.buffer_filled == 0) {
        ws_log(pl, LOG_ERR, "write_vorlan plugin: single event is size more than the total buffer size");
        ws_count_writer_dropped(pl, ws_reason_e::too_large, 1);
        return -1;
      }
      // The cut event is not part of the batch, which ends after its last
      // whole event; sealed for the sender, it leaves a fresh buffer to
      // write the event into again.
      ws_open_cut(open);
      if (ws_seal(pl) != 0) {  // logged; the rest of the value list is lost
        ws_count_writer_dropped(pl, ws_reason_e::no_memory, ds->ds_num - i);
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace

int ws_write(const data_set_t *ds, const value_list_t *vl, user_data_t *user_data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  // Every rule ends both texts with a NUL; zero-filling 512 bytes per value
  // list would be a tenth of the cost of an event.
  char metric_name[WS_NAME_MAX];
  char dims_json[WS_DIMS_MAX];
  metric_name[0] = '\0';
  dims_json[0] = '\0';
  ws_transform(dims_json, metric_name, vl, &pl->options);
  return ws_write_buffer(dims_json, metric_name, vl, ds, user_data);
}

}  // namespace write_vorlan
