// The events endpoint over HTTP(S) (see intake_http.h). Calls the intake's
// limits, the events, the faults (whose verdicts it carries out), the
// output, the connections and note().
//
// Nobody but the holder of the token may make it read a body: the token is
// checked from the headers first, and a body is then taken within the
// limits of intake.h (on the wire, inflated, and all requests in progress
// together); connection.h bounds the header section of every request.
#include "intake_http.h"

#include "connection.h"
#include "events.h"
#include "faults.h"
#include "intake_output.h"
#include "note.h"
#include "stats.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <strings.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace collector {
namespace {

using json = nlohmann::ordered_json;

constexpr size_t HTTP_THREADS = 32;  // a hung request holds one
constexpr const char *BUSY_RETRY_AFTER = "1";  // seconds: requests in progress end soon
constexpr std::chrono::milliseconds REOPEN_EVERY{50};  // how often a closed listener looks whether it may open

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

options_t opts;
std::optional<memory_budget_s> budget;  // of the bodies in progress; set at the start
bool tls_refused = false;  // the certificate or key was not usable (already reported)

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// The request log's line: the time it was answered, and what it received.
void log_request(const exchange_s &x, int status, size_t events, size_t padding, const std::string &error) {
  if (!intake_logging()) return;
  json line = {{"time", std::round(wall_seconds() * 1000) / 1000},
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
  intake_log(line);
}

void answer(httplib::Response &res, int status, const std::string &text, int code) {
  res.status = status;
  res.set_content(json{{"text", text}, {"code", code}}.dump(), "application/json");
}

// Answers a refused request, counts it under `count` and logs it.
void refuse(exchange_s &x, int status, count_t count, const std::string &text, int code, const std::string &why) {
  ++stats.rejected;
  ++(stats.*count);
  answer(x.res, status, text, code);
  log_request(x, status, 0, 0, why);
}

// Carries out what a fault does to this request; its events are dropped.
void carry_out(exchange_s &x, const fault_verdict_t &v, size_t events) {
  ++stats.rejected;
  ++(stats.*v.count);
  if (v.count_events != nullptr) stats.*v.count_events += events;
  if (v.deed == fault_deed_e::cut) {
    log_request(x, v.logged.value_or(v.status), 0, 0, v.why);
    if (!cut_current_connection())
      note("cut: the connection of %s:%d was not found; answered instead", x.req.remote_addr.c_str(),
           x.req.remote_port);
    return answer(x.res, v.status, v.text, v.code);
  }
  if (v.wait != nullptr) v.wait();
  if (v.close) x.res.set_header("Connection", "close");
  if (v.retry_after) x.res.set_header("Retry-After", *v.retry_after);
  answer(x.res, v.status, v.text, v.code);
  log_request(x, v.logged.value_or(v.status), 0, 0, v.why);
}

// Meets the faults of `stage` in the table's order: a hold is counted and
// the checks go on; the first that answers ends them. False after it did.
bool meet_faults(exchange_s &x, fault_stage_e stage, size_t events) {
  fault_request_s request{x.body, events, x.req.remote_addr.c_str(), false};
  for (const fault_t *fault : fault_table()) {
    if (fault->stage != stage) continue;
    fault_verdict_t v = fault->act(request);
    if (v.deed == fault_deed_e::none) continue;
    if (v.deed == fault_deed_e::held) {
      ++(stats.*v.count);
      continue;
    }
    carry_out(x, v, events);
    return false;
  }
  return true;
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
    refuse(x, 405, &stats_s::not_found, "Events are sent with POST", 8, "not the collector endpoint");
  } else {
    refuse(x, 404, &stats_s::not_found, "No such endpoint: events go to POST /services/collector", 7,
           "not the collector endpoint");
  }
}

// What the headers alone decide, before a byte of the body is read: the
// token, the coding, the announced length. False after answering.
bool check_headers(exchange_s &x) {
  if (strcmp(x.auth, "ok") != 0) {
    note("401 for %s: %s token", x.req.remote_addr.c_str(), x.auth);
    refuse(x, 401, &stats_s::unauthorized, "Invalid authorization", 3, std::string(x.auth) + " token");
    return false;
  }
  if (!x.encoding.empty() && !is_gzip(x.encoding)) {
    std::string error = "Content-Encoding \"" + x.encoding + "\" is not supported: send gzip or no encoding";
    note("415 for %s: %s", x.req.remote_addr.c_str(), error.c_str());
    refuse(x, 415, &stats_s::unsupported_encoding, error, 6, error);
    return false;
  }
  if (auto length = content_length(x.req); length && *length > opts.body.body_max) {
    std::string error = "the body has " + std::to_string(*length) + " bytes; the collector takes at most " +
                        std::to_string(opts.body.body_max);
    note("413 for %s: %s", x.req.remote_addr.c_str(), error.c_str());
    refuse(x, 413, &stats_s::too_large, error, 6, error);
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
bool read_body(exchange_s &x, body_intake_s &intake, const httplib::ContentReader &reader) {
  using result_e = body_intake_s::result_e;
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
      refuse(x, 400, &stats_s::bad_request, error, 6, error);
      return false;
    case result_e::body_too_large:
    case result_e::inflated_too_large: refuse(x, 413, &stats_s::too_large, error, 6, error); break;
    case result_e::bad_gzip: refuse(x, 400, &stats_s::bad_gzip, error, 6, error); break;
    case result_e::busy:
      x.res.set_header("Retry-After", BUSY_RETRY_AFTER);
      refuse(x, 503, &stats_s::busy, error, 9, error);
      break;
  }
  note("%d for %s: %s", x.res.status, x.req.remote_addr.c_str(), error.c_str());
  return false;
}

void on_collect(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
  exchange_s x{req, res, check_token(req), take_content_encoding(req), 0, {}, wall_seconds()};
  ++stats.requests;
  if (!check_headers(x)) return;
  // The body is read here, not by the library: it would refuse a
  // form-encoded body (curl's default content type) above 8 KiB.
  body_intake_s intake(opts.body, *budget, is_gzip(x.encoding));
  if (!read_body(x, intake, reader)) return;
  x.body = intake.body();
  stats.bytes_decoded += x.body.size();
  if (!meet_faults(x, fault_stage_e::body, 0)) return;

  std::vector<json> events;
  std::string error;
  size_t padding = 0;
  if (!parse_events(x.body, events, error, &padding)) {
    note("400 for %s: %s", req.remote_addr.c_str(), error.c_str());
    return refuse(x, 400, &stats_s::bad_request, error, 6, error);
  }
  if (!meet_faults(x, fault_stage_e::events, events.size())) return;
  intake_print(events);
  stats.events += events.size();
  stats.http_events += events.size();
  ++stats.accepted_requests;
  answer(res, 200, "Success", 0);
  log_request(x, 200, events.size(), padding, "");
}

// A connection answered before the library read a request from it (a
// header section too large or too slow, no room to wait): counted, noted,
// and logged without a method or path.
void on_refused_connection(int status, const std::string &why, const std::string &peer) {
  ++stats.requests;
  ++stats.rejected;
  ++(status == 431 ? stats.headers_too_large : status == 408 ? stats.slow_headers : stats.busy);
  note("%d for %s: %s", status, peer.c_str(), why.c_str());
  intake_log({{"time", std::round(wall_seconds() * 1000) / 1000},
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
              {"body", ""}});
}

std::unique_ptr<httplib::Server> make_http_server() {
  connection_limits_s limits = opts.connections;
  limits.threads = HTTP_THREADS;
  limits.refused = on_refused_connection;
  std::unique_ptr<httplib::Server> svr;
  if (!opts.tls_cert.empty()) {
    // With a client CA the handshake fails unless the client shows a
    // certificate that it signed.
    auto tls = std::make_unique<guarded_server_t<httplib::SSLServer>>(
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
    svr = std::make_unique<guarded_server_t<httplib::Server>>(limits);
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

// Opens the listener again once no fault keeps it closed.
struct supervisor_s {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};
supervisor_s supervisor;

void supervise() {
  std::unique_lock lock(supervisor.mu);
  while (!supervisor.stopping) {
    supervisor.cv.wait_for(lock, REOPEN_EVERY);
    if (supervisor.stopping || fault_listener_closed() || front.listening()) continue;
    lock.unlock();
    if (front.start(front.port)) note("listening again on %s:%d", opts.listen.c_str(), front.port);
    else note("cannot listen again on %s:%d: %s; retrying", opts.listen.c_str(), front.port, strerror(errno));
    lock.lock();
  }
}

}  // namespace

bool intake_http_start(const options_t &options) {
  opts = options;
  budget.emplace(opts.memory_max);
  if (!front.start(opts.port)) {
    if (!tls_refused) note("cannot listen for HTTP on %s:%d: %s", opts.listen.c_str(), opts.port, strerror(errno));
    return false;
  }
  supervisor.thread = std::thread(supervise);
  return true;
}

int intake_http_port() { return front.port; }

bool intake_http_listening() { return front.listening(); }

void intake_http_close() { front.stop(); }

size_t intake_held_bytes() { return budget ? budget->used() : 0; }

void intake_http_stop() {
  if (supervisor.thread.joinable()) {
    {
      std::lock_guard lock(supervisor.mu);
      supervisor.stopping = true;
    }
    supervisor.cv.notify_all();
    supervisor.thread.join();
  }
  front.stop();
}

}  // namespace collector
