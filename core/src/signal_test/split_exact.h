// The split_exact permutation test: B random splits, n_perm + 1 response
// columns (the observed response and its permuted copies), the mean Fisher z
// of each column over the splits, and the rank of the observed mean among the
// permuted ones. The route enum and the run operation of the refitting
// routes, run_split_perm, are declared in methods.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "resample.h"
#include "resample_stats.h"
#include "rng.h"
#include "routes.h"
#include "signal_test.h"
#include "signal_test/methods.h"
#include "splits.h"

namespace zarnet::signal_test {

// The route for n rows, p columns, n_perm permutations, k, keep and whether
// weights are given. Pure. With n_train the split's training size (n - 3
// counting as 0 for n < 3):
// 1. k = 1 without keep: NoRefit (weighted too).
// 2. No keep, unweighted, k = 2, 3 <= n_train <= 4000: Nspace when
//    c2 p > (p + c2) n_train in doubles, c2 = 2 (n_perm + 1) saturating.
// 3. GramP when 1 <= k <= min(p, 3), keep absent or in 1..p, p <= 4000,
//    n_train <= 3000 p for k = 3, 2 t n_train > (1.3 t + 0.33 n_train) p with
//    t = k (n_perm + 1), and (2k + 1)(n_perm + 1) n_train p >= 1e8 (doubles,
//    in that order); the same conditions below 1e8 give Primal.
// 4. Anything else: Primal.
SplitExactRoute split_exact_refit_route(std::uint64_t n, std::uint64_t p, std::uint64_t n_perm, std::uint64_t k,
                                        std::optional<std::uint64_t> keep, bool weighted) noexcept;

// Rules 3 and 4 alone for a training size n_train: GramP or Primal. Shared
// with the cross-validated test, which passes its largest training fold.
SplitExactRoute gram_p_or_primal(std::uint64_t n_train, std::uint64_t p, std::uint64_t n_perm, std::uint64_t k,
                                 std::optional<std::uint64_t> keep) noexcept;

// The z row of split i by the per-split body (body(split, i) returns the
// Fisher z of every column on that split, in column order).
template <class Body>
std::vector<double> zbars_over_splits(Body&& body, std::span<const SplitIdx> splits, std::size_t i) {
  return body(splits[i], i);
}

// One split of a refitting route's run: the method's data, the split, its
// prepared (finite) blocks and the response columns.
struct SplitRun {
  const MethodData& data;
  const SplitIdx& split;
  const splits::PreparedSplit& prepared;
  const resample::Columns& columns;
};

// A refitting route's work on one prepared split: its state formed once (an
// NspaceSplit, a SplitGram, nothing), then the correlation r of every column
// in column order. Primal runs groups of fit::fit_group_size columns whose fits
// share X's products (each column's r with the bits of its own fit) when
// n_train p k < 1e6 and the training block takes the shared products
// (fit::prepared_cols_shared); otherwise Primal and GramP run the columns in
// waves (all at once when n_train p k < 1e6, else T = pool_threads() at a
// time); Nspace runs
// chunks of 16 columns through the kernel and refits the pending ones on the
// primal route.
using SplitColumnsR = std::vector<double> (*)(const SplitRun&);

// The work of a route, chosen once per test by RefitRoutes::of: Nspace and
// GramP their own, every other route the primal one (a code outside Route
// panics).
SplitColumnsR split_columns_r(SplitExactRoute route);

// The Fisher z of every response column on split i: the split is prepared
// and its columns scored by `columns_r`. An unusable split (non-finite
// blocks) scores 0 for every column.
std::vector<double> split_zbars_columns(SplitColumnsR columns_r, const MethodData& data,
                                        std::span<const SplitIdx> splits, std::size_t i,
                                        const resample::Columns& columns);

// The z-bars of every column over the given splits by a refitting route,
// splits in batches of units_at_once (bytes per split: the route's extra,
// the split's blocks and min(T, n_cols) PLS1 fits; on the primal route each
// fit also counts its column, targets, scores and predictions, and
// min(16 T, n_cols) of them when the split's fits run one after another, as
// its units then fit groups of columns). Draws nothing.
std::vector<double> split_perm_zbars(SplitExactRoute route, const MethodData& data,
                                     std::span<const SplitIdx> splits, const resample::Columns& columns);

}  // namespace zarnet::signal_test
