// The strict reading of events and their line of text (see events.h).
// Calls nothing of the collector.
#include "events.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace collector {
namespace {

using json = nlohmann::ordered_json;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An event needs two levels of nesting, itself and its fields; one more
// lets check_event name a member that holds an object or array instead of
// a value. Anything deeper is refused before the parser builds a tree of it
// (a few MB of "[[[[" would take a hundred MB as nodes).
constexpr int EVENT_DEPTH_MAX = 3;

// The end of the JSON object that starts at `start` (one past its closing
// brace), found by tracking strings and nesting; npos when the text ends
// first. The object's own syntax is checked by the parser afterwards. When
// the nesting passes EVENT_DEPTH_MAX, `too_deep` is where, and npos returns.
size_t object_end(std::string_view s, size_t start, size_t &too_deep) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > EVENT_DEPTH_MAX) {
        too_deep = i;
        return std::string_view::npos;
      }
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool is_number(const json &v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The members write_vorlan sends, and nothing else at the top level.
std::string check_event(const json &ev) {
  if (!ev.is_object()) return "is not an object";
  for (const auto &[key, value] : ev.items())
    if (key != "time" && key != "host" && key != "event" && key != "fields") return "has an unknown member \"" + key + "\"";
  if (!ev.contains("time") || !is_number(ev["time"])) return "has no number \"time\"";
  if (!ev.contains("host") || !ev["host"].is_string()) return "has no string \"host\"";
  if (!ev.contains("event") || ev["event"] != "metric") return "has no \"event\": \"metric\"";
  if (!ev.contains("fields") || !ev["fields"].is_object()) return "has no object \"fields\"";
  const json &fields = ev["fields"];
  if (!fields.contains("metric_name") || !fields["metric_name"].is_string() ||
      fields["metric_name"].get_ref<const std::string &>().empty())
    return "has no string \"metric_name\" in \"fields\"";
  if (!fields.contains("metric_type") || !fields["metric_type"].is_string())
    return "has no string \"metric_type\" in \"fields\"";
  if (!fields.contains("_value") || !is_number(fields["_value"])) return "has no number \"_value\" in \"fields\"";
  for (const auto &[key, value] : fields.items())
    if (!value.is_string() && !is_number(value)) return "has dimension \"" + key + "\" that is neither a string nor a number";
  return {};
}

// A dimension value as it stands, or quoted the JSON way when blanks, quotes
// or control characters would make the line ambiguous.
std::string dimension_text(const json &v) {
  if (!v.is_string()) return v.dump();
  const auto &s = v.get_ref<const std::string &>();
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7F) plain = false;
  return plain ? s : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool parse_events(std::string_view body, std::vector<json> &events, std::string &error, size_t *padding) {
  events.clear();
  size_t pad = 0, i = 0;
  auto fail = [&](size_t at, const std::string &what) {
    error = "event " + std::to_string(events.size() + 1) + " at byte " + std::to_string(at) + ": " + what;
    events.clear();
    return false;
  };
  while (i < body.size()) {
    if (is_json_space(body[i])) {
      ++i;
      ++pad;
      continue;
    }
    if (body[i] != '{') return fail(i, "expected '{' to open an event");
    size_t too_deep = std::string_view::npos;
    size_t end = object_end(body, i, too_deep);
    if (too_deep != std::string_view::npos)
      return fail(i, "nests objects and arrays more than " + std::to_string(EVENT_DEPTH_MAX) + " deep at byte " +
                         std::to_string(too_deep) + " (an event needs 2)");
    if (end == std::string_view::npos) return fail(i, "the text ends inside the event");
    json ev;
    try {
      ev = json::parse(body.substr(i, end - i));
    } catch (const json::exception &e) {  // a syntax error, or a number beyond a double (out_of_range)
      return fail(i, std::string("not valid JSON: ") + e.what());
    }
    if (std::string why = check_event(ev); !why.empty()) return fail(i, why);
    events.push_back(std::move(ev));
    i = end;
  }
  if (events.empty()) return fail(0, "the body holds no event");
  if (padding != nullptr) *padding = pad;
  return true;
}

std::string event_line(const json &ev) {
  double t = ev["time"].get<double>();
  auto secs = static_cast<time_t>(std::floor(t));
  int centis = static_cast<int>(std::lround((t - static_cast<double>(secs)) * 100));
  if (centis == 100) {
    ++secs;
    centis = 0;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char when[48];
  snprintf(when, sizeof(when), "%04d-%02d-%02dT%02d:%02d:%02d.%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, centis);

  const json &fields = ev["fields"];
  std::string line = when;
  line += ' ';
  line += dimension_text(ev["host"]);
  line += ' ';
  line += dimension_text(fields["metric_name"]);
  line += ' ';
  line += fields["_value"].dump();
  for (const auto &[key, value] : fields.items()) {
    if (key == "metric_name" || key == "metric_type" || key == "_value") continue;
    line += ' ';
    line += dimension_text(json(key));
    line += '=';
    line += dimension_text(value);
  }
  return line;
}

}  // namespace collector
