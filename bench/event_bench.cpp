// Goal 1: the cost of formatting one event. ws_write formats the value lists
// of the benchmark mix into a batch buffer big enough that nothing is ever
// sent, next to two references that write the very same bytes: one snprintf
// of the event template per event, and memcpy of prepared pieces plus
// std::to_chars for the numbers. Before timing, the three outputs are
// compared byte for byte, so the figures are for identical work.
//
// Prints Google Benchmark's table, then the goal's table: CPU time per event,
// allocations per event, and the ratios.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "fake_daemon.h"
#include "mix.h"

using namespace write_vorlan;

namespace {

// How many value lists the mix holds (--lists=N). 10,000, one read of the
// load generator, is some 7 MB of value lists: each is read from beyond the
// CPU's caches. A few hundred stay in the cache, as a write thread finds a
// value list that a read thread queued moments before.
size_t bench_lists = 10000;
constexpr int BENCH_BUFFER = 64 << 20;  // holds a whole mix: no send ever happens
// The daemon stamps each value list when it is dispatched: the times of one
// read differ in their fractions, 50 us apart here.
constexpr double BENCH_TIME = 1700000000.25, BENCH_TIME_STEP = 50e-6;
// What the fake daemon's uc_get_rate answers: rates with all 15 digits.
const std::vector<gauge_t> BENCH_RATES = {1234.56789012345, 98.7654321, 0.000123456789};

// A data set, one per type as the daemon keeps them.
struct type_s {
  data_set_t ds{};
  std::vector<data_source_t> sources;
};

// A value list of the mix with its data set, as the daemon hands them over.
struct list_s {
  value_list_t vl{};
  std::vector<value_t> values;
  const type_s *type = nullptr;
};

// One event as the references see it: every text prepared, the numbers raw.
struct ref_event_s {
  double time;
  std::string host, name, type, dims;  // dims: the rule's, then the global ones
  double value;
};

struct bench_state_s {
  std::map<std::string, type_s> types;
  std::vector<list_s> lists;
  std::vector<ref_event_s> events;
  plugin_config_t *pl = nullptr;
  std::vector<char> out;  // the references' batch
};
bench_state_s &st() {
  static bench_state_s s;
  return s;
}

void fail(const std::string &why) {
  fprintf(stderr, "event_bench: %s\n", why.c_str());
  exit(1);
}

void build_lists() {
  auto entries = mix::make(bench_lists);
  auto &lists = st().lists;
  lists.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto &e = entries[i];
    list_s &l = lists[i];
    auto names = mix::ds_names(e);
    auto [it, added] = st().types.try_emplace(e.type);
    type_s &t = it->second;
    if (added) {
      for (const auto &name : names) {
        data_source_t src{};
        snprintf(src.name, sizeof(src.name), "%s", name.c_str());
        src.type = e.kind == mix::kind_e::gauge ? DS_TYPE_GAUGE : DS_TYPE_DERIVE;
        src.min = 0;
        src.max = NAN;
        t.sources.push_back(src);
      }
      snprintf(t.ds.type, sizeof(t.ds.type), "%s", e.type.c_str());
      t.ds.ds_num = t.sources.size();
      t.ds.ds = t.sources.data();
    }
    l.type = &t;
    for (size_t d = 0; d < names.size(); ++d) l.values.push_back(mix::value(i, static_cast<int>(d), 1, e.kind));
    l.vl.values = l.values.data();
    l.vl.values_len = l.values.size();
    l.vl.time = fake::to_cdtime(BENCH_TIME + static_cast<double>(i) * BENCH_TIME_STEP);
    l.vl.interval = fake::to_cdtime(10);
    mix::copy(l.vl.host, e.host);
    mix::copy(l.vl.plugin, e.plugin);
    mix::copy(l.vl.plugin_instance, e.plugin_instance);
    mix::copy(l.vl.type, e.type);
    mix::copy(l.vl.type_instance, e.type_instance);
  }
}

// The references' events, named by the plug-in's own rules (naming is part
// of ws_write's cost, not of theirs).
void build_ref_events() {
  auto &s = st();
  for (auto &l : s.lists) {
    char metric_name[WS_NAME_MAX] = {};
    char dims_json[WS_DIMS_MAX] = {};
    ws_transform(dims_json, metric_name, &l.vl, &s.pl->options);
    const char *global = s.pl->options.dims_json;
    std::string dims = dims_json[0] != '\0' ? std::string(dims_json) + ", " + global : global;
    const auto &sources = l.type->sources;
    for (size_t d = 0; d < sources.size(); ++d) {
      std::string name = metric_name;
      if (strcmp(sources[d].name, "value") != 0) name = name + "." + sources[d].name;
      double v = sources[d].type == DS_TYPE_GAUGE ? l.values[d].gauge : BENCH_RATES[d];
      s.events.push_back({static_cast<double>(l.vl.time) * WS_CDTIME_SECONDS, l.vl.host, name, l.vl.plugin, dims, v});
    }
  }
}

void setup() {
  fake::reset();
  fake::daemon().rates = BENCH_RATES;
  fake::daemon().record_dispatches = false;
  module_register();
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", "9").add("Token", "bench").add("SSL", false);
  // One batch holds the whole mix and is never sealed: no sender runs.
  block.add("BufferSize", BENCH_BUFFER).add("BatchSize", -1);
  if (fake::configure("write_vorlan", block) != 0) fail("write_vorlan refused the configuration");
  st().pl = static_cast<plugin_config_t *>(fake::write_user_data("write_vorlan"));
  if (fake::daemon().write.size() != 1 || fake::daemon().write.back().first.name != "write_vorlan")
    fail("write_vorlan registered no write callback");
  build_lists();
  build_ref_events();
  st().out.resize(BENCH_BUFFER);
}

// --- the three ways to write the mix -----------------------------------------

// ws_write, called as the daemon calls it: through the registered callback
// with its user data; returns the events written.
size_t run_ws_write() {
  auto &s = st();
  auto &[reg, callback] = fake::daemon().write.back();
  s.pl->batching.buffer_filled = 0;
  s.pl->batching.ws_count = 0;
  for (auto &l : s.lists)
    if (callback(&l.type->ds, &l.vl, &reg.user_data) != 0) fail("ws_write failed");
  return s.pl->batching.ws_count;
}

constexpr char EVENT_TEMPLATE[] =
    "{\"time\": %.2f, \"host\": \"%s\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"%s\", "
    "\"metric_type\": \"%s\", \"_value\": %.15g, %s}}";

size_t run_snprintf() {
  auto &s = st();
  char *buf = s.out.data();
  size_t filled = 0, cap = s.out.size();
  for (const auto &e : s.events) {
    int n = snprintf(buf + filled, cap - filled, EVENT_TEMPLATE, e.time, e.host.c_str(), e.name.c_str(),
                     e.type.c_str(), e.value, e.dims.c_str());
    filled += static_cast<size_t>(n);
  }
  return filled;
}

struct copy_out_s {
  char *p;
  void put(std::string_view s) {
    memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void fixed2(double v) { p = std::to_chars(p, p + 64, v, std::chars_format::fixed, 2).ptr; }
  void general15(double v) { p = std::to_chars(p, p + 64, v, std::chars_format::general, 15).ptr; }
};

size_t run_to_chars() {
  auto &s = st();
  copy_out_s o{s.out.data()};
  for (const auto &e : s.events) {
    o.put("{\"time\": ");
    o.fixed2(e.time);
    o.put(", \"host\": \"");
    o.put(e.host);
    o.put("\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"");
    o.put(e.name);
    o.put("\", \"metric_type\": \"");
    o.put(e.type);
    o.put("\", \"_value\": ");
    o.general15(e.value);
    o.put(", ");
    o.put(e.dims);
    o.put("}}");
  }
  return static_cast<size_t>(o.p - s.out.data());
}

// The three outputs must be the same bytes, or the comparison means nothing.
void check_identical() {
  auto &s = st();
  size_t events = run_ws_write();
  if (events != s.events.size()) fail("ws_write wrote " + std::to_string(events) + " events, expected " +
                                      std::to_string(s.events.size()));
  std::string plugin(s.pl->batching.buffer, s.pl->batching.buffer_filled);
  std::string by_snprintf(s.out.data(), run_snprintf());
  std::string by_to_chars(s.out.data(), run_to_chars());
  auto first_difference = [](const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "at byte " + std::to_string(i) + ": \"" + a.substr(i > 40 ? i - 40 : 0, 80) + "\" against \"" +
           b.substr(i > 40 ? i - 40 : 0, 80) + "\"";
  };
  if (plugin != by_snprintf) fail("ws_write and snprintf differ " + first_difference(plugin, by_snprintf));
  if (by_snprintf != by_to_chars) fail("snprintf and to_chars differ " + first_difference(by_snprintf, by_to_chars));
}

// The plug-in's number texts must be what "%.15g" and "%.2f" write (but for
// the few doubles next to the largest), for every double and not only for
// those of the mix: random bit patterns, random
// magnitudes, short decimals, exact ties and the times the daemon hands over.
void check_number_texts() {
  std::mt19937_64 rng(20240509);
  char mine[400], theirs[400];
  auto check = [&](double v, bool general) {
    out_t o{mine, sizeof(mine) - 1};
    if (general) o.general15(v);
    else o.fixed2(v);
    o.terminate();
    snprintf(theirs, sizeof(theirs), general ? "%.15g" : "%.2f", v);
    if (general && std::fabs(v) > WS_GENERAL15_SAFE_MAX)  // printf's text would read back as infinite
      *std::to_chars(theirs, theirs + sizeof(theirs), v).ptr = '\0';
    if (!o.ok || strcmp(mine, theirs) != 0)
      fail(std::string("value text ") + mine + " differs from printf's " + theirs + (general ? " (%.15g)" : " (%.2f)"));
  };
  std::uniform_real_distribution<double> magnitude(-9, 18);
  for (int i = 0; i < 100000; ++i) {
    double values[] = {
        std::pow(10.0, magnitude(rng)) * ((rng() & 1) != 0 ? 1 : -1),
        std::bit_cast<double>(rng()),
        static_cast<double>(rng() % 4000000) / 8.0,  // exact binary ties
        static_cast<double>(rng() % 100000000) / 1000.0,
        std::nextafter(std::pow(10.0, static_cast<int>(rng() % 26) - 7), (rng() & 1) != 0 ? 0.0 : 1e300),
    };
    for (double v : values) {
      if (!std::isfinite(v)) continue;
      check(v, true);
      check(v, false);
    }
    cdtime_t t = (static_cast<cdtime_t>(1700000000) << 30) + rng() % (static_cast<cdtime_t>(1) << 40);
    check(static_cast<double>(t) * WS_CDTIME_SECONDS, false);
  }
  for (double v : {0.0, -0.0, 1e-5, 1e15, 999999999999999.5, 0.125, 2.675, 1e300, 5e-324, DBL_MAX})
    for (double s : {v, -v}) {
      check(s, true);
      check(s, false);
    }
}

// --- benchmarks -----------------------------------------------------------------

void report_events(benchmark::State &state, size_t events_per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events_per_iteration));
  state.counters["events"] = static_cast<double>(events_per_iteration);
}

void BM_ws_write(benchmark::State &state) {
  size_t events = 0;
#ifdef VORLAN_COUNT_ALLOCS
  size_t allocs0 = alloc_counter::count();
#endif
  int rates0 = fake::daemon().rate_calls;
  for (auto _ : state) benchmark::DoNotOptimize(events = run_ws_write());
  double n = static_cast<double>(state.iterations()) * static_cast<double>(events);
  double rate_arrays = (fake::daemon().rate_calls - rates0) / n;
#ifdef VORLAN_COUNT_ALLOCS
  // The daemon's uc_get_rate allocates the rate array (once per value list
  // with a rate); everything else would be the plug-in's own.
  state.counters["allocs_per_event"] = static_cast<double>(alloc_counter::count() - allocs0) / n - rate_arrays;
#endif
  state.counters["rate_arrays_per_event"] = rate_arrays;
  report_events(state, events);
}

// A reference: `run` writes the whole mix once and returns its bytes.
template <size_t (*run)()>
void BM_reference(benchmark::State &state) {
  size_t bytes = 0;
#ifdef VORLAN_COUNT_ALLOCS
  size_t allocs0 = alloc_counter::count();
#endif
  for (auto _ : state) benchmark::DoNotOptimize(bytes = run());
#ifdef VORLAN_COUNT_ALLOCS
  state.counters["allocs_per_event"] = static_cast<double>(alloc_counter::count() - allocs0) /
                                       (static_cast<double>(state.iterations()) * st().events.size());
#endif
  report_events(state, st().events.size());
}

void BM_snprintf(benchmark::State &state) { BM_reference<run_snprintf>(state); }
void BM_memcpy_to_chars(benchmark::State &state) { BM_reference<run_to_chars>(state); }

BENCHMARK(BM_ws_write)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snprintf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_to_chars)->Unit(benchmark::kMicrosecond);

// Keeps every repetition of each benchmark; the goal's table takes the
// median, which a busy neighbour on a shared machine moves least.
class goal_reporter_s : public benchmark::ConsoleReporter {
 public:
  struct figure_s {
    double ns_per_event = NAN, allocs_per_event = NAN, rate_arrays_per_event = NAN;
  };
  std::map<std::string, std::vector<figure_s>> runs_of;

  std::map<std::string, figure_s> medians;  // the library's, when it shows only aggregates

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      bool median_run = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median_run)) continue;
      double events = r.counters.count("events") ? static_cast<double>(r.counters.at("events")) : 0;
      figure_s f;
      // CPU time: on a shared machine it moves less than wall time.
      f.ns_per_event = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit) / events;
      if (r.counters.count("allocs_per_event")) f.allocs_per_event = r.counters.at("allocs_per_event");
      if (r.counters.count("rate_arrays_per_event")) f.rate_arrays_per_event = r.counters.at("rate_arrays_per_event");
      if (median_run) medians[r.run_name.function_name] = f;
      else runs_of[r.run_name.function_name].push_back(f);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  figure_s median(const std::string &name) const {
    if (auto m = medians.find(name); m != medians.end() && !runs_of.count(name)) return m->second;
    auto it = runs_of.find(name);
    if (it == runs_of.end() || it->second.empty()) return {};
    auto v = it->second;
    std::sort(v.begin(), v.end(), [](const figure_s &a, const figure_s &b) { return a.ns_per_event < b.ns_per_event; });
    figure_s f = v[v.size() / 2];
    for (const auto &r : v) {  // an allocation in any repetition counts
      if (r.allocs_per_event > f.allocs_per_event) f.allocs_per_event = r.allocs_per_event;
    }
    return f;
  }
};

void print_goal(const goal_reporter_s &rep) {
  auto ws = rep.median("BM_ws_write"), sn = rep.median("BM_snprintf"), tc = rep.median("BM_memcpy_to_chars");
  auto &s = st();
  printf("\nGoal 1: formatting one event (%zu value lists of the mix, %zu events; CPU time per event, median of the "
         "repetitions)\n\n",
         s.lists.size(), s.events.size());
  printf("| %-46s | %9s | %17s | %13s |\n", "What", "ns/event", "allocations/event", "ws_write / it");
  printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(11, '-').c_str(),
         std::string(19, '-').c_str(), std::string(15, '-').c_str());
  printf("| %-46s | %9.1f | %17.3f | %13s |\n", "ws_write into the batch (no sends)", ws.ns_per_event,
         ws.allocs_per_event, "1.00");
  printf("| %-46s | %9.1f | %17.3f | %13.2f |\n", "reference: one snprintf of the event template", sn.ns_per_event,
         sn.allocs_per_event, ws.ns_per_event / sn.ns_per_event);
  printf("| %-46s | %9.1f | %17.3f | %13.2f |\n", "reference: memcpy + std::to_chars, same bytes", tc.ns_per_event,
         tc.allocs_per_event, ws.ns_per_event / tc.ns_per_event);
  printf("\nThe daemon's uc_get_rate allocated %.3f rate arrays per event (one per value list with a rate),\n"
         "not counted above. The three outputs were compared byte for byte before timing.\n",
         ws.rate_arrays_per_event);
  // The goal: 150 ns where snprintf took 800 ns and memcpy + to_chars
  // 100 ns. Machines differ, so it is judged against both references.
  bool no_alloc = !(ws.allocs_per_event > 0.0005);
  double to_tc = ws.ns_per_event / tc.ns_per_event, to_sn = ws.ns_per_event / sn.ns_per_event;
  printf("Goal: at most 150 ns per event and no allocation, on a machine where snprintf took 800 ns and memcpy +\n"
         "to_chars 100 ns: at most 1.50 x memcpy + to_chars and 0.19 x snprintf. Here: %.1f ns, %.2f x memcpy +\n"
         "to_chars (%s), %.2f x snprintf (%s), %s.\n",
         ws.ns_per_event, to_tc, to_tc <= 1.5 ? "met" : "MISSED", to_sn, to_sn <= 0.1875 ? "met" : "MISSED",
         no_alloc ? "no allocation (met)" : "ALLOCATES");
}

}  // namespace

int main(int argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--lists=")) bench_lists = std::stoul(std::string(arg.substr(8)));
    else argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  check_identical();
  check_number_texts();
  goal_reporter_s rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_goal(rep);
  fake::reset();
  return 0;
}
