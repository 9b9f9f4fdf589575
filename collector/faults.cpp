// The told faults (see faults.h): one block each, its state above its entry,
// and the table in the order a request meets them. Calls the capacity's
// bucket; nothing of the servers: the intake carries out a verdict.
#include "faults.h"

#include "capacity.h"
#include "note.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace collector {
namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;
using std::chrono::milliseconds, std::chrono::seconds;

constexpr long SLOW_MS_MAX = 600000;

// What the faults were told, but the capacity (whose bucket has a lock of
// its own), is guarded by mu. Requests held by a fault wait on cv, which a
// reset, a refusal of connections and the collector's stop notify.
std::mutex mu;
std::condition_variable cv;
bool stopping = false;

// A whole non-negative number from the query; -1 when absent or bad.
long query_number(const fault_params_t &query, const char *name) {
  auto it = query.lower_bound(name);  // the first of its values, as cpp-httplib takes it
  if (it == query.end() || it->first != name) return -1;
  const std::string &v = it->second;
  char *end = nullptr;
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  return v.empty() || *end != '\0' || errno != 0 || n < 0 ? -1 : n;
}

std::optional<std::string> query_text(const fault_params_t &query, const char *name) {
  auto it = query.lower_bound(name);
  if (it == query.end() || it->first != name) return std::nullopt;
  return it->second;
}

// The reset of a fault whose state is `told` alone.
template <auto &told>
void clear_told() {
  std::lock_guard lock(mu);
  told = {};
}

// refuse: the HTTP listener closed for T seconds, so that connections are
// refused. The control interface closes it at once; the intake opens it
// again once this no longer says closed. It ends a hang: held requests
// would keep the listener from closing.
time_point refuse_until{};
extern time_point hang_until;

const fault_t REFUSE_FAULT = {
    .name = "refuse",
    .help = {{"seconds=T", "close the HTTP listener for T\nseconds: connections are refused"}},
    .stage = fault_stage_e::listener,
    .set = [](const fault_params_t &query) -> std::string {
      long secs = query_number(query, "seconds");
      if (secs <= 0) return "want seconds=T (T > 0)";
      std::lock_guard lock(mu);
      refuse_until = clock_type::now() + seconds(secs);
      hang_until = {};
      cv.notify_all();
      note("refusing connections for %ld s", secs);
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::lock_guard lock(mu);
      return {.deed = clock_type::now() < refuse_until ? fault_deed_e::closed : fault_deed_e::none};
    },
    .reset = clear_told<refuse_until>,
};

// slow: each request of a while held a moment, then checked as usual.
struct slow_told_s {
  milliseconds by{0};  // how long each request is held
  time_point until{};
} slow_told;

const fault_t SLOW_FAULT = {
    .name = "slow",
    .help = {{"ms=D&seconds=T", "hold every event request of the",
              "next T seconds D ms before it is checked and answered as usual"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      long delay = query_number(query, "ms"), secs = query_number(query, "seconds");
      if (delay <= 0 || delay > SLOW_MS_MAX || secs <= 0) return "want ms=D (1..600000) and seconds=T (T > 0)";
      std::lock_guard lock(mu);
      slow_told = {milliseconds(delay), clock_type::now() + seconds(secs)};
      note("told to hold every request %ld ms for %ld s", delay, secs);
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::unique_lock lock(mu);
      if (clock_type::now() >= slow_told.until) return {};
      auto until = clock_type::now() + slow_told.by;
      while (!stopping && clock_type::now() < until) cv.wait_until(lock, until);
      return {.deed = fault_deed_e::held, .count = &stats_s::slowed};
    },
    .reset = clear_told<slow_told>,
};

// hang: each request of a while held without an answer until the while is
// over, then answered 503 (a sender that gave up has gone by then).
time_point hang_until{};

void wait_hang_over() {
  std::unique_lock lock(mu);
  while (!stopping && clock_type::now() < hang_until) cv.wait_until(lock, hang_until);
}

const fault_t HANG_FAULT = {
    .name = "hang",
    .help = {{"seconds=T", "hold every event request that",
              "arrives in the next T seconds without an answer until they are over\n"
              "(then answer 503 to whoever is still there)"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      long secs = query_number(query, "seconds");
      if (secs <= 0) return "want seconds=T (T > 0)";
      std::lock_guard lock(mu);
      hang_until = clock_type::now() + seconds(secs);
      note("told to hang for %ld s", secs);
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::lock_guard lock(mu);
      if (clock_type::now() >= hang_until) return {};
      return {.deed = fault_deed_e::answer,
              .count = &stats_s::hung,
              .status = 503,
              .text = "The collector was told to hang",
              .code = 9,
              .close = true,
              .wait = wait_hang_over,
              .logged = -1,
              .why = "hung"};
    },
    .reset = clear_told<hang_until>,
};

// cut: the connection of the next N requests, or of each for a while,
// closed at once with a reset (SO_LINGER 0) and without an answer, as a
// failing proxy or a crashing collector would.
struct cut_told_s {
  uint64_t count = 0;  // requests left in count mode
  time_point until{};  // end of window mode
} cut_told;

const fault_t CUT_FAULT = {
    .name = "cut",
    .help = {{"count=N", "close the connection of the next\nN event requests with a reset\nand no answer (events dropped)"},
             {"seconds=T", "... of every one for T seconds"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      long count = query_number(query, "count"), secs = query_number(query, "seconds");
      if ((count < 0) == (secs < 0) || count == 0 || secs == 0) return "want either count=N or seconds=T (N, T > 0)";
      std::lock_guard lock(mu);
      cut_told = {count > 0 ? static_cast<uint64_t>(count) : 0,
                  secs > 0 ? clock_type::now() + seconds(secs) : time_point{}};
      if (count > 0) note("told to cut the connections of the next %ld requests", count);
      else note("told to cut every connection for %ld s", secs);
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::lock_guard lock(mu);
      if (cut_told.count > 0) --cut_told.count;
      else if (clock_type::now() >= cut_told.until) return {};
      return {.deed = fault_deed_e::cut,
              .count = &stats_s::cut,
              .status = 503,  // answered instead when the connection is not found
              .text = "The collector was told to cut the connection",
              .code = 9,
              .logged = 0,
              .why = "cut as told"};
    },
    .reset = clear_told<cut_told>,
};

// answer: a status, and maybe a Retry-After, for the next N requests or
// for each of a while, in place of their checks.
struct answer_told_s {
  int status = 0;  // 0: none
  uint64_t count = 0;  // requests left in count mode
  time_point until{};  // end of window mode
  std::optional<std::string> retry_after;  // sent with the told status
} answer_told;

const fault_t ANSWER_FAULT = {
    .name = "answer",
    .help = {{"status=S&count=N", "answer status S to the next N\nevent requests (events dropped)"},
             {"status=S&seconds=T", "... to every one for T seconds",
              "add &retry_after=V to send V, as given, as the Retry-After header"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      long status = query_number(query, "status"), count = query_number(query, "count"),
           secs = query_number(query, "seconds");
      if (status < 100 || status > 599 || (count < 0) == (secs < 0) || count == 0 || secs == 0)
        return "want status=100..599 and either count=N or seconds=T (N, T > 0)";
      std::optional<std::string> retry_after = query_text(query, "retry_after");
      // The library would drop a header holding CR or LF without a word.
      for (unsigned char c : retry_after.value_or(""))
        if ((c < ' ' && c != '\t') || c == 0x7F)
          return "retry_after must not hold control characters: it is sent as a header";
      std::lock_guard lock(mu);
      answer_told = {static_cast<int>(status), count > 0 ? static_cast<uint64_t>(count) : 0,
                     clock_type::now() + seconds(secs > 0 ? secs : 0), retry_after};
      const char *with = retry_after ? " with Retry-After" : "";
      if (count > 0) note("told to answer %ld%s to the next %ld requests", status, with, count);
      else note("told to answer %ld%s for %ld s", status, with, secs);
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::lock_guard lock(mu);
      if (answer_told.status == 0) return {};
      fault_verdict_t told{.deed = fault_deed_e::answer,
                           .count = &stats_s::answered,
                           .status = answer_told.status,
                           .text = "The collector was told to answer this status",
                           .code = 9,
                           .retry_after = answer_told.retry_after,
                           .why = "answered as told"};
      if (answer_told.count > 0) {
        if (--answer_told.count == 0) answer_told.status = 0;
        return told;
      }
      if (clock_type::now() < answer_told.until) return told;
      answer_told.status = 0;
      return {};
    },
    .reset = clear_told<answer_told>,
};

// token: every request answered 401, as for a wrong token, until lifted.
bool token_refused = false;

const fault_t TOKEN_FAULT = {
    .name = "token",
    .help = {{"refuse=1", "answer 401 to every request, as", "for a wrong token, until refuse=0"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      std::string refuse = query_text(query, "refuse").value_or("");
      if (refuse != "0" && refuse != "1") return "want refuse=1 (answer 401) or refuse=0";
      std::lock_guard lock(mu);
      token_refused = refuse == "1";
      note(token_refused ? "told to refuse the token" : "taking the token again");
      return {};
    },
    .act = [](const fault_request_s &) -> fault_verdict_t {
      std::lock_guard lock(mu);
      if (!token_refused) return {};
      return {.deed = fault_deed_e::answer,
              .count = &stats_s::token_refused,
              .status = 401,
              .text = "Invalid authorization",
              .code = 3,
              .why = "token refused as told"};
    },
    .reset = clear_told<token_refused>,
};

// limit: every body above N bytes, inflated, answered 413, until lifted.
size_t limit_bytes = 0;  // 0: no limit

const fault_t LIMIT_FAULT = {
    .name = "limit",
    .help = {{"bytes=N", "answer 413 to every body above N", "bytes (inflated size), until bytes=0"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      long bytes = query_number(query, "bytes");
      if (bytes < 0) return "want bytes=N (N >= 0; 0 lifts the limit)";
      std::lock_guard lock(mu);
      limit_bytes = static_cast<size_t>(bytes);
      if (bytes > 0) note("told to answer 413 to bodies above %ld bytes", bytes);
      else note("no body size limit");
      return {};
    },
    .act = [](const fault_request_s &request) -> fault_verdict_t {
      size_t limit = 0;
      {
        std::lock_guard lock(mu);
        limit = limit_bytes;
      }
      if (limit == 0 || request.body.size() <= limit) return {};
      return {.deed = fault_deed_e::answer,
              .count = &stats_s::too_large,
              .status = 413,
              .text = "The collector was told to take bodies of at most " + std::to_string(limit) +
                      " bytes; this one has " + std::to_string(request.body.size()),
              .code = 9,
              .why = "too large as told"};
    },
    .reset = clear_told<limit_bytes>,
};

// reject: every body holding a text, inflated, answered 400, until lifted.
std::string reject_text;  // empty: none

const fault_t REJECT_FAULT = {
    .name = "reject",
    .help = {{"text=T", "answer 400 to every body holding", "T (inflated), until text= (empty)"}},
    .stage = fault_stage_e::body,
    .set = [](const fault_params_t &query) -> std::string {
      std::optional<std::string> text = query_text(query, "text");
      if (!text) return "want text=T (empty lifts it)";
      std::lock_guard lock(mu);
      reject_text = *text;
      if (!reject_text.empty()) note("told to answer 400 to bodies holding \"%s\"", reject_text.c_str());
      else note("rejecting no text");
      return {};
    },
    .act = [](const fault_request_s &request) -> fault_verdict_t {
      std::string text;  // copied: the body is searched outside the lock
      {
        std::lock_guard lock(mu);
        text = reject_text;
      }
      if (text.empty() || request.body.find(text) == std::string_view::npos) return {};
      return {.deed = fault_deed_e::answer,
              .count = &stats_s::rejected_text,
              .status = 400,
              .text = "The collector was told to reject bodies holding \"" + text + "\"",
              .code = 9,
              .why = "rejected as told"};
    },
    .reset = clear_told<reject_text>,
};

// capacity: at most N events a second (capacity.h); it needs their count,
// so it meets a request once its events are read, and datagrams too. A
// request beyond it gets 503 with the seconds until the bucket's debt is
// paid; a datagram has no answer: it is discarded.
capacity_t capacity;
uint64_t capacity_started = 0;  // --capacity: what a reset goes back to

const fault_t CAPACITY_FAULT = {
    .name = "capacity",
    .help = {{"events_per_s=N", "take at most N events a second",
              "as --capacity does (0: no limit), until changed; a new capacity\nstarts with a full bucket"}},
    .stage = fault_stage_e::events,
    .set = [](const fault_params_t &query) -> std::string {
      long rate = query_number(query, "events_per_s");
      if (rate < 0 || static_cast<uint64_t>(rate) > CAPACITY_MAX)
        return "want events_per_s=N (0.." + std::to_string(CAPACITY_MAX) + "; 0 lifts the limit)";
      capacity.set(static_cast<uint64_t>(rate), clock_type::now());
      if (rate > 0) note("told to take at most %ld events a second", rate);
      else note("no capacity limit");
      return {};
    },
    .act = [](const fault_request_s &request) -> fault_verdict_t {
      capacity_t::verdict_s verdict = capacity.take(request.events, clock_type::now());
      if (verdict.taken) return {};
      std::string retry = std::to_string(verdict.retry_after), rate = std::to_string(verdict.rate);
      if (request.datagram) {
        if (verdict.first_refusal)
          note("over capacity (%s events a second): discarding datagrams while the debt lasts", rate.c_str());
        return {.deed = fault_deed_e::drop,
                .count = &stats_s::over_capacity_datagrams,
                .count_events = &stats_s::over_capacity_events};
      }
      if (verdict.first_refusal)
        note("over capacity (%s events a second): 503 for %s, and for the next requests while the debt lasts",
             rate.c_str(), request.peer);
      return {.deed = fault_deed_e::answer,
              .count = &stats_s::over_capacity,
              .count_events = &stats_s::over_capacity_events,
              .status = 503,
              .text = "The collector takes at most " + rate + " events a second: retry after " + retry + " s",
              .code = 9,
              .retry_after = retry,
              .why = "over capacity: " + std::to_string(request.events) + " events refused at " + rate +
                     " events a second; retry after " + retry + " s"};
    },
    .reset = [] { capacity.set(capacity_started, clock_type::now()); },
};

// In the order a request meets them; the help lists them so too.
const fault_t *const FAULTS[] = {&REFUSE_FAULT, &SLOW_FAULT,  &HANG_FAULT,   &CUT_FAULT,     &ANSWER_FAULT,
                                 &TOKEN_FAULT,  &LIMIT_FAULT, &REJECT_FAULT, &CAPACITY_FAULT};

}  // namespace

std::span<const fault_t *const> fault_table() { return FAULTS; }

void fault_start(uint64_t rate) {
  capacity_started = rate;
  capacity.set(rate, clock_type::now());
}

bool fault_listener_closed() {
  for (const fault_t *fault : FAULTS)
    if (fault->stage == fault_stage_e::listener && fault->act({}).deed == fault_deed_e::closed) return true;
  return false;
}

uint64_t fault_capacity() { return capacity.rate(); }

void fault_reset() {
  for (const fault_t *fault : FAULTS) fault->reset();
  std::lock_guard lock(mu);
  cv.notify_all();
}

void fault_stop() {
  std::lock_guard lock(mu);
  stopping = true;
  cv.notify_all();
}

}  // namespace collector
