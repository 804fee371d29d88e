// The split_nb test: B random splits, each scored by its test-half
// correlation r_b, and Nadeau and Bengio's corrected resampled t test of the
// mean Fisher z (variance factor 1/B + n_test/n_train).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "signal_test.h"
#include "signal_test/methods.h"
#include "signal_test/splits.h"

namespace zarnet::signal_test {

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

// The split correlations r_1..r_B of split_nb in split order (draws the B
// child seeds of the splits from g) together with the split sizes; the
// "too small" error of the split sizes is returned unchanged.
struct SplitCorrelations {
  std::vector<double> r;
  SplitSizes sizes;
};
Result<SplitCorrelations> split_nb_correlations(const MethodData& data, std::uint64_t n_splits, rng::Rng& g);

}  // namespace zarnet::signal_test
