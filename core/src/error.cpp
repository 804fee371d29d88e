/*
 * Builds ZarnetError values for each error kind and turns them into readable messages. Kinds that
 * carry numbers get a typed payload through with(...); kinds that carry text store it in text_,
 * text2_ or reason_, and the rest carry nothing beyond their Kind. message() switches on kind_ and
 * reads back the same field or payload type the matching factory filled, so a factory and its case
 * in message() must change together. Counts are printed with fmt::num and rates with fmt::fixed.
 */
#include "error.h"

#include "format.h"

namespace zarnet::error {

// with(...) takes a payload built with designated initializers; message() later reads it back
// through payload<DimensionMismatchPayload>(), so the payload type chosen here decides which case
// can read it.
ZarnetError ZarnetError::dimension_mismatch(std::uint64_t x_rows, std::uint64_t x_cols, std::uint64_t y_len) {
  return with(DimensionMismatchPayload{.x_rows = x_rows, .x_cols = x_cols, .y_len = y_len});
}
ZarnetError ZarnetError::k_exceeds_max(std::uint64_t k, std::uint64_t max) {
  return with(KExceedsMaxPayload{.k = k, .max = max});
}
// Kinds with no data are built from the Kind alone; their message is fixed text.
ZarnetError ZarnetError::non_finite_input() { return ZarnetError(Kind::NonFiniteInput); }
ZarnetError ZarnetError::convergence_failure(std::uint64_t iterations, double tol) {
  return with(ConvergenceFailurePayload{.iterations = iterations, .tol = tol});
}
// invalid_argument, internal, invalid_input and shape_mismatch differ only in Kind: each stores
// its one string in text_, and message() picks the prefix from the kind.
ZarnetError ZarnetError::invalid_argument(std::string message) {
  return ZarnetError(Kind::InvalidArgument, std::move(message));
}
ZarnetError ZarnetError::internal(std::string message) {
  return ZarnetError(Kind::Internal, std::move(message));
}
ZarnetError ZarnetError::rotation_method_not_implemented(std::string method) {
  return ZarnetError(Kind::RotationMethodNotImplemented, std::move(method));
}
// The only kind with two strings: the method name goes into text_ through the constructor and the
// message into text2_. For example, invalid_args("rotate", "bad") renders as "invalid args for
// method 'rotate': bad".
ZarnetError ZarnetError::invalid_args(std::string method, std::string message) {
  ZarnetError e(Kind::InvalidArgs, std::move(method));
  e.text2_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::invalid_input(std::string message) {
  return ZarnetError(Kind::InvalidInput, std::move(message));
}
ZarnetError ZarnetError::shape_mismatch(std::string message) {
  return ZarnetError(Kind::ShapeMismatch, std::move(message));
}
ZarnetError ZarnetError::already_rotated() { return ZarnetError(Kind::AlreadyRotated); }
// Only the pointer is stored in reason_; message() reads it back through reason() after the
// "invalid weights: " prefix.
ZarnetError ZarnetError::invalid_weights(const char* reason) {
  ZarnetError e(Kind::InvalidWeights);
  e.reason_ = reason;
  return e;
}
// This overload builds the payload from its four fields; the next one passes a payload the caller
// already built, and both reach the same message case.
ZarnetError ZarnetError::resampling_degenerate(std::uint64_t skipped, std::uint64_t total, double skip_rate,
                                               double threshold) {
  return with(ResamplingDegeneratePayload{
      .skipped = skipped, .total = total, .skip_rate = skip_rate, .threshold = threshold});
}
ZarnetError ZarnetError::resampling_degenerate(const ResamplingDegeneratePayload& p) { return with(p); }
ZarnetError ZarnetError::resample_failure_rate_exceeded(const ResampleFailureRateExceededPayload& p) {
  return with(p);
}
ZarnetError ZarnetError::perm_null_degenerate(std::uint64_t failed, std::uint64_t total) {
  return with(PermNullDegeneratePayload{.failed = failed, .total = total});
}
ZarnetError ZarnetError::optimal_no_component() { return ZarnetError(Kind::OptimalNoComponent); }
ZarnetError ZarnetError::sequence_no_rejection(double alpha) {
  return with(SequenceNoRejectionPayload{.alpha = alpha});
}

// Each case reads only its own kind's payload type or text fields, matching what that kind's
// factory stored.
std::string ZarnetError::message() const {
  using fmt::fixed;
  using fmt::num;
  switch (kind_) {
    case Kind::DimensionMismatch: {
      const auto& p = payload<DimensionMismatchPayload>();
      return "dimension mismatch: X has shape (" + num(p.x_rows) + ", " + num(p.x_cols) + "), y has length " +
             num(p.y_len);
    }
    case Kind::KExceedsMax: {
      const auto& p = payload<KExceedsMaxPayload>();
      return "k=" + num(p.k) + " exceeds maximum " + num(p.max);
    }
    case Kind::NonFiniteInput:
      return "non-finite values in input";
    case Kind::ConvergenceFailure: {
      const auto& p = payload<ConvergenceFailurePayload>();
      return "NIPALS did not converge after " + num(p.iterations) + " iterations (tol=" + num(p.tol) + ")";
    }
    case Kind::InvalidArgument:
      return "invalid argument: " + text_;
    case Kind::Internal:
      return "internal error: " + text_;
    case Kind::RotationMethodNotImplemented:
      return "rotation method '" + text_ + "' is not implemented in this version";
    case Kind::InvalidArgs:
      return "invalid args for method '" + text_ + "': " + text2_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::ShapeMismatch:
      return "shape mismatch: " + text_;
    case Kind::AlreadyRotated:
      return "model already has a rotation_spec; re-rotation is not supported";
    case Kind::InvalidWeights:
      return std::string("invalid weights: ") + reason();
    case Kind::ResamplingDegenerate: {
      const auto& p = payload<ResamplingDegeneratePayload>();
      // Counts use num and both rates use fixed with 3 as the second argument; the rest of the
      // text is constant advice.
      return "Resampling degenerate: " + num(p.skipped) + "/" + num(p.total) + " draws (skip_rate=" +
             fixed(p.skip_rate, 3) + ") failed per-subsample validation, exceeding `max_skip_rate` (threshold=" +
             fixed(p.threshold, 3) +
             "). The resampling loop cannot produce an unbiased CI under these conditions \u2014 surviving draws "
             "over-represent rows with high positive weight. Likely causes: requested `k` is too large for the "
             "effective sample size, the weight vector is concentrated on too few rows, or `m_rate` is too low. "
             "Remediation: lower `k`, soften the weight distribution, raise `m_rate`, or raise `max_skip_rate` to "
             "accept the truncation knowingly.";
    }
    case Kind::ResampleFailureRateExceeded: {
      const auto& p = payload<ResampleFailureRateExceededPayload>();
      // Each observed rate is followed by the counts it is reported against, for example
      // observed_holdout_corr with holdout_failed/total.
      return "resample failure rate exceeded: observed_holdout_corr=" + fixed(p.observed_holdout_corr, 3) + " (= " +
             num(p.holdout_failed) + "/" + num(p.total) + "), observed_worker=" + fixed(p.observed_worker, 3) +
             " (= " + num(p.worker_failed) + "/" + num(p.total) + "), max_failure_rate=" + fixed(p.max_failure_rate, 3);
    }
    case Kind::PermNullDegenerate: {
      const auto& p = payload<PermNullDegeneratePayload>();
      return "permutation null degenerate: " + num(p.failed) + "/" + num(p.total) +
             " null fits failed (NaN). The p-value would be dominated by the conservative NaN-as-exceedance rule "
             "rather than the data. Likely causes: `k` too large for `n`, or a pathological weight vector. Lower `k` "
             "or check the inputs.";
    }
    case Kind::OptimalNoComponent:
      // Fixed text for the case where the automatic choice of k gave k_star = 0; it points the
      // caller to an explicit k for the zero model.
      return "no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data fit cannot extract "
             "a first component (y is constant, or orthogonal to X up to rounding). Pass an explicit integer k to get "
             "the k_used = 0 zero model anyway.";
    case Kind::SequenceNoRejection:
      // The alpha from the payload is printed with num inside otherwise constant advice text.
      return "no component to fit: pls1_find_k_sequence rejected no component at alpha " +
             num(payload<SequenceNoRejectionPayload>().alpha) +
             " (all p-values >= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k to fit "
             "anyway.";
  }
  // The switch has no default label, so a kind_ value that no case covers falls through to this
  // text instead of leaving the function without a return.
  return "internal error: unknown error kind";
}

}  // namespace zarnet::error
