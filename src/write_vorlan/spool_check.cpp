// The spool's totals recomputed from what it holds (ws_spool_check): the
// records, events and bytes not done, per segment and in all, the records
// taken, where each segment's reading stands, the bytes of its files
// (from the files' sizes) and the records' states against the progress.
// It changes nothing and reads no record: it calls fstatat and the
// progress's lookups (spool_progress.cpp), for the tests and vorlan-spool.
#include "spool_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace write_vorlan {

namespace {

struct spool_findings_s {
  std::vector<std::string> said;
  void say(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    said.emplace_back(line);
  }
  // `counted`: recomputed from what the spool holds; `held`: its total.
  void differ(const char *of, const char *what, uint64_t counted, uint64_t held) {
    if (counted != held) say("%s%s: counted %" PRIu64 ", held %" PRIu64, of, what, counted, held);
  }
};

// The size of file `name` in the spool's directory, or -1 when it has none
// (errno kept).
int64_t spool_file_size(const ws_spool_s &s, const char *name) noexcept {
  struct stat st;
  if (fstatat(s.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return st.st_size;
}

// One segment's totals and order against its records, and its files
// against the disk; adds its records to `all`.
void spool_check_segment(const ws_spool_s &s, const ws_spool_segment_s &seg, const ws_spool_segment_s *after,
                         ws_spool_stats_s &all, uint64_t &file_bytes, uint64_t &taken, spool_findings_s &f) {
  char name[WS_SPOOL_NAME_MAX];
  spool_segment_name(seg, name);
  char of[WS_SPOOL_NAME_MAX + 8];
  snprintf(of, sizeof(of), "%s: ", name);
  uint64_t pending = 0, events = 0, bytes = 0;
  size_t first_open = seg.records.size();
  uint64_t before = seg.name_seq - (seg.name_seq > 0 ? 1 : 0);
  for (size_t i = 0; i < seg.records.size(); ++i) {
    const ws_spool_entry_s &e = seg.records[i];
    if (e.seq <= before || e.seq >= seg.seq_end)
      f.say("%srecord %" PRIu64 " is out of order or outside %" PRIu64 "..%" PRIu64, of, e.seq, seg.name_seq,
            seg.seq_end - 1);
    before = e.seq;
    if (e.offset + WS_SPOOL_HEADER_SIZE + e.len > seg.size)
      f.say("%srecord %" PRIu64 " ends at %" PRIu64 ", past the segment's %" PRIu64 " bytes", of, e.seq,
            e.offset + WS_SPOOL_HEADER_SIZE + e.len, seg.size);
    const bool done = e.state == ws_spool_state_e::done;
    if (done != spool_is_done(s.progress, e.seq))
      f.say("%srecord %" PRIu64 " is %s, and the progress says it is %s", of, e.seq, done ? "done" : "not done",
            done ? "not" : "done");
    if (done) continue;
    first_open = std::min(first_open, i);
    if (i < seg.take_from && e.state == ws_spool_state_e::waiting)
      f.say("%srecord %" PRIu64 " waits before the place takes start from (%zu)", of, e.seq, seg.take_from);
    taken += e.state == ws_spool_state_e::taken ? 1 : 0;
    ++pending;
    events += e.events;
    bytes += WS_SPOOL_HEADER_SIZE + e.len;
  }
  f.differ(of, "records not done", pending, seg.pending);
  f.differ(of, "events", events, seg.events);
  f.differ(of, "bytes", bytes, seg.bytes);
  f.differ(of, "place of the oldest record not done", first_open, seg.next);
  if (after != nullptr && seg.seq_end > after->name_seq)
    f.say("%sits records may reach %" PRIu64 ", past the next segment's first, %" PRIu64, of, seg.seq_end - 1,
          after->name_seq);
  all.records += pending;
  all.events += events;
  all.bytes += bytes;
  file_bytes += seg.size + seg.index_bytes;
  // A segment not read to its end may be one that cannot be opened: its
  // files are what they are.
  if (seg.unread) return;
  int64_t size = spool_file_size(s, name);
  if (size < 0)
    f.say("%sits file cannot be examined: %s", of, strerror(errno));
  else
    f.differ(of, "bytes of its file (on disk)", static_cast<uint64_t>(size), seg.size);
  char index[WS_SPOOL_NAME_MAX];
  spool_index_name(seg.name_seq, index);
  int64_t index_size = spool_file_size(s, index);
  if (seg.index_bytes > 0 && index_size < 0)
    f.say("%sits index %s cannot be examined: %s", of, index, strerror(errno));
  else if (seg.index_bytes > 0)
    f.differ(of, "bytes of its index (on disk)", static_cast<uint64_t>(index_size), seg.index_bytes);
  else if (index_size >= 0 && !s.read_only)  // the operator's tool reads no index
    f.say("%sits index %s (%" PRId64 " bytes) is not counted", of, index, index_size);
}

}  // namespace

std::vector<std::string> ws_spool_check(const ws_spool_s *s) {
  spool_findings_s f;
  if (s == nullptr) return f.said;
  ws_spool_stats_s all{};
  uint64_t file_bytes = 0, taken = 0, refused = 0, highest = 0;
  for (size_t i = 0; i < s->segments.size(); ++i) {
    const ws_spool_segment_s &seg = s->segments[i];
    spool_check_segment(*s, seg, i + 1 < s->segments.size() ? &s->segments[i + 1] : nullptr, all, file_bytes, taken, f);
    if (i > 0 && seg.name_seq <= s->segments[i - 1].name_seq)
      f.say("the segments are out of order at %" PRIu64, seg.name_seq);
    refused += seg.refused;
    if (!seg.records.empty()) highest = std::max(highest, seg.records.back().seq);
  }
  f.differ("", "records", all.records, s->held.records);
  f.differ("", "events", all.events, s->held.events);
  f.differ("", "bytes", all.bytes, s->held.bytes);
  f.differ("", "records taken", taken, s->taken);
  f.differ("", "bytes of the files", file_bytes, s->file_bytes);
  if (refused > s->refused)
    f.say("refused: the segments count %" PRIu64 ", more than the spool's %" PRIu64, refused, s->refused);
  const ws_spool_progress_s &p = s->progress;
  if (p.ranges > WS_SPOOL_RANGES_MAX || p.parts > WS_SPOOL_PARTS_MAX) {
    f.say("the progress holds %zu ranges and %zu parts, more than a slot does", p.ranges, p.parts);
    return f.said;
  }
  for (size_t i = 0; i < p.ranges; ++i) {
    const ws_spool_range_s &r = p.range[i];
    if (r.first > r.last || r.first <= (i == 0 ? p.mark : p.range[i - 1].last))
      f.say("the progress's range of records %" PRIu64 " to %" PRIu64 " is not above the mark and the range before",
            r.first, r.last);
    highest = std::max(highest, r.last);
  }
  for (size_t i = 0; i < p.parts; ++i) {
    const ws_spool_part_s &q = p.part[i];
    const ws_spool_entry_s *e = spool_find_record(*s, q.seq);
    size_t at = spool_segment_of(*s, q.seq);
    bool unread = at < s->segments.size() && s->segments[at].unread && q.seq > s->segments[at].last_seq;
    if (i > 0 && q.seq <= p.part[i - 1].seq)
      f.say("the progress's part of record %" PRIu64 " does not follow the part before", q.seq);
    if (e == nullptr ? !unread : e->state == ws_spool_state_e::done)
      f.say("the progress holds a part of record %" PRIu64 ", which the spool does not hold", q.seq);
    else if (e != nullptr && (q.bytes >= e->len || q.events >= e->events))
      f.say("the progress's part of record %" PRIu64 " (%" PRIu64 " bytes, %" PRIu64
            " events) is not less than the record (%" PRIu64 " bytes, %" PRIu64 " events)",
            q.seq, q.bytes, q.events, e->len, e->events);
  }
  highest = std::max(highest, p.mark);
  if (s->next_seq <= highest)
    f.say("the next sequence number %" PRIu64 " is not above %" PRIu64 ", which the spool or its progress holds",
          s->next_seq, highest);
  return f.said;
}

}  // namespace write_vorlan
