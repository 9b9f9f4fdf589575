// The transports: the HTTP handles (libcurl) and the UDP socket are set up
// once per record while it is being built; a request of the sender
// (sender.cpp) goes out by one of them: over HTTP on a handle of its
// collector, driven by the sender's multi handle beside the others in
// flight, or as UDP datagrams at once; and what the collector answered.
// Also what the transport options must look like: a collector's name with
// its port, a proxy URL, an extra header. The transport's record
// (transport.h) changes only here.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "compress.h"
#include "delivery.h"
#include "json_text.h"
#include "secrets.h"
#include "write_vorlan.h"

namespace write_vorlan {

namespace {

// Headers the plug-in sets itself: "Header" must not replace them.
constexpr const char *ws_own_headers[] = {"Authorization", "Content-Type", "Content-Encoding", "Content-Length"};
// Headers that change how the request travels (its framing, its connection,
// where it goes, what a proxy is told): the library's business, and a
// gateway could be made to read the body or the next request otherwise.
constexpr const char *ws_transport_headers[] = {"Host",    "Transfer-Encoding",   "Expect",
                                                "Connection", "Proxy-Authorization", "TE",
                                                "Upgrade", "Keep-Alive",          "Proxy-Connection"};
// What stands in the collector's answer, as it is logged, where a secret was.
constexpr std::string_view WS_HIDDEN = "[hidden]";
constexpr const char *ws_proxy_schemes[] = {"http://", "https://", "socks5h://"};

bool is_ipv6_address(std::string_view text) noexcept {
  char buf[INET6_ADDRSTRLEN];
  struct in6_addr addr;
  if (text.size() >= sizeof(buf)) return false;
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, &addr) == 1;
}

// A character of a host name or an IPv4 address; bytes beyond ASCII are
// left to the library's IDN support.
bool is_host_char(unsigned char c) noexcept { return isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80; }

// RFC 9110's token characters, those of a header's name.
bool is_tchar(unsigned char c) noexcept { return isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

bool append_line(curl_slist *&list, const char *line) noexcept {
  curl_slist *grown = curl_slist_append(list, line);
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// Keeps the head of the collector's answer to a request, printable, for
// error messages; the rest is read and dropped so that nothing reaches the
// daemon's stdout.
size_t ws_curl_answer(char *data, size_t size, size_t nmemb, void *user) noexcept {
  auto *r = static_cast<ws_request_s *>(user);
  size_t n = size * nmemb;
  for (size_t i = 0; i < n && r->answer_len < WS_ANSWER_MAX - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    r->answer[r->answer_len++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
  }
  r->answer[r->answer_len] = '\0';
  return n;
}

// How many bytes of `text` from `at` spell `secret` as ws_curl_answer kept
// it (bytes it could not print as blanks), each '/', '"' or '\' perhaps
// after a '\' as JSON escapes them; a spelling cut by the end of the text
// counts, since the rest of the answer was not kept. 0: none.
size_t ws_spelled_at(std::string_view text, size_t at, std::string_view secret) noexcept {
  size_t i = at;
  for (char s : secret) {
    char want = s >= 0x20 && s < 0x7F ? s : ' ';
    if (i < text.size() && text[i] == '\\' && (want == '/' || want == '"' || want == '\\')) {
      if (i + 1 == text.size()) return i + 1 - at;
      if (text[i + 1] == want) {
        i += 2;
        continue;
      }
    }
    if (i == text.size()) return i - at;
    if (text[i] != want) return 0;
    ++i;
  }
  return i - at;
}

// The value of an extra header line, without the blanks around it.
std::string_view ws_header_value(const char *line) noexcept {
  std::string_view v(line);
  v.remove_prefix(std::min(v.find(':') + 1, v.size()));
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// A gateway in front of the collector may echo the request: what the
// request carried that is secret (the token, the values of "Header", the
// proxy password) is blanked out of the kept answer before anything logs
// it, each spelling by one marker that does not tell its length. The start
// of a secret that ends the kept text goes too.
void ws_blank_answer(const plugin_config_t *pl, ws_request_s &r) noexcept {
  std::string_view text(r.answer, r.answer_len);
  char blanked[WS_ANSWER_MAX];
  out_t o{blanked, sizeof(blanked) - 1};
  for (size_t at = 0; at < text.size();) {
    size_t longest = 0;
    auto spelled = [&](std::string_view secret) {
      if (!secret.empty()) longest = std::max(longest, ws_spelled_at(text, at, secret));
    };
    spelled(pl->secrets.token != nullptr ? pl->secrets.token : "");
    spelled(pl->secrets.proxy_pass != nullptr ? pl->secrets.proxy_pass : "");
    for (const curl_slist *h = pl->options.headers_more; h != nullptr; h = h->next) spelled(ws_header_value(h->data));
    if (longest != 0) o.put(WS_HIDDEN);
    else o.put(text[at]);
    at += std::max<size_t>(longest, 1);
  }
  memcpy(r.answer, blanked, o.len);
  r.answer_len = o.len;
  r.answer[o.len] = '\0';
}

// The settings every collector's handle shares: certificates (the
// collector's and the client's), the proxy, headers, the time-out, where
// the answer goes.
void ws_config_handle(plugin_config_t *pl, CURL *c, const char *location) noexcept {
  if (pl->options.verify_ssl) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (pl->options.curl_cainfo != nullptr && pl->options.curl_cainfo[0] != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, pl->options.curl_cainfo);
    if (pl->options.curl_capath != nullptr && pl->options.curl_capath[0] != '\0') curl_easy_setopt(c, CURLOPT_CAPATH, pl->options.curl_capath);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // The library reads the certificate and key files at each new
  // connection; configuration has checked that they fit together.
  if (pl->options.client_cert != nullptr) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, pl->options.client_cert);
    curl_easy_setopt(c, CURLOPT_SSLKEY, pl->options.client_key);
    if (pl->secrets.client_key_pass != nullptr) curl_easy_setopt(c, CURLOPT_KEYPASSWD, pl->secrets.client_key_pass);
  }
  // Without "Proxy" the library takes the proxy variables of the
  // environment (http_proxy, https_proxy, all_proxy, no_proxy); "none"
  // turns them off; a URL is used for every collector, whatever no_proxy
  // says. An https:// proxy is verified like the collector.
  if (pl->options.proxy != nullptr && strcasecmp(pl->options.proxy, "none") == 0) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (pl->options.proxy != nullptr) {
    curl_easy_setopt(c, CURLOPT_PROXY, pl->options.proxy);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (pl->options.proxy_user != nullptr) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, pl->options.proxy_user);
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pl->secrets.proxy_pass != nullptr ? pl->secrets.proxy_pass : "");
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, pl->options.verify_ssl ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, pl->options.verify_ssl ? 2L : 0L);
    if (pl->options.verify_ssl && pl->options.curl_cainfo != nullptr && pl->options.curl_cainfo[0] != '\0')
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, pl->options.curl_cainfo);
    if (pl->options.verify_ssl && pl->options.curl_capath != nullptr && pl->options.curl_capath[0] != '\0')
      curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, pl->options.curl_capath);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, pl->transport.headers_l);
  curl_easy_setopt(c, CURLOPT_URL, location);
  // A collector that accepts and never answers must not hold the sender
  // for ever. Signals cannot serve the time-out in a threaded daemon.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(pl->options.timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(pl->options.timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ws_curl_answer);
}

}  // namespace

namespace {

bool ws_text_set(const char *s) noexcept { return s != nullptr && s[0] != '\0'; }

// "host:port" of a collector ("[address]:port" for IPv6): the port its
// name carries, else the block's (Port, or UDPPort for UDP); nullptr when
// it has neither (or the name is not one: already refused).
char *ws_hostport(const ws_options_s &o, const char *server) noexcept {
  ws_server_name_s name{};
  if (ws_parse_server(server, name) != nullptr) return nullptr;
  char port[16];
  if (!name.port.empty()) snprintf(port, sizeof(port), "%.*s", static_cast<int>(name.port.size()), name.port.data());
  else if (o.use_udp && o.udp_port >= 0 && o.udp_port <= 65535) snprintf(port, sizeof(port), "%d", o.udp_port);
  else if (!o.use_udp && ws_text_set(o.port) && strlen(o.port) < sizeof(port)) sstrncpy(port, o.port, sizeof(port));
  else return nullptr;
  size_t len = name.host.size() + strlen(port) + 4;
  auto *hostport = static_cast<char *>(malloc(len));
  if (hostport == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for location");
    return nullptr;
  }
  snprintf(hostport, len, name.ipv6 ? "[%.*s]:%s" : "%.*s:%s", static_cast<int>(name.host.size()), name.host.data(),
           port);
  return hostport;
}

// The URL of a collector: the scheme, "host:port", the path.
char *ws_location(const ws_options_s &o, const char *hostport) noexcept {
  const char *protocol = o.ssl ? "https://" : "http://";
  size_t loc_len = strlen(protocol) + strlen(hostport) + WS_COLLECTOR_PATH.size() + 1;
  auto *location = static_cast<char *>(malloc(loc_len));
  if (location == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for location");
    return nullptr;
  }
  snprintf(location, loc_len, "%s%s%s", protocol, hostport, WS_COLLECTOR_PATH.data());
  return location;
}

}  // namespace

int ws_transport_locate(plugin_config_t *pl) noexcept {
  const ws_options_s &o = pl->options;
  ws_transport_s &t = pl->transport;
  if ((t.hostport = ws_hostport(o, o.server)) == nullptr) return -1;
  if (o.use_udp) return 0;
  if ((t.location = ws_location(o, t.hostport)) == nullptr) return -1;
  if (o.servers_more_num == 0) return 0;
  t.collectors_more = static_cast<ws_collector_s *>(calloc(o.servers_more_num, sizeof(ws_collector_s)));
  if (t.collectors_more == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the collectors");
    return -1;
  }
  t.collectors_more_num = o.servers_more_num;
  for (size_t i = 0; i < t.collectors_more_num; ++i) {
    ws_collector_s &c = t.collectors_more[i];
    const char *server = o.servers_more[i];
    if (!ws_text_set(server) || (c.hostport = ws_hostport(o, server)) == nullptr ||
        (c.location = ws_location(o, c.hostport)) == nullptr)
      return -1;
  }
  return 0;
}

int ws_config_curl(plugin_config_t *pl) noexcept {
  ws_transport_s &t = pl->transport;
  t.curl = curl_easy_init();
  if (t.curl == nullptr) {
    plugin_log(LOG_ERR, "curl plugin: curl_easy_init failed.");
    return -1;
  }
  // The header line carries the token: it is built for a token of any
  // length in secret memory, and both header lists begin with a node of
  // the record that points at it, so that no list function copies it.
  if (ws_secrets_auth_line(pl->secrets, WS_AUTH_PREFIX) != 0) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the authorization header");
    return -1;
  }
  t.auth_node = {pl->secrets.auth_line, nullptr};
  t.headers_l = &t.auth_node;
  // Without it the library labels the body a form, and collectors built on
  // common HTTP libraries parse it as one (and refuse it above a few KiB).
  if (!append_line(t.auth_node.next, "Content-Type: application/json")) {
    plugin_log(LOG_ERR, "write_vorlan plugin: curl_slist_append failed: cannot build the content type header");
    return -1;
  }
  for (const curl_slist *h = pl->options.headers_more; h != nullptr; h = h->next)
    if (!append_line(t.auth_node.next, h->data)) {
      plugin_log(LOG_ERR, "write_vorlan plugin: curl_slist_append failed: cannot build the extra headers");
      return -1;
    }
  if (pl->options.compress) {
    // A list of its own, for the bodies that go out compressed: a body the
    // compressor could not take goes out as it is, with the plain list.
    t.gzip = ws_gzip_create(pl->options.compress_level);
    t.auth_node_gzip = {pl->secrets.auth_line, nullptr};
    t.headers_gzip = &t.auth_node_gzip;
    bool built = t.gzip != nullptr;
    for (const curl_slist *h = t.auth_node.next; built && h != nullptr; h = h->next)
      built = append_line(t.auth_node_gzip.next, h->data);
    if (!built || !append_line(t.auth_node_gzip.next, "Content-Encoding: gzip")) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the compressor");
      return -1;
    }
  }

  ws_config_handle(pl, t.curl, t.location);
  // Every further collector has a handle, and so a connection, of its own.
  for (size_t i = 0; i < t.collectors_more_num; ++i) {
    ws_collector_s &more = t.collectors_more[i];
    if ((more.curl = curl_easy_init()) == nullptr) {
      plugin_log(LOG_ERR, "curl plugin: curl_easy_init failed.");
      return -1;
    }
    ws_config_handle(pl, more.curl, more.location);
  }
  return 0;
}

// The destination is resolved once, while the daemon is still configuring
// on one thread: an IPv4 address when the name has one (as before IPv6 was
// taken), else an IPv6 address.
int ws_config_udp(plugin_config_t *pl) noexcept {
  ws_transport_s &t = pl->transport;
  ws_server_name_s name{};
  if (const char *why = ws_parse_server(pl->options.server, name); why != nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"Server\" \"%s\": %s", pl->options.server, why);
    return -1;
  }
  int port = pl->options.udp_port;
  if (!name.port.empty()) port = atoi(std::string(name.port).c_str());
  std::string host(name.host);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = name.ipv6 ? AI_NUMERICHOST : 0;
  struct addrinfo *found = nullptr;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  auto first_of = [&](int family) -> const struct addrinfo * {
    for (const struct addrinfo *a = gai == 0 ? found : nullptr; a != nullptr; a = a->ai_next)
      if (a->ai_family == family) return a;
    return nullptr;
  };
  const struct addrinfo *use = first_of(AF_INET);
  if (use == nullptr) use = first_of(AF_INET6);
  if (use == nullptr || use->ai_addrlen > sizeof(t.serv_addr)) {
    plugin_log(LOG_ERR, "write_vorlan plugin: Could not obtain an IPv4 or IPv6 address for %s: %s", host.c_str(),
               gai != 0 ? gai_strerror(gai) : "no address of either family");
    if (found != nullptr) freeaddrinfo(found);
    return -1;
  }
  memset(&t.serv_addr, 0, sizeof(t.serv_addr));
  memcpy(&t.serv_addr, use->ai_addr, use->ai_addrlen);
  t.serv_addr_len = use->ai_addrlen;
  int family = use->ai_family;
  freeaddrinfo(found);
  if (family == AF_INET) reinterpret_cast<struct sockaddr_in *>(&t.serv_addr)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<struct sockaddr_in6 *>(&t.serv_addr)->sin6_port = htons(static_cast<uint16_t>(port));
  int sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    plugin_log(LOG_ERR, "\n write_vorlan plugin: Socket creation error \n");
    return -1;
  }
  t.sock = sock;
  return 0;
}

void ws_transport_free(plugin_config_t *pl) noexcept {
  ws_transport_s &t = pl->transport;
  for (size_t i = 0; i < t.collectors_more_num; ++i) {
    ws_collector_s &c = t.collectors_more[i];
    free(c.location);
    free(c.hostport);
    if (c.curl != nullptr) curl_easy_cleanup(c.curl);
  }
  free(t.collectors_more);
  t.collectors_more = nullptr;
  t.collectors_more_num = 0;
  for (char **text : {&t.location, &t.hostport}) {
    free(*text);
    *text = nullptr;
  }
  if (t.curl != nullptr) curl_easy_cleanup(t.curl);
  t.curl = nullptr;
  if (t.sock >= 0) close(t.sock);
  t.sock = -1;
  // The lists' own nodes go with the record; the library frees the rest.
  if (t.headers_l == &t.auth_node) t.headers_l = t.auth_node.next;
  if (t.headers_gzip == &t.auth_node_gzip) t.headers_gzip = t.auth_node_gzip.next;
  t.auth_node = t.auth_node_gzip = curl_slist{};
  if (t.headers_l != nullptr) curl_slist_free_all(t.headers_l);
  t.headers_l = nullptr;
  if (t.headers_gzip != nullptr) curl_slist_free_all(t.headers_gzip);
  t.headers_gzip = nullptr;
  ws_gzip_destroy(t.gzip);
  t.gzip = nullptr;
}

bool ws_port_valid(std::string_view port) noexcept {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

const char *ws_parse_server(std::string_view name, ws_server_name_s &out) noexcept {
  out = ws_server_name_s{};
  if (name.empty()) return "the name is empty";
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return "an IPv6 address in brackets lacks its \"]\"";
    out.host = name.substr(1, close - 1);
    out.ipv6 = true;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "only \":port\" may follow the \"]\"";
    if (!rest.empty()) out.port = rest.substr(1);
    if (!rest.empty() && !ws_port_valid(out.port)) return "the port is not a number from 1 to 65535";
    if (!is_ipv6_address(out.host)) return "the text in brackets is not an IPv6 address";
    return nullptr;
  }
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && name.find(':', colon + 1) != std::string_view::npos) {
    if (!is_ipv6_address(name)) return "it is not an IPv6 address (an IPv6 address with a port is written [address]:port)";
    out.host = name;
    out.ipv6 = true;
    return nullptr;
  }
  out.host = name.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.port = name.substr(colon + 1);
    if (!ws_port_valid(out.port)) return "the port is not a number from 1 to 65535";
  }
  if (out.host.empty()) return "the host name is empty";
  for (unsigned char c : out.host)
    if (!is_host_char(c)) return "the host name holds a character that no host name has";
  return nullptr;
}

const char *ws_check_header(std::string_view header) noexcept {
  for (unsigned char c : header)
    if (c < 0x20 || c == 0x7F) return "it holds a control character";
  size_t colon = header.find(':');
  if (colon == std::string_view::npos) return "it is not \"Name: value\": there is no colon";
  std::string_view name = header.substr(0, colon), value = header.substr(colon + 1);
  if (name.empty()) return "the header has no name";
  for (unsigned char c : name)
    if (!is_tchar(c)) return "the name holds a character that no header name has";
  auto is = [&](const char *known) {
    return name.size() == strlen(known) && strncasecmp(name.data(), known, name.size()) == 0;
  };
  if (std::any_of(std::begin(ws_own_headers), std::end(ws_own_headers), is)) return "the plug-in sets this header itself";
  if (std::any_of(std::begin(ws_transport_headers), std::end(ws_transport_headers), is))
    return "it changes how the request travels, which is the HTTP library's to say";
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return "the header has no value";
  return nullptr;
}

const char *ws_check_proxy(const char *url) noexcept {
  if (strcasecmp(url, "none") == 0) return nullptr;
  bool scheme = false;
  for (const char *s : ws_proxy_schemes) scheme = scheme || strncasecmp(url, s, strlen(s)) == 0;
  if (!scheme) return "it is \"none\" or a URL that starts with http://, https:// or socks5h://";
  CURLU *u = curl_url();
  if (u == nullptr) return "no memory to read the URL";
  const char *why = nullptr;
  char *part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    why = "it is not a URL";
  } else if (curl_url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK ||
             curl_url_get(u, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) {
    // Kept out of the configuration file, and so out of every message.
    why = "it holds a user or a password: give them in ProxyUser and ProxyPassFile";
  } else if (curl_url_get(u, CURLUPART_PORT, &part, 0) != CURLUE_OK) {
    why = "it names no port (http://proxy.example.com:3128)";
  } else {
    curl_free(part);
    part = nullptr;
    bool bare = curl_url_get(u, CURLUPART_PATH, &part, 0) != CURLUE_OK || part == nullptr || strcmp(part, "/") == 0 ||
                part[0] == '\0';
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK || curl_url_get(u, CURLUPART_FRAGMENT, &part, 0) == CURLUE_OK)
      bare = false;
    if (!bare) why = "a proxy URL is a scheme, a host and a port, without a path";
  }
  curl_free(part);
  curl_url_cleanup(u);
  return why;
}

namespace {

// The end of the longest run of whole events from `start` that fits one
// datagram, and how many events it holds.
size_t ws_udp_chunk_end(const ws_batch_s *b, size_t start, size_t end_of_piece, size_t &events) noexcept {
  size_t end = start;
  events = 0;
  for (size_t pos = start; pos < end_of_piece;) {
    size_t next = ws_event_end(b->data, end_of_piece, pos);
    if (next - start > WS_UDP_PAYLOAD_MAX && events > 0) break;
    end = next;
    ++events;
    pos = next;
  }
  return end;
}

// A failed datagram ends the attempt; what went out before it is reported,
// so that the retry sends only the rest.
void ws_post_udp(plugin_config_t *pl, const ws_batch_s *b, const ws_range_s &piece, ws_attempt_s &a) noexcept {
  size_t start = piece.begin;
  while (start < piece.end) {
    size_t events = 0;
    size_t end = ws_udp_chunk_end(b, start, piece.end, events);
    ssize_t status = sendto(pl->transport.sock, b->data + start, end - start, 0,
                            reinterpret_cast<const struct sockaddr *>(&pl->transport.serv_addr), pl->transport.serv_addr_len);
    if (status < 0) {
      a.sys_errno = errno;
      a.code = static_cast<int>(status);
      a.outcome = ws_outcome_e::retry;
      return;
    }
    a.sent_bytes += end - start;
    a.sent_events += events;
    a.wire_bytes += end - start;
    start = end;
  }
  a.outcome = ws_outcome_e::delivered;
}

}  // namespace

int ws_request_start(plugin_config_t *pl, ws_request_s &r, ws_attempt_s &a) noexcept {
  a = ws_attempt_s{};
  r.answer_len = 0;
  r.answer[0] = '\0';
  if (r.body_len == 0) {
    a.outcome = ws_outcome_e::delivered;
    return -1;  // nothing to send: over at once
  }
  if (pl->options.use_udp) {
    ws_post_udp(pl, r.batches[0], r.piece, a);
    return 0;
  }
  // A handle of the collector's: one configured at start, or a copy of it
  // for each further request in flight; the multi handle shares their
  // connections.
  ws_health_s &h = ws_d(pl).health[r.collector];
  CURL *c = nullptr;
  if (!h.idle.empty()) {
    c = h.idle.back();
    h.idle.pop_back();
  } else {
    c = curl_easy_duphandle(ws_target(pl, r.collector).curl);
  }
  if (c == nullptr) {
    a.code = CURLE_OUT_OF_MEMORY;
    return -1;
  }
  r.easy = c;
  // The library keeps the pointer: the body belongs to the request, which
  // changes nothing in it until the transfer ends.
  const char *packed = nullptr;
  size_t packed_len = pl->transport.gzip != nullptr ? ws_gzip(pl->transport.gzip, r.body, r.body_len, packed) : 0;
  if (packed_len != 0) {  // the compressor's output is its own: the request keeps a copy
    auto *copy = static_cast<char *>(malloc(packed_len));
    if (copy != nullptr) {
      memcpy(copy, packed, packed_len);
      free(r.owned);
      r.owned = copy;
      r.body = copy;
      r.body_len = packed_len;
    } else {
      packed_len = 0;
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, packed_len != 0 ? pl->transport.headers_gzip : pl->transport.headers_l);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_len));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_PRIVATE, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(pl->options.timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(pl->options.timeout));
  a.wire_bytes = r.body_len;
  CURLMcode added = curl_multi_add_handle(ws_d(pl).multi, c);
  if (added != CURLM_OK) {
    a.code = CURLE_FAILED_INIT;
    return -1;
  }
  return 0;
}

void ws_request_end(plugin_config_t *pl, ws_request_s &r, CURLcode result, ws_attempt_s &a) noexcept {
  a = ws_attempt_s{};
  a.wire_bytes = r.body_len;
  CURL *c = r.easy;
  if (c == nullptr) return;
  ws_blank_answer(pl, r);
  if (result != CURLE_OK) {
    a.code = static_cast<int>(result);
    a.outcome = ws_outcome_e::retry;
    return;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
    a.retry_after = static_cast<double>(retry_after);
  a.outcome = ws_outcome_of(a.status);
}

void ws_request_release(plugin_config_t *pl, ws_request_s &r) noexcept {
  if (r.easy == nullptr) return;
  ws_delivery_s &d = ws_d(pl);
  curl_multi_remove_handle(d.multi, r.easy);
  curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, nullptr);
  d.health[r.collector].idle.push_back(r.easy);
  r.easy = nullptr;
}

}  // namespace write_vorlan
