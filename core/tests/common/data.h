// Data builders shared by the core tests. Each builder fixes its generator and
// its draw order: a test's data is part of what the test checks, so two
// builders that draw in another order stay two builders.
#pragma once

#include <Eigen/Dense>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <random>

namespace zarnet_test {

// Predictors and one response.
struct XY {
  Eigen::MatrixXd x;
  Eigen::VectorXd y;
};

// n x p normal entries (mean, sd) drawn column by column from `gen`, through
// a distribution of its own (so a pair cached by an earlier call is not used).
template <std::uniform_random_bit_generator Gen>
Eigen::MatrixXd gaussian_matrix(Eigen::Index n, Eigen::Index p, Gen& gen, double mean = 0.0, double sd = 1.0) {
  std::normal_distribution<double> d(mean, sd);
  Eigen::MatrixXd m(n, p);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) m(i, j) = d(gen);
  return m;
}

// As above from a fresh mt19937_64 seeded with `seed`.
inline Eigen::MatrixXd gaussian_matrix(Eigen::Index n, Eigen::Index p, std::uint64_t seed, double mean = 0.0,
                                       double sd = 1.0) {
  std::mt19937_64 gen(seed);
  return gaussian_matrix(n, p, gen, mean, sd);
}

// n weights uniform on [lo, hi), drawn in order from a fresh mt19937_64
// seeded with `seed`.
inline Eigen::VectorXd uniform_weights(Eigen::Index n, std::uint64_t seed, double lo, double hi) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  Eigen::VectorXd w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = d(gen);
  return w;
}

// How gaussian_xy and chained_gaussian turn a standard normal draw z into
// x(i, j): z + chain x(i, j - 1) (chain != 0; correlated neighbours), else
// z + step j (step != 0; column offsets), else z.
struct GaussianColumns {
  double chain = 0.0;
  double step = 0.0;
};

namespace detail {
inline double entry(const GaussianColumns& c, const Eigen::MatrixXd& x, Eigen::Index i, Eigen::Index j, double z) {
  if (c.chain != 0.0) return z + (j > 0 ? c.chain * x(i, j - 1) : 0.0);
  if (c.step != 0.0) return z + c.step * static_cast<double>(j);
  return z;
}
}  // namespace detail

// n x p standard normal X shaped by `cols`, drawn column by column from `gen`
// through a distribution of its own.
template <std::uniform_random_bit_generator Gen>
Eigen::MatrixXd chained_gaussian(Eigen::Index n, Eigen::Index p, Gen& gen, const GaussianColumns& cols) {
  std::normal_distribution<double> d;
  Eigen::MatrixXd x(n, p);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) x(i, j) = detail::entry(cols, x, i, j, d(gen));
  return x;
}

// X as chained_gaussian, then one more draw z_i per row in row order, all
// from one mt19937_64 seeded with `seed` and one standard normal
// distribution; y_i = y_rule(x, i, z_i).
template <class YRule>
XY gaussian_xy(Eigen::Index n, Eigen::Index p, std::uint64_t seed, YRule&& y_rule, const GaussianColumns& cols = {}) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d;
  XY out{Eigen::MatrixXd(n, p), Eigen::VectorXd(n)};
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) out.x(i, j) = detail::entry(cols, out.x, i, j, d(gen));
  for (Eigen::Index i = 0; i < n; ++i) out.y[i] = y_rule(out.x, i, d(gen));
  return out;
}

// How latent_xy builds X from `rank` latent columns T (n x rank) and
// loadings L (rank x p): X = T L, then x(i, j) += noise z + step j column by
// column (skipped entirely, draws included, when skip_zero_noise and
// noise <= 0). T's first column is scaled by first_scale.
struct LatentRecipe {
  int rank = 1;
  double first_scale = 1.0;
  double noise = 0.0;
  double step = 0.0;
  bool skip_zero_noise = false;
};

// Latent-structure data from one mt19937_64 seeded with `seed` and one
// standard normal distribution: T row by row, L row by row, the noise of X
// column by column, then one draw z_i per row; y_i = y_rule(t, i, z_i).
template <class YRule>
XY latent_xy(int n, int p, std::uint64_t seed, const LatentRecipe& r, YRule&& y_rule) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd t(n, r.rank), l(r.rank, p);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < r.rank; ++a) t(i, a) = nd(gen) * (a == 0 ? r.first_scale : 1.0);
  for (int a = 0; a < r.rank; ++a)
    for (int j = 0; j < p; ++j) l(a, j) = nd(gen);
  XY d;
  d.x = t * l;
  if (!r.skip_zero_noise || r.noise > 0.0)
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < n; ++i) d.x(i, j) += r.noise * nd(gen) + r.step * j;
  d.y.resize(n);
  for (int i = 0; i < n; ++i) d.y[i] = y_rule(t, i, nd(gen));
  return d;
}

using LatentData = XY;

// n x p data with `components` strong latent directions: X = T A' + noise,
// y = sum_c t_c + noise, A standard normal and t_c normal with sd
// components - c (unequal, so that each direction needs its own PLS
// component), noise sd `noise` in X and `y_noise` (default: `noise`) in y.
// T, A and the noise are drawn in storage order from one generator.
inline LatentData latent_data(std::size_t n, std::size_t p, std::size_t components, double noise, std::uint64_t seed,
                              double y_noise = -1.0) {
  if (y_noise < 0.0) y_noise = noise;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Eigen::MatrixXd t(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(components));
  Eigen::MatrixXd a(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(components));
  for (Eigen::Index i = 0; i < t.size(); ++i) t.data()[i] = z(gen);
  for (Eigen::Index c = 0; c < t.cols(); ++c) t.col(c) *= static_cast<double>(t.cols() - c);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = z(gen);
  LatentData d;
  d.x = t * a.transpose();
  for (Eigen::Index i = 0; i < d.x.size(); ++i) d.x.data()[i] += noise * z(gen);
  d.y = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  for (Eigen::Index c = 0; c < t.cols(); ++c) d.y += t.col(c);
  for (Eigen::Index i = 0; i < d.y.size(); ++i) d.y[i] += y_noise * z(gen);
  return d;
}

// Independent standard normal X and y.
inline LatentData noise_data(std::size_t n, std::size_t p, std::uint64_t seed) { return latent_data(n, p, 0, 1.0, seed); }

}  // namespace zarnet_test
