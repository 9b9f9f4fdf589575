// The per-plug-in halves of the configuration fuzzer: each lives in a unit
// of its own, since each includes a whole plug-in.
#pragma once

extern "C" {
#include "daemon/configfile.h"
}

#include <string>

// Aborts with the message, the daemon's log and the tree's keys.
[[noreturn]] void config_fail(const std::string &what, const oconfig_item_t *ci);

// Run the block through the plug-in's configuration callback, check the
// outcome and release everything.
void check_write_vorlan_config(oconfig_item_t *ci);
void check_taskwatch_config(oconfig_item_t *ci);
