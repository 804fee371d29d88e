// The score test on a tall (5,000 x 500, p x p Gram) and a wide
// (100 x 100,000, n x n Gram) design, and its two dominant steps alone (the
// Gram product and the eigenvalues), so the share of each is visible.
// Products run on the default pool (all cores); compare with
// bench/bench_score_e.py for the NumPy / SciPy reference.
#include <benchmark/benchmark.h>

#include <random>

#include "linalg.h"
#include "mat.h"
#include "signal_test/methods.h"
#include "signal_test/score_e.h"

namespace {

using namespace zarnet;

struct Data {
  MatrixXd x;
  VectorXd y;
};

Data make(Eigen::Index n, Eigen::Index p) {
  Data d{MatrixXd(n, p), VectorXd(n)};
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) d.x(i, j) = nd(g);
  for (Eigen::Index i = 0; i < n; ++i) d.y[i] = d.x(i, 0) + nd(g);
  return d;
}

const Data& tall() {
  static const Data d = make(5000, 500);
  return d;
}
const Data& wide() {
  static const Data d = make(100, 100000);
  return d;
}

void run(benchmark::State& st, const Data& d) {
  for (auto _ : st) {
    const signal_test::MethodData data{MatView::of(d.x), as_view(d.y), 1, std::nullopt, std::nullopt, false};
    auto r = signal_test::run_score(data);
    benchmark::DoNotOptimize(r);
  }
}

void BM_score_tall_5000x500(benchmark::State& st) { run(st, tall()); }
void BM_score_wide_100x100000(benchmark::State& st) { run(st, wide()); }

void BM_gram_tall_5000x500(benchmark::State& st) {
  const MatView x = MatView::of(tall().x);
  for (auto _ : st) benchmark::DoNotOptimize(linalg::mat_mul(linalg::transpose(x), x, linalg::Par::Parallel));
}

void BM_eigenvalues_500(benchmark::State& st) {
  const MatView x = MatView::of(tall().x);
  const MatrixXd g = linalg::mat_mul(linalg::transpose(x), x, linalg::Par::Parallel);
  for (auto _ : st) benchmark::DoNotOptimize(signal_test::eigenvalues_symmetric(MatView::of(g)));
}

BENCHMARK(BM_score_tall_5000x500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_score_wide_100x100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gram_tall_5000x500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eigenvalues_500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
