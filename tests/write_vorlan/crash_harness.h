// A crash-point harness for code that keeps files durable, after SQLite's
// crash tests and ALICE: the test program defines the file system calls
// (open, pwrite, pwritev, write, fdatasync, fsync, ftruncate, rename,
// unlink, mkdir and their *at forms; close and pread too, uncounted), so
// that the units linked into it call these first. Under a chosen root
// directory each counted call is numbered and written to a journal, with
// what it changed; a forked child can be stopped at the k-th call, before
// it or half way through a write. From the journal the parent rebuilds
// what a power cut could leave (per file, what was written since its last
// fsync or fdatasync is lost, torn or zeroed; a create, rename or unlink
// since the last fsync of its directory may be undone), and the ledger
// that the driver wrote beside the calls says what each batch's fate was
// when the stop came. Nothing here knows the spool's interface: the driver
// (the test program) says what it did, the check reads batches back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

// ---- in the child: the interposer ----

// Starts counting and journaling the calls under `root` (an absolute path,
// no trailing slash) into the file `journal`; stops the process (_exit
// with STOPPED) at call `stop_at` (0: never), half way through it when
// `tear` and it writes.
constexpr int STOPPED = 77;
void start(const std::string &root, const std::string &journal, long stop_at, bool tear);
// The driver's step, named in every call it makes: "append #12".
void step(const char *what, long n);
// Faults the driver asks for, each once: the next write to a file whose
// name ends in `suffix` stops half way (and, with `then_eio`, the write
// after it fails with EIO); the next fsync or fdatasync of such a file
// fails with EIO.
void fail_next_write(const char *suffix, bool then_eio = true);
void fail_next_sync(const char *suffix);

// The ledger: what the driver did to a batch and what the call returned.
enum note_e : int {
  APPEND_BEGIN,  // the batch is being appended
  APPEND_OK,  // the append returned 0
  APPEND_FAIL,  // it returned an error: nothing of it is in the spool, the caller keeps it
  SYNC_OK,  // every batch appended before is durable
  SYNC_FAIL,  // the batches appended since the last good sync went back to the caller
  DROPPED,  // the append that just returned reported this batch dropped (the limit)
  LEFT_WHILE_HELD,  // a batch the caller holds (took) left the spool (not counted: the caller sends it)
  PIECE_BEGIN,  // x bytes (y events) of the batch are being marked done
  PIECE_OK,  // that returned 0: they are done, durably
  PIECE_FAIL,  // that returned an error
  DONE_BEGIN,  // the batch is being marked done (delivered), in any order
  DONE_OK,  // that returned 0
  DONE_FAIL,  // that returned an error (what it wrote may have reached the disk, or not)
};
void note(note_e what, long id = -1, uint64_t x = 0, uint64_t y = 0);

// ---- in the parent ----

struct call_s {  // one counted call, for the report
  long n;
  std::string fn, file, step;
  uint64_t off, len;
  bool writes;  // a write that can be torn
};
std::string describe(const call_s &c);  // "call 17 (pwritev 00..01.seg, 60 bytes at 120) in append #3"

// One file system state a stop can leave.
struct state_s {
  std::string name;  // "process stop", "power cut: ..."
  std::string dir;  // where it was made: <dir>/<the driver's subdirectory> as the driver left it
};

// What a journal says: the calls made, the ledger, and the model of the
// files (the process's view and the disk's).
class journal_s {
 public:
  explicit journal_s(const std::string &path);
  const std::vector<call_s> &calls() const { return calls_; }
  // Each power-cut variant, made under `base` (emptied first).
  std::vector<state_s> power_cuts(const std::string &base) const;
  // The process's view of the files, for comparison with the real ones.
  std::map<std::string, std::string> process_view() const;

  // The fate of each batch when the journal ends.
  struct fates_s {
    std::set<long> appended;  // every batch an append began for
    std::set<long> must;  // durable and neither delivered nor dropped: must come back
    std::set<long> forbidden;  // done (that returned 0) or dropped: must not come back
    long done_pending = -1;  // the batch whose done had not returned: may come back, or not
    // Of a batch partly done: bytes and events (PIECE_OK), and the part
    // being saved when the journal ends (its id -1 when none).
    std::map<long, std::pair<uint64_t, uint64_t>> parts;
    long piece_pending = -1;
    std::pair<uint64_t, uint64_t> piece_pending_part;
    // An append had not returned: the limit may have dropped the oldest
    // batches, to be counted once it returned.
    bool append_pending = false;
  };
  const fates_s &fates() const { return fates_; }

 private:
  struct op_s {
    bool trunc;
    uint64_t off;  // trunc: the new length
    std::string data;
  };
  struct node_s {
    bool dir = false;
    std::string cur, durable;
    std::vector<op_s> pending;  // since the last sync
    std::map<std::string, int> ents, ents_durable;
  };
  int lookup(const std::string &rel) const;
  int parent_of(const std::string &rel, std::string &base) const;
  void materialize(const std::string &dir, int node, bool names_durable,
                   const std::function<std::string(const node_s &)> &data) const;

  std::vector<call_s> calls_;
  std::vector<node_s> nodes_;  // 0: the root
  fates_s fates_;
};

// Every regular file under `dir`, by path relative to it, with its bytes.
std::map<std::string, std::string> read_tree(const std::string &dir);
// Removes a tree.
void remove_tree(const std::string &dir);

// ---- faults outside the sweep: reads ----

// Reads (pread) of the file `name` (its last path component) that touch
// [from, to) fail with EIO, `times` times (-1: always); counts the preads
// of that file, failing or not.
void fail_reads(const std::string &name, uint64_t from, uint64_t to, int times);
void clear_read_faults();
long reads_of(const std::string &name);
// Opens of the file `name` fail with `err`, `times` times (-1: always).
void fail_opens(const std::string &name, int err, int times);

}  // namespace crash
