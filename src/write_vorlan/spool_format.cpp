// The encoding and decoding of the spool's three formats, and their
// rules (spool_format.h shows the bytes). Pure: no file is read or written
// here, nothing is logged; it calls zlib's crc32 and snprintf.
#include "spool_format.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace write_vorlan {

// zlib's crc32_z with a starting value of 0, so the same bytes give the same value across every
// caller of the spool.
uint32_t spool_crc_of(const void *p, size_t n) noexcept {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(p), n));
}

// The checksum at bytes 4..7 covers every byte after it, so each field, the zero word at 36
// included, has to be written before it.
void spool_encode_header(unsigned char *h, const spool_header_s &r) noexcept {
  memcpy(h, WS_RECORD_MAGIC, 4);
  spool_put64(h + 8, r.seq);
  spool_put64(h + 16, r.events);
  spool_put64(h + 24, r.len);
  spool_put32(h + 32, r.crc);
  spool_put32(h + 36, 0);
  // This must stay the last write: changing any field after it would leave a header that
  // spool_decode_header refuses.
  spool_put32(h + 4, spool_crc_of(h + 8, WS_SPOOL_HEADER_SIZE - 8));
}

bool spool_decode_header(const unsigned char *h, spool_header_s &out) noexcept {
  if (memcmp(h, WS_RECORD_MAGIC, 4) != 0 || spool_get32(h + 4) != spool_crc_of(h + 8, WS_SPOOL_HEADER_SIZE - 8))
    return false;
  out = {spool_get64(h + 8), spool_get64(h + 16), spool_get64(h + 24), spool_get32(h + 32)};
  return true;
}

spool_seq_range_s spool_next_range(const ws_spool_segment_s &seg) noexcept {
  // The floor is the larger of the last record read and the name minus one; the min keeps a name
  // of 0 from wrapping. Example: segment 42 with last_seq 0 gives floor 41, so its first record
  // must be 42; after reading 45 the floor is 45. The end is seq_end, the next segment's name.
  return {std::max(seg.last_seq, seg.name_seq - std::min<uint64_t>(seg.name_seq, 1)), seg.seq_end};
}

const char *spool_header_fault(const spool_header_s &h, spool_seq_range_s r, char *why) noexcept {
  // Every rule at once: a number in 1..WS_SPOOL_SEQ_MAX strictly between floor and end, and 1..len
  // events, since an event takes at least a byte.
  if (h.seq != 0 && h.seq <= WS_SPOOL_SEQ_MAX && h.seq < r.end && h.seq > r.floor && h.events != 0 &&
      h.events <= h.len)
    return nullptr;
  // A non-null string without words still tells the caller that the header fails; callers only
  // compare the result with nullptr.
  if (why == nullptr) return "refused";  // a search for the next header needs no words
  // The tests repeat the condition above in order, so the message names the first rule the header
  // breaks.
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

bool spool_header_at(const unsigned char *p, spool_seq_range_s r, spool_header_s &h) noexcept {
  // The rules are checked only once the magic and checksum hold, so bytes that merely look like a
  // header are never judged as one.
  return spool_decode_header(p, h) && spool_header_fault(h, r) == nullptr;
}

std::string_view spool_segment_name(const ws_spool_segment_s &seg, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept {
  ws_spool_segment_name(seg.name_seq, buf);
  return buf;
}

// "00000000000000000042.idx": the index of the segment whose first record is `seq`.
std::string_view spool_index_name(uint64_t seq, char (&buf)[WS_SPOOL_NAME_MAX]) noexcept {
  // Zero-padded to 20 digits, which holds any uint64_t, so names sort as text in the order of
  // their numbers.
  snprintf(buf, sizeof(buf), "%020" PRIu64 "%s", seq, WS_INDEX_SUFFIX.data());
  return buf;
}

// "00000000000000000042.seg" -> 42 (and "...42.idx" with `suffix` ".idx");
// anything else is not a segment.
bool spool_parse_segment_name(std::string_view name, uint64_t &seq, std::string_view suffix) noexcept {
  // Only exactly 20 digits and the suffix pass. from_chars then refuses 20 digits that overflow
  // uint64_t, such as 99999999999999999999.
  if (name.size() != WS_SEGMENT_DIGITS + suffix.size() || !name.ends_with(suffix)) return false;
  const char *end = name.data() + WS_SEGMENT_DIGITS;
  if (!std::all_of(name.data(), end, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [p, ec] = std::from_chars(name.data(), end, seq);
  return ec == std::errc{} && p == end;
}

// A slot of generation `gen` saying `p`: its length.
size_t spool_encode_slot(unsigned char *slot, uint64_t gen, const ws_spool_progress_s &p) noexcept {
  // Example: 2 ranges and 1 part give 32 + 32 + 24 = 88 bytes. The caller keeps the counts within
  // the maxima, so the 16-bit counts and the page-sized buffer hold.
  const size_t n = WS_PROGRESS_HEAD + p.ranges * WS_PROGRESS_RANGE + p.parts * WS_PROGRESS_PART;
  memcpy(slot, WS_PROGRESS_MAGIC, 4);
  spool_put32(slot + 8, static_cast<uint32_t>(n));
  spool_put16(slot + 12, static_cast<uint16_t>(p.ranges));
  spool_put16(slot + 14, static_cast<uint16_t>(p.parts));
  spool_put64(slot + 16, gen);
  spool_put64(slot + 24, p.mark);
  unsigned char *q = slot + WS_PROGRESS_HEAD;
  for (size_t i = 0; i < p.ranges; ++i, q += WS_PROGRESS_RANGE) {
    spool_put64(q, p.range[i].first);
    spool_put64(q + 8, p.range[i].last);
  }
  for (size_t i = 0; i < p.parts; ++i, q += WS_PROGRESS_PART) {
    spool_put64(q, p.part[i].seq);
    spool_put64(q + 8, p.part[i].bytes);
    spool_put64(q + 16, p.part[i].events);
  }
  // The crc covers bytes 8..n-1, so it is written after every other byte of the slot.
  spool_put32(slot + 4, spool_crc_of(slot + 8, n - 8));
  return n;
}

int spool_decode_slot(const unsigned char *slot, size_t have, off_t off, uint64_t &gen, ws_spool_progress_s &p,
                      char (&why)[WS_WHY_MAX]) noexcept {
  p.ranges = p.parts = 0;
  why[0] = '\0';
  // The offset picks which layouts may lie there: a slot read at 512 can only be the oldest
  // layout, and the oldest layout is never taken from 4096.
  if (off != WS_PROGRESS_STRIDE_V1 && memcmp(slot, WS_PROGRESS_MAGIC, 4) == 0) {
    const size_t n = spool_get32(slot + 8);
    // Checking n against `have` before the crc keeps the checksum inside the bytes read, and n >=
    // 32 keeps n - 8 from wrapping; either failure reads as a torn slot.
    if (n < WS_PROGRESS_HEAD || n > have || spool_get32(slot + 4) != spool_crc_of(slot + 8, n - 8)) return 0;
    const size_t ranges = spool_get16(slot + 12), parts = spool_get16(slot + 14);
    gen = spool_get64(slot + 16);
    p.mark = spool_get64(slot + 24);
    // A slot with bad counts still returns 3 with its generation and mark, but with no ranges or
    // parts and a reason in `why`.
    if (ranges > WS_SPOOL_RANGES_MAX || parts > WS_SPOOL_PARTS_MAX)
      snprintf(why, WS_WHY_MAX, "its %zu ranges and %zu parts are more than %zu and %zu", ranges, parts,
               WS_SPOOL_RANGES_MAX, WS_SPOOL_PARTS_MAX);
    else if (n != WS_PROGRESS_HEAD + ranges * WS_PROGRESS_RANGE + parts * WS_PROGRESS_PART)
      snprintf(why, WS_WHY_MAX, "its length %zu does not fit its %zu ranges and %zu parts", n, ranges, parts);
    if (why[0] != '\0') return 3;
    const unsigned char *q = slot + WS_PROGRESS_HEAD;
    for (; p.ranges < ranges; q += WS_PROGRESS_RANGE) p.range[p.ranges++] = {spool_get64(q), spool_get64(q + 8)};
    for (; p.parts < parts; q += WS_PROGRESS_PART)
      p.part[p.parts++] = {spool_get64(q), spool_get64(q + 8), spool_get64(q + 16)};
    return 3;
  }
  // The 64-byte layout has a fixed length, so `have` is checked against it before its checksum is
  // read.
  if (off != WS_PROGRESS_STRIDE_V1 && have >= WS_PROGRESS_SLOT_V2 && memcmp(slot, WS_PROGRESS_MAGIC_V2, 4) == 0) {
    if (spool_get32(slot + 4) != spool_crc_of(slot + 8, WS_PROGRESS_SLOT_V2 - 8)) return 0;
    gen = spool_get64(slot + 8);
    p.mark = spool_get64(slot + 16);
    ws_spool_part_s part{spool_get64(slot + 24), spool_get64(slot + 32), spool_get64(slot + 40)};
    // An all-zero part stands for no part in this layout.
    if (part.seq != 0 || part.bytes != 0 || part.events != 0) p.part[p.parts++] = part;
    return 2;
  }
  if (off != WS_PROGRESS_STRIDE && memcmp(slot, WS_PROGRESS_MAGIC_V1, 4) == 0) {
    if (spool_get32(slot + 4) != spool_crc_of(slot + 8, WS_PROGRESS_SLOT_V1 - 8)) return 0;
    gen = spool_get64(slot + 8);
    p.mark = spool_get64(slot + 16);
    return 1;
  }
  return 0;
}

// Offsets are not stored; they follow from the order. Example: batches of 10 and 20 bytes must sit
// at 0 and 50 and end at 110, the segment's size, or the result is 0.
size_t spool_encode_index(const ws_spool_segment_s &seg, unsigned char *p) noexcept {
  const size_t n = seg.records.size();
  uint64_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const ws_spool_entry_s &e = seg.records[i];
    if (e.offset != at) return 0;  // not one unbroken run of records
    unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
    spool_put64(q, e.seq);
    spool_put64(q + 8, e.events);
    spool_put64(q + 16, e.len);
    at += WS_SPOOL_HEADER_SIZE + e.len;
  }
  if (at != seg.size) return 0;
  const size_t size = WS_INDEX_HEAD + n * WS_INDEX_ENTRY;
  memcpy(p, WS_INDEX_MAGIC, 4);
  spool_put64(p + 8, seg.size);
  spool_put64(p + 16, n);
  spool_put32(p + 4, spool_crc_of(p + 8, size - 8));
  return size;
}

bool spool_decode_index(const unsigned char *p, size_t size, const ws_spool_segment_s &seg, uint64_t &n, uint64_t &last,
                        bool &whole, char (&why)[WS_WHY_MAX + 32]) noexcept {
  why[0] = '\0';
  n = last = 0;
  // A size below the head is refused before size - 8 could wrap. Failing here returns false with
  // `why` empty: a torn or foreign file, not a broken rule.
  whole =
      size >= WS_INDEX_HEAD && memcmp(p, WS_INDEX_MAGIC, 4) == 0 && spool_get32(p + 4) == spool_crc_of(p + 8, size - 8);
  if (!whole) return false;
  // What fails from here on, a checksum vouched for.
  if (spool_get64(p + 8) != seg.size) {
    snprintf(why, sizeof(why), "it was made for %" PRIu64 " bytes of segment, not %" PRIu64, spool_get64(p + 8),
             seg.size);
  } else if ((n = spool_get64(p + 16)) != (size - WS_INDEX_HEAD) / WS_INDEX_ENTRY || n == 0) {
    snprintf(why, sizeof(why), "its count of %" PRIu64 " records is not its size", spool_get64(p + 16));
  } else if (spool_get64(p + WS_INDEX_HEAD) != seg.name_seq) {
    snprintf(why, sizeof(why), "its first record %" PRIu64 " is not the segment's name",
             spool_get64(p + WS_INDEX_HEAD));
  }
  // The chain and the header rules, as the scan checks them: rising
  // sequence numbers within the segment's range, events that fit, each
  // record where the one before ends, the last at the end of the file.
  uint64_t at = 0;
  // A scratch segment whose last_seq follows the entries, so spool_next_range gives each entry the
  // floor the scan would give its header.
  ws_spool_segment_s chain;  // spool_next_range() of the entries read so far
  chain.name_seq = seg.name_seq;
  chain.seq_end = seg.seq_end;
  for (uint64_t i = 0; why[0] == '\0' && i < n; ++i) {
    // The loop stops at the first fault. Testing len against the size first keeps at + 40 + len
    // from overflowing.
    const unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
    spool_header_s h{spool_get64(q), spool_get64(q + 8), spool_get64(q + 16), 0};
    if (char entry[WS_WHY_MAX]; spool_header_fault(h, spool_next_range(chain), entry) != nullptr)
      snprintf(why, sizeof(why), "record %" PRIu64 ": %s", i + 1, entry);
    else if (h.len > seg.size || at + WS_SPOOL_HEADER_SIZE + h.len > seg.size)
      snprintf(why, sizeof(why), "record %" PRIu64 " runs past the end of the segment", i + 1);
    chain.last_seq = h.seq;
    at += WS_SPOOL_HEADER_SIZE + h.len;
  }
  if (why[0] == '\0' && at != seg.size) snprintf(why, sizeof(why), "its records do not end where the segment does");
  // `last` is set even when the index is refused, and only reflects the entries checked before the
  // fault.
  last = chain.last_seq;
  return why[0] == '\0';
}

// The offset comes from the caller, who adds 40 plus each earlier entry's length, as the scan
// would find the records.
ws_spool_entry_s spool_index_entry(const unsigned char *p, uint64_t i, uint64_t offset) noexcept {
  const unsigned char *q = p + WS_INDEX_HEAD + i * WS_INDEX_ENTRY;
  return {offset, spool_get64(q + 16), spool_get64(q + 8), spool_get64(q)};
}

// The same 20-digit naming as the index, so a segment and its index share their number.
void ws_spool_segment_name(uint64_t seq, char (&out)[WS_SPOOL_NAME_MAX]) noexcept {
  snprintf(out, sizeof(out), "%020" PRIu64 "%s", seq, WS_SEGMENT_SUFFIX.data());
}

}  // namespace write_vorlan
