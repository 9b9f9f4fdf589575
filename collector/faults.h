// The faults that tests tell the collector to show, one entry of a table
// each (name, arguments, state, what it does to a request, help). Calls the
// capacity's bucket; the intake asks it, the control interface tells it.
//
// A new fault is one entry in faults.cpp (its state beside it) and its
// place in the table: the control interface routes POST /control/NAME to
// its `set` and resets it with the others, --help lists its usages, and the
// intake meets it at its stage, in the table's order.
#pragma once

#include "stats.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// Where a fault meets the collector's work, in the order a request meets
// them.
enum class fault_stage_e {
  listener,  // the HTTP listener, closed while the fault lasts
  body,  // a request whose body was read (and inflated), before its events are read
  events,  // a request or a datagram whose events were read: it knows their count
};

// What a fault does to one request or datagram.
enum class fault_deed_e {
  none,  // nothing: the checks go on
  held,  // a wait, done by the fault; counted, then the checks go on
  answer,  // answered as the verdict says; its events are dropped
  cut,  // its connection closed with a reset and no answer; its events are dropped
  drop,  // a datagram discarded
  closed,  // the listener stays closed
};

struct fault_verdict_s {
  fault_deed_e deed = fault_deed_e::none;
  count_t count = nullptr;  // counted under it, and under "rejected" unless held
  count_t count_events = nullptr;  // a count that adds the request's events
  int status = 0;  // the answer: its status, and {"text", "code"} as its body
  std::string text{};
  int code = 0;
  std::optional<std::string> retry_after{};  // sent as Retry-After
  bool close = false;  // sent with "Connection: close"
  void (*wait)() = nullptr;  // the request is held until this returns, then answered
  std::optional<int> logged{};  // its status in the request log when not the answer's
  std::string why{};  // its error in the request log
};
using fault_verdict_t = fault_verdict_s;

// What a fault sees of a request or a datagram.
struct fault_request_s {
  std::string_view body;  // inflated
  size_t events = 0;  // from the events stage on
  const char *peer = "";  // the client's address, for diagnostics
  bool datagram = false;
};

// The query of a control request, as cpp-httplib holds it (httplib::Params).
using fault_params_t = std::multimap<std::string, std::string>;

// One usage in --help: "POST /control/NAME?QUERY", `text` beside it (its
// lines in one column), `more` under it (indented less).
struct fault_help_s {
  const char *query;
  const char *text;
  const char *more = "";
};

struct fault_s {
  const char *name;  // POST /control/NAME
  std::vector<fault_help_s> help;
  fault_stage_e stage;
  // Takes the control request's arguments: empty when told, else why they
  // are refused (and nothing changed).
  std::string (*set)(const fault_params_t &query);
  fault_verdict_t (*act)(const fault_request_s &request);
  void (*reset)();  // back to as the collector started
};
using fault_t = fault_s;

// The table, in the order a request meets the faults (and --help lists
// them): at each stage the first that answers ends its checks.
std::span<const fault_t *const> fault_table();

// Sets the capacity that --capacity gives, which a reset goes back to.
void fault_start(uint64_t capacity);
// True while a fault of the listener stage keeps the HTTP listener closed.
bool fault_listener_closed();
// The capacity in force, in events a second (0: no limit).
uint64_t fault_capacity();
// Ends every fault now (POST /control/reset); held requests go on.
void fault_reset();
// The collector stops: held requests go on at once, and none is held again.
void fault_stop();

}  // namespace collector
