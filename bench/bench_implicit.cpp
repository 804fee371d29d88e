// Products with the implicit standardized X against one plain product with X,
// on a 10,000 x 1,000 column-major X (and a row-major copy). The implicit
// products add O(n + p) corrections to one X v or X'u, so their time should
// stay close to the plain product. Also times the moment pass (three sweeps
// over X in cache-sized column chunks) against one plain sweep (sum of
// squares).
//
// Single-threaded (Par::Sequential) unless the name says parallel.
#include <benchmark/benchmark.h>

#include <random>

#include "implicit_x.h"
#include "linalg.h"
#include "mat.h"
#include "standardize.h"

namespace {

using namespace zarnet;
using namespace zarnet::linalg;

constexpr Eigen::Index kN = 10000, kP = 1000;

// The same standard-normal values are held in both layouts (x column-major, xr row-major). w holds
// per-row weights, d the square root of those weights after renormalize_mean_one, vn a length-kN
// vector for the X' products, vp a length-kP vector for the X products, and fx the moments that
// every implicit product reuses.
struct Data {
  MatrixXd x;
  RowMatrixXd xr;
  VectorXd w, d, vn, vp;
  FitX fx;
};

// The function-local static builds the data once, on the first call. Every later benchmark reuses
// it, so data generation never falls inside a timed loop.
const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 g(42);
    std::normal_distribution<double> nd(0.0, 1.0);
    out.x.resize(kN, kP);
    for (Eigen::Index j = 0; j < kP; ++j)
      for (Eigen::Index i = 0; i < kN; ++i) out.x(i, j) = nd(g) + 0.01 * static_cast<double>(j);
    out.xr = out.x;
    out.w.resize(kN);
    // Row i gets weight 0.5, 1.5 or 2.5 by i mod 3, so the weighted moments differ from the
    // unweighted ones.
    for (Eigen::Index i = 0; i < kN; ++i) out.w[i] = 0.5 + static_cast<double>(i % 3);
    out.d = sqrt_col(as_view(renormalize_mean_one(as_view(out.w))));
    out.vn.resize(kN);
    out.vp.resize(kP);
    for (Eigen::Index i = 0; i < kN; ++i) out.vn[i] = nd(g);
    for (Eigen::Index j = 0; j < kP; ++j) out.vp[j] = nd(g);
    // The moments are fitted once, sequentially, with the same weights. Their means and scales are
    // passed to every ImplicitXs built by implicit().
    out.fx = fit_x_moments(MatView::of(out.x), std::nullopt, as_view(out.w), Par::Sequential);
    return out;
  }();
  return d;
}

// x may be either layout. The row-major benchmarks pass xr here, but the means and scales fitted
// from the column-major x still apply because the values are identical.
ImplicitXs implicit(const Data& d, const MatView& x, Par par) {
  return ImplicitXs{x, as_view(d.fx.means), as_view(d.fx.scales), as_view(d.d), par};
}

void BM_plain_Xt_v(benchmark::State& st) {
  const Data& d = data();
  // This is the baseline for xs_t_mul: the same length-kN input, a length-kP result, and one sweep
  // over X.
  for (auto _ : st) benchmark::DoNotOptimize(mat_t_vec(MatView::of(d.x), as_view(d.vn), Par::Sequential));
}
void BM_implicit_xs_t_mul(benchmark::State& st) {
  const Data& d = data();
  const ImplicitXs im = implicit(d, MatView::of(d.x), Par::Sequential);
  for (auto _ : st) benchmark::DoNotOptimize(im.xs_t_mul(as_view(d.vn), 1.0));
}
void BM_plain_X_v(benchmark::State& st) {
  const Data& d = data();
  // This is the baseline for xs_mul, with vp of length kP in and length kN out.
  for (auto _ : st) benchmark::DoNotOptimize(mat_vec(MatView::of(d.x), as_view(d.vp), Par::Sequential));
}
void BM_implicit_xs_mul(benchmark::State& st) {
  const Data& d = data();
  const ImplicitXs im = implicit(d, MatView::of(d.x), Par::Sequential);
  for (auto _ : st) benchmark::DoNotOptimize(im.xs_mul(as_view(d.vp)));
}
// This is the same X'v on the row-major copy. Compare it with the implicit row-major case below,
// not with the column-major pair.
void BM_plain_Xt_v_rowmajor(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) benchmark::DoNotOptimize(mat_t_vec(MatView::of(d.xr), as_view(d.vn), Par::Sequential));
}
void BM_implicit_xs_t_mul_rowmajor(benchmark::State& st) {
  const Data& d = data();
  const ImplicitXs im = implicit(d, MatView::of(d.xr), Par::Sequential);
  for (auto _ : st) benchmark::DoNotOptimize(im.xs_t_mul(as_view(d.vn), 1.0));
}
// This is the parallel pair. Its registration uses real time, because the main thread's CPU time
// would leave out the work done on other threads.
void BM_plain_Xt_v_parallel(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) benchmark::DoNotOptimize(mat_t_vec(MatView::of(d.x), as_view(d.vn), Par::Parallel));
}
void BM_implicit_xs_t_mul_parallel(benchmark::State& st) {
  const Data& d = data();
  const ImplicitXs im = implicit(d, MatView::of(d.x), Par::Parallel);
  for (auto _ : st) benchmark::DoNotOptimize(im.xs_t_mul(as_view(d.vn), 1.0));
}
// This is one plain sweep over all of X. It is the floor against which the moment pass below is
// compared.
void BM_plain_sweep_sum_of_squares(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) benchmark::DoNotOptimize(sum_of_squares(MatView::of(d.x), Par::Sequential));
}
void BM_fit_x_moments_weighted(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st)
    benchmark::DoNotOptimize(fit_x_moments(MatView::of(d.x), std::nullopt, as_view(d.w), Par::Sequential));
}
// This is the moment pass over the row-major copy, with the same weights and no row subset.
void BM_fit_x_moments_rowmajor(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st)
    benchmark::DoNotOptimize(fit_x_moments(MatView::of(d.xr), std::nullopt, as_view(d.w), Par::Sequential));
}
// This times standardize_weighted on the column-major X with the same weights. It takes no Par
// argument.
void BM_standardize_weighted(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) benchmark::DoNotOptimize(standardize_weighted(MatView::of(d.x), as_view(d.w)));
}

}  // namespace

BENCHMARK(BM_plain_Xt_v)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_implicit_xs_t_mul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_X_v)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_implicit_xs_mul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_Xt_v_rowmajor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_implicit_xs_t_mul_rowmajor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_Xt_v_parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_implicit_xs_t_mul_parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_sweep_sum_of_squares)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fit_x_moments_weighted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fit_x_moments_rowmajor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_standardize_weighted)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
