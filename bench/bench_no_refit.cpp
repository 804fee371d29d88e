// split_nb with one component, 50 splits: the no-refit route (streamed kernel,
// pending splits refitted) against the refit route forced on the same splits,
// on 200 x 20,000 and 2,000 x 2,000 Gaussian data. The "certified" counter is
// the share of splits the kernel certified. Threads come from
// ZARNET_NUM_THREADS (run once with 1, once with 8).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "mat.h"
#include "rng.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_nb_nr.h"
#include "signal_test/split_refit.h"
#include "splits.h"

namespace {

using namespace zarnet;
using namespace zarnet::signal_test;

// The 50 splits are drawn once per data set and shared by the timed routes and the certification
// count.
constexpr std::size_t kSplits = 50;

struct Data {
  MatrixXd x;
  VectorXd y;
  std::vector<SplitIdx> splits;
  splits::SplitSizes sizes;
};

// The fixed seeds (7 for the data, 11 for the splits) give both routes and every run identical
// data and splits. y depends only on column 0, with coefficient 0.3 plus unit noise.
Data make(std::size_t n, std::size_t p) {
  Data d;
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  d.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < d.x.cols(); ++j)
    for (Eigen::Index i = 0; i < d.x.rows(); ++i) d.x(i, j) = nd(g);
  d.y.resize(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < d.y.size(); ++i) d.y[i] = 0.3 * d.x(i, 0) + nd(g);
  rng::Rng r(11);
  d.splits = *splits::draw_splits(n, 1, kSplits, r);
  d.sizes = *splits::split_sizes(n, 1);
  return d;
}

// Each shape is built once, on its first call, outside any timed loop.
const Data& wide() {
  static const Data d = make(200, 20000);
  return d;
}
const Data& square() {
  static const Data d = make(2000, 2000);
  return d;
}

void run_nr(benchmark::State& st, const Data& d) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        split_nb_correlations_nr(MatView::of(d.x), as_view(d.y), d.splits, std::nullopt, d.sizes));
  }
  // The certification count runs after the timed loop and so adds nothing to the measured time. It
  // rebuilds the outcome matrix from the prescaled y.
  const MatrixXd outcome = nr_outcome_matrix(as_view(d.y), nr_prescale(as_view(d.y)));
  const double n = static_cast<double>(d.x.rows()), p = static_cast<double>(d.x.cols());
  // The cross route is chosen when n p exceeds (1 + p) n_train n_test. For 200 x 20,000, n p =
  // 4,000,000 and 1 + p = 20,001, so cross needs n_train n_test ≤ 199. For 2,000 x 2,000, 1 + p =
  // 2,001, so cross needs n_train n_test ≤ 1,998.
  const bool cross = n * p > (1.0 + p) * static_cast<double>(d.sizes.n_train) * static_cast<double>(d.sizes.n_test);
  std::size_t certified = 0;
  for (const SplitIdx& s : d.splits) {
    // A split counts as certified when the first entry returned for it holds a value. The bool
    // adds 0 or 1 to the count.
    certified += nr_split_r({MatView::of(d.x), MatView::of(outcome), &s, std::nullopt, cross})[0].has_value();
  }
  // The counter is a share in [0, 1] over the 50 splits.
  st.counters["certified"] = static_cast<double>(certified) / static_cast<double>(d.splits.size());
  st.counters["cross"] = cross ? 1.0 : 0.0;
}

// This is the refit route forced on the same splits, with one component.
void run_refit(benchmark::State& st, const Data& d) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        split_half_correlations(MatView::of(d.x), as_view(d.y), 1, d.splits, std::nullopt, std::nullopt));
  }
}

void BM_no_refit_200x20000(benchmark::State& st) { run_nr(st, wide()); }
void BM_refit_200x20000(benchmark::State& st) { run_refit(st, wide()); }
void BM_no_refit_2000x2000(benchmark::State& st) { run_nr(st, square()); }
void BM_refit_2000x2000(benchmark::State& st) { run_refit(st, square()); }

// Real time is used because the thread count comes from ZARNET_NUM_THREADS, and on several threads
// the main thread's CPU time would undercount the work.
BENCHMARK(BM_no_refit_200x20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_refit_200x20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_no_refit_2000x2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_refit_2000x2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
