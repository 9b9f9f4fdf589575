// The collector's bounded memory of what it took, for the page: every series
// (host, plug-in, metric name and dimensions) with its points of the last
// minutes. Calls nothing of the collector.
//
// It keeps at most `series` series (the one updated longest ago goes first)
// and `points` points per series (the oldest go first), and counts what it
// drops. Readers ask for what changed after a cursor.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace collector {

constexpr size_t HISTORY_KEY_MAX = 4096;  // host, names and dimensions of one series, as text
constexpr size_t HISTORY_REMOVED_MAX = 4096;  // removals remembered for readers that lag behind

struct history_limits_s {
  size_t series = 1000;
  size_t points = 1000;  // per series
  double window = 900;  // seconds: points older than this (by their own time) go
};
using history_limits_t = history_limits_s;

// What the store holds and what it could not keep.
struct history_counts_s {
  uint64_t events = 0;  // offered
  uint64_t series = 0, points = 0;  // held now
  uint64_t points_dropped = 0;  // pushed out by the cap on points of a series
  uint64_t series_dropped = 0;  // pushed out, with their points, by the cap on series
  uint64_t too_old = 0;  // older than the window when they arrived
  uint64_t too_long = 0;  // of series described in more than HISTORY_KEY_MAX bytes
};
using history_counts_t = history_counts_s;

class history_s {
 public:
  // `run` tells this store from that of an earlier run of the program.
  history_s(history_limits_t limits, uint64_t run) : limits_(limits), run_(run) {}

  // Records accepted events (as parse_events returns them); `now` is the
  // wall clock in seconds since the epoch.
  void add(const std::vector<nlohmann::ordered_json> &events, double now);

  // Everything that changed after cursor `since` of run `run`, as JSON text:
  //   {"run": R, "cursor": C, "reset": bool, "now": T, "window": W,
  //    "limits": {"series": S, "points": P}, "counts": {...history_counts_t},
  //    "series": [{"id", "host", "plugin", "metric", "dims"}, ...],
  //    "removed": [id, ...], "points": [[id, time, value, time, value, ...], ...]}
  // "series" describes the series that are new to the reader, "points" holds
  // each series' new points in the order they arrived. With "reset" the
  // reader forgets what it had and takes this as the whole store (cursor 0,
  // a cursor of another run, or one older than the removals remembered).
  std::string changes(uint64_t run, uint64_t since, double now);

  history_counts_t counts();

 private:
  struct point_s {
    double time, value;
    uint64_t seq;
  };
  struct series_s {
    std::string key;
    uint64_t id = 0, created = 0, updated = 0;  // sequence numbers
    std::string info;  // its description for readers, as JSON text
    std::deque<point_s> points;  // in the order they arrived
  };
  using lru_t = std::list<series_s>;  // least recently updated first

  void add_one(const nlohmann::ordered_json &event, double cutoff);
  void remove(lru_t::iterator it);
  void prune(double now);

  history_limits_t limits_;
  uint64_t run_;
  std::mutex mu_;
  lru_t lru_;
  std::unordered_map<std::string, lru_t::iterator> index_;
  uint64_t seq_ = 0;  // one step per point added and per series removed
  uint64_t next_id_ = 1;
  std::deque<std::pair<uint64_t, uint64_t>> removed_;  // (seq, id), oldest first
  uint64_t removed_floor_ = 0;  // the newest seq forgotten from removed_
  double pruned_at_ = 0;
  history_counts_t counts_;
};
using history_t = history_s;

}  // namespace collector
