// Subsample confidence intervals: the interval settings with their checks,
// the subsample size, and the interval types the confirmatory test reports.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "error.h"

namespace zarnet::subsample {

// Settings of the subsample draws, in field order. The callers supply every
// value; nothing here has a default.
struct SubsampleOpts {
  std::uint64_t n_boot = 0;       // number of draws
  double m_rate = 0.0;            // subsample size m = ceil(n^m_rate)
  double level = 0.0;             // confidence level of every interval
  double max_failure_rate = 0.0;  // largest share of draws without a holdout correlation
  double max_skip_rate = 0.0;     // largest share of skipped draws
  bool pre_standardized = false;  // X and y already standardized

  // InvalidArgument on the first failing check, in this order (a NaN fails
  // every check):
  //   "m_rate must satisfy 0.5 < m_rate < 0.95, got {}"
  //   "level must satisfy 0.5 ≤ level ≤ 0.99, got {}"
  //   "n_boot must be ≥ 100, got {}"
  //   "max_failure_rate must be in [0.0, 1.0], got {}"
  //   "max_skip_rate must be in [0.0, 1.0], got {}"
  Result<void> validate() const;
};

// m = ceil(n^m_rate) (double power and ceiling, then a saturating cast).
// InvalidArgument when m >= n ("resolved m = {} (from n={}, m_rate={}) leaves
// no holdout; need m < n"), then when m < k + 2 ("resolved m = {} (from n={},
// m_rate={}) is too small for k={}; need m ≥ k+2").
Result<std::uint64_t> resolve_ci_m(std::uint64_t n, std::uint64_t k, double m_rate);

// A scalar estimate with its interval.
struct CIScalar {
  double point = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double sd = 0.0;
};

// The confirmatory test's subsample interval, fields in record order; the
// vectors hold one entry per predictor.
struct ConfirmatoryCI {
  std::uint64_t n_boot = 0;  // the draws asked for
  std::uint64_t m = 0;       // the resolved subsample size
  double m_rate = 0.0;
  double level = 0.0;
  Eigen::VectorXd beta_sign_z;
  Eigen::VectorXd beta_sign_z_signed;
  Eigen::VectorXd leverage_ci_lower;
  Eigen::VectorXd leverage_ci_upper;
  Eigen::VectorXd leverage_se;
  Eigen::VectorXd beta_ci_lower;
  Eigen::VectorXd beta_ci_upper;
  Eigen::VectorXd beta_se;
  CIScalar holdout_corr;
  std::uint64_t n_boot_finite = 0;               // draws neither skipped nor failed
  std::uint64_t n_boot_finite_holdout_corr = 0;  // of those, with a holdout correlation
};

}  // namespace zarnet::subsample
