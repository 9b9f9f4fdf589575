// write_vorlan: the disk spool, on real files in a fresh directory: records
// written, read back and deleted; restarts; torn and damaged records; the
// directory checks; the limit; a full disk and failing writes and syncs;
// and the operator's tool, which must change nothing.
#include "write_vorlan/spool.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"

#include "io_faults.h"

using namespace write_vorlan;

namespace {

constexpr uint64_t SEGMENT = 4096;  // the tests' segment size: a few records roll over
constexpr size_t HDR = WS_SPOOL_HEADER_SIZE;

// A batch as the plug-in makes it: `events` events back to back, the last
// padded so that the batch is `size` bytes when that is more.
std::string make_batch(int id, int events, size_t size = 0) {
  std::string out;
  for (int e = 0; e < events; ++e) {
    std::string pad;
    std::string head = "{\"time\": 1700000000.25, \"host\": \"h\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"b" +
                       std::to_string(id) + "\", \"_value\": " + std::to_string(e);
    constexpr std::string_view pad_field = ", \"pad\": \"\"";
    if (e == events - 1 && out.size() + head.size() + 2 + pad_field.size() < size)
      pad = ", \"pad\": \"" + std::string(size - out.size() - head.size() - 2 - pad_field.size(), 'x') + "\"";
    out += head + pad + "}}";
  }
  return out;
}

struct got_s {
  std::string text;
  uint64_t events, seq;
};

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_at(const std::string &path, long off, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  close(fd);
}
void flip_byte(const std::string &path, long off) {
  std::string b = read_file(path).substr(static_cast<size_t>(off), 1);
  b[0] = static_cast<char>(b[0] ^ 0x20);
  write_at(path, off, b);
}

class WsSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    char tmpl[] = "/tmp/wv-spool-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/spool";
    fs_dir = dir_;
    ws_spool_segment_size = SEGMENT;
  }
  void TearDown() override {
    ws_spool_close(spool_);
    fs_quota = -1;
    eio_writes = 0;
    eio_syncs = 0;
    ws_spool_segment_size = WS_SPOOL_SEGMENT_SIZE;
    std::string cmd = "chmod -R u+rwx '" + root_ + "' && rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
  }

  ws_spool_s *open(uint64_t limit = 1 << 20) {
    ws_spool_close(spool_);
    spool_ = ws_spool_open(dir_.c_str(), limit);
    return spool_;
  }
  // A new, empty spool directory for the next case of a table.
  void fresh() {
    close_spool();
    fake::reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void close_spool() {
    ws_spool_close(spool_);
    spool_ = nullptr;
  }
  // Appends and syncs; the events lost on the way.
  uint64_t add(const std::string &text, uint64_t events) {
    ws_spool_loss_s loss;
    EXPECT_EQ(ws_spool_append(spool_, text.data(), text.size(), events, loss), 0) << strerror(errno);
    EXPECT_EQ(ws_spool_sync(spool_), 0);
    return loss.events;
  }
  // Takes and finishes records, oldest first, until the spool is empty.
  std::vector<got_s> drain(size_t most = SIZE_MAX) {
    std::vector<got_s> out;
    ws_spool_record_s r;
    while (out.size() < most && ws_spool_take(spool_, r)) {
      EXPECT_EQ(r.data[r.len], '\0');
      out.push_back({std::string(r.data, r.len), r.events, r.seq});
      free(r.data);
      EXPECT_EQ(ws_spool_done(spool_, r.seq), 0);
    }
    return out;
  }
  std::vector<std::string> segments() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir_.c_str())) {
      while (const dirent *de = readdir(d))
        if (std::string_view(de->d_name).ends_with(".seg")) out.push_back(de->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  uint64_t segment_bytes() const {
    uint64_t sum = 0;
    for (const auto &seg : segments()) sum += read_file(dir_ + "/" + seg).size();
    return sum;
  }
  std::string seg_path(size_t i) const { return dir_ + "/" + segments().at(i); }
  std::vector<std::string> warnings_about_damage() const {
    std::vector<std::string> out;
    for (const auto &m : fake::messages(LOG_WARNING))
      if (m.find("bytes of a damaged") != std::string::npos) out.push_back(m);
    return out;
  }

  // The operator's tool on the spool: its standard output; it must exit 0.
  std::string tool(const std::string &what) const {
    std::string cmd = std::string(VORLAN_SPOOL_TOOL) + " " + what + " '" + dir_ + "' 2>'" + root_ + "/stderr'";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
      EXPECT_EQ(pclose(p), 0) << cmd << "\n" << read_file(root_ + "/stderr");
    }
    return out;
  }
  // Takes the oldest record not taken: its batch, or "" when none is given.
  std::string take(ws_spool_record_s &r) {
    if (!ws_spool_take(spool_, r)) return "";
    std::string text(r.data, r.len);
    free(r.data);
    r.data = nullptr;
    return text;
  }

  std::string root_, dir_;
  ws_spool_s *spool_ = nullptr;
};

// Which of `batches` came back, by index (-1: none of them, to the byte).
std::vector<int> which(const std::vector<got_s> &got, const std::vector<std::string> &batches) {
  std::vector<int> out;
  for (const auto &g : got) {
    auto it = std::find(batches.begin(), batches.end(), g.text);
    out.push_back(it == batches.end() ? -1 : static_cast<int>(it - batches.begin()));
  }
  return out;
}
std::vector<int> upto(int end, int from = 0) {
  std::vector<int> out;
  for (int i = from; i < end; ++i) out.push_back(i);
  return out;
}
// Whether a line logged at `level` holds `text`.
bool said(const std::string &text, int level = 0) {
  for (const auto &m : fake::messages(level))
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(WsSpool, RecordsComeBackInOrderAndTheirFilesGo) {
  ASSERT_NE(open(), nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Sizes around the segment's: a record larger than a segment goes whole.
  std::vector<std::string> batches;
  uint64_t events = 0, bytes = 0;
  for (size_t size : {300, 1500, 2500, 3000, 10000, 200, 4056, 700}) {
    int id = static_cast<int>(batches.size());
    batches.push_back(make_batch(id, id + 1, size));
    EXPECT_EQ(add(batches.back(), id + 1), 0u);
    events += id + 1;
    bytes += HDR + batches.back().size();
  }
  ws_spool_stats_s s = ws_spool_stats(spool_);
  EXPECT_EQ(s.records, batches.size());
  EXPECT_EQ(s.events, events);
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_EQ(s.segments, segments().size());
  EXPECT_GE(s.segments, 5u);
  for (const char *name : {"lock", "progress"}) {
    ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  ASSERT_EQ(stat(seg_path(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ws_spool_record_s again;  // a record given back is the next taken
  ASSERT_TRUE(ws_spool_take(spool_, again));
  EXPECT_EQ(std::string(again.data, again.len), batches[0]);
  free(again.data);
  ws_spool_give_back(spool_, again.seq);
  auto got = drain();
  EXPECT_EQ(which(got, batches), upto(8));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].events, i + 1);
    if (i > 0) { EXPECT_GT(got[i].seq, got[i - 1].seq); }
  }
  s = ws_spool_stats(spool_);
  EXPECT_EQ(s.records + s.events + s.bytes + s.segments, 0u);
  EXPECT_TRUE(segments().empty());
  EXPECT_TRUE(fake::messages(LOG_WARNING).empty());
}

TEST_F(WsSpool, ARestartKeepsWhatWasNotPoppedAndNumbersGoOnGrowing) {
  ASSERT_NE(open(), nullptr);
  std::vector<std::string> batches;
  for (int i = 0; i < 8; ++i) {
    batches.push_back(make_batch(i, i + 1, 1000));
    add(batches.back(), i + 1);
  }
  auto first = drain(3);
  ASSERT_EQ(first.size(), 3u);
  close_spool();

  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(said("write_vorlan plugin: spool " + dir_ + " holds 5 batches", LOG_NOTICE));
  EXPECT_EQ(ws_spool_stats(spool_).records, 5u);
  std::vector<std::string> old_segments = segments();
  std::string last_old = read_file(dir_ + "/" + old_segments.back());
  // After a restart nothing goes behind a record a crash may have torn.
  batches.push_back(make_batch(8, 9, 500));
  add(batches.back(), 9);
  EXPECT_EQ(read_file(dir_ + "/" + old_segments.back()), last_old);
  EXPECT_EQ(segments().size(), old_segments.size() + 1);
  EXPECT_GT(segments().back(), old_segments.back());

  auto rest = drain();
  EXPECT_EQ(which(rest, batches), upto(9, 3));
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].events, i + 4);
  EXPECT_GT(rest.front().seq, first.back().seq);
  EXPECT_GT(rest.back().seq, rest[rest.size() - 2].seq);

  // An empty spool, reopened, still numbers on.
  close_spool();
  ASSERT_NE(open(), nullptr);
  add(make_batch(9, 1), 1);
  EXPECT_GT(drain().at(0).seq, rest.back().seq);
}

// A finished segment's index gives a start its records without a read of
// their headers; an index that is missing, torn, made for another size of
// its segment, or left behind by a deleted segment changes nothing that a
// start finds, and is deleted.
TEST_F(WsSpool, AStartFindsTheSameWithOrWithoutTheIndexes) {
  ASSERT_NE(open(), nullptr);
  std::vector<std::string> batches;
  for (int i = 0; i < 12; ++i) {
    batches.push_back(make_batch(i, i % 4 + 1, 700 + static_cast<size_t>(i) * 90));
    add(batches.back(), i % 4 + 1);
  }
  ASSERT_EQ(drain(2).size(), 2u);
  close_spool();
  auto indexes = [&] {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".idx") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> written = indexes();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written.size(), segments().size() - 1) << "every segment but the one being written";
  const std::string first = dir_ + "/" + written[0];
  std::map<std::string, std::string> snapshot;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) snapshot[e.path()] = read_file(e.path());
  struct {
    const char *name;
    std::function<void()> change;
    bool first_kept;  // the first segment's index is still there after the start
  } cases[] = {
      {"as written", [] {}, true},
      {"none", [&] { for (const auto &n : written) std::filesystem::remove(dir_ + "/" + n); }, false},
      {"torn", [&] { std::filesystem::resize_file(first, snapshot[first].size() / 2); }, false},
      {"a byte flipped", [&] { flip_byte(first, 30); }, false},
      {"its segment grew (a record cut short after it)",
       [&] {
         std::ofstream(dir_ + "/" + segments()[0], std::ios::app) << std::string(10, '\0');
       },
       false},
      {"its segment gone: it goes too",
       [&] {
         std::filesystem::copy_file(first, dir_ + "/00000000000000000099.idx");
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    for (const auto &[path, bytes] : snapshot) std::ofstream(path, std::ios::binary) << bytes;
    c.change();
    ASSERT_NE(open(), nullptr);
    ws_spool_stats_s st = ws_spool_stats(spool_);
    EXPECT_EQ(st.records, 10u);
    uint64_t events = 0, bytes = 0;
    for (int i = 2; i < 12; ++i) events += i % 4 + 1, bytes += HDR + batches[i].size();
    EXPECT_EQ(st.events, events);
    EXPECT_EQ(st.bytes, bytes);
    EXPECT_TRUE(said("holds 10 batches (" + std::to_string(events) + " events", LOG_NOTICE));
    std::vector<std::string> now = indexes();
    EXPECT_EQ(std::count(now.begin(), now.end(), written[0]), c.first_kept ? 1 : 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), "00000000000000000099.idx"), 0);
    EXPECT_EQ(which(drain(), batches), upto(12, 2));
    close_spool();
  }
}

// The progress file holds two slots a page apart, written in turn: a torn
// write of the newer one sends one batch again, never more; losing both
// sends the oldest segment again, with a warning. A progress file of the
// earlier layout (32-byte slots at 0 and 512) is still read.
TEST_F(WsSpool, TheProgressMarkSurvivesATornSlot) {
  struct {
    const char *name;
    std::vector<long> flips;  // bytes of the progress file to damage
    size_t first_again;  // the first batch a restart gives
    bool warned;
    int layout = 3;  // of the progress file: 1 and 2 are the earlier ones
  } cases[] = {
      {"both slots intact", {}, 3, false},
      {"the newer slot torn", {4096 + 20}, 2, false},  // three records done: generation 3 is in the slot at 4096
      {"both slots damaged", {12, 4096 + 12}, 0, true},
      {"the first layout", {}, 3, false, 1},
      {"the layout with one part", {}, 3, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_NE(open(), nullptr);
    std::vector<std::string> batches;
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 5; ++i) {
      batches.push_back(make_batch(i, 1, 300));
      add(batches.back(), 1);
    }
    auto popped = drain(3);
    close_spool();
    for (long at : c.flips) flip_byte(dir_ + "/progress", at);
    // Generation 7 says the third batch is done (and, in the layout with a
    // part, 100 bytes of the fourth); a stale generation 6 the second.
    if (c.layout == 1) {  // 32-byte slots at 0 and 512
      std::string file(1024, '\0');
      auto slot = [&](size_t off, uint64_t gen, uint64_t mark) {
        unsigned char b[32] = {0xff, 'V', 'P', 0xfe};
        memcpy(b + 8, &gen, 8);
        memcpy(b + 16, &mark, 8);
        uint32_t crc = static_cast<uint32_t>(crc32_z(0, b + 8, 24));
        memcpy(b + 4, &crc, 4);
        memcpy(file.data() + off, b, 32);
      };
      slot(0, 6, popped.at(1).seq);
      slot(512, 7, popped.at(2).seq);
      std::ofstream(dir_ + "/progress", std::ios::binary | std::ios::trunc) << file;
    } else if (c.layout == 2) {  // 64-byte slots at 0 and 4096
      std::string file(8192, '\0');
      auto slot = [&](size_t off, uint64_t gen, uint64_t mark, uint64_t part) {
        unsigned char b[64] = {0xff, 'V', 'Q', 0xfe};
        uint64_t bytes = part != 0 ? 100 : 0, events = 0;
        memcpy(b + 8, &gen, 8);
        memcpy(b + 16, &mark, 8);
        memcpy(b + 24, &part, 8);
        memcpy(b + 32, &bytes, 8);
        memcpy(b + 40, &events, 8);
        uint32_t crc = static_cast<uint32_t>(crc32_z(0, b + 8, 56));
        memcpy(b + 4, &crc, 4);
        memcpy(file.data() + off, b, 64);
      };
      slot(0, 6, popped.at(1).seq, 0);
      slot(4096, 7, popped.at(2).seq, popped.at(2).seq + 1);
      std::ofstream(dir_ + "/progress", std::ios::binary | std::ios::trunc) << file;
    }
    ASSERT_NE(open(), nullptr);
    if (c.layout == 2) {
      ws_spool_record_s r;
      ASSERT_EQ(take(r), batches[3]);
      EXPECT_EQ(r.done_bytes, 100u);
      ws_spool_give_back(spool_, r.seq);
    }
    EXPECT_EQ(which(drain(), batches), upto(5, static_cast<int>(c.first_again)));
    EXPECT_EQ(said("the progress mark is damaged", LOG_WARNING), c.warned);
    // The next save writes today's layout.
    std::string file = read_file(dir_ + "/progress");
    EXPECT_TRUE(file.substr(0, 4) == "\xffVR\xfe" || file.substr(4096, 4) == "\xffVR\xfe");
  }
}

// Pieces of the oldest record that are done: a restart gives the record
// with what is done, the limit does not count it as lost, and a pop ends it.
TEST_F(WsSpool, ThePartOfARecordThatIsDoneSurvivesARestart) {
  ASSERT_NE(open(), nullptr);
  std::string first = make_batch(0, 10, 1000), second = make_batch(1, 1, 300);
  add(first, 10);
  add(second, 1);
  ws_spool_record_s r;
  ASSERT_TRUE(ws_spool_take(spool_, r));
  EXPECT_EQ(r.done_bytes, 0u);
  free(r.data);
  ASSERT_EQ(ws_spool_progress(spool_, r.seq, 400, 4), 0);
  EXPECT_EQ(ws_spool_stats(spool_).events, 6u + 1);
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(ws_spool_stats(spool_).events, 6u + 1);
  ASSERT_TRUE(ws_spool_take(spool_, r));
  EXPECT_EQ(std::string(r.data, r.len), first);
  EXPECT_EQ(r.done_bytes, 400u);
  EXPECT_EQ(r.done_events, 4u);
  free(r.data);
  ASSERT_EQ(ws_spool_done(spool_, r.seq), 0);
  ASSERT_TRUE(ws_spool_take(spool_, r));
  EXPECT_EQ(std::string(r.data, r.len), second);
  EXPECT_EQ(r.done_bytes, 0u) << "the part belonged to the record before";
  free(r.data);
}

// Several records taken at once and finished in any order: what is done
// never comes back, a segment whose records are all done goes before an
// older record is done, a record given back comes again (first, being the
// oldest not taken) with its part, and a restart gives the rest in order.
TEST_F(WsSpool, RecordsFinishedOutOfOrderStayDoneAcrossARestart) {
  ASSERT_NE(open(), nullptr);
  std::vector<std::string> batches;
  for (int i = 0; i < 10; ++i) {  // three a segment: 0-2, 3-5, 6-8, 9
    batches.push_back(make_batch(i, 4, 1000));
    add(batches.back(), 4);
  }
  ASSERT_EQ(segments().size(), 4u);
  std::vector<ws_spool_record_s> r(7);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(take(r[i]), batches[i]);
  for (int i : {6, 5, 4, 3, 1}) EXPECT_EQ(ws_spool_done(spool_, r[i].seq), 0);
  EXPECT_EQ(segments().size(), 3u) << "3-5 are done: their segment goes while 0 is not";
  EXPECT_FALSE(ws_spool_holds(spool_, r[4].seq));
  EXPECT_TRUE(ws_spool_holds(spool_, r[0].seq));
  EXPECT_EQ(ws_spool_done(spool_, r[4].seq), 0) << "done twice: nothing";
  uint64_t part = batches[2].find("}}") + 2;  // its first event
  ASSERT_EQ(ws_spool_progress(spool_, r[2].seq, part, 1), 0);
  ws_spool_stats_s st = ws_spool_stats(spool_);
  EXPECT_EQ(st.records, 5u);  // 0 and 2 (taken), 7, 8, 9
  EXPECT_EQ(st.events, 5u * 4 - 1);
  EXPECT_EQ(st.bytes, 5 * (HDR + 1000) - part);
  ws_spool_give_back(spool_, r[2].seq);
  ws_spool_record_s again;
  ASSERT_EQ(take(again), batches[2]);
  EXPECT_EQ(again.done_bytes, part);
  EXPECT_EQ(again.done_events, 1u);
  ASSERT_EQ(take(again), batches[7]);
  close_spool();

  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(said("holds 5 batches", LOG_NOTICE));
  ASSERT_EQ(take(again), batches[0]);
  ASSERT_EQ(take(again), batches[2]);
  EXPECT_EQ(again.done_events, 1u);
  ws_spool_record_s last;
  ASSERT_EQ(take(last), batches[7]);
  EXPECT_EQ(ws_spool_done(spool_, last.seq), 0);
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(which(drain(), batches), (std::vector<int>{0, 2, 8, 9}));
  EXPECT_TRUE(segments().empty());
}

// The progress file holds a bounded number of ranges and parts: the room
// says how many more records may be taken, a take beyond it gives nothing
// until a record is finished, and finishing what is held always works,
// whatever the order. A random life against a model, with restarts.
TEST_F(WsSpool, TheRoomKeepsWhatIsDoneWithinTheProgressFile) {
  // Thousands of durable marks: in memory where there is a memory file system.
  if (access("/dev/shm", W_OK) == 0) {
    char shm[] = "/dev/shm/wv-spool-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    dir_ = std::string(shm) + "/spool";  // removed at the end
  }
  std::shared_ptr<void> cleanup(nullptr, [&](void *) {
    close_spool();
    if (dir_.starts_with("/dev/shm/")) std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  });
  ws_spool_segment_size = 1024;
  ASSERT_NE(open(64 << 20), nullptr);
  struct rec_s {
    int id;
    uint64_t seq, part_events = 0, part_bytes = 0;
    bool taken = false;
  };
  std::vector<rec_s> live;  // not done, oldest first
  std::map<int, std::string> text;
  int next_id = 0;
  uint64_t rng = 42;
  auto roll = [&](uint64_t n) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (rng >> 33) % n;
  };
  auto append = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int id = next_id++;
      text[id] = make_batch(id, 3, 100);
      ws_spool_loss_s loss;
      uint64_t seq = 0;
      ASSERT_EQ(ws_spool_append(spool_, text[id].data(), text[id].size(), 3, loss, &seq), 0);
      ASSERT_EQ(loss.events, 0u);
      live.push_back({id, seq});
    }
    ASSERT_EQ(ws_spool_sync(spool_), 0);
  };
  append(400);
  // First the ranges pile up: rounds of takes up to the room, odd batches
  // finished, even ones given back (but the oldest), until the even ones
  // fill the room (the parts' bound comes first: a given back batch is
  // taken again before any newer one).
  for (int round = 0; round < 12; ++round) {
    ws_spool_record_s r;
    while (ws_spool_room(spool_) > 0 && !take(r).empty()) {
      auto it = std::find_if(live.begin(), live.end(), [&](const rec_s &x) { return x.seq == r.seq; });
      ASSERT_NE(it, live.end());
      it->taken = true;
    }
    EXPECT_EQ(take(r), "") << "a take beyond the room";
    for (size_t i = live.size(); i-- > 1;) {
      if (!live[i].taken) continue;
      if (live[i].id % 2 != 0) {
        ASSERT_EQ(ws_spool_done(spool_, live[i].seq), 0) << strerror(errno);
        live.erase(live.begin() + static_cast<long>(i));
      } else {
        ws_spool_give_back(spool_, live[i].seq);
        live[i].taken = false;
      }
    }
  }
  EXPECT_GE(spool_->progress.ranges, WS_SPOOL_PARTS_MAX - 2) << "the ranges did not pile up";
  // The oldest, held all along, goes: the mark moves.
  ASSERT_EQ(ws_spool_done(spool_, live[0].seq), 0) << strerror(errno);
  live.erase(live.begin());
  size_t most_ranges = 0, refusals = 0;
  for (int step = 0; step < 5000 && !HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<size_t> taken;
    for (size_t i = 0; i < live.size(); ++i)
      if (live[i].taken) taken.push_back(i);
    // Odd batches are finished, even ones mostly given back: the ranges
    // between them pile up until the room holds the takes back.
    std::vector<size_t> odd, even;
    for (size_t i : taken) (live[i].id % 2 != 0 ? odd : even).push_back(i);
    uint64_t what = roll(100);
    if (what < 60) {  // take
      size_t room = ws_spool_room(spool_);
      auto oldest_free = std::find_if(live.begin(), live.end(), [](const rec_s &r) { return !r.taken; });
      ws_spool_record_s r;
      std::string got = take(r);
      if (oldest_free == live.end()) {
        EXPECT_EQ(got, "");
      } else if (room == 0) {
        EXPECT_EQ(got, "") << "a take beyond the room";
        EXPECT_FALSE(taken.empty()) << "none is held, yet no room";
        ++refusals;
      } else {
        ASSERT_EQ(got, text[oldest_free->id]);
        EXPECT_EQ(r.done_events, oldest_free->part_events);
        EXPECT_EQ(r.done_bytes, oldest_free->part_bytes);
        oldest_free->taken = true;
      }
    } else if (what < 80 && !taken.empty()) {  // done: odd ones, the oldest now and then
      size_t i = roll(20) == 0 || odd.empty() ? taken[0] : odd[roll(odd.size())];
      ASSERT_EQ(ws_spool_done(spool_, live[i].seq), 0) << strerror(errno);
      live.erase(live.begin() + static_cast<long>(i));
    } else if (what < 85 && !taken.empty()) {  // a part
      rec_s &r = live[taken[roll(taken.size())]];
      uint64_t events = 1 + roll(2);
      uint64_t bytes = 0;
      for (uint64_t e = 0; e < events; ++e) bytes = text[r.id].find("}}", bytes) + 2;
      ASSERT_EQ(ws_spool_progress(spool_, r.seq, bytes, events), 0) << strerror(errno);
      r.part_events = events;
      r.part_bytes = bytes;
    } else if (what < 92 && !even.empty()) {  // given back
      rec_s &r = live[even[roll(even.size())]];
      ws_spool_give_back(spool_, r.seq);
      r.taken = false;
    } else if (what < 99) {
      append(static_cast<int>(1 + roll(20)));
    } else {
      close_spool();
      ASSERT_NE(open(64 << 20), nullptr);
      for (rec_s &r : live) r.taken = false;
    }
    most_ranges = std::max(most_ranges, spool_->progress.ranges);
    ws_spool_stats_s st = ws_spool_stats(spool_);
    uint64_t events = 0;
    for (const rec_s &r : live) events += 3 - r.part_events;
    ASSERT_EQ(st.records, live.size());
    ASSERT_EQ(st.events, events);
  }
  EXPECT_GT(most_ranges, 40u) << "the life did not leave records done above the mark";
  EXPECT_GT(refusals, 0u) << "the life never met the room's bound";
  close_spool();
  ASSERT_NE(open(64 << 20), nullptr);
  std::vector<std::string> want;
  for (const rec_s &r : live) want.push_back(text[r.id]);
  std::vector<std::string> got;
  for (const got_s &g : drain()) got.push_back(g.text);
  EXPECT_EQ(got, want);
}

// The age of the backlog: the time of the oldest record's first event,
// read once per record.
TEST_F(WsSpool, TheOldestTimeIsTheFirstEventOfTheOldestRecordNotDone) {
  ASSERT_NE(open(), nullptr);
  double t = 0;
  EXPECT_FALSE(ws_spool_oldest_time(spool_, t));
  std::string first = "{\"time\": 1700000001.5, \"host\": \"h\"}{\"time\": 1700000009, \"host\": \"h\"}";
  std::string second = "{\"time\": 1700000002.25, \"host\": \"h\"}";
  std::string odd = "{\"host\": \"h\", \"time\": 1700000003}";
  add(first, 2);
  add(second, 1);
  add(odd, 1);
  ASSERT_TRUE(ws_spool_oldest_time(spool_, t));
  EXPECT_EQ(t, 1700000001.5);
  ws_spool_record_s r1, r2;
  ASSERT_EQ(take(r1), first);
  ASSERT_EQ(take(r2), second);
  ASSERT_EQ(ws_spool_done(spool_, r2.seq), 0);
  ASSERT_TRUE(ws_spool_oldest_time(spool_, t));
  EXPECT_EQ(t, 1700000001.5) << "the oldest is not done yet";
  ASSERT_EQ(ws_spool_done(spool_, r1.seq), 0);
  EXPECT_FALSE(ws_spool_oldest_time(spool_, t)) << "a batch that does not start with its time";
}

// The tool on a spool with records done out of order and parts: `list`
// says which, `dump` leaves them out.
TEST_F(WsSpool, TheToolShowsAndLeavesOutWhatIsDoneOutOfOrder) {
  ASSERT_NE(open(), nullptr);
  for (int i = 0; i < 5; ++i) add(make_batch(i, 2), 2);
  std::vector<ws_spool_record_s> r(4);
  for (auto &x : r) ASSERT_NE(take(x), "");
  ASSERT_EQ(ws_spool_done(spool_, r[1].seq), 0);
  ASSERT_EQ(ws_spool_done(spool_, r[2].seq), 0);
  uint64_t part = make_batch(3, 2).find("}}") + 2;
  ASSERT_EQ(ws_spool_progress(spool_, r[3].seq, part, 1), 0);
  close_spool();
  std::string listed = tool("list");
  EXPECT_NE(listed.find("every record up to sequence number 0 is done"), std::string::npos) << listed;
  EXPECT_NE(listed.find("done above the mark: records 2 to 3"), std::string::npos) << listed;
  EXPECT_NE(listed.find("of record 4, the first " + std::to_string(part) + " bytes (1 events) are done"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("3 records (5 events"), std::string::npos) << listed;
  std::istringstream dumped(tool("dump"));
  std::vector<std::string> names;
  for (std::string line; std::getline(dumped, line);) {
    auto event = nlohmann::json::parse(line);
    names.push_back(event["fields"]["metric_name"].get<std::string>() + "/" +
                    std::to_string(event["fields"]["_value"].get<int>()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b0/0", "b0/1", "b3/1", "b4/0", "b4/1"}));
}

// Four records A B C D in one segment, then damage. What stays must come
// back whole; what goes is said, in bytes, once.
TEST_F(WsSpool, DamagedAndUnfinishedRecordsAreCutOffAndCounted) {
  enum where_e { at_open, while_open };
  struct {
    const char *name;
    int popped;  // records popped before the damage
    std::function<void(const std::string &path, const std::vector<long> &at)> harm;  // at: offsets of A..D and the end
    std::vector<int> left;
    long discarded;  // bytes said; 0: no warning
    where_e when = at_open;
  } cases[] = {
      {"torn in D's batch (a crash in mid-write)", 0,
       [](const std::string &p, const std::vector<long> &at) { ASSERT_EQ(truncate(p.c_str(), at[3] + 100), 0); },
       {0, 1, 2}, 100},
      {"torn in D's header", 0,
       [](const std::string &p, const std::vector<long> &at) { ASSERT_EQ(truncate(p.c_str(), at[3] + 10), 0); },
       {0, 1, 2}, 10},
      {"a flipped byte in B's batch", 0,
       [](const std::string &p, const std::vector<long> &at) { flip_byte(p, at[1] + HDR + 50); }, {0, 2, 3}, -1},
      {"a flipped byte in B's length", 0,
       [](const std::string &p, const std::vector<long> &at) { flip_byte(p, at[1] + 25); }, {0, 2, 3}, -1},
      {"a flipped byte in B's sequence number", 0,
       [](const std::string &p, const std::vector<long> &at) { flip_byte(p, at[1] + 8); }, {0, 2, 3}, -1},
      {"B and C zeroed", 0,
       [](const std::string &p, const std::vector<long> &at) { write_at(p, at[1], std::string(at[3] - at[1], '\0')); },
       {0, 3}, -2},
      {"bytes after D", 0,
       [](const std::string &p, const std::vector<long> &at) { write_at(p, at[4], std::string(77, 'x')); },
       {0, 1, 2, 3}, 77},
      {"A damaged after it was popped: nothing lost, nothing said", 2,
       [](const std::string &p, const std::vector<long> &at) { flip_byte(p, at[0] + 8); }, {2, 3}, 0},
      {"B's batch damaged while the spool is open", 0,
       [](const std::string &p, const std::vector<long> &at) { flip_byte(p, at[1] + HDR + 50); }, {0, 2, 3}, -1,
       while_open},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_NE(open(), nullptr);
    std::vector<std::string> batches;
    std::vector<long> at{0};
    for (int i = 0; i < 4; ++i) {
      batches.push_back(make_batch(i, i + 1, 700));
      add(batches.back(), i + 1);
      at.push_back(at.back() + static_cast<long>(HDR + batches.back().size()));
    }
    ASSERT_EQ(segments().size(), 1u);
    std::string name = segments()[0], path = seg_path(0);
    drain(static_cast<size_t>(c.popped));
    if (c.when == at_open) {
      close_spool();
      c.harm(path, at);
      ASSERT_NE(open(), nullptr) << "the spool never refuses to start because of a damaged file";
    } else {
      c.harm(path, at);
    }
    EXPECT_EQ(which(drain(), batches), c.left);
    long discarded = c.discarded == -1 ? at[2] - at[1] : c.discarded == -2 ? at[3] - at[1] : c.discarded;
    auto said = warnings_about_damage();
    if (discarded == 0) {
      EXPECT_TRUE(said.empty()) << said.at(0);
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("write_vorlan plugin: spool " + dir_ + ": " + name + ": " + std::to_string(discarded) +
                             " bytes of a damaged"),
                std::string::npos)
          << said[0];
    }
    EXPECT_TRUE(segments().empty());
  }
}

TEST_F(WsSpool, RefusesADirectoryThatIsNotSafeAndNamesIt) {
  std::string real = root_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  struct {
    const char *name;
    std::function<std::string()> make;  // returns the directory to give
    const char *why;
  } cases[] = {
      {"a symbolic link",
       [&] {
         EXPECT_EQ(symlink(real.c_str(), dir_.c_str()), 0);
         return dir_;
       },
       "is a symbolic link"},
      {"a symbolic link written with a slash", [&] { return dir_ + "/"; }, "is a symbolic link"},
      {"writable by its group",
       [&] {
         unlink(dir_.c_str());
         EXPECT_EQ(mkdir(dir_.c_str(), 0700), 0);
         EXPECT_EQ(chmod(dir_.c_str(), 0770), 0);
         return dir_;
       },
       "can be written by its group or by others (mode 0770)"},
      {"writable by others",
       [&] {
         EXPECT_EQ(chmod(dir_.c_str(), 0703), 0);
         return dir_;
       },
       "can be written by its group or by others (mode 0703)"},
      {"a file", [&] { return root_ + "/file"; }, "is not a directory"},
      {"under a missing parent", [&] { return root_ + "/missing/spool"; }, "its parent directory does not exist"},
      {"owned by another user",
       [&] {
         EXPECT_EQ(chmod(dir_.c_str(), 0700), 0);
         if (geteuid() == 0) {
           EXPECT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
         }
         return dir_;
       },
       "belongs to uid 65534, not to the daemon's user"},
  };
  std::ofstream(root_ + "/file") << "x";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    std::string dir = c.make();
    if (std::string(c.name) == "owned by another user" && geteuid() != 0) continue;  // needs root to give it away
    EXPECT_EQ(ws_spool_open(dir.c_str(), 1 << 20), nullptr);
    auto errors = fake::messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    std::string name = dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    EXPECT_NE(errors[0].find("write_vorlan plugin: spool directory " + name + " "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
  }
  struct stat st;
  EXPECT_NE(lstat((real + "/lock").c_str(), &st), 0) << "nothing is made in a refused directory";
}

TEST_F(WsSpool, OneDirectoryServesOneBlockOfOneProcess) {
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(ws_spool_open(dir_.c_str(), 1 << 20), nullptr);  // a second block of this process
  EXPECT_TRUE(said("write_vorlan plugin: spool directory " + dir_ +
                   " is already used by another write_vorlan block or process", LOG_ERR));
  close_spool();

  // Another process holds it until told to let go.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ws_spool_s *s = ws_spool_open(dir_.c_str(), 1 << 20);
    char c = s != nullptr ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  fake::reset();
  EXPECT_EQ(ws_spool_open(dir_.c_str(), 1 << 20), nullptr);
  EXPECT_TRUE(said("is already used by another write_vorlan block or process", LOG_ERR));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status;
  waitpid(child, &status, 0);
  EXPECT_NE(open(), nullptr) << "free again once the other process is gone";
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// Three 1 kB records fill a test segment; the limit holds three segments
// and their indexes (24 bytes and 24 a record).
TEST_F(WsSpool, AtItsLimitTheOldestSegmentGoesAndItsEventsAreCounted) {
  const uint64_t limit = 3 * (3 * (HDR + 1000) + 24 + 3 * 24) + 100;
  ASSERT_NE(open(limit), nullptr);
  std::vector<std::string> batches;
  uint64_t lost = 0;
  std::vector<uint64_t> losses;
  for (int i = 0; i < 14; ++i) {
    batches.push_back(make_batch(i, i + 1, 1000));
    ws_spool_loss_s loss;
    ASSERT_EQ(ws_spool_append(spool_, batches.back().data(), batches.back().size(), i + 1, loss), 0);
    ASSERT_EQ(ws_spool_sync(spool_), 0);
    if (loss.events != 0) {
      EXPECT_STREQ(loss.why, "the spool is full");
      losses.push_back(loss.events);
    }
    lost += loss.events;
    EXPECT_LE(segment_bytes(), limit);
  }
  // Batches 0-2 (1+2+3 events) went when the 10th came, 3-5 when the 13th did.
  EXPECT_EQ(losses, (std::vector<uint64_t>{6, 15}));
  EXPECT_EQ(ws_spool_stats(spool_).segments, 3u);

  // A batch taken and then dropped with its segment is not finished in
  // another's place; its events are not counted as lost, since the caller
  // holds it.
  ws_spool_record_s r;
  ASSERT_TRUE(ws_spool_take(spool_, r));
  EXPECT_EQ(std::string(r.data, r.len), batches[6]);
  free(r.data);
  for (int i = 14; i < 16; ++i) {
    batches.push_back(make_batch(i, 1, 1000));
    lost += add(batches.back(), 1);
  }
  EXPECT_EQ(lost, 6u + 15 + (8 + 9));
  EXPECT_FALSE(ws_spool_holds(spool_, r.seq));
  EXPECT_EQ(ws_spool_done(spool_, r.seq), 0);
  ASSERT_TRUE(ws_spool_take(spool_, r));
  EXPECT_EQ(std::string(r.data, r.len), batches[9]);
  free(r.data);

  // What was dropped stays dropped after a restart.
  close_spool();
  ASSERT_NE(open(limit), nullptr);
  EXPECT_EQ(which(drain(), batches), upto(16, 9));

  // A batch larger than the limit is refused alone.
  add(batches[0], 1);
  std::string huge(limit, 'x');
  ws_spool_loss_s loss;
  EXPECT_EQ(ws_spool_append(spool_, huge.data(), huge.size(), 42, loss), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(loss.events, 0u) << "the caller keeps it";
  EXPECT_EQ(ws_spool_stats(spool_).records, 1u);
}

// A write that fails leaves no torn record and takes nothing that waits on
// disk: the caller keeps the batch. An I/O error is tried once more in a
// new segment; a full disk is not.
TEST_F(WsSpool, AWriteErrorLosesNothingAndLeavesNoTornRecord) {
  struct {
    const char *name;
    int before;  // 1 kB batches already in the spool (three a segment)
    long room;  // bytes the file system takes beyond them; -1: no bound
    int eio;  // writes that fail with EIO
    int rc;
    std::vector<int> left;  // the batches a restart gives (`before` is the new one)
  } cases[] = {
      {"full disk: what waits on it stays", 7, 500, 0, -1, {0, 1, 2, 3, 4, 5, 6}},
      {"full disk, empty spool", 0, 0, 0, -1, {}},
      {"one I/O error: the retry goes through", 2, -1, 1, 0, {0, 1, 2}},
      {"I/O errors go on: this batch is not taken, nothing else goes", 2, -1, 2, -1, {0, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_NE(open(), nullptr);
    std::vector<std::string> batches;
    for (int i = 0; i < c.before; ++i) {
      batches.push_back(make_batch(i, i + 1, 1000));
      add(batches.back(), i + 1);
    }
    batches.push_back(make_batch(c.before, 3, 1000));
    long used = dir_bytes(dir_);
    uint64_t segments_before = segment_bytes();
    if (c.room >= 0) fs_quota = used + c.room;
    eio_writes = c.eio;
    ws_spool_loss_s loss;
    int rc = ws_spool_append(spool_, batches.back().data(), batches.back().size(), 100, loss);
    int err = errno;
    EXPECT_EQ(rc, c.rc);
    if (rc != 0) { EXPECT_EQ(err, c.eio > 0 ? EIO : ENOSPC); }
    EXPECT_EQ(ws_spool_sync(spool_), 0);
    fs_quota = -1;
    eio_writes = 0;
    EXPECT_EQ(loss.events, 0u);
    EXPECT_LE(segment_bytes(), segments_before + (rc == 0 ? HDR + 1000 : 0));

    close_spool();
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(warnings_about_damage().empty()) << warnings_about_damage().at(0);
    EXPECT_EQ(which(drain(), batches), c.left);
    // The spool goes on once the disk does.
    add(batches[0], 1);
    EXPECT_EQ(drain().size(), 1u);
  }
}

// A failed sync takes back what it could not make durable: the caller,
// which still holds those batches, has the only copy.
TEST_F(WsSpool, AFailedSyncTakesBackTheRecordsSinceTheLastGoodOne) {
  ASSERT_NE(open(), nullptr);
  std::vector<std::string> batches;
  for (int i = 0; i < 6; ++i) batches.push_back(make_batch(i, 1, 1000));
  add(batches[0], 1);
  add(batches[1], 1);
  size_t files = segments().size();
  for (int i = 2; i < 5; ++i) {  // these roll into a new segment
    ws_spool_loss_s loss;
    ASSERT_EQ(ws_spool_append(spool_, batches[i].data(), batches[i].size(), 1, loss), 0);
  }
  ASSERT_GT(segments().size(), files);
  eio_syncs = 1;
  errno = 0;
  EXPECT_EQ(ws_spool_sync(spool_), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(said("cannot be made durable: Input/output error; the batches written since the last sync are taken back",
                   LOG_ERR));
  EXPECT_EQ(ws_spool_stats(spool_).records, 2u);
  EXPECT_EQ(segments().size(), files);
  add(batches[5], 1);
  close_spool();
  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(warnings_about_damage().empty());
  EXPECT_EQ(which(drain(), batches), (std::vector<int>{0, 1, 5}));
}

// The operator's tool: a spool in use, with a damaged record in an older
// segment. It lists and dumps what waits and changes not a byte.
TEST_F(WsSpool, TheToolListsAndDumpsWithoutChangingAnything) {
  ASSERT_NE(open(), nullptr);
  for (int i = 0; i < 7; ++i) add(make_batch(i, 2, 1000), 2);
  drain(2);
  close_spool();
  flip_byte(seg_path(1), 50 + HDR);  // batch 3, the first record of the second segment
  ASSERT_NE(open(), nullptr);
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const char *name : {"lock", "progress"}) files[name] = read_file(dir_ + "/" + name);
    for (const auto &seg : segments()) files[seg] = read_file(dir_ + "/" + seg);
    return files;
  };
  auto before = snapshot();
  auto run = [&](const std::string &what) { return tool(what); };

  std::string listed = run("list");
  EXPECT_NE(listed.find("in use by process " + std::to_string(getpid())), std::string::npos) << listed;
  EXPECT_NE(listed.find("every record up to sequence number 2 is done"), std::string::npos) << listed;
  EXPECT_NE(listed.find("total: 3 segments"), std::string::npos) << listed;
  EXPECT_NE(listed.find("4 records (8 events"), std::string::npos) << listed;
  EXPECT_NE(listed.find(std::to_string(HDR + 1000) + " damaged bytes"), std::string::npos) << listed;

  std::istringstream dumped(run("dump"));
  std::vector<std::string> names;
  for (std::string line; std::getline(dumped, line);) {
    auto event = nlohmann::json::parse(line);  // one whole event a line
    names.push_back(event["fields"]["metric_name"].get<std::string>() + "/" +
                    std::to_string(event["fields"]["_value"].get<int>()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b2/0", "b2/1", "b4/0", "b4/1", "b5/0", "b5/1", "b6/0", "b6/1"}));
  EXPECT_EQ(snapshot(), before);

  close_spool();
  EXPECT_NE(run("list").find("not in use"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
