// The collector's page: a server of its own (loopback by default) for a
// live view of what the collector takes, fed by a bounded history. Calls the
// history, the Host names and the connections.
//
// The program hands it its options, every accepted event, and its start and
// stop; nothing else of the collector depends on it.
#pragma once

#include "connection.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace collector {

// The page's part of --help.
extern const char *const PAGE_HELP;

// Takes `arg` when it is a --page-* option: true then, with `ok` false for a
// bad value. False for any other option.
bool page_option(const std::string &arg, const std::string &value, bool &ok);

// Starts the page's server when --page-port was given, its connections
// within `limits`. False after reporting on standard error why it cannot
// serve.
bool page_start(const connection_limits_s &limits);

// The page's port once started; -1 when the page is off.
int page_port();

// Records accepted events for the page (nothing when it is off).
void page_record(const std::vector<nlohmann::ordered_json> &events);

void page_stop();

}  // namespace collector
