// The recovery scan: at open, every segment file of the directory read
// from its index or header by header (a page at a time, in threads when
// there are many), damage passed over and said, the progress file loaded
// and held against what was found; later, the scan going on where a read
// error stopped it, an index that lied replaced by the headers, and what
// stays unreadable passed over. Calls spool_format.h's decoders, the
// progress (spool_progress.cpp), the C library, zlib's crc32 and
// plugin_log.
#include "spool_internal.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <thread>

namespace write_vorlan {

namespace {

struct spool_dir_close_s {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
using spool_dir_ptr_t = std::unique_ptr<DIR, spool_dir_close_s>;

// The next valid header in `fd` at or after `from`, searched in chunks of
// `buf` (WS_SCAN_CHUNK bytes) for the magic, which batches never hold: its
// offset, `size` when there is none, -1 on a read error (errno kept). A
// stretch of junk costs one read per chunk, whatever its bytes.
int64_t spool_find_header(int fd, uint64_t from, uint64_t size, spool_seq_range_s r, unsigned char *buf) noexcept {
  for (uint64_t pos = from; pos + WS_SPOOL_HEADER_SIZE <= size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(WS_SCAN_CHUNK, size - pos));
    ssize_t got = spool_pread_full(fd, buf, want, pos);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < WS_SPOOL_HEADER_SIZE) break;  // the file shrank
    const unsigned char *p = buf, *end = buf + got;
    spool_header_s h;
    while (const void *hit = memmem(p, static_cast<size_t>(end - p), WS_RECORD_MAGIC, sizeof(WS_RECORD_MAGIC))) {
      p = static_cast<const unsigned char *>(hit);
      if (end - p < static_cast<ptrdiff_t>(WS_SPOOL_HEADER_SIZE)) break;  // read again from here
      if (spool_header_at(p, r, h)) return static_cast<int64_t>(pos + static_cast<uint64_t>(p - buf));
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
uint64_t spool_find_readable_header(int fd, uint64_t from, uint64_t size, spool_seq_range_s r) noexcept {
  constexpr uint64_t SECTOR = 512;
  unsigned char buf[SECTOR + WS_SPOOL_HEADER_SIZE];
  for (uint64_t pos = from; pos + WS_SPOOL_HEADER_SIZE <= size;) {
    uint64_t sector_end = std::min((pos / SECTOR + 1) * SECTOR, size);
    // The sector and the start of the next, for a header across the seam.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sector_end + WS_SPOOL_HEADER_SIZE - 1, size) - pos);
    ssize_t got = spool_pread_full(fd, buf, want, pos);
    if (got < 0) got = spool_pread_full(fd, buf, static_cast<size_t>(sector_end - pos), pos);  // the next one fails
    if (got < 0) {  // this one fails: a header in it may still be read on its own
      for (uint64_t at = pos; at < sector_end && at + WS_SPOOL_HEADER_SIZE <= size; ++at) {
        spool_header_s h;
        if (spool_pread_full(fd, buf, WS_SPOOL_HEADER_SIZE, at) == static_cast<ssize_t>(WS_SPOOL_HEADER_SIZE) &&
            spool_header_at(buf, r, h))
          return at;
      }
    }
    for (uint64_t i = 0; got > 0 && pos + i < sector_end && i + WS_SPOOL_HEADER_SIZE <= static_cast<uint64_t>(got);
         ++i) {
      spool_header_s h;
      if (buf[i] == WS_RECORD_MAGIC[0] && spool_header_at(buf + i, r, h)) return pos + i;
    }
    pos = sector_end;
  }
  return size;
}

// Whether the `len` bytes at `off` have the checksum `want`: 1 yes, 0 no,
// -1 on a read error.
int spool_batch_intact(int fd, uint64_t off, uint64_t len, uint32_t want, unsigned char *buf) noexcept {
  uLong crc = 0;
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(WS_SCAN_CHUNK, len));
    ssize_t got = spool_pread_full(fd, buf, n, off);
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
int spool_scan_segment(const ws_spool_s &s, ws_spool_segment_s &seg, bool log, bool verify, spool_bytes_ptr_t &chunk) {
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
                 s.dir, spool_segment_name(seg, name).data(), bad, bad_at, bad_why[0] != '\0' ? ": " : "", bad_why);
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
    spool_header_s h;
    bool valid = false;
    const char *refused = nullptr;  // a checksummed header that breaks a rule
    if (size - off >= WS_SPOOL_HEADER_SIZE) {
      if (off < win_at || off + WS_SPOOL_HEADER_SIZE > win_at + win_len) {
        win_at = off;
        // After a large record the next header comes alone: a page would be copied for nothing.
        uint64_t want =
            std::min<uint64_t>(last_len + WS_SPOOL_HEADER_SIZE < WINDOW ? WINDOW : WS_SPOOL_HEADER_SIZE, size - off);
        ssize_t got = spool_pread_full(seg.fd, window, static_cast<size_t>(want), off);
        if (got < 0) got = spool_pread_full(seg.fd, window, WS_SPOOL_HEADER_SIZE, off);  // the page after it fails
        if (got < 0) return stop(off);
        win_len = static_cast<uint64_t>(got);
      }
      if (off + WS_SPOOL_HEADER_SIZE <= win_at + win_len && spool_decode_header(window + (off - win_at), h)) {
        refused = spool_header_fault(h, spool_next_range(seg), why);
        valid = refused == nullptr;
      }
    }
    if (!valid) {
      int64_t next = spool_find_header(seg.fd, off + 1, size, spool_next_range(seg), big());
      if (next < 0) return stop(off);
      damage(off, static_cast<uint64_t>(next) - off, refused);
      off = static_cast<uint64_t>(next);
      continue;
    }
    if (h.len > size - off - WS_SPOOL_HEADER_SIZE) {
      // A crash in mid-write cuts the last record short; one with a valid
      // header after it lies about its length.
      int64_t next = spool_find_header(seg.fd, off + 1, size, spool_next_range(seg), big());
      if (next < 0) return stop(off);
      if (static_cast<uint64_t>(next) < size) {
        snprintf(why, sizeof(why), "its length %" PRIu64 " runs past the end of the file", h.len);
        damage(off, static_cast<uint64_t>(next) - off, why);
        off = static_cast<uint64_t>(next);
        continue;
      }
      seg.last_seq = h.seq;  // never given again
      damage(off, size - off);
      settle(spool_is_done(s.progress, h.seq));
      off = size;
      break;
    }
    // What lay before this record came before it, after the one before.
    settle(h.seq <= s.progress.mark + 1 ||
           spool_all_done(s.progress, seg.last_seq != 0 ? seg.last_seq : h.seq - 1, h.seq - 1));
    uint64_t end = off + WS_SPOOL_HEADER_SIZE + h.len;
    int intact = 1;
    if (verify && !spool_is_done(s.progress, h.seq)) {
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
      intact = spool_batch_intact(seg.fd, off + WS_SPOOL_HEADER_SIZE, h.len, h.crc, big());
      if (intact < 0) return stop(off);
    }
    seg.last_seq = h.seq;
    last_len = h.len;
    if (spool_is_done(s.progress, h.seq)) {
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
bool spool_read_index(const ws_spool_s &s, ws_spool_segment_s &seg) {
  char name[WS_SPOOL_NAME_MAX];
  spool_index_name(seg.name_seq, name);
  int fd = openat(s.dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  spool_bytes_ptr_t buf;
  uint64_t n = 0;
  bool fits =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= WS_INDEX_HEAD &&
      (static_cast<uint64_t>(st.st_size) - WS_INDEX_HEAD) % WS_INDEX_ENTRY == 0 &&
      static_cast<uint64_t>(st.st_size) - WS_INDEX_HEAD <=
          (std::min(seg.size, s.limit) / WS_SPOOL_HEADER_SIZE) * WS_INDEX_ENTRY;  // no more records than headers fit
  const size_t size = fits ? static_cast<size_t>(st.st_size) : 0;
  if (fits) {
    buf.reset(static_cast<unsigned char *>(malloc(size)));
    if (!buf) throw std::bad_alloc();
    fits = spool_pread_full(fd, buf.get(), size, 0) == static_cast<ssize_t>(size);
  }
  close(fd);
  const unsigned char *p = buf.get();
  char why[WS_WHY_MAX + 32] = "";
  bool whole = false;  // what fails from here on, a checksum vouched for
  uint64_t last = 0;
  fits = fits && spool_decode_index(p, size, seg, n, last, whole, why);
  if (!fits) {
    if (whole) {
      ++seg.refused;
      char segment[WS_SPOOL_NAME_MAX];
      plugin_log(LOG_WARNING, "write_vorlan plugin: spool %s: %s does not fit %s: %s; deleted, the segment is scanned",
                 s.dir, name, spool_segment_name(seg, segment).data(), why);
    }
    if (!s.read_only) unlinkat(s.dir_fd, name, 0);
    return false;
  }
  uint64_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const ws_spool_entry_s e = spool_index_entry(p, i, at);
    at += WS_SPOOL_HEADER_SIZE + e.len;
    if (spool_is_done(s.progress, e.seq)) {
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

// Sequence numbers a segment that is not read to its end may hold: up to
// one per header's worth of its bytes (all of them when its size is not
// known). None of them is ever given to a new record.
void spool_reserve_seqs(ws_spool_s &s, const ws_spool_segment_s &seg, bool size_known) noexcept {
  uint64_t most = size_known ? (seg.size - std::min(seg.size, seg.scanned)) / WS_SPOOL_HEADER_SIZE + 1 : UINT32_MAX;
  s.next_seq = std::max(s.next_seq, std::max(seg.name_seq, seg.last_seq + 1) + most);
}

// What a segment's scan had found, so that the spool counts what a later
// scan adds.
struct spool_scanned_s {
  size_t records;
  uint64_t events, bytes, size, refused;
  explicit spool_scanned_s(const ws_spool_segment_s &seg) noexcept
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
bool spool_scan_all(ws_spool_s &s, bool log, std::vector<int> &errs) noexcept {
  std::atomic<size_t> next{0};
  std::atomic<bool> no_memory{false};
  auto work = [&] {
    spool_bytes_ptr_t chunk;
    for (size_t i; (i = next++) < s.segments.size();) {
      if (errs[i] != -1) continue;
      ws_spool_segment_s &seg = s.segments[i];
      try {
        // The operator's tool reads every byte anyway; a segment that cannot
        // be opened is not taken from its index.
        errs[i] = spool_open_segment(s, seg) == 0 && ((!s.read_only && spool_read_index(s, seg)) ||
                                                      spool_scan_segment(s, seg, log, s.read_only, chunk) == 0)
                      ? 0
                      : errno;
      } catch (const std::bad_alloc &) {
        no_memory = true;
        errs[i] = ENOMEM;
      }
      spool_close_fd(seg.fd);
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

}  // namespace

// Every segment file of the directory, scanned, oldest first.
int spool_load(ws_spool_s &s, bool log) noexcept {
  if (spool_load_progress(s, log) != 0) return -1;
  std::vector<uint64_t> seqs;
  std::vector<int> errs;
  try {
    int fd = openat(s.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    spool_dir_ptr_t d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
      if (fd >= 0) close(fd);
      plugin_log(LOG_ERR, "write_vorlan plugin: spool directory %s cannot be read: %s", s.dir, strerror(errno));
      return -1;
    }
    std::vector<uint64_t> indexes;
    while (const dirent *de = readdir(d.get())) {
      uint64_t seq;
      bool segment = spool_parse_segment_name(de->d_name, seq);
      if (!segment && !spool_parse_segment_name(de->d_name, seq, WS_INDEX_SUFFIX)) continue;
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
      unlinkat(s.dir_fd, spool_index_name(seq, name).data(), 0);
    }
    for (uint64_t seq : seqs) {
      s.next_seq = std::max(s.next_seq, seq + 1);
      ws_spool_segment_s seg;
      seg.name_seq = seq;
      char name[WS_SPOOL_NAME_MAX];
      spool_segment_name(seg, name);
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
  if (!spool_scan_all(s, log, errs)) {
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
                 s.dir, spool_segment_name(seg, name).data(), seg.scanned, strerror(errs[i]));
    spool_reserve_seqs(s, seg, seg.size > 0);
  }
  spool_check_progress(s, log);
  // What a crash left apart may join now: segments deleted out of order, numbers taken back.
  if (!s.read_only) spool_settle_progress(s, s.progress);
  return 0;
}

// The scan of the front segment goes on where a read error stopped it.
int spool_read_on(ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  if (spool_open_segment(s, seg) != 0) return -1;
  spool_bytes_ptr_t chunk;
  spool_scanned_s before(seg);
  try {
    int rc = spool_scan_segment(s, seg, true, false, chunk);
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
int spool_reindex(ws_spool_s &s, ws_spool_segment_s &seg, const ws_spool_entry_s &e) noexcept {
  char name[WS_SPOOL_NAME_MAX], index[WS_SPOOL_NAME_MAX];
  ++seg.refused;
  ++s.refused;
  plugin_log(LOG_WARNING,
             "write_vorlan plugin: spool %s: %s does not fit %s: record %" PRIu64 " is not at offset %" PRIu64
             " as it says; deleted, the segment's headers are read",
             s.dir, spool_index_name(seg.name_seq, index).data(), spool_segment_name(seg, name).data(), e.seq,
             e.offset);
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
  int rc = spool_read_on(s, seg);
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
void spool_pass_over_unreadable(ws_spool_s &s, spool_segment_it it) noexcept {
  ws_spool_segment_s &seg = *it;
  int err = errno;
  char name[WS_SPOOL_NAME_MAX];
  spool_segment_name(seg, name);
  if (seg.fd < 0 && spool_open_segment(s, seg) != 0) {
    char aside[WS_SPOOL_NAME_MAX + 16];
    snprintf(aside, sizeof(aside), "%s.unreadable", name);
    if (renameat(s.dir_fd, name, s.dir_fd, aside) == 0) s.dir_dirty = true;
    plugin_log(LOG_ERR,
               "write_vorlan plugin: spool %s: %s cannot be read: %s; passed over: its batches not yet sent are lost, "
               "the file is kept as %s",
               s.dir, name, strerror(err), aside);
    char index[WS_SPOOL_NAME_MAX];
    if (seg.index_bytes > 0) unlinkat(s.dir_fd, spool_index_name(seg.name_seq, index).data(), 0);
    spool_forget_segment(s, it);
    return;
  }
  uint64_t next = spool_find_readable_header(seg.fd, seg.scanned + 1, seg.size, spool_next_range(seg));
  plugin_log(LOG_ERR,
             "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes at offset %" PRIu64
             " cannot be read: %s; passed over, with the batches they hold",
             s.dir, name, next - seg.scanned, seg.scanned, strerror(err));
  seg.damaged += next - seg.scanned;
  seg.scanned = next;
}

}  // namespace write_vorlan
