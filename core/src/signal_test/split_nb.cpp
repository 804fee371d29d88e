/*
 * Scores a split_nb test. It draws the splits, computes one test-half correlation per split, and
 * hands them with the split sizes to the Nadeau and Bengio test. A split-size error stops the run
 * before any correlation is computed. One component without keep goes through the no-refit kernel;
 * every other case refits each split exactly.
 */
#include "signal_test/split_nb.h"

#include <algorithm>
#include <cmath>

#include "correlation.h"
#include "signal_test/split_nb_nr.h"
#include "signal_test/split_refit.h"
#include "splits.h"

namespace zarnet::signal_test {

Result<SplitCorrelations> split_nb_correlations(const MethodData& data, std::uint64_t n_splits, rng::Rng& g) {
  auto splits = splits::draw_splits(data.x.rows, data.k, n_splits, g);
  if (!splits) return Err(std::move(splits).error());
  const splits::SplitSizes sizes = *splits::split_sizes(data.x.rows, data.k);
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
  const resample_stats::NbTestResult t = resample_stats::nb_test(c->r, c->sizes.n_train, c->sizes.n_test);
  MethodResult out;
  // The correlation estimate is reported only for unweighted data; with weights it keeps its
  // default.
  if (!data.weights) out.rho_hat = resample_stats::nb_rho_hat(c->r, c->sizes.n_test);
  out.pvalue = t.pvalue;
  out.statistic = t.statistic;
  return out;
}

}  // namespace zarnet::signal_test
