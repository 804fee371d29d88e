// PLS3 split_exact z-bars (k = 1), 500 x 10,000, q 20, 50 splits, 999
// permutations: the n-space route against the primal route forced on the same
// splits and permutations, in a task arena of the benchmark argument's thread
// count. The primal route runs the first 99 permutations on 8 threads (100
// versions; scale its time by 10) and the first 9 on 1 thread (scale by
// 100). A version's z-bar depends on that version alone, so the primal
// z-bars are compared with the n-space route's first ones (counter max_diff,
// printed with SI prefixes: 1.3f is 1.3e-15; -1 when the n-space benchmark
// did not run first).
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dual_route.h"
#include "mat.h"
#include "pls3_split.h"
#include "rng.h"
#include "splits.h"

namespace {

using namespace zarnet;
using signal_test::SplitIdx;

constexpr std::size_t kN = 500, kP = 10000, kQ = 20, kSplits = 50, kPerm = 999;

struct Data {
  MatrixXd x, y;
  std::vector<SplitIdx> splits;
  std::vector<std::vector<std::size_t>> perms;
};

// Y's first two columns carry two X columns plus noise; the rest is noise.
const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 g(7);
    std::normal_distribution<double> nd(0.0, 1.0);
    d.x.resize(kN, kP);
    for (Eigen::Index j = 0; j < d.x.cols(); ++j)
      for (Eigen::Index i = 0; i < d.x.rows(); ++i) d.x(i, j) = nd(g);
    d.y.resize(kN, kQ);
    for (Eigen::Index j = 0; j < d.y.cols(); ++j)
      for (Eigen::Index i = 0; i < d.y.rows(); ++i) d.y(i, j) = nd(g);
    d.y.col(0) += 0.3 * d.x.col(0);
    d.y.col(1) += 0.3 * d.x.col(1);
    rng::Rng r(11);
    d.splits = *splits::draw_splits(kN, 1, kSplits, r);
    for (std::size_t b = 0; b < kPerm; ++b) d.perms.push_back(rng::permutation(kN, r));
    return d;
  }();
  return d;
}

const dual_route::Pls3ZbarsOpts kOpts{std::nullopt, {100, 1e-8}};

std::vector<double>& nspace_result() {
  static std::vector<double> z;
  return z;
}

void BM_nspace_999(benchmark::State& st) {
  const Data& d = data();
  oneapi::tbb::task_arena arena(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    arena.execute([&] {
      nspace_result() = dual_route::pls3_split_zbars_columns(MatView::of(d.x), MatView::of(d.y), d.splits, d.perms, kOpts);
    });
  }
}

void primal(benchmark::State& st, std::size_t n_perm) {
  const Data& d = data();
  const std::span<const std::vector<std::size_t>> perms(d.perms.data(), n_perm);
  oneapi::tbb::task_arena arena(static_cast<int>(st.range(0)));
  std::vector<double> z;
  for (auto _ : st) {
    arena.execute([&] {
      z = pls3_split::pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), d.splits, perms,
                                                            {std::nullopt, kOpts.keep_y, kOpts.iter});
    });
  }
  const std::vector<double>& ns = nspace_result();
  double diff = ns.size() >= z.size() ? 0.0 : -1.0;
  for (std::size_t j = 0; j < z.size() && j < ns.size(); ++j) diff = std::max(diff, std::fabs(z[j] - ns[j]));
  st.counters["max_diff"] = diff;
  st.counters["zbar0"] = z.empty() ? 0.0 : z[0];
}

void BM_primal_99(benchmark::State& st) { primal(st, 99); }
void BM_primal_9(benchmark::State& st) { primal(st, 9); }

}  // namespace

BENCHMARK(BM_nspace_999)->Arg(8)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_primal_99)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_primal_9)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
