/*
 * Reads write_vorlan's events strictly, through nlohmann::json, for the fuzzers' checks.
 * parse_events reads JSON objects back to back from one stream and hands each to read_event, which
 * checks its shape and copies out time, host, name, type and the value in the number kind the
 * parser saw. The first fault ends the read, with its reason in `error`; events read before it
 * stay in `events`.
 */
#include "json_events.h"

#include <nlohmann/json.hpp>
#include <sstream>

using json = nlohmann::json;

// Reads the member that `kind` names; integers above 2^53 lose precision as doubles.
double event_s::value() const {
  switch (kind) {
    case number_e::unsigned_int: return static_cast<double>(u);
    case number_e::signed_int: return static_cast<double>(i);
    default: return d;
  }
}

namespace {

// Sets the reason and returns false, so that a caller can return both in one statement.
bool fault(std::string &error, const std::string &what) {
  error = what;
  return false;
}

bool read_event(const json &ev, event_s &out, std::string &error) {
  if (!ev.is_object() || ev.size() != 4 || !ev.contains("time") || !ev.contains("host") || !ev.contains("event") ||
      !ev.contains("fields"))
    return fault(error, "not the four members of an event");
  if (ev["event"] != "metric" || !ev["time"].is_number_float() || !ev["host"].is_string() || !ev["fields"].is_object())
    return fault(error, "event, time, host or fields of the wrong kind");
  const json &f = ev["fields"];
  if (!f.contains("metric_name") || !f["metric_name"].is_string() || !f.contains("metric_type") ||
      !f["metric_type"].is_string() || !f.contains("_value") || !f["_value"].is_number())
    return fault(error, "metric name, type or value missing or of the wrong kind");
  // "_value" and "cpu" may be of any type; every other member, a dimension, must be a string.
  for (const auto &[key, value] : f.items())
    if (!value.is_string() && key != "_value" && key != "cpu") return fault(error, "dimension " + key + " is not a string");
  if (!f.contains("kernel_version")) return fault(error, "global dimensions missing");
  out.time = ev["time"].get<double>();
  out.host = ev["host"].get<std::string>();
  out.metric_name = f["metric_name"].get<std::string>();
  out.metric_type = f["metric_type"].get<std::string>();
  const json &v = f["_value"];
  // Unsigned comes first because nlohmann's is_number_integer is also true for unsigned values: 5
  // is read as unsigned, -5 as signed, 5.0 as floating.
  if (v.is_number_unsigned()) {
    out.kind = event_s::number_e::unsigned_int;
    out.u = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    out.kind = event_s::number_e::signed_int;
    out.i = v.get<int64_t>();
  } else {
    out.kind = event_s::number_e::floating;
    out.d = v.get<double>();
  }
  return true;
}

}  // namespace

bool parse_events(std::string_view text, std::vector<event_s> &events, std::string &error) {
  if (text.empty()) return fault(error, "empty datagram");
  std::istringstream is{std::string(text)};
  // Nothing may separate the objects: a space or newline between them, or after the last, fails
  // the '{' check.
  while (is.peek() != EOF) {
    if (is.peek() != '{') return fault(error, "an event does not start with {");
    json ev;
    try {
      is >> ev;
    } catch (const json::exception &e) {
      return fault(error, std::string("not JSON: ") + e.what());
    }
    event_s out;
    if (!read_event(ev, out, error)) return false;
    events.push_back(std::move(out));
  }
  return true;
}

bool has_member(std::string_view members, const std::string &key, std::string &error) {
  try {
    // Members "\"a\":1" become {"a":1}.
    if (json::parse("{" + std::string(members) + "}").contains(key)) return true;
    error = "no member " + key;
  } catch (const json::exception &e) {
    error = std::string("not JSON members: ") + e.what();
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception &) {
    return false;
  }
}

std::string quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', true, json::error_handler_t::replace);
}
