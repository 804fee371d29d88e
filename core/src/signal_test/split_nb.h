// The split_nb test: B random splits, each scored by its test-half
// correlation r_b, and Nadeau and Bengio's corrected resampled t test of the
// mean Fisher z (variance factor 1/B + n_test/n_train; nb_test in
// resample_stats.h, shared with the PLS3 test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "resample_stats.h"
#include "signal_test.h"
#include "signal_test/methods.h"
#include "splits.h"

namespace zarnet::signal_test {

// The split correlations r_1..r_B of split_nb in split order (draws the B
// child seeds of the splits from g) together with the split sizes; the
// "too small" error of the split sizes is returned unchanged.
struct SplitCorrelations {
  std::vector<double> r;
  splits::SplitSizes sizes;
};
Result<SplitCorrelations> split_nb_correlations(const MethodData& data, std::uint64_t n_splits, rng::Rng& g);

}  // namespace zarnet::signal_test
