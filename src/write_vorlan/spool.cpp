// The disk spool (spool.h): batches on disk, oldest first, in one directory
// that a single spool uses at a time. It calls the C library, zlib's crc32
// and plugin_log, nothing else of the plug-in; the operator's tool builds
// this file too. No heap use per event: one allocation per record read.
//
// The directory (0700, owned by the daemon's user; files 0600, as events
// carry host and process names):
//   lock                      flock()ed while a spool uses the directory
//   progress                  the progress mark (below)
//   00000000000000000042.seg  a segment, named after its first record's
//                             sequence number, so names sort in record order;
//                             a name of 0 or above WS_SPOOL_SEQ_MAX (2^62) is
//                             no segment of ours: left alone, said, counted
//   00000000000000000042.idx  the index of a finished segment (below)
// A segment is a run of records; a new one starts once the next record
// would take it past ws_spool_segment_size (4 MiB), and after every restart,
// so that nothing is ever written after a record a crash may have torn. A
// larger record goes whole into a segment of its own. A record, little-endian:
//    0  4  magic ff 56 53 fe ("\xffVS\xfe": 0xff and 0xfe never occur in
//          UTF-8, so a search for the next record never stops inside a batch)
//    4  4  crc32 of bytes 8..39
//    8  8  sequence number: grows by one per record, across restarts and
//          segments. Within 1..2^62; above the record before it in the
//          segment; at least the segment's name and below the next
//          segment's name (segments never overlap)
//   16  8  event count: at least 1 and at most the batch length (an event
//          takes a byte at the very least)
//   24  8  batch length n: the record ends within its file (else it is a
//          torn end, or, with a valid header after it, damage); a record
//          larger than SpoolLimit is damaged when it is read, before any
//          memory is taken for it
//   32  4  crc32 of the batch
//   36  4  zero
//   40  n  the batch, exactly as it would be sent
// A header that breaks a rule is damage like one that fails its checksum:
// the scan passes over it to the next valid header, and says what was wrong.
// The next sequence number comes from what the files hold, so it stays
// below 2^62 plus what an unread segment reserves, and an append refuses a
// number above 2^62, which a restart would refuse (only files that lie get
// there: a batch a nanosecond for a century is 2^62).
//
// The progress file says what is done. It has two slots a page apart (at
// 0 and 4096), so that no torn write of a page or a sector spoils both,
// written in turn; a save writes only the bytes its slot uses, and
// fdatasyncs the file. A slot, little-endian:
//    0  4  magic ff 56 52 fe
//    4  4  crc32 of bytes 8..n
//    8  4  n: the slot's length, 32 + 16 r + 24 p (at most 3616, within
//          its page); one that does not fit its counts is refused
//   12  2  r: ranges, at most 128 (WS_SPOOL_RANGES_MAX)
//   14  2  p: parts, at most 64 (WS_SPOOL_PARTS_MAX); more of either
//          refuses the slot
//   16  8  generation: 1..2^62; odd ones in the slot at 4096, even at 0
//   24  8  the mark: at most 2^62. Every record at or below it is done
//   32 16r ranges of records done above the mark, each: first, last
//          (both done, and every record between). Above the mark, first
//          at most last, last at most 2^62, each above the one before;
//          a range that breaks a rule is refused alone (its records are
//          sent again)
//   ..  24p parts of records not done, each: sequence number, bytes,
//          events. Above the mark and in no range, rising; at least one
//          byte and no more events than bytes; once the segments are read
//          it must name a record the spool holds (or may hold, in a
//          segment not read to its end), with fewer bytes and events than
//          it: else the part alone is refused, and its record goes whole
// A slot whose generation or mark breaks a rule is refused like a torn
// one. The valid slot of the higher generation wins; when the other holds
// a higher mark, the lower one is kept (batches are sent again, none
// lost) and that is said. A restart sends no record that is done, and of
// a record with a part only the rest. Where the mark stops (a record
// taken and not yet done), the records done after it are ranges; the mark
// moves past every record done in a row from the oldest, and ranges merge
// where no record that is not done (or not yet read) lies between them.
// The bounds hold because a caller takes no more records than
// ws_spool_room allows: each record taken may end as one range more, or
// one part. A mark or a range above every record the files hold is
// possible (a crash can bring back delivered segments whose deletion had
// not reached the disk, and a segment done out of order is deleted
// before the mark reaches it), so it is kept; the next sequence number is
// always above both. Earlier layouts are read too, and replaced by the
// first save: 64-byte slots (magic ff 56 51 fe) at 0 and 4096 holding
// the generation, the mark and one part (sequence number, bytes, events;
// zero when none) at 8, 16 and 24; before them 32-byte slots (magic ff 56
// 50 fe) at 0 and 512 with the generation and the mark.
//
// The index of a segment lists its records, so that a start reads one
// small file instead of a header per batch (a full spool of 64 KiB batches
// holds 65,000 of them, each a random read on a cold disk). It is written
// once the segment is finished and synced, and never synced itself: one
// that is missing, torn, or made for another size of its segment is
// deleted and the segment scanned, so an index can only save reads, never
// change what a start finds. Little-endian:
//    0  4  magic ff 56 49 fe
//    4  4  crc32 of bytes 8..end
//    8  8  the segment's size in bytes
//   16  8  record count n: no more than headers fit in the segment, or in
//          SpoolLimit
//   24     n times: sequence number, event count, batch length (8 each);
//          the first record starts at offset 0, each next one where the
//          one before ends, and the last ends at the segment's size. The
//          record rules above hold for each entry (the first one's number
//          is the segment's name); an index that breaks one is deleted, the
//          segment scanned, and that is said. Whether an entry matches its
//          record's header is checked when the record is read (a start
//          reads no header of an indexed segment): on a mismatch the index
//          is deleted and the segment's headers read from the start
// A spool written before indexes existed has none, and is scanned.
//
// Whatever a check refuses is logged once, with the file and what was
// wrong, and counted: in `refused` of its segment or of the spool (the
// operator's tool lists both), and, where events are lost, as dropped
// "damaged in the spool" (ws_spool_take_lost). A damaged header's events
// are not known, and only its bytes are said.
//
// Guarantees: a record is durable once ws_spool_sync returned 0; it is done
// (never given again after a restart) once ws_spool_done returned 0, in
// any order, and a part of it once ws_spool_progress did
// (tests/write_vorlan/test_spool_crash.cpp stops the spool at each of its
// calls, as a crash and as a power cut). A
// crash may leave a torn record at the end of the segment being written;
// the scan at open reads only headers and cuts it off; a record whose
// header fails is passed over up to the next valid header, one whose batch
// fails when it is read is skipped, each with a warning that counts the
// bytes. A read error is not damage: the scan stops there and goes on at
// the segment's turn; what stays unreadable is passed over (give_up).
// Deleting a segment does not wait for the directory to reach the disk: a
// segment that comes back after a crash holds only records the progress
// file says are done (it goes once every record of it is, the ranges and
// the mark never shrink), and the next open deletes it again.
#include "spool.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

namespace write_vorlan {

uint64_t ws_spool_segment_size = WS_SPOOL_SEGMENT_SIZE;
double ws_spool_read_patience = WS_SPOOL_READ_PATIENCE;

namespace {

constexpr unsigned char WS_RECORD_MAGIC[4] = {0xff, 'V', 'S', 0xfe};
constexpr unsigned char WS_PROGRESS_MAGIC[4] = {0xff, 'V', 'R', 0xfe};
constexpr size_t WS_PROGRESS_HEAD = 32, WS_PROGRESS_RANGE = 16, WS_PROGRESS_PART = 24;
constexpr off_t WS_PROGRESS_STRIDE = 4096;
constexpr size_t WS_PROGRESS_SLOT_MAX =
    WS_PROGRESS_HEAD + WS_SPOOL_RANGES_MAX * WS_PROGRESS_RANGE + WS_SPOOL_PARTS_MAX * WS_PROGRESS_PART;
static_assert(WS_PROGRESS_SLOT_MAX <= WS_PROGRESS_STRIDE, "a slot fits its page");
// The earlier layouts, still read.
constexpr unsigned char WS_PROGRESS_MAGIC_V2[4] = {0xff, 'V', 'Q', 0xfe};
constexpr size_t WS_PROGRESS_SLOT_V2 = 64;
constexpr unsigned char WS_PROGRESS_MAGIC_V1[4] = {0xff, 'V', 'P', 0xfe};
constexpr size_t WS_PROGRESS_SLOT_V1 = 32;
constexpr off_t WS_PROGRESS_STRIDE_V1 = 512;
constexpr size_t WS_TIME_PEEK = 64;  // bytes read for the time of a batch's first event
constexpr size_t WS_SCAN_CHUNK = 1 << 20;  // the scan reads batches this much at a time
// A spool of this many segments or more is scanned in this many threads.
constexpr size_t WS_SCAN_THREADS_FROM = 32;
constexpr size_t WS_SCAN_THREADS = 8;
constexpr const char *WS_LOCK_FILE = "lock";
constexpr const char *WS_PROGRESS_FILE = "progress";
constexpr std::string_view WS_SEGMENT_SUFFIX = ".seg";
constexpr std::string_view WS_INDEX_SUFFIX = ".idx";
constexpr unsigned char WS_INDEX_MAGIC[4] = {0xff, 'V', 'I', 0xfe};
constexpr size_t WS_INDEX_HEAD = 24, WS_INDEX_ENTRY = 24;
constexpr size_t WS_SEGMENT_DIGITS = 20;
constexpr int WS_DAMAGED = 1, WS_NOT_AS_INDEXED = 2;
constexpr size_t WS_WHY_MAX = 160;  // a refusal's reason, for the log

struct c_free_s {
  void operator()(void *p) const noexcept { free(p); }
};
using bytes_ptr_t = std::unique_ptr<unsigned char, c_free_s>;
struct dir_close_s {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
using dir_ptr_t = std::unique_ptr<DIR, dir_close_s>;

struct header_s {
  uint64_t seq, events, len;
  uint32_t crc;
};

void put64(unsigned char *p, uint64_t v) noexcept {
  v = htole64(v);
  memcpy(p, &v, sizeof(v));
}
void put32(unsigned char *p, uint32_t v) noexcept {
  v = htole32(v);
  memcpy(p, &v, sizeof(v));
}
uint64_t get64(const unsigned char *p) noexcept {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return le64toh(v);
}
uint32_t get32(const unsigned char *p) noexcept {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return le32toh(v);
}
uint32_t crc_of(const void *p, size_t n) noexcept {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(p), n));
}

void encode_header(unsigned char *h, const header_s &r) noexcept {
  memcpy(h, WS_RECORD_MAGIC, 4);
  put64(h + 8, r.seq);
  put64(h + 16, r.events);
  put64(h + 24, r.len);
  put32(h + 32, r.crc);
  put32(h + 36, 0);
  put32(h + 4, crc_of(h + 8, WS_SPOOL_HEADER_SIZE - 8));
}

bool decode_header(const unsigned char *h, header_s &out) noexcept {
  if (memcmp(h, WS_RECORD_MAGIC, 4) != 0 || get32(h + 4) != crc_of(h + 8, WS_SPOOL_HEADER_SIZE - 8)) return false;
  out = {get64(h + 8), get64(h + 16), get64(h + 24), get32(h + 32)};
  return true;
}

// Where a segment's next record may lie: above `floor`, below `end`.
struct seq_range_s {
  uint64_t floor, end;
};
seq_range_s next_range(const ws_spool_segment_s &seg) noexcept {
  return {std::max(seg.last_seq, seg.name_seq - std::min<uint64_t>(seg.name_seq, 1)), seg.seq_end};
}

// The rules a checksummed header must keep as well (see the top of the
// file): nullptr, or what it breaks (written to `why` when given).
const char *header_fault(const header_s &h, seq_range_s r, char *why = nullptr) noexcept {
  if (h.seq != 0 && h.seq <= WS_SPOOL_SEQ_MAX && h.seq < r.end && h.seq > r.floor && h.events != 0 &&
      h.events <= h.len)
    return nullptr;
  if (why == nullptr) return "refused";  // a search for the next header needs no words
  if (h.seq == 0 || h.seq > WS_SPOOL_SEQ_MAX)
    snprintf(why, WS_WHY_MAX, "its sequence number %" PRIu64 " is outside 1..2^62", h.seq);
  else if (h.seq >= r.end)
    snprintf(why, WS_WHY_MAX, "its sequence number %" PRIu64 " is not below the next segment's first, %" PRIu64, h.seq,
             r.end);
  else if (h.seq <= r.floor)
    snprintf(why, WS_WHY_MAX,
             "its sequence number %" PRIu64 " does not follow %" PRIu64 " (the segment's name or the record before)",
             h.seq, r.floor);
  else
    snprintf(why, WS_WHY_MAX, "its %" PRIu64 " events do not fit its %" PRIu64 " bytes", h.events, h.len);
  return why;
}

// Bytes read (fewer than n at the end of the file), or -1.
ssize_t pread_full(int fd, void *buf, size_t n, uint64_t off) noexcept {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The header and the batch at `off`, through short writes; 0 or an errno.
int pwrite_record(int fd, const unsigned char *head, const char *data, size_t len, uint64_t off) noexcept {
  iovec iov[2] = {{const_cast<unsigned char *>(head), WS_SPOOL_HEADER_SIZE}, {const_cast<char *>(data), len}};
  iovec *v = iov;
  int count = 2;
  while (count > 0) {
    ssize_t n = pwritev(fd, v, count, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<uint64_t>(n);
    size_t k = static_cast<size_t>(n);
    while (count > 0 && k >= v->iov_len) {
      k -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + k;
      v->iov_len -= k;
    }
  }
  return 0;
}

bool space_error(int err) noexcept { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Configuration's refusal, naming the directory; -1.
int refuse(const ws_spool_s &s, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
int refuse(const ws_spool_s &s, const char *format, ...) noexcept {
  char what[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(what, sizeof(what), format, ap);
  va_end(ap);
  plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s %s", s.dir, what);
  return -1;
}

std::string_view segment_name(const ws_spool_segment_s &seg, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept {
  ws_spool_segment_name(seg.name_seq, buf);
  return buf;
}

// "00000000000000000042.idx": the index of the segment whose first record is `seq`.
std::string_view index_name(uint64_t seq, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept {
  snprintf(buf, sizeof(buf), "%020" PRIu64 "%s", seq, WS_INDEX_SUFFIX.data());
  return buf;
}

// "00000000000000000042.seg" -> 42 (and "...42.idx" with `suffix` ".idx");
// anything else is not a segment.
bool parse_segment_name(std::string_view name, uint64_t &seq,
                        std::string_view suffix = WS_SEGMENT_SUFFIX) noexcept {
  if (name.size() != WS_SEGMENT_DIGITS + suffix.size() || !name.ends_with(suffix)) return false;
  const char *end = name.data() + WS_SEGMENT_DIGITS;
  if (!std::all_of(name.data(), end, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [p, ec] = std::from_chars(name.data(), end, seq);
  return ec == std::errc{} && p == end;
}

int open_segment(const ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  if (seg.fd >= 0) return 0;
  char name[WS_SPOOL_NAME_MAX];
  seg.fd = openat(s.dir_fd, segment_name(seg, name).data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return seg.fd >= 0 ? 0 : -1;
}

void close_fd(int &fd) noexcept {
  if (fd >= 0) close(fd);
  fd = -1;
}

// ---- What is done: the mark, the ranges above it, the parts ----

void put16(unsigned char *p, uint16_t v) noexcept {
  v = htole16(v);
  memcpy(p, &v, sizeof(v));
}
uint16_t get16(const unsigned char *p) noexcept {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return le16toh(v);
}

// The first range of `p` that starts above `seq`.
const ws_spool_range_s *range_after(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  return std::upper_bound(p.range, p.range + p.ranges, seq,
                          [](uint64_t v, const ws_spool_range_s &r) { return v < r.first; });
}

// Whether record `seq` is done: at or below the mark, or in a range.
bool is_done(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  if (seq <= p.mark) return true;
  const ws_spool_range_s *after = range_after(p, seq);
  return after != p.range && seq <= after[-1].last;
}

// Whether every record from `from` to `to` is done, under the mark or in one range.
bool all_done(const ws_spool_progress_s &p, uint64_t from, uint64_t to) noexcept {
  if (to <= p.mark) return true;
  from = std::max(from, p.mark + 1);
  const ws_spool_range_s *after = range_after(p, from);
  return after != p.range && from <= after[-1].last && to <= after[-1].last;
}

const ws_spool_part_s *find_part(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *end = p.part + p.parts;
  const ws_spool_part_s *it =
      std::lower_bound(p.part, end, seq, [](const ws_spool_part_s &q, uint64_t v) { return q.seq < v; });
  return it != end && it->seq == seq ? it : nullptr;
}
uint64_t part_events(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *q = find_part(p, seq);
  return q != nullptr ? q->events : 0;
}
void drop_part(ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *q = find_part(p, seq);
  if (q == nullptr) return;
  size_t at = static_cast<size_t>(q - p.part);
  std::copy(p.part + at + 1, p.part + p.parts, p.part + at);
  --p.parts;
}
// Sets the part of its record; false when every part is in use by others.
bool set_part(ws_spool_progress_s &p, const ws_spool_part_s &part) noexcept {
  ws_spool_part_s *end = p.part + p.parts;
  ws_spool_part_s *it =
      std::lower_bound(p.part, end, part.seq, [](const ws_spool_part_s &q, uint64_t v) { return q.seq < v; });
  if (it != end && it->seq == part.seq) {
    *it = part;
    return true;
  }
  if (p.parts == WS_SPOOL_PARTS_MAX) return false;
  std::copy_backward(it, end, end + 1);
  *it = part;
  ++p.parts;
  return true;
}

// The segment that would hold record `seq` (the last one named at or
// below it), or segments.size() when none would.
size_t segment_of(const ws_spool_s &s, uint64_t seq) noexcept {
  auto it = std::upper_bound(s.segments.begin(), s.segments.end(), seq,
                             [](uint64_t v, const ws_spool_segment_s &seg) { return v < seg.name_seq; });
  return it == s.segments.begin() ? s.segments.size() : static_cast<size_t>(it - s.segments.begin()) - 1;
}

// Record `seq` as the spool lists it, with its segment's place; nullptr
// when the spool does not list it (done before the start, or gone).
ws_spool_entry_s *find_record(ws_spool_s &s, uint64_t seq, size_t *seg_at = nullptr) noexcept {
  size_t i = segment_of(s, seq);
  if (i == s.segments.size()) return nullptr;
  std::vector<ws_spool_entry_s> &recs = s.segments[i].records;
  auto it = std::lower_bound(recs.begin(), recs.end(), seq,
                             [](const ws_spool_entry_s &e, uint64_t v) { return e.seq < v; });
  if (it == recs.end() || it->seq != seq) return nullptr;
  if (seg_at != nullptr) *seg_at = i;
  return &*it;
}
const ws_spool_entry_s *find_record(const ws_spool_s &s, uint64_t seq) noexcept {
  return find_record(const_cast<ws_spool_s &>(s), seq);
}

// Whether a record that is not done, or one of a stretch not read yet, may
// lie strictly between `lo` and `hi`: what keeps two ranges, or the mark
// and a range, apart.
bool open_between(const ws_spool_s &s, uint64_t lo, uint64_t hi) noexcept {
  if (hi <= lo || hi - lo < 2) return false;
  size_t i = segment_of(s, lo + 1);
  if (i == s.segments.size()) i = 0;
  for (; i < s.segments.size() && s.segments[i].name_seq < hi; ++i) {
    const ws_spool_segment_s &seg = s.segments[i];
    auto it = std::lower_bound(seg.records.begin(), seg.records.end(), lo + 1,
                               [](const ws_spool_entry_s &e, uint64_t v) { return e.seq < v; });
    for (; it != seg.records.end() && it->seq < hi; ++it)
      if (it->state != ws_spool_state_e::done) return true;
    // What the scan has not reached may hold any number after the last it took.
    if (seg.unread && std::max({seg.last_seq, seg.name_seq - 1, lo}) + 1 < std::min(seg.seq_end, hi)) return true;
  }
  return false;
}

// Ranges merged where nothing that is not done lies between them, the mark
// moved up through the first while nothing lies below it, and the parts of
// records done taken out.
void settle_progress(const ws_spool_s &s, ws_spool_progress_s &p) noexcept {
  size_t kept = 0;
  for (size_t i = 0; i < p.ranges; ++i) {
    const ws_spool_range_s r = p.range[i];
    uint64_t below = kept == 0 ? p.mark : p.range[kept - 1].last;
    if (r.last <= below) continue;
    if (!open_between(s, below, r.first)) {
      (kept == 0 ? p.mark : p.range[kept - 1].last) = r.last;
      continue;
    }
    p.range[kept++] = r;
  }
  p.ranges = kept;
  size_t parts = 0;
  for (size_t i = 0; i < p.parts; ++i)
    if (!is_done(p, p.part[i].seq)) p.part[parts++] = p.part[i];
  p.parts = parts;
}

// `p` with record `seq` done too; false when that would take one range
// more than a slot holds.
bool add_done(const ws_spool_s &s, ws_spool_progress_s &p, uint64_t seq) noexcept {
  if (is_done(p, seq)) return true;
  ws_spool_range_s *end = p.range + p.ranges;
  ws_spool_range_s *at = p.range + (range_after(p, seq) - p.range);
  if (p.ranges < WS_SPOOL_RANGES_MAX) {
    std::copy_backward(at, end, end + 1);
    *at = {seq, seq};
    ++p.ranges;
  } else if (!open_between(s, at == p.range ? p.mark : at[-1].last, seq)) {
    (at == p.range ? p.mark : at[-1].last) = seq;
  } else if (at != end && !open_between(s, seq, at->first)) {
    at->first = seq;
  } else {
    return false;
  }
  drop_part(p, seq);
  settle_progress(s, p);
  return true;
}

// A slot of generation `gen` saying `p`: its length.
size_t encode_slot(unsigned char *slot, uint64_t gen, const ws_spool_progress_s &p) noexcept {
  const size_t n = WS_PROGRESS_HEAD + p.ranges * WS_PROGRESS_RANGE + p.parts * WS_PROGRESS_PART;
  memcpy(slot, WS_PROGRESS_MAGIC, 4);
  put32(slot + 8, static_cast<uint32_t>(n));
  put16(slot + 12, static_cast<uint16_t>(p.ranges));
  put16(slot + 14, static_cast<uint16_t>(p.parts));
  put64(slot + 16, gen);
  put64(slot + 24, p.mark);
  unsigned char *q = slot + WS_PROGRESS_HEAD;
  for (size_t i = 0; i < p.ranges; ++i, q += WS_PROGRESS_RANGE) {
    put64(q, p.range[i].first);
    put64(q + 8, p.range[i].last);
  }
  for (size_t i = 0; i < p.parts; ++i, q += WS_PROGRESS_PART) {
    put64(q, p.part[i].seq);
    put64(q + 8, p.part[i].bytes);
    put64(q + 16, p.part[i].events);
  }
  put32(slot + 4, crc_of(slot + 8, n - 8));
  return n;
}

// Saves `next` in the slot after the valid one, only the bytes it uses,
// and makes it durable; then it is what is done. A failed write leaves the
// generation where it was, so that the next try overwrites the same
// (possibly torn) slot and never the valid one. Memory keeps what it had,
// but with `anyway` (what it says has left memory already: a dropped
// segment, a damaged record): then it moves on all the same, and the next
// save carries it. 0 or -1 (errno kept).
int save_progress(ws_spool_s &s, const ws_spool_progress_s &next, bool anyway = false) noexcept {
  unsigned char slot[WS_PROGRESS_SLOT_MAX];
  uint64_t gen = s.progress_gen + 1;
  size_t n = encode_slot(slot, gen, next);
  ssize_t w = pwrite(s.progress_fd, slot, n, static_cast<off_t>(gen & 1) * WS_PROGRESS_STRIDE);
  if (w != static_cast<ssize_t>(n) || fdatasync(s.progress_fd) != 0) {
    int err = w >= 0 && w != static_cast<ssize_t>(n) ? EIO : errno;
    if (!s.progress_failing)
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: spool %s: the progress mark cannot be saved: %s; after a restart the batches "
                 "delivered since may be sent again",
                 s.dir, strerror(err));
    s.progress_failing = true;
    if (anyway && &next != &s.progress) s.progress = next;
    errno = err;
    return -1;
  }
  s.progress_failing = false;
  s.progress_gen = gen;
  if (&next != &s.progress) s.progress = next;
  return 0;
}

// The slot at `off`, of any layout its magic names: 3, 2 or 1, or 0 when it
// is none or fails its checksum, with its generation and what it says as
// it says it. `why`: what makes a checksummed slot unusable, if anything.
int read_slot(const ws_spool_s &s, off_t off, uint64_t &gen, ws_spool_progress_s &p, char (&why)[WS_WHY_MAX]) noexcept {
  unsigned char slot[WS_PROGRESS_STRIDE];
  ssize_t got = pread_full(s.progress_fd, slot, off == WS_PROGRESS_STRIDE_V1 ? WS_PROGRESS_SLOT_V1 : sizeof(slot),
                           static_cast<uint64_t>(off));
  if (got < static_cast<ssize_t>(WS_PROGRESS_SLOT_V1)) return 0;
  const size_t have = static_cast<size_t>(got);
  p.ranges = p.parts = 0;
  why[0] = '\0';
  if (off != WS_PROGRESS_STRIDE_V1 && memcmp(slot, WS_PROGRESS_MAGIC, 4) == 0) {
    const size_t n = get32(slot + 8);
    if (n < WS_PROGRESS_HEAD || n > have || get32(slot + 4) != crc_of(slot + 8, n - 8)) return 0;
    const size_t ranges = get16(slot + 12), parts = get16(slot + 14);
    gen = get64(slot + 16);
    p.mark = get64(slot + 24);
    if (ranges > WS_SPOOL_RANGES_MAX || parts > WS_SPOOL_PARTS_MAX)
      snprintf(why, WS_WHY_MAX, "its %zu ranges and %zu parts are more than %zu and %zu", ranges, parts,
               WS_SPOOL_RANGES_MAX, WS_SPOOL_PARTS_MAX);
    else if (n != WS_PROGRESS_HEAD + ranges * WS_PROGRESS_RANGE + parts * WS_PROGRESS_PART)
      snprintf(why, WS_WHY_MAX, "its length %zu does not fit its %zu ranges and %zu parts", n, ranges, parts);
    if (why[0] != '\0') return 3;
    const unsigned char *q = slot + WS_PROGRESS_HEAD;
    for (; p.ranges < ranges; q += WS_PROGRESS_RANGE) p.range[p.ranges++] = {get64(q), get64(q + 8)};
    for (; p.parts < parts; q += WS_PROGRESS_PART) p.part[p.parts++] = {get64(q), get64(q + 8), get64(q + 16)};
    return 3;
  }
  if (off != WS_PROGRESS_STRIDE_V1 && have >= WS_PROGRESS_SLOT_V2 && memcmp(slot, WS_PROGRESS_MAGIC_V2, 4) == 0) {
    if (get32(slot + 4) != crc_of(slot + 8, WS_PROGRESS_SLOT_V2 - 8)) return 0;
    gen = get64(slot + 8);
    p.mark = get64(slot + 16);
    ws_spool_part_s part{get64(slot + 24), get64(slot + 32), get64(slot + 40)};
    if (part.seq != 0 || part.bytes != 0 || part.events != 0) p.part[p.parts++] = part;
    return 2;
  }
  if (off != WS_PROGRESS_STRIDE && memcmp(slot, WS_PROGRESS_MAGIC_V1, 4) == 0) {
    if (get32(slot + 4) != crc_of(slot + 8, WS_PROGRESS_SLOT_V1 - 8)) return 0;
    gen = get64(slot + 8);
    p.mark = get64(slot + 16);
    return 1;
  }
  return 0;
}

// The ranges and parts of a slot against the rules at the top of the file:
// what breaks one is said, counted and taken out, alone.
void check_slot(ws_spool_s &s, off_t off, ws_spool_progress_s &p, bool log) noexcept {
  const bool say = log || s.read_only;
  size_t kept = 0;
  for (size_t i = 0; i < p.ranges; ++i) {
    const ws_spool_range_s r = p.range[i];
    const char *why = nullptr;
    if (r.first <= p.mark) why = "it is not above the mark";
    else if (r.last < r.first) why = "its last record is below its first";
    else if (r.last > WS_SPOOL_SEQ_MAX) why = "it reaches above 2^62";
    else if (kept > 0 && r.first <= p.range[kept - 1].last) why = "it overlaps the range before";
    if (why == nullptr) {
      p.range[kept++] = r;
      continue;
    }
    ++s.refused;
    if (say)
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: the range in the slot at offset %jd (records %" PRIu64
                 " to %" PRIu64 ", mark %" PRIu64 ") is refused: %s; its batches are sent again",
                 s.dir, WS_PROGRESS_FILE, static_cast<intmax_t>(off), r.first, r.last, p.mark, why);
  }
  p.ranges = kept;
  kept = 0;
  for (size_t i = 0; i < p.parts; ++i) {
    const ws_spool_part_s q = p.part[i];
    const char *why = nullptr;
    if (q.seq == 0 || q.seq > WS_SPOOL_SEQ_MAX) why = "its record is outside 1..2^62";
    else if (is_done(p, q.seq)) why = "its record is done";
    else if (q.bytes == 0 || q.events > q.bytes) why = "it does not hold together";
    else if (kept > 0 && q.seq <= p.part[kept - 1].seq) why = "it does not follow the part before";
    if (why == nullptr) {
      p.part[kept++] = q;
      continue;
    }
    ++s.refused;
    if (say)
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: the part in the slot at offset %jd (record %" PRIu64 ", %" PRIu64
                 " bytes, %" PRIu64 " events) is refused: %s (the mark is %" PRIu64 ")",
                 s.dir, WS_PROGRESS_FILE, static_cast<intmax_t>(off), q.seq, q.bytes, q.events, why, p.mark);
  }
  p.parts = kept;
}

int load_progress(ws_spool_s &s, bool log) noexcept {
  int flags = s.read_only ? O_RDONLY : O_RDWR | O_CREAT;
  s.progress_fd = openat(s.dir_fd, WS_PROGRESS_FILE, flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.progress_fd < 0) {
    if (s.read_only && errno == ENOENT) return 0;  // no record was ever done here
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s: cannot open %s: %s", s.dir, WS_PROGRESS_FILE,
               strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(s.progress_fd, &st) == 0 && st.st_size == 0) s.dir_dirty = true;  // new here
  // A file of zeros is one whose pages were reserved and never saved.
  bool damaged = false;
  unsigned char head[8] = {}, head2[8] = {};
  if (st.st_size > 0 && (pread(s.progress_fd, head, sizeof(head), 0) != sizeof(head) ||
                         pread(s.progress_fd, head2, sizeof(head2), WS_PROGRESS_STRIDE) < 0 ||
                         std::any_of(std::begin(head), std::end(head), [](unsigned char c) { return c != 0; }) ||
                         std::any_of(std::begin(head2), std::end(head2), [](unsigned char c) { return c != 0; })))
    damaged = true;
  // Both slots' pages are written once, beyond what the file holds, so that
  // no later save needs a block the disk may no longer have (a full disk
  // must not keep a delivered batch from being marked done).
  if (!s.read_only && st.st_size < 2 * WS_PROGRESS_STRIDE) {
    static const unsigned char zeros[2 * WS_PROGRESS_STRIDE] = {};
    auto from = static_cast<size_t>(st.st_size), missing = sizeof(zeros) - from;
    // A failure here costs only the reservation: the saves report their own.
    if (pwrite(s.progress_fd, zeros, missing, static_cast<off_t>(from)) == static_cast<ssize_t>(missing))
      (void)fdatasync(s.progress_fd);
  }
  uint64_t loser_mark = 0;  // the highest mark of a valid slot that lost
  ws_spool_progress_s p;
  for (off_t off : {off_t{0}, WS_PROGRESS_STRIDE, WS_PROGRESS_STRIDE_V1}) {
    uint64_t gen = 0;
    char why[WS_WHY_MAX];
    int layout = read_slot(s, off, gen, p, why);
    if (layout == 0) continue;
    // Checksummed, but it must keep the rules too (see the top of the file).
    if (why[0] != '\0') {
    } else if (gen == 0 || gen > WS_SPOOL_SEQ_MAX) {
      snprintf(why, sizeof(why), "its generation is outside 1..2^62");
    } else if (layout != 1 && (gen & 1) != (off == WS_PROGRESS_STRIDE ? 1u : 0u)) {
      snprintf(why, sizeof(why), "its generation belongs in the other slot");
    } else if (p.mark > WS_SPOOL_SEQ_MAX) {
      snprintf(why, sizeof(why), "its mark is above 2^62");
    }
    if (why[0] != '\0') {
      ++s.refused;
      if (log || s.read_only)
        plugin_log(LOG_WARNING,
                   "write_vorlan plugin: spool %s: %s: the slot at offset %jd (generation %" PRIu64 ", mark %" PRIu64
                   ") is refused: %s",
                   s.dir, WS_PROGRESS_FILE, static_cast<intmax_t>(off), gen, p.mark, why);
      continue;
    }
    check_slot(s, off, p, log);
    damaged = false;
    if (gen > s.progress_gen) {
      if (s.progress_gen != 0) loser_mark = std::max(loser_mark, s.progress.mark);
      s.progress_gen = gen;
      s.progress = p;
    } else {
      loser_mark = std::max(loser_mark, p.mark);
    }
  }
  // The mark never goes back: an older slot above the newer one is a lie of
  // one of them; the lower mark sends batches again rather than lose any.
  if (loser_mark > s.progress.mark) {
    ++s.refused;
    if (log || s.read_only)
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: the older slot's mark %" PRIu64 " is above the newer one's, %" PRIu64
                 "; the newer is kept, and batches between them may be sent again",
                 s.dir, WS_PROGRESS_FILE, loser_mark, s.progress.mark);
  }
  if (damaged && log)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: spool %s: the progress mark is damaged; the batches of the oldest segment are "
               "sent again",
               s.dir);
  return 0;
}

// A header at `p` (40 bytes) that is valid, keeps the rules and lies in `r`.
bool header_at(const unsigned char *p, seq_range_s r, header_s &h) noexcept {
  return decode_header(p, h) && header_fault(h, r) == nullptr;
}

// The next valid header in `fd` at or after `from`, searched in chunks of
// `buf` (WS_SCAN_CHUNK bytes) for the magic, which batches never hold: its
// offset, `size` when there is none, -1 on a read error (errno kept). A
// stretch of junk costs one read per chunk, whatever its bytes.
int64_t find_header(int fd, uint64_t from, uint64_t size, seq_range_s r, unsigned char *buf) noexcept {
  for (uint64_t pos = from; pos + WS_SPOOL_HEADER_SIZE <= size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(WS_SCAN_CHUNK, size - pos));
    ssize_t got = pread_full(fd, buf, want, pos);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < WS_SPOOL_HEADER_SIZE) break;  // the file shrank
    const unsigned char *p = buf, *end = buf + got;
    header_s h;
    while (const void *hit = memmem(p, static_cast<size_t>(end - p), WS_RECORD_MAGIC, sizeof(WS_RECORD_MAGIC))) {
      p = static_cast<const unsigned char *>(hit);
      if (end - p < static_cast<ptrdiff_t>(WS_SPOOL_HEADER_SIZE)) break;  // read again from here
      if (header_at(p, r, h)) return static_cast<int64_t>(pos + static_cast<uint64_t>(p - buf));
      ++p;
    }
    // The next chunk starts where a header cut by this one's end could begin.
    uint64_t next = pos + static_cast<uint64_t>(got) - (WS_SPOOL_HEADER_SIZE - 1);
    if (static_cast<size_t>(got) < want) break;
    pos = std::max(next, pos + 1);
  }
  return static_cast<int64_t>(size);
}

// The same, passing over what cannot be read, a sector at a time: for a
// stretch that stayed unreadable. Never fails.
uint64_t find_readable_header(int fd, uint64_t from, uint64_t size, seq_range_s r) noexcept {
  constexpr uint64_t SECTOR = 512;
  unsigned char buf[SECTOR + WS_SPOOL_HEADER_SIZE];
  for (uint64_t pos = from; pos + WS_SPOOL_HEADER_SIZE <= size;) {
    uint64_t sector_end = std::min((pos / SECTOR + 1) * SECTOR, size);
    // The sector and the start of the next, for a header across the seam.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sector_end + WS_SPOOL_HEADER_SIZE - 1, size) - pos);
    ssize_t got = pread_full(fd, buf, want, pos);
    if (got < 0) got = pread_full(fd, buf, static_cast<size_t>(sector_end - pos), pos);  // the next one fails
    if (got < 0) {  // this one fails: a header in it may still be read on its own
      for (uint64_t at = pos; at < sector_end && at + WS_SPOOL_HEADER_SIZE <= size; ++at) {
        header_s h;
        if (pread_full(fd, buf, WS_SPOOL_HEADER_SIZE, at) == static_cast<ssize_t>(WS_SPOOL_HEADER_SIZE) &&
            header_at(buf, r, h))
          return at;
      }
    }
    for (uint64_t i = 0; got > 0 && pos + i < sector_end && i + WS_SPOOL_HEADER_SIZE <= static_cast<uint64_t>(got);
         ++i) {
      header_s h;
      if (buf[i] == WS_RECORD_MAGIC[0] && header_at(buf + i, r, h)) return pos + i;
    }
    pos = sector_end;
  }
  return size;
}

// Whether the `len` bytes at `off` have the checksum `want`: 1 yes, 0 no,
// -1 on a read error.
int batch_intact(int fd, uint64_t off, uint64_t len, uint32_t want, unsigned char *buf) noexcept {
  uLong crc = 0;
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(WS_SCAN_CHUNK, len));
    ssize_t got = pread_full(fd, buf, n, off);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) != n) return 0;
    crc = crc32_z(crc, buf, n);
    off += n;
    len -= n;
  }
  return static_cast<uint32_t>(crc) == want ? 1 : 0;
}

// Indexes the undelivered records of `seg` from seg.scanned on, reading
// only their headers (each checked by its own checksum, and the chain:
// each starts where the one before ends, with a higher sequence number);
// their batches are checked when they are read, except with `verify` (the
// operator's tool), which reads them all. A damaged stretch is passed over
// up to the next valid header and said (with `log`) once the next valid
// record shows whether it lay among delivered records, which cost nothing.
// 0; -1 on a read error (errno kept): seg.unread is set and seg.scanned is
// where the scan goes on, at the segment's turn. seg.fd is open. `chunk`
// (WS_SCAN_CHUNK bytes) is allocated the first time a search or a check
// needs it: a spool without damage is scanned a page at a time. It writes
// only to `seg` (the caller counts what it found), so that segments can be
// scanned side by side.
int scan_segment(const ws_spool_s &s, ws_spool_segment_s &seg, bool log, bool verify, bytes_ptr_t &chunk) {
  struct stat st;
  if (fstat(seg.fd, &st) != 0) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  seg.size = seg.synced = std::max(seg.size, size);
  char name[WS_SPOOL_NAME_MAX];
  uint64_t bad_at = 0, bad = 0;
  // What the checks refused at the start of the damaged stretch, if anything.
  char why[WS_WHY_MAX] = "", bad_why[WS_WHY_MAX] = "";
  auto settle = [&](bool among_done) {
    if (bad == 0) return;
    seg.damaged += bad;
    // The operator's tool says what the checks refused, not every torn end.
    if ((log && !among_done) || (s.read_only && bad_why[0] != '\0'))
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes of a damaged or unfinished record discarded "
                 "at offset %" PRIu64 "%s%s",
                 s.dir, segment_name(seg, name).data(), bad, bad_at, bad_why[0] != '\0' ? ": " : "", bad_why);
    bad = 0;
    bad_why[0] = '\0';
  };
  auto damage = [&](uint64_t at, uint64_t n, const char *refused = nullptr) {
    if (refused != nullptr) ++seg.refused;
    if (bad == 0) {
      bad_at = at;
      snprintf(bad_why, sizeof(bad_why), "%s", refused != nullptr ? refused : "");
    }
    bad += n;
  };
  auto stop = [&](uint64_t at) {  // a read error at `at`: what is damaged so far is said
    int err = errno;
    settle(false);
    seg.scanned = at;
    seg.unread = true;
    errno = err;
    return -1;
  };
  // The headers come from a window of the file, read a page at a time, so
  // that small records cost one read for many.
  constexpr size_t WINDOW = 4096;
  unsigned char window[WINDOW];
  uint64_t win_at = 0, win_len = 0, last_len = 0;
  auto big = [&]() -> unsigned char * {
    if (!chunk) chunk.reset(static_cast<unsigned char *>(malloc(WS_SCAN_CHUNK)));
    if (!chunk) throw std::bad_alloc();
    return chunk.get();
  };
  uint64_t off = seg.scanned;
  while (off < size) {
    header_s h;
    bool valid = false;
    const char *refused = nullptr;  // a checksummed header that breaks a rule
    if (size - off >= WS_SPOOL_HEADER_SIZE) {
      if (off < win_at || off + WS_SPOOL_HEADER_SIZE > win_at + win_len) {
        win_at = off;
        // After a large record the next header comes alone: a page would be copied for nothing.
        uint64_t want =
            std::min<uint64_t>(last_len + WS_SPOOL_HEADER_SIZE < WINDOW ? WINDOW : WS_SPOOL_HEADER_SIZE, size - off);
        ssize_t got = pread_full(seg.fd, window, static_cast<size_t>(want), off);
        if (got < 0) got = pread_full(seg.fd, window, WS_SPOOL_HEADER_SIZE, off);  // the page after it fails
        if (got < 0) return stop(off);
        win_len = static_cast<uint64_t>(got);
      }
      if (off + WS_SPOOL_HEADER_SIZE <= win_at + win_len && decode_header(window + (off - win_at), h)) {
        refused = header_fault(h, next_range(seg), why);
        valid = refused == nullptr;
      }
    }
    if (!valid) {
      int64_t next = find_header(seg.fd, off + 1, size, next_range(seg), big());
      if (next < 0) return stop(off);
      damage(off, static_cast<uint64_t>(next) - off, refused);
      off = static_cast<uint64_t>(next);
      continue;
    }
    if (h.len > size - off - WS_SPOOL_HEADER_SIZE) {
      // A crash in mid-write cuts the last record short; one with a valid
      // header after it lies about its length.
      int64_t next = find_header(seg.fd, off + 1, size, next_range(seg), big());
      if (next < 0) return stop(off);
      if (static_cast<uint64_t>(next) < size) {
        snprintf(why, sizeof(why), "its length %" PRIu64 " runs past the end of the file", h.len);
        damage(off, static_cast<uint64_t>(next) - off, why);
        off = static_cast<uint64_t>(next);
        continue;
      }
      seg.last_seq = h.seq;  // never given again
      damage(off, size - off);
      settle(is_done(s.progress, h.seq));
      off = size;
      break;
    }
    // What lay before this record came before it, after the one before.
    settle(h.seq <= s.progress.mark + 1 ||
           all_done(s.progress, seg.last_seq != 0 ? seg.last_seq : h.seq - 1, h.seq - 1));
    uint64_t end = off + WS_SPOOL_HEADER_SIZE + h.len;
    int intact = 1;
    if (verify && !is_done(s.progress, h.seq)) {
      // The tool reads no record larger than its limit; the daemon refuses
      // one when it reads it, where its events are counted.
      if (h.len > s.limit - std::min<uint64_t>(s.limit, WS_SPOOL_HEADER_SIZE)) {
        snprintf(why, sizeof(why), "its %" PRIu64 " bytes are more than the limit", h.len);
        damage(off, end - off, why);
        settle(false);
        seg.last_seq = h.seq;
        off = end;
        continue;
      }
      intact = batch_intact(seg.fd, off + WS_SPOOL_HEADER_SIZE, h.len, h.crc, big());
      if (intact < 0) return stop(off);
    }
    seg.last_seq = h.seq;
    last_len = h.len;
    if (is_done(s.progress, h.seq)) {
      ++seg.done;
    } else if (intact == 0) {
      damage(off, end - off);
      settle(false);
    } else {
      seg.records.push_back({off, h.len, h.events, h.seq});
      ++seg.pending;
      seg.events += h.events;
      seg.bytes += end - off;
    }
    off = end;
  }
  settle(false);  // at the end: whatever was there came after the last record seen
  seg.scanned = size;
  seg.unread = false;
  return 0;
}

// Takes the records of `seg` (open, its size known) from its index: true
// when the index fits the segment, as the scan would have found them. An
// index that does not fit is deleted (but by the operator's tool), so
// that it neither misleads a later start nor takes room; one that is whole
// (its checksum holds) but breaks a rule is said and counted too.
bool read_index(const ws_spool_s &s, ws_spool_segment_s &seg) {
  char name[WS_SPOOL_NAME_MAX];
  index_name(seg.name_seq, name);
  int fd = openat(s.dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bytes_ptr_t buf;
  uint64_t n = 0;
  bool fits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= WS_INDEX_HEAD &&
              (static_cast<uint64_t>(st.st_size) - WS_INDEX_HEAD) % WS_INDEX_ENTRY == 0 &&
              static_cast<uint64_t>(st.st_size) - WS_INDEX_HEAD <=
                  (std::min(seg.size, s.limit) / WS_SPOOL_HEADER_SIZE) * WS_INDEX_ENTRY;  // no more records than headers fit
  const size_t size = fits ? static_cast<size_t>(st.st_size) : 0;
  if (fits) {
    buf.reset(static_cast<unsigned char *>(malloc(size)));
    if (!buf) throw std::bad_alloc();
    fits = pread_full(fd, buf.get(), size, 0) == static_cast<ssize_t>(size);
  }
  close(fd);
  const unsigned char *p = buf.get();
  fits = fits && memcmp(p, WS_INDEX_MAGIC, 4) == 0 && get32(p + 4) == crc_of(p + 8, size - 8);
  const bool whole = fits;  // what fails from here on, a checksum vouched for
  char why[WS_WHY_MAX + 32] = "";
  if (fits && get64(p + 8) != seg.size) {
    snprintf(why, sizeof(why), "it was made for %" PRIu64 " bytes of segment, not %" PRIu64, get64(p + 8), seg.size);
  } else if (fits && ((n = get64(p + 16)) != (size - WS_INDEX_HEAD) / WS_INDEX_ENTRY || n == 0)) {
    snprintf(why, sizeof(why), "its count of %" PRIu64 " records is not its size", get64(p + 16));
  } else if (fits && get64(p + WS_INDEX_HEAD) != seg.name_seq) {
    snprintf(why, sizeof(why), "its first record %" PRIu64 " is not the segment's name", get64(p + WS_INDEX_HEAD));
  }
  // The chain and the header rules, as the scan checks them: rising
  // sequence numbers within the segment's range, events that fit, each
  // record where the one before ends, the last at the end of the file.
  uint64_t at = 0;
  ws_spool_segment_s chain;  // next_range() of the entries read so far
  chain.name_seq = seg.name_seq;
  chain.seq_end = seg.seq_end;
  for (uint64_t i = 0; fits && why[0] == '\0' && i < n; ++i) {
    const unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
    header_s h{get64(q), get64(q + 8), get64(q + 16), 0};
    if (char entry[WS_WHY_MAX]; header_fault(h, next_range(chain), entry) != nullptr)
      snprintf(why, sizeof(why), "record %" PRIu64 ": %s", i + 1, entry);
    else if (h.len > seg.size || at + WS_SPOOL_HEADER_SIZE + h.len > seg.size)
      snprintf(why, sizeof(why), "record %" PRIu64 " runs past the end of the segment", i + 1);
    chain.last_seq = h.seq;
    at += WS_SPOOL_HEADER_SIZE + h.len;
  }
  if (fits && why[0] == '\0' && at != seg.size) snprintf(why, sizeof(why), "its records do not end where the segment does");
  if (!fits || why[0] != '\0') {
    if (whole) {
      ++seg.refused;
      char segment[WS_SPOOL_NAME_MAX];
      plugin_log(LOG_WARNING, "write_vorlan plugin: spool %s: %s does not fit %s: %s; deleted, the segment is scanned",
                 s.dir, name, segment_name(seg, segment).data(), why);
    }
    if (!s.read_only) unlinkat(s.dir_fd, name, 0);
    return false;
  }
  const uint64_t last = chain.last_seq;
  at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
    ws_spool_entry_s e{at, get64(q + 16), get64(q + 8), get64(q)};
    at += WS_SPOOL_HEADER_SIZE + e.len;
    if (is_done(s.progress, e.seq)) {
      ++seg.done;
      continue;
    }
    seg.records.push_back(e);
    ++seg.pending;
    seg.events += e.events;
    seg.bytes += WS_SPOOL_HEADER_SIZE + e.len;
  }
  seg.last_seq = last;
  seg.scanned = seg.synced = seg.size;
  seg.unread = false;
  seg.indexed = true;
  seg.from_index = true;
  seg.index_bytes = size;
  return true;
}

// Writes the index of a finished segment of this spool, once its records
// are synced (see the top of the file). Best effort: without it the next
// start scans the segment.
void write_index(ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  seg.indexed = true;
  const size_t n = seg.records.size();
  if (!seg.fresh || n == 0 || seg.damaged != 0) return;
  const size_t size = WS_INDEX_HEAD + n * WS_INDEX_ENTRY;
  bytes_ptr_t buf(static_cast<unsigned char *>(malloc(size)));
  if (!buf) return;
  unsigned char *p = buf.get();
  uint64_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const ws_spool_entry_s &e = seg.records[i];
    if (e.offset != at) return;  // not one unbroken run of records
    unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
    put64(q, e.seq);
    put64(q + 8, e.events);
    put64(q + 16, e.len);
    at += WS_SPOOL_HEADER_SIZE + e.len;
  }
  if (at != seg.size) return;
  memcpy(p, WS_INDEX_MAGIC, 4);
  put64(p + 8, seg.size);
  put64(p + 16, n);
  put32(p + 4, crc_of(p + 8, size - 8));
  char name[WS_SPOOL_NAME_MAX];
  index_name(seg.name_seq, name);
  int fd = openat(s.dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  if (done != size) {
    unlinkat(s.dir_fd, name, 0);
    return;
  }
  seg.index_bytes = size;
  s.file_bytes += size;
}

// Sequence numbers a segment that is not read to its end may hold: up to
// one per header's worth of its bytes (all of them when its size is not
// known). None of them is ever given to a new record.
void reserve_seqs(ws_spool_s &s, const ws_spool_segment_s &seg, bool size_known) noexcept {
  uint64_t most = size_known ? (seg.size - std::min(seg.size, seg.scanned)) / WS_SPOOL_HEADER_SIZE + 1 : UINT32_MAX;
  s.next_seq = std::max(s.next_seq, std::max(seg.name_seq, seg.last_seq + 1) + most);
}

// What a segment's scan had found, so that the spool counts what a later
// scan adds.
struct scanned_s {
  size_t records;
  uint64_t events, bytes, size, refused;
  explicit scanned_s(const ws_spool_segment_s &seg) noexcept
      : records(seg.records.size()), events(seg.events), bytes(seg.bytes), size(seg.size), refused(seg.refused) {}
  void count(ws_spool_s &s, const ws_spool_segment_s &seg) const noexcept {
    s.refused += seg.refused - refused;
    s.held.records += seg.records.size() - records;
    s.held.events += seg.events - events;
    s.held.bytes += seg.bytes - bytes;
    s.file_bytes += seg.size - size;
    s.next_seq = std::max(s.next_seq, seg.last_seq + 1);
  }
};

// Scans the segments whose `errs` entry is -1 (each opened and closed
// again: a spool at a large limit has more segments than a daemon may have
// files open), in a few threads when there are many, so that the disk
// reads headers of several files at once instead of waiting for each in
// turn. errs[i]: 0, or the errno of a read error. False when memory ran out.
bool scan_all(ws_spool_s &s, bool log, std::vector<int> &errs) noexcept {
  std::atomic<size_t> next{0};
  std::atomic<bool> no_memory{false};
  auto work = [&] {
    bytes_ptr_t chunk;
    for (size_t i; (i = next++) < s.segments.size();) {
      if (errs[i] != -1) continue;
      ws_spool_segment_s &seg = s.segments[i];
      try {
        // The operator's tool reads every byte anyway; a segment that cannot
        // be opened is not taken from its index.
        errs[i] = open_segment(s, seg) == 0 && ((!s.read_only && read_index(s, seg)) ||
                                                scan_segment(s, seg, log, s.read_only, chunk) == 0)
                      ? 0
                      : errno;
      } catch (const std::bad_alloc &) {
        no_memory = true;
        errs[i] = ENOMEM;
      }
      close_fd(seg.fd);
    }
  };
  std::vector<std::thread> threads;
  if (s.segments.size() >= WS_SCAN_THREADS_FROM) {
    try {
      for (size_t t = 1; t < WS_SCAN_THREADS; ++t) threads.emplace_back(work);
    } catch (const std::exception &) {  // fewer threads, or none: the work gets done all the same
    }
  }
  work();
  for (std::thread &t : threads) t.join();
  return !no_memory;
}

// Whether part `q` of record `e` fits it; when not, it is said and
// refused, and the record goes whole.
bool part_fits(ws_spool_s &s, const ws_spool_part_s &q, const ws_spool_entry_s &e) noexcept {
  if (q.bytes < e.len && q.events < e.events && q.events <= q.bytes) return true;
  ++s.refused;
  plugin_log(LOG_WARNING,
             "write_vorlan plugin: spool %s: the progress file says %" PRIu64 " bytes (%" PRIu64
             " events) of record %" PRIu64 " are done, which has %" PRIu64 " bytes (%" PRIu64
             " events): refused, the record is sent whole",
             s.dir, q.bytes, q.events, q.seq, e.len, e.events);
  return false;
}

// The progress file against what the segments hold, once they are read:
// each part must be of a record the spool holds (or may hold, in a segment
// not read yet) and fit it; a mark above every record found takes them all
// as done, which a crash can explain (see the top of the file): said. The
// next sequence number goes above the mark and every range.
void check_progress(ws_spool_s &s, bool log) noexcept {
  ws_spool_progress_s &p = s.progress;
  size_t kept = 0;
  for (size_t i = 0; i < p.parts; ++i) {
    const ws_spool_part_s q = p.part[i];
    const ws_spool_entry_s *found = find_record(s, q.seq);
    size_t at = segment_of(s, q.seq);
    const bool maybe = found == nullptr && at < s.segments.size() && s.segments[at].unread &&
                       q.seq > s.segments[at].last_seq && q.seq < s.segments[at].seq_end;
    if (found != nullptr ? part_fits(s, q, *found) : maybe) {
      p.part[kept++] = q;
      continue;
    }
    if (found == nullptr) {
      ++s.refused;
      if (log || s.read_only)
        plugin_log(LOG_WARNING,
                   "write_vorlan plugin: spool %s: the progress file says part of record %" PRIu64
                   " is done, which the spool does not hold: refused",
                   s.dir, q.seq);
    }
  }
  p.parts = kept;
  uint64_t highest = 0, done = 0;
  for (const ws_spool_segment_s &seg : s.segments) {
    highest = std::max(highest, seg.unread ? seg.seq_end - 1 : seg.last_seq);
    done += seg.done;
  }
  if (done > 0 && p.mark > highest && (log || s.read_only))
    plugin_log(LOG_NOTICE,
               "write_vorlan plugin: spool %s: the progress mark %" PRIu64 " is above every batch in the spool (the "
               "last is %" PRIu64 "): its %" PRIu64 " batches are taken as delivered (after a crash, segments whose "
               "deletion had not reached the disk)",
               s.dir, p.mark, highest, done);
  s.next_seq = std::max(s.next_seq, p.mark + 1);
  if (p.ranges > 0) s.next_seq = std::max(s.next_seq, p.range[p.ranges - 1].last + 1);
}

// Every segment file of the directory, scanned, oldest first.
int load(ws_spool_s &s, bool log) noexcept {
  if (load_progress(s, log) != 0) return -1;
  std::vector<uint64_t> seqs;
  std::vector<int> errs;
  try {
    int fd = openat(s.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_ptr_t d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
      if (fd >= 0) close(fd);
      plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s cannot be read: %s", s.dir, strerror(errno));
      return -1;
    }
    std::vector<uint64_t> indexes;
    while (const dirent *de = readdir(d.get())) {
      uint64_t seq;
      bool segment = parse_segment_name(de->d_name, seq);
      if (!segment && !parse_segment_name(de->d_name, seq, WS_INDEX_SUFFIX)) continue;
      if (seq == 0 || seq > WS_SPOOL_SEQ_MAX) {  // no spool gives that number
        ++s.refused;
        if (log || s.read_only)
          plugin_log(LOG_WARNING,
                     "write_vorlan plugin: spool %s: %s is named for a sequence number outside 1..2^62; it is left "
                     "as it is",
                     s.dir, de->d_name);
        continue;
      }
      (segment ? seqs : indexes).push_back(seq);
    }
    std::sort(seqs.begin(), seqs.end());
    // An index whose segment went (a crash between the two deletions) goes too.
    for (uint64_t seq : indexes) {
      if (s.read_only || std::binary_search(seqs.begin(), seqs.end(), seq)) continue;
      char name[WS_SPOOL_NAME_MAX];
      unlinkat(s.dir_fd, index_name(seq, name).data(), 0);
    }
    for (uint64_t seq : seqs) {
      s.next_seq = std::max(s.next_seq, seq + 1);
      ws_spool_segment_s seg;
      seg.name_seq = seq;
      char name[WS_SPOOL_NAME_MAX];
      segment_name(seg, name);
      struct stat st {};
      if (fstatat(s.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (log)
          plugin_log(LOG_WARNING, "write_vorlan plugin: spool %s: %s is not a regular file; it is left as it is",
                     s.dir, name);
        continue;
      }
      seg.size = seg.synced = static_cast<uint64_t>(st.st_size);
      if (!s.segments.empty()) s.segments.back().seq_end = seq;  // names sort in record order
      s.segments.push_back(std::move(seg));
      errs.push_back(-1);
    }
  } catch (const std::bad_alloc &) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s: out of memory while reading its segments", s.dir);
    return -1;
  }
  if (!scan_all(s, log, errs)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s: out of memory while reading its segments", s.dir);
    return -1;
  }
  for (size_t i = 0; i < s.segments.size(); ++i) {
    ws_spool_segment_s &seg = s.segments[i];
    s.file_bytes += seg.size + seg.index_bytes;
    s.held.records += seg.records.size();
    s.held.events += seg.events;
    s.held.bytes += seg.bytes;
    s.refused += seg.refused;
    s.next_seq = std::max(s.next_seq, seg.last_seq + 1);
    if (errs[i] == 0) continue;
    seg.unread = true;
    char name[WS_SPOOL_NAME_MAX];
    if (log)
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s cannot be read from offset %" PRIu64
                 ": %s; it is read again when its turn comes",
                 s.dir, segment_name(seg, name).data(), seg.scanned, strerror(errs[i]));
    reserve_seqs(s, seg, seg.size > 0);
  }
  check_progress(s, log);
  // What a crash left apart may join now: segments deleted out of order, numbers taken back.
  if (!s.read_only) settle_progress(s, s.progress);
  return 0;
}

// A segment leaves the spool's lists (its files are the caller's
// business): its records are uncounted, and those not done leave the
// caller's hands too (taken ones are the caller's to send or count),
// with their parts.
void forget_segment(ws_spool_s &s, std::deque<ws_spool_segment_s>::iterator it) noexcept {
  ws_spool_segment_s &seg = *it;
  close_fd(seg.fd);
  s.file_bytes -= seg.size + seg.index_bytes;
  if (seg.pending > 0)
    for (const ws_spool_entry_s &e : seg.records) {
      if (e.state == ws_spool_state_e::taken) --s.taken;
      if (e.state != ws_spool_state_e::done) drop_part(s.progress, e.seq);
    }
  s.held.records -= seg.pending;
  s.held.events -= seg.events;
  s.held.bytes -= seg.bytes;
  if (s.writing && it + 1 == s.segments.end()) s.writing = false;
  s.segments.erase(it);
}

// A segment leaves the spool: its files are deleted, its records uncounted.
void remove_segment(ws_spool_s &s, std::deque<ws_spool_segment_s>::iterator it) noexcept {
  close_fd(it->fd);
  char name[WS_SPOOL_NAME_MAX];
  // The index first: a segment left without one is scanned.
  if (it->index_bytes > 0) unlinkat(s.dir_fd, index_name(it->name_seq, name).data(), 0);
  if (unlinkat(s.dir_fd, segment_name(*it, name).data(), 0) != 0 && errno != ENOENT)
    plugin_log(LOG_WARNING, "write_vorlan plugin: spool %s: %s cannot be deleted: %s", s.dir, name, strerror(errno));
  forget_segment(s, it);
}

// Record `e` of segment `i` is done (the progress says so already): it
// leaves the counts, and its segment goes once nothing in it is left to do.
void record_done(ws_spool_s &s, size_t i, ws_spool_entry_s &e) noexcept {
  ws_spool_segment_s &seg = s.segments[i];
  if (e.state == ws_spool_state_e::done) return;
  if (e.state == ws_spool_state_e::taken) --s.taken;
  e.state = ws_spool_state_e::done;
  --seg.pending;
  seg.events -= e.events;
  seg.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
  --s.held.records;
  s.held.events -= e.events;
  s.held.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
  while (seg.next < seg.records.size() && seg.records[seg.next].state == ws_spool_state_e::done) ++seg.next;
  if (seg.pending == 0 && !seg.unread) remove_segment(s, s.segments.begin() + static_cast<std::ptrdiff_t>(i));
}

// Record `seq` is done, in any order: saved first, so that the segment's
// deletion that may follow never comes before it on the disk. A failed
// save changes nothing, but with `anyway` (see save_progress). 0, or -1
// (errno kept; ENOSPC when the ranges are full, which the room rules out).
int finish(ws_spool_s &s, uint64_t seq, bool anyway) noexcept {
  size_t i = 0;
  ws_spool_entry_s *e = find_record(s, seq, &i);
  if (e == nullptr || e->state == ws_spool_state_e::done) return 0;  // gone, or done already
  ws_spool_progress_s next = s.progress;
  if (!add_done(s, next, seq)) {
    errno = ENOSPC;
    return -1;
  }
  int rc = save_progress(s, next, anyway);
  if (rc == 0 || anyway) record_done(s, i, *e);
  return rc;
}

// For the limit. The mark moves past the segment first, so that a crash
// before its deletion reaches the disk does not bring it back. What is
// done of its records is not lost, and the records the caller holds in
// memory are the caller's to send or count.
void drop_oldest(ws_spool_s &s, ws_spool_loss_s &loss, const char *why) noexcept {
  ws_spool_segment_s &seg = s.segments.front();
  bool marked = true;
  if (seg.pending > 0) {
    for (const ws_spool_entry_s &e : seg.records)
      if (e.state == ws_spool_state_e::waiting) loss.events += e.events - std::min(e.events, part_events(s.progress, e.seq));
    ws_spool_progress_s next = s.progress;
    next.mark = std::max({next.mark, seg.last_seq, seg.records.back().seq});
    settle_progress(s, next);
    marked = save_progress(s, next, true) == 0;
  }
  if (seg.unread && seg.size > seg.scanned) {
    char name[WS_SPOOL_NAME_MAX];
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes that could not be read leave with the segment; "
               "how many events they held is not known",
               s.dir, segment_name(seg, name).data(), seg.size - seg.scanned);
  }
  loss.why = why;
  remove_segment(s, s.segments.begin());
  // Without the mark on the disk, only the deletion on the disk keeps the
  // dropped records (counted already) from coming back after a power cut.
  if (!marked && fsync(s.dir_fd) != 0) s.dir_dirty = true;
}

int start_segment(ws_spool_s &s) noexcept {
  char name[WS_SPOOL_NAME_MAX];
  ws_spool_segment_name(s.next_seq, name);
  // O_TRUNC: a file of this name can only be one whose deletion failed.
  int fd = openat(s.dir_fd, name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  try {
    s.segments.emplace_back();
  } catch (const std::bad_alloc &) {
    close(fd);
    unlinkat(s.dir_fd, name, 0);
    return ENOMEM;
  }
  if (s.segments.size() > 1) {
    ws_spool_segment_s &before = s.segments[s.segments.size() - 2];
    before.seq_end = std::min(before.seq_end, s.next_seq);  // a later scan of it stays below this one
  }
  s.segments.back().name_seq = s.next_seq;
  s.segments.back().fd = fd;
  s.segments.back().fresh = true;
  s.writing = true;
  s.dir_dirty = true;
  return 0;
}

// One record at the end of the segment being written (a new one when it is
// full); a failed write is cut back. 0 or an errno.
int write_record(ws_spool_s &s, const char *data, size_t len, uint64_t events) noexcept {
  uint64_t need = WS_SPOOL_HEADER_SIZE + len;
  if (s.writing && s.segments.back().size > 0 && s.segments.back().size + need > ws_spool_segment_size)
    s.writing = false;  // its fd stays open until the next sync
  if (!s.writing)
    if (int err = start_segment(s)) return err;
  ws_spool_segment_s &w = s.segments.back();
  int err = 0;
  try {
    w.records.push_back({w.size, len, events, s.next_seq});
    unsigned char head[WS_SPOOL_HEADER_SIZE];
    encode_header(head, {s.next_seq, events, len, crc_of(data, len)});
    err = pwrite_record(w.fd, head, data, len, w.size);
    if (err != 0) w.records.pop_back();
  } catch (const std::bad_alloc &) {
    err = ENOMEM;
  }
  if (err != 0) {
    if (w.records.empty()) {
      remove_segment(s, s.segments.end() - 1);
    } else if (ftruncate(w.fd, static_cast<off_t>(w.size)) != 0) {
      s.writing = false;  // nothing more after a partial record; the next open cuts it off
    }
    return err;
  }
  w.size += need;
  ++w.pending;
  w.events += events;
  w.bytes += need;
  s.file_bytes += need;
  ++s.held.records;
  s.held.events += events;
  s.held.bytes += need;
  ++s.next_seq;
  return 0;
}

// After a failed sync: the records written since the last good one leave
// the spool again (the caller still holds them), so that they are neither
// sent twice nor kept by half.
void take_back(ws_spool_s &s) noexcept {
  while (!s.segments.empty() && s.segments.back().synced < s.segments.back().size) {
    ws_spool_segment_s &seg = s.segments.back();
    while (!seg.records.empty() && seg.records.back().offset >= seg.synced) {
      const ws_spool_entry_s &e = seg.records.back();
      if (e.state != ws_spool_state_e::done) {
        if (e.state == ws_spool_state_e::taken) --s.taken;
        drop_part(s.progress, e.seq);
        --seg.pending;
        seg.events -= e.events;
        seg.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
        --s.held.records;
        s.held.events -= e.events;
        s.held.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
      }
      seg.records.pop_back();
    }
    seg.next = std::min(seg.next, seg.records.size());
    seg.take_from = std::min(seg.take_from, seg.records.size());
    if (seg.synced == 0) {
      remove_segment(s, s.segments.end() - 1);
      continue;
    }
    // The cut reaches the disk before the caller writes these batches
    // again: else a power cut could keep both copies. A sync that fails
    // here is tried again first thing at the next ws_spool_sync.
    if (ftruncate(seg.fd, static_cast<off_t>(seg.synced)) != 0) {
      char name[WS_SPOOL_NAME_MAX];
      plugin_log(LOG_ERR, "write_vorlan plugin: spool %s: %s cannot be cut back: %s; its last batches may be sent twice",
                 s.dir, segment_name(seg, name).data(), strerror(errno));
    } else {
      seg.cut_pending = fdatasync(seg.fd) != 0;
    }
    s.file_bytes -= seg.size - seg.synced;
    seg.size = seg.synced;
  }
  s.writing = false;
  for (size_t i = s.segments.size(); i-- > 0;)
    if (s.segments[i].pending == 0 && !s.segments[i].unread)
      remove_segment(s, s.segments.begin() + static_cast<std::ptrdiff_t>(i));
}

// The new directory's name reaches the disk with its parent's fsync; else
// a power cut could take the directory and every batch in it. 0 or -1.
int sync_parent(const ws_spool_s &s) noexcept {
  char parent[PATH_MAX];
  memcpy(parent, s.dir, sizeof(parent));
  char *slash = strrchr(parent, '/');
  if (slash == nullptr) strcpy(parent, ".");
  else if (slash == parent) parent[1] = '\0';
  else *slash = '\0';
  int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// Configuration's checks of the directory, creating it when it is missing.
int check_dir(ws_spool_s &s) noexcept {
  struct stat st;
  if (lstat(s.dir, &st) != 0) {
    if (errno != ENOENT) return refuse(s, "cannot be examined: %s", strerror(errno));
    if (mkdir(s.dir, 0700) != 0) {
      if (errno == ENOENT) return refuse(s, "cannot be created: its parent directory does not exist");
      return refuse(s, "cannot be created: %s", strerror(errno));
    }
    if (sync_parent(s) != 0)
      return refuse(s, "cannot be made durable: its parent directory cannot be synced: %s", strerror(errno));
    if (lstat(s.dir, &st) != 0) return refuse(s, "cannot be examined: %s", strerror(errno));
    plugin_log(LOG_NOTICE, "write_vorlan plugin: spool directory %s created", s.dir);
  }
  if (S_ISLNK(st.st_mode)) return refuse(s, "is a symbolic link: name the directory itself");
  if (!S_ISDIR(st.st_mode)) return refuse(s, "is not a directory");
  if (st.st_uid != geteuid())
    return refuse(s, "belongs to uid %u, not to the daemon's user (uid %u)", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(geteuid()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse(s, "can be written by its group or by others (mode %04o): make it 0700",
                  static_cast<unsigned>(st.st_mode & 07777));
  s.dir_fd = open(s.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (s.dir_fd < 0 || fstat(s.dir_fd, &opened) != 0) return refuse(s, "cannot be opened: %s", strerror(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return refuse(s, "changed while it was checked");
  // flock, not fcntl: two opens in one process exclude each other too, and
  // the lock survives the daemon's fork into the background.
  s.lock_fd = openat(s.dir_fd, WS_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.lock_fd < 0) return refuse(s, "cannot hold its lock file: %s", strerror(errno));
  if (flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refuse(s, "is already used by another write_vorlan block or process");
    return refuse(s, "cannot be locked: %s", strerror(errno));
  }
  return 0;
}

int set_dir(ws_spool_s &s, const char *dir) noexcept {
  size_t n = dir != nullptr ? strlen(dir) : 0;
  while (n > 1 && dir[n - 1] == '/') --n;  // lstat("link/") would follow the link
  if (n == 0 || n >= sizeof(s.dir)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory: the path is empty or too long");
    return -1;
  }
  memcpy(s.dir, dir, n);
  s.dir[n] = '\0';
  return 0;
}

double monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A read at the front failed (errno kept); said once a streak. True once
// the same read failed WS_SPOOL_READ_TRIES times over ws_spool_read_patience
// seconds: it is passed over, so that one bad sector does not hold back
// every batch behind it.
bool give_up(ws_spool_s &s, const ws_spool_segment_s &seg, uint64_t off) noexcept {
  int err = errno;
  double now = monotonic_now();
  if (s.stuck_tries == 0 || s.stuck_seq != seg.name_seq || s.stuck_off != off) {
    s.stuck_seq = seg.name_seq;
    s.stuck_off = off;
    s.stuck_tries = 0;
    s.stuck_since = now;
  }
  ++s.stuck_tries;
  if (!s.read_failing) {
    char name[WS_SPOOL_NAME_MAX];
    plugin_log(LOG_ERR,
               "write_vorlan plugin: spool %s: %s cannot be read at offset %" PRIu64
               ": %s; tried again, and passed over if it stays so for %.0f s",
               s.dir, segment_name(seg, name).data(), off, strerror(err), ws_spool_read_patience);
  }
  s.read_failing = true;
  errno = err;
  if (s.stuck_tries < WS_SPOOL_READ_TRIES || now - s.stuck_since < ws_spool_read_patience) return false;
  s.stuck_tries = 0;
  return true;
}

// The scan of the front segment goes on where a read error stopped it.
int read_on(ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  if (open_segment(s, seg) != 0) return -1;
  bytes_ptr_t chunk;
  scanned_s before(seg);
  try {
    int rc = scan_segment(s, seg, true, false, chunk);
    int err = errno;
    before.count(s, seg);
    errno = err;
    return rc;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

// The index of `seg` promised a header at `e` that is not there: the
// index is deleted and the segment's headers are read from its start, as
// a start without the index would have (what is done stays done: the scan
// leaves out what the mark and the ranges cover; what is taken stays
// taken). 0, or -1 on a read error (errno kept).
int reindex(ws_spool_s &s, ws_spool_segment_s &seg, const ws_spool_entry_s &e) noexcept {
  char name[WS_SPOOL_NAME_MAX], index[WS_SPOOL_NAME_MAX];
  ++seg.refused;
  ++s.refused;
  plugin_log(LOG_WARNING,
             "write_vorlan plugin: spool %s: %s does not fit %s: record %" PRIu64 " is not at offset %" PRIu64
             " as it says; deleted, the segment's headers are read",
             s.dir, index_name(seg.name_seq, index).data(), segment_name(seg, name).data(), e.seq, e.offset);
  unlinkat(s.dir_fd, index, 0);
  s.file_bytes -= seg.index_bytes;
  seg.index_bytes = 0;
  seg.from_index = false;
  s.held.records -= seg.pending;
  s.held.events -= seg.events;
  s.held.bytes -= seg.bytes;
  std::vector<uint64_t> taken;
  try {
    for (const ws_spool_entry_s &r : seg.records)
      if (r.state == ws_spool_state_e::taken) taken.push_back(r.seq);
  } catch (const std::bad_alloc &) {  // the caller's records come again, sent twice rather than lost
  }
  for (const ws_spool_entry_s &r : seg.records) s.taken -= r.state == ws_spool_state_e::taken ? 1 : 0;
  seg.records.clear();
  seg.next = seg.take_from = seg.pending = 0;
  seg.events = seg.bytes = seg.done = seg.damaged = seg.scanned = seg.last_seq = 0;
  seg.unread = false;
  int rc = read_on(s, seg);
  int err = errno;
  for (ws_spool_entry_s &r : seg.records)
    if (std::binary_search(taken.begin(), taken.end(), r.seq)) {
      r.state = ws_spool_state_e::taken;
      ++s.taken;
    }
  errno = err;
  return rc;
}

// What stayed unreadable at seg.scanned is passed over, up to the next
// header that can be read; a file that cannot even be opened is set aside
// under another name, so that no later start takes it for a segment, or
// deletes it.
void pass_over_unreadable(ws_spool_s &s, std::deque<ws_spool_segment_s>::iterator it) noexcept {
  ws_spool_segment_s &seg = *it;
  int err = errno;
  char name[WS_SPOOL_NAME_MAX];
  segment_name(seg, name);
  if (seg.fd < 0 && open_segment(s, seg) != 0) {
    char aside[WS_SPOOL_NAME_MAX + 16];
    snprintf(aside, sizeof(aside), "%s.unreadable", name);
    if (renameat(s.dir_fd, name, s.dir_fd, aside) == 0) s.dir_dirty = true;
    plugin_log(LOG_ERR,
               "write_vorlan plugin: spool %s: %s cannot be read: %s; passed over: its batches not yet sent are lost, "
               "the file is kept as %s",
               s.dir, name, strerror(err), aside);
    char index[WS_SPOOL_NAME_MAX];
    if (seg.index_bytes > 0) unlinkat(s.dir_fd, index_name(seg.name_seq, index).data(), 0);
    forget_segment(s, it);
    return;
  }
  uint64_t next = find_readable_header(seg.fd, seg.scanned + 1, seg.size, next_range(seg));
  plugin_log(LOG_ERR,
             "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes at offset %" PRIu64
             " cannot be read: %s; passed over, with the batches they hold",
             s.dir, name, next - seg.scanned, seg.scanned, strerror(err));
  seg.damaged += next - seg.scanned;
  seg.scanned = next;
}

}  // namespace

void ws_spool_segment_name(uint64_t seq, char (&out)[WS_SPOOL_NAME_MAX]) noexcept {
  snprintf(out, sizeof(out), "%020" PRIu64 "%s", seq, WS_SEGMENT_SUFFIX.data());
}

ws_spool_s *ws_spool_open(const char *dir, uint64_t limit) noexcept {
  auto *s = new (std::nothrow) ws_spool_s;
  if (s == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s: out of memory", dir);
    return nullptr;
  }
  s->limit = limit;
  if (set_dir(*s, dir) != 0 || check_dir(*s) != 0 || load(*s, true) != 0) {
    ws_spool_close(s);
    return nullptr;
  }
  // Segments with nothing left to send (all done, or all damaged) go now.
  for (size_t i = 0; i < s->segments.size();) {
    ws_spool_segment_s &seg = s->segments[i];
    if (seg.pending > 0 || seg.unread) {
      close_fd(seg.fd);
      ++i;
      continue;
    }
    remove_segment(*s, s->segments.begin() + static_cast<std::ptrdiff_t>(i));
    s->dir_dirty = true;
  }
  if (s->dir_dirty && fsync(s->dir_fd) == 0) s->dir_dirty = false;
  // A spool found above its limit (SpoolLimit lowered, files copied in)
  // keeps it as it runs: the next batch written drops the oldest segments,
  // counted as "the spool is full"; until then none of its batches is
  // read larger than the limit, and a collector that takes them loses none.
  if (s->file_bytes > s->limit)
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: spool %s: its files take %" PRIu64 " bytes, more than SpoolLimit (%" PRIu64
               "): the oldest segments go, their events counted as dropped, when the next batch is written to it",
               s->dir, s->file_bytes, s->limit);
  if (s->held.records > 0)
    plugin_log(LOG_NOTICE,
               "write_vorlan plugin: spool %s holds %" PRIu64 " batches (%" PRIu64 " events, %" PRIu64
               " bytes) from an earlier run",
               s->dir, s->held.records, s->held.events, s->held.bytes);
  return s;
}

ws_spool_s *ws_spool_inspect(const char *dir) noexcept {
  auto *s = new (std::nothrow) ws_spool_s;
  if (s == nullptr) return nullptr;
  s->read_only = true;
  s->limit = WS_SPOOL_INSPECT_LIMIT;
  if (set_dir(*s, dir) != 0) {
    delete s;
    return nullptr;
  }
  s->dir_fd = open(s->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dir_fd < 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s cannot be opened: %s", s->dir, strerror(errno));
    ws_spool_close(s);
    return nullptr;
  }
  if (load(*s, false) != 0) {
    ws_spool_close(s);
    return nullptr;
  }
  return s;
}

void ws_spool_close(ws_spool_s *s) noexcept {
  if (s == nullptr) return;
  for (ws_spool_segment_s &seg : s->segments) close_fd(seg.fd);
  close_fd(s->progress_fd);
  close_fd(s->lock_fd);  // releases the lock
  close_fd(s->dir_fd);
  delete s;
}

int ws_spool_append(ws_spool_s *s, const char *data, size_t len, uint64_t events, ws_spool_loss_s &loss,
                    uint64_t *seq) noexcept {
  loss = {};
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  uint64_t need = WS_SPOOL_HEADER_SIZE + len;
  if (need > s->limit) {
    errno = EFBIG;
    return -1;
  }
  if (s->next_seq > WS_SPOOL_SEQ_MAX) {  // a mark or a record at 2^62 (see the top of the file)
    errno = EOVERFLOW;
    return -1;
  }
  while (!s->segments.empty() && s->file_bytes + need > s->limit) drop_oldest(*s, loss, "the spool is full");
  // A failed write is cut back; once more in a new segment, for a file that
  // went bad. A full disk takes nothing from what waits on it: the caller
  // keeps the batch until the disk has room.
  int err = write_record(*s, data, len, events);
  if (err != 0 && !space_error(err)) {
    s->writing = false;
    err = write_record(*s, data, len, events);
  }
  if (err != 0) {
    s->writing = false;
    errno = err;
    return -1;
  }
  if (seq != nullptr) *seq = s->next_seq - 1;
  return 0;
}

int ws_spool_sync(ws_spool_s *s) noexcept {
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  int err = 0;
  char what[WS_SPOOL_NAME_MAX] = "the directory";
  for (ws_spool_segment_s &seg : s->segments)
    if (seg.fd >= 0 && (seg.synced < seg.size || seg.cut_pending) && fdatasync(seg.fd) != 0) {
      err = errno;
      segment_name(seg, what);
      break;
    }
  if (err == 0 && s->dir_dirty && fsync(s->dir_fd) != 0) err = errno;
  if (err != 0) {
    if (!s->sync_failing)
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: spool %s: %s cannot be made durable: %s; the batches written since the last "
                 "sync are taken back",
                 s->dir, what, strerror(err));
    s->sync_failing = true;
    take_back(*s);
    errno = err;
    return -1;
  }
  s->sync_failing = false;
  s->dir_dirty = false;
  // Only the segment being written and the one being read keep a file open.
  for (size_t i = 0; i < s->segments.size(); ++i) {
    ws_spool_segment_s &seg = s->segments[i];
    seg.synced = seg.size;
    seg.cut_pending = false;
    bool written = s->writing && i + 1 == s->segments.size();
    if (!written && !seg.indexed) write_index(*s, seg);
    if (i != 0 && !written) close_fd(seg.fd);
  }
  return 0;
}

int ws_spool_read(ws_spool_s *s, ws_spool_segment_s &seg, const ws_spool_entry_s &e, ws_spool_record_s &out,
                  const char **why) noexcept {
  out = {};
  const char *unused;
  if (why == nullptr) why = &unused;
  *why = "its checksum fails";
  // Before any memory is taken for it: a header may claim any length.
  if (e.len > s->limit - std::min<uint64_t>(s->limit, WS_SPOOL_HEADER_SIZE)) {
    *why = s->read_only ? "it is larger than a batch can be" : "it is larger than SpoolLimit";
    return WS_DAMAGED;
  }
  if (open_segment(*s, seg) != 0) return -1;
  int fd = seg.fd;
  if (s->read_only) seg.fd = -1;  // the tool reads many segments: no file stays open
  std::unique_ptr<int, void (*)(int *)> closer(s->read_only ? &fd : nullptr, [](int *p) { close(*p); });
  unsigned char hb[WS_SPOOL_HEADER_SIZE];
  header_s h;
  ssize_t n = pread_full(fd, hb, sizeof(hb), e.offset);
  if (n < 0) return -1;
  if (n != static_cast<ssize_t>(sizeof(hb)) || !decode_header(hb, h) || h.seq != e.seq || h.len != e.len ||
      h.events != e.events) {
    // From an index, the index may be what is wrong.
    *why = seg.from_index ? "it is not what the segment's index says" : "its header changed since the scan";
    return seg.from_index ? WS_NOT_AS_INDEXED : WS_DAMAGED;
  }
  std::unique_ptr<char, c_free_s> data(static_cast<char *>(malloc(e.len + 1)));
  if (!data) {
    errno = ENOMEM;
    return -1;
  }
  n = pread_full(fd, data.get(), e.len, e.offset + WS_SPOOL_HEADER_SIZE);
  if (n < 0) return -1;
  if (static_cast<uint64_t>(n) != e.len) {
    *why = "it is cut short";
    return WS_DAMAGED;
  }
  if (crc_of(data.get(), e.len) != h.crc) return WS_DAMAGED;
  data.get()[e.len] = '\0';
  out = {data.release(), e.len, e.events, e.seq, 0, 0};
  return 0;
}

namespace {

// Whether one more record may be taken: within the room, or the first.
bool may_take(const ws_spool_s &s) noexcept { return s.taken == 0 || ws_spool_room(&s) > 0; }

// The oldest record not done, when the spool lists it.
const ws_spool_entry_s *oldest(const ws_spool_s &s) noexcept {
  if (s.segments.empty()) return nullptr;
  const ws_spool_segment_s &front = s.segments.front();
  return front.next < front.records.size() ? &front.records[front.next] : nullptr;
}

}  // namespace

bool ws_spool_take(ws_spool_s *s, ws_spool_record_s &out) noexcept {
  out = {};
  if (s == nullptr || s->read_only) return false;
  char name[WS_SPOOL_NAME_MAX];
  // Segments before the one a record comes from hold only records done or
  // taken: as many as the room lets be taken, whatever their size.
  for (size_t i = 0; i < s->segments.size();) {
    ws_spool_segment_s &seg = s->segments[i];
    auto at = s->segments.begin() + static_cast<std::ptrdiff_t>(i);
    while (seg.take_from < seg.records.size() && seg.records[seg.take_from].state != ws_spool_state_e::waiting)
      ++seg.take_from;
    if (seg.take_from >= seg.records.size()) {
      if (!seg.unread) {
        if (seg.pending == 0) {  // all done
          remove_segment(*s, at);
          continue;
        }
        if (i != 0 && !(s->writing && i + 1 == s->segments.size())) close_fd(seg.fd);  // read no more
        ++i;
        continue;
      }
      // Its turn has come: the scan goes on where a read error stopped it.
      if (read_on(*s, seg) == 0) continue;
      if (!give_up(*s, seg, seg.scanned)) return false;
      pass_over_unreadable(*s, at);
      continue;
    }
    if (!may_take(*s)) return false;  // a damaged record, too, may end as a range
    const ws_spool_entry_s e = seg.records[seg.take_from];
    const char *why = nullptr;
    int rc = ws_spool_read(s, seg, e, out, &why);
    if (rc == WS_NOT_AS_INDEXED) {
      reindex(*s, seg, e);  // a read error there is met, and tried again, above
      continue;
    }
    if (rc == 0) {
      s->read_failing = false;
      s->stuck_tries = 0;
      seg.records[seg.take_from].state = ws_spool_state_e::taken;
      ++s->taken;
      ++seg.take_from;
      if (const ws_spool_part_s *q = find_part(s->progress, e.seq); q != nullptr) {
        if (part_fits(*s, *q, e)) {
          out.done_bytes = q->bytes;
          out.done_events = q->events;
        } else {
          drop_part(s->progress, e.seq);
        }
      }
      return true;
    }
    const uint64_t lost = e.events - std::min(e.events, part_events(s->progress, e.seq));
    if (rc < 0) {
      if (!give_up(*s, seg, e.offset)) return false;
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes of a record that cannot be read passed over at "
                 "offset %" PRIu64 ", %" PRIu64 " events lost",
                 s->dir, segment_name(seg, name).data(), WS_SPOOL_HEADER_SIZE + e.len, e.offset, e.events);
    } else {  // damaged since it was written, or refused: said, and passed over for good
      if (e.len > s->limit - std::min<uint64_t>(s->limit, WS_SPOOL_HEADER_SIZE)) {
        ++seg.refused;
        ++s->refused;
      }
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes of a damaged record discarded at offset %" PRIu64
                 ": %s, %" PRIu64 " events lost",
                 s->dir, segment_name(seg, name).data(), WS_SPOOL_HEADER_SIZE + e.len, e.offset, why, lost);
    }
    seg.damaged += WS_SPOOL_HEADER_SIZE + e.len;
    s->lost_events += lost;
    if (finish(*s, e.seq, true) != 0 && errno == ENOSPC) return false;  // not reached: may_take
  }
  return false;
}

void ws_spool_hold(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr) return;
  ws_spool_entry_s *e = find_record(*s, seq);
  if (e == nullptr || e->state != ws_spool_state_e::waiting) return;
  e->state = ws_spool_state_e::taken;
  ++s->taken;
}

void ws_spool_give_back(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr) return;
  size_t i = 0;
  ws_spool_entry_s *e = find_record(*s, seq, &i);
  if (e == nullptr || e->state != ws_spool_state_e::taken) return;
  e->state = ws_spool_state_e::waiting;
  --s->taken;
  ws_spool_segment_s &seg = s->segments[i];
  seg.take_from = std::min(seg.take_from, static_cast<size_t>(e - seg.records.data()));
}

bool ws_spool_holds(const ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr || seq == 0) return false;
  const ws_spool_entry_s *e = find_record(*s, seq);
  return e != nullptr && e->state != ws_spool_state_e::done;
}

int ws_spool_progress(ws_spool_s *s, uint64_t seq, uint64_t bytes, uint64_t events) noexcept {
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  const ws_spool_entry_s *e = find_record(*s, seq);
  if (e == nullptr || e->state == ws_spool_state_e::done) return 0;  // dropped since, or done
  ws_spool_progress_s next = s->progress;
  if (bytes == 0 && events == 0) {
    if (find_part(next, seq) == nullptr) return 0;
    drop_part(next, seq);
  } else if (bytes >= e->len || events >= e->events || events > bytes) {
    errno = EINVAL;
    return -1;
  } else if (!set_part(next, {seq, bytes, events})) {
    errno = ENOSPC;
    return -1;
  }
  return save_progress(*s, next);
}

int ws_spool_done(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  return finish(*s, seq, false);
}

size_t ws_spool_room(const ws_spool_s *s) noexcept {
  if (s == nullptr || s->read_only) return 0;
  // Taking the oldest record costs no range: when it is done the mark moves.
  const ws_spool_entry_s *first = oldest(*s);
  const int64_t free_pass = first != nullptr && first->state == ws_spool_state_e::taken ? 1 : 0;
  size_t parted = 0;  // taken records with a part already
  for (size_t i = 0; i < s->progress.parts; ++i) {
    const ws_spool_entry_s *e = find_record(*s, s->progress.part[i].seq);
    parted += e != nullptr && e->state == ws_spool_state_e::taken ? 1 : 0;
  }
  const auto taken = static_cast<int64_t>(s->taken);
  int64_t ranges = static_cast<int64_t>(WS_SPOOL_RANGES_MAX - s->progress.ranges) - taken + free_pass;
  int64_t parts = static_cast<int64_t>(WS_SPOOL_PARTS_MAX - s->progress.parts) - (taken - static_cast<int64_t>(parted));
  int64_t room = std::max<int64_t>(0, std::min(ranges, parts));
  return static_cast<size_t>(s->taken == 0 ? std::max<int64_t>(room, 1) : room);
}

bool ws_spool_oldest_time(ws_spool_s *s, double &seconds) noexcept {
  if (s == nullptr) return false;
  const ws_spool_entry_s *e = oldest(*s);
  if (e == nullptr) return false;
  if (s->time_seq == e->seq) {
    seconds = s->time_of;
    return true;
  }
  ws_spool_segment_s &front = s->segments.front();
  if (open_segment(*s, front) != 0) return false;
  char text[WS_TIME_PEEK];
  ssize_t n = pread_full(front.fd, text, static_cast<size_t>(std::min<uint64_t>(sizeof(text), e->len)),
                         e->offset + WS_SPOOL_HEADER_SIZE);
  if (s->read_only) close_fd(front.fd);
  constexpr std::string_view lead = "{\"time\": ";
  if (n < static_cast<ssize_t>(lead.size()) || std::string_view(text, lead.size()) != lead) return false;
  double t = 0;
  auto [p, ec] = std::from_chars(text + lead.size(), text + n, t);
  if (ec != std::errc{} || p == text + lead.size()) return false;
  s->time_seq = e->seq;
  s->time_of = seconds = t;
  return true;
}

uint64_t ws_spool_take_lost(ws_spool_s *s) noexcept {
  if (s == nullptr) return 0;
  uint64_t lost = s->lost_events;
  s->lost_events = 0;
  return lost;
}

ws_spool_stats_s ws_spool_stats(const ws_spool_s *s) noexcept {
  if (s == nullptr) return {};
  ws_spool_stats_s st{s->held.records, s->held.events, s->held.bytes, s->segments.size()};
  for (size_t i = 0; i < s->progress.parts; ++i) {
    const ws_spool_part_s &q = s->progress.part[i];
    const ws_spool_entry_s *e = find_record(*s, q.seq);
    if (e == nullptr || e->state == ws_spool_state_e::done) continue;  // of a segment not read yet
    st.events -= std::min(q.events, e->events);
    st.bytes -= std::min(q.bytes, e->len);
  }
  return st;
}

}  // namespace write_vorlan
