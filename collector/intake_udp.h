// The UDP listener of events: one datagram is one body of events, checked
// as strictly as a request's, with no answer to give. Calls the events, the
// faults of the events stage and the output.
#pragma once

#include <optional>
#include <string>

namespace collector {

// Listens on `listen` (IPv4 or IPv6, checked with the options) and
// `port` (0 picks one). False after saying why it cannot.
bool intake_udp_start(const std::string &listen, int port);
std::optional<int> intake_udp_port();  // once started
void intake_udp_stop();

}  // namespace collector
