// Fuzzes write_vorlan's write path: value lists with arbitrary identifiers
// (up to the daemon's 127 characters), data-source names, types and values,
// stored rates, global dimensions and the record's switches, written through
// ws_write into a small batch buffer so that overflow sends happen, and out
// as real UDP datagrams to a socket of this program on loopback.
//
// Every datagram must be JSON events back to back (strictly parsed), and the
// events must carry, in order and each exactly once, the host, plug-in,
// data source and value of what was written. Writes outside the buffers are
// AddressSanitizer's to catch.
#include "write_vorlan/delivery.h"
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "json_events.h"

using namespace write_vorlan;

// module_register of the units built for the fuzzers (fuzz/CMakeLists.txt).
extern "C" void fuzz_write_vorlan_register(void);

namespace {

[[noreturn]] void fail(const std::string &what, std::string_view context = {}) {
  fprintf(stderr, "write_path: %s\n", what.c_str());
  if (!context.empty()) fprintf(stderr, "in: %s\n", quoted(context).c_str());
  for (const auto &m : fake::messages()) fprintf(stderr, "log: %s\n", m.c_str());
  abort();
}

// The loopback socket that the plug-in sends to.
struct sink_s {
  int fd = -1;
  int port = 0;
  sink_s() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      fail("cannot open the loopback socket");
    port = ntohs(a.sin_port);
  }
};

// What one event must say.
struct expected_s {
  std::string host, plugin, ds_name;
  int type;  // DS_TYPE_*, or -1 for a rate
  value_t value;
  gauge_t rate;
  double time;
};

// The number that "%.15g" (or "%.2f") prints, read back; v itself where
// that text lies beyond the doubles' range, for the plug-in then writes
// the digits that read back exactly.
double printed(const char *format, double v) {
  char text[64];
  snprintf(text, sizeof(text), format, v);
  double back = strtod(text, nullptr);
  return std::isinf(back) ? v : back;
}

std::string c_field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

class run_s {
 public:
  explicit run_s(const sink_s &sink) : sink_(sink) {}

  size_t received() const { return received_; }

  // Adds the events a write took, then checks what has arrived against them.
  void expect(expected_s e) { expected_.push_back(std::move(e)); }
  void match() {
    for (; !arrived_.empty() && !expected_.empty(); arrived_.pop_front(), expected_.pop_front())
      check_event(arrived_.front().first, arrived_.front().second, expected_.front());
    if (!arrived_.empty()) fail("an event arrived that was never written, or twice", arrived_.front().second);
  }

  // Reads every datagram that has arrived; its events wait for match().
  void drain() {
    static char buf[70000];
    for (;;) {
      ssize_t n = recv(sink_.fd, buf, sizeof(buf), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        fail("recv failed");
      }
      if (static_cast<size_t>(n) > WS_UDP_PAYLOAD_MAX) fail("datagram larger than UDP allows");
      check_datagram(std::string(buf, static_cast<size_t>(n)));
    }
  }

  void finish() {
    drain();
    match();
    if (!expected_.empty())
      fail(std::to_string(expected_.size()) + " events never arrived, the first of host " + expected_.front().host,
           expected_.front().host);
  }

 private:
  void check_datagram(const std::string &text) {
    std::vector<event_s> events;
    std::string error;
    if (!parse_events(text, events, error)) fail(error, text);
    for (auto &ev : events) {
      arrived_.emplace_back(std::move(ev), text);
      ++received_;
    }
  }

  static void check_event(const event_s &ev, const std::string &text, const expected_s &e) {
    using number_e = event_s::number_e;
    if (ev.time != printed("%.2f", e.time)) fail("time is not the value list's", text);
    if (valid_utf8(e.host) && ev.host != e.host) fail("host changed", text);
    if (valid_utf8(e.plugin) && ev.metric_type != e.plugin) fail("metric type is not the plug-in", text);
    if (e.ds_name != "value" && valid_utf8(e.ds_name) && !ev.metric_name.ends_with("." + e.ds_name))
      fail("metric name does not end with the data source", text);
    bool same = false;
    switch (e.type) {
      case DS_TYPE_GAUGE: same = ev.value() == printed("%.15g", e.value.gauge); break;
      case -1: same = ev.value() == printed("%.15g", e.rate); break;
      case DS_TYPE_COUNTER: same = ev.kind == number_e::unsigned_int && ev.u == e.value.counter; break;
      case DS_TYPE_ABSOLUTE: same = ev.kind == number_e::unsigned_int && ev.u == e.value.absolute; break;
      case DS_TYPE_DERIVE:
        same = ev.kind == number_e::signed_int ? ev.i == e.value.derive
                                               : ev.kind == number_e::unsigned_int && e.value.derive >= 0 &&
                                                     ev.u == static_cast<uint64_t>(e.value.derive);
        break;
    }
    if (!same) fail("value changed", text);
  }

  const sink_s &sink_;
  std::deque<expected_s> expected_;
  std::deque<std::pair<event_s, std::string>> arrived_;  // event and its datagram
  size_t received_ = 0;
};

// A text of up to `max` bytes; the daemon's configuration strings hold no NUL.
std::string config_text(FuzzedDataProvider &in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::erase(s, '\0');
  return s;
}

// A NUL-terminated identifier field of the daemon: at most 127 bytes.
template <size_t N>
void fill_field(FuzzedDataProvider &in, char (&field)[N]) {
  std::string s = in.ConsumeRandomLengthString(N - 1);
  memset(field, 0, N);
  memcpy(field, s.data(), std::min(s.size(), N - 1));
}

double any_double(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return NAN;
    case 1: return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 2: return in.ConsumeFloatingPoint<double>();
    case 3: return in.ConsumeProbability<double>();
    default: return static_cast<double>(in.ConsumeIntegral<int32_t>()) / 8;
  }
}

constexpr const char *rule_plugins[] = {"cpu", "disk", "df", "interface", "memory", "load", "docker", "taskwatch"};

// One value list written through the daemon's write callback.
void write_one(FuzzedDataProvider &in, run_s &run, bool store_rates) {
  value_list_t vl{};
  fill_field(in, vl.host);
  if (in.ConsumeBool()) sstrncpy(vl.plugin, in.PickValueInArray(rule_plugins), sizeof(vl.plugin));
  else fill_field(in, vl.plugin);
  fill_field(in, vl.plugin_instance);
  fill_field(in, vl.type);
  fill_field(in, vl.type_instance);
  vl.time = in.ConsumeBool() ? in.ConsumeIntegral<cdtime_t>() : fake::to_cdtime(1.7e9 + in.ConsumeIntegral<uint16_t>());
  vl.interval = fake::to_cdtime(10);

  data_set_t ds{};
  sstrncpy(ds.type, vl.type, sizeof(ds.type));
  data_source_t sources[4] = {};
  value_t values[4] = {};
  ds.ds_num = in.ConsumeIntegralInRange<size_t>(0, 4);
  ds.ds = sources;
  vl.values = values;
  vl.values_len = ds.ds_num;
  auto &d = fake::daemon();
  d.rates.assign(ds.ds_num, NAN);
  d.rates_fail = in.ConsumeIntegralInRange(0, 15) == 0;
  for (size_t i = 0; i < ds.ds_num; ++i) {
    if (in.ConsumeBool()) sstrncpy(sources[i].name, "value", sizeof(sources[i].name));
    else fill_field(in, sources[i].name);
    sources[i].type = in.ConsumeIntegralInRange(DS_TYPE_COUNTER, DS_TYPE_ABSOLUTE);
    switch (sources[i].type) {
      case DS_TYPE_GAUGE: values[i].gauge = any_double(in); break;
      case DS_TYPE_COUNTER: values[i].counter = in.ConsumeIntegral<counter_t>(); break;
      case DS_TYPE_DERIVE: values[i].derive = in.ConsumeIntegral<derive_t>(); break;
      case DS_TYPE_ABSOLUTE: values[i].absolute = in.ConsumeIntegral<absolute_t>(); break;
    }
    d.rates[i] = any_double(in);
  }

  // The events this list must give, in order: a value or rate that is not
  // finite gives none, and a failed rate look-up ends the list.
  std::vector<expected_s> events;
  bool must_fail = false;
  std::string host = c_field(vl.host, sizeof(vl.host)), plugin = c_field(vl.plugin, sizeof(vl.plugin));
  double time = static_cast<double>(vl.time) * WS_CDTIME_SECONDS;
  for (size_t i = 0; i < ds.ds_num; ++i) {
    int type = sources[i].type;
    std::string name = c_field(sources[i].name, sizeof(sources[i].name));
    if (type == DS_TYPE_GAUGE) {
      if (std::isfinite(values[i].gauge)) events.push_back({host, plugin, name, type, values[i], 0, time});
    } else if (store_rates) {
      if (d.rates_fail) {
        must_fail = true;
        break;
      }
      if (std::isfinite(d.rates[i])) events.push_back({host, plugin, name, -1, values[i], d.rates[i], time});
    } else {
      events.push_back({host, plugin, name, type, values[i], 0, time});
    }
  }

  auto *pl = static_cast<plugin_config_t *>(fake::write_user_data("write_vorlan"));
  size_t before = run.received() + pl->batching.ws_count;
  size_t logs_before = fake::messages(LOG_ERR).size();
  int status = fake::write("write_vorlan", &ds, &vl);
  while (ws_deliver(pl) == 0) {  // the sender, by hand: what the write sealed goes out
  }
  run.drain();
  size_t added = run.received() + pl->batching.ws_count - before;  // events sent or kept by this write

  if (status != 0 && fake::messages(LOG_ERR).size() == logs_before) fail("write failed without an error message");
  if (must_fail && status == 0) fail("write succeeded without its rates");
  if (status == 0 && added != events.size())
    fail("write took " + std::to_string(added) + " events of " + std::to_string(events.size()));
  if (added > events.size()) fail("write took more events than it was given");
  const write_vorlan::ws_batching_s &open = pl->batching;
  if (open.buffer_filled > 0 &&
      (open.buffer_filled >= static_cast<size_t>(pl->options.buffer_size) || open.buffer[open.buffer_filled] != '\0'))
    fail("batch is not terminated inside its buffer");
  // What was sent or kept must be the first events of the list: a write
  // that gives up drops the rest.
  for (size_t i = 0; i < added; ++i) run.expect(events[i]);
  run.match();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  curl_global_init(CURL_GLOBAL_ALL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sink_s sink;
  FuzzedDataProvider in(data, size);
  fake::reset();
  fuzz_write_vorlan_register();

  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("UseUDP", true).add("UDPPort", sink.port);
  int buffer_size = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 4096) : in.ConsumeIntegralInRange(0, 140000);
  bool store_rates = in.ConsumeBool();
  block.add("BufferSize", buffer_size).add("StoreRates", store_rates);
  for (const char *sw : {"VorlanMetricTransform", "CPUAsDimensions", "DiskAsDimensions", "DFAsDimensions",
                         "InterfaceAsDimensions"})
    block.add(sw, in.ConsumeBool());
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    std::string key = config_text(in, 127);
    std::erase(key, ':');
    // A key that repeats one of the event's own would hide it from the
    // checks below (JSON keeps the last of equal keys).
    if (key.empty() || key == "_value" || key == "metric_name" || key == "metric_type") key += "k";
    std::string value = config_text(in, 127);
    block.add("Dimension", key + ":" + (value.empty() ? "v" : value));
  }
  if (fake::configure("write_vorlan", block) != 0) {
    // Only a buffer that cannot hold one event may be refused.
    auto errors = fake::messages(LOG_ERR);
    if (errors.size() != 1 || errors[0].rfind("write_vorlan plugin: invalid option \"BufferSize\" ", 0) != 0)
      fail("a valid block was refused");
    return 0;
  }

  run_s run(sink);
  for (int n = in.ConsumeIntegralInRange(1, 8); n > 0 && in.remaining_bytes() > 0; --n) write_one(in, run, store_rates);
  // The release sends what the batch still holds.
  fake::reset();
  run.finish();
  return 0;
}
