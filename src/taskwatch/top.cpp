// TopCPU and TopMemory: of the processes the filters let through, the N
// that used the most CPU time since the last read and the N with the
// largest resident memory. The scan (scan.cpp) offers every such process in
// its selecting pass; this unit remembers each one's CPU ticks for the next
// read and keeps the best N of each kind; the scan then samples their union.
//
// Nothing here allocates per process: the tables of CPU times are sized at
// configuration and double only while the host has more processes than
// they hold, and the two selections are arrays of N entries sized at
// configuration. Calls libc and the daemon's log only.

#include "taskwatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace taskwatch {

namespace {

// Slots of each CPU table at configuration: 1,536 processes before the
// first doubling. A power of two, filled to three quarters at most.
constexpr size_t PM_CPU_SLOTS_INITIAL = 2048;

// One process's CPU ticks (user + system) as a read saw them. A process is
// its pid and start time: a pid that a newcomer took is a process of its own.
struct pm_cpu_s {
  uint64_t starttime;
  uint64_t ticks;
  uint32_t pid;
  uint32_t read;  // the read that wrote it; a slot of another read is free
};

struct pm_cpu_table_s {
  pm_cpu_s *slots = nullptr;
  size_t cap = 0;  // a power of two
  size_t used = 0;  // slots of this table's read
};

// An entry of a selection: a min-heap on (key, pid), so that its top is the
// least of the best N and a newcomer replaces it when it does better.
struct pm_rank_s {
  uint64_t key;  // ticks since the last read, or resident pages
  uint64_t starttime;
  uint32_t pid;
};

struct pm_selection_s {
  pm_rank_s *heap = nullptr;
  size_t cap = 0, len = 0;
};

// The CPU times of this read and of the one before, in two tables used by
// turns (as failures.cpp keeps its failures): a read fills its table from
// empty, so that a probe ends at the first slot of another read; the table
// of the read before answers how many ticks a process had then.
pm_cpu_table_s pm_cpu[2];
uint32_t pm_cpu_read = 2;  // the tables hold 0, which is never the read before
bool pm_cpu_grow_failed = false;  // said once
pm_selection_s pm_by_cpu, pm_by_memory;
pm_pick_s *pm_picks = nullptr;
size_t pm_picks_cap = 0, pm_picks_len = 0;

size_t cpu_slot(uint32_t pid, uint64_t starttime, size_t cap) noexcept {
  uint64_t h = (pid * 0x9E3779B97F4A7C15ull) ^ (starttime * 0xC2B2AE3D27D4EB4Full);
  return static_cast<size_t>(h ^ (h >> 29)) & (cap - 1);
}

// The slot of (pid, starttime) in the table of read `read`, or the free
// slot where it would go.
pm_cpu_s &find_cpu(pm_cpu_table_s &t, uint32_t pid, uint64_t starttime, uint32_t read) noexcept {
  for (size_t i = cpu_slot(pid, starttime, t.cap);; i = (i + 1) & (t.cap - 1)) {
    pm_cpu_s &s = t.slots[i];
    if (s.read != read || (s.pid == pid && s.starttime == starttime)) return s;
  }
}

// Doubles this read's table, keeping what the read wrote so far. Only while
// the host has more processes than the table holds.
bool grow_cpu_table(pm_cpu_table_s &t) noexcept {
  size_t cap = t.cap * 2;
  auto *slots = static_cast<pm_cpu_s *>(calloc(cap, sizeof(pm_cpu_s)));
  if (slots == nullptr) return false;
  pm_cpu_table_s bigger{slots, cap, t.used};
  for (size_t i = 0; i < t.cap; ++i)
    if (t.slots[i].read == pm_cpu_read) find_cpu(bigger, t.slots[i].pid, t.slots[i].starttime, pm_cpu_read) = t.slots[i];
  free(t.slots);
  t = bigger;
  return true;
}

bool ranks_below(const pm_rank_s &a, const pm_rank_s &b) noexcept {
  return a.key < b.key || (a.key == b.key && a.pid > b.pid);  // ties go to the lower pid
}

void sift_down(pm_selection_s &s, size_t i) noexcept {
  for (;;) {
    size_t least = i, l = 2 * i + 1, r = l + 1;
    if (l < s.len && ranks_below(s.heap[l], s.heap[least])) least = l;
    if (r < s.len && ranks_below(s.heap[r], s.heap[least])) least = r;
    if (least == i) return;
    std::swap(s.heap[i], s.heap[least]);
    i = least;
  }
}

void offer(pm_selection_s &s, const pm_rank_s &r) noexcept {
  if (s.cap == 0 || r.key == 0) return;  // a process that used nothing is not among the busiest
  if (s.len < s.cap) {
    size_t i = s.len++;
    s.heap[i] = r;
    while (i > 0 && ranks_below(s.heap[i], s.heap[(i - 1) / 2])) {
      std::swap(s.heap[i], s.heap[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  } else if (ranks_below(s.heap[0], r)) {
    s.heap[0] = r;
    sift_down(s, 0);
  }
}

bool resize_selection(pm_selection_s &s, size_t n) noexcept {
  if (s.cap == n) return true;
  free(s.heap);
  s = {};
  if (n == 0) return true;
  s.heap = static_cast<pm_rank_s *>(calloc(n, sizeof(pm_rank_s)));
  if (s.heap == nullptr) return false;
  s.cap = n;
  return true;
}

void free_cpu_tables() noexcept {
  for (auto &t : pm_cpu) {
    free(t.slots);
    t = {};
  }
}

}  // namespace

int pm_top_configure() noexcept {
  bool ok = resize_selection(pm_by_cpu, static_cast<size_t>(top_cpu)) &&
            resize_selection(pm_by_memory, static_cast<size_t>(top_memory));
  size_t picks = static_cast<size_t>(top_cpu) + static_cast<size_t>(top_memory);
  if (ok && picks != pm_picks_cap) {
    free(pm_picks);
    pm_picks = picks > 0 ? static_cast<pm_pick_s *>(calloc(picks, sizeof(pm_pick_s))) : nullptr;
    pm_picks_cap = pm_picks != nullptr ? picks : 0;
    ok = pm_picks_cap == picks;
  }
  if (ok && top_cpu > 0 && pm_cpu[0].slots == nullptr) {
    for (auto &t : pm_cpu) {
      t.slots = static_cast<pm_cpu_s *>(calloc(PM_CPU_SLOTS_INITIAL, sizeof(pm_cpu_s)));
      t.cap = t.slots != nullptr ? PM_CPU_SLOTS_INITIAL : 0;
      ok = ok && t.slots != nullptr;
    }
  } else if (top_cpu == 0) {
    free_cpu_tables();
  }
  if (!ok) {
    plugin_log(LOG_ERR, "taskwatch plugin: TopCPU and TopMemory failed: no memory for their tables");
    top_cpu = top_memory = 0;
    pm_top_reset();
    return -1;
  }
  return 0;
}

void pm_top_reset() noexcept {
  free_cpu_tables();
  resize_selection(pm_by_cpu, 0);
  resize_selection(pm_by_memory, 0);
  free(pm_picks);
  pm_picks = nullptr;
  pm_picks_cap = pm_picks_len = 0;
  pm_cpu_read += 2;  // neither table holds this read's number nor the one before
  pm_cpu_grow_failed = false;
}

bool pm_top_on() noexcept { return top_cpu > 0 || top_memory > 0; }

void pm_top_begin_read() noexcept {
  ++pm_cpu_read;
  pm_cpu[pm_cpu_read % 2].used = 0;
  pm_by_cpu.len = pm_by_memory.len = 0;
  pm_picks_len = 0;
}

// A process first seen in this read is taken to have used its whole CPU
// time since it started: for one that started since the last read that is
// exact, and a newcomer that is busy at once (a compiler of a build) is
// what an operator looks for. At the first read every process is new, so
// that read ranks them by their CPU time over their lives.
void pm_top_offer(uint32_t pid, uint64_t starttime, uint64_t ticks, uint64_t rss_pages) noexcept {
  if (pm_by_cpu.cap > 0) {
    uint64_t used = ticks;
    pm_cpu_table_s &before = pm_cpu[(pm_cpu_read - 1) % 2];
    const pm_cpu_s &was = find_cpu(before, pid, starttime, pm_cpu_read - 1);
    if (was.read == pm_cpu_read - 1) used = ticks >= was.ticks ? ticks - was.ticks : 0;
    offer(pm_by_cpu, {used, starttime, pid});

    pm_cpu_table_s &now = pm_cpu[pm_cpu_read % 2];
    if (now.used + 1 > now.cap / 4 * 3 && !grow_cpu_table(now)) {
      if (!pm_cpu_grow_failed)
        plugin_log(LOG_ERR, "taskwatch plugin: TopCPU cannot remember every process: no memory to grow its table; "
                            "processes beyond it count as new at the next read");
      pm_cpu_grow_failed = true;
    } else {
      pm_cpu_s &slot = find_cpu(now, pid, starttime, pm_cpu_read);
      if (slot.read != pm_cpu_read) ++now.used;  // a pid listed twice in one read is kept once
      slot = {starttime, ticks, pid, pm_cpu_read};
    }
  }
  offer(pm_by_memory, {rss_pages, starttime, pid});
}

size_t pm_top_picks(const pm_pick_s **picks) noexcept {
  pm_picks_len = 0;
  for (const pm_selection_s *s : {&pm_by_cpu, &pm_by_memory})
    for (size_t i = 0; i < s->len; ++i) pm_picks[pm_picks_len++] = {s->heap[i].starttime, s->heap[i].pid};
  std::sort(pm_picks, pm_picks + pm_picks_len, [](const pm_pick_s &a, const pm_pick_s &b) {
    return a.pid != b.pid ? a.pid < b.pid : a.starttime < b.starttime;
  });
  // A process among the busiest by CPU and by memory is sampled once.
  pm_picks_len = static_cast<size_t>(
      std::unique(pm_picks, pm_picks + pm_picks_len,
                  [](const pm_pick_s &a, const pm_pick_s &b) { return a.pid == b.pid && a.starttime == b.starttime; }) -
      pm_picks);
  *picks = pm_picks;
  return pm_picks_len;
}

}  // namespace taskwatch
