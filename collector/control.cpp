// The control interface's server (see control.h): the Origin and Host
// checks, a route per fault of the table, the counts and the reset. Calls
// the faults, the intake's listener and memory, the connections, the hosts.
#include "control.h"

#include "connection.h"
#include "faults.h"
#include "hosts.h"
#include "intake_http.h"
#include "note.h"
#include "stats.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace collector {
namespace {

using json = nlohmann::ordered_json;

constexpr const char *CONTROL_HOST = "127.0.0.1";  // only tests on this machine talk to it
constexpr size_t CONTROL_BODY_MAX = 64 << 10;  // control requests carry their arguments in the query

std::unique_ptr<guarded_server_t<httplib::Server>> server;
std::thread thread;
int bound_port = -1;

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
          {"held_bytes", intake_held_bytes()},
          {"capacity", fault_capacity()},
          {"over_capacity", stats.over_capacity.load()},
          {"over_capacity_events", stats.over_capacity_events.load()},
          {"over_capacity_datagrams", stats.over_capacity_datagrams.load()},
          {"listening", intake_http_listening()}};
}

void control_reply(httplib::Response &res, const std::string &error = {}) {
  res.status = error.empty() ? 200 : 400;
  res.set_content(error.empty() ? json{{"ok", true}}.dump() : json{{"ok", false}, {"error", error}}.dump(),
                  "application/json");
}

// Control requests carry their arguments in the query. A POST without a
// body and without Content-Length (curl -X POST) is fine: the body is read
// only when one is announced, and dropped.
using control_handler_t = std::function<void(const httplib::Request &, httplib::Response &)>;
void control_post(httplib::Server &ctl, const std::string &path, control_handler_t handler) {
  ctl.Post(path, [handler = std::move(handler)](const httplib::Request &req, httplib::Response &res,
                                                const httplib::ContentReader &reader) {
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
  else if (!is_loopback_name(host_name(req.get_header_value("Host"))))
    why = "control requests must name a loopback host (127.0.0.1, localhost or [::1]), not \"" +
          req.get_header_value("Host") + "\"";
  else
    return httplib::Server::HandlerResponse::Unhandled;
  note("control request %s %s refused: %s", req.method.c_str(), req.path.c_str(), why.c_str());
  control_reply(res, why);
  res.status = 403;
  return httplib::Server::HandlerResponse::Handled;
}

void control_setup(httplib::Server &ctl) {
  ctl.set_pre_routing_handler(control_gate);
  ctl.set_payload_max_length(CONTROL_BODY_MAX);
  ctl.Get("/control/stats", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(stats_json().dump(), "application/json");
  });
  for (const fault_t *fault : fault_table()) {
    control_post(ctl, std::string("/control/") + fault->name, [fault](const httplib::Request &req, httplib::Response &res) {
      if (std::string error = fault->set(req.params); !error.empty()) return control_reply(res, error);
      // Closed here, before the answer, so that the next connection is
      // refused; the listener opens again once the fault is over.
      if (fault->stage == fault_stage_e::listener) intake_http_close();
      control_reply(res);
    });
  }
  control_post(ctl, "/control/reset", [](const httplib::Request &, httplib::Response &res) {
    fault_reset();
    note("reset: answering normally");
    control_reply(res);
  });
}

}  // namespace

bool control_start(std::optional<int> port, const connection_limits_s &limits) {
  if (!port) return true;
  connection_limits_s control_limits = limits;
  control_limits.refused = [](int status, const std::string &why, const std::string &peer) {
    note("control: %d for %s: %s", status, peer.c_str(), why.c_str());
  };
  server = std::make_unique<guarded_server_t<httplib::Server>>(control_limits);
  control_setup(*server);
  server->set_socket_options(listener_options);
  if (*port == 0) bound_port = server->bind_to_any_port(CONTROL_HOST);
  else if (server->bind_to_port(CONTROL_HOST, *port)) bound_port = *port;
  if (bound_port < 0) {
    note("cannot listen for control on %s:%d: %s", CONTROL_HOST, *port, strerror(errno));
    return false;
  }
  thread = std::thread([] { server->listen_after_bind(); });
  return true;
}

int control_port() { return bound_port; }

void control_stop() {
  if (!thread.joinable()) return;
  server->stop();
  thread.join();
}

}  // namespace collector
