// write_vorlan: the spool stopped at every one of its file system calls.
// A driver runs the spool through its life (open, append and sync; batches
// taken several at once and finished out of order, parts of two of them
// marked done, one given back, one appended and held and finished before
// older ones; segments finished before an older record; the limit's drop
// while a batch is taken, a write that fails half way and is cut back, a
// sync that fails and gives its batches back, close and open again) in a
// forked child, which crash_harness.h stops at the k-th call, for every k
// of a clean run: as a process stop (what was written stays; also with the
// write at k torn half way) and as a power cut (six ways a disk can leave
// what was not synced). Then the spool is opened on what is left and must
// keep its promise: it opens; every batch whose append and sync returned
// 0, and that was neither done nor dropped at the limit, comes back whole
// and in order; no done or dropped batch comes back (but the one whose
// done had not returned); a partly done batch comes back with the part
// last marked done; nothing comes back twice, nothing that was never
// appended; a batch appended after the recovery survives the next restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "fake_daemon.h"
#include "write_vorlan/spool.h"

using namespace write_vorlan;

namespace {

constexpr uint64_t SEGMENT = 2048;  // a few records a segment
constexpr uint64_t LIMIT = 3 * SEGMENT + 512;  // the limit drops segments after about a dozen batches
constexpr long FRESH = 100000;  // the batch appended after a recovery
// Under a sanitizer every fork costs ten times as much: that build, which
// looks for memory faults, stops at every third call; the others at each.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long STRIDE = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long STRIDE = 3;
#else
constexpr long STRIDE = 1;
#endif
#else
constexpr long STRIDE = 1;
#endif

// Batch `id`: events that name it, 150 to 850 bytes.
uint64_t events_of(long id) { return 1 + static_cast<uint64_t>(id % 3); }
std::string batch_text(long id) {
  std::string out;
  size_t size = 150 + static_cast<size_t>(id * 397 % 700);
  for (uint64_t e = 0; e < events_of(id); ++e)
    out += "{\"time\": 1700000000.25, \"host\": \"h\", \"event\": \"metric\", \"fields\": {\"metric_name\": \"b" +
           std::to_string(id) + "\", \"_value\": " + std::to_string(e) + ", \"pad\": \"" +
           std::string(e + 1 == events_of(id) && out.size() + 120 < size ? size - out.size() - 120 : 1, 'x') + "\"}}";
  return out;
}
// The bytes of the first `k` events of batch `id`.
uint64_t bytes_of_events(long id, uint64_t k) {
  std::string text = batch_text(id);
  size_t at = 0;
  for (uint64_t e = 0; e < k; ++e) at = text.find("}}", at) + 2;
  return at;
}
// The batch a record holds, or -1 when it is none of them, to the byte.
long id_of(const ws_spool_record_s &r) {
  std::string_view text(r.data, r.len);
  size_t at = text.find("\"metric_name\": \"b");
  if (at == std::string_view::npos) return -1;
  long id = atol(std::string(text.substr(at + 17, 12)).c_str());
  return text == batch_text(id) && r.events == events_of(id) ? id : -1;
}

// ---- the driver: the spool's life through its interface ----

// What the driver found wrong in a run without a stop: the spool broke its
// own promise while it ran (written to a file, as the driver is a child).
std::string complaint_file;
[[noreturn]] void complain(const std::string &what) {
  std::ofstream(complaint_file) << what;
  _exit(1);
}

class driver_s {
 public:
  explicit driver_s(std::string dir) : dir_(std::move(dir)) {}

  void open() {
    crash::step("open", ++opens_);
    s_ = ws_spool_open(dir_.c_str(), LIMIT);
    if (s_ == nullptr) complain("the spool did not open: " + last_log());
    check_count();
  }
  void close() {
    crash::step("close", ++closes_);
    ws_spool_close(s_);
    s_ = nullptr;
  }
  long next_id() { return next_++; }
  size_t waiting() const { return live_.size(); }
  void restart() {
    crash::step("restart", ++opens_);
    ws_spool_close(s_);
    taken_.clear();
    s_ = ws_spool_open(dir_.c_str(), LIMIT);
    if (s_ == nullptr) complain("the spool did not open again: " + last_log());
    check_count();
  }
  void append(long id) {
    crash::step("append", ++appends_);
    crash::note(crash::APPEND_BEGIN, id);
    std::string text = batch_text(id);
    uint64_t before = ws_spool_stats(s_).records;
    ws_spool_loss_s loss;
    uint64_t seq = 0;
    int rc = ws_spool_append(s_, text.data(), text.size(), events_of(id), loss, &seq);
    uint64_t after = ws_spool_stats(s_).records;
    // The limit drops whole segments, oldest first: the first `gone` batches.
    uint64_t gone = before + (rc == 0 ? 1 : 0) - after, counted = 0;
    for (; gone > 0 && !live_.empty(); --gone) {
      long old = live_.front();
      live_.pop_front();
      std::erase(unsynced_, old);
      if (taken_.erase(old) > 0) {
        crash::note(crash::LEFT_WHILE_HELD, old);
        continue;
      }
      crash::note(crash::DROPPED, old);
      counted += events_of(old) - part_[old];  // what is done of it is not lost
    }
    if (rc != 0) {  // the caller keeps it, to write it again
      crash::note(crash::APPEND_FAIL, id);
      memory_.push_back(id);
    } else {
      crash::note(crash::APPEND_OK, id);
      live_.push_back(id);
      unsynced_.push_back(id);
      seq_[id] = seq;
    }
    if (gone != 0 || loss.events != counted)
      complain("append #" + std::to_string(appends_) + " reported " + std::to_string(loss.events) +
               " events lost where the batches that left hold " + std::to_string(counted));
  }
  void sync() {
    crash::step("sync", ++syncs_);
    if (ws_spool_sync(s_) == 0) {
      crash::note(crash::SYNC_OK);
    } else {  // taken back: the caller holds them again
      crash::note(crash::SYNC_FAIL);
      for (long id : unsynced_) {
        std::erase(live_, id);
        taken_.erase(id);
      }
      memory_ = unsynced_;
    }
    unsynced_.clear();
    check_count();
  }
  void append_sync(int n) {
    for (int i = 0; i < n; ++i) {
      append(next_++);
      sync();
    }
  }
  void append_memory() {
    std::vector<long> again;
    again.swap(memory_);
    for (long id : again) append(id);
  }
  // A batch appended and held, as the sender keeps the live batch it
  // writes to the spool while it sends it.
  long append_hold() {
    long id = next_++;
    append(id);
    sync();
    crash::step("hold", ++holds_);
    ws_spool_hold(s_, seq_.at(id));
    taken_.insert(id);
    return id;
  }
  // The oldest batch neither done nor taken, with the part of it done.
  long take() {
    crash::step("take", ++takes_);
    ws_spool_record_s r;
    if (ws_spool_room(s_) == 0) complain("take #" + std::to_string(takes_) + ": no room");
    if (!ws_spool_take(s_, r)) complain("take #" + std::to_string(takes_) + " found nothing: " + last_log());
    long id = id_of(r);
    free(r.data);
    long want = -1;
    for (long l : live_)
      if (taken_.count(l) == 0) {
        want = l;
        break;
      }
    if (id != want)
      complain("take #" + std::to_string(takes_) + " gave batch " + std::to_string(id) + " where " +
               std::to_string(want) + " is the oldest not taken");
    if (r.done_events != part_[id] || r.done_bytes != bytes_of_events(id, part_[id]))
      complain("take #" + std::to_string(takes_) + " gave batch " + std::to_string(id) + " with " +
               std::to_string(r.done_events) + " events done where " + std::to_string(part_[id]) + " were");
    if (r.seq != seq_[id]) complain("take #" + std::to_string(takes_) + ": batch " + std::to_string(id) + " changed its number");
    taken_.insert(id);
    return id;
  }
  // The first `events` events of taken batch `id` are delivered, as pieces are.
  void piece(long id, uint64_t events) {
    crash::step("piece", ++pieces_);
    uint64_t bytes = bytes_of_events(id, events);
    crash::note(crash::PIECE_BEGIN, id, bytes, events);
    if (ws_spool_progress(s_, seq_.at(id), bytes, events) == 0) {
      crash::note(crash::PIECE_OK, id);
      part_[id] = events;
    } else {
      crash::note(crash::PIECE_FAIL, id);
    }
  }
  void done(long id) {
    crash::step("done", ++dones_);
    crash::note(crash::DONE_BEGIN, id);
    if (ws_spool_done(s_, seq_.at(id)) == 0) {
      crash::note(crash::DONE_OK, id);
      std::erase(live_, id);
      taken_.erase(id);
      part_.erase(id);
    } else {  // nothing changed: it stays taken
      crash::note(crash::DONE_FAIL, id);
    }
    check_count();
  }
  void give_back(long id) {
    crash::step("give back", ++gives_);
    ws_spool_give_back(s_, seq_.at(id));
    taken_.erase(id);
  }
  void finish_oldest(int n) {
    for (int i = 0; i < n; ++i) done(take());
  }
  void check_count() {
    uint64_t records = ws_spool_stats(s_).records;
    if (records != live_.size())
      complain("the spool counts " + std::to_string(records) + " batches where " + std::to_string(live_.size()) +
               " wait");
  }
 private:
  static std::string last_log() {
    auto all = fake::messages();
    return all.empty() ? "nothing logged" : all.back();
  }

  std::string dir_;
  ws_spool_s *s_ = nullptr;
  long next_ = 0;
  long opens_ = 0, closes_ = 0, appends_ = 0, syncs_ = 0, takes_ = 0, pieces_ = 0, dones_ = 0, holds_ = 0,
       gives_ = 0;
  std::map<long, uint64_t> seq_;  // of each batch appended
  std::map<long, uint64_t> part_;  // events of a batch marked done
  std::set<long> taken_;
  std::deque<long> live_;  // in the spool and not done, oldest first
  std::vector<long> unsynced_, memory_;
};

// The spool's life: every kind of step, each where it matters.
void life(driver_s &d) {
  d.open();
  d.append_sync(6);  // batches 0-5
  d.finish_oldest(2);
  // Three taken at once and finished out of order, with parts of two.
  long a = d.take(), b = d.take(), c = d.take();
  d.piece(a, 1);
  d.piece(c, 1);
  d.done(b);  // above the mark: a range
  d.give_back(c);  // it goes back with its part
  long held = d.append_hold();  // the live batch, written and held
  d.done(held);  // finished before every older one
  d.piece(a, 2);
  for (int i = 0; i < 3; ++i) d.append(d.next_id());
  d.sync();
  d.restart();  // a and c come back with their parts, b and the held one never
  d.finish_oldest(1);
  // Five taken across segments and finished newest first: the segments
  // after the oldest's go before it does, and a restart keeps them gone.
  std::vector<long> five;
  for (int i = 0; i < 5; ++i) five.push_back(d.take());
  for (int i = 4; i > 0; --i) d.done(five[static_cast<size_t>(i)]);
  d.restart();
  d.finish_oldest(1);
  crash::fail_next_write(".seg");  // stops half way, then EIO: cut back, written again in a new segment
  d.append_sync(1);
  d.append(d.next_id());
  d.append(d.next_id());
  crash::fail_next_sync(".seg");  // both go back to the caller, which writes them again
  d.sync();
  d.append_memory();
  d.sync();
  long oldest = d.take();  // the oldest goes out while the limit drops its segment
  d.append_sync(8);
  d.done(oldest);
  d.restart();
  d.finish_oldest(3);
  d.append_sync(2);
  d.restart();
  d.finish_oldest(static_cast<int>(d.waiting()));
  d.close();
}

// The limit drops a segment while the progress mark cannot be saved.
void drop_without_a_mark(driver_s &d) {
  d.open();
  d.append_sync(11);
  crash::fail_next_write("progress", false);
  d.append_sync(2);  // the first of these drops the oldest segment
  d.restart();
  d.finish_oldest(static_cast<int>(d.waiting()));
  d.close();
}

// ---- the sweep ----

// What the spool gives back from `dir` (the driver's root), against the
// batches' fates; each problem as a sentence.
std::vector<std::string> check_state(const std::string &dir, const crash::journal_s::fates_s &fates) {
  std::vector<std::string> problems;
  fake::reset();
  std::string spool_dir = dir + "/spool";
  ws_spool_s *s = ws_spool_open(spool_dir.c_str(), LIMIT);
  if (s == nullptr) {
    auto errors = fake::messages(LOG_ERR);
    return {"the spool does not open: " + (errors.empty() ? std::string("?") : errors.back())};
  }
  std::vector<long> got;
  ws_spool_record_s r;
  while (ws_spool_take(s, r)) {
    long id = id_of(r);
    if (id < 0) {
      problems.push_back("a record that was never appended comes back: " +
                         std::string(r.data, std::min<size_t>(r.len, 80)));
    } else {
      got.push_back(id);
      auto saved = fates.parts.count(id) != 0 ? fates.parts.at(id) : std::pair<uint64_t, uint64_t>{0, 0};
      std::pair<uint64_t, uint64_t> done{r.done_bytes, r.done_events};
      if (done != saved && !(id == fates.piece_pending && done == fates.piece_pending_part))
        problems.push_back("batch " + std::to_string(id) + " comes back with " + std::to_string(done.second) +
                           " events done where " + std::to_string(saved.second) + " were marked done");
    }
    free(r.data);
    ws_spool_done(s, r.seq);
  }
  if (uint64_t left = ws_spool_stats(s).records; left != 0)
    problems.push_back("delivery stops with " + std::to_string(left) + " batches waiting");
  std::set<long> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    long id = got[i];
    if (!seen.insert(id).second) problems.push_back("batch " + std::to_string(id) + " comes back twice");
    else if (i > 0 && got[i - 1] > id)
      problems.push_back("batch " + std::to_string(id) + " comes back after batch " + std::to_string(got[i - 1]));
    if (fates.forbidden.count(id) != 0 && id != fates.done_pending)
      problems.push_back("batch " + std::to_string(id) + " comes back though it was done or dropped");
    if (fates.appended.count(id) == 0)
      problems.push_back("batch " + std::to_string(id) + " comes back, never appended");
  }
  // While an append runs, the limit may drop the oldest batches: those
  // missing must then be the oldest.
  bool kept_one = false;
  for (long id : fates.must) {
    if (seen.count(id) != 0) {
      kept_one = true;
    } else if (!fates.append_pending || kept_one) {
      problems.push_back("batch " + std::to_string(id) + " is lost (its append and sync returned 0)");
    }
  }
  // The spool goes on: a batch appended now survives the next restart.
  std::string text = batch_text(FRESH);
  ws_spool_loss_s loss;
  if (ws_spool_append(s, text.data(), text.size(), events_of(FRESH), loss) != 0 || ws_spool_sync(s) != 0) {
    problems.push_back("a batch cannot be appended after the recovery");
  } else {
    ws_spool_close(s);
    s = ws_spool_open(spool_dir.c_str(), LIMIT);
    std::vector<long> after;
    while (s != nullptr && ws_spool_take(s, r)) {
      after.push_back(id_of(r));
      free(r.data);
      ws_spool_done(s, r.seq);
    }
    if (after != std::vector<long>{FRESH})
      problems.push_back("the batch appended after the recovery does not come back alone after a restart (" +
                         std::to_string(after.size()) + " batches)");
  }
  ws_spool_close(s);
  return problems;
}

struct sweep_s {
  long calls = 0;
  std::map<std::string, long> by_fn;
  long states = 0;
  std::vector<std::string> process, power;  // failing points
  std::string harness;  // the harness's own faults
  std::string clean;  // what the run without a stop found wrong
};

struct child_end_s {
  int status;  // exit code; 128 + signal
  std::string complaint;
};

using script_t = void (*)(driver_s &);

child_end_s run_child(script_t script, const std::string &work, long stop_at, bool tear) {
  std::string run = work + "/run";
  crash::remove_tree(run);
  ::mkdir(run.c_str(), 0700);
  complaint_file = work + "/complaint";
  unlink(complaint_file.c_str());
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    fake::reset();
    crash::start(run, work + "/journal", stop_at, tear);
    driver_s d(run + "/spool");
    script(d);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  child_end_s end{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}};
  std::ifstream f(complaint_file);
  end.complaint.assign(std::istreambuf_iterator<char>(f), {});
  return end;
}

std::string temp_root() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string tmpl = base + "/wv-crash-XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

sweep_s run_sweep(script_t script) {
  sweep_s out;
  std::string work = temp_root();
  if (work.empty()) {
    out.harness = "no temporary directory";
    return out;
  }
  ws_spool_segment_size = SEGMENT;
  child_end_s clean = run_child(script, work, 0, false);
  crash::journal_s full(work + "/journal");
  if (clean.status != 0)
    out.clean = "the run without a stop ended with " + std::to_string(clean.status) + ": " + clean.complaint;
  if (full.process_view() != crash::read_tree(work + "/run"))
    out.harness = "the model of the files differs from the files after the run without a stop";
  out.calls = static_cast<long>(full.calls().size());
  for (const auto &c : full.calls()) ++out.by_fn[c.fn];
  auto report = [&](std::vector<std::string> &to, const std::string &mode, const crash::call_s &c,
                    const std::vector<std::string> &problems) {
    for (const auto &p : problems) to.push_back(mode + " at " + crash::describe(c) + ": " + p);
  };
  for (const crash::call_s &c : full.calls()) {
    if ((c.n - 1) % STRIDE != 0) continue;
    for (bool tear : {false, true}) {
      if (tear && !c.writes) continue;
      child_end_s end = run_child(script, work, c.n, tear);
      std::string mode = tear ? "process stop, the write torn half way," : "process stop";
      if (end.status != crash::STOPPED) {
        report(out.process, mode, c,
               {"the child did not stop there (exit " + std::to_string(end.status) + "): " + end.complaint});
        continue;
      }
      crash::journal_s j(work + "/journal");
      if (j.calls().size() != static_cast<size_t>(c.n) || j.calls().back().fn != c.fn ||
          j.calls().back().file != c.file)
        report(out.process, mode, c, {"the calls differ from the run without a stop"});
      if (out.harness.empty() && j.process_view() != crash::read_tree(work + "/run"))
        out.harness = "the model of the files differs from the files at " + crash::describe(c);
      ++out.states;
      report(out.process, mode, c, check_state(work + "/run", j.fates()));
      if (tear) continue;
      for (const crash::state_s &st : j.power_cuts(work)) {
        ++out.states;
        report(out.power, st.name, c, check_state(st.dir, j.fates()));
      }
    }
  }
  ws_spool_segment_size = WS_SPOOL_SEGMENT_SIZE;
  crash::remove_tree(work);
  return out;
}

const sweep_s &sweep() {
  static const sweep_s s = run_sweep(life);
  return s;
}

// CRASH_REPORT=FILE writes every failing point there.
void expect_none(const std::vector<std::string> &failures) {
  if (const char *path = getenv("CRASH_REPORT")) {
    std::ofstream f(path, std::ios::app);
    for (const auto &line : failures) f << line << "\n";
  }
  constexpr size_t SHOWN = 25;
  std::string text;
  for (size_t i = 0; i < failures.size() && i < SHOWN; ++i) text += "  " + failures[i] + "\n";
  if (failures.size() > SHOWN) text += "  ... and " + std::to_string(failures.size() - SHOWN) + " more\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing points:\n" << text;
}

TEST(WsSpoolCrash, TheRunWithoutAStopKeepsItsPromises) {
  const sweep_s &s = sweep();
  EXPECT_EQ(s.harness, "");
  EXPECT_EQ(s.clean, "");
  std::string fns;
  for (const auto &[fn, n] : s.by_fn) fns += " " + fn + " " + std::to_string(n);
  printf("crash points: %ld calls (%s), stopped at every %s; %ld states checked\n", s.calls, fns.c_str() + 1,
         STRIDE == 1 ? "one" : "third", s.states);
  EXPECT_GT(s.calls, 100);
}

TEST(WsSpoolCrash, AProcessStopAtEveryCallLosesNothingPromised) { expect_none(sweep().process); }

TEST(WsSpoolCrash, APowerCutAtEveryCallLosesNothingPromised) { expect_none(sweep().power); }

}  // namespace

// The limit drops a segment while the mark past it cannot be saved: the
// deletion must then reach the disk, or a power cut that undoes it brings
// the dropped batches back, counted and sent (84 failing points before).
TEST(WsSpoolCrash, ALimitDropWhoseMarkCannotBeSavedStaysDropped) {
  sweep_s s = run_sweep(drop_without_a_mark);
  EXPECT_EQ(s.harness, "");
  EXPECT_EQ(s.clean, "");
  expect_none(s.process);
  expect_none(s.power);
}
