/*
 * Runs the split_exact permutation test for one component without keep. The splits are drawn, then
 * the observed response and its shuffled copies are stored as the columns of one outcome matrix.
 * Each split is scored by the no-refit kernel in memory-bounded batches, and the cells it leaves
 * unresolved are refitted exactly on the split prepared again. The correlations then become Fisher
 * z, and the per-column means go to split_exact_from_zbars. Both kinds of draw come from the same
 * generator, splits first.
 */
#include "signal_test/split_exact_nr.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "correlation.h"
#include "fit.h"
#include "format.h"
#include "resample.h"
#include "resample_stats.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_exact.h"
#include "signal_test/split_refit.h"

namespace zarnet::signal_test {

// All three products are taken in doubles, so large sizes cannot overflow an integer. Example:
// n=100, p=1000, n_cols=100, n_train=60, n_test=40 gives 1e7 against 1100 * 2400 = 2.64e6, so the
// cross kernel is used.
bool nr_cross_flag(std::uint64_t n, std::uint64_t p, std::uint64_t n_cols, std::size_t n_train,
                   std::size_t n_test) noexcept {
  const double nd = static_cast<double>(n), pd = static_cast<double>(p), cd = static_cast<double>(n_cols);
  return nd * pd * cd > (cd + pd) * (static_cast<double>(n_train) * static_cast<double>(n_test));
}

std::vector<double> split_perm_nr_zbars(const MethodData& data, std::span<const SplitIdx> splits,
                                        const MatrixXd& outcome) {
  const std::size_t n = data.x.rows, n_cols = static_cast<std::size_t>(outcome.cols());
  const std::uint64_t p = data.x.cols;
  // This return must come before splits[0] is read below.
  if (splits.empty()) return resample_stats::zbars_from_rows(n_cols, {});
  // Every split is taken to have the first split's sizes, which holds when all of them come from
  // one_split with the same n_train.
  const std::size_t n_train = splits[0].train.size(), n_test = splits[0].test.size();
  const bool cross = nr_cross_flag(n, p, n_cols, n_train, n_test);
  const MatView outcome_v = MatView::of(outcome);
  using Row = std::vector<std::optional<double>>;
  const NrPlan plan = nr_plan(splits.size(), NrSplitShape{n_train, n_test, static_cast<std::size_t>(p), n_cols, cross});
  // One row per split, holding one optional r per outcome column; the cells left empty by the
  // kernel are the pending ones filled next.
  std::vector<Row> grid = resample::map_batches(splits.size(), plan.bytes_per_split, [&](std::size_t s) {
    const NrSplitInput in{data.x, outcome_v, &splits[s], data.weights, cross, plan.cols_at_once};
    return nr_split_r(in);
  });
  // One PLS1 fit runs per concurrently refitted column, so at most min(threads, n_cols) fits are
  // counted beside the split blocks.
  const std::uint64_t fits =
      sat_mul(std::min<std::uint64_t>(resample::pool_threads(), n_cols), fit::pls1_fit_bytes(p, 1));
  const std::uint64_t pending_bytes = sat_add(splits::split_blocks_bytes(splits, p), fits);
  std::vector<std::vector<double>> full = resample::fill_pending<double>(
      std::move(grid), pending_bytes, [&](std::size_t s, const std::vector<std::size_t>& pending) {
        const splits::PreparedSplit prepared = splits::prepare_split(data.x, splits[s], data.weights);
        // Small training blocks (n_train p under 1e6) refit every pending column in one wave;
        // larger ones cap a wave at the thread count to bound the live fits.
        const std::size_t width =
            sat_mul(splits[s].train.size(), p) < 1000000 ? pending.size() : resample::pool_threads();
        return resample::map_waves(pending.size(), width, [&](std::size_t q) {
          // A power-of-two scale of a column leaves its standardized values
          // and the correlation unchanged.
          const VecView col(outcome.data() + static_cast<std::ptrdiff_t>(pending[q] * n), n);
          return split_column_r(prepared, splits[s], splits::VecResponse{col}, 1, std::nullopt);
        });
      });
  // z in place of r: no second split x column table.
  std::vector<std::vector<double>> rows = std::move(full);
  // Each r becomes its Fisher z before averaging, so the means are taken on the z scale.
  for (std::vector<double>& r : rows)
    for (double& v : r) v = correlation::fisher_z(v);
  return resample_stats::zbars_from_rows(n_cols, rows);
}

Result<MethodResult> run_split_perm_nr(const MethodData& data, std::uint64_t n_perm, std::uint64_t n_splits,
                                       rng::Rng& g) {
  // The kernel handles only a single component without keep, so both cases are refused before
  // anything is drawn from g.
  if (data.k != 1) {
    return Err(ZarnetError::invalid_argument("run_split_perm_nr requires k = 1 (got k=" + fmt::num(data.k) +
                                             "); use run_split_perm (split_exact's refit route) for k > 1"));
  }
  if (data.keep) {
    return Err(ZarnetError::invalid_argument(
        "run_split_perm_nr does not support sparse keep; use run_split_perm (split_exact's refit route) instead"));
  }
  const std::size_t n = data.x.rows;
  auto sizes = splits::split_sizes(n, 1);  // refuses n <= 5 with the split methods' text
  if (!sizes) return Err(std::move(sizes).error());
  std::vector<SplitIdx> splits;
  splits.reserve(static_cast<std::size_t>(n_splits));
  // Each split is drawn from g in turn, and the shuffles below follow them; reordering these two
  // steps changes every draw.
  for (std::uint64_t s = 0; s < n_splits; ++s) splits.push_back(resample::one_split(n, sizes->n_train, g));
  // The prescale is computed from the observed response once and applied to all columns.
  const MatrixXd outcome = nr_outcome_matrix(data.y, nr_prescale(data.y), n_perm, g);
  const std::vector<double> zbars = split_perm_nr_zbars(data, splits, outcome);
  return split_exact_from_zbars(zbars);
}

}  // namespace zarnet::signal_test
