/*
 * These tests cover Inputs, which holds a Record of named arguments for one named function. Each
 * getter takes an entry by name, converts it, and marks it used even when the conversion is
 * refused; a second read of the same name sees null. Optional getters turn null or missing into an
 * empty optional, while required ones refuse them. finish() then reports the first entry that was
 * never read and is not null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inputs.h"

using zarnet_bind::Inputs;
using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;

namespace {

// This helper builds Inputs holding a single named entry, under the function name pls1_fit.
Inputs one(const char* name, Value v) {
  Record r;
  r.field(name, std::move(v));
  return Inputs(std::move(r), "pls1_fit");
}

}  // namespace

// Every refusal message starts with the argument name, then the expected kind, then what was got.
// A wrong dimension is reported as "must be 2-D, got 1-D" rather than as a kind mismatch.
TEST(Inputs, RequiredGettersRefuseWithNameFirst) {
  struct Case {
    Value v;
    // The getter code picks which getter runs in the switch below.
    int getter;  // 0 mat, 1 vec, 2 boolean, 3 usize, 4 string
    std::string message;
  };
  const std::vector<double> host = {1, 2};
  const Case cases[] = {
      {Value::vec_borrowed(host), 0, "X must be 2-D, got 1-D"},
      {Value::i64(3), 0, "X must be 2-D, got 0-D"},
      {Value::none(), 0, "X must be a numeric matrix, got null"},
      {Value::mat(MatF64()), 1, "X must be 1-D, got 2-D"},
      {Value::none(), 1, "X must be a numeric vector, got null"},
      {Value::i64(1), 2, "X must be a bool, got 1"},
      {Value::str("yes"), 2, "X must be a bool, got the string \"yes\""},
      {Value::none(), 2, "X must be a bool, got null"},
      {Value::f64(1.5), 3, "X must be a non-negative whole number, got 1.5"},
      {Value::none(), 3, "X must be a non-negative whole number, got null"},
      {Value::i64(2), 4, "X must be a string, got 2"},
      {Value::none(), 4, "X must be a string, got null"},
  };
  for (const auto& c : cases) {
    Inputs in = one("X", c.v);
    std::string msg;
    switch (c.getter) {
      case 0: msg = in.mat("X").error().message(); break;
      case 1: msg = in.vec("X").error().message(); break;
      case 2: msg = in.boolean("X").error().message(); break;
      case 3: msg = in.usize("X").error().message(); break;
      case 4: msg = in.string("X").error().message(); break;
    }
    EXPECT_EQ(msg, c.message);
    EXPECT_TRUE(in.used(0));  // marked used even when refused
  }
  Inputs absent(Record(), "f");
  // A name that is absent reads as null and gives the same message as an explicit null.
  EXPECT_EQ(absent.mat("Z").error().message(), "Z must be a numeric matrix, got null");
  EXPECT_STREQ(absent.mat("Z").error().code(), "invalid_argument");
}

TEST(Inputs, GettersMoveValuesOutAndKeepBorrows) {
  const std::vector<double> host = {1, 2, 3};
  Record r;
  r.field("y", Value::vec_borrowed(host)).field("k", Value::i64(2)).field("flag", Value::boolean(true));
  r.field("name", Value::str("r2_se"));
  Inputs in(std::move(r), "f");
  auto y = in.vec("y");
  ASSERT_TRUE(y);
  // The vector still points at the caller's buffer, so a borrowed value is handed over without
  // being copied.
  EXPECT_EQ(y->view().data(), host.data());
  EXPECT_EQ(*in.usize("k"), 2u);
  EXPECT_TRUE(*in.boolean("flag"));
  EXPECT_EQ(*in.string("name"), "r2_se");
  // A second read sees null.
  EXPECT_EQ(in.usize("k").error().message(), "k must be a non-negative whole number, got null");
  // The optional form of the same read succeeds, returning empty instead of failing.
  EXPECT_FALSE(in.opt_usize("k")->has_value());
  // Every non-null entry has been read once, so finish() has nothing to report.
  EXPECT_TRUE(in.finish());
}

// Optional getters return an empty optional for a null or missing entry. A value of the wrong kind
// is still refused with the same wording as the required getters.
TEST(Inputs, OptionalGettersReadNullAsNone) {
  Record r;
  r.field("a", Value::none()).field("b", Value::int_vec({1, 2})).field("c", Value::record(Record()));
  r.field("d", Value::i64(3)).field("e", Value::str("s"));
  Inputs in(std::move(r), "f");
  EXPECT_FALSE(in.opt_vec("a")->has_value());
  EXPECT_FALSE(in.opt_mat("missing")->has_value());
  EXPECT_FALSE(in.opt_record("missing")->has_value());
  EXPECT_FALSE(in.opt_string("missing")->has_value());
  EXPECT_FALSE(in.opt_f64("missing")->has_value());
  auto b = in.opt_vec("b");
  ASSERT_TRUE(b && *b);
  // The int vector {1, 2} is converted to doubles, so element 1 reads as 2.0.
  EXPECT_EQ((*b)->view()[1], 2.0);
  EXPECT_TRUE(in.opt_record("c")->has_value());
  // The i64 3 is accepted where a number is expected and comes back as 3.0.
  EXPECT_EQ(**in.opt_f64("d"), 3.0);
  EXPECT_EQ(**in.opt_string("e"), "s");

  struct Case {
    Value v;
    int getter;  // 0 opt_vec, 1 opt_mat, 2 opt_record, 3 opt_f64, 4 opt_string, 5 opt_usize
    std::string message;
  };
  const Case bad[] = {
      {Value::record(Record()), 0, "w must be a numeric vector, got a record"},
      {Value::record(Record()), 1, "w must be a numeric matrix, got a record"},
      {Value::int_vec({1}), 1, "w must be 2-D, got 1-D"},
      {Value::str("x"), 2, "w must be a record of named values (a dict / named list), got the string \"x\""},
      {Value::boolean(true), 3, "w must be a number, got true"},
      {Value::f64(1), 4, "w must be a string, got 1"},
      {Value::i64(-3), 5, "w must be a non-negative whole number, got -3"},
  };
  for (const auto& c : bad) {
    Inputs i2 = one("w", c.v);
    std::string msg;
    switch (c.getter) {
      case 0: msg = i2.opt_vec("w").error().message(); break;
      case 1: msg = i2.opt_mat("w").error().message(); break;
      case 2: msg = i2.opt_record("w").error().message(); break;
      case 3: msg = i2.opt_f64("w").error().message(); break;
      case 4: msg = i2.opt_string("w").error().message(); break;
      case 5: msg = i2.opt_usize("w").error().message(); break;
    }
    EXPECT_EQ(msg, c.message);
  }
}

// For a seed, null means none. Any i64 ≥ 0 or any u64 is accepted, and so is a float that is whole
// and at most 2^53 (-0.0 counts as 0). Decimal strings cover the full range up to 2^64-1, and
// leading zeros are allowed.
TEST(Inputs, SeedTable) {
  struct Ok {
    Value v;
    std::optional<std::uint64_t> seed;
  };
  const Ok ok[] = {
      {Value::none(), std::nullopt},
      {Value::i64(0), 0},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
      {Value::f64(9007199254740992.0), 1ULL << 53},
      {Value::f64(-0.0), 0},
      {Value::str("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()},
      {Value::str("00042"), 42},
  };
  for (const auto& c : ok) {
    Inputs in = one("seed", c.v);
    auto s = in.seed("seed");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.seed);
  }
  struct Bad {
    Value v;
    std::string desc;
  };
  // The refusals cover negatives, fractions, and the float 2^53+2, which is past the exact-integer
  // limit. They also cover NaN, the string for 2^64, strings with a sign, a space or no digits,
  // and any non-numeric kind. All of them share one message and differ only in the description of
  // the value.
  const Bad bad[] = {
      {Value::i64(-1), "-1"},
      {Value::f64(0.5), "0.5"},
      {Value::f64(9007199254740994.0), "9007199254740994"},
      {Value::f64(std::nan("")), "NaN"},
      {Value::str("18446744073709551616"), "the string \"18446744073709551616\""},
      {Value::str("+5"), "the string \"+5\""},
      {Value::str(" 5"), "the string \" 5\""},
      {Value::str(""), "the string \"\""},
      {Value::boolean(true), "true"},
      {Value::vec(std::vector<double>{1}), "a vector"},
  };
  for (const auto& c : bad) {
    Inputs in = one("seed", c.v);
    EXPECT_EQ(in.seed("seed").error().message(),
              "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got " + c.desc);
  }
}

// "a" is null, so it is skipped even though it was never read, and "b" is reported first. After
// "b" is read, "c" becomes the first unread entry.
TEST(Inputs, FinishNamesFirstUnreadNonNullEntry) {
  Record r;
  r.field("X", Value::i64(1)).field("a", Value::none()).field("b", Value::boolean(false)).field("c", Value::i64(2));
  Inputs in(std::move(r), "pls1_fit");
  ASSERT_TRUE(in.usize("X"));
  auto f = in.finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "pls1_fit() does not use argument 'b' in this call");
  EXPECT_STREQ(f.error().code(), "invalid_argument");
  ASSERT_TRUE(in.boolean("b"));
  EXPECT_EQ(in.finish().error().message(), "pls1_fit() does not use argument 'c' in this call");
  // take_raw also counts as a read, so after it finish() succeeds.
  in.take_raw("c");
  EXPECT_TRUE(in.finish());
}

// When a name appears twice, take_raw takes the first entry, marks only index 0 used, and leaves
// index 1 untouched.
TEST(Inputs, TakeRawHandsOverFirstEntryUnconverted) {
  Record r;
  r.field("model", Value::record(Record::typed("PLS1Result"))).field("model", Value::i64(5));
  Inputs in(std::move(r), "f");
  Value m = in.take_raw("model");
  ASSERT_NE(m.if_record(), nullptr);
  EXPECT_EQ(*m.if_record()->type_name(), "PLS1Result");
  EXPECT_TRUE(in.used(0));
  EXPECT_FALSE(in.used(1));
  // A second take_raw finds the same first entry, now emptied, and returns null instead of moving
  // on to the duplicate.
  EXPECT_TRUE(in.take_raw("model").is_none());  // the first entry again, now null
  EXPECT_TRUE(in.take_raw("absent").is_none());
}
