// The local collector against hostile clients, on its real sockets: one
// table of requests that each found a fault in an earlier collector (a body
// read or inflated before the token was checked, bodies, header sections
// and memory without bound, threads held by slow clients, nesting that
// costs a hundred times its size, a page that answered any name, control
// requests from web pages), with the answer each must get now.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>

#include "harness.h"

using namespace e2e;

namespace {

using CollectorHostile = work_dir_test;

const std::string TOKEN = "tok-h";
const std::string EV =
    R"({"time": 1.5, "host": "h", "event": "metric", "fields": {"metric_name": "m", "metric_type": "t", "_value": 1}})";
// Small limits, so that a case stays small; --max-memory holds one body
// at --max-body with a third to spare.
const std::vector<std::string> LIMITS = {"--max-body",         "3M",  "--max-inflated",   "3M",
                                         "--max-memory",       "4M",  "--max-headers",    "50",
                                         "--max-header-bytes", "16K", "--header-timeout", "2",
                                         "--page-port",        "0",   "--page-host",      "page.example"};

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string gzip_member(const std::string &text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A POST's request line and header section, ended by the empty line.
// `length`: the Content-Length to announce; none when negative (chunked).
std::string post_head(const std::string &token, long long length, const std::string &more = {},
                      const std::string &path = "/services/collector") {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Vorlan " + token + "\r\n" + more;
  head += length >= 0 ? "Content-Length: " + std::to_string(length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  return head + "\r\n";
}

std::string chunked(const std::string &body, size_t piece = 64 << 10) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = std::string_view(body).substr(at, piece);
    snprintf(size, sizeof(size), "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection that sends `bytes` (line by line, `pace` apart, when pace
// is set), from a thread of its own, until it has sent them, the peer
// stops taking them, or it is dropped.
class sender_s {
 public:
  sender_s(int port, std::string bytes, ms pace = 0ms) : fd_(connect_to(port)) {
    thread_ = std::thread([this, bytes = std::move(bytes), pace] {
      for (size_t at = 0; fd_ >= 0 && at < bytes.size() && !stop_;) {
        size_t n = pace > 0ms ? bytes.find('\n', at) + 1 - at : std::min<size_t>(bytes.size() - at, 64 << 10);
        ssize_t sent = send(fd_, bytes.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        at += static_cast<size_t>(sent);
        if (pace > 0ms) wait_until([&] { return stop_.load(); }, pace, 50ms);
      }
    });
  }
  ~sender_s() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // The status of the answer read within `limit` (0: none, or a reset),
  // and its body.
  int answer(ms limit, std::string *body = nullptr) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[16 << 10];
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || got.size() < 12) return 0;
    if (body != nullptr) *body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CollectorHostile, EveryCaseGetsItsAnswerWithinItsLimit) {
  collector_s col;
  ASSERT_NO_FATAL_FAILURE(col.start(dir, TOKEN, LIMITS));
  int page_port = json::parse(read_file(dir + "/collector.ready"))["page"].get<int>();
  // A page on every address: no loopback listen address to go by.
  collector_s anywhere;
  std::filesystem::create_directories(dir + "/anywhere");
  ASSERT_NO_FATAL_FAILURE(anywhere.start(dir + "/anywhere", TOKEN, {"--page-port", "0", "--page-listen", "0.0.0.0"}));
  int anywhere_port = json::parse(read_file(dir + "/anywhere/collector.ready"))["page"].get<int>();
  const std::string big_events = repeat(EV, (3300 << 10) / EV.size());  // 3.3 MB: past the 3 MiB limits
  const std::string zeros_member = gzip_member(std::string(1 << 20, '\0'));
  std::string deep_arrays = EV, deep_objects = repeat("{\"a\": ", 350000);  // 2 MB each
  deep_arrays.replace(deep_arrays.find("}}"), 0, ", \"x\": " + std::string(1000000, '[') + std::string(1000000, ']'));
  deep_objects = R"({"time": 1, "host": "h", "event": "metric", "fields": {"x": )" + deep_objects + "1" +
                 std::string(350002, '}');
  std::string many_fields, wide_fields;
  for (int i = 0; i < 300000; ++i) many_fields += "X-" + std::to_string(i) + ": a\r\n";  // 3.8 MB
  for (int i = 0; i < 12; ++i) wide_fields += "X-" + std::to_string(i) + ": " + std::string(2000, 'w') + "\r\n";

  enum target_e { events, page, page_anywhere, control };
  struct {
    const char *what;
    target_e to;
    std::string head, body;
    int status;
    const char *answer;  // in the answer's body
    ms pace = 0ms;  // between the lines of the head
    int held = 0;  // connections opened before, kept open through the case
    std::string held_bytes = {};  // what each of them sends
    ms held_pace = 0ms;
    ms limit = 8s;  // for the answer
  } cases[] = {
      // Before the library's read time-out (5 s) ends the wait for the body.
      {"a wrong token announcing 200 MB, sent none", events, post_head("tok-x", 200000000), "", 401,
       "Invalid authorization", 0ms, 0, "", 0ms, 3s},
      {"a wrong token on a gzip bomb of 300 MiB", events,
       post_head("tok-x", 300 * static_cast<long long>(zeros_member.size()), "Content-Encoding: gzip\r\n"),
       repeat(zeros_member, 300), 401, "Invalid authorization"},
      {"a body announced above --max-body, none sent", events, post_head(TOKEN, 3145729), "", 413,
       "takes at most 3145728"},
      {"a chunked body passing --max-body", events, post_head(TOKEN, -1), chunked(big_events), 413,
       "more than 3145728 bytes"},
      {"a gzip body inflating past --max-inflated", events,
       post_head(TOKEN, static_cast<long long>(gzip_member(big_events).size()), "Content-Encoding: gzip\r\n"),
       gzip_member(big_events), 413, "inflates to more than 3145728 bytes"},
      {"a body that does not fit beside another in progress", events, post_head(TOKEN, 2000000), "", 503,
       "try again", 0ms, 1, post_head(TOKEN, 3000000) + std::string(1 << 20, ' ')},
      {"300,000 header fields with a good event", events, post_head(TOKEN, EV.size(), many_fields), EV, 431,
       "more than 50 header fields"},
      {"a header section of 24 KB", events, post_head(TOKEN, EV.size(), wide_fields), EV, 431,
       "header section passes 16384 bytes"},
      {"a header line every 1.5 s", events, post_head(TOKEN, EV.size(), repeat("X-Slow: 1\r\n", 10)), EV, 408,
       "did not arrive within 2000 ms", 1500ms},
      {"a good event while 40 clients send a header line a second", events, post_head(TOKEN, EV.size()), EV, 200,
       "Success", 0ms, 40, post_head(TOKEN, EV.size(), repeat("X-Slow: 1\r\n", 30)), 1000ms},
      {"a field of 1,000,000 nested arrays", events, post_head(TOKEN, deep_arrays.size()), deep_arrays, 400,
       "more than 3 deep"},
      {"2 MB of nested objects", events, post_head(TOKEN, deep_objects.size()), deep_objects, 400, "more than 3 deep"},
      {"the page named by a name that anyone can point at 127.0.0.1", page,
       "GET / HTTP/1.1\r\nHost: 127.ab.io:" + std::to_string(page_port) + "\r\n\r\n", "", 403, "loopback names"},
      {"the page on 0.0.0.0 by a foreign name", page_anywhere, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n", "",
       403, "loopback names"},
      {"a control request from a web page", control,
       "POST /control/hang?seconds=60 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://site.example\r\n"
       "Content-Length: 0\r\n\r\n",
       "", 403, "Origin"},
      {"a control request to a foreign name", control,
       "POST /control/hang?seconds=60 HTTP/1.1\r\nHost: site.example\r\nContent-Length: 0\r\n\r\n", "", 403,
       "loopback host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<sender_s>> held;
    for (int i = 0; i < c.held; ++i) held.push_back(std::make_unique<sender_s>(col.http_port, c.held_bytes, c.held_pace));
    if (c.held == 1) {  // a body in progress: wait until it holds its room
      ASSERT_TRUE(wait_until([&] { return col.stats()["held_bytes"] == 3000000; }, 5s)) << col.stats().dump();
    } else if (c.held > 0) {
      std::this_thread::sleep_for(500ms);  // their first lines are in
    }
    int port = c.to == events ? col.http_port : c.to == page ? page_port : c.to == control ? col.control_port
                                                                                      : anywhere_port;
    sender_s client(port, c.head + c.body, c.pace);
    std::string body;
    EXPECT_EQ(client.answer(c.limit, &body), c.status) << body;
    EXPECT_TRUE(contains(body, c.answer)) << body.substr(0, 300);
  }

  // The names on the allow-list still get the page.
  sender_s named(page_port, "GET / HTTP/1.1\r\nHost: PAGE.example:80\r\n\r\n"),
      loopback(anywhere_port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(named.answer(5s), 200) << "by the name of --page-host";
  EXPECT_EQ(loopback.answer(5s), 200) << "on 0.0.0.0, by a loopback name";

  // The control requests changed nothing; nothing was inflated but the one
  // body with the token.
  sender_s after(col.http_port, post_head(TOKEN, EV.size()) + EV);
  EXPECT_EQ(after.answer(5s), 200) << "not told to hang";
  json st = col.stats();
  EXPECT_EQ(st["gzip_requests"], 1);
  EXPECT_EQ(st["unauthorized"], 2);
  EXPECT_EQ(st["too_large"], 3);
  EXPECT_EQ(st["busy"], 1);
  EXPECT_EQ(st["headers_too_large"], 2);
  EXPECT_GE(st["slow_headers"], 33) << "the case of its own, and the 32 slow clients first served";
  EXPECT_EQ(st["held_bytes"], 0) << "every body's room given back";
  EXPECT_LT(st["bytes_decoded"].get<uint64_t>(), 20u << 20);
}

TEST_F(CollectorHostile, BadLimitsStopItAtStartNamingTheOption) {
  struct {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"--max-body", "0"}, "bad value for --max-body: 0"},
      {{"--max-body", "12X"}, "bad value for --max-body: 12X"},
      {{"--max-inflated", "-1"}, "bad value for --max-inflated: -1"},
      {{"--max-memory", "99999999999G"}, "bad value for --max-memory: 99999999999G"},
      {{"--max-memory", "100M"}, "--max-memory 104857600 is below --max-body 268435456"},
      {{"--max-body", "1K", "--max-inflated", "1K", "--max-memory", "1023"}, "--max-memory 1023 is below"},
      {{"--max-headers", "0"}, "bad value for --max-headers: 0"},
      {{"--max-header-bytes", "100"}, "bad value for --max-header-bytes: 100"},
      {{"--header-timeout", "0"}, "bad value for --header-timeout: 0"},
      {{"--header-timeout", "1.5"}, "bad value for --header-timeout: 1.5"},
      {{"--page-port", "0", "--page-host", "site.example:80"}, "bad value for --page-host: site.example:80"},
      {{"--page-port", "0", "--page-host", "bad name"}, "bad value for --page-host: bad name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {E2E_COLLECTOR, "--token", "t", "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process_s proc;
    ASSERT_TRUE(proc.start(argv, dir + "/out.log", dir + "/err.log"));
    EXPECT_EQ(proc.wait_exit(10s), 2);
    EXPECT_TRUE(contains(read_file(dir + "/err.log"), c.error)) << read_file(dir + "/err.log");
  }
}

}  // namespace
