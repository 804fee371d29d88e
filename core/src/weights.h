// Observation-weight arithmetic shared by every caller that accepts weights:
// the entry scan, the mean-one normalization and Kish's effective sample
// size. Preprocessing and the PLS1 fit's weight validation both build on
// `normalize`, so a given weight vector gets the same normalized weights and
// the same effective size wherever it is validated.
#pragma once

#include <cstdint>

#include "error.h"
#include "mat.h"
#include "tolerances.h"

namespace zarnet::weights {

// Tolerance of the equal-weights rule: weights whose normalized values all
// lie strictly within this distance of one count as equal.
inline constexpr double kEqualTol = tol::kEqualWeights;

// Entry scan in index order. The first entry that is NaN or infinite gives
// NonFiniteInput, the first entry below zero gives InvalidWeights "negative";
// whichever comes first decides (for one entry, non-finiteness is tested
// first). -0.0 is not negative. No length check: callers compare lengths
// first.
Result<void> check_entries(VecView w);

// Mean-one weights with their effective sample size, n = w.size().
struct Normalized {
  // w_i * n / S (n multiplied before dividing), S the sum of the weights;
  // n entries with mean one.
  VectorXd weights;
  // Kish's effective sample size S^2 / sum(w_i^2); exactly n when
  // `all_equal`. Finite and positive for every successful result.
  double n_eff = 0.0;
  // Every |weights_i - 1| < kEqualTol. Preprocessing still returns such
  // weights; the PLS1 fit treats them as no weights at all.
  bool all_equal = false;
};

// check_entries, then the sums: S = 0 (all entries zero, or an empty vector)
// gives InvalidWeights "all_zero". Sums run left to right in index order
// from -0.0. Weights that are very large or very small in magnitude are
// first multiplied by an exact power of two (see weights.cpp), so that the
// sums neither overflow nor underflow; ordinary weights are used as given.
Result<Normalized> normalize(VecView w);

// The mean-one arithmetic of `normalize` alone, for weights that have
// already passed it (for example row multipliers sqrt(mean_one(w)_i)).
// Panics when the weights hold no positive entry.
VectorXd mean_one(VecView w);

// The effective-size rule of strict fits: true exactly when
// n_eff >= k + 1 (k converted to a double). A NaN n_eff fails the rule
// rather than passing it, so write `if (!effective_n_reaches(n_eff, k))`
// instead of testing `n_eff < k + 1`.
bool effective_n_reaches(double n_eff, std::uint64_t k);

}  // namespace zarnet::weights
