#include "drops.h"

#include <regex>
#include <sstream>

namespace soak {

namespace {

const std::string REFUSED = "refused by the collector";

// " (the queue is full: 20; the spool cannot be written: No space left on
// device: 312)" without its parentheses: each reason's count is after its
// last ": ". What the list leaves out of `total` (a summary names its
// first few reasons only) is counted as not named.
void add_reasons(std::map<std::string, long> &out, const std::string &list, long total) {
  long named = 0;
  std::string rest = list;
  while (!rest.empty()) {
    size_t end = rest.find("; ");
    std::string item = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 2);
    size_t colon = item.rfind(": ");
    if (colon == std::string::npos) continue;
    long n = std::stol(item.substr(colon + 2));
    out[item.substr(0, colon)] += n;
    named += n;
  }
  if (total > named) out["not named in the line"] += total - named;
}

}  // namespace

std::map<std::string, long> dropped_by_reason(const std::string &log) {
  // With several blocks each line names its block after "plugin".
  // write_vorlan, delivery: the first drop of a reason, said at once.
  static const std::regex first(R"(write_vorlan plugin(?: \(block [^)]*\))?: (.+): ([0-9]+) events dropped; further drops are counted once a minute)");
  // The rest in a summary: at the end of an outage, at shutdown, or once a
  // minute (three forms, one phrase).
  static const std::regex closing(R"(write_vorlan plugin(?: \(block [^)]*\))?: ([0-9]+) events were dropped (during the outage|before shutdown)(?: \((.*)\))?$)");
  static const std::regex summary(R"(([0-9]+) events dropped in the last [0-9]+ s(?: \(([^)]*)\))?)");
  // A single event the collector refused, named (up to ten a minute; the
  // rest go into the summaries under REFUSED).
  static const std::regex refused(R"(write_vorlan plugin(?: \(block [^)]*\))?: collector at \S+ refused an event (of [0-9]+ bytes as too large \(HTTP 413\)|with HTTP [0-9]+), dropped: )");
  // A stop without a spool.
  static const std::regex lost(R"(write_vorlan plugin(?: \(block [^)]*\))?: ([0-9]+) events buffered at shutdown could not be sent and are lost)");
  // The daemon's own: value lists its write threads never took, and those
  // its cache refused as older than the last one of the same name (one
  // line each; the numbered values have one data source).
  static const std::regex daemon(R"(plugin: ([0-9]+) value lists? left after shutting down the write threads)");
  static const std::regex too_old(R"(uc_update: Value too old: name = )");

  std::map<std::string, long> out;
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, first)) {
      out[m[1]] += std::stol(m[2]);
    } else if (std::regex_search(line, m, closing)) {
      add_reasons(out, m[3], std::stol(m[1]));
    } else if (std::regex_search(line, m, summary)) {
      add_reasons(out, m[2], std::stol(m[1]));
    } else if (std::regex_search(line, m, refused)) {
      out[REFUSED] += 1;
    } else if (std::regex_search(line, m, lost)) {
      out["lost at shutdown"] += std::stol(m[1]);
    } else if (std::regex_search(line, m, daemon)) {
      out["left in the daemon's write queue at shutdown"] += std::stol(m[1]);
    } else if (std::regex_search(line, m, too_old)) {
      out["older than the daemon's cache"] += 1;
    }
  }
  for (auto it = out.begin(); it != out.end();) it = it->second == 0 ? out.erase(it) : std::next(it);
  return out;
}

long dropped_total(const std::map<std::string, long> &by_reason) {
  long total = 0;
  for (const auto &[why, n] : by_reason) total += n;
  return total;
}

}  // namespace soak
