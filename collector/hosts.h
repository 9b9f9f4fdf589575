// The names a request may give in its Host header, and the allow-lists of
// the page and the control interface. Calls nothing of the collector.
//
// A browser sends what the user, or a web page, put in the address; a name
// that anyone can register and point at 127.0.0.1 (DNS rebinding) lets a
// foreign page read from and post to a server on loopback. The page and the
// control interface answer only names on their allow-list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The name in a Host header without its port, lower-cased: "localhost",
// "127.0.0.1", "[::1]". Empty when the header is not name[:port] with a
// name of letters, digits, '.' and '-', or [IPv6][:port].
std::string host_name(std::string_view header);

// "localhost", an IPv4 loopback address (127.0.0.0/8, dotted quad) or an
// IPv6 one in brackets ("[::1]"), as host_name gives them.
bool is_loopback_name(std::string_view name);

// The page's allow-list: loopback names, the address it listens on (not a
// wildcard: no browser sends 0.0.0.0 as the name of a site), and `names`
// (lower-case, as host_name gives them).
bool page_host_allowed(std::string_view header, std::string_view listen, const std::vector<std::string> &names);

}  // namespace collector
