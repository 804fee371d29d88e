// Eigenvalues of random symmetric tridiagonal matrices (normal entries) of
// orders 200, 500 and 2000: the root-free QL / QR iteration of
// kernels/tridiag_values.h against Eigen's implicit symmetric QR with square
// roots (computeFromTridiagonal_impl, what the AVX2 + FMA set used before).
// Each iteration copies d and e first (O(n), negligible against the O(n^2)
// iteration). LAPACK's dsterf (scipy.linalg.lapack.dsterf) does the same
// arithmetic and returns the same bits on these matrices: time it on the same
// d and e for a third column.
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <random>
#include <vector>

#include "kernels/tridiag_values.h"

namespace {

struct Tri {
  std::vector<double> d, e;
};

Tri random_tri(int n) {
  std::mt19937_64 g(static_cast<unsigned>(n));
  std::normal_distribution<double> nd(0.0, 1.0);
  Tri t{std::vector<double>(n), std::vector<double>(n - 1)};
  for (double& x : t.d) x = nd(g);
  for (double& x : t.e) x = nd(g);
  return t;
}

void BM_RootFree(benchmark::State& state) {
  const Tri t = random_tri(static_cast<int>(state.range(0)));
  std::vector<double> d, e;
  for (auto _ : state) {
    d = t.d;
    e = t.e;
    const bool ok = zarnet::kernels::tridiag_eigenvalues(static_cast<std::ptrdiff_t>(d.size()), d.data(), e.data());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_EigenQR(benchmark::State& state) {
  const Tri t = random_tri(static_cast<int>(state.range(0)));
  const Eigen::Index n = static_cast<Eigen::Index>(t.d.size());
  Eigen::VectorXd d(n), e(n - 1);
  Eigen::MatrixXd no_vectors;
  for (auto _ : state) {
    d = Eigen::Map<const Eigen::VectorXd>(t.d.data(), n);
    e = Eigen::Map<const Eigen::VectorXd>(t.e.data(), n - 1);
    const auto info = Eigen::internal::computeFromTridiagonal_impl(
        d, e, Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>::m_maxIterations, false, no_vectors);
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(d.data());
  }
}

BENCHMARK(BM_RootFree)->Arg(200)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EigenQR)->Arg(200)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
