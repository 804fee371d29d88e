// The statistics the resampling tests share once their units are computed:
// the permutation p-value of an observed statistic, the z-bars of per-split
// Fisher z rows, and the corrected resampled t test of split correlations.
// Pure functions of their arguments: nothing is drawn, nothing runs in
// parallel.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zarnet::resample_stats {

// The permutation p-value of an observed statistic among n_perm = size of
// `permuted` permuted ones: p = (E + 1) / (n_perm + 1), where E counts the
// permuted values that are >= observed or not finite (a permuted statistic
// that failed numerically counts against the observation). A non-finite
// observed statistic gives p = 1: a numerical failure never earns the
// smallest p. n_perm + 1 saturates at 2^64 - 1. Shared by every permutation
// test of the library. With `nan_only`, only NaN permuted values count
// regardless of their order (an infinite one is compared like any number).
double perm_pvalue(double observed, std::span<const double> permuted, bool nan_only = false) noexcept;

// The z-bars of a list of z rows (each n_cols long): the rows summed element
// by element in the order given, from zeros, divided by the number of rows.
// No rows gives NaN everywhere; a NaN in a row makes its column NaN.
std::vector<double> zbars_from_rows(std::size_t n_cols, std::span<const std::vector<double>> rows);

// The split_nb statistic of split correlations r_1..r_B with split sizes
// n_train and n_test: Nadeau and Bengio's corrected resampled t test of the
// mean Fisher z (variance factor 1/B + n_test/n_train).
struct NbTestResult {
  double pvalue = 0.0;     // P(T_df >= t); NaN when df <= 0 or t's data are NaN
  double statistic = 0.0;  // tanh of the mean z
  double t = 0.0;
  double df = 0.0;  // B - 1
};

// z_b = fisher_z(r_b); zbar and S = sum (z_b - zbar)^2 left to right from
// -0.0; se = sqrt(1/B + n_test/n_train) sqrt(S/(B-1)); t = zbar /
// max(se, 1e-15) (a NaN se counts as 1e-15); p = 0.5 for t = 0, else the
// upper tail of Student's t with B - 1 degrees of freedom.
NbTestResult nb_test(std::span<const double> r, std::size_t n_train, std::size_t n_test);

// 1 - (n_test - 3) s^2 clamped to [0, 1] (s^2 = S/(B-1) of the z's); absent
// when n_test < 4. A NaN stays NaN.
std::optional<double> nb_rho_hat(std::span<const double> r, std::size_t n_test);

}  // namespace zarnet::resample_stats
