// Interval estimators of the subsample confidence intervals.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base.h"
#include "fit.h"
#include "standardize.h"
#include "subsample.h"

namespace zarnet::subsample {

namespace {

// NaN marks results that cannot be formed; kInf gives the unbounded interval ends and the infinite
// se that coefficient_intervals reports when the attenuation is not positive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Horner evaluation c[7] r^7 + ... + c[0], highest coefficient first.
double poly7(const double (&c)[8], double r) {
  // Horner's rule: start from the top coefficient, then at each step multiply by r and add the
  // next lower one. For example, with c[1] = 3, c[0] = 1 and the rest 0, at r = 2 v stays 0 down
  // to i = 2, then becomes 3, then 3*2 + 1 = 7.
  double v = c[7];
  for (int i = 6; i >= 0; --i) v = v * r + c[i];
  return v;
}

// AS241 (PPND16) coefficients as published.
constexpr double kA[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                          1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                          3.3430575583588128105e+4, 2.5090809287301226727e+3};
// The denominator for the central branch (|q| <= 0.425), paired with kA; c[0] is the constant
// term, so the 1.0 comes first.
constexpr double kB[8] = {1.0,
                          4.2313330701600911252e+1,
                          6.8718700749205790830e+2,
                          5.3941960214247511077e+3,
                          2.1213794301586595867e+4,
                          3.9307895800092710610e+4,
                          2.8729085735721942674e+4,
                          5.2264952788528545610e+3};
// kC over kD is the tail branch for r = sqrt(-log p) up to 5, evaluated at r - 1.6.
constexpr double kC[8] = {1.42343711074968357734e0,  4.63033784615654529590e0,  5.76949722146069140550e0,
                          3.64784832476320460504e0,  1.27045825245236838258e0,  2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kD[8] = {1.0,
                          2.05319162663775882187e0,
                          1.67638483018380384940e0,
                          6.89767334985100004550e-1,
                          1.48103976427480074590e-1,
                          1.51986665636164571966e-2,
                          5.47593808499534494600e-4,
                          1.05075007164441684324e-9};
// kE over kF is the far tail for r > 5, evaluated at r - 5.
constexpr double kE[8] = {6.65790464350110377720e0,  5.46378491116411436990e0,  1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0,
                          5.99832206555887937690e-1,
                          1.36929880922735805310e-1,
                          1.48753612908506148525e-2,
                          7.86869131145613259100e-4,
                          1.84631831751005468180e-5,
                          1.42151175831644588870e-7,
                          2.04426310338993978564e-15};

// Fisher's z, written as 0.5 log1p(2r / (1 - r)) (accurate near r = 0).
double fisher_z(double r) { return 0.5 * std::log1p(2.0 * r / (1.0 - r)); }

// Clamp to [0, 1]: max with 0, then min with 1; NaN stays NaN.
double clamp01(double v) {
  if (std::isnan(v)) return v;
  if (v < 0.0) v = 0.0;
  if (v > 1.0) v = 1.0;
  return v;
}

// Sample standard deviation (divisor N - 1) of the non-NaN entries of a
// column, with their mean summed in draw order; sd 0 for fewer than two.
struct ColStats {
  // n counts only non-NaN entries. mean stays NaN when n is 0, and sd stays 0 when n < 2.
  std::size_t n = 0;
  double mean = kNaN;
  double sd = 0.0;
};

// Two passes over column j: first the sum and count of non-NaN entries, then squared deviations
// about that mean. For example, {1, NaN, 3} gives n = 2, mean 2, ss = 2, sd = sqrt(2/1) ≈ 1.414.
ColStats column_stats(const DrawTable& draws, Eigen::Index j) {
  ColStats s;
  double sum = 0.0;
  for (Eigen::Index i = 0; i < draws.rows(); ++i) {
    const double v = draws(i, j);
    if (std::isnan(v)) continue;
    sum += v;
    ++s.n;
  }
  if (s.n == 0) return s;
  s.mean = sum / static_cast<double>(s.n);
  if (s.n >= 2) {
    double ss = 0.0;
    for (Eigen::Index i = 0; i < draws.rows(); ++i) {
      const double v = draws(i, j);
      if (std::isnan(v)) continue;
      const double d = v - s.mean;
      ss += d * d;
    }
    s.sd = std::sqrt(ss / static_cast<double>(s.n - 1));
  }
  return s;
}

// Assumes column-major storage: column j starts j * outerStride() entries in and holds rows()
// contiguous values.
std::span<const double> column_span(const DrawTable& m, Eigen::Index j) {
  return {m.data() + j * m.outerStride(), static_cast<std::size_t>(m.rows())};
}

}  // namespace

double standard_normal_inv(double prob) {
  if (std::isnan(prob)) return kNaN;
  if (prob <= 0.0) return -kInf;
  if (prob >= 1.0) return kInf;
  const double q = prob - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q * poly7(kA, r) / poly7(kB, r);
  }
  // The tail uses the smaller of prob and 1 - prob, so the log argument is at most 0.075, and the
  // sign is put back at the end. For prob = 0.975, q = 0.475, r = sqrt(-ln 0.025) ≈ 1.92, so the
  // kC/kD branch applies and gives about 1.96.
  double r = q < 0.0 ? prob : 1.0 - prob;
  r = std::sqrt(-std::log(r));
  double x = 0.0;
  if (r <= 5.0) {
    r -= 1.6;
    x = poly7(kC, r) / poly7(kD, r);
  } else {
    r -= 5.0;
    x = poly7(kE, r) / poly7(kF, r);
  }
  return q < 0.0 ? -x : x;
}

// Type-7 quantile of an ascending span: linear interpolation between order statistics at position
// prob*(n-1), with prob clamped to [0, 1]. For n = 5 and prob = 0.1, pos = 0.4, so the result is
// s[0] + 0.4*(s[1] - s[0]).
double type7_quantile(std::span<const double> sorted, double prob) {
  const std::size_t n = sorted.size();
  ZARNET_ASSERT(n >= 1, "type7_quantile: no samples");
  const double pos = std::clamp(prob, 0.0, 1.0) * static_cast<double>(n - 1);
  const double fl = std::floor(pos);
  const auto i = static_cast<std::size_t>(fl);
  // At an exact order statistic its value, also next to an infinite one
  // (where the interpolation term would be inf * 0).
  if (pos == fl) return sorted[i];
  const double lo = sorted[i];
  const double hi = sorted[std::min(i + 1, n - 1)];
  return lo + (hi - lo) * (pos - fl);
}

// The two-sided normal critical value: level 0.95 asks for the 0.975 quantile, about 1.96.
double critical_value(double level) { return standard_normal_inv(1.0 - (1.0 - level) / 2.0); }

// Centres the non-NaN draws on point and takes type-7 quantiles at alpha and 1 - alpha, where
// alpha = (1 - level)/2. No draws gives the degenerate interval at point with sd 0. A single draw
// gives q_lo = q_hi = that draw and sd 0.
CIScalar reduce_centered_scaled(std::span<const double> draws, double point, double scale, double level) {
  std::vector<double> e;
  e.reserve(draws.size());
  for (const double d : draws) {
    if (!std::isnan(d)) e.push_back(d - point);
  }
  const std::size_t n = e.size();
  if (n == 0) return {point, point, point, 0.0};
  double q_lo = e[0];
  double q_hi = e[0];
  double sd = 0.0;
  if (n >= 2) {
    // A non-finite point can still turn a draw into NaN here; NaN sorts last
    // so the comparison stays a strict weak order.
    std::sort(e.begin(), e.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const double alpha = (1.0 - level) / 2.0;
    const double last = static_cast<double>(n - 1);
    // For example, at level 0.9 with e = {-0.2, 0, 0.2}, the positions 0.1 and 1.9 give q_lo =
    // -0.18 and q_hi = 0.18.
    q_lo = type7_quantile(e, alpha);
    q_hi = type7_quantile(e, 1.0 - alpha);
    double sum = 0.0;
    for (const double v : e) sum += v;
    const double mean = sum / static_cast<double>(n);
    // Equal values have no spread, but their rounded mean can miss them by
    // an ulp and leave an sd at rounding level of the values; the
    // attenuation weights and the sign z would divide by that noise.
    if (std::isfinite(e.front()) && e.front() == e.back()) {
      sd = 0.0;
    } else {
      double ss = 0.0;
      for (const double v : e) ss += (v - mean) * (v - mean);
      sd = std::sqrt(ss / last);
    }
  }
  // The quantiles are reversed about point: the lower end subtracts the upper quantile. Continuing
  // the example with point 1 and scale 1, the interval is [0.82, 1.18]. sd is scaled by the same
  // factor.
  return {point, point - scale * q_hi, point - scale * q_lo, scale * sd};
}

CoordIntervals leverage_rule(const DrawTable& draws, VecView lev_ref, double z) {
  const std::size_t p = lev_ref.size();
  ZARNET_ASSERT(static_cast<std::size_t>(draws.cols()) == p, "leverage_rule: one draw column per predictor");
  CoordIntervals out;
  out.lower.resize(p);
  out.upper.resize(p);
  out.se.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    const ColStats s = column_stats(draws, static_cast<Eigen::Index>(j));
    const double ref = lev_ref[j];
    double lo = ref;
    double hi = ref;
    double se = 0.0;
    if (s.n >= 2) {
      lo = ref - z * s.sd;
      hi = ref + z * s.sd;
      se = s.sd;
    }
    out.lower[j] = clamp01(lo);
    out.upper[j] = clamp01(hi);
    out.se[j] = se;
  }
  return out;
}

// Gathers, per column, the draw spread and the draw mean, both skipping NaN;
// coefficient_attenuation needs both.
CoefSpread coefficient_spread(const DrawTable& draws, VecView beta_ref, double level) {
  const std::size_t p = beta_ref.size();
  ZARNET_ASSERT(static_cast<std::size_t>(draws.cols()) == p, "coefficient_spread: one draw column per predictor");
  const auto cols = static_cast<Eigen::Index>(p);

  // First pass: spread about the full-data value and mean of each predictor.
  CoefSpread out;
  std::vector<double>& sd1 = out.sd1;
  std::vector<double>& mean = out.mean;
  sd1.resize(p);
  mean.resize(p);
  for (Eigen::Index j = 0; j < cols; ++j) {
    const auto ju = static_cast<std::size_t>(j);
    // Centring on beta_ref with scale 1 leaves the sd equal to the plain spread of the draws; only
    // .sd is kept.
    sd1[ju] = reduce_centered_scaled(column_span(draws, j), beta_ref[ju], 1.0, level).sd;
    mean[ju] = column_stats(draws, j).mean;
  }
  return out;
}

// Least-squares slope through the origin of mean on beta_ref, each column weighted by 1/sd1^2: num
// = sum beta*mean/s^2 and den = sum beta^2/s^2. For example, beta = {2, 4}, mean = {1, 2} and s =
// {1, 1} give 10/20 = 0.5. The result is clamped to [0, 1]. If no column qualifies, or the ratio
// is not finite, it is 1.
double coefficient_attenuation(VecView beta_ref, std::span<const double> sd1, std::span<const double> mean,
                               NoSpreadMask no_spread) {
  const std::size_t p = beta_ref.size();
  ZARNET_ASSERT(sd1.size() == p && mean.size() == p, "coefficient_attenuation: one spread per predictor");
  ZARNET_ASSERT(no_spread.empty() || no_spread.size() == p, "coefficient_attenuation: one mask entry per predictor");
  // A column without spread has the exact coefficient 0; its full-data value
  // and draws are rounding noise whose tiny spread would otherwise weigh
  // without bound in the slope.
  auto flat = [&](std::size_t j) { return !no_spread.empty() && no_spread[j] != 0; };

  // Attenuation: precision-weighted slope of the mean subsample coefficients
  // on the full-data ones.
  double num = 0.0;
  double den = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const double s = sd1[j];
    // !(s > 0.0) also rejects a NaN spread, and !(s < kInf) rejects an infinite one.
    if (flat(j) || !std::isfinite(beta_ref[j]) || !std::isfinite(mean[j]) || !(s > 0.0) || !(s < kInf)) continue;
    const double b = beta_ref[j] / s;
    num += b * (mean[j] / s);
    den += b * b;
  }
  double a = 1.0;
  if (den > 0.0) {
    const double ratio = num / den;
    if (std::isfinite(ratio)) a = std::clamp(ratio, 0.0, 1.0);
  }
  return a;
}

// Divides each draw by a to undo the attenuation, then builds the interval around beta_ref with
// scale sqrt(m/(n-m)); n = 100 and m = 20 give 0.5. m < n keeps n - m positive. With a <= 0 the
// intervals stay (-inf, inf) and se stays inf.
CoefIntervals coefficient_intervals(const DrawTable& draws, VecView beta_ref, std::size_t n, std::size_t m,
                                    double level, double a, NoSpreadMask no_spread) {
  const std::size_t p = beta_ref.size();
  ZARNET_ASSERT(static_cast<std::size_t>(draws.cols()) == p, "coefficient_intervals: one draw column per predictor");
  ZARNET_ASSERT(no_spread.empty() || no_spread.size() == p, "coefficient_intervals: one mask entry per predictor");
  auto flat = [&](std::size_t j) { return !no_spread.empty() && no_spread[j] != 0; };
  ZARNET_ASSERT(m < n, "coefficient_intervals: m < n");
  const auto cols = static_cast<Eigen::Index>(p);

  CoefIntervals out;
  out.attenuation = a;
  out.lower.assign(p, -kInf);
  out.upper.assign(p, kInf);
  out.se.assign(p, kInf);
  if (a > 0.0) {
    const double sc = std::sqrt(static_cast<double>(m) / static_cast<double>(n - m));
    std::vector<double> scaled(static_cast<std::size_t>(draws.rows()));
    for (Eigen::Index j = 0; j < cols; ++j) {
      const auto ju = static_cast<std::size_t>(j);
      for (Eigen::Index i = 0; i < draws.rows(); ++i) scaled[static_cast<std::size_t>(i)] = draws(i, j) / a;
      const CIScalar c = reduce_centered_scaled(scaled, beta_ref[ju], sc, level);
      out.lower[ju] = c.lower;
      out.upper[ju] = c.upper;
      out.se[ju] = c.sd;
    }
  }

  // The sign z is beta_ref / se. A non-finite beta gives NaN, and a zero or flagged column gives
  // 0. An se of 0 leaves NaN. An infinite se (a <= 0) gives a signed zero. sign_z holds its
  // magnitude.
  out.sign_z_signed.resize(p);
  out.sign_z.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double b = beta_ref[j];
    double sz = kNaN;
    if (!std::isfinite(b)) {
      sz = kNaN;
    } else if (b == 0.0 || flat(j)) {
      sz = 0.0;
    } else if (out.se[j] > 0.0) {
      sz = b / out.se[j];
    }
    out.sign_z_signed[j] = sz;
    out.sign_z[j] = std::fabs(sz);
  }
  return out;
}

// Runs the three steps in the order the data requires: spread and mean feed the attenuation, and
// the attenuation feeds the intervals.
CoefIntervals coefficient_rule(const DrawTable& draws, VecView beta_ref, std::size_t n, std::size_t m,
                               double level, NoSpreadMask no_spread) {
  ZARNET_ASSERT(static_cast<std::size_t>(draws.cols()) == beta_ref.size(),
                "coefficient_rule: one draw column per predictor");
  ZARNET_ASSERT(m < n, "coefficient_rule: m < n");
  const CoefSpread s = coefficient_spread(draws, beta_ref, level);
  const double a = coefficient_attenuation(beta_ref, s.sd1, s.mean, no_spread);
  return coefficient_intervals(draws, beta_ref, n, m, level, a, no_spread);
}

// Flags a column with 1 when the standardization moments would take the fallback scale under the
// weights the full-data fit uses. If weight validation fails, every flag is 0. Validated weights
// that come back empty leave wv empty, and the check runs unweighted.
std::vector<std::uint8_t> no_spread_columns(const MatView& x, std::optional<VecView> weights) {
  const std::size_t n = x.rows;
  std::vector<std::uint8_t> out(x.cols, 0);
  // The weights the full-data fit standardizes with: normalized by the
  // fit's own check, then rescaled to mean one.
  VectorXd w;
  std::optional<VecView> wv;
  if (weights) {
    auto nw = fit::validate_and_normalize_weights(weights, n);
    if (!nw) return out;
    if (nw->weights) {
      w = linalg::renormalize_mean_one(as_view(*nw->weights));
      wv = as_view(w);
    }
  }
  VectorXd col(static_cast<Eigen::Index>(n));
  for (std::size_t j = 0; j < x.cols; ++j) {
    // Copies column j into contiguous storage for scaled_moments.
    for (std::size_t i = 0; i < n; ++i) col[static_cast<Eigen::Index>(i)] = x(i, j);
    const linalg::ColumnMoments mo = linalg::scaled_moments(n, as_view(col), wv);
    out[j] = linalg::takes_fallback_scale(mo, n) ? 1 : 0;
  }
  return out;
}

// Pools the finite correlations strictly inside (-1, 1) on Fisher's z scale. se = sqrt((1/cnt +
// (n-m)/m) * variance of the z values); for example, cnt = 10, n = 100 and m = 80 give a factor of
// 0.1 + 0.25 = 0.35. The interval is tanh(fisher_z(r_bar) ± z*se) around the mean correlation
// r_bar, not around the mean z.
CIScalar holdout_rule(std::span<const double> draws, std::size_t n, std::size_t m, double z) {
  ZARNET_ASSERT(m > 0 && m < n, "holdout_rule: 0 < m < n");
  std::vector<double> valid;
  valid.reserve(draws.size());
  for (const double r : draws) {
    if (std::isfinite(r) && std::fabs(r) < 1.0) valid.push_back(r);
  }
  const std::size_t cnt = valid.size();
  if (cnt == 0) {
    // Only correlations of exactly +-1 (or nothing) besides NaN.
    double sum = 0.0;
    std::size_t k = 0;
    for (const double r : draws) {
      if (std::isnan(r)) continue;
      sum += r;
      ++k;
    }
    // With no non-NaN draw, everything is 0. With only ±1 draws, the result is their mean at zero
    // width; for example, {1, 1, -1} gives 1/3.
    if (k == 0) return {0.0, 0.0, 0.0, 0.0};
    const double v = sum / static_cast<double>(k);
    return {v, v, v, 0.0};
  }
  const double nn = static_cast<double>(cnt);
  double sum_r = 0.0;
  double sum_z = 0.0;
  std::vector<double> zs(cnt);
  for (std::size_t i = 0; i < cnt; ++i) {
    sum_r += valid[i];
    zs[i] = fisher_z(valid[i]);
    sum_z += zs[i];
  }
  const double r_bar = sum_r / nn;
  const double z_bar = sum_z / nn;
  double s2 = 0.0;
  // A single valid correlation leaves s2 at 0, so the interval collapses to r_bar.
  if (cnt >= 2) {
    double ss = 0.0;
    for (const double zi : zs) ss += (zi - z_bar) * (zi - z_bar);
    s2 = ss / (nn - 1.0);
  }
  const double factor = 1.0 / nn + static_cast<double>(n - m) / static_cast<double>(m);
  const double se = std::sqrt(factor * s2);
  const double zc = fisher_z(r_bar);
  return {r_bar, std::tanh(zc - z * se), std::tanh(zc + z * se), se};
}

}  // namespace zarnet::subsample
