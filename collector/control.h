// The control interface (for tests; 127.0.0.1 only): routes each fault of
// the table, reports the counts, resets. Calls the faults, the intake (its
// listener and memory) and the connections.
#pragma once

#include <optional>

namespace collector {

struct connection_limits_s;

// Serves the control interface on 127.0.0.1:`port` (0 picks one), its
// connections within `limits`; nothing without a port. False after saying
// why it cannot listen.
bool control_start(std::optional<int> port, const connection_limits_s &limits);
int control_port();  // once started; -1 when off
void control_stop();

}  // namespace collector
