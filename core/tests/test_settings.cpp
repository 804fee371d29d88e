/*
 * Checks the two setting parsers and the raw environment reader. parse_num_threads and
 * parse_memory_budget each return a result that either holds a value or holds an error. Accepted
 * text is checked against the expected value. Refused text is checked for both the error kind and
 * the full message, which is a fixed prefix followed by the input in quoted, escaped form. For
 * that reason every refused case carries both the raw text and its expected display. env_bytes is
 * tested on its own against the process environment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fit_entry.h"

using zarnet::fit::parse_memory_budget;
using zarnet::fit::parse_num_threads;

namespace {

// Prefix of every refusal message. The tests append the quoted input, so the whole message has to
// match exactly.
const std::string kThreadsMsg = "invalid argument: ZARNET_NUM_THREADS must be a positive integer or 0, got ";
const std::string kBudgetMsg =
    "invalid argument: ZARNET_MEMORY_BUDGET must be a whole number of bytes with an optional K, M, G or T and an "
    "optional B or iB (for example 2G), got ";

}  // namespace

// "0" parses to nullopt rather than to the number 0. A single leading plus sign and any number of
// leading zeros are allowed. The largest accepted value is 2^64 - 1, the top of uint64_t.
TEST(Settings, NumThreadsAccepted) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", std::nullopt},
      {"1", 1},
      {"8", 8},
      {"+8", 8},
      {"008", 8},
      {"+0008", 8},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+018446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto r = parse_num_threads(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// "0" is the only spelling of zero that is accepted, so "00" and "+0" are refused even though
// "008" and "+8" pass. Whitespace, hex, fractions and a doubled sign are refused. One past 2^64 -
// 1 must fail rather than wrap.
TEST(Settings, NumThreadsRefused) {
  struct Case {
    std::string text;
    std::string shown;  // the quoted form in the message
  } cases[] = {
      {"", R"("")"},
      {"+", R"("+")"},
      {"-", R"("-")"},
      {"-1", R"("-1")"},
      {"++1", R"("++1")"},
      {"00", R"("00")"},
      {"+0", R"("+0")"},
      {" 4", R"(" 4")"},
      {"4 ", R"("4 ")"},
      {"4\n", R"("4\n")"},
      {"1.5", R"("1.5")"},
      {"0x10", R"("0x10")"},
      {"four", R"("four")"},
      {"18446744073709551616", R"("18446744073709551616")"},
      {"99999999999999999999999", R"("99999999999999999999999")"},
      {"2\"", R"("2\"")"},
      {std::string("4\xff", 2), R"("4\xFF")"},
      {std::string("\0", 1), R"("\0")"},
  };
  for (const auto& c : cases) {
    auto r = parse_num_threads(c.text);
    ASSERT_FALSE(r.has_value()) << c.shown;
    EXPECT_EQ(r.error().kind(), zarnet::error::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), kThreadsMsg + c.shown);
  }
}

// Suffixes are binary powers and case-insensitive, with K = 2^10. So 2G = 2 * 2^30 = 2147483648,
// and 16777215T = (2^24 - 1) * 2^40, the largest whole number of terabytes below 2^64. A trailing
// B, iB or nothing after the letter gives the same value.
TEST(Settings, MemoryBudgetAccepted) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"2G", 2147483648ULL},
      {"512MiB", 536870912ULL},
      {"1kb", 1024},
      {"1024", 1024},
      {"16T", 17592186044416ULL},
      {"0", 0},
      {"0K", 0},
      {"1k", 1024},
      {"1K", 1024},
      {"1kB", 1024},
      {"1KiB", 1024},
      {"1kib", 1024},
      {"1KIB", 1024},
      {"7B", 7},
      {"7b", 7},
      {"3mb", 3145728},
      {"0002g", 2147483648ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551615B", 18446744073709551615ULL},
      {"16777215T", 16777215ULL << 40},
  };
  for (const auto& c : cases) {
    auto r = parse_memory_budget(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Refused forms include a unit with no digits, an i without B, B before i, a repeated unit, an
// unknown letter, any sign and any space. Values whose product with the unit exceeds 2^64 - 1 are
// also refused, such as 16777216T = 2^24 * 2^40 = 2^64.
TEST(Settings, MemoryBudgetRefused) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {"B", R"("B")"},
      {"K", R"("K")"},
      {"KB", R"("KB")"},
      {"KiB", R"("KiB")"},
      {"iB", R"("iB")"},
      {"5iB", R"("5iB")"},
      {"1i", R"("1i")"},
      {"1Bi", R"("1Bi")"},
      {"5BB", R"("5BB")"},
      {"5KK", R"("5KK")"},
      {"5P", R"("5P")"},
      {"+5", R"("+5")"},
      {"-5", R"("-5")"},
      {"1.5G", R"("1.5G")"},
      {"5 G", R"("5 G")"},
      {" 5", R"(" 5")"},
      {"5\t", R"("5\t")"},
      {"16777216T", R"("16777216T")"},      // 2^64 bytes
      {"18446744073709551616", R"("18446744073709551616")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},          // valid UTF-8 is shown as is
      {std::string("2G\xfe", 3), R"("2G\xFE")"},
  };
  for (const auto& c : cases) {
    auto r = parse_memory_budget(c.text);
    ASSERT_FALSE(r.has_value()) << c.shown;
    EXPECT_EQ(r.error().kind(), zarnet::error::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), kBudgetMsg + c.shown);
  }
}

// env_bytes returns the variable's bytes untouched, including spaces and bytes that are not UTF-8.
// It tells an unset variable (nullopt) apart from a variable that is set but empty (an empty
// string). The variable is unset at the start and at the end, so no earlier run or later test sees
// it.
TEST(Settings, EnvBytesReadsRawValue) {
  const char* name = "ZARNET_TEST_SETTINGS_RAW";
  ::unsetenv(name);
  EXPECT_EQ(zarnet::fit::env_bytes(name), std::nullopt);
  ::setenv(name, " 2G\xff ", 1);
  EXPECT_EQ(zarnet::fit::env_bytes(name), std::optional<std::string>(" 2G\xff "));
  ::setenv(name, "", 1);
  EXPECT_EQ(zarnet::fit::env_bytes(name), std::optional<std::string>(""));
  ::unsetenv(name);
}
