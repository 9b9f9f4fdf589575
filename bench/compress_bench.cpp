// Gzip of the HTTP bodies: zlib against libdeflate on the plug-in's own
// batches. write_vorlan, configured on the fake daemon with a batch that is
// never sealed, formats --reads reads of the benchmark mix (--lists value
// lists a read, as the load generator dispatches them). The text is cut at
// value-list boundaries into batches of 64 KiB, 256 KiB and 1 MiB, as a full
// buffer of that size is sealed. Each library compresses every batch at each
// level on this thread (libdeflate through the plug-in's ws_gzip), the
// configurations in rotating order for --rounds rounds; the CPU time is the
// thread's own, the median of the rounds. Every output is inflated back and
// compared before timing.
//
// Prints the table (ratio, input MB per CPU second, bytes saved per CPU
// second, body bytes and CPU ms per 100,000 value lists) and the winner:
// the most bytes saved per CPU second.
#include "write_vorlan/compress.h"
#include "write_vorlan/write_vorlan.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "fake_daemon.h"
#include "mix.h"

namespace {

size_t bench_lists = 10000;  // one read of the load generator
int bench_reads = 6;         // some 20 MB of text
int bench_rounds = 3;

constexpr size_t BATCH_SIZES[] = {64 << 10, 256 << 10, 1 << 20};
constexpr int TEXT_BUFFER = 128 << 20;  // --reads=30 of 10,000 lists
constexpr double READ_INTERVAL = 10, LIST_STEP = 50e-6;

// A gzip compressor as the sender holds one: state and output kept between
// calls.
class gzip_i {
 public:
  virtual ~gzip_i() = default;
  virtual size_t compress(const char *data, size_t len, const char *&out) = 0;
};

class zlib_gzip_s : public gzip_i {
 public:
  explicit zlib_gzip_s(int level) {
    // 15 + 16: a 32 KiB window with the gzip wrapper.
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      bench::die("deflateInit2 failed");
  }
  ~zlib_gzip_s() override { deflateEnd(&zs_); }
  size_t compress(const char *data, size_t len, const char *&out) override {
    deflateReset(&zs_);
    out_.resize(std::max(out_.size(), static_cast<size_t>(deflateBound(&zs_, len))));
    zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    zs_.avail_in = static_cast<uInt>(len);
    zs_.next_out = reinterpret_cast<Bytef *>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) bench::die("deflate did not finish");
    out = out_.data();
    return zs_.total_out;
  }

 private:
  z_stream zs_{};
  std::vector<char> out_;
};

// libdeflate, the plug-in's library, through the plug-in's own function.
class ws_gzip_adapter_s : public gzip_i {
 public:
  explicit ws_gzip_adapter_s(int level) : gz_(write_vorlan::ws_gzip_create(level)) {
    if (gz_ == nullptr) bench::die("ws_gzip_create failed");
  }
  ~ws_gzip_adapter_s() override { write_vorlan::ws_gzip_destroy(gz_); }
  size_t compress(const char *data, size_t len, const char *&out) override {
    size_t n = write_vorlan::ws_gzip(gz_, data, len, out);
    if (n == 0) bench::die("ws_gzip failed");
    return n;
  }

 private:
  write_vorlan::ws_gzip_s *gz_;
};

struct config_s {
  std::string library;
  int level;
  std::unique_ptr<gzip_i> gzip;
};

// --- the batches ------------------------------------------------------------

struct list_s {
  mix::entry_s entry;
  std::vector<data_source_t> sources;
  data_set_t ds{};
  std::vector<value_t> values;
  value_list_t vl{};
};

struct text_s {
  std::string text;
  size_t lists = 0, events = 0;
  std::vector<size_t> ends;  // where each value list's events end
};

std::vector<list_s> make_lists() {
  auto entries = mix::make(bench_lists);
  std::vector<list_s> lists(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    list_s &l = lists[i];
    l.entry = entries[i];
    for (const auto &name : mix::ds_names(l.entry)) {
      data_source_t src{};
      snprintf(src.name, sizeof(src.name), "%s", name.c_str());
      src.type = l.entry.kind == mix::kind_e::gauge ? DS_TYPE_GAUGE : DS_TYPE_DERIVE;
      src.max = NAN;
      l.sources.push_back(src);
    }
    mix::copy(l.ds.type, l.entry.type);
    l.ds.ds_num = l.sources.size();
    l.ds.ds = l.sources.data();
    l.values.resize(l.sources.size());
    l.vl.values = l.values.data();
    l.vl.values_len = l.values.size();
    l.vl.interval = fake::to_cdtime(READ_INTERVAL);
    mix::copy(l.vl.host, l.entry.host);
    mix::copy(l.vl.plugin, l.entry.plugin);
    mix::copy(l.vl.plugin_instance, l.entry.plugin_instance);
    mix::copy(l.vl.type, l.entry.type);
    mix::copy(l.vl.type_instance, l.entry.type_instance);
  }
  return lists;
}

// The rate the daemon computes for a derive of list `i` between two reads:
// the growth of the value over the time between their stamps, which are a
// few milliseconds off the interval, so that rates have all their digits as
// in a real run.
gauge_t rate(size_t i, int read) {
  double growth = static_cast<double>(mix::value(i, 0, read, mix::kind_e::derive).derive -
                                      mix::value(i, 0, read - 1, mix::kind_e::derive).derive);
  double skew = static_cast<double>((i * 2654435761u + static_cast<size_t>(read) * 40503u) % 10000) * 1e-6 - 0.005;
  return growth / (READ_INTERVAL + skew);
}

// The plug-in's own text of the mix, written as the daemon's write threads
// hand it the value lists.
text_s make_text() {
  fake::reset();
  fake::daemon().record_dispatches = false;
  module_register();
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1").add("Port", "9").add("Token", "bench").add("SSL", false);
  // Never sealed: no sender runs.
  block.add("BufferSize", TEXT_BUFFER).add("QueueLimit", TEXT_BUFFER).add("BatchSize", -1);
  if (fake::configure("write_vorlan", block) != 0) bench::die("write_vorlan refused the configuration");
  auto *pl = static_cast<write_vorlan::plugin_config_t *>(fake::write_user_data("write_vorlan"));

  auto lists = make_lists();
  text_s t;
  for (int read = 1; read <= bench_reads; ++read) {
    for (size_t i = 0; i < lists.size(); ++i) {
      list_s &l = lists[i];
      for (size_t d = 0; d < l.values.size(); ++d) l.values[d] = mix::value(i, static_cast<int>(d), read, l.entry.kind);
      fake::daemon().rates.assign(l.values.size(), rate(i, read));
      l.vl.time = fake::to_cdtime(1700000000 + read * READ_INTERVAL + static_cast<double>(i) * LIST_STEP);
      if (fake::write("write_vorlan", &l.ds, &l.vl) != 0) bench::die("ws_write failed");
      if (!t.ends.empty() && pl->batching.buffer_filled <= t.ends.back()) bench::die("the text buffer is full: lower --reads");
      t.ends.push_back(pl->batching.buffer_filled);
    }
  }
  t.text.assign(pl->batching.buffer, pl->batching.buffer_filled);
  t.lists = lists.size() * static_cast<size_t>(bench_reads);
  t.events = pl->batching.ws_count;
  fake::reset();
  return t;
}

// Full batches of at most `size` bytes, each ending where a value list does.
std::vector<std::string_view> cut(const text_s &t, size_t size) {
  std::vector<std::string_view> batches;
  size_t start = 0, last = 0;
  for (size_t end : t.ends) {
    if (end - start > size) {
      batches.emplace_back(t.text.data() + start, last - start);
      start = last;
    }
    last = end;
  }
  if (batches.empty()) bench::die("the text holds no full batch of " + std::to_string(size) + " bytes: raise --reads");
  return batches;
}

// --- checks and figures -------------------------------------------------------

std::string gunzip(const char *data, size_t len, size_t expected) {
  std::string out(expected + 1, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) bench::die("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.avail_in != 0) bench::die("an output does not inflate to one whole gzip member");
  return out;
}

void check_round_trip(config_s &c, const std::vector<std::string_view> &batches) {
  for (auto b : batches) {
    const char *out = nullptr;
    size_t n = c.gzip->compress(b.data(), b.size(), out);
    if (gunzip(out, n, b.size()) != b)
      bench::die(c.library + " level " + std::to_string(c.level) + " does not inflate back to its batch");
  }
}

struct result_s {
  size_t in = 0, out = 0;
  std::vector<long> cpu_us;  // one per round
  long median_us() const {
    auto v = cpu_us;
    std::sort(v.begin(), v.end());
    return std::max(v[v.size() / 2], 1L);
  }
  double cpu_s() const { return static_cast<double>(median_us()) * 1e-6; }
  double ratio() const { return static_cast<double>(in) / static_cast<double>(out); }
  double saved_per_cpu_s() const { return static_cast<double>(in - out) / cpu_s(); }
};

void measure(config_s &c, const std::vector<std::string_view> &batches, result_s &r) {
  r.in = r.out = 0;
  long cpu0 = bench::thread_cpu_us();
  for (auto b : batches) {
    const char *out = nullptr;
    r.out += c.gzip->compress(b.data(), b.size(), out);
    r.in += b.size();
  }
  r.cpu_us.push_back(bench::thread_cpu_us() - cpu0);
}

// The candidate with the most bytes saved per CPU second.
size_t winner(const std::vector<result_s> &rs) {
  size_t best = 0;
  for (size_t i = 1; i < rs.size(); ++i)
    if (rs[i].saved_per_cpu_s() > rs[best].saved_per_cpu_s()) best = i;
  return best;
}

std::string size_name(size_t bytes) {
  return bytes >= (1 << 20) ? bench::fmt("%zu MiB", bytes >> 20) : bench::fmt("%zu KiB", bytes >> 10);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto number = [&](std::string_view key) { return std::stol(std::string(arg.substr(key.size()))); };
    if (arg.starts_with("--lists=")) bench_lists = static_cast<size_t>(number("--lists="));
    else if (arg.starts_with("--reads=")) bench_reads = static_cast<int>(number("--reads="));
    else if (arg.starts_with("--rounds=")) bench_rounds = static_cast<int>(number("--rounds="));
    else bench::die("usage: compress_bench [--lists=N] [--reads=N] [--rounds=N]");
  }
  if (bench_lists == 0 || bench_reads < 1 || bench_rounds < 1) bench::die("--lists, --reads and --rounds must be positive");

  text_s text = make_text();
  std::vector<config_s> configs;
  for (int level : {1, 3, 6, 9}) configs.push_back({"zlib", level, std::make_unique<zlib_gzip_s>(level)});
  for (int level : {1, 3, 6, 9, 12}) configs.push_back({"libdeflate", level, std::make_unique<ws_gzip_adapter_s>(level)});

  std::vector<std::vector<std::string_view>> batches;
  for (size_t size : BATCH_SIZES) batches.push_back(cut(text, size));
  for (auto &c : configs)
    for (const auto &b : batches) check_round_trip(c, b);

  // results[size][config]; the configurations take turns in a rotating
  // order so that a busy neighbour does not fall on one of them alone.
  std::vector<std::vector<result_s>> results(batches.size(), std::vector<result_s>(configs.size()));
  for (int round = 0; round < bench_rounds; ++round)
    for (size_t k = 0; k < configs.size(); ++k) {
      size_t c = (k + static_cast<size_t>(round)) % configs.size();
      for (size_t s = 0; s < batches.size(); ++s) measure(configs[c], batches[s], results[s][c]);
    }

  double bytes_per_list = static_cast<double>(text.text.size()) / static_cast<double>(text.lists);
  printf("%zu value lists of the mix (%zu reads of %zu), %zu events, %.2f events and %.0f bytes per value list; "
         "CPU time of this thread, median of %d rounds\n\n",
         text.lists, static_cast<size_t>(bench_reads), bench_lists, text.events,
         static_cast<double>(text.events) / static_cast<double>(text.lists), bytes_per_list, bench_rounds);
  bench::table_s table({"Batch", "Library", "Level", "Ratio", "In MB per CPU s", "Saved MB per CPU s", "Body KB / 100k lists",
                        "CPU ms / 100k lists"});
  for (size_t s = 0; s < batches.size(); ++s)
    for (size_t c = 0; c < configs.size(); ++c) {
      const result_s &r = results[s][c];
      double per_100k = 1e5 * bytes_per_list;  // input bytes per 100,000 value lists
      table.add({bench::fmt("%s x %zu", size_name(BATCH_SIZES[s]).c_str(), batches[s].size()), configs[c].library,
                 std::to_string(configs[c].level), bench::fmt("%.2f", r.ratio()),
                 bench::fmt("%.1f", static_cast<double>(r.in) / r.cpu_s() / 1e6),
                 bench::fmt("%.1f", r.saved_per_cpu_s() / 1e6), bench::fmt("%.0f", per_100k / r.ratio() / 1e3),
                 bench::fmt("%.1f", per_100k * r.cpu_s() / static_cast<double>(r.in) * 1e3)});
    }
  table.print();
  printf("\nWithout compression: %.0f KB per 100,000 value lists.\n", 1e5 * bytes_per_list / 1e3);
  auto summary = [&](const std::string &what, const std::vector<result_s> &rs) {
    size_t w = winner(rs);
    const result_s &r = rs[w];
    printf("%s: %s level %d saves the most bytes per CPU second (%.1f MB): "
           "%.0f KB instead of %.0f KB per 100,000 value lists, for %.1f CPU ms.\n",
           what.c_str(), configs[w].library.c_str(), configs[w].level, r.saved_per_cpu_s() / 1e6,
           1e5 * bytes_per_list / r.ratio() / 1e3, 1e5 * bytes_per_list / 1e3,
           1e5 * bytes_per_list * r.cpu_s() / static_cast<double>(r.in) * 1e3);
  };
  // The three sizes together: each configuration's bytes and median CPU
  // times added up.
  std::vector<result_s> all(configs.size());
  for (size_t s = 0; s < batches.size(); ++s) {
    summary(size_name(BATCH_SIZES[s]) + " batches", results[s]);
    for (size_t c = 0; c < configs.size(); ++c) {
      all[c].in += results[s][c].in;
      all[c].out += results[s][c].out;
      all[c].cpu_us = {(all[c].cpu_us.empty() ? 0 : all[c].cpu_us[0]) + results[s][c].median_us()};
    }
  }
  summary("Winner, the three sizes together", all);
  return 0;
}
