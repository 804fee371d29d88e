/*
 * Tests the text formatters: num writes a double in positional decimal with no exponent, fixed
 * rounds to a given number of decimals, debug_quote wraps a string in double quotes with escapes,
 * and num_exp writes the exponent form; non-finite values come out as NaN, inf or -inf.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "format.h"

using zarnet::fmt::debug_quote;
using zarnet::fmt::fixed;
using zarnet::fmt::num;

TEST(Format, ShortestPositional) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1e-8, "0.00000001"},
      {1e23, "100000000000000000000000"},
      {0.1, "0.1"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123.456, "123.456"},
      {-2.5e-3, "-0.0025"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {5e-324, nullptr},
  };
  for (const auto& c : cases) {
    // The 5e-324 row has no expected text here; its 323-zero rendering is checked on its own
    // below.
    if (c.want == nullptr) continue;
    EXPECT_EQ(num(c.x), c.want) << c.x;
  }
  // Even huge values keep every integer digit: 1e300 is "1" followed by 300 zeros, never an
  // exponent.
  EXPECT_EQ(num(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(num(1.5e300), "15" + std::string(299, '0'));
  EXPECT_EQ(num(5e-324), "0." + std::string(323, '0') + "5");
  // Every rendering reads back to the same double.
  for (double x : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 2.2250738585072014e-308, 1.7976931348623157e308}) {
    // Round trip: strtod of the text must give back the exact same double.
    EXPECT_EQ(std::strtod(num(x).c_str(), nullptr), x);
  }
}

TEST(Format, FixedThree) {
  EXPECT_EQ(fixed(0.5, 3), "0.500");
  EXPECT_EQ(fixed(0.12345, 3), "0.123");
  // Rounding can carry into the integer digit: 0.9996 becomes 1.000.
  EXPECT_EQ(fixed(0.9996, 3), "1.000");
  // The sign of negative zero is kept.
  EXPECT_EQ(fixed(-0.0, 3), "-0.000");
  EXPECT_EQ(fixed(std::nan(""), 3), "NaN");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 3), "-inf");
}

TEST(Format, DebugQuote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xFF\""},
      {"8\xc3", "\"8\\xC3\""},
      {" 4", "\" 4\""},
      {"'", "\"'\""},
      {"a\xcc\x81", "\"a\\u{301}\""},        // combining acute accent
      {"1\xc2\xa0G", "\"1\\u{a0}G\""},      // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},   // zero-width space
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.want) << c.in;
}

TEST(Format, ExponentForm) {
  using zarnet::fmt::num_exp;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {0.5, "5e-1"},          {2.0, "2e0"},     {200.0, "2e2"},        {1.5e-3, "1.5e-3"},
      {-0.0, "-0e0"},         {0.0, "0e0"},     {0.1 + 0.2, "3.0000000000000004e-1"},
      {1e300, "1e300"},       {5e-324, "5e-324"}, {-123.25, "-1.2325e2"},
      {std::nan(""), "NaN"},  {inf, "inf"},     {-inf, "-inf"},
  };
  for (const Case& c : cases) {
    const std::string s = num_exp(c.x);
    EXPECT_EQ(s, c.want);
    if (std::isfinite(c.x)) {
      const double back = std::strtod(s.c_str(), nullptr);
      // Comparing bytes, not values, makes -0.0 have to read back as -0.0; == would accept +0.0.
      EXPECT_EQ(std::memcmp(&back, &c.x, sizeof(double)), 0) << s;
    }
  }
}
