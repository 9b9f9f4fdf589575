// The Host names and the allow-lists (see hosts.h). Calls nothing of the
// collector.
#include "hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace collector {
namespace {

// Accepts an empty port, or ':' followed by one to five digits: ":8080" passes, while ":" alone
// and ":123456" fail on their size.
bool is_port(std::string_view s) {
  return s.empty() || (s.size() >= 2 && s.size() <= 6 && s[0] == ':' &&
                       std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace

std::string host_name(std::string_view header) {
  std::string_view name, port;
  // In the bracketed form the name keeps its brackets, so "[::1]:80" gives the name "[::1]" and
  // the port ":80".
  if (!header.empty() && header.front() == '[') {
    size_t close = header.find(']');
    if (close == std::string_view::npos) return {};
    name = header.substr(0, close + 1);
    port = header.substr(close + 1);
    bool ok = std::all_of(name.begin() + 1, name.end() - 1, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    // A size under 3 refuses "[]", which has no address between the brackets.
    if (!ok || name.size() < 3) return {};
  } else {
    // Without a ':' find() gives npos, so the name is the whole header and the port is empty;
    // "Example.com:443" gives "example.com".
    name = header.substr(0, header.find(':'));
    port = header.substr(name.size());
    bool ok = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    });
    if (!ok || name.empty()) return {};
  }
  if (!is_port(port)) return {};
  std::string out(name);
  // Lower-cases ASCII letters only, whatever the locale.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

bool is_loopback_name(std::string_view name) {
  if (name == "localhost") return true;
  std::string text(name);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) != 1) return false;
  // For a mapped address (::ffff:a.b.c.d), byte 12 is the first octet of the embedded IPv4
  // address.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool page_host_allowed(std::string_view header, std::string_view listen, const std::vector<std::string> &names) {
  std::string name = host_name(header);
  if (name.empty()) return false;
  // The listen address is compared exactly, so it matches only when it is given in the lower case
  // that host_name returns.
  if (is_loopback_name(name) || (name == listen && listen != "0.0.0.0")) return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace collector
