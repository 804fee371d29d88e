#include "weights.h"

#include <algorithm>
#include <cmath>

namespace zarnet::weights {

namespace {

// Largest weight exponent (as std::ilogb gives it) for which the weights are
// used as given. With the largest weight m in [2^-400, 2^401) and n below
// 2^64, S <= n*m, S^2, sum(w^2) and w_i*n stay far below overflow, and S >= m
// and sum(w^2) >= m^2 stay far above the subnormal range. The plain formulas
// are safe there and are used unchanged, so ordinary weights keep exactly the
// bits they would have without any scaling.
constexpr int kPlainExponentBand = 400;

// The exact power of two that the weights are multiplied by before any sum:
// 1 inside the band above; outside it, the factor that brings the largest
// weight into [1, 2) (clamped to 2^+-1023, which still leaves a subnormal
// largest weight in [2^-51, 2)). Then S lies in [1, 2n] and sum(w^2) in
// [2^-102, 4n], far from overflow and underflow: weights such as
// [1e-200, 2e-200, 3e-200] or values near 1e308 no longer turn the
// effective size into 0/0 or inf/inf. A power of two commutes with rounding,
// and the normalized weights and S^2 / sum(w^2) are ratios in which it
// cancels.
double power_of_two_scale(VecView w) {
  double m = 0.0;
  for (double v : w) m = std::fmax(m, v);
  if (!(m > 0.0)) return 1.0;
  int e = std::ilogb(m);
  if (e >= -kPlainExponentBand && e <= kPlainExponentBand) return 1.0;
  return std::ldexp(1.0, std::clamp(-e, -1023, 1023));
}

// S of the scaled weights, left to right from -0.0.
double scaled_sum(VecView w, double c) {
  double s = -0.0;
  for (double v : w) s += v * c;
  return s;
}

// (w_i * c * n) / (S * c): n multiplied before dividing.
VectorXd scaled_mean_one(VecView w, double c, double s) {
  const double n = static_cast<double>(w.size());
  VectorXd out(static_cast<Eigen::Index>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) out[static_cast<Eigen::Index>(i)] = (w[i] * c * n) / s;
  return out;
}

}  // namespace

Result<void> check_entries(VecView w) {
  for (double v : w) {
    if (!std::isfinite(v)) return Err(ZarnetError::non_finite_input());
    if (v < 0.0) return Err(ZarnetError::invalid_weights(error::weights_reason::kNegative));
  }
  return {};
}

Result<Normalized> normalize(VecView w) {
  ZARNET_TRY_VOID(check_entries(w));
  const double c = power_of_two_scale(w);
  const double s = scaled_sum(w, c);
  if (s == 0.0) return Err(ZarnetError::invalid_weights(error::weights_reason::kAllZero));

  Normalized out;
  out.weights = scaled_mean_one(w, c, s);
  out.all_equal = true;
  for (Eigen::Index i = 0; i < out.weights.size(); ++i) {
    if (!(std::fabs(out.weights[i] - 1.0) < kEqualTol)) {
      out.all_equal = false;
      break;
    }
  }
  if (out.all_equal) {
    out.n_eff = static_cast<double>(w.size());
  } else {
    double q = -0.0;
    for (double v : w) {
      const double sv = v * c;
      q += sv * sv;
    }
    out.n_eff = (s * s) / q;
  }
  return out;
}

VectorXd mean_one(VecView w) {
  const double c = power_of_two_scale(w);
  const double s = scaled_sum(w, c);
  ZARNET_ASSERT(s > 0.0, "mean_one: positive weight sum");
  return scaled_mean_one(w, c, s);
}

bool effective_n_reaches(double n_eff, std::uint64_t k) {
  return n_eff >= static_cast<double>(k) + 1.0;
}

}  // namespace zarnet::weights
