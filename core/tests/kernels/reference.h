// Shared pieces of the kernel tests: inputs whose sums round differently in
// every other order, and bitwise comparison.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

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

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Index of the first entry whose bits differ, or -1.
inline long first_difference(const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!same_bits(a[i], b[i])) return static_cast<long>(i);
  return -1;
}

}  // namespace zarnet::kernels::testing
