// Shared pieces of the kernel tests: inputs whose sums round differently in
// every other order, and bitwise comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/bits.h"

namespace zarnet::kernels::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// n values of mixed sign and magnitude (a spread of about 2^20), so that
// adding them in another order almost always changes the last bits.
inline std::vector<double> values(std::size_t n, unsigned seed, double offset = 0.0) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::uniform_int_distribution<int> e(-10, 10);
  std::vector<double> v(n);
  for (double& x : v) x = std::ldexp(d(g), e(g)) + offset;
  return v;
}

using zarnet_test::first_difference;
using zarnet_test::same_bits;

}  // namespace zarnet::kernels::testing
