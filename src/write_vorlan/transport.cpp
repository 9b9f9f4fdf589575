// The transports and the flush policy: the HTTP handle (libcurl) and the UDP
// socket are set up once per record, post_data sends the whole batch by one
// of them, and ws_flush decides when a batch is due. Called with send_lock
// held, except the set-ups, which run while the record is being built.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "write_vorlan.h"

namespace write_vorlan {

namespace {

// Keeps the head of the collector's answer, printable, for error messages;
// the rest is read and dropped so that nothing reaches the daemon's stdout.
size_t ws_curl_answer(char *data, size_t size, size_t nmemb, void *user) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user);
  size_t n = size * nmemb;
  for (size_t i = 0; i < n && pl->answer_len < WS_ANSWER_MAX - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    pl->answer[pl->answer_len++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
  }
  pl->answer[pl->answer_len] = '\0';
  return n;
}

}  // namespace

int ws_config_curl(plugin_config_t *pl) noexcept {
  pl->curl = curl_easy_init();
  if (pl->curl == nullptr) {
    plugin_log(LOG_ERR, "curl plugin: curl_easy_init failed.");
    return -1;
  }
  // The header line carries a secret: it is built for a token of any length
  // and wiped once the library holds its own copy.
  size_t token_len = strlen(pl->token);
  size_t line_size = WS_AUTH_PREFIX.size() + token_len + 1;
  text_ptr_t line{static_cast<char *>(calloc(line_size, 1))};
  if (!line) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the authorization header");
    return -1;
  }
  memcpy(line.get(), WS_AUTH_PREFIX.data(), WS_AUTH_PREFIX.size());
  memcpy(line.get() + WS_AUTH_PREFIX.size(), pl->token, token_len);
  pl->headers_l = curl_slist_append(nullptr, line.get());
  explicit_bzero(line.get(), line_size);
  if (pl->headers_l == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: curl_slist_append failed: cannot build the authorization header");
    return -1;
  }
  // Without it the library labels the body a form, and collectors built on
  // common HTTP libraries parse it as one (and refuse it above a few KiB).
  curl_slist *typed = curl_slist_append(pl->headers_l, "Content-Type: application/json");
  if (typed == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: curl_slist_append failed: cannot build the content type header");
    return -1;
  }
  pl->headers_l = typed;

  CURL *c = pl->curl;
  if (pl->verify_ssl) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (pl->curl_cainfo != nullptr && pl->curl_cainfo[0] != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, pl->curl_cainfo);
    if (pl->curl_capath != nullptr && pl->curl_capath[0] != '\0') curl_easy_setopt(c, CURLOPT_CAPATH, pl->curl_capath);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, pl->headers_l);
  curl_easy_setopt(c, CURLOPT_URL, pl->location);
  // A collector that accepts and never answers must not hold send_lock, and
  // with it every write thread of the daemon, for ever. Signals cannot serve
  // the time-out in a threaded daemon.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(pl->timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(pl->timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ws_curl_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, pl);
  return 0;
}

int ws_config_udp(plugin_config_t *pl) noexcept {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    plugin_log(LOG_ERR, "\n write_vorlan plugin: Socket creation error \n");
    return -1;
  }
  memset(&pl->serv_addr, 0, sizeof(pl->serv_addr));
  pl->serv_addr.sin_family = AF_INET;
  pl->serv_addr.sin_port = htons(static_cast<uint16_t>(pl->udp_port));
  // Resolved once, while the daemon is still configuring on one thread.
  struct hostent *host = gethostbyname(pl->server);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) {
    plugin_log(LOG_ERR, "write_vorlan plugin: Could not obtain IPv4 address for %s\n", pl->server);
    close(sock);
    return -1;
  }
  memcpy(&pl->serv_addr.sin_addr, host->h_addr_list[0], 4);
  pl->sock = sock;
  return 0;
}

namespace {

// Drops the first `bytes` of the batch, holding `events` events, and keeps
// the rest NUL-terminated at the start of the buffer.
void ws_batch_consume(plugin_config_t *pl, size_t bytes, size_t events) noexcept {
  memmove(pl->buffer, pl->buffer + bytes, pl->buffer_filled - bytes);
  pl->buffer_filled -= bytes;
  pl->ws_count -= std::min(events, pl->ws_count);
  pl->buffer[pl->buffer_filled] = '\0';
}

// The end of the longest run of whole events from `start` that fits one
// datagram, and how many events it holds. Events are written back to back
// and every one starts with WS_EVENT_START; inside an event that text cannot
// follow a '}', since its quotation marks would be escaped in any string.
size_t ws_udp_chunk_end(const plugin_config_t *pl, size_t start, size_t &events) noexcept {
  const char *buf = pl->buffer;
  size_t end = start;
  events = 0;
  for (size_t pos = start; pos < pl->buffer_filled;) {
    const void *hit = memmem(buf + pos + 1, pl->buffer_filled - pos - 1, "}{\"time\": ", 10);
    size_t next = hit != nullptr ? static_cast<size_t>(static_cast<const char *>(hit) - buf) + 1 : pl->buffer_filled;
    if (next - start > WS_UDP_PAYLOAD_MAX && events > 0) break;
    end = next;
    ++events;
    pos = next;
  }
  return end;
}

int ws_post_udp(plugin_config_t *pl) noexcept {
  size_t start = 0, sent_events = 0;
  while (start < pl->buffer_filled) {
    size_t events = 0;
    size_t end = ws_udp_chunk_end(pl, start, events);
    ssize_t status = sendto(pl->sock, pl->buffer + start, end - start, 0,
                            reinterpret_cast<const struct sockaddr *>(&pl->serv_addr), sizeof(pl->serv_addr));
    if (status < 0) {
      int err = errno;
      plugin_log(LOG_ERR, "write vorlan plugin: UDP send failed to %s:%d with status %i %d", pl->server, pl->udp_port,
                 static_cast<int>(status), err);
      // What went out already must not go out again with the retry.
      ws_batch_consume(pl, start, sent_events);
      return static_cast<int>(status);
    }
    start = end;
    sent_events += events;
  }
  return 0;
}

int ws_post_http(plugin_config_t *pl) noexcept {
  pl->answer_len = 0;
  pl->answer[0] = '\0';
  // The library keeps the pointer: the text must not change until the
  // transfer ends, which send_lock guarantees.
  curl_easy_setopt(pl->curl, CURLOPT_POSTFIELDS, pl->buffer);
  curl_easy_setopt(pl->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pl->buffer_filled));
  CURLcode res = curl_easy_perform(pl->curl);
  if (res != CURLE_OK) {
    plugin_log(LOG_ERR, "write vorlan plugin: curl_easy_perform failed to connect to %s:%s with status %i: %s",
               pl->server, pl->port, static_cast<int>(res), curl_easy_strerror(res));
    return static_cast<int>(res);
  }
  long code = 0;
  curl_easy_getinfo(pl->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code < 300) return 0;
  if (code == 400 || code == 413) {
    // The collector will never accept this batch; keeping it would block
    // every later one.
    plugin_log(LOG_ERR, "write_vorlan plugin: collector at %s refused the batch with HTTP %ld, %zu events dropped: %s",
               pl->location, code, pl->ws_count, pl->answer);
    pl->buffer_filled = 0;
    pl->ws_count = 0;
    pl->buffer[0] = '\0';
    return -1;
  }
  plugin_log(LOG_ERR, "write_vorlan plugin: collector at %s answered HTTP %ld, %zu events kept for the retry: %s",
             pl->location, code, pl->ws_count, pl->answer);
  return -1;
}

}  // namespace

// Sends the whole batch; called with send_lock held. 0: the batch went out
// (or there was none) and the buffer is empty. Otherwise the failure is
// logged and what was not delivered stays in the buffer, except a batch the
// collector refused for good, which is dropped.
int post_data(plugin_config_t *pl) noexcept {
  if (pl->buffer_filled == 0) return 0;
  int status = pl->use_udp ? ws_post_udp(pl) : ws_post_http(pl);
  if (status != 0) return status;
  pl->buffer_filled = 0;
  pl->ws_count = 0;
  pl->last_sent = ws_now();
  return 0;
}

// The batch goes out when it is older than the post time-out or holds at
// least the batch size of events; a flush request forces nothing.
int ws_flush(cdtime_t timeout, const char *identifier, user_data_t *user_data) noexcept {
  (void)timeout;
  (void)identifier;
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  ws_lock_s lock(pl->send_lock);
  double now = ws_now();
  bool due = now - pl->last_sent > static_cast<double>(pl->ws_post_timeout) ||
             pl->ws_count >= static_cast<size_t>(pl->batch_size);
  return due ? post_data(pl) : 0;
}

}  // namespace write_vorlan
