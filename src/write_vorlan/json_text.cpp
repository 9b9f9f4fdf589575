// JSON text: the number texts with exact integer arithmetic, and the few
// string helpers that are not worth inlining. See json_text.h.
#include "json_text.h"

#include <cmath>

namespace write_vorlan {

namespace {

// std::to_chars with a precision writes exactly what "%.2f" and "%.15g" write,
// but took a third of an event's time. The values metrics carry are written
// here with exact integer arithmetic on the double's own bits, rounding ties
// to even as printf does; everything else still goes to std::to_chars.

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

}  // namespace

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

void out_s::fixed2(double v) noexcept {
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
void out_s::general15(double v) noexcept {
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

size_t ws_json_str_size(std::string_view s) noexcept {
  size_count_s c;
  ws_put_json_str(c, s);
  return c.len;
}

void ws_put_dim(out_t &o, std::string_view key, std::string_view value) noexcept {
  if (o.len != 0) o.put(", ");
  ws_put_json_str(o, key);
  o.put(": ");
  ws_put_json_str(o, value);
}

}  // namespace write_vorlan
