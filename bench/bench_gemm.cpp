// The dense product kernels (kernels/gemm.h) on one thread, in GFLOP/s
// (2 m n k per product, n (n + 1) k per rank update): square products, the
// rank updates X'X of 5000 x 500 and XX' of 200 x 5000, and few-row products
// (m = 1, 4, 11, 12 with n = 2000, k = 300). NumPy's figures for the same
// shapes: bench/bench_gemm_numpy.py. Pin it (taskset -c N).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "kernels/gemm.h"

namespace {

using zarnet::kernels::gemm::Index;
using zarnet::kernels::gemm::Operand;
using zarnet::kernels::gemm::Output;
using zarnet::kernels::gemm::Product;
using zarnet::kernels::gemm::RankUpdate;

std::vector<double> random_values(Index count, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(count));
  for (auto& x : v) x = u(g);
  return v;
}

// C (m x n) = A (m x k) B (k x n), all column-major, unit alpha, beta 0.
void Gemm(benchmark::State& state) {
  const Index m = state.range(0), n = state.range(1), k = state.range(2);
  const std::vector<double> a = random_values(m * k, 1), b = random_values(k * n, 2);
  std::vector<double> c(static_cast<std::size_t>(m * n));
  const Product p{m, n, k, 1.0, Operand{a.data(), m, false}, Operand{b.data(), k, false}, 0.0, Output{c.data(), m}};
  for (auto _ : state) {
    zarnet::kernels::gemm::gemm(p);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k), benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(Gemm)->Args({500, 500, 500})->Args({1000, 1000, 1000})->Args({2000, 2000, 2000})
    ->Args({1, 2000, 300})->Args({4, 2000, 300})->Args({11, 2000, 300})->Args({12, 2000, 300})
    ->Unit(benchmark::kMillisecond);

// Lower triangle of Z'Z (Z rows x cols: n = cols, k = rows, op(A) = Z') or of
// ZZ' (n = rows, k = cols, op(A) = Z); range(2) chooses ZZ'.
void RankUpdateLower(benchmark::State& state) {
  const Index rows = state.range(0), cols = state.range(1);
  const bool zzt = state.range(2) != 0;
  const std::vector<double> z = random_values(rows * cols, 3);
  const Index n = zzt ? rows : cols, k = zzt ? cols : rows;
  std::vector<double> c(static_cast<std::size_t>(n * n));
  const RankUpdate u{n, k, 1.0, Operand{z.data(), rows, !zzt}, 0.0, Output{c.data(), n}};
  for (auto _ : state) {
    zarnet::kernels::gemm::syrk_lower(u);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(static_cast<double>(n * (n + 1) * k), benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(RankUpdateLower)->Args({5000, 500, 0})->Args({200, 5000, 1})->Args({2000, 2000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
