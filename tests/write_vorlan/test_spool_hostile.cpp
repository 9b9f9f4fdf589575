// write_vorlan: the spool against files whose checksums hold but whose
// fields lie: sequence numbers that wrap, repeat, go back or leave their
// segment; event counts of zero or above the bytes; lengths past the file
// or past SpoolLimit; progress slots, parts and index entries that do not
// fit what the segments hold. Each case writes the files by hand, opens the
// spool and delivers what it gives: only the intact batches come back, once
// and in order, what was refused is said (and its events counted when they
// are known), and the spool goes on: batches appended after it survive a
// restart, which a wrapped sequence number or a lying mark would lose.
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace write_vorlan;

namespace {

constexpr uint64_t LIMIT = 1 << 20;
constexpr uint64_t HUGE_SEQ = ~0ull;  // 2^64 - 1
constexpr off_t ODD = 4096;  // the progress slot of odd generations

std::string u64(uint64_t v) {
  v = htole64(v);
  return std::string(reinterpret_cast<const char *>(&v), 8);
}
std::string u16(uint16_t v) {
  v = htole16(v);
  return std::string(reinterpret_cast<const char *>(&v), 2);
}
std::string u32(uint32_t v) {
  v = htole32(v);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}
uint32_t crc(const std::string &s) { return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data()), s.size())); }

// Batch `id`: one event that names it.
std::string batch(long id, size_t pad = 0) {
  return "{\"time\": 1700000000.25, \"host\": \"h\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"b" +
         std::to_string(id) + "\", \"_value\": 1, \"pad\": \"" + std::string(pad, 'x') + "\"}}";
}
long id_of(const ws_spool_record_s &r) {
  std::string_view text(r.data, r.len);
  size_t at = text.find("\"metric_name\": \"b");
  return at == std::string_view::npos ? -1 : atol(std::string(text.substr(at + 17, 12)).c_str());
}

// A record whose checksums hold, whatever its fields say.
struct rec_s {
  uint64_t seq;
  long id;
  uint64_t events = 1;
  uint64_t len = ~0ull;  // the length field; ~0: the batch's own
  size_t pad = 0;
};
std::string record(const rec_s &r) {
  std::string text = batch(r.id, r.pad);
  std::string rest = u64(r.seq) + u64(r.events) + u64(r.len == ~0ull ? text.size() : r.len) + u32(crc(text)) + u32(0);
  return std::string("\xff" "VS\xfe", 4) + u32(crc(rest)) + rest + text;
}
std::string segment(std::initializer_list<rec_s> recs) {
  std::string out;
  for (const rec_s &r : recs) out += record(r);
  return out;
}
// An index of `seg` listing (seq, events, len) per record.
std::string index(const std::string &seg, const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &entries) {
  std::string rest = u64(seg.size()) + u64(entries.size());
  for (auto [seq, events, len] : entries) rest += u64(seq) + u64(events) + u64(len);
  return std::string("\xff" "VI\xfe", 4) + u32(crc(rest)) + rest;
}
// A progress file with the given slots: offset, generation, mark and part.
struct slot_s {
  off_t off;
  uint64_t gen, mark, part_seq = 0, part_bytes = 0, part_events = 0;
};
std::string progress(std::initializer_list<slot_s> slots) {
  std::string out(8192, '\0');
  for (const slot_s &s : slots) {
    std::string rest = u64(s.gen) + u64(s.mark) + u64(s.part_seq) + u64(s.part_bytes) + u64(s.part_events) + u64(0) + u64(0);
    std::string slot = std::string("\xff" "VQ\xfe", 4) + u32(crc(rest)) + rest;
    out.replace(static_cast<size_t>(s.off), slot.size(), slot);
  }
  return out;
}
// A progress file of today's layout: slots with ranges of records done
// above the mark and parts, whose length field may lie.
struct slot3_s {
  off_t off;
  uint64_t gen, mark;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> parts = {};
  uint32_t length = 0;  // 0: its own
};
std::string progress3(std::initializer_list<slot3_s> slots) {
  std::string out(8192, '\0');
  for (const slot3_s &s : slots) {
    uint32_t n = static_cast<uint32_t>(32 + 16 * s.ranges.size() + 24 * s.parts.size());
    std::string body = u16(static_cast<uint16_t>(s.ranges.size())) + u16(static_cast<uint16_t>(s.parts.size())) +
                       u64(s.gen) + u64(s.mark);
    for (auto [first, last] : s.ranges) body += u64(first) + u64(last);
    for (auto [seq, bytes, events] : s.parts) body += u64(seq) + u64(bytes) + u64(events);
    uint32_t length = s.length != 0 ? s.length : n;
    std::string rest = u32(length) + body;
    rest.resize(std::max<size_t>(rest.size(), length - 8), '\0');  // the checksum covers what the length says
    std::string slot = std::string("\xff" "VR\xfe", 4) + u32(crc(rest.substr(0, length - 8))) + rest;
    out.replace(static_cast<size_t>(s.off), slot.size(), slot);
  }
  return out;
}
std::vector<std::pair<uint64_t, uint64_t>> many_ranges(size_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back({10 + 2 * i, 10 + 2 * i});
  return out;
}
std::string name(uint64_t seq, const char *suffix = ".seg") {
  char out[64];
  snprintf(out, sizeof(out), "%020llu%s", static_cast<unsigned long long>(seq), suffix);
  return out;
}
size_t len_of(long id) { return batch(id).size(); }

struct hostile_s {
  std::string what;
  std::map<std::string, std::string> files;
  std::vector<long> delivered;  // the batches that come back, in order
  uint64_t lost;  // events counted as dropped, damaged in the spool
  std::string said;  // part of a warning that says what was refused
};

std::vector<hostile_s> cases() {
  std::string three = segment({{1, 1}, {2, 2}, {3, 3}});
  std::string big(2 * LIMIT, 'x');
  std::vector<hostile_s> out = {
      {"a sequence number that would wrap the next one",
       {{name(1), segment({{1, 1}, {2, 2}, {HUGE_SEQ, 3}})}}, {1, 2}, 0,
       "its sequence number 18446744073709551615 is outside 1..2^62"},
      {"a sequence number of zero", {{name(1), segment({{1, 1}, {0, 2}, {3, 3}})}}, {1, 3}, 0,
       "its sequence number 0 is outside"},
      {"the same sequence number twice", {{name(1), segment({{1, 1}, {2, 2}, {2, 3}, {3, 4}})}}, {1, 2, 4}, 0,
       "its sequence number 2 does not follow 2"},
      {"a segment whose records reach into the next one's",
       {{name(1), segment({{1, 1}, {2, 2}, {3, 3}, {4, 4}})}, {name(3), segment({{3, 5}, {4, 6}})}},
       {1, 2, 5, 6}, 0, "its sequence number 3 is not below the next segment's first, 3"},
      {"a segment named above its first record",
       {{name(1), segment({{1, 1}, {2, 2}})}, {name(5), segment({{3, 3}, {5, 4}, {6, 5}})}}, {1, 2, 4, 5}, 0,
       "its sequence number 3 does not follow 4"},
      {"a record of no events", {{name(1), segment({{1, 1}, {2, 2, 0}, {3, 3}})}}, {1, 3}, 0,
       "its 0 events do not fit"},
      {"more events than bytes", {{name(1), segment({{1, 1}, {2, 2, 100000}, {3, 3}})}}, {1, 3}, 0,
       "its 100000 events do not fit"},
      {"a length past the file, with a record after it",
       {{name(1), segment({{1, 1}, {2, 2, 1, 1000000}, {3, 3}})}}, {1, 3}, 0,
       "its length 1000000 runs past the end of the file"},
      {"a record larger than SpoolLimit",
       {{name(1), segment({{1, 1}})}, {name(2), segment({{2, 2, 7, ~0ull, 2 * LIMIT}})}, {name(3), segment({{3, 3}})}},
       {1, 3}, 7, "is larger than SpoolLimit, 7 events lost"},
      {"a segment named for a number that wraps",
       {{name(1), segment({{1, 1}})}, {name(HUGE_SEQ), segment({{HUGE_SEQ, 2}})}}, {1}, 0,
       name(HUGE_SEQ) + " is named for a sequence number outside 1..2^62"},
      {"a progress mark that would wrap the next number",
       {{name(1), three}, {"progress", progress({{ODD, 1, HUGE_SEQ}})}}, {1, 2, 3}, 0,
       "(generation 1, mark 18446744073709551615) is refused: its mark is above 2^62"},
      {"a generation that would wrap the next one",
       {{name(1), three}, {"progress", progress({{ODD, HUGE_SEQ, 1}})}}, {1, 2, 3}, 0,
       "is refused: its generation is outside 1..2^62"},
      {"a generation in the other one's slot",
       {{name(1), three}, {"progress", progress({{0, 1, 2}, {ODD, 2, 1}})}}, {1, 2, 3}, 0,
       "(generation 1, mark 2) is refused: its generation belongs in the other slot"},
      {"an older slot with the higher mark",
       {{name(1), three}, {"progress", progress({{0, 2, 1}, {ODD, 1, 2}})}}, {2, 3}, 0,
       "the older slot's mark 2 is above the newer one's, 1"},
      {"a part larger than its record",
       {{name(1), three}, {"progress", progress({{ODD, 1, 0, 1, 100000, 1}})}}, {1, 2, 3}, 0,
       "says 100000 bytes (1 events) of record 1 are done, which has"},
      {"a part with more events than bytes",
       {{name(1), three}, {"progress", progress({{ODD, 1, 0, 1, 2, 3}})}}, {1, 2, 3}, 0,
       "the part in the slot at offset 4096 (record 1, 2 bytes, 3 events) is refused"},
      {"a part of a record the spool does not hold",
       {{name(1), three}, {"progress", progress({{ODD, 1, 1, 9, 10, 1}})}}, {2, 3}, 0,
       "part of record 9 is done, which the spool does not hold"},
      {"a mark above every record", {{name(1), three}, {"progress", progress({{ODD, 1, 40}})}}, {}, 0,
       "the progress mark 40 is above every batch in the spool"},
      {"a range beyond what a spool holds",
       {{name(1), three}, {"progress", progress3({{ODD, 1, 0, {{3, (1ull << 62) + 5}}}})}}, {1, 2, 3}, 0,
       "the range in the slot at offset 4096 (records 3 to 4611686018427387909, mark 0) is refused: it reaches above "
       "2^62"},
      {"a range at the mark", {{name(1), three}, {"progress", progress3({{ODD, 1, 1, {{1, 2}}}})}}, {2, 3}, 0,
       "(records 1 to 2, mark 1) is refused: it is not above the mark"},
      {"a range that ends before it starts", {{name(1), three}, {"progress", progress3({{ODD, 1, 0, {{3, 2}}}})}},
       {1, 2, 3}, 0, "is refused: its last record is below its first"},
      {"overlapping ranges", {{name(1), three}, {"progress", progress3({{ODD, 1, 0, {{1, 2}, {2, 3}}}})}}, {3}, 0,
       "(records 2 to 3, mark 0) is refused: it overlaps the range before"},
      {"more ranges than a slot holds",
       {{name(1), three}, {"progress", progress3({{0, 2, 1, {}}, {ODD, 3, 2, many_ranges(129)}})}}, {2, 3}, 0,
       "(generation 3, mark 2) is refused: its 129 ranges and 0 parts are more than 128 and 64"},
      {"a length that does not fit the counts",
       {{name(1), three}, {"progress", progress3({{ODD, 1, 2, {}, {}, 48}})}}, {1, 2, 3}, 0,
       "is refused: its length 48 does not fit its 0 ranges and 0 parts"},
      {"a part of a record done in a range",
       {{name(1), three}, {"progress", progress3({{ODD, 1, 0, {{2, 2}}, {{2, 10, 1}}}})}}, {1, 3}, 0,
       "(record 2, 10 bytes, 1 events) is refused: its record is done"},
      {"a part of a record under the mark",
       {{name(1), three}, {"progress", progress3({{ODD, 1, 1, {}, {{1, 10, 1}}}})}}, {2, 3}, 0,
       "(record 1, 10 bytes, 1 events) is refused: its record is done"},
      {"two parts of one record",
       {{name(1), segment({{1, 1, 2}, {2, 2}})},
        {"progress", progress3({{ODD, 1, 0, {}, {{1, 10, 1}, {1, 20, 1}}}})}}, {1, 2}, 0,
       "(record 1, 20 bytes, 1 events) is refused: it does not follow the part before"},
      // Kept (a crash can leave it), but no batch appended later may fall in it.
      {"a range above every record", {{name(1), three}, {"progress", progress3({{ODD, 1, 0, {{5, 20}}}})}},
       {1, 2, 3}, 0, "holds 3 batches"},
      {"an index whose lengths are swapped",
       {{name(1), segment({{1, 1, 1, ~0ull, 20}, {2, 2}, {3, 3}})},
        {name(1, ".idx"), index(segment({{1, 1, 1, ~0ull, 20}, {2, 2}, {3, 3}}),
                                {{1, 1, len_of(2)}, {2, 1, len_of(1) + 20}, {3, 1, len_of(3)}})}},
       {1, 2, 3}, 0, "record 1 is not at offset 0 as it says"},
      {"an index whose events disagree", {{name(1), three}, {name(1, ".idx"), index(three, {{1, 1, len_of(1)}, {2, 2, len_of(2)}, {3, 1, len_of(3)}})}},
       {1, 2, 3}, 0, "record 2 is not at offset"},
      {"an index whose sequence numbers leave the segment",
       {{name(1), three}, {name(2, ".seg"), segment({{2, 9}})},
        {name(1, ".idx"), index(three, {{1, 1, len_of(1)}, {5, 1, len_of(2)}, {6, 1, len_of(3)}})}},
       {1, 9}, 0, "does not fit " + name(1) + ": record 2: its sequence number 5 is not below the next segment's first, 2"},
  };
  return out;
}

class WsSpoolHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    char tmpl[] = "/tmp/wv-hostile-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/spool";
  }
  void TearDown() override {
    ws_spool_close(spool_);
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
  }
  void lay(const std::map<std::string, std::string> &files) {
    close_spool();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    for (const auto &[file, bytes] : files) {
      std::string path = dir_ + "/" + file;
      std::ofstream(path, std::ios::binary) << bytes;
      chmod(path.c_str(), 0600);
    }
  }
  ws_spool_s *open() {
    ws_spool_close(spool_);
    spool_ = ws_spool_open(dir_.c_str(), LIMIT);
    return spool_;
  }
  void close_spool() {
    ws_spool_close(spool_);
    spool_ = nullptr;
  }
  // Takes and finishes until nothing is left; sequence numbers must rise.
  std::vector<long> drain() {
    std::vector<long> out;
    ws_spool_record_s r;
    uint64_t last = 0;
    while (ws_spool_take(spool_, r)) {
      EXPECT_GT(r.seq, last);
      EXPECT_LE(r.len + WS_SPOOL_HEADER_SIZE, LIMIT);
      last = r.seq;
      out.push_back(id_of(r));
      free(r.data);
      EXPECT_EQ(ws_spool_done(spool_, r.seq), 0);
    }
    return out;
  }

  std::string root_, dir_;
  ws_spool_s *spool_ = nullptr;
};

bool said(const std::string &text) {
  for (const auto &m : fake::messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(WsSpoolHostile, ALyingFileGivesOnlyItsIntactBatchesSaysWhatItRefusedAndTheSpoolGoesOn) {
  for (const hostile_s &c : cases()) {
    SCOPED_TRACE(c.what);
    lay(c.files);
    fake::reset();
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(drain(), c.delivered);
    EXPECT_EQ(ws_spool_take_lost(spool_), c.lost);
    EXPECT_TRUE(said(c.said)) << (fake::messages().empty() ? "(nothing logged)" : fake::messages().back());
    if (c.what != "a mark above every record" && c.what != "a range above every record") {
      EXPECT_GT(spool_->refused, 0u);
    }
    // Batches appended now come back after a restart, once.
    for (long id = 900; id < 903; ++id) {
      std::string text = batch(id);
      ws_spool_loss_s loss;
      ASSERT_EQ(ws_spool_append(spool_, text.data(), text.size(), 1, loss), 0);
      ASSERT_EQ(ws_spool_sync(spool_), 0);
    }
    close_spool();
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(drain(), (std::vector<long>{900, 901, 902}));
    if (HasFailure()) return;
  }
}

// A spool found above SpoolLimit is held to it as it runs: said at open,
// and the next batch written drops the oldest segments, counted.
TEST_F(WsSpoolHostile, ASpoolFoundAboveItsLimitIsBroughtUnderItByTheNextBatch) {
  lay({{name(1), segment({{1, 1, 3, ~0ull, 400 << 10}})},
       {name(2), segment({{2, 2, 5, ~0ull, 400 << 10}})},
       {name(3), segment({{3, 3, 2, ~0ull, 400 << 10}})}});
  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(said("more than SpoolLimit (1048576)")) << fake::messages().front();
  std::string text = batch(900);
  ws_spool_loss_s loss;
  ASSERT_EQ(ws_spool_append(spool_, text.data(), text.size(), 1, loss, nullptr), 0);
  ASSERT_EQ(ws_spool_sync(spool_), 0);
  EXPECT_EQ(loss.events, 3u);
  EXPECT_STREQ(loss.why, "the spool is full");
  EXPECT_LE(spool_->file_bytes, LIMIT);
  EXPECT_EQ(drain(), (std::vector<long>{2, 3, 900}));
}

// The operator's tool reads the same lies: `list` counts what it refused,
// says why on standard error, and changes nothing.
TEST_F(WsSpoolHostile, TheToolListsWhatItRefused) {
  std::map<std::string, std::string> files = {
      {name(1), segment({{1, 1}, {2, 2}, {HUGE_SEQ, 3}})},
      {name(4), segment({{4, 4, 100000}})},
      {"progress", progress({{ODD, 1, HUGE_SEQ}})}};
  lay(files);
  std::string cmd = std::string(VORLAN_SPOOL_TOOL) + " list '" + dir_ + "' 2>'" + root_ + "/stderr'";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  std::ifstream f(root_ + "/stderr");
  std::string err((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(out.find("3 values refused"), std::string::npos) << out;
  EXPECT_NE(out.find("2 records (2 events"), std::string::npos) << out;
  EXPECT_NE(err.find("its sequence number 18446744073709551615 is outside 1..2^62"), std::string::npos) << err;
  EXPECT_NE(err.find("is refused: its mark is above 2^62"), std::string::npos) << err;
  EXPECT_NE(err.find("its 100000 events do not fit"), std::string::npos) << err;
  for (const auto &[file, bytes] : files) {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bytes) << file;
  }
}

}  // namespace
