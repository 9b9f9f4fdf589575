// write_vorlan on the daemon's write threads: several threads write while
// another flushes and the block's sender thread sends, into a buffer small
// enough that writes seal it on overflow, against a collector on loopback;
// then the record is released while the sender is busy. Every event must
// arrive exactly once and intact. Built under ThreadSanitizer too, where any
// data race fails the run.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "http_collector.h"
#include "wv_fixture.h"

using namespace write_vorlan;

namespace {

using wv::plugin_test;

class WsThreads : public plugin_test {};

constexpr int WRITERS = 4;
constexpr int LISTS_PER_WRITER = 500;

// Every tenth value list holds more events than the buffer: its write seals
// on overflow whatever the scheduling. The others reach the batch size of
// four, or leave sealing to the flusher.
size_t derives_of(int list) { return list % 10 == 0 ? 20 : 1; }

// The derive values name writer, list and data source; the gauge carries a
// fraction so that both number paths are checked.
long long id_of(int writer, int list) { return writer * 1000000LL + list; }

TEST_F(WsThreads, ConcurrentWritesAndFlushesDeliverEveryEventOnceAndIntact) {
  wv::http_collector_s collector;
  ASSERT_GT(collector.port(), 0);
  fake::config_s block("Plugin", {"write_vorlan"});
  block.add("Server", "127.0.0.1")
      .add("Port", std::to_string(collector.port()))
      .add("Token", "secret")
      .add("SSL", false)
      .add("StoreRates", false)
      .add("BufferSize", 4096)  // about fifteen events
      .add("BatchSize", 4);
  ASSERT_EQ(fake::configure("write_vorlan", block), 0);
  write_vorlan::ws_clock = real_clock_;
  ASSERT_EQ(fake::call_init(), 0);  // starts the sender

  std::atomic<bool> writing{true};
  std::atomic<int> failed{0};
  std::thread flusher([&] {
    while (writing.load()) {
      if (fake::flush("write_vorlan") != 0) ++failed;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  size_t expected = 0;
  for (int n = 0; n < LISTS_PER_WRITER; ++n) expected += WRITERS * (derives_of(n) + 1);
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; n < LISTS_PER_WRITER; ++n) {
        std::vector<std::pair<std::string, int>> sources;
        std::vector<value_t> values;
        for (size_t i = 0; i < derives_of(n); ++i) {
          sources.emplace_back("d" + std::to_string(i), DS_TYPE_DERIVE);
          values.push_back(value_t{.derive = id_of(w, n) * 100 + static_cast<long long>(i)});
        }
        sources.emplace_back("g", DS_TYPE_GAUGE);
        values.push_back(value_t{.gauge = static_cast<double>(id_of(w, n)) + 0.5});
        wv::ds_s ds(sources);
        // A quotation mark and a non-ASCII letter: escaping under contention.
        wv::vl_s vl("threads", "w" + std::to_string(w) + " \"q\" \xC3\xA9", "test", std::to_string(n), values,
                    "host-" + std::to_string(w));
        if (fake::write("write_vorlan", ds.get(), vl.get()) != 0) ++failed;
        std::this_thread::yield();
      }
    });
  for (auto &t : writers) t.join();
  writing = false;
  flusher.join();

  // Released while the sender still has batches: what is left goes out
  // before the release returns.
  EXPECT_EQ(failed.load(), 0);
  fake::shutdown_all();
  EXPECT_TRUE(fake::messages(LOG_ERR).empty()) << fake::messages(LOG_ERR).front();

  // (writer, list, data source) -> how often it arrived.
  std::map<std::tuple<int, int, std::string>, int> seen;
  auto requests = collector.requests();
  EXPECT_GT(requests.size(), static_cast<size_t>(WRITERS * LISTS_PER_WRITER / 10));
  for (const auto &req : requests) {
    EXPECT_EQ(req.authorization, "Vorlan secret");
    for (const auto &ev : wv::parse_events(req.body)) {
      const auto &f = ev.at("fields");
      std::string name = f.at("metric_name");
      std::string ds = name.substr(name.rfind('.') + 1);
      long long id = ds == "g" ? static_cast<long long>(f.at("_value").get<double>()) : f.at("_value").get<long long>() / 100;
      int w = static_cast<int>(id / 1000000), n = static_cast<int>(id % 1000000);
      ASSERT_TRUE(w >= 0 && w < WRITERS && n >= 0 && n < LISTS_PER_WRITER) << ev.dump();
      EXPECT_EQ(name, "threads.w" + std::to_string(w) + "_\"q\"_\xC3\xA9.test." + std::to_string(n) + "." + ds);
      EXPECT_EQ(ev.at("host"), "host-" + std::to_string(w));
      EXPECT_EQ(f.at("metric_type"), "threads");
      if (ds == "g") EXPECT_EQ(f.at("_value").get<double>(), static_cast<double>(id) + 0.5) << ev.dump();
      else EXPECT_EQ(f.at("_value").get<long long>() % 100, std::stoll(ds.substr(1))) << ev.dump();
      ++seen[{w, n, ds}];
    }
  }
  EXPECT_EQ(seen.size(), expected);
  for (const auto &[key, count] : seen)
    EXPECT_EQ(count, 1) << "writer " << std::get<0>(key) << " list " << std::get<1>(key) << " " << std::get<2>(key);
}

}  // namespace
