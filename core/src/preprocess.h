// The public preprocessing operation: validation of an optional X, response
// and observation weights, mean-one weights with their effective sample size,
// and standardization of X and the response by the library's weighted column
// rule (standardize.h). Reads no environment variable, uses no dedicated
// pool and draws no random numbers.
#pragma once

#include <optional>
#include <variant>

#include "error.h"
#include "mat.h"
#include "standardize.h"

namespace zarnet::preprocess {

// Observation weights rescaled to mean one, with Kish's effective sample size
// (exactly n when all normalized weights lie within 1e-12 of one; such equal
// weights are still returned).
struct NormalizedWeights {
  VectorXd weights;  // n entries, mean one
  double n_eff = 0.0;
};

// The standardized response: one column from `preprocess`, a block from
// `preprocess_block`.
using StandardizedResponse = std::variant<linalg::StandardizedColumn, linalg::Standardized>;

// Each part is present exactly when the matching input was given. Owned.
struct Preprocessed {
  std::optional<linalg::Standardized> x;  // X standardized: n x p values, p means, p scales
  std::optional<StandardizedResponse> y;
  std::optional<NormalizedWeights> weights;
};

// The weight step: nothing without weights; otherwise, in this order, the
// first NaN / infinite entry (NonFiniteInput) or negative entry (InvalidWeights
// "negative") in index order, a zero sum including an empty list
// (InvalidWeights "all_zero"), then the mean-one weights w_i * n / sum(w) and
// the effective size, n = weights.size().
Result<std::optional<NormalizedWeights>> normalized_weights(std::optional<VecView> weights);

// X (n x p), y (n) and weights (n) all optional. Checks, first failure wins:
//   1. X and y given with X.rows != y.size(): DimensionMismatch (X's shape, y's length);
//   2. weights of another length than X's rows (or, without X, y's length):
//      InvalidWeights "length_mismatch"; with neither X nor y any length goes;
//   3. a NaN / infinite entry of X, then 4. of y: NonFiniteInput;
//   5. X or y given and n = 0: InvalidArgument "insufficient n: need n >= 1 (got n=0)";
//   6. the weight step above.
// Then X is standardized by the weighted column rule and y by the
// single-column rule, both with the normalized weights (unweighted without
// weights). Nothing is computed before every check has passed.
Result<Preprocessed> preprocess(std::optional<MatView> x, std::optional<VecView> y,
                                std::optional<VecView> weights);

// As `preprocess` with an n x q response block Y (its row count is "y's
// length" above); every column of Y is standardized by the same column rule
// as X, also when q = 1.
Result<Preprocessed> preprocess_block(std::optional<MatView> x, std::optional<MatView> y,
                                      std::optional<VecView> weights);

}  // namespace zarnet::preprocess
