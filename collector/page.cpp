// The page's server (see page.h): its options, its files and /api/changes.
// Calls the history, the Host names and the connections.
//
// It serves the page itself (page.html, page.js and page.css, built into the
// program), the charting library from the Debian package libjs-chart.js,
// and /api/changes, which answers what the history took after the cursor a
// reader gives. Nothing it serves comes from elsewhere: the page works
// without any network access.
#include "page.h"

#include "history.h"
#include "hosts.h"

#include <arpa/inet.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace collector {

// Made from the page's files at build time (embed.cmake).
namespace page_files {
extern const std::string_view index_html, page_js, page_css;
}

namespace {

constexpr const char *CHARTJS_DEFAULT = "/usr/share/javascript/chart.js/chart.min.js";
constexpr size_t PAGE_SERIES_MAX = 100000, PAGE_POINTS_MAX = 100000;
constexpr size_t PAGE_BODY_MAX = 0;  // the page takes GET requests only
constexpr size_t PAGE_THREADS = 8;

// The page builds its DOM from text nodes; the policy also keeps out any
// script, style or connection that is not the collector's own.
constexpr const char *CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct page_options_s {
  std::optional<int> port;
  std::string listen = "127.0.0.1";
  history_limits_t limits;
  std::string chartjs = CHARTJS_DEFAULT;
  std::vector<std::string> hosts;  // --page-host: names the page answers besides loopback's
  bool other_given = false;  // a --page-* option other than --page-port
};

page_options_s popts;
std::unique_ptr<history_t> history;  // set while the page is on
int bound_port = -1;
std::string chartjs_text;

void page_note(const char *what, const std::string &detail) {
  fprintf(stderr, "vorlan-collector: %s%s\n", what, detail.c_str());
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool parse_count(const std::string &text, size_t lo, size_t hi, size_t &out) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// A whole number from the query, 0 when absent; false when it is not one.
bool query_u64(const httplib::Request &req, const char *name, uint64_t &out) {
  out = 0;
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc{} && end == v.data() + v.size();
}

// The page answers only requests made to a name on its allow-list, so
// that a web site whose name is made to point at this machine (DNS
// rebinding) cannot read it from a browser here.
bool host_allowed(const httplib::Request &req) {
  return page_host_allowed(req.get_header_value("Host"), popts.listen, popts.hosts);
}

void serve_text(httplib::Server &svr, const char *path, std::string_view text, const char *type) {
  svr.Get(path, [text, type](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(text.data(), text.size(), type);
  });
}

void setup(httplib::Server &svr) {
  svr.set_default_headers({{"Content-Security-Policy", CSP},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"}});
  svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    if (!host_allowed(req)) {
      res.status = 403;
      res.set_content("The page answers requests to loopback names, its listen address and the names of "
                      "--page-host only\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      res.status = 413;
      res.set_content("The page takes no request bodies\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_payload_max_length(PAGE_BODY_MAX);
  serve_text(svr, "/", page_files::index_html, "text/html; charset=utf-8");
  serve_text(svr, "/page.js", page_files::page_js, "text/javascript; charset=utf-8");
  serve_text(svr, "/page.css", page_files::page_css, "text/css; charset=utf-8");
  serve_text(svr, "/chart.js", chartjs_text, "text/javascript; charset=utf-8");
  // ?run=R&since=C: what changed after cursor C of run R (both from the
  // last answer); without them, everything.
  svr.Get("/api/changes", [](const httplib::Request &req, httplib::Response &res) {
    uint64_t run = 0, since = 0;
    if (!query_u64(req, "run", run) || !query_u64(req, "since", since)) {
      res.status = 400;
      res.set_content(R"x({"error":"run and since must be whole numbers, as the last answer gave them"})x",
                      "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(history->changes(run, since, wall_now()), "application/json");
  });
  svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.status == 404) res.set_content("No such page: try /\n", "text/plain; charset=utf-8");
  });
}

// The server and its thread, stopped however the program ends.
struct page_server_s {
  std::unique_ptr<httplib::Server> svr;
  std::thread thread;
  ~page_server_s() { stop(); }
  void stop() {
    if (svr) svr->stop();
    if (thread.joinable()) thread.join();
  }
};
page_server_s server;

}  // namespace

const char *const PAGE_HELP = R"(
The page (a live view of what the collector takes; off unless --page-port):
  --page-port N        serve the page on N (0 picks a free one): plots of
                       the last 15 minutes of every series, the writer's
                       own values, taskwatch's processes
  --page-listen ADDRESS  IPv4 address of the page (default 127.0.0.1)
  --page-host NAME     also answer requests whose Host is NAME (a name or
                       an address, without a port; repeatable); the page
                       answers loopback names (localhost, 127.x.x.x,
                       [::1]) and its listen address, and 403 to any other
  --page-series N      keep at most N series (default 1000, 1..100000);
                       the one updated longest ago is dropped first
  --page-points N      keep at most N points per series (default 1000,
                       2..100000); the oldest are dropped first
  --page-chartjs FILE  the charting library it serves (default
                       /usr/share/javascript/chart.js/chart.min.js, from
                       the Debian package libjs-chart.js)
)";

bool page_option(const std::string &arg, const std::string &value, bool &ok) {
  if (arg == "--page-port") {
    char *end = nullptr;
    errno = 0;
    long n = strtol(value.c_str(), &end, 10);
    ok = !value.empty() && *end == '\0' && errno == 0 && n >= 0 && n <= 65535;
    popts.port = static_cast<int>(n);
    return true;
  }
  if (!arg.starts_with("--page-")) return false;
  if (arg == "--page-listen") {
    in_addr probe{};
    ok = inet_pton(AF_INET, value.c_str(), &probe) == 1;
    popts.listen = value;
  } else if (arg == "--page-host") {
    std::string name = host_name(value);
    ok = !name.empty() && name.size() == value.size();  // no port
    popts.hosts.push_back(name);
  } else if (arg == "--page-series") {
    ok = parse_count(value, 1, PAGE_SERIES_MAX, popts.limits.series);
  } else if (arg == "--page-points") {
    ok = parse_count(value, 2, PAGE_POINTS_MAX, popts.limits.points);
  } else if (arg == "--page-chartjs") {
    ok = !value.empty();
    popts.chartjs = value;
  } else {
    return false;
  }
  popts.other_given = true;
  return true;
}

bool page_start(const connection_limits_s &limits) {
  if (!popts.port) {
    if (popts.other_given) page_note("the --page-* options need --page-port N", "");
    return !popts.other_given;
  }
  std::ifstream in(popts.chartjs, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty()) {
    page_note("cannot serve the page: cannot read the charting library ",
              popts.chartjs + (in ? ": it is empty" : std::string(": ") + strerror(errno)) +
                  " (install libjs-chart.js, or name the file with --page-chartjs)");
    return false;
  }
  chartjs_text = text.str();

  // The start time in microseconds tells this run's cursors from those of
  // an earlier one that a page still open may send.
  auto run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  history = std::make_unique<history_t>(popts.limits, static_cast<uint64_t>(run.count()));
  connection_limits_s page_limits = limits;
  page_limits.threads = PAGE_THREADS;
  page_limits.refused = [](int status, const std::string &why, const std::string &peer) {
    page_note("page: ", std::to_string(status) + " for " + peer + ": " + why);
  };
  server.svr = std::make_unique<guarded_server_t<httplib::Server>>(page_limits);
  setup(*server.svr);
  int port = *popts.port;
  if (port == 0) port = server.svr->bind_to_any_port(popts.listen);
  else if (!server.svr->bind_to_port(popts.listen.c_str(), port)) port = -1;
  if (port < 0) {
    page_note("cannot listen for the page on ", popts.listen + ":" + std::to_string(*popts.port) + ": " + strerror(errno));
    return false;
  }
  bound_port = port;
  server.thread = std::thread([] { server.svr->listen_after_bind(); });
  page_note("page on ", "http://" + popts.listen + ":" + std::to_string(port) + "/");
  return true;
}

int page_port() { return bound_port; }

void page_record(const std::vector<nlohmann::ordered_json> &events) {
  if (history) history->add(events, wall_now());
}

void page_stop() { server.stop(); }

}  // namespace collector
