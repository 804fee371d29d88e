// Bit-for-bit equality: results must not depend on the thread count, the
// memory budget or the route, so tests compare the bits themselves (NaN
// payloads and the sign of zero included), not the values.
#pragma once

#include <Eigen/Core>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarnet_test {

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Same length and every entry the same bits.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// Same shape and every entry the same bits.
template <class A, class B>
bool same_bits(const Eigen::DenseBase<A>& a, const Eigen::DenseBase<B>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      if (!same_bits(static_cast<double>(a(i, j)), static_cast<double>(b(i, j)))) return false;
  return true;
}

// Index of the first entry of two n-long arrays whose bits differ, or -1.
inline long first_difference(const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!same_bits(a[i], b[i])) return static_cast<long>(i);
  return -1;
}

}  // namespace zarnet_test
