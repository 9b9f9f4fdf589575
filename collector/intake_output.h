// What the intake leaves: every accepted event on standard output (text or
// JSON) and for the page, and the request log, one JSON line per HTTP
// request. Calls the events' text and the page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace collector {

// Opens the request log (when `request_log` names one) for appending.
// False after saying why it cannot.
bool intake_output_open(const std::string &request_log, bool json_lines);
void intake_print(const std::vector<nlohmann::ordered_json> &events);
// Appends one line to the request log, when there is one.
void intake_log(const nlohmann::ordered_json &line);
bool intake_logging();  // there is a request log
void intake_output_close();

}  // namespace collector
