#include "signal_test/split_nb_nr.h"

#include "signal_test/no_refit.h"
#include "signal_test/split_refit.h"

namespace zarnet::signal_test {

std::vector<double> split_nb_correlations_nr(const MatView& x, VecView y, std::span<const SplitIdx> splits,
                                             std::optional<VecView> weights, splits::SplitSizes sizes) {
  const MatrixXd outcome = nr_outcome_matrix(y, nr_prescale(y));
  const MatView outcome_v = MatView::of(outcome);
  const double n = static_cast<double>(x.rows);
  const double p = static_cast<double>(x.cols);
  // The cross kernel pays off when n_train n_test per outcome column is
  // cheaper than the two per-block products over n rows.
  const bool cross = n * p > (1.0 + p) * static_cast<double>(sizes.n_train) * static_cast<double>(sizes.n_test);
  using Row = std::vector<std::optional<double>>;
  // One outcome column: the plan never needs to split it.
  const NrPlan plan = nr_plan(splits.size(), NrSplitShape{sizes.n_train, sizes.n_test, x.cols, 1, cross});
  std::vector<Row> grid = resample::map_batches(splits.size(), plan.bytes_per_split, [&](std::size_t b) {
    const NrSplitInput in{x, outcome_v, &splits[b], weights, cross, plan.cols_at_once};
    return nr_split_r(in);
  });
  // The refit reads column 0 of the outcome matrix: a power-of-two scale of y
  // leaves its standardized values and the correlation unchanged.
  const VecView y0(outcome.data(), static_cast<std::size_t>(outcome.rows()));
  const std::vector<std::vector<double>> full = resample::fill_pending<double>(
      std::move(grid), split_refit_bytes(splits, x.cols, 1),
      [&](std::size_t b, const std::vector<std::size_t>&) {
        return std::vector<double>{split_half_r(x, y0, 1, splits[b], weights, std::nullopt)};
      });
  std::vector<double> r;
  r.reserve(full.size());
  for (const auto& row : full) r.push_back(row.front());
  return r;
}

}  // namespace zarnet::signal_test
