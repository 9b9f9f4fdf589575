// The bytes of a spool on disk: the directory's files, a record, a
// progress slot and a segment's index, each with the rules its fields keep,
// beside the functions that encode and decode them (spool_format.cpp).
// Pure: it calls only memcpy, snprintf and zlib's crc32; the callers do
// the reading, writing and logging.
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
#pragma once

#include <endian.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "spool.h"

namespace write_vorlan {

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
constexpr const char *WS_LOCK_FILE = "lock";
constexpr const char *WS_PROGRESS_FILE = "progress";
constexpr std::string_view WS_SEGMENT_SUFFIX = ".seg";
constexpr std::string_view WS_INDEX_SUFFIX = ".idx";
constexpr unsigned char WS_INDEX_MAGIC[4] = {0xff, 'V', 'I', 0xfe};
constexpr size_t WS_INDEX_HEAD = 24, WS_INDEX_ENTRY = 24;
constexpr size_t WS_SEGMENT_DIGITS = 20;
constexpr size_t WS_WHY_MAX = 160;  // a refusal's reason, for the log

// Little-endian fields, wherever they lie (no alignment).
inline void spool_put16(unsigned char *p, uint16_t v) noexcept {
  v = htole16(v);
  memcpy(p, &v, sizeof(v));
}
inline void spool_put32(unsigned char *p, uint32_t v) noexcept {
  v = htole32(v);
  memcpy(p, &v, sizeof(v));
}
inline void spool_put64(unsigned char *p, uint64_t v) noexcept {
  v = htole64(v);
  memcpy(p, &v, sizeof(v));
}
inline uint16_t spool_get16(const unsigned char *p) noexcept {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return le16toh(v);
}
inline uint32_t spool_get32(const unsigned char *p) noexcept {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return le32toh(v);
}
inline uint64_t spool_get64(const unsigned char *p) noexcept {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return le64toh(v);
}
uint32_t spool_crc_of(const void *p, size_t n) noexcept;  // zlib's CRC-32

// A record's header (its bytes 8..35).
struct spool_header_s {
  uint64_t seq, events, len;
  uint32_t crc;
};
// Writes the 40 bytes of a header, its magic and checksum included.
void spool_encode_header(unsigned char *h, const spool_header_s &r) noexcept;
// The header at `h` when its magic and checksum hold; else false.
bool spool_decode_header(const unsigned char *h, spool_header_s &out) noexcept;

// Where a segment's next record may lie: above `floor`, below `end`.
struct spool_seq_range_s {
  uint64_t floor, end;
};
spool_seq_range_s spool_next_range(const ws_spool_segment_s &seg) noexcept;
// The rules a checksummed header must keep as well (see above): nullptr,
// or what it breaks (written to `why`, WS_WHY_MAX bytes, when given).
const char *spool_header_fault(const spool_header_s &h, spool_seq_range_s r, char *why = nullptr) noexcept;
// A header at `p` (40 bytes) that is valid, keeps the rules and lies in `r`.
bool spool_header_at(const unsigned char *p, spool_seq_range_s r, spool_header_s &h) noexcept;

// A slot of generation `gen` saying `p` (WS_PROGRESS_SLOT_MAX bytes at
// most): its length.
size_t spool_encode_slot(unsigned char *slot, uint64_t gen, const ws_spool_progress_s &p) noexcept;
// The `have` bytes of the slot read at `off`, of any layout its magic
// names: 3, 2 or 1, or 0 when it is none or fails its checksum, with its
// generation and what it says as it says it. `why`: what makes a
// checksummed slot of the current layout unusable (its counts), if
// anything; the rules on the generation and the mark are the caller's.
int spool_decode_slot(const unsigned char *slot, size_t have, off_t off, uint64_t &gen, ws_spool_progress_s &p,
                      char (&why)[WS_WHY_MAX]) noexcept;

// The index of `seg` (its records, one unbroken run from offset 0 to its
// size) into `p`, WS_INDEX_HEAD + records × WS_INDEX_ENTRY bytes: that
// size, or 0 when the records are not such a run.
size_t spool_encode_index(const ws_spool_segment_s &seg, unsigned char *p) noexcept;
// The `size` bytes of an index checked against `seg` (its name, its range,
// its size): true when they fit it, with the count of its records and the
// last one's sequence number; `whole` says whether its magic and checksum
// held, `why` (when `whole`) what rule it breaks.
bool spool_decode_index(const unsigned char *p, size_t size, const ws_spool_segment_s &seg, uint64_t &count,
                        uint64_t &last, bool &whole, char (&why)[WS_WHY_MAX + 32]) noexcept;
// Entry `i` of an index that fits: where its record lies, as the scan would find it.
ws_spool_entry_s spool_index_entry(const unsigned char *p, uint64_t i, uint64_t offset) noexcept;

// "00000000000000000042.seg", the file of `seg`.
std::string_view spool_segment_name(const ws_spool_segment_s &seg, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept;
// "00000000000000000042.idx": the index of the segment whose first record is `seq`.
std::string_view spool_index_name(uint64_t seq, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept;
// "00000000000000000042.seg" -> 42 (and "...42.idx" with `suffix` ".idx");
// anything else is not a segment.
bool spool_parse_segment_name(std::string_view name, uint64_t &seq,
                              std::string_view suffix = WS_SEGMENT_SUFFIX) noexcept;

}  // namespace write_vorlan
