// The split_exact permutation test: B random splits, n_perm + 1 response
// columns (the observed response and its permuted copies), the mean Fisher z
// of each column over the splits, and the rank of the observed mean among the
// permuted ones.
#pragma once

#include <cstdint>
#include <span>

namespace zarnet::signal_test {

// The permutation p-value of an observed statistic among n_perm = size of
// `permuted` permuted ones: p = (E + 1) / (n_perm + 1), where E counts the
// permuted values that are >= observed or not finite (a permuted statistic
// that failed numerically counts against the observation). A non-finite
// observed statistic gives p = 1: a numerical failure never earns the
// smallest p. n_perm + 1 saturates at 2^64 - 1. Shared by every permutation
// test of the library.
double perm_pvalue(double observed, std::span<const double> permuted) noexcept;

}  // namespace zarnet::signal_test
