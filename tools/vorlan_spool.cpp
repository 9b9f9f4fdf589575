// vorlan-spool: what a write_vorlan spool directory holds, for operators.
//   vorlan-spool list DIR   segments, records, events, bytes, the progress
//                           mark, the records done above it and the parts
//                           done, damaged bytes and what the checks refused
//                           (each refusal is said on standard error)
//   vorlan-spool dump DIR   the undelivered events, one JSON event per line
// Read-only: it reads the spool through spool.cpp's scan (ws_spool_inspect),
// takes no lock, and writes, creates and deletes nothing; it says when a
// process holds the spool's lock (the daemon is running and the spool may
// change while it is read).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "write_vorlan/spool.h"

using namespace write_vorlan;

// spool.cpp's one call into the daemon: here its messages go to stderr.
extern "C" void plugin_log(int level, const char *format, ...) {
  (void)level;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  std::string_view text = line;
  constexpr std::string_view prefix = "write_vorlan plugin: ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  fprintf(stderr, "vorlan-spool: %.*s\n", static_cast<int>(text.size()), text.data());
}

namespace {

struct spool_close_s {
  void operator()(ws_spool_s *s) const noexcept { ws_spool_close(s); }
};
using spool_ptr_t = std::unique_ptr<ws_spool_s, spool_close_s>;
struct file_close_s {
  void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_ptr_t = std::unique_ptr<FILE, file_close_s>;

int usage(FILE *to) {
  fprintf(to,
          "Usage: vorlan-spool list DIR\n"
          "       vorlan-spool dump DIR\n"
          "Shows what a write_vorlan spool directory (SpoolDirectory) holds, without\n"
          "changing it or taking its lock.\n"
          "  list  each segment: bytes, records delivered and waiting, their events,\n"
          "        sequence numbers, damaged bytes and values refused; the progress\n"
          "        mark, the records done above it and the parts of records done;\n"
          "        totals. What the checks refused is said on standard error\n"
          "  dump  the events waiting to be sent, oldest first, one JSON event per line\n"
          "To empty a spool, stop the daemon and delete the files in the directory.\n");
  return to == stdout ? 0 : 2;
}

// The process holding the spool's lock, from /proc/locks, where flock locks
// are listed with the device and inode of their file; 0 when none does.
long lock_holder(const char *dir) {
  struct stat st;
  std::string path = std::string(dir) + "/lock";
  if (stat(path.c_str(), &st) != 0) return 0;
  file_ptr_t f(fopen("/proc/locks", "r"));
  if (!f) return 0;
  char line[256];
  while (fgets(line, sizeof(line), f.get()) != nullptr) {
    char kind[16];
    long pid;
    unsigned maj, min;
    unsigned long ino;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters show "->" before the kind
    if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &maj, &min, &ino) != 5) continue;
    if (strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino)
      return pid;
  }
  return 0;
}

int list(ws_spool_s &s) {
  if (long pid = lock_holder(s.dir))
    printf("spool %s: in use by process %ld (the daemon runs: the spool may change while it is read)\n", s.dir, pid);
  else
    printf("spool %s: not in use\n", s.dir);
  if (s.progress_gen == 0)
    printf("progress mark: none yet (no batch was delivered from this spool)\n");
  else
    printf("progress mark: every record up to sequence number %" PRIu64 " is done\n", s.progress.mark);
  for (size_t i = 0; i < s.progress.ranges; ++i) {
    const ws_spool_range_s &r = s.progress.range[i];
    if (r.first == r.last)
      printf("done above the mark: record %" PRIu64 "\n", r.first);
    else
      printf("done above the mark: records %" PRIu64 " to %" PRIu64 "\n", r.first, r.last);
  }
  for (size_t i = 0; i < s.progress.parts; ++i) {
    const ws_spool_part_s &q = s.progress.part[i];
    printf("of record %" PRIu64 ", the first %" PRIu64 " bytes (%" PRIu64 " events) are done\n", q.seq, q.bytes,
           q.events);
  }
  printf("%-24s %12s %9s %9s %10s %12s %20s %20s %12s %8s\n", "segment", "file bytes", "done", "waiting", "events",
         "bytes waiting", "first waiting", "last waiting", "damaged", "refused");
  uint64_t damaged = 0;
  for (const ws_spool_segment_s &seg : s.segments) {
    char name[WS_SPOOL_NAME_MAX];
    ws_spool_segment_name(seg.name_seq, name);
    char first[24] = "-", last[24] = "-";
    if (!seg.records.empty()) {
      snprintf(first, sizeof(first), "%" PRIu64, seg.records.front().seq);
      snprintf(last, sizeof(last), "%" PRIu64, seg.records.back().seq);
    }
    printf("%-24s %12" PRIu64 " %9" PRIu64 " %9zu %10" PRIu64 " %12" PRIu64 " %20s %20s %12" PRIu64 " %8" PRIu64 "\n",
           name, seg.size, seg.done, seg.records.size(), seg.events, seg.bytes, first, last, seg.damaged, seg.refused);
    if (seg.unread)
      printf("%-24s cannot be read from offset %" PRIu64 ": the %" PRIu64 " bytes after it are not counted above\n", "",
             seg.scanned, seg.size - seg.scanned);
    damaged += seg.damaged;
  }
  ws_spool_stats_s st = ws_spool_stats(&s);
  printf("total: %" PRIu64 " segments, %" PRIu64 " bytes on disk, %" PRIu64 " records (%" PRIu64 " events, %" PRIu64
         " bytes) waiting, %" PRIu64 " damaged bytes, %" PRIu64 " values refused\n",
         st.segments, s.file_bytes, st.records, st.events, st.bytes, damaged, s.refused);
  if (s.refused > 0)
    printf("refused: %" PRIu64 " values whose checksums hold but which break the spool's rules (each said on standard "
           "error): their batches are not counted as waiting\n",
           s.refused);
  return 0;
}

// A batch is events back to back; each starts with {"time": right after
// the '}' that ends the one before, which no string inside an event can
// hold unescaped.
void print_events(std::string_view batch) {
  constexpr std::string_view seam = "}{\"time\": ";
  for (size_t at; (at = batch.find(seam)) != std::string_view::npos; batch.remove_prefix(at + 1)) {
    fwrite(batch.data(), 1, at + 1, stdout);
    fputc('\n', stdout);
  }
  if (!batch.empty()) {
    fwrite(batch.data(), 1, batch.size(), stdout);
    fputc('\n', stdout);
  }
}

int dump(ws_spool_s &s) {
  int status = 0;
  for (ws_spool_segment_s &seg : s.segments) {
    char name[WS_SPOOL_NAME_MAX];
    ws_spool_segment_name(seg.name_seq, name);
    if (seg.unread) {
      fprintf(stderr, "vorlan-spool: %s cannot be read from offset %" PRIu64 ": its records from there are left out\n",
              name, seg.scanned);
      status = 1;
    }
    for (const ws_spool_entry_s &e : seg.records) {
      ws_spool_record_s r;
      const char *why = nullptr;
      int rc = ws_spool_read(&s, seg, e, r, &why);
      if (rc != 0) {
        if (rc > 0)
          fprintf(stderr, "vorlan-spool: %s: record %" PRIu64 " at offset %" PRIu64 " is damaged (%s): left out\n", name,
                  e.seq, e.offset, why);
        else
          fprintf(stderr, "vorlan-spool: %s: record %" PRIu64 " at offset %" PRIu64 " cannot be read\n", name, e.seq,
                  e.offset);
        status = 1;
        continue;
      }
      // What is done of a record is not waiting (the part fits it: the scan checked).
      size_t done = 0;
      for (size_t i = 0; i < s.progress.parts; ++i)
        if (s.progress.part[i].seq == r.seq && s.progress.part[i].bytes < r.len)
          done = static_cast<size_t>(s.progress.part[i].bytes);
      print_events({r.data + done, r.len - done});
      free(r.data);
    }
  }
  if (long pid = lock_holder(s.dir))
    fprintf(stderr, "vorlan-spool: spool %s is in use by process %ld: it may have changed while it was read\n", s.dir,
            pid);
  return fflush(stdout) == 0 ? status : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return usage(stdout);
  if (argc != 3 || (strcmp(argv[1], "list") != 0 && strcmp(argv[1], "dump") != 0)) return usage(stderr);
  spool_ptr_t s(ws_spool_inspect(argv[2]));
  if (!s) return 1;
  return strcmp(argv[1], "list") == 0 ? list(*s) : dump(*s);
}
