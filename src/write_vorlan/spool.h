// The disk spool: sealed batches that memory cannot keep, on disk, oldest
// first, across outages, restarts and crashes. One spool owns one directory.
// It calls only the C library, zlib (crc32) and plugin_log; one thread at a
// time uses it (a block's sender, or the daemon's thread at configuration
// and release), so nothing inside locks. (ws_spool_open scans a spool of
// many segments in threads of its own, each on its own segments, joined
// before it returns.) The operator's tool (vorlan-spool) reads a spool
// through ws_spool_inspect and ws_spool_read.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace write_vorlan {

constexpr uint64_t WS_SPOOL_LIMIT_DEFAULT = 256ull << 20;  // bytes of segment files ("SpoolLimit")
constexpr uint64_t WS_SPOOL_SEGMENT_SIZE = 4ull << 20;  // a segment takes no new record past this
// The smallest limit: a drop at the limit takes a whole segment, and two
// leave room for the newest batches.
constexpr uint64_t WS_SPOOL_LIMIT_MIN = 2 * WS_SPOOL_SEGMENT_SIZE;
constexpr size_t WS_SPOOL_HEADER_SIZE = 40;  // bytes before each batch, see spool.cpp
constexpr size_t WS_SPOOL_NAME_MAX = 32;  // "00000000000000000042.seg" and its NUL
// The highest sequence number (and progress generation) a spool file may
// hold: one more is damage, so that the next number, grown from what the
// files hold, stays far from wrapping.
constexpr uint64_t WS_SPOOL_SEQ_MAX = 1ull << 62;
// The largest record the operator's tool reads, which knows no SpoolLimit:
// no batch outgrows BufferSize, an int.
constexpr uint64_t WS_SPOOL_INSPECT_LIMIT = (1ull << 31) + WS_SPOOL_HEADER_SIZE;

// A segment that is cut after this many bytes starts a new one; tests make
// it small so that a few records roll over.
extern uint64_t ws_spool_segment_size;
// A record (or a stretch of a segment, or a whole segment) that cannot be
// read is tried again at each take; once it failed WS_SPOOL_READ_TRIES times
// in a row over at least this many seconds it is passed over, its events
// counted as lost (ws_spool_take_lost). Tests make it 0.
extern double ws_spool_read_patience;
constexpr int WS_SPOOL_READ_TRIES = 3;
constexpr double WS_SPOOL_READ_PATIENCE = 10.0;

struct ws_spool_record_s {  // data: malloc'd, NUL-terminated; the caller frees it
  char *data;
  size_t len;
  uint64_t events;
  uint64_t seq;
  // Its first `done_bytes` bytes, holding `done_events` events, are done
  // already (pieces delivered before a restart, or before it was given
  // back): only the rest goes out.
  uint64_t done_bytes, done_events;
};
// The part of a record that is done, short of all of it.
struct ws_spool_part_s {
  uint64_t seq = 0, bytes = 0, events = 0;
};
// Records first..last (both done, and every record between) are done.
struct ws_spool_range_s {
  uint64_t first = 0, last = 0;
};
// What the progress file holds: the mark, the records done above it and
// the parts. Bounded so that a slot fits a page (see spool.cpp): the
// caller asks ws_spool_room before it takes more.
constexpr size_t WS_SPOOL_RANGES_MAX = 128;
constexpr size_t WS_SPOOL_PARTS_MAX = 64;
struct ws_spool_progress_s {
  uint64_t mark = 0;  // every record at or below it is done
  size_t ranges = 0, parts = 0;  // used entries, ranges sorted and apart, parts by sequence number
  ws_spool_range_s range[WS_SPOOL_RANGES_MAX];
  ws_spool_part_s part[WS_SPOOL_PARTS_MAX];
};
struct ws_spool_loss_s {  // events lost by an append, and a short reason for the log
  uint64_t events = 0;
  const char *why = nullptr;
};
struct ws_spool_stats_s {
  uint64_t records, events, bytes, segments;
};

enum class ws_spool_state_e : uint8_t {
  waiting,  // neither taken nor done
  taken,  // the caller holds it in memory (ws_spool_take, ws_spool_hold)
  done,  // covered by the mark or a range: it leaves with its segment
};
// Where a record is, as the scan or the append found it, and its state.
struct ws_spool_entry_s {
  uint64_t offset;  // of its header in the segment file
  uint64_t len;  // bytes of the batch
  uint64_t events;
  uint64_t seq;
  ws_spool_state_e state = ws_spool_state_e::waiting;
};

struct ws_spool_segment_s {
  uint64_t name_seq = 0;  // the number in its file name: the sequence number of its first record
  // Its records lie in [name_seq, seq_end): seq_end is the next segment's
  // name, so that sequence numbers grow across segments too.
  uint64_t seq_end = WS_SPOOL_SEQ_MAX + 1;
  int fd = -1;  // open while it is written, synced or read; -1 otherwise
  uint64_t size = 0;  // bytes of its records and of damaged stretches
  uint64_t synced = 0;  // bytes known to be on the disk
  uint64_t damaged = 0;  // bytes the scan found damaged or unfinished, or passed over unreadable
  uint64_t done = 0;  // records the scan found done (at or below the mark, or in a range)
  // The scan reads headers up to `scanned`; `unread`: it stopped there on a
  // read error (or the file could not be opened), and goes on from there
  // when the segment's turn comes.
  uint64_t scanned = 0;
  bool unread = false;
  uint64_t last_seq = 0;  // of the last header the scan took
  bool cut_pending = false;  // cut back after a failed sync, and the cut is not known to be on the disk
  bool fresh = false;  // begun by this spool: records[] holds every record of the file, from offset 0
  bool indexed = false;  // its index was written (or tried), or read at open
  bool from_index = false;  // records[] came from its index: a header that disagrees drops the index
  uint64_t refused = 0;  // values of its headers or index that the checks refused (see spool.cpp)
  uint64_t index_bytes = 0;  // of its index file, 0 when it has none
  // The records not done when they were found (or appended), oldest
  // first; done ones keep their place, marked, until the segment goes.
  std::vector<ws_spool_entry_s> records;
  size_t next = 0;  // records[next] is the oldest not done; all before it are done
  size_t take_from = 0;  // every record before it is done or taken
  size_t pending = 0;  // records not done; at 0 (and read to its end) the segment goes
  uint64_t events = 0, bytes = 0;  // of the records not done; bytes include the headers
};

struct ws_spool_s {
  char dir[PATH_MAX] = "";
  int dir_fd = -1, lock_fd = -1, progress_fd = -1;
  bool read_only = false;  // ws_spool_inspect: nothing is written, locked or deleted
  uint64_t limit = 0;
  std::deque<ws_spool_segment_s> segments;  // oldest first
  bool writing = false;  // segments.back() takes appends
  bool dir_dirty = false;  // a file was created since the last directory fsync
  uint64_t next_seq = 1;
  // What is done: the mark, the ranges above it, the parts of records not
  // done. Every done record the spool still lists lies under the mark or in
  // a range. Saved whole by each change, in memory once saved.
  ws_spool_progress_s progress;
  uint64_t progress_gen = 0;  // generation of the valid progress slot; 0: none yet
  size_t taken = 0;  // records in state taken
  uint64_t time_seq = 0;  // the record whose first event's time is remembered in time_of
  double time_of = 0;
  uint64_t lost_events = 0;  // events of damaged or unreadable records passed over, not yet taken (ws_spool_take_lost)
  uint64_t refused = 0;  // values refused since the open: those of the segments, progress slots, ranges, parts, file names
  uint64_t file_bytes = 0;  // of all segment files and their indexes: what the limit bounds
  ws_spool_stats_s held{};  // the records not done, of every segment
  bool sync_failing = false, progress_failing = false, read_failing = false;  // log a streak once
  // The read that fails at the front: which segment and offset, how often,
  // since when (CLOCK_MONOTONIC seconds).
  uint64_t stuck_seq = 0, stuck_off = 0;
  int stuck_tries = 0;
  double stuck_since = 0;
};

// Configuration: checks the directory and opens the spool, or logs an error
// that names the directory and returns nullptr. See spool.cpp for the checks.
ws_spool_s *ws_spool_open(const char *dir, uint64_t limit) noexcept;
void ws_spool_close(ws_spool_s *spool) noexcept;  // releases memory, fds and the lock; leaves the files
// Appends one batch as one record at the end (not yet durable); 0, or -1
// when it could not be written (errno kept): the caller still has the
// batch, and nothing of it is in the spool. `loss` counts the events the
// limit took to make room (the oldest segment). `seq`, when given, gets the
// record's sequence number.
int ws_spool_append(ws_spool_s *spool, const char *data, size_t len, uint64_t events, ws_spool_loss_s &loss,
                    uint64_t *seq = nullptr) noexcept;
// Makes every appended record durable. -1 (errno kept): the records
// appended since the last successful sync are taken out of the spool again,
// so the caller's copies are the only ones.
int ws_spool_sync(ws_spool_s *spool) noexcept;
// The oldest record that is neither done nor taken, read and checked, with
// the part of it already done: the caller now holds it in memory. A
// damaged record is passed over with a warning, and so is one that stayed
// unreadable (see ws_spool_read_patience); the events of both are kept for
// ws_spool_take_lost. False when there is none, on a read error (logged
// once; tried again at the next call), or when ws_spool_room is 0 while
// the caller holds records: it then finishes what it holds first.
bool ws_spool_take(ws_spool_s *spool, ws_spool_record_s &out) noexcept;
// The caller holds record `seq` in memory (one it appended): as if taken.
// Should the limit drop its segment, its events are not counted as lost
// there: the caller sends it, or counts it.
void ws_spool_hold(ws_spool_s *spool, uint64_t seq) noexcept;
// The caller lets the taken record `seq` go without finishing it: the next
// take may give it again, oldest first, with the part done so far.
void ws_spool_give_back(ws_spool_s *spool, uint64_t seq) noexcept;
// Whether record `seq` is still in the spool and not done (the limit has
// not dropped it).
bool ws_spool_holds(const ws_spool_s *spool, uint64_t seq) noexcept;
// Durably: of the taken record `seq`, the first `bytes` bytes (`events`
// events) are done; 0 bytes: none. Several taken records may each have
// their part. Nothing when the record has left the spool. 0 or -1 (errno:
// EINVAL for a part that is not less than its record, ENOSPC when every
// part is in use, else the write's).
int ws_spool_progress(ws_spool_s *spool, uint64_t seq, uint64_t bytes, uint64_t events) noexcept;
// Durably: the taken record `seq` is done, in any order. The mark moves
// past every record done in a row from the oldest; others are remembered
// as done above it. Nothing when it has left the spool. 0, or -1 when it
// could not be saved (errno kept; ENOSPC: the ranges are full, which
// ws_spool_room rules out): nothing changed, the caller may try again.
int ws_spool_done(ws_spool_s *spool, uint64_t seq) noexcept;
// How many more records may be taken (or held) now, so that each may end
// done out of order or with a part within the progress file's bounds. At
// least 1 while none is taken: the oldest can always go.
size_t ws_spool_room(const ws_spool_s *spool) noexcept;
// The time of the first event of the oldest record not done (the number
// after `{"time": ` at the start of its batch), read with one small pread
// and remembered for that record; false when there is none or it cannot
// be read. For the age of the backlog.
bool ws_spool_oldest_time(ws_spool_s *spool, double &seconds) noexcept;
// Records, events and bytes waiting: taken records count (they are not
// done), done records and done parts do not.
ws_spool_stats_s ws_spool_stats(const ws_spool_s *spool) noexcept;
// Events of damaged records passed over since the last call.
uint64_t ws_spool_take_lost(ws_spool_s *spool) noexcept;

// For the operator's tool: the spool as ws_spool_open would index it, with
// every segment file (done and damaged ones included), without the checks,
// the lock, a log line or a single write. nullptr when the directory cannot
// be read (logged).
ws_spool_s *ws_spool_inspect(const char *dir) noexcept;
// Reads one indexed record of `seg` into a fresh allocation and checks it:
// 0; 1 when it is damaged or larger than the spool's limit (nothing
// allocated); 2 when `seg` was taken from its index and the header there
// is not the one the index promised (the index is wrong, the record may be
// intact: ws_spool_take then reads the segment's headers); -1 on a read or
// memory error (errno kept). `why`, when given, says what was wrong.
int ws_spool_read(ws_spool_s *spool, ws_spool_segment_s &seg, const ws_spool_entry_s &entry, ws_spool_record_s &out,
                  const char **why = nullptr) noexcept;
// "00000000000000000042.seg": the segment file whose first record is `seq`.
void ws_spool_segment_name(uint64_t seq, char (&out)[WS_SPOOL_NAME_MAX]) noexcept;

}  // namespace write_vorlan
