/*
 * Checks the error type's kinds, message texts, typed payloads and early-return helper. One table
 * builds an error from each factory and compares kind, tag and exact message; its order must
 * follow the tag numbering, and its length must match the kind count. The payload tests read
 * fields back through payload<> and if_payload<> and check what happens when the stored payload
 * belongs to another kind. Last, half and quarter chain ZARNET_TRY to show that an error from an
 * inner step returns from the outer function unchanged.
 */
#include <gtest/gtest.h>

#include <limits>

#include "error.h"

using zarnet::ZarnetError;
using zarnet::error::Kind;

// The table holds one case per kind in tag order, so a new kind needs its case inserted at its tag
// position, or both the tag check and the final count check fail.
TEST(Error, MessagesOfEveryKind) {
  struct Case {
    ZarnetError e;
    Kind kind;
    std::string want;
  } cases[] = {
      {ZarnetError::dimension_mismatch(5, 2, 4), Kind::DimensionMismatch,
       "dimension mismatch: X has shape (5, 2), y has length 4"},
      {ZarnetError::k_exceeds_max(7, 3), Kind::KExceedsMax, "k=7 exceeds maximum 3"},
      {ZarnetError::non_finite_input(), Kind::NonFiniteInput, "non-finite values in input"},
      {ZarnetError::convergence_failure(500, 1e-8), Kind::ConvergenceFailure,
       "NIPALS did not converge after 500 iterations (tol=0.00000001)"},
      {ZarnetError::invalid_argument("x"), Kind::InvalidArgument, "invalid argument: x"},
      {ZarnetError::internal("boom"), Kind::Internal, "internal error: boom"},
      {ZarnetError::rotation_method_not_implemented("promax"), Kind::RotationMethodNotImplemented,
       "rotation method 'promax' is not implemented in this version"},
      {ZarnetError::invalid_args("score", "bad"), Kind::InvalidArgs, "invalid args for method 'score': bad"},
      {ZarnetError::invalid_input("w"), Kind::InvalidInput, "invalid input: w"},
      {ZarnetError::shape_mismatch("s"), Kind::ShapeMismatch, "shape mismatch: s"},
      {ZarnetError::already_rotated(), Kind::AlreadyRotated,
       "model already has a rotation_spec; re-rotation is not supported"},
      {ZarnetError::invalid_weights(zarnet::error::weights_reason::kAllZero), Kind::InvalidWeights,
       "invalid weights: all_zero"},
      {ZarnetError::resampling_degenerate(30, 100, 0.3, 0.25), Kind::ResamplingDegenerate,
       "Resampling degenerate: 30/100 draws (skip_rate=0.300) failed per-subsample validation, exceeding "
       "`max_skip_rate` (threshold=0.250). The resampling loop cannot produce an unbiased CI under these "
       "conditions \u2014 surviving draws over-represent rows with high positive weight. Likely causes: requested "
       "`k` is too large for the effective sample size, the weight vector is concentrated on too few rows, or "
       "`m_rate` is too low. Remediation: lower `k`, soften the weight distribution, raise `m_rate`, or raise "
       "`max_skip_rate` to accept the truncation knowingly."},
      {ZarnetError::resample_failure_rate_exceeded({.observed_holdout_corr = 0.5,
                                                    .holdout_failed = 5,
                                                    .total = 10,
                                                    .observed_worker = 0.12345,
                                                    .worker_failed = 1,
                                                    .max_failure_rate = 0.2}), Kind::ResampleFailureRateExceeded,
       "resample failure rate exceeded: observed_holdout_corr=0.500 (= 5/10), observed_worker=0.123 (= 1/10), "
       "max_failure_rate=0.200"},
      {ZarnetError::perm_null_degenerate(3, 99), Kind::PermNullDegenerate,
       "permutation null degenerate: 3/99 null fits failed (NaN). The p-value would be dominated by the "
       "conservative NaN-as-exceedance rule rather than the data. Likely causes: `k` too large for `n`, or a "
       "pathological weight vector. Lower `k` or check the inputs."},
      {ZarnetError::optimal_no_component(), Kind::OptimalNoComponent,
       "no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data fit cannot extract a "
       "first component (y is constant, or orthogonal to X up to rounding). Pass an explicit integer k to get the "
       "k_used = 0 zero model anyway."},
      {ZarnetError::sequence_no_rejection(0.05), Kind::SequenceNoRejection,
       "no component to fit: pls1_find_k_sequence rejected no component at alpha 0.05 (all p-values >= alpha). "
       "Call pls1_find_k_sequence directly and pass an explicit integer k to fit anyway."},
  };
  // The counter starts at 0 and rises once per case, so case i must report tag i.
  int tag = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.tag(), tag++) << "kinds are listed in tag order";
    EXPECT_EQ(c.e.message(), c.want);
  }
  // After the loop the counter equals the number of cases, so a kind with no case fails here even
  // when every listed case passes.
  EXPECT_EQ(tag, zarnet::error::kKindCount);
}

// Checks the reason text, the stored payload fields, and how NaN, infinity and very small rates
// are printed.
TEST(Error, PayloadsAndSpecialNumbers) {
  auto w = ZarnetError::invalid_weights(zarnet::error::weights_reason::kInsufficientEffectiveN);
  EXPECT_STREQ(w.reason(), "insufficient_effective_n");
  auto d = ZarnetError::resampling_degenerate(1, 2, 0.5, 0.1);
  const auto& dp = d.payload<zarnet::error::ResamplingDegeneratePayload>();
  EXPECT_EQ(dp.skipped, 1u);
  EXPECT_EQ(dp.total, 2u);
  EXPECT_EQ(dp.skip_rate, 0.5);
  EXPECT_EQ(dp.threshold, 0.1);
  // A NaN tolerance is printed as "NaN", not as a digit string.
  EXPECT_EQ(ZarnetError::convergence_failure(1, std::numeric_limits<double>::quiet_NaN()).message(),
            "NIPALS did not converge after 1 iterations (tol=NaN)");
  // find must return exactly the length of the text before "alpha", so negative infinity is
  // printed as "-inf" straight after "at ".
  EXPECT_EQ(ZarnetError::sequence_no_rejection(-std::numeric_limits<double>::infinity()).message().find("alpha -inf"),
            std::string("no component to fit: pls1_find_k_sequence rejected no component at ").size());
  // With three decimals a skip rate of 0.0004 rounds down and prints as 0.000.
  EXPECT_EQ(ZarnetError::resampling_degenerate(1, 2, 0.0004, 1.0).message().find("skip_rate=0.000)") !=
                std::string::npos,
            true);
}

// Reads each payload through its named fields, so a change to a payload's field names or order
// shows up here.
TEST(Error, PayloadsByName) {
  using namespace zarnet::error;
  auto f = ZarnetError::resample_failure_rate_exceeded({.observed_holdout_corr = 0.3,
                                                        .holdout_failed = 3,
                                                        .total = 10,
                                                        .observed_worker = 0.1,
                                                        .worker_failed = 1,
                                                        .max_failure_rate = 0.2});
  const auto& fp = f.payload<ResampleFailureRateExceededPayload>();
  EXPECT_EQ(fp.observed_holdout_corr, 0.3);
  EXPECT_EQ(fp.holdout_failed, 3u);
  EXPECT_EQ(fp.total, 10u);
  EXPECT_EQ(fp.observed_worker, 0.1);
  EXPECT_EQ(fp.worker_failed, 1u);
  EXPECT_EQ(fp.max_failure_rate, 0.2);
  // The form with a named-field struct and the positional form must give equal errors.
  EXPECT_EQ(ZarnetError::resampling_degenerate({.skipped = 4, .total = 9, .skip_rate = 0.25, .threshold = 0.1}),
            ZarnetError::resampling_degenerate(4, 9, 0.25, 0.1));
  auto p = ZarnetError::perm_null_degenerate(3, 4).payload<PermNullDegeneratePayload>();
  EXPECT_EQ(p.failed, 3u);
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(ZarnetError::dimension_mismatch(5, 2, 4).payload<DimensionMismatchPayload>().y_len, 4u);
  EXPECT_EQ(ZarnetError::k_exceeds_max(7, 3).payload<KExceedsMaxPayload>().max, 3u);
  EXPECT_EQ(ZarnetError::convergence_failure(9, 1e-6).payload<ConvergenceFailurePayload>().iterations, 9u);
  EXPECT_EQ(ZarnetError::sequence_no_rejection(0.05).payload<SequenceNoRejectionPayload>().alpha, 0.05);
  // Another kind's payload is never read by mistake.
  EXPECT_EQ(ZarnetError::perm_null_degenerate(3, 4).if_payload<ResamplingDegeneratePayload>(), nullptr);
  // A kind that carries no payload also yields null from if_payload.
  EXPECT_EQ(ZarnetError::non_finite_input().if_payload<DimensionMismatchPayload>(), nullptr);
  // payload<> on the wrong kind throws a Panic, while if_payload gives null for the same mismatch.
  EXPECT_THROW((void)ZarnetError::internal("x").payload<PermNullDegeneratePayload>(), zarnet::Panic);
  // Equal kinds with different payloads differ.
  EXPECT_NE(ZarnetError::perm_null_degenerate(3, 4), ZarnetError::perm_null_degenerate(4, 3));
}

// Any odd x, including a negative one since -3 % 2 is -1, yields an InvalidArgument "odd"; an even
// x gives x / 2.
zarnet::Result<int> half(int x) {
  if (x % 2) return zarnet::Err(ZarnetError::invalid_argument("odd"));
  return x / 2;
}
zarnet::Result<int> quarter(int x) {
  // On success ZARNET_TRY binds h; on error it returns that error from quarter at once, so the
  // second step never runs.
  ZARNET_TRY(int h, half(x));
  ZARNET_TRY(int q, half(h));
  return q;
}

// quarter(8) halves to 4 and then to 2. quarter(6) halves to 3, and the second step fails on the
// odd 3 with the inner message.
TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: odd");
}
