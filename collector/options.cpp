// The collector's command line (see options.h): the options, their checks
// and --help, whose usages of the control interface come from the fault
// table. Calls the page's options, the fault table and note().
#include "options.h"

#include "capacity.h"
#include "faults.h"
#include "note.h"
#include "page.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace collector {
namespace {

// help() prints this first, then a usage for each fault, then HELP_TAIL, then the page's options.
constexpr const char *HELP_HEAD = R"(Usage: vorlan-collector --token TOKEN [OPTION]...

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
)";

// After the faults' usages.
constexpr const char *HELP_TAIL = R"(  POST /control/reset                       end all of the above now (the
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

// A fault's usage: "POST /control/NAME?QUERY", its text from this column
// on, and the lines of `more` under it, indented by HELP_INDENT.
constexpr size_t HELP_COLUMN = 44;
// Indent for a usage's `more` lines; the lines of its text instead align under HELP_COLUMN.
constexpr std::string_view HELP_INDENT = "       ";

// Appends the lines of `text` ('\n' between them), each after the first
// preceded by `indent`.
void put_lines(std::string &out, std::string_view text, std::string_view indent) {
  // The first line goes in without `indent`, so the caller can place it after its own prefix. When
  // no '\n' remains, find gives npos, substr takes the rest, and the function returns. With indent
  // "  ", "a\nb" appends "a\n  b\n", and "a\n" appends "a\n" followed by an indented empty line.
  for (bool first = true;; first = false) {
    size_t end = text.find('\n');
    if (!first) out += indent;
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The options, the control interface with a usage for each fault of the
// table, in the order a request meets them, and the page's options.
std::string help() {
  std::string out = HELP_HEAD;
  for (const fault_t *fault : fault_table()) {
    for (const fault_help_s &usage : fault->help) {
      std::string line = std::string("  POST /control/") + fault->name + "?" + usage.query;
      // Pads to HELP_COLUMN, but always by at least one space, so the text never touches the
      // query: a 30-character usage grows to 44 characters, a 50-character one to 51.
      line.resize(std::max(line.size() + 1, HELP_COLUMN), ' ');
      out += line;
      put_lines(out, usage.text, std::string(HELP_COLUMN, ' '));
      // `more` is a C string; an empty one adds nothing, not even an indented blank line.
      if (*usage.more == '\0') continue;
      out += HELP_INDENT;
      put_lines(out, usage.more, HELP_INDENT);
    }
  }
  out += HELP_TAIL;
  out += PAGE_HELP;
  return out;
}

bool parse_port(const std::string &text, int &port) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(text.c_str(), &end, 10);
  // The end check refuses trailing text such as "80x", and errno catches values beyond long. 0 is
  // accepted, and callers take it as "pick a free port".
  if (text.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

// A whole number from lo to hi; with `sizes`, K, M or G after it multiply
// by 1024, 1024^2 or 1024^3.
bool parse_number(const std::string &text, size_t lo, size_t hi, size_t &out, bool sizes = false) {
  size_t n = 0;
  // from_chars for size_t takes digits only, with no sign or spaces, and reports a value too large
  // for size_t as an error. Whatever follows the digits is read as the unit.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{}) return false;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  // -1 refuses: a unit when `sizes` is false, a unit longer than one character, or a letter other
  // than K, M or G in either case.
  int shift = unit.empty() ? 0 : !sizes || unit.size() != 1 ? -1 : unit == "K" || unit == "k" ? 10
                                 : unit == "M" || unit == "m"                                ? 20
                                 : unit == "G" || unit == "g"                                ? 30
                                                                                             : -1;
  // Comparing with hi shifted right, before shifting n left, keeps n << shift from overflowing.
  // With hi = 16 << 20, "16M" passes (16 ≤ 16) and gives 16777216; "17M" and "16385K" (above
  // 16384) are refused.
  if (shift < 0 || n > (hi >> shift)) return false;
  n <<= shift;
  // The lower bound is checked after scaling, so "1K" passes a floor of 1024 while "1023" does
  // not.
  if (n < lo) return false;
  out = n;
  return true;
}

}  // namespace

// Each option takes its value after '=' or from the next argument, and a later occurrence
// overwrites an earlier one. Checks that involve several options run only after the loop, so their
// order on the line does not matter. The first refusal returns 2.
int options_parse(int argc, char **argv, options_t &opts) {
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    // Returns at once, so arguments after --help are not looked at.
    if (arg == "--help" || arg == "-h") {
      fputs(help().c_str(), stdout);
      return 1;
    }
    // The '=' form applies only to arguments starting with "--". Otherwise the next argument is
    // the value whatever it looks like: "--token --port" sets the token to "--port".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      note("option %s needs a value (see --help)", arg.c_str());
      return 2;
    }
    // Scratch space for the two optional ports, since parse_port writes a plain int.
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
      // Only "text" and "json" pass; json_lines is true for "json" alone.
      ok = value == "text" || value == "json";
      opts.json_lines = value == "json";
    } else if (arg == "--request-log") {
      opts.request_log = value;
    } else if (arg == "--ready-file") {
      opts.ready_file = value;
    } else if (arg == "--max-body") {
      // Body limits must be at least 1 byte and take K, M or G.
      ok = parse_number(value, 1, SIZE_MAX, opts.body.body_max, true);
    } else if (arg == "--max-inflated") {
      ok = parse_number(value, 1, SIZE_MAX, opts.body.inflated_max, true);
    } else if (arg == "--max-memory") {
      ok = parse_number(value, 1, SIZE_MAX, opts.memory_max, true);
    } else if (arg == "--max-headers") {
      ok = parse_number(value, 1, 100000, opts.connections.header_fields_max);
    } else if (arg == "--max-header-bytes") {
      // 1 << 10 to 16 << 20 is 1024 to 16777216 bytes; units are allowed, so the default written
      // as "64K" parses.
      ok = parse_number(value, 1 << 10, 16 << 20, opts.connections.header_bytes_max, true);
    } else if (arg == "--capacity") {
      size_t rate = 0;
      // 0 is allowed and means no limit; no units here.
      ok = parse_number(value, 0, CAPACITY_MAX, rate);
      opts.capacity = rate;
    } else if (arg == "--header-timeout") {
      size_t secs = 0;
      // Seconds from 1 to 3600, with no units.
      ok = parse_number(value, 1, 3600, secs);
      opts.connections.header_time = std::chrono::seconds(secs);
    } else if (page_option(arg, value, ok)) {  // a --page-* option, taken
    } else {
      note("unknown option %s (see --help)", arg.c_str());
      return 2;
    }
    if (!ok) {
      note("bad value for %s: %s (see --help)", arg.c_str(), value.c_str());
      return 2;
    }
  }
  // Read after the loop, so the file's first line replaces any --token wherever each appears. An
  // empty file fails getline and is refused here; an empty first line reads fine and is refused by
  // the next check.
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
  // The two must be given together or not at all.
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    note("--tls-cert and --tls-key go together");
    return 2;
  }
  if (!opts.client_ca.empty() && opts.tls_cert.empty()) {
    note("--client-ca needs --tls-cert and --tls-key");
    return 2;
  }
  // A body at the limit must fit in the shared room, or it would always get 503. For example,
  // --max-body 2G with the default 1G of memory is refused.
  if (opts.memory_max < std::max(opts.body.body_max, opts.body.inflated_max)) {
    note("--max-memory %zu is below --max-body %zu or --max-inflated %zu: a body at those limits could never be "
         "taken",
         opts.memory_max, opts.body.body_max, opts.body.inflated_max);
    return 2;
  }
  // in6_addr is large enough to hold the result for either family.
  in6_addr probe{};
  if (inet_pton(AF_INET, opts.listen.c_str(), &probe) != 1 && inet_pton(AF_INET6, opts.listen.c_str(), &probe) != 1) {
    note("--listen wants an IPv4 or IPv6 address, not %s", opts.listen.c_str());
    return 2;
  }
  return 0;
}

}  // namespace collector
