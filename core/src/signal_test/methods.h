// The run operations of the test methods, as the driver dispatches to them.
// Every run receives the checked data (normalized weights, validated keep)
// and, when it draws, the root generator of the test, from which it draws
// exactly what its method prescribes (the driver draws the interval's seed
// from the same generator afterwards).
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "signal_test.h"

namespace zarnet::signal_test {

// The checked data of one test, shared by every method.
struct MethodData {
  MatView x;                       // n x p predictors
  VecView y;                       // n responses
  std::uint64_t k = 0;             // 1 <= k <= p
  std::optional<VecView> weights;  // normalized weights (sum n); absent when unweighted or all equal
  std::optional<std::uint64_t> keep;  // validated: 1 <= keep <= p
  bool pre_standardized = false;
};

// split_nb: B = n_splits >= 2 splits (B child seeds from g), the test-half
// correlations, nb_test, and rho_hat when unweighted. Fails only with the
// "too small" error of the split sizes.
Result<MethodResult> run_split_nb(const MethodData& data, std::uint64_t n_splits, rng::Rng& g);

}  // namespace zarnet::signal_test
