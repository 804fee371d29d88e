#include "signal_test/split_nb.h"

#include <algorithm>
#include <cmath>

#include "signal_test/correlation.h"
#include "signal_test/split_nb_nr.h"
#include "signal_test/split_refit.h"
#include "signal_test/splits.h"
#include "special.h"

namespace zarnet::signal_test {

namespace {

struct ZMoments {
  double zbar;
  double s;  // sum of squared deviations from zbar
};

ZMoments z_moments(std::span<const double> r) {
  const std::size_t b = r.size();
  std::vector<double> z(b);
  for (std::size_t i = 0; i < b; ++i) z[i] = fisher_z(r[i]);
  double sum = -0.0;
  for (double v : z) sum += v;
  const double zbar = sum / static_cast<double>(b);
  double s = -0.0;
  for (double v : z) s += (v - zbar) * (v - zbar);
  return {zbar, s};
}

}  // namespace

NbTestResult nb_test(std::span<const double> r, std::size_t n_train, std::size_t n_test) {
  const double bd = static_cast<double>(r.size());
  const ZMoments m = z_moments(r);
  NbTestResult out;
  out.df = bd - 1.0;
  const double se = std::sqrt(1.0 / bd + static_cast<double>(n_test) / static_cast<double>(n_train)) *
                    std::sqrt(m.s / (bd - 1.0));
  const double den = (std::isnan(se) || se < 1e-15) ? 1e-15 : se;
  out.t = m.zbar / den;
  if (!(out.df > 0.0)) {
    out.pvalue = std::nan("");
  } else if (out.t == 0.0) {
    out.pvalue = 0.5;
  } else {
    const double q = 0.5 * linalg::betainc(out.df / 2.0, 0.5, out.df / (out.t * out.t + out.df));
    out.pvalue = out.t > 0.0 ? q : 1.0 - q;
  }
  out.statistic = std::tanh(m.zbar);
  return out;
}

std::optional<double> nb_rho_hat(std::span<const double> r, std::size_t n_test) {
  if (n_test < 4) return std::nullopt;
  const ZMoments m = z_moments(r);
  const double s2 = m.s / (static_cast<double>(r.size()) - 1.0);
  const double rho = 1.0 - s2 / (1.0 / (static_cast<double>(n_test) - 3.0));
  if (std::isnan(rho)) return rho;
  return std::clamp(rho, 0.0, 1.0);
}

Result<SplitCorrelations> split_nb_correlations(const MethodData& data, std::uint64_t n_splits, rng::Rng& g) {
  auto splits = draw_splits(data.x.rows, data.k, n_splits, g);
  if (!splits) return Err(std::move(splits).error());
  const SplitSizes sizes = *split_sizes(data.x.rows, data.k);
  // One component without keep takes the no-refit kernel, which refits only
  // the splits it cannot certify; everything else is refitted.
  std::vector<double> r =
      (data.k == 1 && !data.keep)
          ? split_nb_correlations_nr(data.x, data.y, *splits, data.weights, sizes)
          : split_half_correlations(data.x, data.y, data.k, *splits, data.weights, data.keep);
  return SplitCorrelations{std::move(r), sizes};
}

Result<MethodResult> run_split_nb(const MethodData& data, std::uint64_t n_splits, rng::Rng& g) {
  auto c = split_nb_correlations(data, n_splits, g);
  if (!c) return Err(std::move(c).error());
  const NbTestResult t = nb_test(c->r, c->sizes.n_train, c->sizes.n_test);
  MethodResult out;
  if (!data.weights) out.rho_hat = nb_rho_hat(c->r, c->sizes.n_test);
  out.pvalue = t.pvalue;
  out.statistic = t.statistic;
  return out;
}

}  // namespace zarnet::signal_test
