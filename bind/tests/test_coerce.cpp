/*
 * Table tests for the coerce functions, which turn host values into numbers, vectors and matrices,
 * and for describe and quote, which render a value or string inside error text. Each case pairs an
 * input Value with the exact expected result or problem string. Every refusal message ends with
 * describe's wording after "got ", so a change in describe's output shows up in all the conversion
 * tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "coerce.h"

using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;
namespace coerce = zarnet_bind::coerce;

namespace {

// 2^53. Every integer up to it is exact as a double. to_usize accepts it and refuses 2^53 + 2, and
// to_f64 rounds the integer 2^53 + 1 down to it.
constexpr double kTwo53 = 9007199254740992.0;

// Copies the elements of a borrowed or an owned vector, so results can be compared with a plain
// std::vector.
std::vector<double> vec_of(const zarnet_bind::VecF64& v) { return std::vector<double>(v.view().begin(), v.view().end()); }

}  // namespace

TEST(Describe, EveryKind) {
  const std::vector<double> host = {1.0};
  struct Case {
    Value v;
    std::string text;
  };
  // Numbers print without an exponent in shortest round-trip form: 1e21 and 1e300 write out all
  // their digits, 1.5e-7 prints as a plain decimal, and -0, NaN and both infinities have their own
  // spellings. Non-scalar values are described only by their kind, never by their contents.
  const Case cases[] = {
      {Value::none(), "null"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::i64(-5), "-5"},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value::f64(2.0), "2"},
      {Value::f64(0.1), "0.1"},
      {Value::f64(0.1 + 0.2), "0.30000000000000004"},
      {Value::f64(1.5e-7), "0.00000015"},
      {Value::f64(1e21), "1000000000000000000000"},
      {Value::f64(1e300), "1" + std::string(300, '0')},
      {Value::f64(-0.0), "-0"},
      {Value::f64(std::nan("")), "NaN"},
      {Value::f64(INFINITY), "inf"},
      {Value::f64(-INFINITY), "-inf"},
      {Value::str("yes"), "the string \"yes\""},
      {Value::vec_borrowed(host), "a vector"},
      {Value::mat(MatF64()), "a matrix"},
      {Value::int_map({}), "an integer-keyed map"},
      {Value::int_vec({1}), "an integer vector"},
      {Value::bool_vec({true}), "a logical vector"},
      {Value::record(Record()), "a record"},
      {Value::list({}), "a list"},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce::describe(c.v), c.text);
}

TEST(Describe, QuotingRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"t\tr\rz", "\"t\\tr\\rz\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},                      // single quote kept
      {"\x1b", "\"\\u{1b}\""},                    // control character
      {"\x7f", "\"\\u{7f}\""},                    // DEL
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},          // non-ASCII letter kept
      {"e\xCC\x81", "\"e\\u{301}\""},             // combining acute accent
      {"a\xE2\x80\x8B", "\"a\\u{200b}\""},        // zero-width space: not printable
      {"\xE2\x80\x94", "\"\xE2\x80\x94\""},       // em dash printable
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""}, // emoji printable
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},              // no-break space: a separator, not printable
      {"\xE3\x80\x80", "\"\\u{3000}\""},            // ideographic space
      {"\xE2\x80\xAF", "\"\\u{202f}\""},            // narrow no-break space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},            // line separator
      {"\xC2\x85", "\"\\u{85}\""},                   // C1 control (next line)
      {"\xCD\xB8", "\"\\u{378}\""},                  // unassigned
      {"\xEE\x80\x80", "\"\\u{e000}\""},            // private use
      {"\xEF\xBF\xBE", "\"\\u{fffe}\""},            // noncharacter
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},      // format character (language tag)
      {"\xE0\xA4\x95\xE0\xA4\xBE", "\"\xE0\xA4\x95\\u{93e}\""},  // spacing combining mark
      {"\xE4\xB8\xAD\xCE\xB1", "\"\xE4\xB8\xAD\xCE\xB1\""},    // CJK and Greek letters kept
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce::quote(c.in), c.out) << c.in;
}

// Integers convert by rounding to the nearest double, so u64 max becomes 2^64 exactly. NaN and the
// infinities pass through unchanged.
TEST(ToF64, AcceptsNumbersRefusesOthers) {
  EXPECT_EQ(*coerce::to_f64(Value::f64(2.5)), 2.5);
  EXPECT_TRUE(std::isnan(*coerce::to_f64(Value::f64(std::nan("")))));
  EXPECT_EQ(*coerce::to_f64(Value::f64(-INFINITY)), -INFINITY);
  EXPECT_EQ(*coerce::to_f64(Value::i64((1LL << 53) + 1)), kTwo53);
  EXPECT_EQ(*coerce::to_f64(Value::u64(std::numeric_limits<std::uint64_t>::max())), 18446744073709551616.0);
  struct Case {
    Value v;
    std::string problem;
  };
  // Bools are refused rather than read as 0 or 1, and strings are not parsed, even when they hold
  // a number.
  const Case refused[] = {
      {Value::boolean(true), "must be a number, got true"},
      {Value::none(), "must be a number, got null"},
      {Value::str("1"), "must be a number, got the string \"1\""},
      {Value::vec(std::vector<double>{1}), "must be a number, got a vector"},
  };
  for (const auto& c : refused) EXPECT_EQ(coerce::to_f64(c.v).error(), c.problem);
}

TEST(ToUsize, Table) {
  struct Ok {
    Value v;
    std::uint64_t x;
  };
  // Accepted: integers up to 2^63 - 1, and doubles that are whole, not negative and no more than
  // 2^53. -0.0 reads as 0.
  const Ok ok[] = {
      {Value::i64(0), 0},
      {Value::i64(7), 7},
      {Value::u64((1ULL << 63) - 1), (1ULL << 63) - 1},
      {Value::f64(3.0), 3},
      {Value::f64(-0.0), 0},
      {Value::f64(kTwo53), 1ULL << 53},
  };
  for (const auto& c : ok) EXPECT_EQ(*coerce::to_usize(c.v), c.x);
  struct Bad {
    Value v;
    std::string desc;
  };
  // Refused: 2^63 even as a u64, fractions, NaN, infinities, negatives, whole doubles above 2^53,
  // bools, strings and null. The message names the value through describe.
  const Bad bad[] = {
      {Value::i64(-1), "-1"},
      {Value::u64(1ULL << 63), "9223372036854775808"},
      {Value::f64(3.5), "3.5"},
      {Value::f64(std::nan("")), "NaN"},
      {Value::f64(INFINITY), "inf"},
      {Value::f64(-1.0), "-1"},
      {Value::f64(kTwo53 + 2), "9007199254740994"},
      {Value::boolean(true), "true"},
      {Value::str("3"), "the string \"3\""},
      {Value::none(), "null"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(coerce::to_usize(c.v).error(), "must be a non-negative whole number, got " + c.desc);
}

TEST(ToVec, Table) {
  const std::vector<double> host = {1, 2, 3};
  // A borrowed vector stays borrowed and still points at the host buffer, so to_vec copies nothing
  // for it.
  auto b = coerce::to_vec(Value::vec_borrowed(host));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_borrowed());
  EXPECT_EQ(b->view().data(), host.data());

  // Scalars become one-element vectors (true becomes 1.0), and integer and logical vectors are
  // widened to doubles element by element.
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::f64(2.5))), std::vector<double>{2.5});
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::i64(-2))), std::vector<double>{-2});
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::u64(5))), std::vector<double>{5});
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::boolean(true))), std::vector<double>{1.0});
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::int_vec({1, -2, 3}))), (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(vec_of(*coerce::to_vec(Value::bool_vec({true, false}))), (std::vector<double>{1, 0}));

  // A matrix is refused with a dimension message even when it has a single column. Kinds with no
  // numeric reading get a kind message instead.
  EXPECT_EQ(coerce::to_vec(Value::mat(MatF64::col_major(3, 1, {1, 2, 3}))).error(), "must be 1-D, got 2-D");
  EXPECT_EQ(coerce::to_vec(Value::none()).error(), "must be a numeric vector, got null");
  EXPECT_EQ(coerce::to_vec(Value::list({Value::f64(1)})).error(), "must be a numeric vector, got a list");
  EXPECT_EQ(coerce::to_vec(Value::record(Record())).error(), "must be a numeric vector, got a record");
  EXPECT_EQ(coerce::to_vec(Value::str("x")).error(), "must be a numeric vector, got the string \"x\"");
}

TEST(ToMat, Table) {
  const std::vector<double> host = {1, 2, 3, 4};
  // A view over host memory keeps the View form and an owned row-major buffer keeps RowMajor, so
  // to_mat does not convert either into column-major.
  auto m = coerce::to_mat(Value::mat(MatF64::view(host.data(), 2, 2, 2, 1)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->form(), MatF64::Form::View);
  EXPECT_EQ(coerce::to_mat(Value::mat(MatF64::row_major(1, 2, {1, 2})))->form(), MatF64::Form::RowMajor);

  struct Bad {
    Value v;
    std::string problem;
  };
  // Scalars and bools count as 0-D and vectors of every element kind as 1-D, so they get a
  // dimension message. Null, maps and lists get a kind message.
  const Bad bad[] = {
      {Value::f64(7), "must be 2-D, got 0-D"},
      {Value::i64(7), "must be 2-D, got 0-D"},
      {Value::u64(7), "must be 2-D, got 0-D"},
      {Value::boolean(false), "must be 2-D, got 0-D"},
      {Value::vec(std::vector<double>{1}), "must be 2-D, got 1-D"},
      {Value::int_vec({1}), "must be 2-D, got 1-D"},
      {Value::bool_vec({true}), "must be 2-D, got 1-D"},
      {Value::none(), "must be a numeric matrix, got null"},
      {Value::int_map({{1, 2.0}}), "must be a numeric matrix, got an integer-keyed map"},
      {Value::list({}), "must be a numeric matrix, got a list"},
  };
  // The loop copies each table entry, so moving its value into to_mat leaves the table itself
  // intact.
  for (auto c : bad) EXPECT_EQ(coerce::to_mat(std::move(c.v)).error(), c.problem);
}
