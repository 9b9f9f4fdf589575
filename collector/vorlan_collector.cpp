// vorlan-collector: a local stand-in for the event collector that
// write_vorlan sends to. It takes HTTP(S) POSTs at /services/collector and
// UDP datagrams, checks the token and the event format strictly, and prints
// every accepted event. Bodies may come gzip-encoded. A control interface
// on loopback lets tests make it answer an error status, hang, answer
// late, reset connections, refuse connections, the token, large bodies or
// bodies holding a text, and reports what it has seen. With a capacity it
// takes at most so many events a second and answers 503 beyond it.
//
// Nobody but the holder of the token may make it read a body: the token
// is checked from the headers first, and a body is then taken within the
// limits of intake.h (on the wire, inflated, and all requests in progress
// together); connection.h bounds the header section of every request.

#include "capacity.h"
#include "connection.h"
#include "events.h"
#include "hosts.h"
#include "intake.h"
#include "page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using clock_type = std::chrono::steady_clock;

constexpr const char *COLLECTOR_PATH = "/services/collector";
constexpr size_t UDP_DATAGRAM_MAX = 65535;
constexpr int UDP_RCVBUF = 8 << 20;  // bursts of full datagrams must not be dropped
constexpr size_t HTTP_THREADS = 32;  // a hung request holds one
constexpr size_t CONTROL_BODY_MAX = 64 << 10;  // control requests carry their arguments in the query
constexpr const char *BUSY_RETRY_AFTER = "1";  // seconds: requests in progress end soon

constexpr const char *HELP = R"(Usage: vorlan-collector --token TOKEN [OPTION]...

A local event collector for the write_vorlan collectd plug-in. It accepts
HTTP POSTs of metric events at /services/collector (and, if asked, UDP
datagrams), checks "Authorization: Vorlan TOKEN", parses every body strictly
as JSON events back to back, and prints each accepted event on standard
output, one line each, at once. A body sent with "Content-Encoding: gzip" is
inflated as it arrives and every check of the body sees it inflated; the
token and the headers are checked before the body is read. Answers: 200 when
accepted, 401 for a missing or wrong token (before any byte of the body is
read), 400 for a body that is not events or not valid gzip, 413 for a body
above --max-body bytes on the wire or --max-inflated inflated, 415 for any
other Content-Encoding, 503 with Retry-After when the bodies in progress
hold --max-memory bytes or when the events pass --capacity, 404 for other
paths; 431 for a header section above --max-header-bytes or --max-headers
fields, 408 for one that takes more than --header-timeout seconds.

Options:
  --token TOKEN        the token requests must carry
  --token-file FILE    read the token from the first line of FILE instead
                       (keeps it out of the process list)
  --listen ADDRESS     IPv4 or IPv6 address to listen on (default 127.0.0.1)
  --port N             HTTP port (default 8088; 0 picks a free one)
  --udp-port N         also take UDP datagrams on port N (0 picks a free one)
  --tls-cert FILE      serve HTTPS with this PEM certificate (chain) ...
  --tls-key FILE       ... and this PEM private key
  --client-ca FILE     with HTTPS, require a client certificate signed by a
                       CA of this PEM file; the request log records its
                       subject ("client_subject")
  --format text|json   text: "time host metric value key=value ..." (default);
                       json: each event as one line of JSON
  --request-log FILE   append one JSON line per HTTP request: time (Unix
                       seconds, when it was answered), method, path,
                       status, whether the token matched, content type,
                       content encoding, body bytes on the wire, event
                       count, bytes between events, error, body (inflated)
  --control-port N     serve the control interface on 127.0.0.1:N (0 picks one)
  --ready-file FILE    once listening, write {"http":P,"udp":P,"control":P,
                       "page":P} to FILE (ports actually bound; null when off)
  --help               show this text

Limits on what clients send (sizes in bytes, or with K, M or G for KiB,
MiB or GiB; a larger batch gets 413, which write_vorlan sends in halves):
  --max-body BYTES     a body on the wire (default 256M): 413 above it, for
                       a Content-Length above it before the body is read
  --max-inflated BYTES a gzip body once inflated (default 256M): 413 above it
  --max-memory BYTES   the bodies of all requests in progress together
                       (default 1G, at least --max-body and --max-inflated):
                       beyond it 503 with Retry-After: 1
  --max-headers N      header fields of a request (default 100, 1..100000)
  --max-header-bytes BYTES  a request's header section: request line,
                       fields, the empty line (default 64K, 1K..16M)
  --header-timeout S   seconds a client has to send its header section,
                       TLS handshake included (default 5, 1..3600)
  These header limits apply to the page and the control interface too.

A collector short of room, for tests and benchmarks of a writer:
  --capacity EVENTS_PER_S  take at most that many events a second, over
                       HTTP and UDP together (default 0: no limit; at most
                       1000000000). A bucket of EVENTS_PER_S events a second
                       holds two seconds of them and starts full. A request
                       is taken while the bucket is not in debt (its level
                       is 0 or more), and its events are then taken from
                       it, into debt if they are more; otherwise it gets
                       503 with "Retry-After: N", N the whole seconds until
                       the debt is paid (at least 1), and its events are
                       not accepted. A datagram beyond it is discarded.

Control interface (for tests; loopback only):
  GET  /control/stats                       counts as JSON: requests,
       accepted_requests, events, http_events, udp_events, datagrams,
       accepted_datagrams, largest_datagram, rejected, unauthorized,
       bad_request, answered, hung, cut, slowed, not_found, token_refused,
       too_large, rejected_text, bad_gzip, unsupported_encoding,
       gzip_requests, bytes_received (body bytes on the wire),
       bytes_decoded (after inflating), headers_too_large (431),
       slow_headers (408), busy (503: no room), held_bytes (the room
       taken by the bodies in progress now), capacity (events a second,
       0: none), over_capacity (503 for it), over_capacity_events (of
       requests and datagrams), over_capacity_datagrams, listening
  POST /control/answer?status=S&count=N     answer status S to the next N
                                            event requests (events dropped)
  POST /control/answer?status=S&seconds=T   ... to every one for T seconds
       add &retry_after=V to send V, as given, as the Retry-After header
  POST /control/hang?seconds=T              hold every event request that
       arrives in the next T seconds without an answer until they are over
       (then answer 503 to whoever is still there)
  POST /control/cut?count=N                 close the connection of the next
                                            N event requests with a reset
                                            and no answer (events dropped)
  POST /control/cut?seconds=T               ... of every one for T seconds
  POST /control/slow?ms=D&seconds=T         hold every event request of the
       next T seconds D ms before it is checked and answered as usual
  POST /control/refuse?seconds=T            close the HTTP listener for T
                                            seconds: connections are refused
  POST /control/token?refuse=1              answer 401 to every request, as
       for a wrong token, until refuse=0
  POST /control/limit?bytes=N               answer 413 to every body above N
       bytes (inflated size), until bytes=0
  POST /control/reject?text=T               answer 400 to every body holding
       T (inflated), until text= (empty)
  POST /control/capacity?events_per_s=N     take at most N events a second
       as --capacity does (0: no limit), until changed; a new capacity
       starts with a full bucket
  POST /control/reset                       end all of the above now (the
       capacity goes back to --capacity)

  The checks of one request, in order: the token in its headers (missing
  or wrong: 401), its Content-Encoding (415), the length it announces
  (413 above --max-body; 503 when there is no room for it), then its body
  as it arrives: on the wire (413), in memory (503), inflated (400 when
  not gzip, 413 above --max-inflated); then slow (a wait only), hang, cut,
  answer, told refusal of the token (401), limit (413), reject (400), the
  events (400), and last the capacity (503 with Retry-After), which
  needs their count. The first that applies answers; refused events are
  dropped. Control requests that carry an Origin header, or a Host that
  is not a loopback name, are refused with 403.

Stops on SIGINT or SIGTERM. Diagnostics go to standard error; the token is
never printed.
)";

struct options_s {
  collector::body_limits_s body;
  size_t memory_max = collector::MEMORY_MAX_DEFAULT;
  collector::connection_limits_s connections;
  std::string listen = "127.0.0.1";
  int port = 8088;
  std::optional<int> udp_port;
  std::optional<int> control_port;
  std::string token;
  std::string tls_cert, tls_key, client_ca;
  bool json_lines = false;
  std::string ready_file, request_log;
  uint64_t capacity = 0;  // events a second; 0: no limit
};

struct stats_s {
  std::atomic<uint64_t> requests{0}, accepted_requests{0}, events{0}, http_events{0}, udp_events{0}, datagrams{0},
      accepted_datagrams{0}, rejected{0}, unauthorized{0}, bad_request{0}, answered{0}, hung{0}, cut{0}, slowed{0},
      not_found{0}, token_refused{0}, too_large{0}, rejected_text{0}, bad_gzip{0}, unsupported_encoding{0},
      gzip_requests{0}, bytes_received{0}, bytes_decoded{0}, headers_too_large{0}, slow_headers{0}, busy{0},
      over_capacity{0}, over_capacity_events{0}, over_capacity_datagrams{0};
  std::atomic<size_t> largest_datagram{0};
};

// What the control interface has asked for, guarded by mu.
struct faults_s {
  std::mutex mu;
  std::condition_variable cv;
  int answer_status = 0;
  uint64_t answer_count = 0;  // requests left in count mode
  clock_type::time_point answer_until{};  // end of window mode
  std::optional<std::string> answer_retry_after;  // sent with the told status
  clock_type::time_point hang_until{};
  uint64_t cut_count = 0;  // requests left to cut in count mode
  clock_type::time_point cut_until{};  // end of cut's window mode
  std::chrono::milliseconds slow_by{0};  // how long each request is held
  clock_type::time_point slow_until{};
  clock_type::time_point refuse_until{};
  bool refuse_token = false;
  size_t limit_bytes = 0;  // 0: no limit
  std::string reject_text;  // empty: none
  bool stopping = false;
};

// A told status for one request; status 0: none, -1: hang, -2: cut.
struct told_answer_s {
  int status = 0;
  std::optional<std::string> retry_after;
};

// The refusals in force when a request is checked, copied under the lock.
struct told_refusals_s {
  bool refuse_token = false;
  size_t limit_bytes = 0;
  std::string reject_text;
};

// One request to the collector endpoint as its checks see it.
struct exchange_s {
  const httplib::Request &req;
  httplib::Response &res;
  const char *auth;  // "ok", "missing" or "wrong"
  std::string encoding;  // Content-Encoding as sent; empty when none
  size_t wire_bytes = 0;  // the body as it arrived
  std::string_view body;  // inflated when it came gzip-encoded; held by its intake
  // Wall clock seconds when the handler took the request (0: not known): an
  // answer long after it may come after the sender gave up.
  double received = 0;
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

options_s opts;
stats_s stats;
std::optional<collector::memory_budget_s> budget;  // of the bodies in progress; set once the options are read
faults_s faults;
collector::capacity_t capacity;  // its own lock: every accepted request passes it
std::mutex out_mu;  // one writer at a time on stdout and the request log
FILE *request_log = nullptr;
bool tls_refused = false;  // the certificate or key was not usable (already reported)

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  fprintf(stderr, "vorlan-collector: %s\n", msg);
}

void print_events(const std::vector<json> &events) {
  collector::page_record(events);
  std::string text;
  for (const auto &ev : events) {
    text += opts.json_lines ? ev.dump(-1, ' ', false, json::error_handler_t::replace) : collector::event_line(ev);
    text += '\n';
  }
  std::lock_guard lock(out_mu);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// The subject of the client certificate a TLS request came with, in
// RFC 2253 form ("CN=host1,O=fleet"); empty without one.
std::string client_subject(const httplib::Request &req) {
  if (req.ssl == nullptr) return {};
  X509 *peer = SSL_get1_peer_certificate(req.ssl);
  if (peer == nullptr) return {};
  std::string subject;
  if (BIO *out = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(out, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
    char *text = nullptr;
    long len = BIO_get_mem_data(out, &text);
    if (len > 0) subject.assign(text, static_cast<size_t>(len));
    BIO_free(out);
  }
  X509_free(peer);
  return subject;
}

void log_request(const exchange_s &x, int status, size_t events, size_t padding, const std::string &error) {
  if (request_log == nullptr) return;
  double now = wall_seconds();
  json line = {{"time", std::round(now * 1000) / 1000},
               {"method", x.req.method},
               {"path", x.req.path},
               {"status", status},
               {"auth", x.auth},
               {"content_type", x.req.get_header_value("Content-Type")},
               {"content_encoding", x.encoding},
               {"bytes", x.wire_bytes},
               {"events", events},
               {"padding", padding},
               {"error", error},
               {"body", std::string(x.body)}};
  if (std::string subject = client_subject(x.req); !subject.empty()) line["client_subject"] = subject;
  if (x.received != 0) line["received"] = std::round(x.received * 1000) / 1000;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(text.data(), 1, text.size(), request_log);
  fflush(request_log);
}

void answer(httplib::Response &res, int status, const std::string &text, int code) {
  res.status = status;
  res.set_content(json{{"text", text}, {"code", code}}.dump(), "application/json");
}

// Answers a refused request, counts it under `counter` and logs it.
void refuse(exchange_s &x, int status, std::atomic<uint64_t> &counter, const std::string &text, int code,
            const std::string &why) {
  ++stats.rejected;
  ++counter;
  answer(x.res, status, text, code);
  log_request(x, status, 0, 0, why);
}

// The hang or status the control interface has set for this request, if any.
told_answer_s take_fault() {
  std::lock_guard lock(faults.mu);
  auto now = clock_type::now();
  if (now < faults.hang_until) return {-1, {}};
  if (faults.cut_count > 0) {
    --faults.cut_count;
    return {-2, {}};
  }
  if (now < faults.cut_until) return {-2, {}};
  if (faults.answer_status == 0) return {};
  told_answer_s told{faults.answer_status, faults.answer_retry_after};
  if (faults.answer_count > 0) {
    if (--faults.answer_count == 0) faults.answer_status = 0;
    return told;
  }
  if (now < faults.answer_until) return told;
  faults.answer_status = 0;
  return {};
}

told_refusals_s told_refusals() {
  std::lock_guard lock(faults.mu);
  return {faults.refuse_token, faults.limit_bytes, faults.reject_text};
}

// Holds a request while a told slowness lasts; false when it does not.
bool wait_slow() {
  std::unique_lock lock(faults.mu);
  if (clock_type::now() >= faults.slow_until) return false;
  auto until = clock_type::now() + faults.slow_by;
  while (!faults.stopping && clock_type::now() < until) faults.cv.wait_until(lock, until);
  return true;
}

// Closes the connection of this request at once with a reset (SO_LINGER 0)
// and without an answer, as a failing proxy or a crashing collector would.
void cut_connection(const httplib::Request &req) {
  if (!collector::cut_current_connection())
    note("cut: the connection of %s:%d was not found; answered instead", req.remote_addr.c_str(), req.remote_port);
}

void wait_hang_over() {
  std::unique_lock lock(faults.mu);
  while (!faults.stopping && clock_type::now() < faults.hang_until) faults.cv.wait_until(lock, faults.hang_until);
}

// In constant time for a given length, so that the time of a refusal
// does not tell how much of a guess was right.
const char *check_token(const httplib::Request &req) {
  if (!req.has_header("Authorization")) return "missing";
  std::string sent = req.get_header_value("Authorization"), want = "Vorlan " + opts.token;
  return sent.size() == want.size() && CRYPTO_memcmp(sent.data(), want.data(), want.size()) == 0 ? "ok" : "wrong";
}

// Content-Encoding as sent ("" when absent), all of its headers joined.
std::string content_encoding(const httplib::Request &req) {
  auto [first, last] = req.headers.equal_range("Content-Encoding");
  std::string coding;
  for (auto it = first; it != last; ++it) coding += (coding.empty() ? "" : ", ") + it->second;
  return coding;
}

// Takes Content-Encoding off the request before its body is read and
// returns it. The library, built with zlib and brotli, would otherwise
// inflate gzip, deflate and br itself: it would hide the bytes on the wire,
// take a gzip stream cut short as whole, and inflate without a bound. The
// request object is the server's own, not a constant one.
std::string take_content_encoding(const httplib::Request &req) {
  std::string coding = content_encoding(req);
  const_cast<httplib::Headers &>(req.headers).erase("Content-Encoding");
  return coding;
}

bool is_gzip(const std::string &coding) { return strcasecmp(coding.c_str(), "gzip") == 0; }

// The length a request announces; nullopt without one (chunked) or when it
// is not a number, which the library refuses itself.
std::optional<size_t> content_length(const httplib::Request &req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Anything but a POST to the collector's endpoint, answered before its
// body is read (the pre-routing handler).
void on_other(const httplib::Request &req, httplib::Response &res) {
  exchange_s x{req, res, check_token(req), content_encoding(req), 0, {}};
  if (req.path == COLLECTOR_PATH) {
    refuse(x, 405, stats.not_found, "Events are sent with POST", 8, "not the collector endpoint");
  } else {
    refuse(x, 404, stats.not_found, "No such endpoint: events go to POST /services/collector", 7,
           "not the collector endpoint");
  }
}

// What the headers alone decide, before a byte of the body is read: the
// token, the coding, the announced length. False after answering.
bool check_headers(exchange_s &x) {
  if (strcmp(x.auth, "ok") != 0) {
    note("401 for %s: %s token", x.req.remote_addr.c_str(), x.auth);
    refuse(x, 401, stats.unauthorized, "Invalid authorization", 3, std::string(x.auth) + " token");
    return false;
  }
  if (!x.encoding.empty() && !is_gzip(x.encoding)) {
    std::string error = "Content-Encoding \"" + x.encoding + "\" is not supported: send gzip or no encoding";
    note("415 for %s: %s", x.req.remote_addr.c_str(), error.c_str());
    refuse(x, 415, stats.unsupported_encoding, error, 6, error);
    return false;
  }
  if (auto length = content_length(x.req); length && *length > opts.body.body_max) {
    std::string error = "the body has " + std::to_string(*length) + " bytes; the collector takes at most " +
                        std::to_string(opts.body.body_max);
    note("413 for %s: %s", x.req.remote_addr.c_str(), error.c_str());
    refuse(x, 413, stats.too_large, error, 6, error);
    return false;
  }
  return true;
}

// A client that announces its body with "Expect: 100-continue" hears a
// refusal by the headers before it sends the body.
int on_expect_continue(const httplib::Request &req, httplib::Response &res) {
  if (req.method != "POST" || req.path != COLLECTOR_PATH) {
    on_other(req, res);
    return res.status;
  }
  exchange_s x{req, res, check_token(req), content_encoding(req), 0, {}, wall_seconds()};
  if (check_headers(x)) return 100;
  ++stats.requests;
  return res.status;
}

// Reads the body into `intake` within its limits; false after answering a
// body that is too large, does not inflate, finds no room, or ends early.
bool read_body(exchange_s &x, collector::body_intake_s &intake, const httplib::ContentReader &reader) {
  using result_e = collector::body_intake_s::result_e;
  result_e result = result_e::ok;
  if (auto length = content_length(x.req)) result = intake.expect(*length);
  bool whole = result == result_e::ok &&
               reader([&](const char *data, size_t len) { return (result = intake.feed({data, len})) == result_e::ok; });
  if (result == result_e::ok) result = intake.finish();
  x.wire_bytes = intake.wire();
  stats.bytes_received += intake.wire();
  if (is_gzip(x.encoding)) ++stats.gzip_requests;
  std::string error = intake.error();
  switch (result) {
    case result_e::ok:
      if (whole) return true;
      x.body = intake.body();  // logged as far as it came
      error = "the body ended after " + std::to_string(intake.wire()) + " bytes, before its announced length";
      refuse(x, 400, stats.bad_request, error, 6, error);
      return false;
    case result_e::body_too_large:
    case result_e::inflated_too_large: refuse(x, 413, stats.too_large, error, 6, error); break;
    case result_e::bad_gzip: refuse(x, 400, stats.bad_gzip, error, 6, error); break;
    case result_e::busy:
      x.res.set_header("Retry-After", BUSY_RETRY_AFTER);
      refuse(x, 503, stats.busy, error, 9, error);
      break;
  }
  note("%d for %s: %s", x.res.status, x.req.remote_addr.c_str(), error.c_str());
  return false;
}

// Takes `events` more events from the capacity; false after answering 503
// with the seconds until the bucket's debt is paid.
bool within_capacity(exchange_s &x, size_t events) {
  collector::capacity_t::verdict_s verdict = capacity.take(events, clock_type::now());
  if (verdict.taken) return true;
  stats.over_capacity_events += events;
  std::string retry = std::to_string(verdict.retry_after), rate = std::to_string(verdict.rate);
  if (verdict.first_refusal)
    note("over capacity (%s events a second): 503 for %s, and for the next requests while the debt lasts", rate.c_str(),
         x.req.remote_addr.c_str());
  x.res.set_header("Retry-After", retry);
  refuse(x, 503, stats.over_capacity,
         "The collector takes at most " + rate + " events a second: retry after " + retry + " s", 9,
         "over capacity: " + std::to_string(events) + " events refused at " + rate + " events a second; retry after " +
             retry + " s");
  return false;
}

void on_collect(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
  exchange_s x{req, res, check_token(req), take_content_encoding(req), 0, {}, wall_seconds()};
  ++stats.requests;
  if (!check_headers(x)) return;
  // The body is read here, not by the library: it would refuse a
  // form-encoded body (curl's default content type) above 8 KiB.
  collector::body_intake_s intake(opts.body, *budget, is_gzip(x.encoding));
  if (!read_body(x, intake, reader)) return;
  x.body = intake.body();
  stats.bytes_decoded += x.body.size();
  if (wait_slow()) ++stats.slowed;

  if (told_answer_s told = take_fault(); told.status != 0) {
    ++stats.rejected;
    if (told.status == -2) {
      ++stats.cut;
      log_request(x, 0, 0, 0, "cut as told");
      cut_connection(req);
      answer(res, 503, "The collector was told to cut the connection", 9);
      return;
    }
    if (told.status < 0) {
      ++stats.hung;
      wait_hang_over();
      res.set_header("Connection", "close");
      answer(res, 503, "The collector was told to hang", 9);
      log_request(x, -1, 0, 0, "hung");
      return;
    }
    ++stats.answered;
    if (told.retry_after) res.set_header("Retry-After", *told.retry_after);
    answer(res, told.status, "The collector was told to answer this status", 9);
    log_request(x, told.status, 0, 0, "answered as told");
    return;
  }

  told_refusals_s told = told_refusals();
  if (told.refuse_token) return refuse(x, 401, stats.token_refused, "Invalid authorization", 3, "token refused as told");
  if (told.limit_bytes > 0 && x.body.size() > told.limit_bytes)
    return refuse(x, 413, stats.too_large,
                  "The collector was told to take bodies of at most " + std::to_string(told.limit_bytes) +
                      " bytes; this one has " + std::to_string(x.body.size()),
                  9, "too large as told");
  if (!told.reject_text.empty() && x.body.find(told.reject_text) != std::string_view::npos)
    return refuse(x, 400, stats.rejected_text,
                  "The collector was told to reject bodies holding \"" + told.reject_text + "\"", 9,
                  "rejected as told");

  std::vector<json> events;
  std::string error;
  size_t padding = 0;
  if (!collector::parse_events(x.body, events, error, &padding)) {
    note("400 for %s: %s", req.remote_addr.c_str(), error.c_str());
    return refuse(x, 400, stats.bad_request, error, 6, error);
  }
  if (!within_capacity(x, events.size())) return;
  print_events(events);
  stats.events += events.size();
  stats.http_events += events.size();
  ++stats.accepted_requests;
  answer(res, 200, "Success", 0);
  log_request(x, 200, events.size(), padding, "");
}

// SO_REUSEADDR lets the listener open again at once after a refusal; the
// library's default, SO_REUSEPORT, would also let a second collector share
// the port unnoticed.
void listener_options(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// A connection answered before the library read a request from it (a
// header section too large or too slow, no room to wait): counted, noted,
// and logged without a method or path.
void on_refused_connection(int status, const std::string &why, const std::string &peer) {
  ++stats.requests;
  ++stats.rejected;
  ++(status == 431 ? stats.headers_too_large : status == 408 ? stats.slow_headers : stats.busy);
  note("%d for %s: %s", status, peer.c_str(), why.c_str());
  if (request_log == nullptr) return;
  json line = {{"time", std::round(wall_seconds() * 1000) / 1000},
               {"method", ""},
               {"path", ""},
               {"status", status},
               {"auth", "unchecked"},
               {"content_type", ""},
               {"content_encoding", ""},
               {"bytes", 0},
               {"events", 0},
               {"padding", 0},
               {"error", why},
               {"body", ""}};
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(text.data(), 1, text.size(), request_log);
  fflush(request_log);
}

std::unique_ptr<httplib::Server> make_http_server() {
  collector::connection_limits_s limits = opts.connections;
  limits.threads = HTTP_THREADS;
  limits.refused = on_refused_connection;
  std::unique_ptr<httplib::Server> svr;
  if (!opts.tls_cert.empty()) {
    // With a client CA the handshake fails unless the client shows a
    // certificate that it signed.
    auto tls = std::make_unique<collector::guarded_server_t<httplib::SSLServer>>(
        limits, opts.tls_cert.c_str(), opts.tls_key.c_str(), opts.client_ca.empty() ? nullptr : opts.client_ca.c_str());
    if (!tls->is_valid()) {
      note("cannot serve HTTPS with certificate %s and key %s%s%s: unreadable or not a matching PEM pair",
           opts.tls_cert.c_str(), opts.tls_key.c_str(), opts.client_ca.empty() ? "" : " and client CA ",
           opts.client_ca.c_str());
      tls_refused = true;
      return nullptr;
    }
    svr = std::move(tls);
  } else {
    svr = std::make_unique<collector::guarded_server_t<httplib::Server>>(limits);
  }
  svr->set_socket_options(listener_options);
  // The library's own bound on a body it reads; ours comes first, with the
  // same figure (check_headers).
  svr->set_payload_max_length(opts.body.body_max);
  svr->set_expect_100_continue_handler(on_expect_continue);
  svr->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    if (req.method == "POST" && req.path == COLLECTOR_PATH) return httplib::Server::HandlerResponse::Unhandled;
    on_other(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr->Post(COLLECTOR_PATH, on_collect);
  return svr;
}

// The HTTP(S) listener; it can be closed and opened again on the same port
// to refuse connections for a while.
struct http_front_s {
  std::mutex mu;
  std::unique_ptr<httplib::Server> svr;
  std::thread thread;
  int port = -1;

  bool start(int want_port) {
    std::lock_guard lock(mu);
    if (svr) return true;
    auto s = make_http_server();
    if (!s) return false;
    if (want_port == 0) {
      want_port = s->bind_to_any_port(opts.listen);
      if (want_port < 0) return false;
    } else if (!s->bind_to_port(opts.listen.c_str(), want_port)) {
      return false;
    }
    port = want_port;
    svr = std::move(s);
    thread = std::thread([srv = svr.get()] { srv->listen_after_bind(); });
    return true;
  }
  void stop() {
    std::lock_guard lock(mu);
    if (!svr) return;
    svr->stop();
    thread.join();
    svr.reset();
  }
  bool listening() {
    std::lock_guard lock(mu);
    return static_cast<bool>(svr);
  }
};

http_front_s front;

// Opens the listener again once a refusal is over.
void supervise() {
  std::unique_lock lock(faults.mu);
  while (!faults.stopping) {
    faults.cv.wait_for(lock, std::chrono::milliseconds(50));
    if (faults.stopping || clock_type::now() < faults.refuse_until || front.listening()) continue;
    lock.unlock();
    if (front.start(front.port)) note("listening again on %s:%d", opts.listen.c_str(), front.port);
    else note("cannot listen again on %s:%d: %s; retrying", opts.listen.c_str(), front.port, strerror(errno));
    lock.lock();
  }
}

int open_udp(int &port) {
  // The listening address is IPv4 or IPv6 (checked with the arguments).
  sockaddr_storage addr{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  socklen_t len = sizeof(sockaddr_in);
  if (inet_pton(AF_INET, opts.listen.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    inet_pton(AF_INET6, opts.listen.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(addr.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &UDP_RCVBUF, sizeof(UDP_RCVBUF));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &UDP_RCVBUF, sizeof(UDP_RCVBUF));  // root only; best effort
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

void serve_udp(int fd, const std::atomic<bool> &stop) {
  std::vector<char> buf(UDP_DATAGRAM_MAX);
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) continue;
    ++stats.datagrams;
    size_t size = static_cast<size_t>(n);
    size_t seen = stats.largest_datagram;
    while (size > seen && !stats.largest_datagram.compare_exchange_weak(seen, size)) {
    }
    std::vector<json> events;
    std::string error;
    if (!collector::parse_events(std::string_view(buf.data(), size), events, error)) {
      ++stats.rejected;
      char addr[INET6_ADDRSTRLEN] = "?";
      if (from.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, addr, sizeof(addr));
      else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, addr, sizeof(addr));
      note("datagram of %zu bytes from %s rejected: %s", size, addr, error.c_str());
      continue;
    }
    // No answer exists: beyond the capacity a datagram is dropped and counted.
    if (auto verdict = capacity.take(events.size(), clock_type::now()); !verdict.taken) {
      ++stats.rejected;
      ++stats.over_capacity_datagrams;
      stats.over_capacity_events += events.size();
      if (verdict.first_refusal)
        note("over capacity (%llu events a second): discarding datagrams while the debt lasts",
             static_cast<unsigned long long>(verdict.rate));
      continue;
    }
    print_events(events);
    stats.events += events.size();
    stats.udp_events += events.size();
    ++stats.accepted_datagrams;
  }
}

json stats_json() {
  return {{"requests", stats.requests.load()},
          {"accepted_requests", stats.accepted_requests.load()},
          {"events", stats.events.load()},
          {"http_events", stats.http_events.load()},
          {"udp_events", stats.udp_events.load()},
          {"datagrams", stats.datagrams.load()},
          {"accepted_datagrams", stats.accepted_datagrams.load()},
          {"largest_datagram", stats.largest_datagram.load()},
          {"rejected", stats.rejected.load()},
          {"unauthorized", stats.unauthorized.load()},
          {"bad_request", stats.bad_request.load()},
          {"answered", stats.answered.load()},
          {"hung", stats.hung.load()},
          {"cut", stats.cut.load()},
          {"slowed", stats.slowed.load()},
          {"not_found", stats.not_found.load()},
          {"token_refused", stats.token_refused.load()},
          {"too_large", stats.too_large.load()},
          {"rejected_text", stats.rejected_text.load()},
          {"bad_gzip", stats.bad_gzip.load()},
          {"unsupported_encoding", stats.unsupported_encoding.load()},
          {"gzip_requests", stats.gzip_requests.load()},
          {"bytes_received", stats.bytes_received.load()},
          {"bytes_decoded", stats.bytes_decoded.load()},
          {"headers_too_large", stats.headers_too_large.load()},
          {"slow_headers", stats.slow_headers.load()},
          {"busy", stats.busy.load()},
          {"held_bytes", budget->used()},
          {"capacity", capacity.rate()},
          {"over_capacity", stats.over_capacity.load()},
          {"over_capacity_events", stats.over_capacity_events.load()},
          {"over_capacity_datagrams", stats.over_capacity_datagrams.load()},
          {"listening", front.listening()}};
}

// A whole non-negative number from a query parameter; -1 when absent or bad.
long query_number(const httplib::Request &req, const char *name) {
  if (!req.has_param(name)) return -1;
  std::string v = req.get_param_value(name);
  char *end = nullptr;
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  return v.empty() || *end != '\0' || errno != 0 || n < 0 ? -1 : n;
}

void control_reply(httplib::Response &res, const std::string &error = {}) {
  res.status = error.empty() ? 200 : 400;
  res.set_content(error.empty() ? json{{"ok", true}}.dump() : json{{"ok", false}, {"error", error}}.dump(),
                  "application/json");
}

// Control requests carry their arguments in the query. A POST without a
// body and without Content-Length (curl -X POST) is fine: the body is read
// only when one is announced.
using control_handler_t = void (*)(const httplib::Request &, httplib::Response &);
void control_post(httplib::Server &ctl, const char *path, control_handler_t handler) {
  ctl.Post(path, [handler](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      reader([](const char *, size_t) { return true; });
    handler(req, res);
  });
}

// Only tests on this machine talk to the control interface. A web page the
// user opens could post to it too (a form needs no permission to post to
// 127.0.0.1), or read it through a name pointed at 127.0.0.1: its requests
// carry an Origin, or a Host that is not loopback's.
httplib::Server::HandlerResponse control_gate(const httplib::Request &req, httplib::Response &res) {
  std::string why;
  if (req.has_header("Origin"))
    why = "control requests carrying an Origin header (sent by web pages) are refused";
  else if (!collector::is_loopback_name(collector::host_name(req.get_header_value("Host"))))
    why = "control requests must name a loopback host (127.0.0.1, localhost or [::1]), not \"" +
          req.get_header_value("Host") + "\"";
  else
    return httplib::Server::HandlerResponse::Unhandled;
  note("control request %s %s refused: %s", req.method.c_str(), req.path.c_str(), why.c_str());
  control_reply(res, why);
  res.status = 403;
  return httplib::Server::HandlerResponse::Handled;
}

void setup_control(httplib::Server &ctl) {
  ctl.set_pre_routing_handler(control_gate);
  ctl.set_payload_max_length(CONTROL_BODY_MAX);
  ctl.Get("/control/stats", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(stats_json().dump(), "application/json");
  });
  control_post(ctl, "/control/answer", [](const httplib::Request &req, httplib::Response &res) {
    long status = query_number(req, "status"), count = query_number(req, "count"), secs = query_number(req, "seconds");
    if (status < 100 || status > 599 || (count < 0) == (secs < 0) || count == 0 || secs == 0)
      return control_reply(res, "want status=100..599 and either count=N or seconds=T (N, T > 0)");
    std::optional<std::string> retry_after;
    if (req.has_param("retry_after")) {
      retry_after = req.get_param_value("retry_after");
      // The library would drop a header holding CR or LF without a word.
      for (unsigned char c : *retry_after)
        if ((c < ' ' && c != '\t') || c == 0x7F)
          return control_reply(res, "retry_after must not hold control characters: it is sent as a header");
    }
    std::lock_guard lock(faults.mu);
    faults.answer_status = static_cast<int>(status);
    faults.answer_count = count > 0 ? static_cast<uint64_t>(count) : 0;
    faults.answer_until = clock_type::now() + std::chrono::seconds(secs > 0 ? secs : 0);
    faults.answer_retry_after = retry_after;
    const char *with = retry_after ? " with Retry-After" : "";
    if (count > 0) note("told to answer %ld%s to the next %ld requests", status, with, count);
    else note("told to answer %ld%s for %ld s", status, with, secs);
    control_reply(res);
  });
  control_post(ctl, "/control/hang", [](const httplib::Request &req, httplib::Response &res) {
    long secs = query_number(req, "seconds");
    if (secs <= 0) return control_reply(res, "want seconds=T (T > 0)");
    std::lock_guard lock(faults.mu);
    faults.hang_until = clock_type::now() + std::chrono::seconds(secs);
    note("told to hang for %ld s", secs);
    control_reply(res);
  });
  control_post(ctl, "/control/cut", [](const httplib::Request &req, httplib::Response &res) {
    long count = query_number(req, "count"), secs = query_number(req, "seconds");
    if ((count < 0) == (secs < 0) || count == 0 || secs == 0)
      return control_reply(res, "want either count=N or seconds=T (N, T > 0)");
    std::lock_guard lock(faults.mu);
    faults.cut_count = count > 0 ? static_cast<uint64_t>(count) : 0;
    faults.cut_until = secs > 0 ? clock_type::now() + std::chrono::seconds(secs) : clock_type::time_point{};
    if (count > 0) note("told to cut the connections of the next %ld requests", count);
    else note("told to cut every connection for %ld s", secs);
    control_reply(res);
  });
  control_post(ctl, "/control/slow", [](const httplib::Request &req, httplib::Response &res) {
    long delay = query_number(req, "ms"), secs = query_number(req, "seconds");
    if (delay <= 0 || delay > 600000 || secs <= 0)
      return control_reply(res, "want ms=D (1..600000) and seconds=T (T > 0)");
    std::lock_guard lock(faults.mu);
    faults.slow_by = std::chrono::milliseconds(delay);
    faults.slow_until = clock_type::now() + std::chrono::seconds(secs);
    note("told to hold every request %ld ms for %ld s", delay, secs);
    control_reply(res);
  });
  control_post(ctl, "/control/refuse", [](const httplib::Request &req, httplib::Response &res) {
    long secs = query_number(req, "seconds");
    if (secs <= 0) return control_reply(res, "want seconds=T (T > 0)");
    {
      std::lock_guard lock(faults.mu);
      faults.refuse_until = clock_type::now() + std::chrono::seconds(secs);
      faults.hang_until = {};  // held requests would keep the listener from closing
      faults.cv.notify_all();
    }
    front.stop();
    note("refusing connections for %ld s", secs);
    control_reply(res);
  });
  control_post(ctl, "/control/token", [](const httplib::Request &req, httplib::Response &res) {
    std::string refuse = req.has_param("refuse") ? req.get_param_value("refuse") : "";
    if (refuse != "0" && refuse != "1") return control_reply(res, "want refuse=1 (answer 401) or refuse=0");
    std::lock_guard lock(faults.mu);
    faults.refuse_token = refuse == "1";
    note(faults.refuse_token ? "told to refuse the token" : "taking the token again");
    control_reply(res);
  });
  control_post(ctl, "/control/limit", [](const httplib::Request &req, httplib::Response &res) {
    long bytes = query_number(req, "bytes");
    if (bytes < 0) return control_reply(res, "want bytes=N (N >= 0; 0 lifts the limit)");
    std::lock_guard lock(faults.mu);
    faults.limit_bytes = static_cast<size_t>(bytes);
    if (bytes > 0) note("told to answer 413 to bodies above %ld bytes", bytes);
    else note("no body size limit");
    control_reply(res);
  });
  control_post(ctl, "/control/reject", [](const httplib::Request &req, httplib::Response &res) {
    if (!req.has_param("text")) return control_reply(res, "want text=T (empty lifts it)");
    std::lock_guard lock(faults.mu);
    faults.reject_text = req.get_param_value("text");
    if (!faults.reject_text.empty()) note("told to answer 400 to bodies holding \"%s\"", faults.reject_text.c_str());
    else note("rejecting no text");
    control_reply(res);
  });
  control_post(ctl, "/control/capacity", [](const httplib::Request &req, httplib::Response &res) {
    long rate = query_number(req, "events_per_s");
    if (rate < 0 || static_cast<uint64_t>(rate) > collector::CAPACITY_MAX)
      return control_reply(res, "want events_per_s=N (0.." + std::to_string(collector::CAPACITY_MAX) +
                                    "; 0 lifts the limit)");
    capacity.set(static_cast<uint64_t>(rate), clock_type::now());
    if (rate > 0) note("told to take at most %ld events a second", rate);
    else note("no capacity limit");
    control_reply(res);
  });
  control_post(ctl, "/control/reset", [](const httplib::Request &, httplib::Response &res) {
    capacity.set(opts.capacity, clock_type::now());
    std::lock_guard lock(faults.mu);
    faults.answer_status = 0;
    faults.answer_count = 0;
    faults.answer_retry_after.reset();
    faults.hang_until = {};
    faults.cut_count = 0;
    faults.cut_until = {};
    faults.slow_until = {};
    faults.refuse_until = {};
    faults.refuse_token = false;
    faults.limit_bytes = 0;
    faults.reject_text.clear();
    faults.cv.notify_all();
    note("reset: answering normally");
    control_reply(res);
  });
}

bool write_ready_file(int control_port, std::optional<int> udp_port) {
  json ready = {{"http", front.port},
                {"udp", udp_port ? json(*udp_port) : json(nullptr)},
                {"control", control_port >= 0 ? json(control_port) : json(nullptr)},
                {"page", collector::page_port() >= 0 ? json(collector::page_port()) : json(nullptr)}};
  std::string tmp = opts.ready_file + ".tmp";
  {
    std::ofstream out(tmp);
    out << ready.dump() << "\n";
    if (!out) return false;
  }
  return rename(tmp.c_str(), opts.ready_file.c_str()) == 0;
}

bool parse_port(const std::string &text, int &port) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

// A whole number from lo to hi; with `sizes`, K, M or G after it multiply
// by 1024, 1024^2 or 1024^3.
bool parse_number(const std::string &text, size_t lo, size_t hi, size_t &out, bool sizes = false) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{}) return false;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = unit.empty() ? 0 : !sizes || unit.size() != 1 ? -1 : unit == "K" || unit == "k" ? 10
                                 : unit == "M" || unit == "m"                                ? 20
                                 : unit == "G" || unit == "g"                                ? 30
                                                                                             : -1;
  if (shift < 0 || n > (hi >> shift)) return false;
  n <<= shift;
  if (n < lo) return false;
  out = n;
  return true;
}

// 0 to run, 1 after --help, 2 on a usage error (already reported).
int parse_args(int argc, char **argv) {
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help" || arg == "-h") {
      fputs(HELP, stdout);
      fputs(collector::PAGE_HELP, stdout);
      return 1;
    }
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      note("option %s needs a value (see --help)", arg.c_str());
      return 2;
    }
    int port = 0;
    bool ok = true;
    if (arg == "--token") {
      opts.token = value;
    } else if (arg == "--token-file") {
      token_file = value;
    } else if (arg == "--listen") {
      opts.listen = value;
    } else if (arg == "--port") {
      ok = parse_port(value, opts.port);
    } else if (arg == "--udp-port") {
      ok = parse_port(value, port);
      opts.udp_port = port;
    } else if (arg == "--control-port") {
      ok = parse_port(value, port);
      opts.control_port = port;
    } else if (arg == "--tls-cert") {
      opts.tls_cert = value;
    } else if (arg == "--tls-key") {
      opts.tls_key = value;
    } else if (arg == "--client-ca") {
      opts.client_ca = value;
    } else if (arg == "--format") {
      ok = value == "text" || value == "json";
      opts.json_lines = value == "json";
    } else if (arg == "--request-log") {
      opts.request_log = value;
    } else if (arg == "--ready-file") {
      opts.ready_file = value;
    } else if (arg == "--max-body") {
      ok = parse_number(value, 1, SIZE_MAX, opts.body.body_max, true);
    } else if (arg == "--max-inflated") {
      ok = parse_number(value, 1, SIZE_MAX, opts.body.inflated_max, true);
    } else if (arg == "--max-memory") {
      ok = parse_number(value, 1, SIZE_MAX, opts.memory_max, true);
    } else if (arg == "--max-headers") {
      ok = parse_number(value, 1, 100000, opts.connections.header_fields_max);
    } else if (arg == "--max-header-bytes") {
      ok = parse_number(value, 1 << 10, 16 << 20, opts.connections.header_bytes_max, true);
    } else if (arg == "--capacity") {
      size_t rate = 0;
      ok = parse_number(value, 0, collector::CAPACITY_MAX, rate);
      opts.capacity = rate;
    } else if (arg == "--header-timeout") {
      size_t secs = 0;
      ok = parse_number(value, 1, 3600, secs);
      opts.connections.header_time = std::chrono::seconds(secs);
    } else if (collector::page_option(arg, value, ok)) {  // a --page-* option, taken
    } else {
      note("unknown option %s (see --help)", arg.c_str());
      return 2;
    }
    if (!ok) {
      note("bad value for %s: %s (see --help)", arg.c_str(), value.c_str());
      return 2;
    }
  }
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in || !std::getline(in, opts.token)) {
      note("cannot read the token from %s", token_file.c_str());
      return 2;
    }
  }
  if (opts.token.empty()) {
    note("a token is required: --token TOKEN or --token-file FILE (see --help)");
    return 2;
  }
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    note("--tls-cert and --tls-key go together");
    return 2;
  }
  if (!opts.client_ca.empty() && opts.tls_cert.empty()) {
    note("--client-ca needs --tls-cert and --tls-key");
    return 2;
  }
  if (opts.memory_max < std::max(opts.body.body_max, opts.body.inflated_max)) {
    note("--max-memory %zu is below --max-body %zu or --max-inflated %zu: a body at those limits could never be "
         "taken",
         opts.memory_max, opts.body.body_max, opts.body.inflated_max);
    return 2;
  }
  in6_addr probe{};
  if (inet_pton(AF_INET, opts.listen.c_str(), &probe) != 1 && inet_pton(AF_INET6, opts.listen.c_str(), &probe) != 1) {
    note("--listen wants an IPv4 or IPv6 address, not %s", opts.listen.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (int status = parse_args(argc, argv); status != 0) return status == 1 ? 0 : 2;

  // Every thread inherits this mask; the main thread takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!opts.request_log.empty() && (request_log = fopen(opts.request_log.c_str(), "a")) == nullptr) {
    note("cannot open the request log %s: %s", opts.request_log.c_str(), strerror(errno));
    return 1;
  }
  budget.emplace(opts.memory_max);
  capacity.set(opts.capacity, clock_type::now());
  if (!collector::page_start(opts.connections)) return 1;
  if (!front.start(opts.port)) {
    if (!tls_refused) note("cannot listen for HTTP on %s:%d: %s", opts.listen.c_str(), opts.port, strerror(errno));
    return 1;
  }

  int udp_fd = -1;
  std::optional<int> udp_port;
  std::atomic<bool> udp_stop{false};
  std::thread udp_thread;
  if (opts.udp_port) {
    int port = *opts.udp_port;
    if ((udp_fd = open_udp(port)) < 0) {
      note("cannot listen for UDP on %s:%d: %s", opts.listen.c_str(), *opts.udp_port, strerror(errno));
      front.stop();
      return 1;
    }
    udp_port = port;
    udp_thread = std::thread(serve_udp, udp_fd, std::cref(udp_stop));
  }

  collector::connection_limits_s control_limits = opts.connections;
  control_limits.refused = [](int status, const std::string &why, const std::string &peer) {
    note("control: %d for %s: %s", status, peer.c_str(), why.c_str());
  };
  collector::guarded_server_t<httplib::Server> control(control_limits);
  std::thread control_thread;
  int control_port = -1;
  if (opts.control_port) {
    setup_control(control);
    control.set_socket_options(listener_options);
    if (*opts.control_port == 0) control_port = control.bind_to_any_port("127.0.0.1");
    else if (control.bind_to_port("127.0.0.1", *opts.control_port)) control_port = *opts.control_port;
    if (control_port < 0) {
      note("cannot listen for control on 127.0.0.1:%d: %s", *opts.control_port, strerror(errno));
      _exit(1);
    }
    control_thread = std::thread([&control] { control.listen_after_bind(); });
  }
  std::thread supervisor(supervise);

  note("%s on %s:%d%s", opts.tls_cert.empty() ? "HTTP" : "HTTPS", opts.listen.c_str(), front.port, COLLECTOR_PATH);
  if (udp_port) note("UDP on %s:%d", opts.listen.c_str(), *udp_port);
  if (control_port >= 0) note("control on 127.0.0.1:%d", control_port);
  if (opts.capacity > 0) note("taking at most %llu events a second", static_cast<unsigned long long>(opts.capacity));
  if (!opts.ready_file.empty() && !write_ready_file(control_port, udp_port)) {
    note("cannot write the ready file %s: %s", opts.ready_file.c_str(), strerror(errno));
    _exit(1);
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  note("stopping (%s)", strsignal(sig));
  {
    std::lock_guard lock(faults.mu);
    faults.stopping = true;
    faults.cv.notify_all();
  }
  supervisor.join();
  front.stop();
  collector::page_stop();
  if (control_thread.joinable()) {
    control.stop();
    control_thread.join();
  }
  if (udp_thread.joinable()) {
    udp_stop = true;
    udp_thread.join();
    close(udp_fd);
  }
  if (request_log != nullptr) fclose(request_log);
  fflush(stdout);
  return 0;
}
