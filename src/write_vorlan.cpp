// write_vorlan: a collectd write plug-in that turns every value list into
// JSON metric events (a compact dotted name, per-metric dimensions and the
// host's global dimensions), batches them in one buffer per configured block
// and sends the batch by HTTP POST to an event collector or as UDP datagrams.
//
// Configuration keys (case does not matter): Server, Port, Token, SSL,
// VerifySSL, CAInfo, CAPath, Timeout, UseUDP, UDPPort, BatchSize, BufferSize,
// PostTimeout, StoreRates, Dimension, VorlanMetricTransform, CPUAsDimensions,
// DiskAsDimensions, DFAsDimensions, InterfaceAsDimensions.
//
// The write path never allocates per event: every event is formatted in
// place, straight into the batch buffer, from pieces prepared once per value
// list in fixed buffers of the call. The only allocation per value list is
// the daemon's rate array. A batch is never copied: the request body and the
// datagrams are the buffer itself.

extern "C" {
#include "daemon/collectd.h"
#include "daemon/configfile.h"
#include "daemon/plugin.h"
#include "daemon/utils_cache.h"
#include "utils/common/common.h"
}

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Limits. Identifier fields hold at most 127 characters; JSON escaping turns
// one byte into at most six ("\u00XX"), so the work buffers below are sized
// for six times the raw text and no escape sequence or pair is ever cut.
constexpr size_t WS_FIELD_MAX = DATA_MAX_NAME_LEN - 1;
constexpr size_t WS_ESCAPE_GROWTH = 6;
constexpr size_t WS_ESCAPED_FIELD_MAX = WS_FIELD_MAX * WS_ESCAPE_GROWTH;
constexpr size_t WS_NAME_MAX = 512;  // raw metric name: four fields, three dots, the NUL
constexpr size_t WS_DIMS_MAX = 2048;  // per-metric dimension text, escaped
constexpr size_t WS_HEAD_MAX = 4096;  // event text up to the metric name, escaped
constexpr size_t WS_MID_MAX = 1024;  // event text from the metric name to the value
constexpr size_t WS_DIMS_JSON_INIT = 128;
constexpr size_t WS_UDP_PAYLOAD_MAX = 65507;  // IPv4: 65535 - 20 (IP) - 8 (UDP)
constexpr size_t WS_ANSWER_MAX = 256;  // what is kept of the collector's answer
constexpr int WS_BUFFER_SIZE_DEFAULT = 1048576;
constexpr int WS_BATCH_SIZE_DEFAULT = 1024;
constexpr int WS_POST_TIMEOUT_DEFAULT = 30;
constexpr int WS_HTTP_TIMEOUT_DEFAULT = 10;
constexpr double WS_CDTIME_SECONDS = 1.0 / 1073741824.0;  // cdtime_t counts 2^-30 s

static_assert(WS_NAME_MAX > 4 * WS_FIELD_MAX + 3);
// taskwatch's three values and their keys, or docker's and df's two.
static_assert(WS_DIMS_MAX > 2 * WS_ESCAPED_FIELD_MAX + 64);
// time, host and the longest name, escaped, with the constant text.
static_assert(WS_HEAD_MAX > 32 + WS_ESCAPED_FIELD_MAX + (WS_NAME_MAX - 1) * WS_ESCAPE_GROWTH + 80);
static_assert(WS_MID_MAX > WS_ESCAPED_FIELD_MAX + 40);

constexpr std::string_view WS_EVENT_START = "{\"time\": ";
constexpr std::string_view WS_COLLECTOR_PATH = "/services/collector";
constexpr std::string_view WS_AUTH_PREFIX = "Authorization: Vorlan ";

}  // namespace

struct plugin_config_s {
  char *server;
  char *token;
  char *port;
  char *curl_cainfo;
  char *curl_capath;
  char *location;
  bool ssl;
  bool verify_ssl;
  int batch_size;
  bool vorlan_metric_transform;
  bool disk_as_dimensions;
  bool interface_as_dimensions;
  bool cpu_as_dimensions;
  bool df_as_dimensions;
  bool store_rates;
  bool use_udp;
  double last_sent;
  char *dims_json;
  size_t dims_json_l;
  char *buffer;
  size_t buffer_filled;
  int buffer_size;
  int ws_post_timeout;
  int udp_port;
  int sock;
  struct sockaddr_in serv_addr;
  size_t ws_count;
  pthread_mutex_t send_lock;
  CURL *curl;
  struct curl_slist *headers_l;
  // Bound of one HTTP send in seconds, for the connection and the transfer.
  int timeout;
  // The head of the collector's last answer, for the error message of a
  // failed send; filled by the transfer, under send_lock.
  char answer[WS_ANSWER_MAX];
  size_t answer_len;
};
using plugin_config_t = plugin_config_s;

namespace {

// Files that describe the operating system; tests that include this unit
// point them at fixtures.
char ws_release_path[PATH_MAX] = "/etc/release";
char ws_os_release_paths[2][PATH_MAX] = {"/etc/os-release", "/usr/lib/os-release"};

struct c_free_s {
  void operator()(void *p) const noexcept { free(p); }
};
struct file_close_s {
  void operator()(FILE *f) const noexcept { fclose(f); }
};
using rates_ptr_t = std::unique_ptr<gauge_t[], c_free_s>;  // uc_get_rate() mallocs; we free()
using text_ptr_t = std::unique_ptr<char, c_free_s>;
using file_ptr_t = std::unique_ptr<FILE, file_close_s>;

struct ws_lock_s {  // holds send_lock for the scope, released on every exit
  pthread_mutex_t &mutex;
  explicit ws_lock_s(pthread_mutex_t &m) noexcept : mutex(m) { pthread_mutex_lock(&mutex); }
  ~ws_lock_s() { pthread_mutex_unlock(&mutex); }
  ws_lock_s(const ws_lock_s &) = delete;
  ws_lock_s &operator=(const ws_lock_s &) = delete;
};

// --- Number texts --------------------------------------------------------------
// std::to_chars with a precision writes exactly what "%.2f" and "%.15g" write,
// but took a third of an event's time. The values metrics carry are written
// here with exact integer arithmetic on the double's own bits, rounding ties
// to even as printf does; everything else still goes to std::to_chars.

// Room the fast paths need: their longest text is 22 bytes, but they copy
// digits in fixed pieces of 16.
constexpr size_t WS_NUMBER_MAX = 40;
// The largest double whose "%.15g" text stays within the doubles' range.
constexpr double WS_GENERAL15_SAFE_MAX = 1.797693134862315e308;
constexpr char ws_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr uint64_t ws_pow10[] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};
using ws_u128_t = unsigned __int128;

// |v| = m * 2^q with m below 2^53; v finite.
void ws_binary(double v, uint64_t &m, int &q) noexcept {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  m = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0) {
    q = -1074;  // subnormal
  } else {
    m |= uint64_t{1} << 52;
    q = exponent - 1075;
  }
}

// y / 2^s rounded to an integer, ties to even; s at least 1. The callers'
// y stays below 2^127, so a shift of 128 or more leaves less than a half.
ws_u128_t ws_round_shift(ws_u128_t y, int s) noexcept {
  if (s >= 128) return 0;
  ws_u128_t t = y >> s, rest = y & ((ws_u128_t{1} << s) - 1), half = ws_u128_t{1} << (s - 1);
  if (rest > half || (rest == half && (t & 1) != 0)) ++t;
  return t;
}

// The 16 decimal digits of v below 10^16, leading zeros kept, at out. Four
// independent pairs per half in 32 bits: no chain of divisions.
void ws_digits8(char *out, uint32_t v) noexcept {
  uint32_t high = v / 10000, low = v % 10000;
  memcpy(out, ws_digit_pairs + 2 * (high / 100), 2);
  memcpy(out + 2, ws_digit_pairs + 2 * (high % 100), 2);
  memcpy(out + 4, ws_digit_pairs + 2 * (low / 100), 2);
  memcpy(out + 6, ws_digit_pairs + 2 * (low % 100), 2);
}
void ws_digits16(char *out, uint64_t v) noexcept {
  ws_digits8(out, static_cast<uint32_t>(v / 100000000));
  ws_digits8(out + 8, static_cast<uint32_t>(v % 100000000));
}

int ws_count_digits(uint64_t v) noexcept {
  uint64_t u = v | 1;  // 0 has one digit; the powers of ten above 1 are even
  int t = (std::bit_width(u) * 1233) >> 12;  // about log10(2^bits)
  return t + (u >= ws_pow10[t] ? 1 : 0);
}

// "%.2f" of a finite v below 2^52 in magnitude (every time and most values),
// at p with WS_NUMBER_MAX bytes of room; nullptr for any other v.
char *ws_fixed2_text(char *p, double v) noexcept {
  uint64_t m;
  int q;
  ws_binary(v, m, q);
  if (q >= 0) return nullptr;
  // m * 100 stays below 2^60, so 64 bits do; from a shift of 61 on, less
  // than half a hundredth is left.
  uint64_t y = m * 100, hundredths = 0;
  if (int s = -q; s <= 60) {
    uint64_t rest = y & ((uint64_t{1} << s) - 1), half = uint64_t{1} << (s - 1);
    hundredths = y >> s;
    if (rest > half || (rest == half && (hundredths & 1) != 0)) ++hundredths;
  }
  if (std::signbit(v)) *p++ = '-';
  // The whole seconds of the value lists of one read are mostly the same:
  // each thread keeps the digits of the last ones it wrote.
  struct last_whole_s {
    uint64_t whole = UINT64_MAX;
    int n = 0;
    char digits[32] = {};  // 16 digits, then room for a copy of fixed length
  };
  static thread_local last_whole_s last;
  uint64_t whole = hundredths / 100;  // below 2^52: 16 digits at most
  if (whole != last.whole) {
    last.whole = whole;
    last.n = ws_count_digits(whole);
    ws_digits16(last.digits, whole);
  }
  memcpy(p, last.digits + 16 - last.n, 16);
  p += last.n;
  *p++ = '.';
  memcpy(p, ws_digit_pairs + 2 * (hundredths % 100), 2);
  return p + 2;
}

// "%.15g" of v when it takes the fixed notation, 1e-5 <= |v| < 1e15 less
// the ends where rounding changes the notation, at p with WS_NUMBER_MAX bytes
// of room; nullptr for any other v.
char *ws_general15_text(char *p, double v) noexcept {
  constexpr uint64_t lowest15 = 100000000000000ULL, beyond15 = 1000000000000000ULL;
  if constexpr (std::endian::native != std::endian::little) return nullptr;  // the digit scan below
  double a = std::fabs(v);
  if (!(a >= 1e-5 && a < 1e15)) return nullptr;  // NaN included
  uint64_t m;
  int q;
  ws_binary(a, m, q);
  // The decimal exponent x, 10^x <= a < 10^(x+1), from the binary one
  // (a lies in [2^(52+q), 2^(53+q))) and corrected by the digits; in this
  // range x runs from -5 to 14, so a * 10^(14-x) needs at most 10^19.
  // The guess is floor((52 + q) * log10(2)) or one more; a comparison with
  // the nearest double to the next power settles nearly every case, so the
  // loop below rarely turns more than once.
  static constexpr double powers[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2,  1e3,  1e4,  1e5,
                                      1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14};
  int x = std::max(((52 + q) * 78913) >> 18, -5);
  if (x < 14 && a >= powers[x + 5]) ++x;
  ws_u128_t y, digits;
  for (;;) {
    y = ws_u128_t{m} * ws_pow10[14 - x];
    digits = y >> -q;
    if (digits < lowest15) --x;
    else if (digits >= beyond15) ++x;
    else break;
  }
  auto d = static_cast<uint64_t>(ws_round_shift(y, -q));
  if (d == beyond15) {  // 9.99...95 rounds up to the next power of ten
    d = lowest15;
    ++x;
  }
  if (x < -4 || x >= 15) return nullptr;  // printf's exponent notation
  // The 15 digits with room behind them, so that every copy below has a
  // length known now (one move, no call); %g drops the trailing zeros.
  char text[32];
  ws_digits16(text, d);
  memset(text + 16, '0', 16);
  const char *digits15 = text + 1;
  // The last digit that is not 0, eight at a time: its place in text is the
  // count of digits kept (text[1], the first, is never 0).
  constexpr uint64_t zeros = 0x3030303030303030;
  uint64_t low, high;
  memcpy(&low, text, 8);
  memcpy(&high, text + 8, 8);
  low ^= zeros;
  high ^= zeros;
  int n = high != 0 ? 8 + (63 - std::countl_zero(high)) / 8 : (63 - std::countl_zero(low)) / 8;
  if (std::signbit(v)) *p++ = '-';
  int whole = x + 1;  // digits before the point; none below 1
  if (whole <= 0) {
    memcpy(p, "0.000000", 8);  // "0." and -x - 1 zeros are used of it
    p += 2 - whole;
    memcpy(p, digits15, 16);
    return p + n;
  }
  memcpy(p, digits15, 16);
  if (n <= whole) return p + whole;  // a whole number, its zeros included
  p[whole] = '.';
  memcpy(p + whole + 1, digits15 + whole, 16);
  return p + n + 1;
}

// Appends into a fixed buffer; every append checks room first, and after one
// failure ok stays false.
struct out_s {
  char *buf;
  size_t cap;
  size_t len = 0;
  bool ok = true;

  [[gnu::always_inline]] void put(std::string_view s) noexcept {
    if (!ok || s.size() > cap - len) {
      ok = false;
      return;
    }
    memcpy(buf + len, s.data(), s.size());
    len += s.size();
  }
  void put(char c) noexcept { put(std::string_view(&c, 1)); }
  template <typename T>
  void num(T v) noexcept {
    if (!ok) return;
    auto [p, ec] = std::to_chars(buf + len, buf + cap, v);
    if (ec != std::errc{}) ok = false;
    else len = static_cast<size_t>(p - buf);
  }
  void fixed2(double v) noexcept {  // what "%.2f" writes
    if (!ok) return;
    if (cap - len >= WS_NUMBER_MAX && std::isfinite(v))
      if (char *end = ws_fixed2_text(buf + len, v)) {
        len = static_cast<size_t>(end - buf);
        return;
      }
    auto [p, ec] = std::to_chars(buf + len, buf + cap, v, std::chars_format::fixed, 2);
    if (ec != std::errc{}) ok = false;
    else len = static_cast<size_t>(p - buf);
  }
  void general15(double v) noexcept {  // what "%.15g" writes
    if (!ok) return;
    if (cap - len >= WS_NUMBER_MAX)
      if (char *end = ws_general15_text(buf + len, v)) {
        len = static_cast<size_t>(end - buf);
        return;
      }
    // Fifteen digits of the few doubles next to the largest round up to
    // 1.79769313486232e+308, beyond every double: JSON parsers refuse that
    // number and with it the whole batch. Those go out in the shortest
    // text that reads back exactly.
    auto [p, ec] = std::fabs(v) > WS_GENERAL15_SAFE_MAX
                       ? std::to_chars(buf + len, buf + cap, v)
                       : std::to_chars(buf + len, buf + cap, v, std::chars_format::general, 15);
    if (ec != std::errc{}) ok = false;
    else len = static_cast<size_t>(p - buf);
  }
  std::string_view view() const noexcept { return {buf, len}; }
  // Terminates the text; the buffer's owner keeps one byte beyond cap for it.
  void terminate() noexcept { buf[len] = '\0'; }
};
using out_t = out_s;

struct size_count_s {  // the size of what would be put, for sizing buffers
  size_t len = 0;
  void put(std::string_view s) noexcept { len += s.size(); }
};

std::string_view field_view(const char *field, size_t size) noexcept {
  return {field, strnlen(field, size)};
}
// The same for the daemon's fixed identifier fields, eight bytes at a time:
// the names are short, and a call to strnlen costs more than the search.
template <size_t N>
std::string_view field_view(const char (&field)[N]) noexcept {
  if constexpr (N % 8 == 0 && std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    for (size_t i = 0; i < N; i += 8) {
      uint64_t w;
      memcpy(&w, field + i, 8);
      // The lowest flagged byte is the first NUL; flags above it may be wrong.
      if (uint64_t zero = (w - ones) & ~w & high; zero != 0)
        return {field, i + static_cast<size_t>(std::countr_zero(zero) / 8)};
    }
    return {field, N};
  } else {
    return field_view(field, N);
  }
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t utf8_sequence(const unsigned char *p, size_t n) noexcept {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether none of the eight bytes of w needs a look of its own in a JSON
// string: no control byte, no quotation mark, no backslash, nothing beyond
// ASCII. Each test is exact on whether any byte matches.
bool json_plain8(uint64_t w) noexcept {
  constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  uint64_t control = (w - ones * 0x20) & ~w;
  uint64_t quotes = (quote - ones) & ~quote, backslashes = (backslash - ones) & ~backslash;
  return ((control | quotes | backslashes | w) & high) == 0;
}

// The same test for one byte.
constexpr auto ws_json_plain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Writes s as the inside of a JSON string: quotation marks and backslashes
// escaped, control bytes as \u00XX, bytes that are not UTF-8 as U+FFFD. Runs
// of bytes that need nothing are copied in one piece; they are found eight
// bytes at a time, since names almost never hold anything else.
template <typename Sink>
void put_json_chars(Sink &o, std::string_view s) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), start = 0, i = 0;
  for (;;) {
    for (uint64_t w; n - i >= 8 && (memcpy(&w, p + i, 8), json_plain8(w));) i += 8;
    while (i < n && ws_json_plain[p[i]]) ++i;
    if (i == n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      if (size_t len = utf8_sequence(p + i, n - i); len != 0) {
        i += len;
        continue;
      }
    }
    o.put(s.substr(start, i - start));
    if (c == '"') {
      o.put("\\\"");
    } else if (c == '\\') {
      o.put("\\\\");
    } else if (c < 0x20) {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      o.put(std::string_view(u, sizeof(u)));
    } else {
      o.put("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
    }
    start = ++i;
  }
  o.put(s.substr(start));
}

template <typename Sink>
void put_json_str(Sink &o, std::string_view s) noexcept {
  o.put("\"");
  put_json_chars(o, s);
  o.put("\"");
}

// A fixed identifier field of the daemon: its text, and whether none of it
// needs escaping (see json_plain8), found in one pass eight bytes at a time.
struct ws_field_s {
  std::string_view text;
  bool plain;
};

template <size_t N>
ws_field_s field_json(const char (&field)[N]) noexcept {
  if constexpr (N % 8 == 0 && std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    bool plain = true;
    for (size_t i = 0; i < N; i += 8) {
      uint64_t w;
      memcpy(&w, field + i, 8);
      uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      uint64_t zero = (w - ones) & ~w & high;
      uint64_t other = (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & high;
      if (zero != 0) {
        // Both masks are right at their lowest flagged byte: the NUL, and
        // the first byte that is not plain (the NUL itself at the latest).
        size_t end = static_cast<size_t>(std::countr_zero(zero) / 8);
        return {{field, i + end}, plain && static_cast<size_t>(std::countr_zero(other) / 8) == end};
      }
      if (other != 0) plain = false;
    }
    return {{field, N}, plain};
  } else {
    return {field_view(field, N), false};
  }
}

template <typename Sink>
void put_json_field(Sink &o, const ws_field_s &f) noexcept {
  if (!f.plain) {
    put_json_str(o, f.text);
    return;
  }
  o.put('"');
  o.put(f.text);
  o.put('"');
}

size_t json_str_size(std::string_view s) noexcept {
  size_count_s c;
  put_json_str(c, s);
  return c.len;
}

// Appends the dimension pair "key": "value" to a dimension text, after ", "
// when the text already holds a pair.
void put_dim(out_t &o, std::string_view key, std::string_view value) noexcept {
  if (o.len != 0) o.put(", ");
  put_json_str(o, key);
  o.put(": ");
  put_json_str(o, value);
}

// The same for the naming rules, whose keys are literals of this file and
// plain JSON already: only the value needs escaping.
template <size_t N>
void put_rule_dim(out_t &o, const char (&key)[N], std::string_view value, bool plain = false) noexcept {
  if (o.len != 0) o.put(", ");
  o.put('"');
  o.put(std::string_view(key, N - 1));
  o.put("\": ");
  put_json_field(o, {value, plain});
}

// A JSON number as written by the kernel-style CPU numbering: digits without
// a leading zero (JSON has no leading zeros), or a single 0.
bool is_json_integer(std::string_view s) noexcept {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- Naming rules -----------------------------------------------------------
// Every rule writes a NUL-terminated raw metric name (escaped later, once per
// value list) and may write a dimension text that is already valid JSON.

struct ws_naming_s {  // the two outputs of a rule, bounded by their buffers
  out_t name;
  out_t dims;
  ws_naming_s(char *dims_json, char *metric_name) noexcept
      : name{metric_name, WS_NAME_MAX - 1}, dims{dims_json, WS_DIMS_MAX - 1} {}
  ~ws_naming_s() {
    name.terminate();
    dims.terminate();
  }
};

void transform_default(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  out_t o{metric_name, WS_NAME_MAX - 1};
  std::string_view plugin_instance = field_view(vl->plugin_instance), type_instance = field_view(vl->type_instance);
  o.put(field_view(vl->plugin));
  if (!plugin_instance.empty()) {
    o.put('.');
    o.put(plugin_instance);
  }
  o.put('.');
  o.put(field_view(vl->type));
  if (!type_instance.empty()) {
    o.put('.');
    o.put(type_instance);
  }
  std::string_view name = o.view();
  // Leading blanks go; trailing blanks and tabs go; a tab at the front stays.
  size_t first = std::min(name.find_first_not_of(' '), name.size());
  size_t last = name.find_last_not_of(" \t");
  size_t len = last == std::string_view::npos || last < first ? 0 : last + 1 - first;
  memmove(metric_name, metric_name + first, len);
  metric_name[len] = '\0';
  for (size_t i = 0; i < len; ++i) {
    if (metric_name[i] == ' ') metric_name[i] = '_';
    else if (metric_name[i] == '\\') metric_name[i] = '-';
  }
  (void)dims_json;
}

void transform_cpu(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view cpu = field_view(vl->plugin_instance);
  if (!cpu.empty()) {
    n.dims.put("\"cpu\": ");
    if (is_json_integer(cpu)) n.dims.put(cpu);  // a CPU number stays a JSON number
    else put_json_str(n.dims, cpu);
  }
  n.name.put(field_view(vl->plugin));
  n.name.put('.');
  n.name.put(field_view(vl->type_instance));
}

void transform_disk(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view disk = field_view(vl->plugin_instance);
  if (!disk.empty()) put_rule_dim(n.dims, "disk", disk);
  std::string_view type = field_view(vl->type), ti = field_view(vl->type_instance);
  n.name.put("disk.");
  n.name.put(type.starts_with("disk_") ? type.substr(5) : type);
  if (!ti.empty()) {
    n.name.put('.');
    n.name.put(ti);
  }
}

void transform_df(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  put_rule_dim(n.dims, "type", field_view(vl->type));
  std::string_view device = field_view(vl->plugin_instance);
  if (!device.empty()) put_rule_dim(n.dims, "device", device);
  n.name.put(field_view(vl->plugin));
  n.name.put('.');
  n.name.put(field_view(vl->type_instance));
}

void transform_interface(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view iface = field_view(vl->plugin_instance);
  if (!iface.empty()) put_rule_dim(n.dims, "interface", iface);
  std::string_view type = field_view(vl->type);
  n.name.put("interface.");
  n.name.put(type.starts_with("if_") ? type.substr(3) : type);
}

void transform_memory(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put(field_view(vl->plugin));
  n.name.put('.');
  n.name.put(field_view(vl->type_instance));
}

void transform_load(char *dims_json, char *metric_name, const value_list_t *) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put("load");
}

void transform_docker(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  std::string_view container = field_view(vl->plugin_instance);
  if (!container.empty()) put_rule_dim(n.dims, "container_id", container);
  n.name.put("docker.");
  std::string_view ti = field_view(vl->type_instance);
  // network.<counter>.<interface> and blkio.<counter>.<major:minor>: the
  // last part becomes a dimension, the rest stays in the name.
  std::string_view key = ti.starts_with("network") ? "interface" : ti.starts_with("blkio") ? "major-minor" : "";
  size_t dot = ti.rfind('.');
  if (!key.empty() && dot != std::string_view::npos) {
    put_dim(n.dims, key, ti.substr(dot + 1));
    n.name.put(ti.substr(0, dot));
  } else {
    n.name.put(ti);
  }
}

// taskwatch packs "<pid> <user> <process name>" into the plug-in instance;
// the user may be empty and the name may hold blanks.
void transform_taskwatch(char *dims_json, char *metric_name, const value_list_t *vl) noexcept {
  ws_naming_s n(dims_json, metric_name);
  n.name.put(field_view(vl->plugin));
  n.name.put('.');
  n.name.put(field_view(vl->type_instance));
  auto [inst, plain] = field_json(vl->plugin_instance);
  size_t first = inst.find(' ');
  if (first == std::string_view::npos) return;
  size_t second = inst.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= inst.size()) return;
  put_rule_dim(n.dims, "pid", inst.substr(0, first), plain);
  put_rule_dim(n.dims, "user", inst.substr(first + 1, second - first - 1), plain);
  put_rule_dim(n.dims, "process_name", inst.substr(second + 1), plain);
}

using ws_rule_t = void (*)(char *dims_json, char *metric_name, const value_list_t *vl) noexcept;
struct ws_rule_s {
  std::string_view plugin;
  bool plugin_config_t::*gate;  // none: the rule always applies
  ws_rule_t rule;
};

// Tried in this order; the first row whose plug-in name matches exactly and
// whose switch is on names the value list.
constexpr ws_rule_s ws_rules[] = {
    {"cpu", &plugin_config_t::cpu_as_dimensions, transform_cpu},
    {"disk", &plugin_config_t::disk_as_dimensions, transform_disk},
    {"df", &plugin_config_t::df_as_dimensions, transform_df},
    {"interface", &plugin_config_t::interface_as_dimensions, transform_interface},
    {"memory", nullptr, transform_memory},
    {"load", nullptr, transform_load},
    {"docker", nullptr, transform_docker},
    {"taskwatch", nullptr, transform_taskwatch},
};

// Whole-string comparison, inline: for names of a few bytes a call to
// memcmp costs more than the comparison itself.
bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void ws_transform(char *dims_json, char *metric_name, const value_list_t *vl, const plugin_config_t *pl) noexcept {
  if (pl->vorlan_metric_transform) {
    std::string_view plugin = field_view(vl->plugin);
    for (const auto &row : ws_rules)
      if (same_text(row.plugin, plugin) && (row.gate == nullptr || pl->*row.gate)) {
        row.rule(dims_json, metric_name, vl);
        return;
      }
  }
  transform_default(dims_json, metric_name, vl);
}

// --- Transports ---------------------------------------------------------------

double ws_now() noexcept { return static_cast<double>(cdtime()) * WS_CDTIME_SECONDS; }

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

// --- Configuration and release --------------------------------------------------

void pl_config_free(void *data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(data);
  if (pl == nullptr) return;
  if (pl->buffer != nullptr && pl->buffer_filled != 0) {
    // The daemon releases the record at shutdown: what is still buffered
    // gets one attempt, bounded by the transport's time-out.
    ws_lock_s lock(pl->send_lock);
    if (post_data(pl) != 0 && pl->buffer_filled != 0)
      plugin_log(LOG_ERR, "write_vorlan plugin: %zu events buffered at shutdown could not be sent and are lost",
                 pl->ws_count);
  }
  if (pl->sock >= 0) close(pl->sock);
  pl->sock = -1;
  for (char **text : {&pl->server, &pl->token, &pl->port, &pl->curl_cainfo, &pl->curl_capath, &pl->location}) {
    free(*text);
    *text = nullptr;
  }
  free(pl->dims_json);
  pl->dims_json = nullptr;
  free(pl->buffer);
  pl->buffer = nullptr;
  if (pl->curl != nullptr) curl_easy_cleanup(pl->curl);
  pl->curl = nullptr;
  if (pl->headers_l != nullptr) curl_slist_free_all(pl->headers_l);
  pl->headers_l = nullptr;
  pthread_mutex_destroy(&pl->send_lock);
  free(pl);
}

struct pl_config_release_s {
  void operator()(plugin_config_t *pl) const noexcept { pl_config_free(pl); }
};
using pl_config_ptr_t = std::unique_ptr<plugin_config_t, pl_config_release_s>;

int ws_add_dimension(plugin_config_t *pl, const char *key, const char *value) noexcept {
  size_t dims_json_len = strlen(pl->dims_json);
  size_t reqd_dims_json = json_str_size(key) + json_str_size(value) + 3 + (dims_json_len == 0 ? 0 : 2);
  while (pl->dims_json_l - dims_json_len < reqd_dims_json) {
    auto *grown = static_cast<char *>(realloc(pl->dims_json, 2 * pl->dims_json_l));
    if (grown == nullptr) {
      plugin_log(LOG_ERR, "write_vorlan plugin : malloc failed");
      return -1;
    }
    pl->dims_json = grown;
    pl->dims_json_l *= 2;
  }
  out_t o{pl->dims_json, pl->dims_json_l - 1, dims_json_len};
  put_dim(o, key, value);
  o.terminate();
  return 0;
}

int config_dimensions(char *key, plugin_config_t *pl) noexcept {
  char *colon = strchr(key, ':');
  if (colon != nullptr) *colon = '\0';
  if (colon == nullptr || key[0] == '\0' || colon[1] == '\0') {
    plugin_log(LOG_ERR, "write vorlan plugin : Invalid dimension %s", key);
    return -1;
  }
  return ws_add_dimension(pl, key, colon + 1);
}

bool ws_text_set(const char *s) noexcept { return s != nullptr && s[0] != '\0'; }

int verify_configuration(plugin_config_t *pl) noexcept {
  if (pl->use_udp) return ws_text_set(pl->server) && pl->udp_port >= 0 && pl->udp_port <= 65535 ? 0 : -1;
  if (!ws_text_set(pl->server) || !ws_text_set(pl->token) || !ws_text_set(pl->port)) return -1;
  const char *protocol = pl->ssl ? "https://" : "http://";
  size_t loc_len = strlen(protocol) + strlen(pl->server) + strlen(pl->port) + WS_COLLECTOR_PATH.size() + 2;
  pl->location = static_cast<char *>(malloc(loc_len));
  if (pl->location == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed for location");
    return -1;
  }
  snprintf(pl->location, loc_len, "%s%s:%s%s", protocol, pl->server, pl->port, WS_COLLECTOR_PATH.data());
  return 0;
}

// One "KEY=value" line of os-release(5): the value unquoted as that file's
// shell-like syntax defines. Returns false when the line is another key.
bool os_release_value(std::string_view line, std::string_view key, char *out, size_t size) noexcept {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return false;
  std::string_view v = line.substr(key.size() + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  out_t o{out, size - 1};
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    char quote = v[0];
    for (size_t i = 1; i < v.size() && v[i] != quote; ++i) {
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size() && strchr("$\"\\`", v[i + 1]) != nullptr) ++i;
      o.put(v[i]);
    }
  } else {
    o.put(v);
  }
  if (!o.ok) o.len = 0;
  o.terminate();
  return true;
}

// Solaris names itself in /etc/release; other systems in os-release(5).
int add_os_dims(plugin_config_t *pl, const struct utsname &ws_uname) noexcept {
  char line[1024];
  const char *os_version = nullptr;
  char *saveptr = nullptr;
  if (file_ptr_t f{fopen(ws_release_path, "r")}) {
    while (fgets(line, sizeof(line), f.get()) != nullptr) {
      char *solaris = strstr(line, "Solaris");
      if (solaris == nullptr) continue;
      ws_add_dimension(pl, "os", "Solaris");  // a failure costs only this pair
      os_version = strtok_r(solaris + strlen("Solaris"), "\"\n'", &saveptr);
      if (os_version == nullptr) {
        plugin_log(LOG_WARNING, "write vorlan plugin: failed to add os info as dimension. ignoring..");
        return 0;
      }
      return ws_add_dimension(pl, "os_version", os_version) != 0 ? -1 : 0;
    }
  }

  char name[256] = "", version[256] = "";
  for (const char *path : ws_os_release_paths) {
    file_ptr_t f{fopen(path, "r")};
    if (!f) continue;
    while (fgets(line, sizeof(line), f.get()) != nullptr)
      if (!os_release_value(line, "NAME", name, sizeof(name))) os_release_value(line, "VERSION_ID", version, sizeof(version));
    break;
  }
  ws_add_dimension(pl, "os", name[0] != '\0' ? name : ws_uname.sysname);
  if (name[0] == '\0' || version[0] == '\0') {
    plugin_log(LOG_WARNING, "write vorlan plugin: failed to add os info as dimension. ignoring..");
    return 0;
  }
  return ws_add_dimension(pl, "os_version", version) != 0 ? -1 : 0;
}

int ws_add_system_dims(plugin_config_t *pl) noexcept {
  struct utsname ws_uname;
  if (uname(&ws_uname) == -1) {
    plugin_log(LOG_WARNING, "write_vorlan plugin: unable to get uname");
    return -1;
  }
  if (ws_add_dimension(pl, "kernel_version", ws_uname.release) != 0) return -1;
  return add_os_dims(pl, ws_uname);
}

enum class ws_kind_e { string, number, boolean };
struct ws_option_s {
  const char *key;
  ws_kind_e kind;
  char *plugin_config_t::*text;
  int plugin_config_t::*number;
  bool plugin_config_t::*flag;
};

constexpr ws_option_s ws_options[] = {
    {"port", ws_kind_e::string, &plugin_config_t::port, nullptr, nullptr},
    {"token", ws_kind_e::string, &plugin_config_t::token, nullptr, nullptr},
    {"server", ws_kind_e::string, &plugin_config_t::server, nullptr, nullptr},
    {"cainfo", ws_kind_e::string, &plugin_config_t::curl_cainfo, nullptr, nullptr},
    {"capath", ws_kind_e::string, &plugin_config_t::curl_capath, nullptr, nullptr},
    {"batchsize", ws_kind_e::number, nullptr, &plugin_config_t::batch_size, nullptr},
    {"buffersize", ws_kind_e::number, nullptr, &plugin_config_t::buffer_size, nullptr},
    {"posttimeout", ws_kind_e::number, nullptr, &plugin_config_t::ws_post_timeout, nullptr},
    {"udpport", ws_kind_e::number, nullptr, &plugin_config_t::udp_port, nullptr},
    {"timeout", ws_kind_e::number, nullptr, &plugin_config_t::timeout, nullptr},
    {"ssl", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::ssl},
    {"verifyssl", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::verify_ssl},
    {"vorlanmetrictransform", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::vorlan_metric_transform},
    {"diskasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::disk_as_dimensions},
    {"interfaceasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::interface_as_dimensions},
    {"cpuasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::cpu_as_dimensions},
    {"dfasdimensions", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::df_as_dimensions},
    {"storerates", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::store_rates},
    {"useudp", ws_kind_e::boolean, nullptr, nullptr, &plugin_config_t::use_udp},
};

// Applies one option of the block: 0, or the status that ends the block.
int ws_config_option(plugin_config_t *pl, oconfig_item_t *child) noexcept {
  if (strcasecmp(child->key, "dimension") == 0) {
    char *text = nullptr;
    int status = cf_util_get_string(child, &text);
    if (status != 0) return status;
    status = config_dimensions(text, pl);
    free(text);
    return status;
  }
  for (const auto &opt : ws_options) {
    if (strcasecmp(child->key, opt.key) != 0) continue;
    switch (opt.kind) {
      case ws_kind_e::string:
        return cf_util_get_string(child, &(pl->*opt.text));
      case ws_kind_e::boolean:
        return cf_util_get_boolean(child, &(pl->*opt.flag));
      case ws_kind_e::number:
        if (int status = cf_util_get_int(child, &(pl->*opt.number)); status != 0) return status;
        if (opt.number == &plugin_config_t::timeout && pl->timeout < 1) {
          plugin_log(LOG_ERR, "write_vorlan plugin: invalid option \"%s\" %d: the time-out must be at least 1 second",
                     child->key, pl->timeout);
          return -1;
        }
        return 0;
    }
  }
  plugin_log(LOG_WARNING, "write_vorlan plugin: Ignored config `%s'.", child->key);
  return 0;
}

int ws_write(const data_set_t *ds, const value_list_t *vl, user_data_t *user_data) noexcept;
int ws_flush(cdtime_t timeout, const char *identifier, user_data_t *user_data) noexcept;

int ws_config(oconfig_item_t *ci) noexcept {
  pl_config_ptr_t pl{static_cast<plugin_config_t *>(calloc(1, sizeof(plugin_config_t)))};
  if (!pl) {
    plugin_log(LOG_ERR, "write_vorlan plugin: calloc failed.");
    return -1;
  }
  pl->buffer_size = WS_BUFFER_SIZE_DEFAULT;
  pl->ws_post_timeout = WS_POST_TIMEOUT_DEFAULT;
  pl->timeout = WS_HTTP_TIMEOUT_DEFAULT;
  pl->verify_ssl = true;  // the token is a secret: its peer must be checked
  pl->ssl = true;
  pl->vorlan_metric_transform = true;
  pl->disk_as_dimensions = true;
  pl->interface_as_dimensions = true;
  pl->cpu_as_dimensions = true;
  pl->df_as_dimensions = true;
  pl->store_rates = true;
  pl->use_udp = false;
  pl->udp_port = -1;
  pl->sock = -1;
  pl->ws_count = 0;
  pl->batch_size = WS_BATCH_SIZE_DEFAULT;
  pl->dims_json_l = WS_DIMS_JSON_INIT;
  pl->last_sent = ws_now();
  pthread_mutex_init(&pl->send_lock, nullptr);

  pl->dims_json = static_cast<char *>(malloc(pl->dims_json_l));
  if (pl->dims_json == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  pl->dims_json[0] = '\0';

  for (int i = 0; i < ci->children_num; ++i)
    if (int status = ws_config_option(pl.get(), &ci->children[i]); status != 0) return status;

  if (verify_configuration(pl.get()) != 0) {
    plugin_log(LOG_ERR, pl->use_udp ? " Specify write_vorlan udp port and server in conf file "
                                    : " Specify write_vorlan plugin's port, token and server in conf file ");
    return -1;
  }
  if ((pl->use_udp ? ws_config_udp(pl.get()) : ws_config_curl(pl.get())) != 0) {
    plugin_log(LOG_ERR, " write_vorlan plugin: Failed to configure");
    return -1;
  }
  if (ws_add_system_dims(pl.get()) != 0) return -1;

  pl->buffer = static_cast<char *>(malloc(static_cast<size_t>(pl->buffer_size)));
  if (pl->buffer == nullptr) {
    plugin_log(LOG_ERR, "write_vorlan plugin: malloc failed.");
    return -1;
  }
  pl->buffer_filled = 0;

  // The daemon keeps its own copy of the user data; the record is released
  // once, through the write callback.
  user_data_t user_data{};
  user_data.data = pl.release();
  user_data.free_func = pl_config_free;
  plugin_register_write("write_vorlan", ws_write, &user_data);
  user_data.free_func = nullptr;
  plugin_register_flush("write_vorlan", ws_flush, &user_data);
  return 0;
}

int ws_init(void) noexcept {
  curl_global_init(CURL_GLOBAL_ALL);
  return 0;
}

// --- The write path -------------------------------------------------------------

// The constant pieces of every event of one value list, escaped once:
//   head  {"time": T, "host": "H", "event": "metric", "fields": {"metric_name": "NAME
//   (per data source: ".<data source>" unless it is named value)
//   mid   ", "metric_type": "PLUGIN", "_value": 
//   (per data source: the value)
//   tail  , DIMS, GLOBAL}}   (DIMS only when the rule gave some)
// Head and mid stand next to each other, so that a data source named value
// copies both in one piece.
struct ws_event_parts_s {
  char text[WS_HEAD_MAX + WS_MID_MAX];
  std::string_view head_mid, head_text, mid_text, dims, global;
};

void ws_event_parts(ws_event_parts_s &ev, const char *dims_json, const char *metric_name, const value_list_t *vl,
                    const plugin_config_t *pl) noexcept {
  out_t head{ev.text, WS_HEAD_MAX};
  head.put(WS_EVENT_START);
  head.fixed2(static_cast<double>(vl->time) * WS_CDTIME_SECONDS);
  head.put(", \"host\": ");
  put_json_field(head, field_json(vl->host));
  head.put(", \"event\": \"metric\", \"fields\": {\"metric_name\": \"");
  put_json_chars(head, field_view(metric_name, WS_NAME_MAX));
  ev.head_text = head.view();

  out_t mid{ev.text + head.len, WS_MID_MAX};
  mid.put("\", \"metric_type\": ");
  put_json_field(mid, field_json(vl->plugin));
  mid.put(", \"_value\": ");
  ev.mid_text = mid.view();
  ev.head_mid = {ev.text, head.len + mid.len};

  ev.dims = field_view(dims_json, WS_DIMS_MAX);
  ev.global = pl->dims_json;
}

// The value of one data source, taken before it is written: a gauge or a
// rate (written "%.15g"), a raw count, or none.
struct ws_value_s {
  enum class kind_e { skip, fail, real, unsigned_count, signed_count } kind;
  double real;
  unsigned long long unsigned_count;
  long long signed_count;
};

// The value of data source i; skip when the data source is skipped (a value
// or rate that is not a finite number: JSON has no NaN or inf), fail when
// the value list cannot go on.
ws_value_s ws_value_of(const data_set_t *ds, const value_list_t *vl, size_t i, const plugin_config_t *pl,
                       rates_ptr_t &rates) noexcept {
  using kind = ws_value_s::kind_e;
  int type = ds->ds[i].type;
  const value_t &v = vl->values[i];
  if (type == DS_TYPE_GAUGE) return {std::isfinite(v.gauge) ? kind::real : kind::skip, v.gauge, 0, 0};
  if (pl->store_rates) {
    if (!rates) {
      rates.reset(uc_get_rate(ds, vl));
      if (!rates) {
        plugin_log(LOG_ERR, "write_vorlan plugin: error with uc_get_rate");
        return {kind::fail, 0, 0, 0};
      }
    }
    return {std::isfinite(rates[i]) ? kind::real : kind::skip, rates[i], 0, 0};
  }
  switch (type) {
    case DS_TYPE_COUNTER:
      return {kind::unsigned_count, 0, static_cast<unsigned long long>(v.counter), 0};
    case DS_TYPE_ABSOLUTE:
      return {kind::unsigned_count, 0, static_cast<unsigned long long>(v.absolute), 0};
    case DS_TYPE_DERIVE:
      return {kind::signed_count, 0, 0, static_cast<long long>(v.derive)};
    default:
      plugin_log(LOG_ERR, "write_vorlan plugin: Unknown data source type: %i", type);
      return {kind::fail, 0, 0, 0};
  }
}

// One event, straight into the batch: the value is written in its place.
void ws_put_event(out_t &o, const ws_event_parts_s &ev, std::string_view ds_name, const ws_value_s &value) noexcept {
  if (same_text(ds_name, "value")) {
    o.put(ev.head_mid);
  } else {
    o.put(ev.head_text);
    o.put('.');
    put_json_chars(o, ds_name);
    o.put(ev.mid_text);
  }
  switch (value.kind) {
    case ws_value_s::kind_e::real:
      o.general15(value.real);
      break;
    case ws_value_s::kind_e::unsigned_count:
      o.num(value.unsigned_count);
      break;
    case ws_value_s::kind_e::signed_count:
      o.num(value.signed_count);
      break;
    default:
      break;
  }
  if (!ev.dims.empty()) {
    o.put(", ");
    o.put(ev.dims);
  }
  o.put(", ");
  o.put(ev.global);
  o.put("}}");
}

int ws_write_buffer(const char *dims_json, const char *metric_name, const value_list_t *vl, const data_set_t *ds,
                    user_data_t *user_data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  ws_event_parts_s ev;
  ws_event_parts(ev, dims_json, metric_name, vl, pl);

  rates_ptr_t rates;  // released after the lock
  ws_lock_s lock(pl->send_lock);
  const size_t buffer_size = static_cast<size_t>(pl->buffer_size);
  for (size_t i = 0; i < ds->ds_num; ++i) {
    ws_value_s value = ws_value_of(ds, vl, i, pl, rates);
    if (value.kind == ws_value_s::kind_e::fail) return -1;
    if (value.kind == ws_value_s::kind_e::skip) continue;
    std::string_view ds_name = field_view(ds->ds[i].name);
    for (;;) {
      // One byte of the free room is kept for the NUL that ends the batch.
      size_t buffer_free = buffer_size > pl->buffer_filled ? buffer_size - pl->buffer_filled : 0;
      out_t o{pl->buffer + pl->buffer_filled, buffer_free == 0 ? 0 : buffer_free - 1};
      ws_put_event(o, ev, ds_name, value);
      if (o.ok && pl->use_udp && o.len > WS_UDP_PAYLOAD_MAX) {
        plugin_log(LOG_ERR, "write_vorlan plugin: event of %zu bytes does not fit one UDP datagram (%zu bytes): dropped",
                   o.len, WS_UDP_PAYLOAD_MAX);
        return -1;
      }
      if (o.ok) {
        pl->buffer_filled += o.len;
        pl->buffer[pl->buffer_filled] = '\0';
        pl->ws_count++;
        break;
      }
      if (pl->buffer_filled == 0) {
        plugin_log(LOG_ERR, "write_vorlan plugin: single event is size more than the total buffer size");
        return -1;
      }
      // The cut event is dropped; the batch ends after its last whole event.
      pl->buffer[pl->buffer_filled] = '\0';
      if (post_data(pl) != 0 && pl->buffer_filled != 0) {
        plugin_log(LOG_ERR, "write_vorlan plugin: post data failed");
        return -1;
      }
    }
  }
  return 0;
}

int ws_write(const data_set_t *ds, const value_list_t *vl, user_data_t *user_data) noexcept {
  auto *pl = static_cast<plugin_config_t *>(user_data->data);
  // Every rule ends both texts with a NUL; zero-filling 512 bytes per value
  // list would be a tenth of the cost of an event.
  char metric_name[WS_NAME_MAX];
  char dims_json[WS_DIMS_MAX];
  metric_name[0] = '\0';
  dims_json[0] = '\0';
  ws_transform(dims_json, metric_name, vl, pl);
  return ws_write_buffer(dims_json, metric_name, vl, ds, user_data);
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

}  // namespace

extern "C" __attribute__((visibility("default"))) void module_register(void) {
  plugin_register_complex_config("write_vorlan", ws_config);
  plugin_register_init("write_vorlan", ws_init);
}
