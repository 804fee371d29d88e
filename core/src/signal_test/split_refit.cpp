/*
 * Computes the correlation of one split by preparing its blocks and refitting. It also estimates
 * the bytes one refitted split needs, and uses that estimate to batch every split of a test in
 * parallel with results kept in split order.
 */
#include "signal_test/split_refit.h"

#include "resample.h"

namespace zarnet::signal_test {

double split_half_r(const MatView& x, VecView y, std::uint64_t k, const SplitIdx& split,
                    std::optional<VecView> weights, std::optional<std::uint64_t> keep) {
  const splits::PreparedSplit prepared = splits::prepare_split(x, split, weights);
  return split_column_r(prepared, split, splits::VecResponse{y}, k, keep);
}

std::uint64_t split_refit_bytes(std::span<const SplitIdx> splits, std::uint64_t p, std::uint64_t k) {
  // The sums saturate, so very large p or k give the maximum instead of wrapping.
  return sat_add(sat_add(splits::split_blocks_bytes(splits, p), sat_mul(sat_mul(40, k), pad8(p))),
                 sat_mul(32, pad8(p)));
}

std::vector<double> split_half_correlations(const MatView& x, VecView y, std::uint64_t k,
                                            std::span<const SplitIdx> splits, std::optional<VecView> weights,
                                            std::optional<std::uint64_t> keep) {
  const std::uint64_t bytes = split_refit_bytes(splits, x.cols, k);
  // Splits are independent, so batches may run in parallel; the result keeps split order.
  return resample::map_batches(splits.size(), bytes, [&](std::size_t b) {
    return split_half_r(x, y, k, splits[b], weights, keep);
  });
}

}  // namespace zarnet::signal_test
