/*
 * These tests cover the text and warning helpers of the bindings. fmt::g4 renders a double with
 * four significant digits. trim_zeros and py_list build the pieces of error messages.
 * warn::rerouted returns either nothing or an untyped record with seven fields in a fixed order,
 * including a prose message. with_warning pairs a result record with zero or one warnings, and
 * pls3_y reads Y, refusing anything that is not a 2-D matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fmt.h"
#include "fns/fns.h"
#include "warn.h"

using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;
namespace fmt = zarnet_bind::fmt;

TEST(Fmt, G4Table) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},          {1.0, "1"},           {123.456, "123.5"},      {1234.5, "1234"},
      {12345, "1.234e+04"},  {9999.5, "1e+04"},    {0.0001, "0.0001"},      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},   {1e300, "1e+300"},    {-1234567, "-1.235e+06"}, {100, "100"},
      {100000, "1e+05"},     {0.1 + 0.2, "0.3"},   {0.0, "0"},              {-0.0, "-0"},
      {INFINITY, "inf"},     {-INFINITY, "-inf"},  {3.2, "3.2"},            {250, "250"},
      {1e-300, "1e-300"},    {0.000123456, "0.0001235"}, {99999, "1e+05"},  {-0.5, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::g4(c.x), c.text) << c.x;
  // NaN prints as plain "nan" whatever its sign bit, unlike -0 and -inf, which keep theirs.
  EXPECT_EQ(fmt::g4(std::nan("")), "nan");
  EXPECT_EQ(fmt::g4(-std::nan("")), "nan");
}

TEST(Fmt, TrimZerosAndPyList) {
  // Only zeros after a decimal point are trimmed, so "10" is kept as is. If nothing remains after
  // the point, the point goes too ("2.000" becomes "2").
  EXPECT_EQ(fmt::trim_zeros("10"), "10");
  EXPECT_EQ(fmt::trim_zeros("1.500"), "1.5");
  EXPECT_EQ(fmt::trim_zeros("2.000"), "2");
  // The trimming stops at the first non-zero character from the end, here 'e', so the inner "250"
  // is left whole.
  EXPECT_EQ(fmt::trim_zeros("-1.250e"), "-1.250e");  // no trailing zero to trim
  // Items come out single-quoted and joined by ", ". An empty list gives "[]", which the refusal
  // messages print as "allowed: []".
  EXPECT_EQ(fmt::py_list({"n_perm", "n_folds"}), "['n_perm', 'n_folds']");
  EXPECT_EQ(fmt::py_list({}), "[]");
}

namespace {

// Names are collected in record order, so the test below can check the order of the fields, not
// just that they are present.
std::vector<std::string> field_names(const Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields()) out.push_back(f.first);
  return out;
}

}  // namespace

TEST(Rerouted, MessageAndRecord) {
  auto w = zarnet_bind::warn::rerouted("split_nb", "split_exact", 1000, 3.2, 250);
  ASSERT_TRUE(w);
  // The warning record carries no type name, unlike result records such as SplitNbGateResult.
  EXPECT_FALSE(w->type_name().has_value());
  EXPECT_EQ(field_names(*w),
            (std::vector<std::string>{"kind", "requested", "actual", "n_perm", "stable_rank", "n_eff", "message"}));
  EXPECT_EQ(w->get("kind")->if_str()->view(), "rerouted");
  EXPECT_EQ(w->get("requested")->if_str()->view(), "split_nb");
  EXPECT_EQ(w->get("actual")->if_str()->view(), "split_exact");
  EXPECT_EQ(*w->get("n_perm")->if_i64(), 1000);
  // Stable_rank and n_eff are stored as f64 and compared exactly, so they are passed through
  // without rounding. Only the message text is formatted.
  EXPECT_EQ(*w->get("stable_rank")->if_f64(), 3.2);
  EXPECT_EQ(*w->get("n_eff")->if_f64(), 250.0);
  EXPECT_EQ(w->get("message")->if_str()->view(),
            "'split_nb' was rerouted to 'split_exact': the split_nb auto-gate flagged this design (stable rank of "
            "the standardized X = 3.2; n_eff = 250). The fallback runs n_perm=1000 permutations, so it costs more "
            "than split_nb. Pass args={'force': True} to run split_nb anyway.");
}

TEST(Rerouted, WhenNoWarningAndAbsentParts) {
  // No warning is built when requested is "auto" or absent, or when it equals actual, whatever the
  // other arguments.
  EXPECT_FALSE(zarnet_bind::warn::rerouted("auto", "split_exact", 1000, 1.0, 10));
  EXPECT_FALSE(zarnet_bind::warn::rerouted("auto", std::nullopt, 1000, 1.0, 10));
  EXPECT_FALSE(zarnet_bind::warn::rerouted("split_exact", "split_exact", 1000, 1.0, 10));
  EXPECT_FALSE(zarnet_bind::warn::rerouted(std::nullopt, std::nullopt, 1000, 1.0, 10));

  // With actual, n_perm and stable_rank absent, a warning is still built. The absent names print
  // as None, the numeric fields hold null, and the stable-rank clause is left out of the message.
  auto w = zarnet_bind::warn::rerouted("split_nb", std::nullopt, std::nullopt, std::nullopt, 12.5);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->get("actual")->if_str()->view(), "None");
  EXPECT_TRUE(w->get("n_perm")->is_none());
  EXPECT_TRUE(w->get("stable_rank")->is_none());
  EXPECT_EQ(w->get("message")->if_str()->view(),
            "'split_nb' was rerouted to 'None': the split_nb auto-gate flagged this design (n_eff = 12.5). The "
            "fallback runs n_perm=None permutations, so it costs more than split_nb. Pass args={'force': True} to "
            "run split_nb anyway.");

  // An absent requested still warns when actual is set. An n_perm of 2^64-1 is stored as
  // INT64_MAX, so counts above the i64 range are clamped.
  auto none_req = zarnet_bind::warn::rerouted(std::nullopt, "e", std::numeric_limits<std::uint64_t>::max(), 2.0, 1);
  ASSERT_TRUE(none_req);
  EXPECT_EQ(none_req->get("requested")->if_str()->view(), "None");
  EXPECT_EQ(*none_req->get("n_perm")->if_i64(), INT64_MAX);
}

TEST(WithWarning, PacksResultAndWarnings) {
  // Passing no warning yields an empty list, while the result is still wrapped as a record Value
  // with its type name kept.
  auto [v, ws] = zarnet_bind::fns::with_warning(Record::typed("SplitNbGateResult"), std::nullopt);
  ASSERT_NE(v.if_record(), nullptr);
  EXPECT_EQ(*v.if_record()->type_name(), "SplitNbGateResult");
  EXPECT_TRUE(ws.empty());
  auto [v2, ws2] = zarnet_bind::fns::with_warning(Record::typed("X"), Record().field("kind", Value::str("rerouted")));
  ASSERT_EQ(ws2.size(), 1u);
  EXPECT_EQ(ws2[0].get("kind")->if_str()->view(), "rerouted");
}

// A 1-D numeric vector, of floats or ints, gets the hint to use pls1_fit. A bool vector gets only
// the dimension message, a scalar is reported as 0-D, and null as not a matrix.
TEST(Pls3Y, RefusesVectorsWithPls1Hint) {
  const std::vector<double> host = {1, 2, 3};
  struct Case {
    Value v;
    std::string message;
  };
  const Case cases[] = {
      {Value::vec_borrowed(host),
       "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \xE2\x80\x94 use pls1_fit."},
      {Value::int_vec({1, 2}),
       "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \xE2\x80\x94 use pls1_fit."},
      {Value::bool_vec({true}), "Y must be 2-D, got 1-D"},
      {Value::f64(1), "Y must be 2-D, got 0-D"},
      {Value::none(), "Y must be a numeric matrix, got null"},
  };
  for (const auto& c : cases) {
    zarnet_bind::Inputs in(Record().field("Y", c.v), "pls3_fit");
    auto r = zarnet_bind::fns::pls3_y(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_STREQ(r.error().code(), "invalid_argument");
    // The Y entry counts as used even when it is refused, so a later finish() does not also report
    // it as unused.
    EXPECT_TRUE(in.used(0));
  }
  zarnet_bind::Inputs absent(Record(), "pls3_fit");
  // A missing Y reads the same as an explicit null.
  EXPECT_EQ(zarnet_bind::fns::pls3_y(absent).error().message(), "Y must be a numeric matrix, got null");
  // A 3×1 matrix passes, so one column is fine as long as Y arrives 2-D.
  zarnet_bind::Inputs one_col(Record().field("Y", Value::mat(MatF64::col_major(3, 1, {1, 2, 3}))), "pls3_fit");
  auto m = zarnet_bind::fns::pls3_y(one_col);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cols(), 1u);
}
