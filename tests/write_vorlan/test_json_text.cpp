// write_vorlan: the JSON text writers on their own: the number texts against
// the C library's printf, and the string writer against a table of inputs
// and against a plain byte-by-byte reference.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

using namespace write_vorlan;

namespace {

std::string general15(double v) {
  char got[400];
  out_t o{got, sizeof(got) - 1};
  o.general15(v);
  o.terminate();
  return got;
}

std::string fixed2(double v) {
  char got[400];
  out_t o{got, sizeof(got) - 1};
  o.fixed2(v);
  o.terminate();
  return got;
}

std::string printf_text(const char *format, double v) {
  char want[400];
  snprintf(want, sizeof(want), format, v);
  return want;
}

// Both texts against printf; the doubles next to the largest are the one
// intended difference (see ValueTexts in test_events.cpp).
void expect_like_printf(const std::vector<double> &values) {
  for (double v : values) {
    if (!std::isfinite(v)) continue;  // never formatted: such values are skipped
    if (std::fabs(v) <= WS_GENERAL15_SAFE_MAX) {
      ASSERT_EQ(general15(v), printf_text("%.15g", v)) << v;
    }
    ASSERT_EQ(fixed2(v), printf_text("%.2f", v)) << v;
  }
}

// The number texts match what the C library's "%.15g" and "%.2f" write, but
// for the doubles next to the largest (ValueTexts).
TEST(NumberText, MatchesPrintf) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {0.0, -0.0, 1.0, 0.1, 1e15, 1e16, 123456789012345.0, 1e-5, 1e-4, 5e-324,
                                1.797693134862315e308, 0.005, 0.015, 0.025, 1.005, 2.675, 1700000000.125,
                                1700000000.255, 99.995, 1e21};
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 100000; ++i) values.push_back(unit(rng) * std::pow(10.0, exponent(rng)));
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(rng() >> 20) / 1073741824.0);  // cdtime_t times
  expect_like_printf(values);
}

// Around every power of ten the fixed notation uses (and one beyond each
// end), rounding may carry into the next decade: 9.999999999999998 is "10"
// and 999999999999999.88 is "1e+15". The neighbours on both sides, a few
// steps out, and with both signs.
TEST(NumberText, PowerOfTenBoundariesMatchPrintf) {
  EXPECT_EQ(general15(9.999999999999998), "10");
  EXPECT_EQ(general15(999999999999999.88), "1e+15");
  EXPECT_EQ(general15(0.000099999999999999995), "0.0001");
  std::vector<double> values;
  for (int k = -7; k <= 17; ++k) {
    double p = std::pow(10.0, k);
    for (double base : {p, p * (1 - 5e-16), p * (1 - 5e-15), p * (1 + 5e-16), p * 9.9999999999999995 / 10}) {
      double below = base, above = base;
      for (int step = 0; step < 8; ++step) {
        values.insert(values.end(), {below, -below, above, -above});
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, HUGE_VAL);
      }
    }
  }
  // Halfway cases of the last kept digit, which printf rounds to even.
  for (double v : {0.5, 1.5, 2.5, 0.125, 0.375, 1e14 + 0.5, 1e15 - 0.5, 123456789012345.5}) values.push_back(v);
  expect_like_printf(values);
}

// Doubles from random bit patterns: every exponent, subnormals included,
// equally often, which random decimal values never give.
TEST(NumberText, RandomBitPatternsMatchPrintf) {
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    memcpy(&v, &bits, sizeof(v));
    values.push_back(v);
  }
  expect_like_printf(values);
}

TEST(OutText, AFailedAppendStaysFailedAndWritesNothingBeyondTheCap) {
  char buf[16];
  memset(buf, '#', sizeof(buf));
  out_t o{buf, 8};
  o.put("12345");
  o.put("6789");  // one byte too many: refused whole
  o.put("x");     // would fit, but the text is already broken
  o.general15(1.0);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.view(), "12345");
  EXPECT_EQ(std::string(buf + 5, 11), std::string(11, '#'));
}

std::string json_chars(std::string_view s) {
  char buf[1024];
  out_t o{buf, sizeof(buf) - 1};
  ws_put_json_chars(o, s);
  EXPECT_TRUE(o.ok);
  return std::string(o.view());
}

TEST(JsonString, EscapesAndReplacesWhatJsonCannotCarry) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"plain", "cpu.user", "cpu.user"},
      {"empty", "", ""},
      {"quotation mark and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"control bytes", std::string("\x00\x01\x1f\n\x7f", 5), "\\u0000\\u0001\\u001f\\u000a\x7f"},
      {"two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"sequence cut at the end", "x\xE2\x82", "x" + fffd + fffd},
      {"sequence cut by ASCII", "\xE2\x82z", fffd + fffd + "z"},
      {"quote right after eight plain bytes", "abcdefgh\"", "abcdefgh\\\""},
      {"character across an eight-byte boundary", "abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_chars(c.in), c.out);
  }
}

// A reference that looks at one byte at a time, for random texts: the
// eight-byte scan and the plainness test of identifier fields must agree.
std::string json_chars_reference(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof(u), "\\u%04x", c);
      out += u;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = ws_utf8_sequence(reinterpret_cast<const unsigned char *>(s.data() + i), s.size() - i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    } else {
      out += "\xEF\xBF\xBD";
    }
    ++i;
  }
  return out;
}

TEST(JsonString, RandomTextsAgreeWithAByteByByteReference) {
  std::mt19937 rng(3);
  static constexpr char letters[] = "abcXYZ09 .-_\"\\\x01\x1f\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xED\xA0";
  const std::string alphabet(letters, sizeof(letters) - 1);
  for (int i = 0; i < 20000; ++i) {
    char field[DATA_MAX_NAME_LEN] = {};
    size_t len = rng() % DATA_MAX_NAME_LEN;
    for (size_t k = 0; k < len; ++k) field[k] = alphabet[rng() % alphabet.size()];
    std::string_view text(field, strlen(field));
    std::string want = json_chars_reference(text);
    ASSERT_EQ(json_chars(text), want);
    ws_field_s f = ws_field_json(field);
    ASSERT_EQ(f.text, text);
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\';
    });
    ASSERT_EQ(f.plain, plain) << text;
    ASSERT_EQ(ws_json_str_size(text), want.size() + 2);
  }
}

}  // namespace
