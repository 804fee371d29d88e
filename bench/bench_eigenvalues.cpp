// The symmetric eigenvalues (linalg::self_adjoint_eigenvalues) at n = 500,
// 1000, 2000 on one thread and on an arena of 8, and the AVX2 + FMA set's
// symmetric matrix-vector kernel alone (one block over the whole lower
// triangle), the reduction's dominant step. Compare with NumPy's eigvalsh and
// SciPy's dsymv (lower) at the same sizes, e.g.
//   taskset -c 2 ./bench_eigenvalues --benchmark_filter='threads:1|Symv'
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>
#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "kernels/gemm.h"
#include "linalg.h"
#include "mat.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "kernels/symv.h"
#define ZARNET_BENCH_SYMV 1
#endif

namespace {

using namespace zarnet;

MatrixXd symmetric(Eigen::Index n) {
  MatrixXd z(n, n);
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) z(i, j) = nd(g);
  MatrixXd s = z.transpose() * z;
  return s;
}

void eigenvalues(benchmark::State& st) {
  const auto n = static_cast<Eigen::Index>(st.range(0));
  const int threads = static_cast<int>(st.range(1));
  const MatrixXd s = symmetric(n);
  oneapi::tbb::task_arena arena(threads);
  const linalg::Par par = threads > 1 ? linalg::Par::Parallel : linalg::Par::Sequential;
  for (auto _ : st) {
    arena.execute([&] {
      auto v = linalg::self_adjoint_eigenvalues(MatView::of(s), par);
      benchmark::DoNotOptimize(v);
    });
  }
}
BENCHMARK(eigenvalues)
    ->ArgsProduct({{500, 1000, 2000}, {1, 8}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef ZARNET_BENCH_SYMV
// The matrix 64-byte aligned with lda a multiple of four, as the reduction
// holds it, so that the kernel's vector loads are aligned. Besides the
// eigenvalues' orders: either side of 1448, where the kernel's column groups
// widen from four to eight, and 2600, a triangle beyond most of L3 (its
// farthest prefetch distance).
void Symv(benchmark::State& st) {
  if (!kernels::gemm::fast_kernels()) {
    st.SkipWithError("needs the AVX2 + FMA set");
    return;
  }
  const auto n = static_cast<Eigen::Index>(st.range(0));
  const Eigen::Index lda = (n + 3) / 4 * 4;
  const MatrixXd s0 = symmetric(n);
  constexpr std::align_val_t kAlign{64};
  double* a = static_cast<double*>(::operator new(static_cast<std::size_t>(lda * n) * sizeof(double), kAlign));
  for (Eigen::Index j = 0; j < n; ++j) std::copy(s0.col(j).data(), s0.col(j).data() + n, a + j * lda);
  std::vector<double> v(static_cast<std::size_t>(n), 0.5), y(static_cast<std::size_t>(n));
  for (auto _ : st) {
    kernels::gemm::avx2_fma::symv_lower_columns(
        kernels::gemm::avx2_fma::SymvColumns{n, a, lda, v.data(), 0, n, y.data(), 0});
    benchmark::DoNotOptimize(y.data());
  }
  ::operator delete(a, kAlign);
}
BENCHMARK(Symv)->Arg(500)->Arg(1000)->Arg(1440)->Arg(1460)->Arg(2000)->Arg(2600)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
