// The intake's output (see intake_output.h): standard output and the
// request log, one writer at a time so that lines never mix. Calls the
// events' text, the page and note().
#include "intake_output.h"

#include "events.h"
#include "note.h"
#include "page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace collector {
namespace {

using json = nlohmann::ordered_json;

std::mutex out_mu;  // one writer at a time on stdout and the request log
FILE *request_log = nullptr;
bool json_lines = false;  // --format json

}  // namespace

bool intake_output_open(const std::string &path, bool as_json) {
  json_lines = as_json;
  if (path.empty()) return true;
  if ((request_log = fopen(path.c_str(), "a")) == nullptr) {
    note("cannot open the request log %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void intake_print(const std::vector<json> &events) {
  page_record(events);
  std::string text;
  for (const auto &ev : events) {
    text += json_lines ? ev.dump(-1, ' ', false, json::error_handler_t::replace) : event_line(ev);
    text += '\n';
  }
  std::lock_guard lock(out_mu);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

bool intake_logging() { return request_log != nullptr; }

void intake_log(const json &line) {
  if (request_log == nullptr) return;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(text.data(), 1, text.size(), request_log);
  fflush(request_log);
}

void intake_output_close() {
  if (request_log != nullptr) fclose(request_log);
  request_log = nullptr;
  fflush(stdout);
}

}  // namespace collector
