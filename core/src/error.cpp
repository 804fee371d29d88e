#include "error.h"

#include "format.h"

namespace zarnet::error {

ZarnetError ZarnetError::dimension_mismatch(std::uint64_t x_rows, std::uint64_t x_cols, std::uint64_t y_len) {
  ZarnetError e(Kind::DimensionMismatch);
  e.u_[0] = x_rows;
  e.u_[1] = x_cols;
  e.u_[2] = y_len;
  return e;
}
ZarnetError ZarnetError::k_exceeds_max(std::uint64_t k, std::uint64_t max) {
  ZarnetError e(Kind::KExceedsMax);
  e.u_[0] = k;
  e.u_[1] = max;
  return e;
}
ZarnetError ZarnetError::non_finite_input() { return ZarnetError(Kind::NonFiniteInput); }
ZarnetError ZarnetError::convergence_failure(std::uint64_t iterations, double tol) {
  ZarnetError e(Kind::ConvergenceFailure);
  e.u_[0] = iterations;
  e.d_[0] = tol;
  return e;
}
ZarnetError ZarnetError::invalid_argument(std::string message) {
  ZarnetError e(Kind::InvalidArgument);
  e.text_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::internal(std::string message) {
  ZarnetError e(Kind::Internal);
  e.text_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::rotation_method_not_implemented(std::string method) {
  ZarnetError e(Kind::RotationMethodNotImplemented);
  e.text_ = std::move(method);
  return e;
}
ZarnetError ZarnetError::invalid_args(std::string method, std::string message) {
  ZarnetError e(Kind::InvalidArgs);
  e.text_ = std::move(method);
  e.text2_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::invalid_input(std::string message) {
  ZarnetError e(Kind::InvalidInput);
  e.text_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::shape_mismatch(std::string message) {
  ZarnetError e(Kind::ShapeMismatch);
  e.text_ = std::move(message);
  return e;
}
ZarnetError ZarnetError::already_rotated() { return ZarnetError(Kind::AlreadyRotated); }
ZarnetError ZarnetError::invalid_weights(const char* reason) {
  ZarnetError e(Kind::InvalidWeights);
  e.reason_ = reason;
  return e;
}
ZarnetError ZarnetError::resampling_degenerate(std::uint64_t skipped, std::uint64_t total, double skip_rate,
                                               double threshold) {
  ZarnetError e(Kind::ResamplingDegenerate);
  e.u_[0] = skipped;
  e.u_[1] = total;
  e.d_[0] = skip_rate;
  e.d_[1] = threshold;
  return e;
}
ZarnetError ZarnetError::resample_failure_rate_exceeded(double observed_holdout_corr, std::uint64_t holdout_failed,
                                                        std::uint64_t total, double observed_worker,
                                                        std::uint64_t worker_failed, double max_failure_rate) {
  ZarnetError e(Kind::ResampleFailureRateExceeded);
  e.d_[0] = observed_holdout_corr;
  e.u_[0] = holdout_failed;
  e.u_[1] = total;
  e.d_[1] = observed_worker;
  e.u_[2] = worker_failed;
  e.d_[2] = max_failure_rate;
  return e;
}
ZarnetError ZarnetError::perm_null_degenerate(std::uint64_t failed, std::uint64_t total) {
  ZarnetError e(Kind::PermNullDegenerate);
  e.u_[0] = failed;
  e.u_[1] = total;
  return e;
}
ZarnetError ZarnetError::optimal_no_component() { return ZarnetError(Kind::OptimalNoComponent); }
ZarnetError ZarnetError::sequence_no_rejection(double alpha) {
  ZarnetError e(Kind::SequenceNoRejection);
  e.d_[0] = alpha;
  return e;
}

std::string ZarnetError::message() const {
  using fmt::fixed;
  using fmt::num;
  switch (kind_) {
    case Kind::DimensionMismatch:
      return "dimension mismatch: X has shape (" + num(u_[0]) + ", " + num(u_[1]) + "), y has length " + num(u_[2]);
    case Kind::KExceedsMax:
      return "k=" + num(u_[0]) + " exceeds maximum " + num(u_[1]);
    case Kind::NonFiniteInput:
      return "non-finite values in input";
    case Kind::ConvergenceFailure:
      return "NIPALS did not converge after " + num(u_[0]) + " iterations (tol=" + num(d_[0]) + ")";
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
    case Kind::ResamplingDegenerate:
      return "Resampling degenerate: " + num(u_[0]) + "/" + num(u_[1]) + " draws (skip_rate=" + fixed(d_[0], 3) +
             ") failed per-subsample validation, exceeding `max_skip_rate` (threshold=" + fixed(d_[1], 3) +
             "). The resampling loop cannot produce an unbiased CI under these conditions \u2014 surviving draws "
             "over-represent rows with high positive weight. Likely causes: requested `k` is too large for the "
             "effective sample size, the weight vector is concentrated on too few rows, or `m_rate` is too low. "
             "Remediation: lower `k`, soften the weight distribution, raise `m_rate`, or raise `max_skip_rate` to "
             "accept the truncation knowingly.";
    case Kind::ResampleFailureRateExceeded:
      return "resample failure rate exceeded: observed_holdout_corr=" + fixed(d_[0], 3) + " (= " + num(u_[0]) + "/" +
             num(u_[1]) + "), observed_worker=" + fixed(d_[1], 3) + " (= " + num(u_[2]) + "/" + num(u_[1]) +
             "), max_failure_rate=" + fixed(d_[2], 3);
    case Kind::PermNullDegenerate:
      return "permutation null degenerate: " + num(u_[0]) + "/" + num(u_[1]) +
             " null fits failed (NaN). The p-value would be dominated by the conservative NaN-as-exceedance rule "
             "rather than the data. Likely causes: `k` too large for `n`, or a pathological weight vector. Lower `k` "
             "or check the inputs.";
    case Kind::OptimalNoComponent:
      return "no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data fit cannot extract "
             "a first component (y is constant, or orthogonal to X up to rounding). Pass an explicit integer k to get "
             "the k_used = 0 zero model anyway.";
    case Kind::SequenceNoRejection:
      return "no component to fit: pls1_find_k_sequence rejected no component at alpha " + num(d_[0]) +
             " (all p-values >= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k to fit "
             "anyway.";
  }
  return "internal error: unknown error kind";
}

}  // namespace zarnet::error
