// write_vorlan: gzip of the HTTP bodies. Every output must inflate, with
// zlib's own gzip reader, to exactly its input: batches of each size, empty
// and incompressible inputs, one compressor reused across sizes and levels.
#include "write_vorlan/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef VORLAN_COUNT_ALLOCS
#include "alloc_counter.h"
#endif

using namespace write_vorlan;

namespace {

struct gzip_free_s {
  void operator()(ws_gzip_s *gz) const noexcept { ws_gzip_destroy(gz); }
};
using gzip_ptr = std::unique_ptr<ws_gzip_s, gzip_free_s>;

// Events as the plug-in writes them, back to back, numbers varying.
std::string events(size_t size) {
  std::mt19937 rng(size);
  std::string out;
  while (out.size() < size) {
    out += "{\"time\": 1700000010." + std::to_string(rng() % 100) +
           ", \"host\": \"web-00.example.net\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"cpu.user\", "
           "\"metric_type\": \"cpu\", \"_value\": " +
           std::to_string(rng() % 1000000) + "." + std::to_string(rng()) + ", \"cpu\": " + std::to_string(rng() % 16) +
           ", \"os\": \"Debian GNU/Linux\", \"os_version\": \"12\"}}";
  }
  out.resize(size);
  return out;
}

std::string random_bytes(size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (auto &c : out) c = static_cast<char>(rng());
  return out;
}

// One gzip member, read by zlib, that must use every byte given; fails the
// test otherwise.
std::string gunzip(const char *data, size_t len) {
  std::string out;
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);  // the gzip wrapper only
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  zs.avail_in = static_cast<uInt>(len);
  int rc = Z_OK;
  char chunk[64 << 10];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef *>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << zs.msg;
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

void expect_round_trip(ws_gzip_s *gz, const std::string &input, const std::string &what) {
  SCOPED_TRACE(what);
  const char *out = nullptr;
  size_t n = ws_gzip(gz, input.data(), input.size(), out);
  ASSERT_GT(n, 0u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(gunzip(out, n), input);
}

// One compressor through every case in turn, as the sender uses it: a
// batch after a larger one must not carry anything of it, and one after a
// smaller one must get room again.
TEST(WsGzip, RoundTripsEveryInputWithOneCompressorPerLevel) {
  const struct {
    const char *what;
    std::string input;
  } cases[] = {
      {"64 KiB batch", events(64 << 10)},
      {"1 MiB batch", events(1 << 20)},
      {"one event after the big one", events(230)},
      {"empty", ""},
      {"256 KiB batch", events(256 << 10)},
      {"1 MiB of random bytes (larger compressed)", random_bytes(1 << 20)},
      {"1 MiB batch again", events(1 << 20)},
  };
  for (int level : {0, 1, WS_GZIP_LEVEL_DEFAULT, WS_GZIP_LEVEL_MAX}) {
    SCOPED_TRACE("level " + std::to_string(level));
    gzip_ptr gz(ws_gzip_create(level));
    ASSERT_NE(gz, nullptr);
    for (const auto &c : cases) expect_round_trip(gz.get(), c.input, c.what);
  }
}

TEST(WsGzip, CompressesTheBatchesAndTakesAnEmptyInputWithoutData) {
  gzip_ptr gz(ws_gzip_create(WS_GZIP_LEVEL_DEFAULT));
  ASSERT_NE(gz, nullptr);
  std::string batch = events(256 << 10);
  const char *out = nullptr;
  size_t n = ws_gzip(gz.get(), batch.data(), batch.size(), out);
  EXPECT_LT(n, batch.size() / 4) << "the events should compress well";

  n = ws_gzip(gz.get(), nullptr, 0, out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(gunzip(out, n), "");
}

TEST(WsGzip, RefusesLevelsOutsideTheRange) {
  for (int level : {-1, WS_GZIP_LEVEL_MAX + 1}) EXPECT_EQ(ws_gzip_create(level), nullptr) << level;
  ws_gzip_destroy(nullptr);
}

#ifdef VORLAN_COUNT_ALLOCS
TEST(WsGzip, AWarmCompressorDoesNotAllocate) {
  gzip_ptr gz(ws_gzip_create(WS_GZIP_LEVEL_DEFAULT));
  ASSERT_NE(gz, nullptr);
  std::string big = events(1 << 20), small = events(64 << 10);
  const char *out = nullptr;
  ASSERT_GT(ws_gzip(gz.get(), big.data(), big.size(), out), 0u);
  size_t before = alloc_counter::count();
  for (const std::string *input : {&small, &big, &small})
    ASSERT_GT(ws_gzip(gz.get(), input->data(), input->size(), out), 0u);
  EXPECT_EQ(alloc_counter::count(), before);
}

// Without memory: no compressor, or no output for this call and a working
// compressor for the next.
TEST(WsGzip, ReportsMemoryFailuresAndRecovers) {
  alloc_counter::fail_after(0);
  EXPECT_EQ(ws_gzip_create(WS_GZIP_LEVEL_DEFAULT), nullptr);
  EXPECT_FALSE(alloc_counter::fail_after(SIZE_MAX)) << "no allocation was made";

  gzip_ptr gz(ws_gzip_create(WS_GZIP_LEVEL_DEFAULT));
  ASSERT_NE(gz, nullptr);
  std::string small = events(4 << 10), big = events(1 << 20);
  expect_round_trip(gz.get(), small, "before the failure");
  const char *out = nullptr;
  alloc_counter::fail_after(0);
  EXPECT_EQ(ws_gzip(gz.get(), big.data(), big.size(), out), 0u);
  alloc_counter::fail_after(SIZE_MAX);
  expect_round_trip(gz.get(), small, "after the failure");
  expect_round_trip(gz.get(), big, "the big one again");
}
#endif

}  // namespace
