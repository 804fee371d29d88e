/*
 * Out-of-line pieces of the resampling engine. units_at_once sizes batches from the memory budget,
 * one_split cuts a shuffled row order into train and test, permuted_rows maps split rows through a
 * stored permutation, Columns::column rebuilds a permuted response from its seed on demand, and
 * fold_blocks_bytes estimates the largest fold unit's memory.
 */
#include "resample.h"

#include "fit_entry.h"

namespace zarnet::resample {

std::uint64_t units_at_once(std::uint64_t n_units, std::uint64_t bytes_per_unit) {
  // Zero units or zero bytes per unit means there is nothing to bound, so everything runs as one
  // batch; zero units gives 0.
  if (n_units == 0 || bytes_per_unit == 0) return n_units;
  // Read again at every decision: a change of the environment takes effect
  // at the next batch. An unusable value only sizes batches, so it falls back
  // to the default instead of failing (the public entry already reported it).
  std::uint64_t budget = kDefaultMemoryBudget;
  if (auto text = fit::env_bytes(fit::kMemoryBudgetVar)) {
    if (auto parsed = fit::parse_memory_budget(*text)) budget = *parsed;
  }
  // A unit larger than the whole budget still runs, alone, so the batch size never drops to zero.
  if (bytes_per_unit > budget) return 1;
  // Example: a 2^31-byte budget at 2^20 bytes per unit allows 2048 units; with only 500 units the
  // batch is 500.
  return std::min(budget / bytes_per_unit, n_units);
}

signal_test::SplitIdx one_split(std::size_t n, std::size_t m, rng::Rng& g) {
  ZARNET_ASSERT(m <= n, "one_split: the training size exceeds the number of rows");
  // The full permutation is drawn even when m equals n, so how much g is consumed depends on n
  // alone.
  const std::vector<std::size_t> idx = rng::permutation(n, g);
  signal_test::SplitIdx split;
  split.train.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m));
  split.test.assign(idx.begin() + static_cast<std::ptrdiff_t>(m), idx.end());
  return split;
}

std::vector<std::size_t> permuted_rows(std::span<const std::size_t> rows,
                                       std::span<const std::vector<std::size_t>> perms, std::size_t j) {
  std::vector<std::size_t> out(rows.begin(), rows.end());
  if (j == 0) return out;
  const std::vector<std::size_t>& pi = perms[j - 1];
  for (std::size_t& r : out) {
    ZARNET_ASSERT(r < pi.size(), "permuted_rows: a permutation is shorter than the rows");
    // Row a of version j reads the permuted index, so every version shares the same split rows.
    r = pi[r];
  }
  return out;
}

Eigen::VectorXd Columns::column(std::size_t j) const {
  // j equal to seeds.size() is allowed, because column 0 is y itself and needs no seed.
  ZARNET_ASSERT(j <= seeds.size(), "Columns::column: column index beyond the permutation seeds");
  const std::size_t n = y.size();
  Eigen::VectorXd out(static_cast<Eigen::Index>(n));
  if (j == 0) {
    for (std::size_t i = 0; i < n; ++i) out[static_cast<Eigen::Index>(i)] = y[i];
    return out;
  }
  // The permutation is regenerated from its seed on each call, so any thread computing column j
  // gets the same vector without shared state.
  rng::Rng g = rng::child_rng(seeds[j - 1]);
  const std::vector<std::size_t> perm = rng::permutation(n, g);
  for (std::size_t i = 0; i < n; ++i) out[static_cast<Eigen::Index>(i)] = y[perm[i]];
  return out;
}

std::uint64_t fold_blocks_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds, std::uint64_t p) {
  std::uint64_t most = 0;
  for (const auto& fold : folds) {
    const std::uint64_t size = fold.size();
    // sat_sub makes a fold larger than n count as 0 training rows instead of wrapping around.
    const std::uint64_t train = sat_mul(sat_mul(8, p), pad8(sat_sub(n, size)));
    const std::uint64_t test = sat_mul(sat_mul(8, p), pad8(size));
    most = std::max(most, sat_add(train, test));
  }
  return most;
}

}  // namespace zarnet::resample
