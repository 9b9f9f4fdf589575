// The transports: the HTTP handle (libcurl) and the UDP socket are set up
// once per record while it is being built; post_data sends one sealed batch
// by one of them, on the sender thread (delivery.cpp), and says what the
// collector answered.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "compress.h"
#include "delivery.h"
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

// The settings every collector's handle shares: certificates, headers, the
// time-out, where the answer goes.
void ws_config_handle(plugin_config_t *pl, CURL *c, const char *location) noexcept {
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
  curl_easy_setopt(c, CURLOPT_URL, location);
  // A collector that accepts and never answers must not hold the sender
  // for ever. Signals cannot serve the time-out in a threaded daemon.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(pl->timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(pl->timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ws_curl_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, pl);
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
  if (pl->compress) {
    // A list of its own, for the bodies that go out compressed: a body the
    // compressor could not take goes out as it is, with the plain list.
    pl->gzip = ws_gzip_create(pl->compress_level);
    for (const curl_slist *h = pl->headers_l; pl->gzip != nullptr && h != nullptr; h = h->next) {
      curl_slist *more = curl_slist_append(pl->headers_gzip, h->data);
      if (more == nullptr) break;
      pl->headers_gzip = more;
    }
    curl_slist *with = pl->headers_gzip != nullptr ? curl_slist_append(pl->headers_gzip, "Content-Encoding: gzip") : nullptr;
    if (pl->gzip == nullptr || with == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for the compressor");
      return -1;
    }
    pl->headers_gzip = with;
  }

  ws_config_handle(pl, pl->curl, pl->location);
  // Every further collector has a handle, and so a connection, of its own.
  for (size_t i = 0; i < pl->collectors_more_num; ++i) {
    ws_collector_s &more = pl->collectors_more[i];
    if ((more.curl = curl_easy_init()) == nullptr) {
      plugin_log(LOG_ERR, "curl plugin: curl_easy_init failed.");
      return -1;
    }
    ws_config_handle(pl, more.curl, more.location);
  }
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
    ssize_t status = sendto(pl->sock, b->data + start, end - start, 0,
                            reinterpret_cast<const struct sockaddr *>(&pl->serv_addr), sizeof(pl->serv_addr));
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

void ws_post_http(plugin_config_t *pl, const ws_batch_s *b, const ws_range_s &piece, ws_attempt_s &a,
                  size_t collector) noexcept {
  pl->answer_len = 0;
  pl->answer[0] = '\0';
  CURL *c = ws_target(pl, collector).curl;
  // The library keeps the pointer: the batch (or the compressor's output)
  // belongs to the sender, which changes nothing in it until the transfer
  // ends.
  const char *body = b->data + piece.begin;
  size_t body_len = piece.end - piece.begin;
  const char *packed = nullptr;
  size_t packed_len = pl->gzip != nullptr ? ws_gzip(pl->gzip, body, body_len, packed) : 0;
  if (packed_len != 0) {
    body = packed;
    body_len = packed_len;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, packed_len != 0 ? pl->headers_gzip : pl->headers_l);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_len));
  a.wire_bytes = body_len;
  long limit_ms = static_cast<long>(pl->timeout) * 1000;
  if (double deadline = pl->delivery->deadline; deadline > 0)
    limit_ms = std::clamp(static_cast<long>((deadline - ws_clock()) * 1000), 1L, limit_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);

  // Driven by hand, so that the sender keeps taking sealed batches and keeps
  // the queue within its bound while a send runs.
  CURLM *multi = pl->delivery->multi;
  CURLcode res = CURLE_OK;
  curl_multi_add_handle(multi, c);
  for (bool done = false; !done;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == c) {
        res = m->data.result;
        done = true;
      }
    if (done) break;
    ws_while_sending(pl);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(WS_HOUSEKEEPING * 1000), nullptr);
  }
  curl_multi_remove_handle(multi, c);

  if (res != CURLE_OK) {
    a.code = static_cast<int>(res);
    a.outcome = ws_outcome_e::retry;
    return;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
    a.retry_after = static_cast<double>(retry_after);
  a.outcome = ws_outcome_of(a.status);
}

}  // namespace

// Sends one piece of a batch once, by the configured transport (over HTTP
// to the block's collector number `collector`), and tells what came of it;
// the sender acts on that (delivery.cpp). A UDP piece that failed part way
// says how much of it went out.
int post_data(plugin_config_t *pl, const ws_batch_s *batch, const ws_range_s &piece, ws_attempt_s &attempt,
              size_t collector) noexcept {
  attempt = ws_attempt_s{};
  if (piece.end <= piece.begin) {
    attempt.outcome = ws_outcome_e::delivered;
    return 0;
  }
  if (pl->use_udp) ws_post_udp(pl, batch, piece, attempt);
  else ws_post_http(pl, batch, piece, attempt, collector);
  return attempt.outcome == ws_outcome_e::delivered ? 0 : -1;
}

}  // namespace write_vorlan
