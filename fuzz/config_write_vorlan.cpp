// The write_vorlan half of the configuration fuzzer (see config.cpp).
#include "write_vorlan/write_vorlan.h"

#include <string>
#include <vector>

#include "config_checks.h"
#include "fake_daemon.h"
#include "json_events.h"

using namespace write_vorlan;

// module_register of the units built for the fuzzers (fuzz/CMakeLists.txt):
// taskwatch has one of its own in this target.
extern "C" void fuzz_write_vorlan_register(void);

namespace {

// Put in front of every secret (a token, a key's pass phrase): no message
// of the plug-in holds these bytes, so a message that does shows a secret.
constexpr char canary[] = "\x7f\x7fsecret:";

bool is_token(const oconfig_item_t &c) {
  return (strcasecmp(c.key, "token") == 0 || strcasecmp(c.key, "clientkeypass") == 0) && c.values_num >= 1 &&
         c.values[0].type == OCONFIG_TYPE_STRING;
}

// Whether a key, or a string value of an option other than a token, holds
// the text.
bool text_elsewhere(const oconfig_item_t *ci, const char *text) {
  for (int i = 0; i < ci->children_num; ++i) {
    const oconfig_item_t &c = ci->children[i];
    if (strstr(c.key, text) != nullptr || text_elsewhere(&c, text)) return true;
    if (is_token(c)) continue;
    for (int k = 0; k < c.values_num; ++k)
      if (c.values[k].type == OCONFIG_TYPE_STRING && strstr(c.values[k].value.string, text) != nullptr) return true;
  }
  return false;
}

}  // namespace

void check_write_vorlan_config(oconfig_item_t *ci) {
  for (int i = 0; i < ci->children_num; ++i) {
    oconfig_item_t &c = ci->children[i];
    if (!is_token(c)) continue;
    std::string marked = canary + std::string(c.values[0].value.string);
    free(c.values[0].value.string);
    c.values[0].value.string = strdup(marked.c_str());
  }
  fake::reset();
  fuzz_write_vorlan_register();
  int status = fake::daemon().complex_config.at(0).second(ci);
  // A block with "Name" registers as write_vorlan/<name>: the one write
  // callback, whatever its name.
  auto &writers = fake::daemon().write;
  auto *pl = writers.empty() ? nullptr : static_cast<plugin_config_t *>(writers.front().first.user_data.data);
  if (status == 0) {
    if (pl == nullptr || fake::daemon().flush.empty()) config_fail("block taken, but no record registered", ci);
    if (pl->batching.buffer == nullptr || pl->options.dims_json == nullptr) config_fail("record without its buffers", ci);
    if (pl->options.use_udp ? pl->transport.sock < 0 : pl->transport.curl == nullptr || pl->transport.location == nullptr)
      config_fail("record without its transport", ci);
    // The header list starts with the token's line, in the record's own node.
    if (!pl->options.use_udp &&
        (pl->transport.headers_l != &pl->transport.auth_node || pl->transport.auth_node.data != pl->secrets.auth_line))
      config_fail("header list without the authorization line", ci);
    for (size_t i = 0; i < ws_collectors(pl); ++i)
      if (ws_target(pl, i).hostport == nullptr) config_fail("collector without host:port", ci);
    // The global dimensions go into every event as they stand.
    if (std::string error; !has_member(pl->options.dims_json, "kernel_version", error))
      config_fail("global dimensions: " + error + ": " + quoted(pl->options.dims_json), ci);
  } else {
    if (pl != nullptr) config_fail("block refused, but a record is registered", ci);
    if (fake::messages(LOG_ERR).empty()) config_fail("block refused without an error message", ci);
  }

  // Secrets: no message may show them.
  if (!text_elsewhere(ci, canary))
    for (const auto &m : fake::messages())
      if (m.find(canary) != std::string::npos) config_fail("a secret shows in the log: " + m, ci);
  fake::reset();  // releases the record, as the daemon does at shutdown
}
