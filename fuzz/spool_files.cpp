// Fuzzes write_vorlan's spool readers: the scan at open, the indexes, the
// progress file and the read of each record, over a directory of files the
// input describes (segments of records, indexes, progress slots, files of
// any name and bytes). Records, indexes and slots get valid checksums, with
// fields taken from the input, so that the checks behind the checksums are
// what is tried; a bit can still be flipped and a file stretched with a
// hole.
//
// The spool must open; what it gives back must hold together (no record
// given while it is taken, nor once it is done, no record larger than the
// limit, a done part smaller than its record, no take beyond the room, no
// done refused for want of room); no allocation but the scan's 1 MiB chunk
// may exceed the limit; what was done must not come back after a restart,
// and what was appended must. Records are taken several at once and
// finished, given back or partly done in the order the input says. The
// operator's tool's path (ws_spool_inspect, ws_spool_read) runs over the
// same files.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace write_vorlan;

namespace {

// From 64 KiB: opendir takes 32 KiB of its own.
constexpr uint64_t LIMITS[] = {64 << 10, 128 << 10, 256 << 10};
constexpr size_t SCAN_CHUNK = 1 << 20;  // spool_internal.h's WS_SCAN_CHUNK

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "spool_files: %s\n", what.c_str());
  for (const auto &m : fake::messages()) fprintf(stderr, "log: %s\n", m.c_str());
  abort();
}

// The largest allocation while `watching`, but the scan's chunk.
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
void on_malloc(const volatile void *, size_t size) {
  if (watching && size != SCAN_CHUNK && size > largest) largest = size;
}
void on_free(const volatile void *) {}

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

// A number that is small and near its neighbours most of the time, and
// anything (2^64 - 1 included) some of the time.
uint64_t number(FuzzedDataProvider &in, uint64_t near) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return near;
    case 1: return near + in.ConsumeIntegralInRange<uint64_t>(0, 8);
    case 2: return near - std::min<uint64_t>(near, in.ConsumeIntegralInRange<uint64_t>(0, 8));
    default: return in.ConsumeIntegral<uint64_t>();
  }
}

std::string name(uint64_t seq, const char *suffix) {
  char out[64];
  snprintf(out, sizeof(out), "%020llu%s", static_cast<unsigned long long>(seq), suffix);
  return out;
}

struct entry_s {
  uint64_t seq, events, len;
};
struct segment_s {
  std::string bytes;
  std::vector<entry_s> entries;  // as its headers say
};

struct run_s {
  std::string root, dir;
  uint64_t limit = 0;
  ws_spool_s *spool = nullptr;

  run_s() {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/spool-fuzz.XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make a directory");
    root = tmpl;
    dir = root + "/spool";
  }
  ~run_s() {
    ws_spool_close(spool);
    clear();
    rmdir(root.c_str());
  }
  // The directory goes, with its files (no subdirectories: the input names
  // files only, and a name with a slash is not made).
  void clear() const {
    if (DIR *d = opendir(dir.c_str())) {
      while (const dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) unlinkat(dirfd(d), de->d_name, 0);
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  void write(const std::string &file, const std::string &bytes, uint64_t stretch = 0) const {
    if (file.find('/') != std::string::npos) return;  // files in the directory only
    std::string path = dir + "/" + file;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;  // a name the directory cannot take
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("cannot write " + path);
    if (stretch > 0 && ftruncate(fd, static_cast<off_t>(bytes.size() + stretch)) != 0) fail("cannot stretch " + path);
    close(fd);
  }

  // The directory the input describes.
  void lay(FuzzedDataProvider &in) {
    clear();
    if (mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
    std::map<uint64_t, segment_s> segments;
    uint64_t seq = 1;
    int files = in.ConsumeIntegralInRange<int>(0, 8);
    for (int f = 0; f < files && in.remaining_bytes() > 0; ++f) {
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {  // a segment of records
          uint64_t name_seq = number(in, seq);
          segment_s seg;
          int records = in.ConsumeIntegralInRange<int>(0, 6);
          seq = name_seq;
          for (int r = 0; r < records; ++r) {
            std::string batch = in.ConsumeRandomLengthString(120);
            entry_s e{number(in, seq), number(in, 1), number(in, batch.size())};
            seq = e.seq + 1;
            std::string rest = u64(e.seq) + u64(e.events) + u64(e.len) + u32(crc(batch)) + u32(0);
            seg.bytes += std::string("\xff" "VS\xfe", 4) + u32(crc(rest)) + rest + batch;
            seg.entries.push_back(e);
          }
          if (in.ConsumeBool() && !seg.bytes.empty())  // a flipped bit
            seg.bytes[in.ConsumeIntegralInRange<size_t>(0, seg.bytes.size() - 1)] ^=
                static_cast<char>(1 << in.ConsumeIntegralInRange<int>(0, 7));
          uint64_t stretch = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, LIMITS[2] + (LIMITS[2] >> 2)) : 0;
          write(name(name_seq, ".seg"), seg.bytes, stretch);
          seg.bytes.resize(seg.bytes.size() + stretch);
          segments[name_seq] = std::move(seg);
          break;
        }
        case 1: {  // an index: of a segment laid already, as its headers say or changed, or made up
          if (segments.empty()) break;
          auto it = segments.begin();
          std::advance(it, in.ConsumeIntegralInRange<size_t>(0, segments.size() - 1));
          std::vector<entry_s> entries = it->second.entries;
          if (!entries.empty() && in.ConsumeBool()) {
            entry_s &e = entries[in.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)];
            uint64_t *field = in.PickValueInArray({&e.seq, &e.events, &e.len});
            *field = number(in, *field);
          }
          std::string rest = u64(number(in, it->second.bytes.size())) + u64(number(in, entries.size()));
          for (const entry_s &e : entries) rest += u64(e.seq) + u64(e.events) + u64(e.len);
          write(name(it->first, ".idx"), std::string("\xff" "VI\xfe", 4) + u32(crc(rest)) + rest);
          break;
        }
        case 2: {  // the progress file: either slot, any layout
          std::string bytes(8192, '\0');
          for (off_t off : {off_t{0}, off_t{4096}}) {
            if (!in.ConsumeBool()) continue;
            int layout = in.ConsumeIntegralInRange<int>(1, 3);
            uint64_t gen = number(in, off == 0 ? 2 : 1), mark = number(in, seq / 2);  // odd generations at 4096
            std::string slot;
            if (layout == 3) {  // ranges of records done above the mark, parts, a length that may lie
              // One statement a number: the order they are read in is the seeds' order.
              std::string body;
              int ranges = in.ConsumeIntegralInRange<int>(0, 4);
              int parts = in.ConsumeIntegralInRange<int>(0, 3);
              uint64_t from = mark;
              for (int r = 0; r < ranges; ++r) {
                uint64_t first = number(in, from + 2);
                uint64_t last = number(in, first + 1);
                body += u64(first) + u64(last);
                from = last;
              }
              for (int q = 0; q < parts; ++q) {
                body += u64(number(in, seq / 2 + 1 + static_cast<uint64_t>(q)));
                body += u64(number(in, 10));
                body += u64(number(in, 1));
              }
              auto n = static_cast<uint32_t>(number(in, 32 + body.size()) & 0xfff);  // within the slot's page
              auto ranges_said = static_cast<uint16_t>(number(in, static_cast<uint64_t>(ranges)));
              auto parts_said = static_cast<uint16_t>(number(in, static_cast<uint64_t>(parts)));
              std::string rest = u32(n) + u16(ranges_said) + u16(parts_said) + u64(gen) + u64(mark) + body;
              rest.resize(std::max<size_t>(rest.size(), n >= 8 ? n - 8 : 0), '\0');
              slot = std::string("\xff" "VR\xfe", 4) + u32(crc(rest.substr(0, n >= 8 ? n - 8 : 0))) + rest;
            } else if (layout == 2) {
              std::string rest = u64(gen) + u64(mark);
              rest += u64(number(in, seq / 2 + 1));
              rest += u64(number(in, 10));
              rest += u64(number(in, 1));
              rest += u64(0) + u64(0);
              slot = std::string("\xff" "VQ\xfe", 4) + u32(crc(rest)) + rest;
            } else {
              std::string rest = u64(gen) + u64(mark) + u64(0);
              slot = std::string("\xff" "VP\xfe", 4) + u32(crc(rest)) + rest;
            }
            bytes.replace(static_cast<size_t>(layout == 1 ? off / 8 : off), slot.size(), slot);
          }
          write("progress", bytes);
          break;
        }
        default:  // any file
          write(in.ConsumeRandomLengthString(40), in.ConsumeRandomLengthString(300));
      }
    }
  }

  void open_spool() {
    ws_spool_close(spool);
    watching = true;
    spool = ws_spool_open(dir.c_str(), limit);
    watching = false;
    if (spool == nullptr) fail("the spool did not open");
  }

  // Up to `most` steps the input chooses: take a record (checked), finish
  // one of those taken, mark a part of one done, give one back, or stop.
  // `done`: what was finished, which must never come again.
  void take(FuzzedDataProvider &in, int most, std::set<uint64_t> &done, std::vector<uint64_t> &appended) {
    struct held_s {
      uint64_t seq, len, events;
    };
    std::vector<held_s> held;
    for (int i = 0; i < most && in.remaining_bytes() > 0; ++i) {
      int what = in.ConsumeIntegralInRange<int>(0, 7);
      uint8_t which = in.ConsumeIntegral<uint8_t>();  // read always, so that seeds need not know what is held
      size_t pick = held.empty() ? 0 : which % held.size();
      if (what <= 2) {
        size_t room = ws_spool_room(spool);
        ws_spool_record_s r;
        watching = true;
        bool got = ws_spool_take(spool, r);
        watching = false;
        if (!got) continue;
        if (room == 0) fail("a take beyond the room");
        for (const held_s &h : held)
          if (h.seq == r.seq) fail("record " + std::to_string(r.seq) + " given while it is taken");
        if (done.count(r.seq) > 0) fail("record " + std::to_string(r.seq) + " given once it is done");
        if (r.len + WS_SPOOL_HEADER_SIZE > limit) fail("a record larger than the limit was read");
        if ((r.done_bytes != 0 || r.done_events != 0) && (r.done_bytes >= r.len || r.done_events >= r.events))
          fail("a done part that does not fit its record");
        free(r.data);
        held.push_back({r.seq, r.len, r.events});
      } else if (held.empty()) {
        continue;
      } else if (what <= 4) {
        if (ws_spool_done(spool, held[pick].seq) == 0) {
          done.insert(held[pick].seq);
          std::erase(appended, held[pick].seq);
        } else if (errno == ENOSPC) {
          fail("record " + std::to_string(held[pick].seq) + " could not be finished for want of room");
        }
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
      } else if (what == 5) {
        const held_s &h = held[pick];
        if (h.events > 1 && h.len > 1) ws_spool_progress(spool, h.seq, h.len / 2, std::min(h.events - 1, h.len / 2));
      } else if (what == 6) {
        ws_spool_give_back(spool, held[pick].seq);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
      } else {
        return;  // what is held stays held
      }
    }
  }

  void append(int n, std::vector<uint64_t> &appended) {
    for (int i = 0; i < n; ++i) {
      std::string batch = "{\"n\": " + std::to_string(i) + "}";
      ws_spool_loss_s loss;
      uint64_t seq = 0;
      if (ws_spool_append(spool, batch.data(), batch.size(), 1, loss, &seq) != 0) return;
      if (ws_spool_sync(spool) != 0) return;
      appended.push_back(seq);
    }
  }

  void inspect() {
    ws_spool_s *s = ws_spool_inspect(dir.c_str());
    if (s == nullptr) fail("the tool's view did not open");
    uint64_t last = 0;
    for (ws_spool_segment_s &seg : s->segments)
      for (const ws_spool_entry_s &e : seg.records) {
        if (e.seq <= last) fail("the tool's view: sequence numbers did not grow");
        last = e.seq;
        ws_spool_record_s r;
        watching = true;
        int rc = ws_spool_read(s, seg, e, r);
        watching = false;
        if (rc == 0) free(r.data);
      }
    ws_spool_close(s);
  }
};

run_s *run = nullptr;
bool verbose = false;  // SPOOL_FILES_VERBOSE=1 in the environment

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  run = new run_s;
  atexit([] { delete run; });  // libFuzzer ends with exit(): the directory goes with it
  verbose = getenv("SPOOL_FILES_VERBOSE") != nullptr;
  ws_spool_read_patience = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  fake::reset();
  run->limit = in.PickValueInArray(LIMITS);
  ws_spool_segment_size = in.ConsumeIntegralInRange<uint64_t>(64, 4096);
  run->lay(in);
  largest = 0;
  run->inspect();
  run->open_spool();
  int appends = in.ConsumeIntegralInRange<int>(0, 3), later = in.ConsumeIntegralInRange<int>(0, 8);
  std::set<uint64_t> done;
  std::vector<uint64_t> appended;
  run->take(in, 128, done, appended);
  run->append(appends, appended);
  run->take(in, later, done, appended);
  // What was done stays gone after a restart, and what was appended and
  // not done comes back.
  run->open_spool();
  std::set<uint64_t> back;
  for (int i = 0; i < 256; ++i) {
    ws_spool_record_s r;
    if (!ws_spool_take(run->spool, r)) break;
    free(r.data);
    if (done.count(r.seq) > 0) fail("finished record " + std::to_string(r.seq) + " came back");
    back.insert(r.seq);
    if (ws_spool_done(run->spool, r.seq) != 0) break;
  }
  for (uint64_t seq : appended)
    if (back.count(seq) == 0) fail("appended record " + std::to_string(seq) + " did not come back");
  if (largest > run->limit + 1) fail("an allocation of " + std::to_string(largest) + " bytes");
  ws_spool_close(run->spool);
  run->spool = nullptr;
  if (verbose) {  // what a seed does: its log, and what came back
    for (const auto &m : fake::messages()) fprintf(stderr, "log: %s\n", m.c_str());
    fprintf(stderr, "done %zu, appended %zu, back after the restart %zu\n", done.size(), appended.size(), back.size());
  }
  return 0;
}
