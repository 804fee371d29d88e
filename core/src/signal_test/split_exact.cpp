#include "signal_test/split_exact.h"

#include <cmath>

#include "base.h"

namespace zarnet::signal_test {

double perm_pvalue(double observed, std::span<const double> permuted) noexcept {
  // Counting only the non-finite permuted values against a NaN observation
  // (a comparison with NaN is false) would hand a failed fit the smallest p.
  if (!std::isfinite(observed)) return 1.0;
  std::uint64_t exceed = 0;
  for (const double z : permuted) {
    if (!std::isfinite(z) || z >= observed) ++exceed;
  }
  const std::uint64_t n_cols = sat_add(static_cast<std::uint64_t>(permuted.size()), 1);
  return static_cast<double>(sat_add(exceed, 1)) / static_cast<double>(n_cols);
}

}  // namespace zarnet::signal_test
