// The soak's ledger: where every numbered value went. Pure accounting over
// what the soak recorded (each value the daemon acknowledged, each copy the
// collectors took, each daemon run and how it ended), so that it can be
// tested on histories made by hand.
//
// The promise it checks: every value handed to the daemon is delivered
// once, or counted once as dropped (in the log, or, at a SIGKILL, in the
// plug-in's own values before the log line was due); a SIGKILL may lose
// what was only in memory (with a spool: what was handed over within
// `allowance` seconds of the kill) and may send one batch again, whose
// answer it cut off. Nothing else is lost and nothing else arrives twice.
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
};

// One daemon run.
struct run_s {
  bool killed = false;  // ended by SIGKILL
  bool spool = false;  // SpoolDirectory set
  double end = 0;  // soak seconds of the signal
  double allowance = 0;  // with a spool: a kill may lose values handed over this many seconds before it
  std::map<std::string, long> dropped;  // said in the run's log, by reason
  long own_dropped = -1;  // the plug-in's own drop counters at their last report; -1 when none came
};

// What one kill cost.
struct kill_s {
  int run = 0;
  long missing = 0;  // values of the run never delivered (drops included)
  long tail = 0;  // of them, newer than every value of the run that arrived: in memory at the kill
  long allowed = 0;  // of the tail, within the rule (with a spool: handed over within the allowance)
  double newest = 0, oldest = 0;  // seconds before the kill that the allowed ones were handed over
  long older = 0;  // tail values older than the allowance (must be counted drops)
  long own_only = 0;  // drops the own values counted that no log line said
  long repeated = 0;  // values the batch in flight at the kill brought twice
  long repeated_beyond = 0;  // values brought twice by further requests of the run
  long requests_repeated = 0;  // requests of the run whose values came again
};

struct ledger_s {
  long handed = 0;  // acknowledged by the daemon
  long unsure = 0, unsure_delivered = 0;  // sends a kill cut off, and those that arrived
  long delivered_once = 0, delivered_more = 0;
  long repeated_at_kills = 0, repeated_beyond = 0, repeated_other = 0;  // values
  std::map<std::string, long> dropped;  // said in the logs
  long dropped_said = 0;
  long own_only = 0;  // counted by the own values only, at kills
  long refused_seen = 0;  // single events the collectors refused that never arrived
  long missing = 0;
  long candidates = 0;  // the tails at kills that the rule allows to be lost
  long lost_at_kills = 0;
  long waiting = 0;  // still in the spool at the end
  long difference = 0;  // handed - delivered - dropped - own only - lost - waiting, beyond what kills allow
  std::vector<kill_s> kills;
  std::vector<long> other_duplicates;  // the first few values
  std::vector<std::string> problems;
};

ledger_s make_ledger(const std::vector<handed_s> &handed, const std::vector<copy_s> &copies,
                     const std::set<long> &refused, const std::vector<run_s> &runs, long waiting);

void print_ledger(std::ostream &out, const ledger_s &l);

}  // namespace soak
