// What the spool's units share and the sender does not see: the files'
// helpers (spool_dir.cpp), what is done (spool_progress.cpp), the scan
// (spool_scan.cpp) and the ends of the live queue (spool_write.cpp,
// spool_read.cpp). spool.h stays the public face; spool_format.h holds
// the bytes on disk.
//
// Guarantees: a record is durable once ws_spool_sync returned 0; it is done
// (never given again after a restart) once ws_spool_done returned 0, in
// any order, and a part of it once ws_spool_progress did
// (tests/write_vorlan/test_spool_crash.cpp stops the spool at each of its
// calls, as a crash and as a power cut). A crash may leave a torn record
// at the end of the segment being written; the scan at open reads only
// headers and cuts it off; a record whose header fails is passed over up
// to the next valid header, one whose batch fails when it is read is
// skipped, each with a warning that counts the bytes. A read error is not
// damage: the scan stops there and goes on at the segment's turn; what
// stays unreadable is passed over (spool_give_up). Deleting a segment does
// not wait for the directory to reach the disk: a segment that comes back
// after a crash holds only records the progress file says are done (it
// goes once every record of it is, the ranges and the mark never shrink),
// and the next open deletes it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "spool.h"
#include "spool_format.h"

namespace write_vorlan {

constexpr size_t WS_TIME_PEEK = 64;  // bytes read for the time of a batch's first event
constexpr size_t WS_SCAN_CHUNK = 1 << 20;  // the scan reads batches this much at a time
// A spool of this many segments or more is scanned in this many threads.
constexpr size_t WS_SCAN_THREADS_FROM = 32;
constexpr size_t WS_SCAN_THREADS = 8;
constexpr int WS_DAMAGED = 1, WS_NOT_AS_INDEXED = 2;  // ws_spool_read's answers

struct spool_free_s {
  void operator()(void *p) const noexcept { free(p); }
};
using spool_bytes_ptr_t = std::unique_ptr<unsigned char, spool_free_s>;
using spool_segment_it = std::deque<ws_spool_segment_s>::iterator;

// A record that is not done leaves the counts of its segment and of the
// spool (done, or taken back after a failed sync): the one place they fall.
inline void spool_uncount(ws_spool_s &s, ws_spool_segment_s &seg, const ws_spool_entry_s &e) noexcept {
  if (e.state == ws_spool_state_e::taken) --s.taken;
  --seg.pending;
  seg.events -= e.events;
  seg.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
  --s.held.records;
  s.held.events -= e.events;
  s.held.bytes -= WS_SPOOL_HEADER_SIZE + e.len;
}

// ---- The directory's files (spool_dir.cpp) ----
// Bytes read (fewer than n at the end of the file), or -1.
ssize_t spool_pread_full(int fd, void *buf, size_t n, uint64_t off) noexcept;
// Opens seg.fd for reading when it is not open; 0 or -1 (errno kept).
int spool_open_segment(const ws_spool_s &s, ws_spool_segment_s &seg) noexcept;
void spool_close_fd(int &fd) noexcept;

// ---- What is done: the mark, the ranges above it, the parts (spool_progress.cpp) ----
// Whether record `seq` is done: at or below the mark, or in a range.
bool spool_is_done(const ws_spool_progress_s &p, uint64_t seq) noexcept;
// Whether every record from `from` to `to` is done, under the mark or in one range.
bool spool_all_done(const ws_spool_progress_s &p, uint64_t from, uint64_t to) noexcept;
const ws_spool_part_s *spool_find_part(const ws_spool_progress_s &p, uint64_t seq) noexcept;
uint64_t spool_part_events(const ws_spool_progress_s &p, uint64_t seq) noexcept;  // 0 without a part
void spool_drop_part(ws_spool_progress_s &p, uint64_t seq) noexcept;
// Sets the part of its record; false when every part is in use by others.
bool spool_set_part(ws_spool_progress_s &p, const ws_spool_part_s &part) noexcept;
// The segment that would hold record `seq` (the last one named at or
// below it), or segments.size() when none would.
size_t spool_segment_of(const ws_spool_s &s, uint64_t seq) noexcept;
// Record `seq` as the spool lists it, with its segment's place; nullptr
// when the spool does not list it (done before the start, or gone).
ws_spool_entry_s *spool_find_record(ws_spool_s &s, uint64_t seq, size_t *seg_at = nullptr) noexcept;
const ws_spool_entry_s *spool_find_record(const ws_spool_s &s, uint64_t seq) noexcept;
// Ranges merged where nothing that is not done lies between them, the mark
// moved up through the first while nothing lies below it, and the parts of
// records done taken out.
void spool_settle_progress(const ws_spool_s &s, ws_spool_progress_s &p) noexcept;
// `p` with record `seq` done too; false when that would take one range
// more than a slot holds.
bool spool_add_done(const ws_spool_s &s, ws_spool_progress_s &p, uint64_t seq) noexcept;
// Saves `next` durably in the slot after the valid one; then it is what is
// done (see spool_progress.cpp for `anyway`). 0 or -1 (errno kept).
int spool_save_progress(ws_spool_s &s, const ws_spool_progress_s &next, bool anyway = false) noexcept;
// Opens the progress file and takes what is done from its valid slot, each
// value checked; 0, or -1 when the file cannot be opened (logged).
int spool_load_progress(ws_spool_s &s, bool log) noexcept;
// Whether part `q` of record `e` fits it; when not, it is said and
// refused, and the record goes whole.
bool spool_part_fits(ws_spool_s &s, const ws_spool_part_s &q, const ws_spool_entry_s &e) noexcept;
// The progress file against what the segments hold, once they are read.
void spool_check_progress(ws_spool_s &s, bool log) noexcept;

// ---- The recovery scan (spool_scan.cpp) ----
// Every segment file of the directory, read from its index or scanned,
// oldest first, the progress file loaded and checked. 0 or -1 (logged).
int spool_load(ws_spool_s &s, bool log) noexcept;
// The scan of the front segment goes on where a read error stopped it.
int spool_read_on(ws_spool_s &s, ws_spool_segment_s &seg) noexcept;
// The index of `seg` promised a header at `e` that is not there: it is
// deleted and the segment's headers read from its start.
int spool_reindex(ws_spool_s &s, ws_spool_segment_s &seg, const ws_spool_entry_s &e) noexcept;
// What stayed unreadable at seg.scanned is passed over.
void spool_pass_over_unreadable(ws_spool_s &s, spool_segment_it it) noexcept;

// ---- The write end (spool_write.cpp) ----
// Writes the index of a finished segment of this spool, once its records
// are synced. Best effort: without it the next start scans the segment.
void spool_write_index(ws_spool_s &s, ws_spool_segment_s &seg) noexcept;
// A segment leaves the spool's lists (spool_forget_segment) or the spool
// (spool_remove_segment: its files deleted too); its records are uncounted.
void spool_forget_segment(ws_spool_s &s, spool_segment_it it) noexcept;
void spool_remove_segment(ws_spool_s &s, spool_segment_it it) noexcept;

}  // namespace write_vorlan
