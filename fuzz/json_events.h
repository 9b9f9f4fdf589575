// Strict reading of the events write_vorlan sends. A unit of its own, built
// without coverage instrumentation: libFuzzer steers by the plug-in's code,
// not by the JSON parser's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct event_s {
  double time;
  std::string host, metric_name, metric_type;
  // "_value" as the parser read it.
  enum class number_e { unsigned_int, signed_int, floating } kind;
  uint64_t u;
  int64_t i;
  double d;
  double value() const;
};

// The events of one datagram: JSON objects back to back, nothing between
// them, each of the shape of an event. false, with `error` saying why, when
// the text is anything else.
bool parse_events(std::string_view text, std::vector<event_s> &events, std::string &error);

// Whether `members` is the inside of a JSON object (members without the
// braces) that holds `key`; false, with `error`, when it is anything else.
bool has_member(std::string_view members, const std::string &key, std::string &error);

bool valid_utf8(std::string_view s);

// The text as a JSON string, for messages; invalid UTF-8 replaced.
std::string quoted(std::string_view s);
