// The events over UDP (see intake_udp.h): a thread reads each datagram,
// reads its events, lets the faults of the events stage drop it, and prints
// what it takes. Calls the events, the faults, the output and note().
#include "intake_udp.h"

#include "events.h"
#include "faults.h"
#include "intake_output.h"
#include "note.h"
#include "stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace collector {
namespace {

using json = nlohmann::ordered_json;

// A buffer this large holds any datagram whose length fits the 16-bit UDP length field, so
// recvfrom never has to cut one short.
constexpr size_t UDP_DATAGRAM_MAX = 65535;
constexpr int UDP_RCVBUF = 8 << 20;  // bursts of full datagrams must not be dropped
// With no traffic, the thread notices intake_udp_stop within about this many milliseconds, because
// each poll returns after at most this wait.
constexpr int UDP_POLL_MS = 100;  // how often the thread looks whether to stop

// Opened by intake_udp_start and closed by intake_udp_stop, only after the thread that reads it
// has been joined.
int udp_fd = -1;
// Holds the port actually bound, which differs from the one asked for when 0 was given; empty
// until the bind succeeds.
std::optional<int> bound_port;
// Written by the stopping thread and read on every pass of serve_udp's loop, hence atomic.
std::atomic<bool> stopping{false};
std::thread thread;

// `port` goes in as the wanted port and comes out as the bound one. Any text that is not IPv4 is
// taken as IPv6, since options_parse has already refused addresses that are neither. Returns -1
// with errno set by the call that failed.
int open_udp(const std::string &listen, int &port) {
  sockaddr_storage addr{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  // Starts at the IPv4 size and is widened only on the IPv6 branch; both bind and getsockname use
  // it.
  socklen_t len = sizeof(sockaddr_in);
  if (inet_pton(AF_INET, listen.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    inet_pton(AF_INET6, listen.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(addr.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // The kernel may grant a smaller buffer than asked; the listener runs either way.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &UDP_RCVBUF, sizeof(UDP_RCVBUF));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &UDP_RCVBUF, sizeof(UDP_RCVBUF));  // root only; best effort
  // getsockname reads the address back, so that a requested port of 0 becomes the real one.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    // errno is kept across close so that the caller's message reports the bind or getsockname
    // failure.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

// No answer exists: a fault that refuses a datagram discards it, counted.
bool dropped(const fault_request_s &request) {
  // Only faults of the events stage are asked, in table order, and the first one whose deed is not
  // none decides. A datagram of 3 events refused that way adds 1 to rejected, 1 to the fault's own
  // counter and, when it names one, 3 to its events counter.
  for (const fault_t *fault : fault_table()) {
    if (fault->stage != fault_stage_e::events) continue;
    fault_verdict_t v = fault->act(request);
    if (v.deed == fault_deed_e::none) continue;
    ++stats.rejected;
    ++(stats.*v.count);
    if (v.count_events != nullptr) stats.*v.count_events += request.events;
    return true;
  }
  return false;
}

void serve_udp(int fd) {
  // One buffer serves every datagram; `body` views it, so all work on a datagram ends before the
  // next recvfrom.
  std::vector<char> buf(UDP_DATAGRAM_MAX);
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error alike go back to checking the stop flag.
    if (poll(&p, 1, UDP_POLL_MS) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) continue;
    ++stats.datagrams;
    size_t size = static_cast<size_t>(n);
    size_t seen = stats.largest_datagram;
    // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored value is
    // at least `size` or the swap succeeds. With 500 stored, a 1200-byte datagram stores 1200; a
    // 300-byte one never enters the loop.
    while (size > seen && !stats.largest_datagram.compare_exchange_weak(seen, size)) {
    }
    std::string_view body(buf.data(), size);
    std::vector<json> events;
    std::string error;
    // A datagram that is not wholly events is refused whole: none of its events is printed, it
    // counts only in rejected, and the sender's address is noted.
    if (!parse_events(body, events, error)) {
      ++stats.rejected;
      char addr[INET6_ADDRSTRLEN] = "?";
      if (from.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, addr, sizeof(addr));
      else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, addr, sizeof(addr));
      note("datagram of %zu bytes from %s rejected: %s", size, addr, error.c_str());
      continue;
    }
    if (dropped({body, events.size(), "", true})) continue;
    intake_print(events);
    stats.events += events.size();
    stats.udp_events += events.size();
    ++stats.accepted_datagrams;
  }
}

}  // namespace

bool intake_udp_start(const std::string &listen, int port) {
  // The asked port is kept for the message, because open_udp overwrites `port` with the bound one.
  int want = port;
  if ((udp_fd = open_udp(listen, port)) < 0) {
    note("cannot listen for UDP on %s:%d: %s", listen.c_str(), want, strerror(errno));
    return false;
  }
  // Set before the thread starts, so intake_udp_port answers as soon as this returns true.
  bound_port = port;
  thread = std::thread(serve_udp, udp_fd);
  return true;
}

std::optional<int> intake_udp_port() { return bound_port; }

// Does nothing if the listener never started. The join comes before close, so the thread never
// polls a closed descriptor.
void intake_udp_stop() {
  if (!thread.joinable()) return;
  stopping = true;
  thread.join();
  close(udp_fd);
}

}  // namespace collector
