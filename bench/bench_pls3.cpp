// PLS3 fit against its dominant cost, one X'Y product, on the same data in
// the same run. The fit adds the moment pass over X, the small SVD of the
// p x q cross-covariance and the score products.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "linalg.h"
#include "pls3.h"
#include "rotate.h"

namespace {

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::linalg::Par;

struct Data {
  MatrixXd X, Y;
  // The same values stored row by row, as NumPy hands them over.
  zarnet::RowMatrixXd Xr, Yr;
};

const Data& data(int n, int p, int q) {
  static Data d = [&] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> nd(0.0, 1.0);
    Data out{MatrixXd(n, p), MatrixXd(n, q), {}, {}};
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < n; ++i) out.X(i, j) = 2.0 * nd(g) + 0.01 * j;
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < n; ++i) out.Y(i, j) = out.X(i, j) + nd(g) - 0.5 * j;
    out.Xr = out.X;
    out.Yr = out.Y;
    return out;
  }();
  return d;
}

constexpr int kN = 500, kP = 10000, kQ = 20;

// Arguments: parallel (1) or sequential (0); X and Y column-major (0) or
// row-major (1).
MatView x_of(const Data& d, benchmark::State& st) { return st.range(1) ? MatView::of(d.Xr) : MatView::of(d.X); }
MatView y_of(const Data& d, benchmark::State& st) { return st.range(1) ? MatView::of(d.Yr) : MatView::of(d.Y); }

void BM_XtY(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const Par par = st.range(0) ? Par::Parallel : Par::Sequential;
  const MatView x = x_of(d, st), y = y_of(d, st);
  for (auto _ : st) {
    MatrixXd c = zarnet::linalg::mat_mul(zarnet::linalg::transpose(x), y, par);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_XtY)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"parallel", "row_major"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Pls3Fit(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const zarnet::pls3::Pls3Opts opts{100, 1e-8, false, false, st.range(0) == 0};
  const MatView x = x_of(d, st), y = y_of(d, st);
  for (auto _ : st) {
    auto m = zarnet::pls3::pls3_fit(x, y, 5, std::nullopt, opts);
    if (!m) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Pls3Fit)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"parallel", "row_major"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two side by side in every iteration, so that load from other processes
// hits both alike: `ratio` is the summed fit time over the summed product
// time, `ratio_best` the best fit time over the best product time.
void BM_Pls3FitOverXtY(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const Par par = st.range(0) ? Par::Parallel : Par::Sequential;
  const zarnet::pls3::Pls3Opts opts{100, 1e-8, false, false, st.range(0) == 0};
  const MatView x = x_of(d, st), y = y_of(d, st);
  double fit_s = 0.0, xty_s = 0.0, fit_best = 1e300, xty_best = 1e300;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    MatrixXd c = zarnet::linalg::mat_mul(zarnet::linalg::transpose(x), y, par);
    benchmark::DoNotOptimize(c.data());
    const auto t1 = std::chrono::steady_clock::now();
    auto m = zarnet::pls3::pls3_fit(x, y, 5, std::nullopt, opts);
    if (!m) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
    const auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t2 - t1).count();
    xty_s += a;
    fit_s += b;
    xty_best = std::min(xty_best, a);
    fit_best = std::min(fit_best, b);
  }
  st.counters["ratio"] = fit_s / xty_s;
  st.counters["ratio_best"] = fit_best / xty_best;
  st.counters["fit_ms"] = 1e3 * fit_best;
  st.counters["xty_ms"] = 1e3 * xty_best;
}
BENCHMARK(BM_Pls3FitOverXtY)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"parallel", "row_major"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Spls3Fit(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const zarnet::pls3::Pls3Opts opts{100, 1e-8, false, false, false};
  for (auto _ : st) {
    auto m = zarnet::pls3::spls3_fit(MatView::of(d.X), MatView::of(d.Y), 5, 100, 10, std::nullopt, opts);
    if (!m) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Spls3Fit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Varimax(benchmark::State& st) {
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  MatrixXd w(static_cast<Eigen::Index>(st.range(0)), 10);
  for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = nd(g);
  const zarnet::rotate::VarimaxArgs args{50, 1e-8, true};
  for (auto _ : st) {
    auto r = zarnet::rotate::rotate(MatView::of(w), args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Varimax)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
