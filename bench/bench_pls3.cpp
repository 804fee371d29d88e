// PLS3 fit against its dominant cost, one X'Y product, on the same data in
// the same run. The fit adds the moment pass over X, the small SVD of the
// p x q cross-covariance and the score products.
#include <benchmark/benchmark.h>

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
};

const Data& data(int n, int p, int q) {
  static Data d = [&] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> nd(0.0, 1.0);
    Data out{MatrixXd(n, p), MatrixXd(n, q)};
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < n; ++i) out.X(i, j) = 2.0 * nd(g) + 0.01 * j;
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < n; ++i) out.Y(i, j) = out.X(i, j) + nd(g) - 0.5 * j;
    return out;
  }();
  return d;
}

constexpr int kN = 500, kP = 10000, kQ = 20;

void BM_XtY(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const Par par = st.range(0) ? Par::Parallel : Par::Sequential;
  for (auto _ : st) {
    MatrixXd c = zarnet::linalg::mat_mul(zarnet::linalg::transpose(MatView::of(d.X)), MatView::of(d.Y), par);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_XtY)->Arg(1)->Arg(0)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pls3Fit(benchmark::State& st) {
  const Data& d = data(kN, kP, kQ);
  const zarnet::pls3::Pls3Opts opts{100, 1e-8, false, false, st.range(0) == 0};
  for (auto _ : st) {
    auto m = zarnet::pls3::pls3_fit(MatView::of(d.X), MatView::of(d.Y), 5, std::nullopt, opts);
    if (!m) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Pls3Fit)->Arg(1)->Arg(0)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();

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
