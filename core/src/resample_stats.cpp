/*
 * Post-processing statistics for resampling tests. perm_pvalue counts permuted statistics that
 * reach or beat the observed one, zbars_from_rows averages per-split z rows column by column, and
 * nb_test and nb_rho_hat both reduce split correlations through z_moments. z_moments gives the
 * mean and the sum of squared deviations of their Fisher z values.
 */
#include "resample_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base.h"
#include "correlation.h"
#include "special.h"

namespace zarnet::resample_stats {

namespace {

struct ZMoments {
  double zbar;
  double s;  // sum of squared deviations from zbar
};

// With an empty r, b is 0 and zbar is 0/0, which is NaN, so every result that uses it is NaN too.
ZMoments z_moments(std::span<const double> r) {
  const std::size_t b = r.size();
  std::vector<double> z(b);
  for (std::size_t i = 0; i < b; ++i) z[i] = correlation::fisher_z(r[i]);
  // Starting from -0.0 leaves any sum of values unchanged, since -0.0 + x equals x exactly.
  double sum = -0.0;
  for (double v : z) sum += v;
  const double zbar = sum / static_cast<double>(b);
  double s = -0.0;
  for (double v : z) s += (v - zbar) * (v - zbar);
  return {zbar, s};
}

}  // namespace

double perm_pvalue(double observed, std::span<const double> permuted, bool nan_only) noexcept {
  // Counting only the non-finite permuted values against a NaN observation
  // (a comparison with NaN is false) would hand a failed fit the smallest p.
  if (!std::isfinite(observed)) return 1.0;
  // Example: observed 2.0 against permuted {1.0, 3.0, NaN} counts 3.0 and NaN, so E is 2 and p is
  // 3/4.
  std::uint64_t exceed = 0;
  for (const double z : permuted) {
    const bool failed = nan_only ? std::isnan(z) : !std::isfinite(z);
    if (failed || z >= observed) ++exceed;
  }
  // sat_add keeps size + 1 from wrapping to 0, which would otherwise divide by zero.
  const std::uint64_t n_cols = sat_add(static_cast<std::uint64_t>(permuted.size()), 1);
  return static_cast<double>(sat_add(exceed, 1)) / static_cast<double>(n_cols);
}

std::vector<double> zbars_from_rows(std::size_t n_cols, std::span<const std::vector<double>> rows) {
  std::vector<double> sum(n_cols, 0.0);
  for (const std::vector<double>& row : rows) {
    ZARNET_ASSERT(row.size() == n_cols, "zbars_from_rows: a z row of the wrong length");
    for (std::size_t j = 0; j < n_cols; ++j) sum[j] += row[j];
  }
  // With no rows b is 0 and every column becomes 0/0, which is NaN.
  const double b = static_cast<double>(rows.size());
  for (double& v : sum) v /= b;
  return sum;
}

NbTestResult nb_test(std::span<const double> r, std::size_t n_train, std::size_t n_test) {
  const double bd = static_cast<double>(r.size());
  const ZMoments m = z_moments(r);
  NbTestResult out;
  out.df = bd - 1.0;
  // Example: B = 10, n_test = 20, n_train = 80 gives a factor of sqrt(0.1 + 0.25) = sqrt(0.35) on
  // the sample standard deviation of the z's.
  const double se = std::sqrt(1.0 / bd + static_cast<double>(n_test) / static_cast<double>(n_train)) *
                    std::sqrt(m.s / (bd - 1.0));
  // All-equal z's give se = 0, and B = 1 gives a NaN se. The floor keeps t finite in the first
  // case, and in the second t is 0 or infinite, or NaN only if zbar is NaN.
  const double den = (std::isnan(se) || se < 1e-15) ? 1e-15 : se;
  out.t = m.zbar / den;
  // The negated test also catches a NaN df, and B = 0 gives df = -1, so both yield a NaN p.
  if (!(out.df > 0.0)) {
    out.pvalue = std::nan("");
  } else if (out.t == 0.0) {
    out.pvalue = 0.5;
  } else {
    // q is the one-sided tail beyond |t|; for a negative t the upper tail is its complement.
    const double q = 0.5 * linalg::betainc(out.df / 2.0, 0.5, out.df / (out.t * out.t + out.df));
    out.pvalue = out.t > 0.0 ? q : 1.0 - q;
  }
  out.statistic = std::tanh(m.zbar);
  return out;
}

std::optional<double> nb_rho_hat(std::span<const double> r, std::size_t n_test) {
  // n_test - 3 must stay positive for the reference variance 1/(n_test - 3).
  if (n_test < 4) return std::nullopt;
  const ZMoments m = z_moments(r);
  const double s2 = m.s / (static_cast<double>(r.size()) - 1.0);
  // Example: n_test = 23 and s^2 = 0.025 give 1 - 0.025 * 20 = 0.5.
  const double rho = 1.0 - s2 / (1.0 / (static_cast<double>(n_test) - 3.0));
  if (std::isnan(rho)) return rho;
  return std::clamp(rho, 0.0, 1.0);
}

}  // namespace zarnet::resample_stats
