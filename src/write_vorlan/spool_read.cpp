// The read end of the live queue: the oldest record taken and checked
// (damaged or unreadable ones passed over, counted), held, given back,
// partly or wholly done in any order, the room for more, the age of the
// oldest and the counts. Calls the progress (spool_progress.cpp), the scan
// where a segment's turn comes (spool_scan.cpp), the C library and
// plugin_log. One allocation per record read.
#include "spool_internal.h"

extern "C" {
#include "daemon/collectd.h"
#include "daemon/plugin.h"
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace write_vorlan {

double ws_spool_read_patience = WS_SPOOL_READ_PATIENCE;

namespace {

// Record `e` of segment `i` is done (the progress says so already): it
// leaves the counts, and its segment goes once nothing in it is left to do.
void spool_record_done(ws_spool_s &s, size_t i, ws_spool_entry_s &e) noexcept {
  ws_spool_segment_s &seg = s.segments[i];
  if (e.state == ws_spool_state_e::done) return;
  spool_uncount(s, seg, e);
  e.state = ws_spool_state_e::done;
  while (seg.next < seg.records.size() && seg.records[seg.next].state == ws_spool_state_e::done) ++seg.next;
  if (seg.pending == 0 && !seg.unread) spool_remove_segment(s, s.segments.begin() + static_cast<std::ptrdiff_t>(i));
}

// Record `seq` is done, in any order: saved first, so that the segment's
// deletion that may follow never comes before it on the disk. A failed
// save changes nothing, but with `anyway` (see spool_save_progress). 0, or -1
// (errno kept; ENOSPC when the ranges are full, which the room rules out).
int spool_finish(ws_spool_s &s, uint64_t seq, bool anyway) noexcept {
  size_t i = 0;
  ws_spool_entry_s *e = spool_find_record(s, seq, &i);
  if (e == nullptr || e->state == ws_spool_state_e::done) return 0;  // gone, or done already
  ws_spool_progress_s next = s.progress;
  if (!spool_add_done(s, next, seq)) {
    errno = ENOSPC;
    return -1;
  }
  int rc = spool_save_progress(s, next, anyway);
  if (rc == 0 || anyway) spool_record_done(s, i, *e);
  return rc;
}

double spool_monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A read at the front failed (errno kept); said once a streak. True once
// the same read failed WS_SPOOL_READ_TRIES times over ws_spool_read_patience
// seconds: it is passed over, so that one bad sector does not hold back
// every batch behind it.
bool spool_give_up(ws_spool_s &s, const ws_spool_segment_s &seg, uint64_t off) noexcept {
  int err = errno;
  double now = spool_monotonic_now();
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
               s.dir, spool_segment_name(seg, name).data(), off, strerror(err), ws_spool_read_patience);
  }
  s.read_failing = true;
  errno = err;
  if (s.stuck_tries < WS_SPOOL_READ_TRIES || now - s.stuck_since < ws_spool_read_patience) return false;
  s.stuck_tries = 0;
  return true;
}

// Whether one more record may be taken: within the room, or the first.
bool spool_may_take(const ws_spool_s &s) noexcept { return s.taken == 0 || ws_spool_room(&s) > 0; }

// The oldest record not done, when the spool lists it.
const ws_spool_entry_s *spool_oldest(const ws_spool_s &s) noexcept {
  if (s.segments.empty()) return nullptr;
  const ws_spool_segment_s &front = s.segments.front();
  return front.next < front.records.size() ? &front.records[front.next] : nullptr;
}

}  // namespace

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
  if (spool_open_segment(*s, seg) != 0) return -1;
  int fd = seg.fd;
  if (s->read_only) seg.fd = -1;  // the tool reads many segments: no file stays open
  std::unique_ptr<int, void (*)(int *)> closer(s->read_only ? &fd : nullptr, [](int *p) { close(*p); });
  unsigned char hb[WS_SPOOL_HEADER_SIZE];
  spool_header_s h;
  ssize_t n = spool_pread_full(fd, hb, sizeof(hb), e.offset);
  if (n < 0) return -1;
  if (n != static_cast<ssize_t>(sizeof(hb)) || !spool_decode_header(hb, h) || h.seq != e.seq || h.len != e.len ||
      h.events != e.events) {
    // From an index, the index may be what is wrong.
    *why = seg.from_index ? "it is not what the segment's index says" : "its header changed since the scan";
    return seg.from_index ? WS_NOT_AS_INDEXED : WS_DAMAGED;
  }
  std::unique_ptr<char, spool_free_s> data(static_cast<char *>(malloc(e.len + 1)));
  if (!data) {
    errno = ENOMEM;
    return -1;
  }
  n = spool_pread_full(fd, data.get(), e.len, e.offset + WS_SPOOL_HEADER_SIZE);
  if (n < 0) return -1;
  if (static_cast<uint64_t>(n) != e.len) {
    *why = "it is cut short";
    return WS_DAMAGED;
  }
  if (spool_crc_of(data.get(), e.len) != h.crc) return WS_DAMAGED;
  data.get()[e.len] = '\0';
  out = {data.release(), e.len, e.events, e.seq, 0, 0};
  return 0;
}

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
          spool_remove_segment(*s, at);
          continue;
        }
        if (i != 0 && !(s->writing && i + 1 == s->segments.size())) spool_close_fd(seg.fd);  // read no more
        ++i;
        continue;
      }
      // Its turn has come: the scan goes on where a read error stopped it.
      if (spool_read_on(*s, seg) == 0) continue;
      if (!spool_give_up(*s, seg, seg.scanned)) return false;
      spool_pass_over_unreadable(*s, at);
      continue;
    }
    if (!spool_may_take(*s)) return false;  // a damaged record, too, may end as a range
    const ws_spool_entry_s e = seg.records[seg.take_from];
    const char *why = nullptr;
    int rc = ws_spool_read(s, seg, e, out, &why);
    if (rc == WS_NOT_AS_INDEXED) {
      spool_reindex(*s, seg, e);  // a read error there is met, and tried again, above
      continue;
    }
    if (rc == 0) {
      s->read_failing = false;
      s->stuck_tries = 0;
      seg.records[seg.take_from].state = ws_spool_state_e::taken;
      ++s->taken;
      ++seg.take_from;
      if (const ws_spool_part_s *q = spool_find_part(s->progress, e.seq); q != nullptr) {
        if (spool_part_fits(*s, *q, e)) {
          out.done_bytes = q->bytes;
          out.done_events = q->events;
        } else {
          spool_drop_part(s->progress, e.seq);
        }
      }
      return true;
    }
    const uint64_t lost = e.events - std::min(e.events, spool_part_events(s->progress, e.seq));
    if (rc < 0) {
      if (!spool_give_up(*s, seg, e.offset)) return false;
      plugin_log(LOG_ERR,
                 "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes of a record that cannot be read passed over at "
                 "offset %" PRIu64 ", %" PRIu64 " events lost",
                 s->dir, spool_segment_name(seg, name).data(), WS_SPOOL_HEADER_SIZE + e.len, e.offset, e.events);
    } else {  // damaged since it was written, or refused: said, and passed over for good
      if (e.len > s->limit - std::min<uint64_t>(s->limit, WS_SPOOL_HEADER_SIZE)) {
        ++seg.refused;
        ++s->refused;
      }
      plugin_log(LOG_WARNING,
                 "write_vorlan plugin: spool %s: %s: %" PRIu64 " bytes of a damaged record discarded at offset %" PRIu64
                 ": %s, %" PRIu64 " events lost",
                 s->dir, spool_segment_name(seg, name).data(), WS_SPOOL_HEADER_SIZE + e.len, e.offset, why, lost);
    }
    seg.damaged += WS_SPOOL_HEADER_SIZE + e.len;
    s->lost_events += lost;
    if (spool_finish(*s, e.seq, true) != 0 && errno == ENOSPC) return false;  // not reached: may_take
  }
  return false;
}

void ws_spool_hold(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr) return;
  ws_spool_entry_s *e = spool_find_record(*s, seq);
  if (e == nullptr || e->state != ws_spool_state_e::waiting) return;
  e->state = ws_spool_state_e::taken;
  ++s->taken;
}

void ws_spool_give_back(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr) return;
  size_t i = 0;
  ws_spool_entry_s *e = spool_find_record(*s, seq, &i);
  if (e == nullptr || e->state != ws_spool_state_e::taken) return;
  e->state = ws_spool_state_e::waiting;
  --s->taken;
  ws_spool_segment_s &seg = s->segments[i];
  seg.take_from = std::min(seg.take_from, static_cast<size_t>(e - seg.records.data()));
}

bool ws_spool_holds(const ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr || seq == 0) return false;
  const ws_spool_entry_s *e = spool_find_record(*s, seq);
  return e != nullptr && e->state != ws_spool_state_e::done;
}

int ws_spool_progress(ws_spool_s *s, uint64_t seq, uint64_t bytes, uint64_t events) noexcept {
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  const ws_spool_entry_s *e = spool_find_record(*s, seq);
  if (e == nullptr || e->state == ws_spool_state_e::done) return 0;  // dropped since, or done
  ws_spool_progress_s next = s->progress;
  if (bytes == 0 && events == 0) {
    if (spool_find_part(next, seq) == nullptr) return 0;
    spool_drop_part(next, seq);
  } else if (bytes >= e->len || events >= e->events || events > bytes) {
    errno = EINVAL;
    return -1;
  } else if (!spool_set_part(next, {seq, bytes, events})) {
    errno = ENOSPC;
    return -1;
  }
  return spool_save_progress(*s, next);
}

int ws_spool_done(ws_spool_s *s, uint64_t seq) noexcept {
  if (s == nullptr || s->read_only) {
    errno = EBADF;
    return -1;
  }
  return spool_finish(*s, seq, false);
}

size_t ws_spool_room(const ws_spool_s *s) noexcept {
  if (s == nullptr || s->read_only) return 0;
  // Taking the oldest record costs no range: when it is done the mark moves.
  const ws_spool_entry_s *first = spool_oldest(*s);
  const int64_t free_pass = first != nullptr && first->state == ws_spool_state_e::taken ? 1 : 0;
  size_t parted = 0;  // taken records with a part already
  for (size_t i = 0; i < s->progress.parts; ++i) {
    const ws_spool_entry_s *e = spool_find_record(*s, s->progress.part[i].seq);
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
  const ws_spool_entry_s *e = spool_oldest(*s);
  if (e == nullptr) return false;
  if (s->time_seq == e->seq) {
    seconds = s->time_of;
    return true;
  }
  ws_spool_segment_s &front = s->segments.front();
  if (spool_open_segment(*s, front) != 0) return false;
  char text[WS_TIME_PEEK];
  ssize_t n = spool_pread_full(front.fd, text, static_cast<size_t>(std::min<uint64_t>(sizeof(text), e->len)),
                               e->offset + WS_SPOOL_HEADER_SIZE);
  if (s->read_only) spool_close_fd(front.fd);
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
    const ws_spool_entry_s *e = spool_find_record(*s, q.seq);
    if (e == nullptr || e->state == ws_spool_state_e::done) continue;  // of a segment not read yet
    st.events -= std::min(q.events, e->events);
    st.bytes -= std::min(q.bytes, e->len);
  }
  return st;
}

}  // namespace write_vorlan
