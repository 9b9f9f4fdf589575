// vorlan-collector's main: starts the rooms in their order, writes the
// ready file, waits for SIGINT or SIGTERM and stops them. Calls every room.
//
// vorlan-collector is a local stand-in for the event collector that
// write_vorlan sends to. It takes HTTP(S) POSTs at /services/collector and
// UDP datagrams, checks the token and the event format strictly, and prints
// every accepted event. Bodies may come gzip-encoded. A control interface
// on loopback lets tests tell it faults to show (faults.h) and reports what
// it has seen; a page shows it live.

#include "control.h"
#include "faults.h"
#include "intake_http.h"
#include "intake_output.h"
#include "intake_udp.h"
#include "note.h"
#include "options.h"
#include "page.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

using json = nlohmann::ordered_json;

// Written once every listener is bound, through a rename, so that a reader
// never sees half of it: the ports actually bound, null for those off.
bool write_ready_file(const std::string &path) {
  auto port_or_null = [](int port) { return port >= 0 ? json(port) : json(nullptr); };
  std::optional<int> udp_port = collector::intake_udp_port();
  json ready = {{"http", collector::intake_http_port()},
                {"udp", udp_port ? json(*udp_port) : json(nullptr)},
                {"control", port_or_null(collector::control_port())},
                {"page", port_or_null(collector::page_port())}};
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << ready.dump() << "\n";
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace collector;
  options_t opts;
  if (int status = options_parse(argc, argv, opts); status != 0) return status == 1 ? 0 : 2;

  // Every thread inherits this mask; the main thread takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!intake_output_open(opts.request_log, opts.json_lines)) return 1;
  fault_start(opts.capacity);
  if (!page_start(opts.connections)) return 1;
  if (!intake_http_start(opts)) return 1;
  if (opts.udp_port && !intake_udp_start(opts.listen, *opts.udp_port)) {
    intake_http_stop();
    return 1;
  }
  // Threads serve already: leave without running destructors under them.
  if (!control_start(opts.control_port, opts.connections)) _exit(1);

  note("%s on %s:%d%s", opts.tls_cert.empty() ? "HTTP" : "HTTPS", opts.listen.c_str(), intake_http_port(),
       COLLECTOR_PATH);
  if (std::optional<int> udp_port = intake_udp_port()) note("UDP on %s:%d", opts.listen.c_str(), *udp_port);
  if (control_port() >= 0) note("control on 127.0.0.1:%d", control_port());
  if (opts.capacity > 0) note("taking at most %llu events a second", static_cast<unsigned long long>(opts.capacity));
  if (!opts.ready_file.empty() && !write_ready_file(opts.ready_file)) {
    note("cannot write the ready file %s: %s", opts.ready_file.c_str(), strerror(errno));
    _exit(1);
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  note("stopping (%s)", strsignal(sig));
  fault_stop();
  intake_http_stop();
  page_stop();
  control_stop();
  intake_udp_stop();
  intake_output_close();
  return 0;
}
