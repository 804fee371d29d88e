// Shared data for the confirmatory-test tests.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <random>

namespace zarnet_test {

// n x p standard Gaussian entries from a fixed seed.
inline Eigen::MatrixXd gaussian(std::size_t n, std::size_t p, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  Eigen::MatrixXd x(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < x.cols(); ++j)
    for (Eigen::Index i = 0; i < x.rows(); ++i) x(i, j) = d(gen);
  return x;
}

inline Eigen::VectorXd gaussian_vec(std::size_t n, std::uint32_t seed) { return gaussian(n, 1, seed).col(0); }

// Positive weights in [0.5, 2).
inline Eigen::VectorXd uniform_weights(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(0.5, 2.0);
  Eigen::VectorXd w(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = d(gen);
  return w;
}

}  // namespace zarnet_test
