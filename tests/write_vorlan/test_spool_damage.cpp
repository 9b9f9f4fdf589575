// write_vorlan: the spool against read errors and damage. A small spool
// (a few batches in a few segments, two already delivered) is opened with
// every byte of every file flipped in turn, with every record's header and
// batch failing to read (for good, or a few times), with a segment that
// cannot be opened, with more segments than the daemon may have files
// open, and with a segment of junk. The spool must open, pass over only
// what is damaged or stays unreadable, say how many bytes went, count the
// events of a batch it passes over, never lose an intact record, and never
// reuse a sequence number or delete a batch it did not deliver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace write_vorlan;

namespace {

constexpr uint64_t SEGMENT = 700;  // three segments; the first holds the two delivered batches and one more
constexpr uint64_t LIMIT = 1 << 20;
constexpr size_t HDR = WS_SPOOL_HEADER_SIZE;

uint64_t events_of(long id) { return 1 + static_cast<uint64_t>(id % 3); }
std::string batch_text(long id, size_t size = 0) {
  if (size == 0) size = 120 + static_cast<size_t>(id * 131 % 240);
  std::string out = "{\"time\": 1700000000.25, \"host\": \"h\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"b" +
                    std::to_string(id) + "\", \"_value\": 1, \"pad\": \"";
  out += std::string(size > out.size() + 3 ? size - out.size() - 3 : 1, 'x') + "\"}}";
  return out;
}
long id_of(const ws_spool_record_s &r) {
  std::string_view text(r.data, r.len);
  size_t at = text.find("\"metric_name\": \"b");
  if (at == std::string_view::npos) return -1;
  long id = atol(std::string(text.substr(at + 17, 12)).c_str());
  return text == batch_text(id) && r.events == events_of(id) ? id : -1;
}

struct record_s {  // where a record lies, found by walking the headers
  std::string file;
  uint64_t off, size;
  long id;
};

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), 0600);
}

bool said(const std::string &text) {
  for (const auto &m : fake::messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

class WsSpoolDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/wv-damage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/spool";
    ws_spool_segment_size = SEGMENT;
    ws_spool_read_patience = 0;
  }
  void TearDown() override {
    ws_spool_close(spool_);
    crash::clear_read_faults();
    crash::fail_opens("", 0, 0);
    ws_spool_segment_size = WS_SPOOL_SEGMENT_SIZE;
    ws_spool_read_patience = WS_SPOOL_READ_PATIENCE;
    crash::remove_tree(root_);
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
  void add(long id, size_t size = 0) {
    std::string text = batch_text(id, size);
    ws_spool_loss_s loss;
    ASSERT_EQ(ws_spool_append(spool_, text.data(), text.size(), events_of(id), loss), 0);
    ASSERT_EQ(ws_spool_sync(spool_), 0);
  }
  // Takes and finishes until nothing is left; a take that finds nothing
  // while segments remain (a read being tried again) is repeated a few times.
  std::vector<long> drain() {
    std::vector<long> out;
    ws_spool_record_s r;
    for (int idle = 0; idle < 2 * WS_SPOOL_READ_TRIES + 2;) {
      if (ws_spool_take(spool_, r)) {
        out.push_back(id_of(r));
        free(r.data);
        EXPECT_EQ(ws_spool_done(spool_, r.seq), 0);
        idle = 0;
      } else if (spool_->segments.empty()) {
        break;
      } else {
        ++idle;
      }
    }
    return out;
  }
  // Batches 0-6 in three segments; 0 and 1 delivered. The files as they
  // are then, and where each record lies.
  void make_small_spool() {
    ASSERT_NE(open(), nullptr);
    for (long id = 0; id < 7; ++id) add(id);
    EXPECT_EQ(drain_n(2), (std::vector<long>{0, 1}));
    close_spool();
    pristine_ = crash::read_tree(dir_);
    records_.clear();
    for (const auto &[name, bytes] : pristine_) {
      if (!name.ends_with(".seg")) continue;
      for (uint64_t off = 0; off + HDR <= bytes.size();) {
        uint64_t len;
        memcpy(&len, bytes.data() + off + 24, 8);
        std::string_view text(bytes.data() + off + HDR, len);
        long id = atol(std::string(text.substr(text.find("\"b") + 2, 12)).c_str());
        records_.push_back({name, off, HDR + len, id});
        off += HDR + len;
      }
    }
    ASSERT_EQ(records_.size(), 7u);
    // The finished segments have their indexes; the last is scanned.
    ASSERT_EQ(
        std::count_if(pristine_.begin(), pristine_.end(), [](const auto &f) { return f.first.ends_with(".idx"); }),
        std::count_if(pristine_.begin(), pristine_.end(), [](const auto &f) { return f.first.ends_with(".seg"); }) -
            1);
    ASSERT_GE(
        std::count_if(pristine_.begin(), pristine_.end(), [](const auto &f) { return f.first.ends_with(".seg"); }), 3);
  }
  std::vector<long> drain_n(size_t n) {
    std::vector<long> out;
    ws_spool_record_s r;
    while (out.size() < n && ws_spool_take(spool_, r)) {
      out.push_back(id_of(r));
      free(r.data);
      EXPECT_EQ(ws_spool_done(spool_, r.seq), 0);
    }
    return out;
  }
  void restore(const std::map<std::string, std::string> &files) {
    close_spool();
    crash::remove_tree(dir_);
    ::mkdir(dir_.c_str(), 0700);
    for (const auto &[name, bytes] : files) write_file(dir_ + "/" + name, bytes);
  }
  // After whatever went before, the spool goes on: a batch appended now
  // comes back after a restart.
  void expect_it_goes_on() {
    add(99);
    close_spool();
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(drain(), (std::vector<long>{99}));
  }

  std::string root_, dir_;
  ws_spool_s *spool_ = nullptr;
  std::map<std::string, std::string> pristine_;
  std::vector<record_s> records_;
};

std::vector<long> all_but(long gone) {
  std::vector<long> out;
  for (long id = 2; id < 7; ++id)
    if (id != gone) out.push_back(id);
  return out;
}

// One byte flipped, anywhere: at most the record that holds it is lost, and
// the warning says its size; a flip in the progress file sends at most one
// delivered batch again; one in a segment's index costs nothing (the
// segment is scanned instead).
TEST_F(WsSpoolDamage, EveryByteFlippedLosesAtMostItsOwnRecord) {
  make_small_spool();
  size_t cases = 0;
  for (const auto &[name, bytes] : pristine_) {
    if (name == "lock") continue;
    for (size_t at = 0; at < bytes.size(); ++at) {
      SCOPED_TRACE(name + " byte " + std::to_string(at));
      auto files = pristine_;
      files[name][at] ^= 0x20;
      restore(files);
      fake::reset();
      ASSERT_NE(open(), nullptr);
      std::vector<long> got = drain();
      ++cases;
      if (name == "progress") {
        if (got != all_but(-1)) {
          EXPECT_EQ(got, (std::vector<long>{1, 2, 3, 4, 5, 6}));
        }
        continue;
      }
      if (name.ends_with(".idx")) {
        EXPECT_EQ(got, all_but(-1));
        EXPECT_FALSE(said("damaged"));
        if (testing::Test::HasFailure()) return;
        continue;
      }
      const record_s *hit = nullptr;
      for (const auto &r : records_)
        if (r.file == name && at >= r.off && at < r.off + r.size) hit = &r;
      ASSERT_NE(hit, nullptr);
      if (hit->id < 2) {  // already delivered: nothing lost, nothing said
        EXPECT_EQ(got, all_but(-1));
        EXPECT_FALSE(said("damaged"));
      } else {
        EXPECT_EQ(got, all_but(hit->id));
        EXPECT_TRUE(said(name + ": " + std::to_string(hit->size) + " bytes of a damaged")) << fake::messages().back();
      }
      if (testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(cases, 1500u);
  expect_it_goes_on();
}

// A read that fails at a record's header or batch: a few times, and the
// record still comes back; for good, and only that record is passed over,
// said in bytes, its events counted, and every other comes back in order.
// In a segment with an index the header is first read when the batch is,
// with its events known from the index.
TEST_F(WsSpoolDamage, AReadErrorAtEachRecordLosesOnlyThatRecord) {
  make_small_spool();
  for (const auto &r : records_) {
    for (bool header : {true, false}) {
      for (int times : {1, WS_SPOOL_READ_TRIES - 1, -1}) {
        SCOPED_TRACE("batch " + std::to_string(r.id) + (header ? ", its header" : ", its batch") + ", failing " +
                     (times < 0 ? std::string("for good") : std::to_string(times) + " times"));
        restore(pristine_);
        fake::reset();
        uint64_t from = header ? r.off + 10 : r.off + HDR + 5;
        crash::fail_reads(r.file, from, from + 1, times);
        ASSERT_NE(open(), nullptr);
        std::vector<long> got = drain();
        crash::clear_read_faults();
        bool lost = times < 0 && r.id >= 2;
        bool indexed = pristine_.count(r.file.substr(0, r.file.size() - 4) + ".idx") > 0;
        EXPECT_EQ(got, all_but(lost ? r.id : -1));
        uint64_t counted = ws_spool_take_lost(spool_);
        if (lost && (!header || indexed)) {  // the events are known
          EXPECT_EQ(counted, events_of(r.id));
          EXPECT_TRUE(said(std::to_string(r.size) + " bytes of a record that cannot be read passed over"));
        } else if (lost) {
          EXPECT_TRUE(said(r.file + ": " + std::to_string(r.size) + " bytes at offset " + std::to_string(r.off) +
                           " cannot be read: Input/output error; passed over"));
        } else {
          EXPECT_EQ(counted, 0u);
        }
        if (lost) { EXPECT_TRUE(said("cannot be read at offset")); }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
  expect_it_goes_on();
}

// Junk where a segment should be costs one read per megabyte, not one per
// byte that looks like the start of a header.
TEST_F(WsSpoolDamage, ASegmentOfJunkIsPassedOverInAFewReads) {
  make_small_spool();
  auto files = pristine_;
  std::string junk_name = "00000000000000000100.seg";
  files[junk_name] = std::string(4 << 20, '\xff');
  restore(files);
  crash::fail_reads(junk_name, 0, 0, 0);  // counts its reads
  fake::reset();
  ASSERT_NE(open(), nullptr);
  EXPECT_LE(crash::reads_of(junk_name), 16);
  EXPECT_TRUE(said(junk_name + ": " + std::to_string(4 << 20) + " bytes of a damaged"));
  EXPECT_EQ(drain(), all_but(-1));
  expect_it_goes_on();
}

// A daemon at 1,024 open files and a spool of more segments: each is
// closed after its scan, and every batch comes back.
TEST_F(WsSpoolDamage, MoreSegmentsThanOpenFilesAllComeBack) {
  ASSERT_NE(open(), nullptr);
  ws_spool_segment_size = 64;  // a segment per batch
  for (long id = 0; id < 60; ++id) add(id);
  close_spool();
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int in_use = 0;
  for (int fd = 0; fd < 1024; ++fd) in_use += fcntl(fd, F_GETFD) != -1;
  struct rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(in_use + 12);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  fake::reset();
  ws_spool_s *s = open();
  std::vector<long> got = s != nullptr ? drain() : std::vector<long>{};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_NE(s, nullptr);
  std::vector<long> want;
  for (long id = 0; id < 60; ++id) want.push_back(id);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(said("cannot be read"));
}

// A segment that cannot be opened at start is read when its turn comes;
// meanwhile its sequence numbers are not given away, its bytes count
// against the limit, and nothing deletes it unsent. One that stays
// unopenable is passed over and kept under another name.
TEST_F(WsSpoolDamage, ASegmentThatCannotBeOpenedAtStartIsNeitherLostNorReused) {
  make_small_spool();
  std::string last;
  for (const auto &r : records_) last = r.file;
  uint64_t last_size = pristine_[last].size();

  // Only at start: its batches come back in order, before the new ones.
  restore(pristine_);
  crash::fail_opens(last, EIO, 1);
  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(said(last + " cannot be read from offset 0: Input/output error; it is read again when its turn comes"));
  EXPECT_GE(spool_->file_bytes, last_size);
  add(7);
  add(8);
  EXPECT_EQ(drain(), (std::vector<long>{2, 3, 4, 5, 6, 7, 8}));
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(drain(), std::vector<long>{});

  // The same, but new batches are delivered before a restart: the old
  // segment's batches still come back, once.
  restore(pristine_);
  crash::fail_opens(last, EIO, 1);
  fake::reset();
  ASSERT_NE(open(), nullptr);
  add(7);
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(drain(), (std::vector<long>{2, 3, 4, 5, 6, 7}));

  // For good: passed over, kept aside, the rest delivered.
  restore(pristine_);
  crash::fail_opens(last, EIO, -1);
  fake::reset();
  ASSERT_NE(open(), nullptr);
  add(7);
  std::vector<long> got = drain();
  crash::fail_opens("", 0, 0);
  std::vector<long> want = {2, 3, 4, 5, 6, 7};
  for (const auto &r : records_)
    if (r.file == last) std::erase(want, r.id);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(said(last + " cannot be read: Input/output error; passed over: its batches not yet sent are lost, the file "
                          "is kept as " + last + ".unreadable"));
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/" + last + ".unreadable").c_str(), &st), 0);
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(drain(), std::vector<long>{});
  EXPECT_EQ(stat((dir_ + "/" + last + ".unreadable").c_str(), &st), 0) << "a later start leaves it alone";
}

}  // namespace
