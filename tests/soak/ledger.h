// The soak's ledger: where every numbered value went. Pure accounting over
// what the soak recorded (each value the daemon acknowledged, each copy the
// collectors took, each daemon run and how it ended), so that it can be
// tested on histories made by hand.
//
// The promise it checks: every value handed to the daemon is delivered
// once, or counted once as dropped (in the log, or, at a SIGKILL, in the
// plug-in's own values before the log line was due); a SIGKILL may lose
// what was only in memory (with a spool: what was handed over within
// `allowance` seconds of the kill) and may send again the batches of each
// request in flight at it, whose answers it cut off (at most `in_flight`
// requests). Nothing else is lost and nothing else arrives twice.
//
// Each run is checked on its own, too: a value it took that it neither
// delivered nor left in the spool (what the spool holds after the run is
// known) was dropped by that run, or lost at its kill; no run may lose
// more than its own counts and its kill allow.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace soak {

// A value the feeder sent, indexed by its number (1, 2, ...).
struct handed_s {
  double at = 0;  // soak seconds when the daemon answered (or the send failed)
  int run = -1;  // the daemon run it was sent to
  bool acked = false;  // the daemon answered 0: handed over
  bool unsure = false;  // a kill cut the exchange: maybe handed over
};

// One copy of a value that a collector took (answered 200).
struct copy_s {
  long value = 0;
  int run = -1;  // the daemon run that sent it
  long request = 0;  // the request that carried it, unique across collectors
  bool late = false;  // answered more than Timeout after the collector took the request: the sender gave up
};

// One daemon run.
struct run_s {
  bool killed = false;  // ended by SIGKILL
  bool spool = false;  // SpoolDirectory set
  double end = 0;  // soak seconds of the signal
  double allowance = 0;  // with a spool: a kill may lose values handed over this many seconds before it
  long in_flight = 1;  // requests the run may have had in flight at once (MaxInFlight for each collector)
  std::map<std::string, long> dropped;  // said in the run's log, by reason
  long own_dropped = -1;  // the plug-in's own drop counters at their last report; -1 when none came
  long own_refused = -1;  // of them, the events refused by the collector
  std::set<long> spooled_after;  // the values waiting in the spool once the run was over
};

// What one run did with the values it took.
struct run_tally_s {
  int run = 0;
  bool killed = false;
  long handed = 0;
  long delivered = 0;  // by the run itself
  long spooled = 0;  // left in the spool for a later run
  long gone = 0;  // neither: dropped, or lost at the kill
  long said = 0;  // drops its log said (of its own values or of older ones from the spool)
  long own_only = 0;  // at a kill: drops counted but not yet said (own values, or refusals the collectors logged)
  long refused_gone = 0;  // gone values that a collector refused standing alone
  long allowed = 0;  // at a kill: gone values that memory alone held, handed over within the allowance
  double newest = 0, oldest = 0;  // seconds before the kill that the allowed ones were handed over
  long beyond = 0;  // gone values that no count and no kill explain
  long repeated = 0;  // at a kill: values the requests in flight brought twice
  long repeated_beyond = 0;  // at a kill: values brought twice by further requests of the run
  long requests_repeated = 0;  // at a kill: requests of the run whose values came again
};

struct ledger_s {
  long handed = 0;  // acknowledged by the daemon
  long unsure = 0, unsure_delivered = 0;  // sends a kill cut off, and those that arrived
  long delivered_once = 0, delivered_more = 0;
  long repeated_at_kills = 0, repeated_beyond = 0, repeated_late = 0, repeated_other = 0;  // values
  std::map<std::string, long> dropped;  // said in the logs
  long dropped_said = 0;
  long own_only = 0;  // counted but not yet logged at kills
  long refused_seen = 0;  // single events the collectors refused that never arrived
  long missing = 0;
  long candidates = 0;  // what the rule allows the kills to lose
  long lost_at_kills = 0;
  long waiting = 0;  // still in the spool at the end
  long difference = 0;  // handed - delivered - dropped - own only - lost - waiting, beyond what kills allow
  std::vector<run_tally_s> runs;
  std::vector<long> other_duplicates;  // the first few values
  std::vector<std::string> problems;
};

ledger_s make_ledger(const std::vector<handed_s> &handed, const std::vector<copy_s> &copies,
                     const std::set<long> &refused, const std::vector<run_s> &runs, long waiting);

void print_ledger(std::ostream &out, const ledger_s &l);

}  // namespace soak
