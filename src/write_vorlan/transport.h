// The transports' state and set-up (transport.cpp): each collector's URL
// and curl handle, the header lists, the compressor, the UDP socket; and
// what the transport options must look like. Changed only by
// transport.cpp; the sender reads it. A request out and its answer are
// declared with the sender's records (delivery.h).
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstddef>
#include <string_view>

namespace write_vorlan {

struct plugin_config_s;
struct ws_gzip_s;

// A collector beyond the first, whose fields are the transport's own; its
// name is an option (ws_options_s::servers_more).
struct ws_collector_s {
  char *location;
  CURL *curl;
  char *hostport;  // "host:port" ("[v6]:port"), for log lines
};

struct ws_transport_s {
  // The first collector: its URL, its handle, "host:port" for log lines.
  char *location;
  CURL *curl;
  char *hostport;
  ws_collector_s *collectors_more;  // one per further name of "Server"
  size_t collectors_more_num;
  // The header lists begin with nodes of their own that point at the
  // authorization line in secret memory, so that no list function copies
  // it: one for plain bodies, one for gzipped ("Compress") ones.
  struct curl_slist *headers_l;
  struct curl_slist *headers_gzip;
  struct curl_slist auth_node, auth_node_gzip;
  struct ws_gzip_s *gzip;  // the sender's compressor; nullptr without "Compress"
  int sock = -1;  // UDP; -1 without
  struct sockaddr_storage serv_addr;  // IPv4 or IPv6; its length: serv_addr_len
  socklen_t serv_addr_len;
};

// Each collector's "host:port" and, for HTTP, its URL: -1 when one has no
// name or no port (the caller says what the block lacks), or no memory.
int ws_transport_locate(plugin_config_s *pl) noexcept;
int ws_config_curl(plugin_config_s *pl) noexcept;
int ws_config_udp(plugin_config_s *pl) noexcept;
// Releases the handles, the socket, the compressor and the header lists;
// the lists' first nodes are the record's, the line they point at the
// secrets' (wiped by the caller, after this).
void ws_transport_free(plugin_config_s *pl) noexcept;
// A collector's name as "Server" gives it: "host", "host:port", "[v6]",
// "[v6]:port" or a bare IPv6 address. The host without brackets, the port
// (empty when the name has none), whether the host is an IPv6 address;
// nullptr, or why the name cannot be one.
struct ws_server_name_s {
  std::string_view host, port;
  bool ipv6;
};
const char *ws_parse_server(std::string_view name, ws_server_name_s &out) noexcept;
// A port text: digits, 1 to 65535.
bool ws_port_valid(std::string_view port) noexcept;
// "Name: value" of "Header": nullptr, or why it is refused.
const char *ws_check_header(std::string_view header) noexcept;
// A "Proxy" URL: nullptr, or why it is refused.
const char *ws_check_proxy(const char *url) noexcept;

}  // namespace write_vorlan
