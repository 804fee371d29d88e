// Selection rules: the fold-by-candidate grid of cross-validated R^2 scores
// reduced to a mean and a standard error per candidate and a pick by the
// maximum rule or the one-standard-error rule, and the choice of k by BIC
// from one fit on all rows.
//
// Non-finite scores are data, not errors: they are left out of the means, and
// a NaN score or mean is never selected. Errors, in order: select_bic returns
// the error of its fit unchanged; nothing else fails. An empty candidate list,
// or a grid row whose length differs from it, is a broken invariant (a panic).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "find_k.h"
#include "mat.h"

namespace zarnet::find_k {

// What aggregate_and_pick returns: the chosen candidate and one entry per
// candidate in each map.
struct Aggregate {
  std::uint64_t selected = 0;
  ScoreMap means;
  ScoreMap std_errors;
};

// Per candidate: the finite scores of its column in fold order (j of them);
// mean = (sum s) / j and SE = sqrt(SS / (j - 1)) / sqrt(j) with SS = sum (s -
// mean)^2 (SE 0 for j = 1; both NaN for j = 0), plain left-to-right sums in
// fold order. The maximum rule takes the largest finite mean, ties to the
// larger key; with one_se the answer is instead the smallest key whose finite
// mean reaches mean(best) - SE(best). Without a finite mean either rule picks
// the first candidate. `grid` has one row per fold, each with one score per
// candidate; `candidates` are the keys in ascending order.
Aggregate aggregate_and_pick(const std::vector<std::vector<double>>& grid, std::span<const std::uint64_t> candidates,
                             bool one_se);

// The choice of k by BIC.
struct BicSelection {
  std::uint64_t k_star = 0;  // 0 when the fit has no component
  ScoreMap bic_scores;       // k = 1..k_used (empty without a component)
};

// The BIC pick over the map in key order: k_star starts at 1 with the running
// minimum +inf, and a key replaces it only when its value is strictly smaller.
// Ties go to the smaller key, NaN never wins (an all-NaN map gives 1), and the
// first -inf wins.
std::uint64_t bic_pick(const ScoreMap& bic);

// Arguments of select_bic. The caller has checked shapes, finiteness and
// k_max <= p, and validated the weights against k_max.
struct BicArgs {
  MatView x;                         // n x p, borrowed
  VecView y;                         // n
  std::uint64_t k_max = 0;
  std::optional<VecView> weights;    // n weights at mean one; absent when unweighted
  std::optional<std::uint64_t> keep; // sparse PLS1: columns kept per component
  double n_eff = 0.0;                // effective sample size (n when unweighted)
};

// One fit of k_max components on all rows (not strict, parallel products
// allowed), then for k = 1..k_used: r <- r - q_k t_k starting from the
// response standardized with the model's weights (times sqrt(w_i) when
// weighted), RSS_k = sum r_i^2 and BIC_k = k ln(n_eff) + n_eff ln(RSS_k /
// n_eff). k_star by bic_pick. The fit's error is returned unchanged.
Result<BicSelection> select_bic(const BicArgs& args);

}  // namespace zarnet::find_k
