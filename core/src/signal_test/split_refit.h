// The statistic of one split by an exact refit: the test-half correlation
// between the response and the prediction of a PLS1 model fitted on the
// training half.
#pragma once

#include <cstdint>
#include <optional>

#include "fit.h"
#include "linalg.h"
#include "signal_test/correlation.h"
#include "signal_test/splits.h"

namespace zarnet::signal_test {

// One response column on a prepared split. Never fails: a split whose blocks
// are not finite, a training target that fails the fit's checks (the error is
// dropped) and a test half without spread all score 0. The fit chooses its
// own parallelism (force_sequential off); the prediction is a sequential
// product. The result lies in [-1, 1], or is NaN for NaN data.
template <class Response>
double split_column_r(const PreparedSplit& prepared, const SplitIdx& split, const Response& value,
                      std::uint64_t k, std::optional<std::uint64_t> keep) {
  if (!prepared.finite) return 0.0;
  const VectorXd t = split_train_target(prepared.w_train, split.train, value);
  const auto p = static_cast<std::size_t>(prepared.x_train.cols());
  if (!fit::check_fit_y_and_k(p, as_view(t), k, keep)) return 0.0;
  const fit::PreparedFit f = fit::pls1_fit_prepared_fro(MatView::of(prepared.x_train), as_view(t), k, keep,
                                                        prepared.x_train_fro, false);
  const VectorXd yhat = linalg::mat_vec(MatView::of(prepared.x_test), as_view(f.coef), linalg::Par::Sequential);
  const VectorXd u = split_test_target(prepared, split.test, value);
  return guarded_pearson(split.test.size(), as_view(yhat), as_view(u));
}

// prepare_split of x on the split with the normalized weights, then
// split_column_r of y.
double split_half_r(const MatView& x, VecView y, std::uint64_t k, const SplitIdx& split,
                    std::optional<VecView> weights, std::optional<std::uint64_t> keep);

// Bytes of one refitted split: split_blocks_bytes(splits, p) + 40 k pad8(p)
// + 32 pad8(p), saturating.
std::uint64_t split_refit_bytes(std::span<const SplitIdx> splits, std::uint64_t p, std::uint64_t k);

// split_half_r of every split, in batches of units_at_once(splits,
// split_refit_bytes), each batch in parallel; results in split order.
std::vector<double> split_half_correlations(const MatView& x, VecView y, std::uint64_t k,
                                            std::span<const SplitIdx> splits, std::optional<VecView> weights,
                                            std::optional<std::uint64_t> keep);

}  // namespace zarnet::signal_test
