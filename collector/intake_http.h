// The HTTP(S) listener of the events endpoint: each request's checks in
// their order, its answer, and the listener that a fault may close. Calls
// the intake's limits, the events, the faults, the output and connections.
#pragma once

#include "options.h"

#include <cstddef>

namespace collector {

constexpr const char *COLLECTOR_PATH = "/services/collector";

// Listens on --listen and --port (0 picks one), with TLS when asked, and
// opens the listener again whenever a fault that closed it is over. False
// after saying why it cannot listen.
bool intake_http_start(const options_t &opts);
int intake_http_port();  // the port bound
bool intake_http_listening();
// Closes the listener now; it opens again once no fault keeps it closed.
void intake_http_close();
// The room taken by the bodies of the requests in progress now.
size_t intake_held_bytes();
void intake_http_stop();

}  // namespace collector
