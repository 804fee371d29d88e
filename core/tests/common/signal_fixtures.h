// Data of the confirmatory-test tests, shared by the signal_test,
// pls3_signal_test and dual_route tests.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "data.h"
#include "mat.h"

namespace zarnet_test {

// n x p standard Gaussian entries from a fixed seed.
inline Eigen::MatrixXd gaussian(std::size_t n, std::size_t p, std::uint32_t seed) {
  return gaussian_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), seed);
}

inline Eigen::VectorXd gaussian_vec(std::size_t n, std::uint32_t seed) { return gaussian(n, 1, seed).col(0); }

// Positive weights in [0.5, 2).
inline Eigen::VectorXd uniform_weights(std::size_t n, std::uint32_t seed) {
  return uniform_weights(static_cast<Eigen::Index>(n), seed, 0.5, 2.0);
}

// A read-only view of v's entries.
inline zarnet::VecView view(const Eigen::VectorXd& v) {
  return zarnet::VecView(v.data(), static_cast<std::size_t>(v.size()));
}

struct WeightedData {
  Eigen::MatrixXd x;
  Eigen::VectorXd y;
  Eigen::VectorXd w;
};

// How weighted_data builds y and w.
struct WeightedDataShape {
  double signal = 1.0;    // y = signal * x_0 + noise_sd * noise
  double noise_sd = 1.0;
  double w_base = 0.5;    // w_i = w_base + (i mod w_period)
  int w_period = 1;
};

// n x p standard normal X (column by column), then y, from one generator
// seeded with `seed`; w is deterministic.
inline WeightedData weighted_data(int n, int p, const WeightedDataShape& s, std::uint64_t seed) {
  XY xy = gaussian_xy(n, p, seed, [&](const Eigen::MatrixXd& x, Eigen::Index i, double z) {
    return s.signal * x(i, 0) + s.noise_sd * z;
  });
  WeightedData d{std::move(xy.x), std::move(xy.y), Eigen::VectorXd(n)};
  for (int i = 0; i < n; ++i) d.w[i] = s.w_base + (i % s.w_period);
  return d;
}

// X (n x p) and Y (n x q) Gaussian, Y's first column tied to x_0 and its
// second (when q > 1) to x_1, plus noise.
struct XYData {
  Eigen::MatrixXd x, y;
};
inline XYData related_xy(std::size_t n, std::size_t p, std::size_t q, std::uint32_t seed) {
  XYData d{gaussian(n, p, seed), gaussian(n, q, seed + 1)};
  d.y.col(0) += 1.5 * d.x.col(0);
  if (q > 1) d.y.col(1) += 0.8 * d.x.col(1);
  return d;
}

// Column `col` of X (or of Y with y_side) set to zero on every row but
// `row`, which gets v: with `row` on a split's test half, the column is zero
// on the training rows, takes the standardization's fallback scale, and v
// reaches the test block in raw units.
inline XYData zero_but_one(XYData d, bool y_side, Eigen::Index col, Eigen::Index row, double v) {
  Eigen::MatrixXd& m = y_side ? d.y : d.x;
  m.col(col).setZero();
  m(row, col) = v;
  return d;
}

// Column `col` of X (or of Y with y_side) removed.
inline XYData without_column(XYData d, bool y_side, Eigen::Index col) {
  Eigen::MatrixXd& m = y_side ? d.y : d.x;
  Eigen::MatrixXd out(m.rows(), m.cols() - 1);
  out << m.leftCols(col), m.rightCols(m.cols() - col - 1);
  m = out;
  return d;
}

// `count` full shuffles of 0 .. n-1 from one generator seeded with `seed`.
inline std::vector<std::vector<std::size_t>> row_permutations(std::size_t n, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 g(seed);
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::size_t> p(n);
    std::iota(p.begin(), p.end(), std::size_t{0});
    std::shuffle(p.begin(), p.end(), g);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zarnet_test
