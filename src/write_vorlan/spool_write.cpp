// The write end of the live queue: records appended to the segment being
// written (a new one past the segment size, or after a failed write), made
// durable by ws_spool_sync (the records since the last good sync taken back
// when it fails), the oldest segment dropped at the limit, a finished
// segment's index, segments leaving the spool. Calls spool_format.h's
// encoders, the progress (spool_progress.cpp), the C library and
// plugin_log. No heap use per event.
#include "spool_internal.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

namespace write_vorlan {

uint64_t ws_spool_segment_size = WS_SPOOL_SEGMENT_SIZE;

namespace {

// The header and the batch at `off`, through short writes; 0 or an errno.
int spool_pwrite_record(int fd, const unsigned char *head, const char *data, size_t len, uint64_t off) noexcept {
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

bool spool_space_error(int err) noexcept { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// For the limit. The mark moves past the segment first, so that a crash
// before its deletion reaches the disk does not bring it back. What is
// done of its records is not lost, and the records the caller holds in
// memory are the caller's to send or count.
void spool_drop_oldest(ws_spool_s &s, ws_spool_loss_s &loss, const char *why) noexcept {
  ws_spool_segment_s &seg = s.segments.front();
  bool marked = true;
  if (seg.pending > 0) {
    for (const ws_spool_entry_s &e : seg.records)
      if (e.state == ws_spool_state_e::waiting)
        loss.events += e.events - std::min(e.events, spool_part_events(s.progress, e.seq));
    ws_spool_progress_s next = s.progress;
    next.mark = std::max({next.mark, seg.last_seq, seg.records.back().seq});
    spool_settle_progress(s, next);
    marked = spool_save_progress(s, next, true) == 0;
  }
  if (seg.unread && seg.size > seg.scanned) {
    char name[WS_SPOOL_NAME_MAX];
    plugin_log(LOG_WARNING,
               "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes that could not be read leave with the segment; "
               "how many events they held is not known",
               s.dir, spool_segment_name(seg, name).data(), seg.size - seg.scanned);
  }
  loss.why = why;
  spool_remove_segment(s, s.segments.begin());
  // Without the mark on the disk, only the deletion on the disk keeps the
  // dropped records (counted already) from coming back after a power cut.
  if (!marked && fsync(s.dir_fd) != 0) s.dir_dirty = true;
}

int spool_start_segment(ws_spool_s &s) noexcept {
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
int spool_write_record(ws_spool_s &s, const char *data, size_t len, uint64_t events) noexcept {
  uint64_t need = WS_SPOOL_HEADER_SIZE + len;
  if (s.writing && s.segments.back().size > 0 && s.segments.back().size + need > ws_spool_segment_size)
    s.writing = false;  // its fd stays open until the next sync
  if (!s.writing)
    if (int err = spool_start_segment(s)) return err;
  ws_spool_segment_s &w = s.segments.back();
  int err = 0;
  try {
    w.records.push_back({w.size, len, events, s.next_seq});
    unsigned char head[WS_SPOOL_HEADER_SIZE];
    spool_encode_header(head, {s.next_seq, events, len, spool_crc_of(data, len)});
    err = spool_pwrite_record(w.fd, head, data, len, w.size);
    if (err != 0) w.records.pop_back();
  } catch (const std::bad_alloc &) {
    err = ENOMEM;
  }
  if (err != 0) {
    if (w.records.empty()) {
      spool_remove_segment(s, s.segments.end() - 1);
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
void spool_take_back(ws_spool_s &s) noexcept {
  while (!s.segments.empty() && s.segments.back().synced < s.segments.back().size) {
    ws_spool_segment_s &seg = s.segments.back();
    while (!seg.records.empty() && seg.records.back().offset >= seg.synced) {
      const ws_spool_entry_s &e = seg.records.back();
      if (e.state != ws_spool_state_e::done) {
        spool_drop_part(s.progress, e.seq);
        spool_uncount(s, seg, e);
      }
      seg.records.pop_back();
    }
    seg.next = std::min(seg.next, seg.records.size());
    seg.take_from = std::min(seg.take_from, seg.records.size());
    if (seg.synced == 0) {
      spool_remove_segment(s, s.segments.end() - 1);
      continue;
    }
    // The cut reaches the disk before the caller writes these batches
    // again: else a power cut could keep both copies. A sync that fails
    // here is tried again first thing at the next ws_spool_sync.
    if (ftruncate(seg.fd, static_cast<off_t>(seg.synced)) != 0) {
      char name[WS_SPOOL_NAME_MAX];
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: spool %s: %s cannot be cut back: %s; its last batches may be sent twice", s.dir,
                 spool_segment_name(seg, name).data(), strerror(errno));
    } else {
      seg.cut_pending = fdatasync(seg.fd) != 0;
    }
    s.file_bytes -= seg.size - seg.synced;
    seg.size = seg.synced;
  }
  s.writing = false;
  for (size_t i = s.segments.size(); i-- > 0;)
    if (s.segments[i].pending == 0 && !s.segments[i].unread)
      spool_remove_segment(s, s.segments.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

// Writes the index of a finished segment of this spool, once its records
// are synced (see spool_format.h). Best effort: without it the next
// start scans the segment.
void spool_write_index(ws_spool_s &s, ws_spool_segment_s &seg) noexcept {
  seg.indexed = true;
  const size_t n = seg.records.size();
  if (!seg.fresh || n == 0 || seg.damaged != 0) return;
  const size_t size = WS_INDEX_HEAD + n * WS_INDEX_ENTRY;
  spool_bytes_ptr_t buf(static_cast<unsigned char *>(malloc(size)));
  if (!buf) return;
  unsigned char *p = buf.get();
  if (spool_encode_index(seg, p) != size) return;
  char name[WS_SPOOL_NAME_MAX];
  spool_index_name(seg.name_seq, name);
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

// A segment leaves the spool's lists (its files are the caller's
// business): its records are uncounted, and those not done leave the
// caller's hands too (taken ones are the caller's to send or count),
// with their parts.
void spool_forget_segment(ws_spool_s &s, spool_segment_it it) noexcept {
  ws_spool_segment_s &seg = *it;
  spool_close_fd(seg.fd);
  s.file_bytes -= seg.size + seg.index_bytes;
  if (seg.pending > 0)
    for (const ws_spool_entry_s &e : seg.records) {
      if (e.state == ws_spool_state_e::taken) --s.taken;
      if (e.state != ws_spool_state_e::done) spool_drop_part(s.progress, e.seq);
    }
  s.held.records -= seg.pending;
  s.held.events -= seg.events;
  s.held.bytes -= seg.bytes;
  if (s.writing && it + 1 == s.segments.end()) s.writing = false;
  s.segments.erase(it);
}

// A segment leaves the spool: its files are deleted, its records uncounted.
void spool_remove_segment(ws_spool_s &s, spool_segment_it it) noexcept {
  spool_close_fd(it->fd);
  char name[WS_SPOOL_NAME_MAX];
  // The index first: a segment left without one is scanned.
  if (it->index_bytes > 0) unlinkat(s.dir_fd, spool_index_name(it->name_seq, name).data(), 0);
  if (unlinkat(s.dir_fd, spool_segment_name(*it, name).data(), 0) != 0 && errno != ENOENT)
    plugin_log(LOG_WARNING, "write_vorlan plugin: spool %s: %s cannot be deleted: %s", s.dir, name, strerror(errno));
  spool_forget_segment(s, it);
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
  if (s->next_seq > WS_SPOOL_SEQ_MAX) {  // a mark or a record at 2^62 (see spool_format.h)
    errno = EOVERFLOW;
    return -1;
  }
  while (!s->segments.empty() && s->file_bytes + need > s->limit) spool_drop_oldest(*s, loss, "the spool is full");
  // A failed write is cut back; once more in a new segment, for a file that
  // went bad. A full disk takes nothing from what waits on it: the caller
  // keeps the batch until the disk has room.
  int err = spool_write_record(*s, data, len, events);
  if (err != 0 && !spool_space_error(err)) {
    s->writing = false;
    err = spool_write_record(*s, data, len, events);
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
      spool_segment_name(seg, what);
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
    spool_take_back(*s);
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
    if (!written && !seg.indexed) spool_write_index(*s, seg);
    if (i != 0 && !written) spool_close_fd(seg.fd);
  }
  return 0;
}

}  // namespace write_vorlan
