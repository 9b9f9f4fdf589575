// Fuzzes the configuration of both plug-ins: arbitrary option trees (the
// keys of both in any mixture of case, unknown keys, any number of values of
// any type, nested blocks) go through ws_config and pm_config. Neither may
// crash or leak (LeakSanitizer looks after every input), and each either
// takes the block, with everything it needs in place, or refuses it with an
// error message. write_vorlan's token never appears in a log line.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <string>

#include "config_checks.h"
#include "fake_daemon.h"

// Memory the allocator cannot give comes back as NULL, as from the C
// library: a "BufferSize" of -1 asks for 16 EiB and must end in an error
// message, not in a sanitizer report. Allocations above 64 MiB fail too,
// as on a small host, which keeps the fuzzer's memory in bounds.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

// Name look-ups stay on this machine: numeric IPv4 addresses resolve, any
// other name is unknown. The resolver is not under test, and a fuzzer must
// not query the network.
extern "C" struct hostent *gethostbyname(const char *name) {
  static struct in_addr addr;
  static char *addrs[2];
  static struct hostent entry;
  if (name == nullptr || inet_aton(name, &addr) == 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  addrs[0] = reinterpret_cast<char *>(&addr);
  entry.h_name = const_cast<char *>(name);
  entry.h_addrtype = AF_INET;
  entry.h_length = sizeof(addr);
  entry.h_addr_list = addrs;
  return &entry;
}

namespace {

constexpr const char *known_keys[] = {
    "dimension", "port", "token", "server", "cainfo", "capath", "batchsize", "buffersize", "posttimeout", "udpport",
    "timeout", "ssl", "verifyssl", "vorlanmetrictransform", "diskasdimensions", "interfaceasdimensions",
    "cpuasdimensions", "dfasdimensions", "storerates", "useudp", "queuelimit", "retrymaxdelay", "balance",
    "compress", "compresslevel", "reportstats", "spoollimit", "whitelist", "blacklist", "readio",
    "matchcommandline",
    "cgroupwhitelist", "cgroupblacklist", "readfd", "topcpu", "topmemory"};
// "SpoolDirectory" is left out: a fuzzer must not make directories where
// its texts say; the spool's checks have tests of their own.

char *dup_text(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The daemon's strings hold no NUL. glibc's regcomp expands "x{m,n}" and
// "x+" by copying x: nested, they take memory exponential in their depth,
// gigabytes for a pattern of twenty characters, inside the C library. The
// texts leave out "{" and "+".
std::string option_text(FuzzedDataProvider &in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::erase_if(s, [](char c) { return c == '\0' || c == '{' || c == '+'; });
  return s;
}

void fill_item(FuzzedDataProvider &in, oconfig_item_t &item, oconfig_item_t *parent, int depth) {
  std::string key;
  if (in.ConsumeBool()) {
    key = in.PickValueInArray(known_keys);
    uint32_t upper = in.ConsumeIntegral<uint32_t>();  // bit i: the i-th letter in upper case
    for (size_t i = 0; i < key.size() && i < 32; ++i)
      if (upper & (1u << i)) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
  } else {
    key = option_text(in, 32);
  }
  item.key = dup_text(key);
  item.parent = parent;

  int counts[] = {1, 1, 1, 1, 1, 0, 2, 3};
  item.values_num = in.PickValueInArray(counts);
  item.values = static_cast<oconfig_value_t *>(calloc(static_cast<size_t>(item.values_num) + 1, sizeof(oconfig_value_t)));
  for (int i = 0; i < item.values_num; ++i) {
    oconfig_value_t &v = item.values[i];
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        v.type = OCONFIG_TYPE_STRING;
        v.value.string = dup_text(option_text(in, 300));
        break;
      case 1:
        // Within int: the daemon's own cf_util_get_int converts without a
        // range check.
        v.type = OCONFIG_TYPE_NUMBER;
        v.value.number = in.ConsumeIntegral<int32_t>() + (in.ConsumeBool() ? 0.5 : 0.0);
        break;
      default:
        v.type = OCONFIG_TYPE_BOOLEAN;
        v.value.boolean = in.ConsumeBool() ? 1 : 0;
    }
  }

  if (depth < 1 && in.ConsumeIntegralInRange(0, 7) == 0) {
    item.children_num = in.ConsumeIntegralInRange(1, 2);
    item.children = static_cast<oconfig_item_t *>(calloc(static_cast<size_t>(item.children_num), sizeof(oconfig_item_t)));
    for (int i = 0; i < item.children_num; ++i) fill_item(in, item.children[i], &item, depth + 1);
  }
}

void free_item(oconfig_item_t &item) {
  for (int i = 0; i < item.values_num; ++i)
    if (item.values[i].type == OCONFIG_TYPE_STRING) free(item.values[i].value.string);
  free(item.values);
  for (int i = 0; i < item.children_num; ++i) free_item(item.children[i]);
  free(item.children);
  free(item.key);
}

}  // namespace

[[noreturn]] void config_fail(const std::string &what, const oconfig_item_t *ci) {
  fprintf(stderr, "config: %s\n", what.c_str());
  for (int i = 0; i < ci->children_num; ++i) {
    const oconfig_item_t &c = ci->children[i];
    fprintf(stderr, "option %s:", c.key);
    for (int k = 0; k < c.values_num; ++k) {
      const oconfig_value_t &v = c.values[k];
      if (v.type == OCONFIG_TYPE_STRING) fprintf(stderr, " \"%s\"", v.value.string);
      else if (v.type == OCONFIG_TYPE_NUMBER) fprintf(stderr, " %g", v.value.number);
      else fprintf(stderr, " %s", v.value.boolean ? "true" : "false");
    }
    fprintf(stderr, "%s\n", c.children_num > 0 ? " {...}" : "");
  }
  for (const auto &m : fake::messages()) fprintf(stderr, "log: %s\n", m.c_str());
  abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  curl_global_init(CURL_GLOBAL_ALL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  oconfig_item_t block{};
  block.key = dup_text("Plugin");
  block.children_num = in.ConsumeIntegralInRange(0, 16);
  block.children = static_cast<oconfig_item_t *>(calloc(static_cast<size_t>(block.children_num) + 1, sizeof(oconfig_item_t)));
  for (int i = 0; i < block.children_num; ++i) fill_item(in, block.children[i], &block, 0);
  // Both plug-ins see the same block: each must pick out its own options
  // and warn about the rest.
  check_write_vorlan_config(&block);
  check_taskwatch_config(&block);
  free_item(block);
  return 0;
}
