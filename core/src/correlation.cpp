#include "correlation.h"

#include <cmath>
#include <string>

#include "standardize.h"
#include "tolerances.h"

namespace zarnet::correlation {

double guarded_pearson(std::size_t n, VecView a, VecView b) {
  ZARNET_ASSERT(a.size() >= n && b.size() >= n,
                "guarded_pearson: a sequence is shorter than n = " + std::to_string(n));
  if (n == 0) return 0.0;
  // The prescale, means and sums of squares are those of the column
  // standardization, so a correlation and a standardized column agree on
  // what "no spread" means.
  const linalg::ColumnMoments ma = linalg::scaled_moments(n, a, std::nullopt);
  const linalg::ColumnMoments mb = linalg::scaled_moments(n, b, std::nullopt);
  if (tol::lacks_spread(ma.css, ma.rss, n) || tol::lacks_spread(mb.css, mb.rss, n)) return 0.0;
  double cov = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cov += (b[i] * mb.scale_down - mb.mean_scaled) * (a[i] * ma.scale_down - ma.mean_scaled);
  }
  const double r = cov / std::sqrt(ma.css * mb.css);
  if (std::isnan(r)) return r;
  return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
}

double fisher_z(double r) noexcept {
  if (std::isnan(r)) return r;
  const double h = r < -kFisherClamp ? -kFisherClamp : (r > kFisherClamp ? kFisherClamp : r);
  return 0.5 * std::log1p(2.0 * h / (1.0 - h));
}

}  // namespace zarnet::correlation
