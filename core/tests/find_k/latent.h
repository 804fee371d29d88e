// Data sets of the choice-of-k tests built from known latent components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "mat.h"

namespace zarnet_test {

struct LatentData {
  zarnet::MatrixXd x;
  zarnet::VectorXd y;
};

// n x p data with `components` strong latent directions: X = T A' + noise,
// y = sum_c t_c + noise, A standard normal and t_c normal with sd
// components - c (unequal, so that each direction needs its own PLS
// component), noise sd `noise` in X and
// `y_noise` (default: `noise`) in y.
inline LatentData latent_data(std::size_t n, std::size_t p, std::size_t components, double noise,
                              std::uint64_t seed, double y_noise = -1.0) {
  if (y_noise < 0.0) y_noise = noise;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  zarnet::MatrixXd t(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(components));
  zarnet::MatrixXd a(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(components));
  for (Eigen::Index i = 0; i < t.size(); ++i) t.data()[i] = z(gen);
  for (Eigen::Index c = 0; c < t.cols(); ++c) t.col(c) *= static_cast<double>(t.cols() - c);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = z(gen);
  LatentData d;
  d.x = t * a.transpose();
  for (Eigen::Index i = 0; i < d.x.size(); ++i) d.x.data()[i] += noise * z(gen);
  d.y = zarnet::VectorXd::Zero(static_cast<Eigen::Index>(n));
  for (Eigen::Index c = 0; c < t.cols(); ++c) d.y += t.col(c);
  for (Eigen::Index i = 0; i < d.y.size(); ++i) d.y[i] += y_noise * z(gen);
  return d;
}

// Independent standard normal X and y.
inline LatentData noise_data(std::size_t n, std::size_t p, std::uint64_t seed) { return latent_data(n, p, 0, 1.0, seed); }

}  // namespace zarnet_test
