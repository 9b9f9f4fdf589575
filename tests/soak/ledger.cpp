#include "ledger.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "drops.h"

namespace soak {

namespace {

struct run_tally_s {
  long last_kept = 0;  // the newest value of the run that arrived
  long said = 0;  // drops its log said
};

}  // namespace

ledger_s make_ledger(const std::vector<handed_s> &handed, const std::vector<copy_s> &copies,
                     const std::set<long> &refused, const std::vector<run_s> &runs, long waiting) {
  ledger_s l;
  l.waiting = waiting;
  const long n = static_cast<long>(handed.size());
  std::vector<std::vector<const copy_s *>> of(static_cast<size_t>(std::max(n, 1L)));
  long strangers = 0;
  for (const copy_s &c : copies) {
    if (c.value > 0 && c.value < n) of[static_cast<size_t>(c.value)].push_back(&c);
    else ++strangers;
  }
  if (strangers != 0) l.problems.push_back(std::to_string(strangers) + " copies of values that were never sent arrived");

  std::vector<run_tally_s> tally(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    tally[r].said = dropped_total(runs[r].dropped);
    for (const auto &[why, count] : runs[r].dropped) l.dropped[why] += count;
    l.dropped_said += tally[r].said;
  }
  auto run_ok = [&](int r) { return r >= 0 && static_cast<size_t>(r) < runs.size(); };

  // Deliveries, and duplicates: a copy after the first is allowed when the
  // first came from a run a kill ended, before it (its answer was cut off).
  std::map<int, std::map<long, long>> repeated_requests;  // killed run -> its request -> values that came again
  for (long v = 1; v < n; ++v) {
    const handed_s &h = handed[static_cast<size_t>(v)];
    auto &cs = of[static_cast<size_t>(v)];
    if (!h.acked) {
      if (h.unsure) {
        ++l.unsure;
        if (!cs.empty()) ++l.unsure_delivered;
      }
      continue;
    }
    ++l.handed;
    if (cs.empty()) {
      ++l.missing;
      if (refused.count(v)) ++l.refused_seen;
      continue;
    }
    if (run_ok(h.run)) tally[static_cast<size_t>(h.run)].last_kept = std::max(tally[static_cast<size_t>(h.run)].last_kept, v);
    if (cs.size() == 1) {
      ++l.delivered_once;
      continue;
    }
    ++l.delivered_more;
    std::sort(cs.begin(), cs.end(), [](const copy_s *a, const copy_s *b) {
      return a->run != b->run ? a->run < b->run : a->request < b->request;
    });
    bool other = false;
    for (size_t i = 1; i < cs.size(); ++i) {
      const copy_s *a = cs[i - 1], *b = cs[i];
      if (a->run < b->run && run_ok(a->run) && runs[static_cast<size_t>(a->run)].killed)
        ++repeated_requests[a->run][a->request];
      else
        other = true;
    }
    if (other) {
      ++l.repeated_other;
      if (l.other_duplicates.size() < 10) l.other_duplicates.push_back(v);
    }
  }

  // Kills: what the run handed over and never delivered. The batches go
  // out in order, so what is newer than the run's last value that arrived
  // was still in memory at the kill (or dropped just before it).
  std::map<int, kill_s> kills;
  for (size_t r = 0; r < runs.size(); ++r)
    if (runs[r].killed) kills[static_cast<int>(r)].run = static_cast<int>(r);
  for (long v = 1; v < n; ++v) {
    const handed_s &h = handed[static_cast<size_t>(v)];
    if (!h.acked || !of[static_cast<size_t>(v)].empty() || !kills.count(h.run)) continue;
    kill_s &k = kills[h.run];
    const run_s &run = runs[static_cast<size_t>(h.run)];
    ++k.missing;
    if (refused.count(v) || v < tally[static_cast<size_t>(h.run)].last_kept) continue;
    ++k.tail;
    double age = run.end - h.at;
    if (run.spool && age > run.allowance) {
      ++k.older;
      continue;
    }
    k.newest = k.allowed == 0 ? age : std::min(k.newest, age);
    k.oldest = k.allowed == 0 ? age : std::max(k.oldest, age);
    ++k.allowed;
  }
  for (auto &[r, k] : kills) {
    const run_s &run = runs[static_cast<size_t>(r)];
    if (run.own_dropped >= 0) k.own_only = std::max(0L, run.own_dropped - tally[static_cast<size_t>(r)].said);
    long allowed_request = -1;  // the newest request of the run whose values came again: the one in flight
    for (const auto &[request, values] : repeated_requests[r]) allowed_request = std::max(allowed_request, request);
    for (const auto &[request, values] : repeated_requests[r]) {
      (request == allowed_request ? k.repeated : k.repeated_beyond) += values;
      ++k.requests_repeated;
    }
    l.candidates += k.allowed;
    l.own_only += k.own_only;
    l.repeated_at_kills += k.repeated;
    l.repeated_beyond += k.repeated_beyond;
    if (k.repeated_beyond != 0)
      l.problems.push_back("the kill that ended run " + std::to_string(r + 1) + " brought " +
                           std::to_string(k.requests_repeated) + " requests again (one is allowed): " +
                           std::to_string(k.repeated_beyond) + " values beyond the rule");
    l.kills.push_back(k);
  }

  long x = l.missing - l.dropped_said - l.own_only - l.waiting;
  l.lost_at_kills = std::clamp(x, 0L, l.candidates);
  l.difference = x - l.lost_at_kills;
  std::ostringstream why;
  if (l.difference > 0) {
    why << l.difference << " values were lost that no drop counts and no kill allows (" << l.missing << " missing, "
        << l.dropped_said << " dropped as the logs say, " << l.own_only << " counted by the own values only, "
        << l.candidates << " allowed at kills, " << l.waiting << " waiting in the spool)";
    l.problems.push_back(why.str());
  } else if (l.difference < 0) {
    why << "the counts of drops exceed the missing values by " << -l.difference
        << ": a drop counted twice, or counted and delivered all the same (" << l.missing << " missing, "
        << l.dropped_said << " dropped as the logs say, " << l.own_only << " counted by the own values only)";
    l.problems.push_back(why.str());
  }
  if (l.repeated_other != 0) {
    std::string first;
    for (long v : l.other_duplicates) first += " " + std::to_string(v);
    l.problems.push_back(std::to_string(l.repeated_other) +
                         " values arrived more than once where no kill allows it (first:" + first + ")");
  }
  if (l.waiting != 0) l.problems.push_back(std::to_string(l.waiting) + " events still wait in the spool after the last run");
  return l;
}

void print_ledger(std::ostream &out, const ledger_s &l) {
  char line[256];
  auto row = [&](const char *what, long n) {
    snprintf(line, sizeof(line), "  %-66s %10ld\n", what, n);
    out << line;
  };
  out << "ledger of the numbered values\n";
  row("handed over (the daemon answered the PUTVAL)", l.handed);
  row("delivered once", l.delivered_once);
  row("delivered more than once", l.delivered_more);
  row("    of which the batch in flight at a SIGKILL (one per kill)", l.repeated_at_kills);
  row("    of which further batches at a SIGKILL (beyond the rule)", l.repeated_beyond);
  row("    of which any other (must be 0)", l.repeated_other);
  row("dropped and counted in the log", l.dropped_said);
  for (const auto &[why, n] : l.dropped) {
    std::string label = "    " + why;
    row(label.c_str(), n);
  }
  row("dropped, counted by the own values before a SIGKILL, not yet logged", l.own_only);
  row("lost at a SIGKILL (in memory at the kill, within the rule)", l.lost_at_kills);
  row("still waiting in the spool at the end", l.waiting);
  row("difference (must be 0)", l.difference);
  out << "  (missing: " << l.missing << "; single events the collectors refused and never took: " << l.refused_seen
      << "; sends cut off by a kill: " << l.unsure << ", of which delivered: " << l.unsure_delivered << ")\n";
  if (!l.kills.empty()) {
    out << "SIGKILLs: values of the run never delivered; the tail newer than its last delivered value, and how\n"
           "long before the kill the allowed part of it was handed over\n";
    snprintf(line, sizeof(line), "  %4s %8s %6s %8s %15s %7s %9s %9s %8s %9s\n", "run", "missing", "tail", "allowed",
             "handed s before", "older", "own only", "repeated", "beyond", "requests");
    out << line;
    for (const kill_s &k : l.kills) {
      char ages[32] = "-";
      if (k.allowed != 0) snprintf(ages, sizeof(ages), "%.1f - %.1f", k.newest, k.oldest);
      snprintf(line, sizeof(line), "  %4d %8ld %6ld %8ld %15s %7ld %9ld %9ld %8ld %9ld\n", k.run + 1, k.missing, k.tail,
               k.allowed, ages, k.older, k.own_only, k.repeated, k.repeated_beyond, k.requests_repeated);
      out << line;
    }
  }
}

}  // namespace soak
