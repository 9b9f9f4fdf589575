// The event format that write_vorlan sends, as the local collector checks
// and shows it. Calls nothing of the collector, so that tests and the
// intake fuzzer drive it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace collector {

// Parses a request body or a datagram: JSON metric events written back to
// back. Every event must be an object with exactly "time" (number), "host"
// (string), "event" ("metric") and "fields" (object with "metric_name" and
// "metric_type" strings, a "_value" number, and further dimensions whose
// values are strings or numbers). Whitespace between events is allowed and
// counted in `padding`. On the first fault returns false with a message
// naming the event and byte offset; `events` is then left empty.
bool parse_events(std::string_view body, std::vector<nlohmann::ordered_json> &events, std::string &error,
                  size_t *padding = nullptr);

// One readable line (no line feed): UTC time, host, metric name, value, then
// the dimensions as key=value in the order received (ordered_json keeps it).
std::string event_line(const nlohmann::ordered_json &event);

}  // namespace collector
