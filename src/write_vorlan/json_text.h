// JSON text: the string writer (escaping, UTF-8 checking) and the number
// texts that equal printf's "%.15g" and "%.2f", into fixed buffers. Pure
// helpers: they touch no plug-in state and call nothing but the C library.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace write_vorlan {

// Room the number texts need at the write position: their longest text is
// 22 bytes, but they copy digits in fixed pieces of 16.
constexpr size_t WS_NUMBER_MAX = 40;
// The largest double whose "%.15g" text stays within the doubles' range.
constexpr double WS_GENERAL15_SAFE_MAX = 1.797693134862315e308;

// "%.2f" of a finite v below 2^52 in magnitude, at p with WS_NUMBER_MAX bytes
// of room; nullptr for any other v (the caller then takes std::to_chars).
char *ws_fixed2_text(char *p, double v) noexcept;
// "%.15g" of v when it takes the fixed notation, at p with WS_NUMBER_MAX
// bytes of room; nullptr for any other v.
char *ws_general15_text(char *p, double v) noexcept;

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
  void fixed2(double v) noexcept;  // what "%.2f" writes
  void general15(double v) noexcept;  // what "%.15g" writes
  std::string_view view() const noexcept { return {buf, len}; }
  // Terminates the text; the buffer's owner keeps one byte beyond cap for it.
  void terminate() noexcept { buf[len] = '\0'; }
};
using out_t = out_s;

struct size_count_s {  // the size of what would be put, for sizing buffers
  size_t len = 0;
  void put(std::string_view s) noexcept { len += s.size(); }
};

inline std::string_view ws_field_view(const char *field, size_t size) noexcept {
  return {field, strnlen(field, size)};
}
// The same for the daemon's fixed identifier fields, eight bytes at a time:
// the names are short, and a call to strnlen costs more than the search.
template <size_t N>
std::string_view ws_field_view(const char (&field)[N]) noexcept {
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
    return ws_field_view(field, N);
  }
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when it is not one.
inline size_t ws_utf8_sequence(const unsigned char *p, size_t n) noexcept {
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
inline bool ws_json_plain8(uint64_t w) noexcept {
  constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  uint64_t control = (w - ones * 0x20) & ~w;
  uint64_t quotes = (quote - ones) & ~quote, backslashes = (backslash - ones) & ~backslash;
  return ((control | quotes | backslashes | w) & high) == 0;
}

// The same test for one byte.
inline constexpr auto ws_json_plain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Writes s as the inside of a JSON string: quotation marks and backslashes
// escaped, control bytes as \u00XX, bytes that are not UTF-8 as U+FFFD. Runs
// of bytes that need nothing are copied in one piece; they are found eight
// bytes at a time, since names almost never hold anything else.
template <typename Sink>
void ws_put_json_chars(Sink &o, std::string_view s) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), start = 0, i = 0;
  for (;;) {
    for (uint64_t w; n - i >= 8 && (memcpy(&w, p + i, 8), ws_json_plain8(w));) i += 8;
    while (i < n && ws_json_plain[p[i]]) ++i;
    if (i == n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      if (size_t len = ws_utf8_sequence(p + i, n - i); len != 0) {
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
void ws_put_json_str(Sink &o, std::string_view s) noexcept {
  o.put("\"");
  ws_put_json_chars(o, s);
  o.put("\"");
}

// A fixed identifier field of the daemon: its text, and whether none of it
// needs escaping (see ws_json_plain8), found in one pass eight bytes at a time.
struct ws_field_s {
  std::string_view text;
  bool plain;
};

template <size_t N>
ws_field_s ws_field_json(const char (&field)[N]) noexcept {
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
    return {ws_field_view(field, N), false};
  }
}

template <typename Sink>
void ws_put_json_field(Sink &o, const ws_field_s &f) noexcept {
  if (!f.plain) {
    ws_put_json_str(o, f.text);
    return;
  }
  o.put('"');
  o.put(f.text);
  o.put('"');
}

// The size of s as a JSON string, quotation marks included.
size_t ws_json_str_size(std::string_view s) noexcept;

// Appends the dimension pair "key": "value" to a dimension text, after ", "
// when the text already holds a pair.
void ws_put_dim(out_t &o, std::string_view key, std::string_view value) noexcept;

}  // namespace write_vorlan
