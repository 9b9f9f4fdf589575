// The events a daemon's log says were dropped, by reason: the one place
// that knows the lines in which write_vorlan (and the daemon itself) say
// that events went, so that a change of those lines changes only this.
#pragma once

#include <map>
#include <string>

namespace soak {

// Reasons as the lines name them ("the queue is full", "the spool is
// full", "the spool cannot be written: No space left on device", ...),
// plus "refused by the collector" for single events refused with 400 or
// 413, "lost at shutdown" for what a stop without a spool could not send,
// "left in the daemon's write queue at shutdown" and "older than the
// daemon's cache" for value lists the daemon itself dropped, and "not
// named in the line" for the part of a summary's total that its list of
// reasons leaves out. Every event is counted once: each drop is said in
// exactly one line.
std::map<std::string, long> dropped_by_reason(const std::string &log);

// The sum of all reasons.
long dropped_total(const std::map<std::string, long> &by_reason);

}  // namespace soak
