/*
 * Tests how core ZarnetError values become BindError values, each carrying a string code, a
 * message and an ordered list of named, typed detail fields. The tests check the code table
 * against every listed kind, and that plain kinds keep the core message with no detail. They check
 * that invalid_weights and resampling_degenerate expose their fields, and that unsigned counts too
 * large for int64 are clamped to INT64_MAX. They also check that BIND_TRY turns a core error into
 * an early BindError return.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "bind_error.h"

using zarnet::ZarnetError;
using zarnet_bind::BindError;
using zarnet_bind::Value;

TEST(BindError, CodeTableFollowsKindOrder) {
  using zarnet::error::Kind;
  // The size check below ties the length of kCodes to this table, so a code added without a
  // matching row here fails the test; each row then checks code_of for one kind.
  const std::pair<Kind, const char*> table[] = {
      {Kind::DimensionMismatch, "dimension_mismatch"},
      {Kind::KExceedsMax, "k_exceeds_max"},
      {Kind::NonFiniteInput, "non_finite_input"},
      {Kind::ConvergenceFailure, "convergence_failure"},
      {Kind::InvalidArgument, "invalid_argument"},
      {Kind::Internal, "internal"},
      {Kind::RotationMethodNotImplemented, "rotation_method_not_implemented"},
      {Kind::InvalidArgs, "invalid_args"},
      {Kind::InvalidInput, "invalid_input"},
      {Kind::ShapeMismatch, "shape_mismatch"},
      {Kind::AlreadyRotated, "already_rotated"},
      {Kind::InvalidWeights, "invalid_weights"},
      {Kind::ResamplingDegenerate, "resampling_degenerate"},
      {Kind::ResampleFailureRateExceeded, "resample_failure_rate_exceeded"},
      {Kind::PermNullDegenerate, "perm_null_degenerate"},
      {Kind::OptimalNoComponent, "optimal_no_component"},
      {Kind::SequenceNoRejection, "sequence_no_rejection"},
  };
  ASSERT_EQ(zarnet_bind::error::kCodes.size(), std::size(table));
  // Streaming code into the expectation names the failing row in the test output.
  for (const auto& [kind, code] : table) EXPECT_STREQ(zarnet_bind::error::code_of(kind), code) << code;
}

TEST(BindError, PlainKindsHaveEmptyDetailAndCoreText) {
  struct Case {
    ZarnetError e;
    const char* code;
  };
  // Several of these kinds take arguments (dimensions, a text, counts), yet all are expected to
  // yield an empty detail and the core message unchanged.
  const Case cases[] = {
      {ZarnetError::already_rotated(), "already_rotated"},
      {ZarnetError::optimal_no_component(), "optimal_no_component"},
      {ZarnetError::non_finite_input(), "non_finite_input"},
      {ZarnetError::dimension_mismatch(3, 4, 5), "dimension_mismatch"},
      {ZarnetError::shape_mismatch("L.ncols=2 but W.ncols=3"), "shape_mismatch"},
      {ZarnetError::perm_null_degenerate(5, 10), "perm_null_degenerate"},
  };
  for (const auto& c : cases) {
    BindError b = BindError::from_core(c.e);
    EXPECT_STREQ(b.code(), c.code);
    EXPECT_EQ(b.message(), c.e.message());
    EXPECT_TRUE(b.detail().empty()) << c.code;
  }
}

TEST(BindError, InvalidWeightsCarriesReason) {
  BindError b = BindError::from_core(ZarnetError::invalid_weights(zarnet::error::weights_reason::kNegative));
  EXPECT_STREQ(b.code(), "invalid_weights");
  EXPECT_EQ(b.message(), "invalid weights: negative");
  ASSERT_EQ(b.detail().size(), 1u);
  // The weights reason is the only field, stored as a string value rather than a number.
  EXPECT_EQ(b.detail().fields()[0].first, "reason");
  EXPECT_EQ(b.detail().fields()[0].second.if_str()->view(), "negative");
}

TEST(BindError, ResamplingDegenerateDetailInOrderAndSaturated) {
  BindError b = BindError::from_core(ZarnetError::resampling_degenerate(12, 100, 0.12, 0.01));
  EXPECT_STREQ(b.code(), "resampling_degenerate");
  const auto& f = b.detail().fields();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].first, "skipped");
  EXPECT_EQ(*f[0].second.if_i64(), 12);
  EXPECT_EQ(f[1].first, "total");
  EXPECT_EQ(*f[1].second.if_i64(), 100);
  EXPECT_EQ(f[2].first, "skip_rate");
  EXPECT_EQ(*f[2].second.if_f64(), 0.12);
  EXPECT_EQ(f[3].first, "threshold");
  EXPECT_EQ(*f[3].second.if_f64(), 0.01);

  // Both the uint64 maximum and 2^63 exceed INT64_MAX, so each count is expected to saturate at
  // INT64_MAX instead of wrapping to a negative number.
  BindError big = BindError::from_core(
      ZarnetError::resampling_degenerate(std::numeric_limits<std::uint64_t>::max(), 1ULL << 63, 1.0, 0.5));
  EXPECT_EQ(*big.detail().fields()[0].second.if_i64(), INT64_MAX);
  EXPECT_EQ(*big.detail().fields()[1].second.if_i64(), INT64_MAX);
}

TEST(BindError, InvalidArgumentFactory) {
  BindError b = BindError::invalid_argument("X must be 2-D, got 1-D");
  EXPECT_STREQ(b.code(), "invalid_argument");
  EXPECT_EQ(b.message(), "X must be 2-D, got 1-D");
  EXPECT_TRUE(b.detail().empty());
}

TEST(BindError, TryMacroConvertsCoreErrors) {
  auto f = []() -> zarnet_bind::BindResult<int> {
    zarnet::Result<int> core = zarnet::Err(ZarnetError::already_rotated());
    // On a core error BIND_TRY converts it and returns it from the lambda, so the v + 1 line never
    // runs and r holds already_rotated.
    BIND_TRY(int v, std::move(core));
    return v + 1;
  };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code(), "already_rotated");
}
