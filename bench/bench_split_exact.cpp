// split_exact: each fast route against the primal refit forced on the same
// splits, one Gaussian design per route, in a task arena of 1 and 8 threads
// (the benchmark argument).
//   (a) k 1, 200 x 20,000, 50 splits: no-refit route with 999 permutations;
//       primal with 99 permutations (scale its time by 10).
//   (b) k 2, 200 x 5,000, 50 splits, 999 permutations: n-space vs primal
//       (primal on 99 permutations, scale by 10).
//   (c) k 2, 5,000 x 50, 10 splits, 999 permutations: Gram vs primal.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <vector>

#include "mat.h"
#include "resample.h"
#include "rng.h"
#include "signal_test/methods.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_exact.h"
#include "signal_test/split_exact_nr.h"
#include "splits.h"

namespace {

using namespace zarnet;
using namespace zarnet::signal_test;

// One benchmark design. Each route reads a shared instance, so every route on a design sees the
// same X, y, splits and permutation seeds.
struct Data {
  MatrixXd x;
  VectorXd y;
  std::uint64_t k = 1;
  std::vector<SplitIdx> splits;
  std::vector<std::uint64_t> seeds;  // 999 permutation seeds
  MatrixXd outcome;                  // k = 1 only: y and 999 permutations

  // Fills only x, y and k, viewing this object's members; every other MethodData field keeps its
  // default.
  MethodData data() const {
    MethodData m;
    m.x = MatView::of(x);
    m.y = as_view(y);
    m.k = k;
    return m;
  }
};

// The draw order fixes the data. X is filled column by column from g, then y from the same g, so
// y's noise depends on X's size. After that, splits, seeds and (k = 1) permutations all come from
// r in that order, so reordering them changes every later draw. y = 0.3 * x0 + noise puts a signal
// in X's first column only.
Data make(std::size_t n, std::size_t p, std::uint64_t k, std::uint64_t n_splits) {
  Data d;
  d.k = k;
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  d.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < d.x.cols(); ++j)
    for (Eigen::Index i = 0; i < d.x.rows(); ++i) d.x(i, j) = nd(g);
  d.y.resize(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < d.y.size(); ++i) d.y[i] = 0.3 * d.x(i, 0) + nd(g);
  rng::Rng r(11);
  d.splits = *splits::draw_splits(n, k, n_splits, r);
  // 999 seeds are drawn; route() hands a route the first n_perm of them, so the 99-permutation
  // primal runs repeat the first 99 seeds of the 999-permutation runs.
  d.seeds = rng::child_seeds(r, 999);
  // The no-refit route takes a prebuilt outcome matrix instead of seeds. Its permutations are
  // drawn here, after the seeds, so none of that work falls inside a timed loop.
  if (k == 1) {
    std::vector<std::vector<std::size_t>> perms;
    for (int b = 0; b < 999; ++b) perms.push_back(rng::permutation(n, r));
    d.outcome = nr_outcome_matrix(as_view(d.y), nr_prescale(as_view(d.y)), perms);
  }
  return d;
}

// Function-local statics build their design on first use. That call is made before the timed loop,
// so the build time is not measured.
const Data& wide_k1() {
  static const Data d = make(200, 20000, 1, 50);
  return d;
}
const Data& wide_k2() {
  static const Data d = make(200, 5000, 2, 50);
  return d;
}
const Data& tall_k2() {
  static const Data d = make(5000, 50, 2, 10);
  return d;
}

// The seed span covers d.seeds[0, n_perm), so n_perm must not exceed 999. task_arena::execute runs
// the call in an arena whose concurrency is the benchmark argument, which caps the threads the
// route's parallel work can use.
void route(benchmark::State& st, const Data& d, SplitExactRoute r, std::size_t n_perm) {
  const std::span<const std::uint64_t> seeds(d.seeds.data(), n_perm);
  const MethodData m = d.data();
  oneapi::tbb::task_arena arena(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    arena.execute([&] {
      benchmark::DoNotOptimize(split_perm_zbars(r, m, d.splits, resample::Columns{m.y, seeds}));
    });
  }
}

// Holds the route's input fixed: the outcome matrix made in make() carries y and its 999
// permutations, and the timed call only reads it.
void BM_a_no_refit_999(benchmark::State& st) {
  const Data& d = wide_k1();
  const MethodData m = d.data();
  oneapi::tbb::task_arena arena(static_cast<int>(st.range(0)));
  for (auto _ : st) arena.execute([&] { benchmark::DoNotOptimize(split_perm_nr_zbars(m, d.splits, d.outcome)); });
}
// Primal on 99 of the seeds; multiply its time by 10 to compare it with the 999-permutation runs.
void BM_a_primal_99(benchmark::State& st) { route(st, wide_k1(), SplitExactRoute::Primal, 99); }
void BM_b_nspace_999(benchmark::State& st) { route(st, wide_k2(), SplitExactRoute::Nspace, 999); }
void BM_b_primal_99(benchmark::State& st) { route(st, wide_k2(), SplitExactRoute::Primal, 99); }
// Design (c) is small enough that both routes run all 999 permutations, so the times compare
// directly.
void BM_c_gram_999(benchmark::State& st) { route(st, tall_k2(), SplitExactRoute::GramP, 999); }
void BM_c_primal_999(benchmark::State& st) { route(st, tall_k2(), SplitExactRoute::Primal, 999); }

}  // namespace

// Iterations(1) times a single run of each case. Args 1 and 8 are the arena thread counts, so each
// route appears once per count.
BENCHMARK(BM_a_no_refit_999)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_a_primal_99)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_b_nspace_999)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_b_primal_99)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_c_gram_999)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_c_primal_999)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
