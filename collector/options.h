// The collector's command line: its options with their defaults, their
// parsing and refusals (each naming the option), and --help. Calls the page
// (its --page-* options and help) and the fault table (its usages).
#pragma once

#include "connection.h"
#include "intake.h"

#include <cstdint>
#include <optional>
#include <string>

namespace collector {

struct options_s {
  body_limits_s body;
  size_t memory_max = MEMORY_MAX_DEFAULT;
  connection_limits_s connections;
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
using options_t = options_s;

// 0 to run, 1 after --help, 2 on a usage error (already reported).
int options_parse(int argc, char **argv, options_t &opts);

}  // namespace collector
