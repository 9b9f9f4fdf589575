#include "ledger.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "drops.h"

namespace soak {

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

  auto run_ok = [&](int r) { return r >= 0 && static_cast<size_t>(r) < runs.size(); };
  l.runs.resize(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    run_tally_s &t = l.runs[r];
    t.run = static_cast<int>(r);
    t.killed = runs[r].killed;
    t.said = dropped_total(runs[r].dropped);
    if (t.killed && runs[r].own_dropped >= 0) t.own_only = std::max(0L, runs[r].own_dropped - t.said);
    for (const auto &[why, count] : runs[r].dropped) l.dropped[why] += count;
    l.dropped_said += t.said;
  }

  // Deliveries, and duplicates: a copy after the first is allowed when the
  // first came from a run a kill ended, before it (its answer was cut off),
  // or when the collector answered the first only after the sender had
  // given up on it (no sender can tell that from a batch that was not taken).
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
    } else if (cs.size() == 1) {
      ++l.delivered_once;
    } else {
      ++l.delivered_more;
      std::sort(cs.begin(), cs.end(), [](const copy_s *a, const copy_s *b) {
        return a->run != b->run ? a->run < b->run : a->request < b->request;
      });
      bool other = false, late = false;
      for (size_t i = 1; i < cs.size(); ++i) {
        const copy_s *a = cs[i - 1], *b = cs[i];
        if (a->run < b->run && run_ok(a->run) && runs[static_cast<size_t>(a->run)].killed)
          ++repeated_requests[a->run][a->request];
        else if (a->late)
          late = true;
        else
          other = true;
      }
      if (other) {
        ++l.repeated_other;
        if (l.other_duplicates.size() < 10) l.other_duplicates.push_back(v);
      } else if (late) {
        ++l.repeated_late;
      }
    }

    // What its run did with it: delivered, left in the spool, or gone.
    if (!run_ok(h.run)) continue;
    const run_s &run = runs[static_cast<size_t>(h.run)];
    run_tally_s &t = l.runs[static_cast<size_t>(h.run)];
    ++t.handed;
    if (std::any_of(cs.begin(), cs.end(), [&](const copy_s *c) { return c->run == h.run; })) {
      ++t.delivered;
    } else if (run.spooled_after.count(v)) {
      ++t.spooled;
    } else {
      ++t.gone;
      if (refused.count(v)) ++t.refused_gone;
      // Memory alone held it at the kill; with a spool only what came
      // within the allowance may be there. A refused event is a drop.
      double age = run.end - h.at;
      if (run.killed && !refused.count(v) && (!run.spool || age <= run.allowance)) {
        t.newest = t.allowed == 0 ? age : std::min(t.newest, age);
        t.oldest = t.allowed == 0 ? age : std::max(t.oldest, age);
        ++t.allowed;
      }
    }
  }

  for (run_tally_s &t : l.runs) {
    // A kill may come before the count of the last refusals is seen (they
    // are summed up once a minute, the own values come four times a
    // second): the collectors' own logs show them.
    if (t.killed) {
      const run_s &run = runs[static_cast<size_t>(t.run)];
      auto said = run.dropped.find("refused by the collector");
      long counted = std::max(said == run.dropped.end() ? 0L : said->second, run.own_refused);
      t.own_only += std::max(0L, t.refused_gone - counted);
    }
    l.own_only += t.own_only;
    // The newest requests of the run whose values came again, as many as it
    // may have had in flight, are those in flight at the kill.
    const run_s &run = runs[static_cast<size_t>(t.run)];
    long allowed = std::max(1L, run.in_flight), k = 0;
    const auto &again = repeated_requests[t.run];
    for (auto it = again.rbegin(); it != again.rend(); ++it, ++k) {
      (k < allowed ? t.repeated : t.repeated_beyond) += it->second;
      ++t.requests_repeated;
    }
    l.candidates += t.allowed;
    l.repeated_at_kills += t.repeated;
    l.repeated_beyond += t.repeated_beyond;
    std::string name = "run " + std::to_string(t.run + 1);
    if (t.repeated_beyond != 0)
      l.problems.push_back("the kill that ended " + name + " brought " + std::to_string(t.requests_repeated) +
                           " requests again (" + std::to_string(std::max(1L, run.in_flight)) +
                           " may have been in flight): " + std::to_string(t.repeated_beyond) + " values beyond the rule");
    // Drops said by a run may be of older values from the spool: the
    // bound is loose, never wrong.
    t.beyond = std::max(0L, t.gone - t.allowed - t.said - t.own_only);
    if (t.beyond != 0)
      l.problems.push_back(name + " lost " + std::to_string(t.beyond) + " of its values that it neither delivered, " +
                           "nor left in the spool, nor counted as dropped" +
                           (t.killed ? ", and that were not just handed over at its kill" : "") + " (gone " +
                           std::to_string(t.gone) + ", counted " + std::to_string(t.said + t.own_only) +
                           (t.killed ? ", allowed at the kill " + std::to_string(t.allowed) : "") + ")");
  }

  // What no count explains is lost at the kills, up to what they allow,
  // less what runs lost beyond their own counts and kills.
  long x = l.missing - l.dropped_said - l.own_only - l.waiting, beyond = 0;
  for (const run_tally_s &t : l.runs) beyond += t.beyond;
  l.lost_at_kills = std::clamp(x - beyond, 0L, l.candidates);
  l.difference = x - l.lost_at_kills;
  std::ostringstream why;
  if (l.difference > 0) {
    why << l.difference << " values were lost that no drop counts and no kill allows (" << l.missing << " missing, "
        << l.dropped_said << " dropped as the logs say, " << l.own_only << " not yet logged at kills, "
        << l.candidates << " allowed at kills, " << l.waiting << " waiting in the spool)";
    l.problems.push_back(why.str());
  } else if (l.difference < 0) {
    why << "the counts of drops exceed the missing values by " << -l.difference
        << ": a drop counted twice, or counted and delivered all the same (" << l.missing << " missing, "
        << l.dropped_said << " dropped as the logs say, " << l.own_only << " not yet logged at kills)";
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
  row("    of which the requests in flight at a SIGKILL (each may come again)", l.repeated_at_kills);
  row("    of which further batches at a SIGKILL (beyond the rule)", l.repeated_beyond);
  row("    of which answered after the sender's time-out, sent again", l.repeated_late);
  row("    of which any other (must be 0)", l.repeated_other);
  row("dropped and counted in the log", l.dropped_said);
  for (const auto &[why, n] : l.dropped) {
    std::string label = "    " + why;
    row(label.c_str(), n);
  }
  row("dropped before a SIGKILL, not yet logged (own values, refusals)", l.own_only);
  row("lost at a SIGKILL (in memory at the kill, within the rule)", l.lost_at_kills);
  row("still waiting in the spool at the end", l.waiting);
  row("difference (must be 0)", l.difference);
  out << "  (missing: " << l.missing << "; single events the collectors refused and never took: " << l.refused_seen
      << "; sends cut off by a kill: " << l.unsure << ", of which delivered: " << l.unsure_delivered << ")\n";
  out << "per run: the values it took, delivered itself, left in the spool, or gone (dropped or lost); the drops it\n"
         "counted; at a kill, what memory alone held within the rule, and the batches it sent again\n";
  snprintf(line, sizeof(line), "  %4s %-7s %7s %9s %7s %6s %7s %8s %7s %14s %9s %6s %13s\n", "run", "end", "handed",
           "delivered", "spooled", "gone", "counted", "own only", "allowed", "s before kill", "uncounted", "resent",
           "resent beyond");
  out << line;
  for (const run_tally_s &t : l.runs) {
    char ages[32] = "-";
    if (t.allowed != 0) snprintf(ages, sizeof(ages), "%.1f - %.1f", t.newest, t.oldest);
    snprintf(line, sizeof(line), "  %4d %-7s %7ld %9ld %7ld %6ld %7ld %8ld %7ld %14s %9ld %6ld %13ld\n", t.run + 1,
             t.killed ? "SIGKILL" : "stop", t.handed, t.delivered, t.spooled, t.gone, t.said, t.own_only, t.allowed,
             ages, t.beyond, t.repeated, t.repeated_beyond);
    out << line;
  }
}

}  // namespace soak
