// What is done: the mark, the ranges of records done above it and the
// parts of records partly done, in memory (kept apart and settled as
// records finish in any order) and in the progress file's two slots (saved
// durably, loaded and checked at open). The slot's bytes are in
// spool_format.h. Calls the C library and plugin_log.
#include "spool_internal.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace write_vorlan {

namespace {

// The first range of `p` that starts above `seq`.
const ws_spool_range_s *spool_range_after(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  return std::upper_bound(p.range, p.range + p.ranges, seq,
                          [](uint64_t v, const ws_spool_range_s &r) { return v < r.first; });
}

// Whether a record that is not done, or one of a stretch not read yet, may
// lie strictly between `lo` and `hi`: what keeps two ranges, or the mark
// and a range, apart.
bool spool_open_between(const ws_spool_s &s, uint64_t lo, uint64_t hi) noexcept {
  if (hi <= lo || hi - lo < 2) return false;
  size_t i = spool_segment_of(s, lo + 1);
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

// The slot at `off`, read and decoded (spool_decode_slot): its layout, or 0.
int spool_read_slot(const ws_spool_s &s, off_t off, uint64_t &gen, ws_spool_progress_s &p,
                    char (&why)[WS_WHY_MAX]) noexcept {
  unsigned char slot[WS_PROGRESS_STRIDE];
  ssize_t got = spool_pread_full(s.progress_fd, slot, off == WS_PROGRESS_STRIDE_V1 ? WS_PROGRESS_SLOT_V1 : sizeof(slot),
                                 static_cast<uint64_t>(off));
  if (got < static_cast<ssize_t>(WS_PROGRESS_SLOT_V1)) return 0;
  return spool_decode_slot(slot, static_cast<size_t>(got), off, gen, p, why);
}

// The ranges and parts of a slot against the rules in spool_format.h:
// what breaks one is said, counted and taken out, alone.
void spool_check_slot(ws_spool_s &s, off_t off, ws_spool_progress_s &p, bool log) noexcept {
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
    else if (spool_is_done(p, q.seq)) why = "its record is done";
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

}  // namespace

// Whether record `seq` is done: at or below the mark, or in a range.
bool spool_is_done(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  if (seq <= p.mark) return true;
  const ws_spool_range_s *after = spool_range_after(p, seq);
  return after != p.range && seq <= after[-1].last;
}

// Whether every record from `from` to `to` is done, under the mark or in one range.
bool spool_all_done(const ws_spool_progress_s &p, uint64_t from, uint64_t to) noexcept {
  if (to <= p.mark) return true;
  from = std::max(from, p.mark + 1);
  const ws_spool_range_s *after = spool_range_after(p, from);
  return after != p.range && from <= after[-1].last && to <= after[-1].last;
}

const ws_spool_part_s *spool_find_part(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *end = p.part + p.parts;
  const ws_spool_part_s *it =
      std::lower_bound(p.part, end, seq, [](const ws_spool_part_s &q, uint64_t v) { return q.seq < v; });
  return it != end && it->seq == seq ? it : nullptr;
}
uint64_t spool_part_events(const ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *q = spool_find_part(p, seq);
  return q != nullptr ? q->events : 0;
}
void spool_drop_part(ws_spool_progress_s &p, uint64_t seq) noexcept {
  const ws_spool_part_s *q = spool_find_part(p, seq);
  if (q == nullptr) return;
  size_t at = static_cast<size_t>(q - p.part);
  std::copy(p.part + at + 1, p.part + p.parts, p.part + at);
  --p.parts;
}
// Sets the part of its record; false when every part is in use by others.
bool spool_set_part(ws_spool_progress_s &p, const ws_spool_part_s &part) noexcept {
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
size_t spool_segment_of(const ws_spool_s &s, uint64_t seq) noexcept {
  auto it = std::upper_bound(s.segments.begin(), s.segments.end(), seq,
                             [](uint64_t v, const ws_spool_segment_s &seg) { return v < seg.name_seq; });
  return it == s.segments.begin() ? s.segments.size() : static_cast<size_t>(it - s.segments.begin()) - 1;
}

// Record `seq` as the spool lists it, with its segment's place; nullptr
// when the spool does not list it (done before the start, or gone).
ws_spool_entry_s *spool_find_record(ws_spool_s &s, uint64_t seq, size_t *seg_at) noexcept {
  size_t i = spool_segment_of(s, seq);
  if (i == s.segments.size()) return nullptr;
  std::vector<ws_spool_entry_s> &recs = s.segments[i].records;
  auto it = std::lower_bound(recs.begin(), recs.end(), seq,
                             [](const ws_spool_entry_s &e, uint64_t v) { return e.seq < v; });
  if (it == recs.end() || it->seq != seq) return nullptr;
  if (seg_at != nullptr) *seg_at = i;
  return &*it;
}
const ws_spool_entry_s *spool_find_record(const ws_spool_s &s, uint64_t seq) noexcept {
  return spool_find_record(const_cast<ws_spool_s &>(s), seq);
}

// Ranges merged where nothing that is not done lies between them, the mark
// moved up through the first while nothing lies below it, and the parts of
// records done taken out.
void spool_settle_progress(const ws_spool_s &s, ws_spool_progress_s &p) noexcept {
  size_t kept = 0;
  for (size_t i = 0; i < p.ranges; ++i) {
    const ws_spool_range_s r = p.range[i];
    uint64_t below = kept == 0 ? p.mark : p.range[kept - 1].last;
    if (r.last <= below) continue;
    if (!spool_open_between(s, below, r.first)) {
      (kept == 0 ? p.mark : p.range[kept - 1].last) = r.last;
      continue;
    }
    p.range[kept++] = r;
  }
  p.ranges = kept;
  size_t parts = 0;
  for (size_t i = 0; i < p.parts; ++i)
    if (!spool_is_done(p, p.part[i].seq)) p.part[parts++] = p.part[i];
  p.parts = parts;
}

// `p` with record `seq` done too; false when that would take one range
// more than a slot holds.
bool spool_add_done(const ws_spool_s &s, ws_spool_progress_s &p, uint64_t seq) noexcept {
  if (spool_is_done(p, seq)) return true;
  ws_spool_range_s *end = p.range + p.ranges;
  ws_spool_range_s *at = p.range + (spool_range_after(p, seq) - p.range);
  if (p.ranges < WS_SPOOL_RANGES_MAX) {
    std::copy_backward(at, end, end + 1);
    *at = {seq, seq};
    ++p.ranges;
  } else if (!spool_open_between(s, at == p.range ? p.mark : at[-1].last, seq)) {
    (at == p.range ? p.mark : at[-1].last) = seq;
  } else if (at != end && !spool_open_between(s, seq, at->first)) {
    at->first = seq;
  } else {
    return false;
  }
  spool_drop_part(p, seq);
  spool_settle_progress(s, p);
  return true;
}

// Saves `next` in the slot after the valid one, only the bytes it uses,
// and makes it durable; then it is what is done. A failed write leaves the
// generation where it was, so that the next try overwrites the same
// (possibly torn) slot and never the valid one. Memory keeps what it had,
// but with `anyway` (what it says has left memory already: a dropped
// segment, a damaged record): then it moves on all the same, and the next
// save carries it. 0 or -1 (errno kept).
int spool_save_progress(ws_spool_s &s, const ws_spool_progress_s &next, bool anyway) noexcept {
  unsigned char slot[WS_PROGRESS_SLOT_MAX];
  uint64_t gen = s.progress_gen + 1;
  size_t n = spool_encode_slot(slot, gen, next);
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

int spool_load_progress(ws_spool_s &s, bool log) noexcept {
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
    int layout = spool_read_slot(s, off, gen, p, why);
    if (layout == 0) continue;
    // Checksummed, but it must keep the rules too (see spool_format.h).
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
    spool_check_slot(s, off, p, log);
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

// Whether part `q` of record `e` fits it; when not, it is said and
// refused, and the record goes whole.
bool spool_part_fits(ws_spool_s &s, const ws_spool_part_s &q, const ws_spool_entry_s &e) noexcept {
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
// as done, which a crash can explain (see spool_format.h): said. The
// next sequence number goes above the mark and every range.
void spool_check_progress(ws_spool_s &s, bool log) noexcept {
  ws_spool_progress_s &p = s.progress;
  size_t kept = 0;
  for (size_t i = 0; i < p.parts; ++i) {
    const ws_spool_part_s q = p.part[i];
    const ws_spool_entry_s *found = spool_find_record(s, q.seq);
    size_t at = spool_segment_of(s, q.seq);
    const bool maybe = found == nullptr && at < s.segments.size() && s.segments[at].unread &&
                       q.seq > s.segments[at].last_seq && q.seq < s.segments[at].seq_end;
    if (found != nullptr ? spool_part_fits(s, q, *found) : maybe) {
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

}  // namespace write_vorlan
