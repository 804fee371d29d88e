// PLS3 split_nb correlations on a wide X (200 x 200,000, q 5, 50 splits): the
// streamed route against the primal route on the same splits, time and peak
// memory. Each route runs in its own process so that the peak resident size
// (ru_maxrss) belongs to it alone:
//
//   bench_pls3_split_nb --benchmark_filter=streamed
//   bench_pls3_split_nb --benchmark_filter=primal
//
// Counter peak_added_mb: the peak resident size minus the resident size after
// the data were made (X alone is 320 MB; one standardized n x p copy is as
// large again). Counter max_diff: largest |r_streamed - r_primal| when both
// run in one process (-1 otherwise).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "mat.h"
#include "pls3_signal_test/split_nb.h"
#include "rng.h"
#include "splits.h"

namespace {

using namespace zarnet;
using signal_test::SplitIdx;

constexpr std::size_t kN = 200, kP = 200000, kQ = 5, kSplits = 50;

double rss_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Data {
  MatrixXd x, y;
  std::vector<SplitIdx> splits;
  double rss_after = 0.0;
};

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
    rng::Rng r(11);
    d.splits = *splits::draw_splits(kN, 1, kSplits, r);
    d.rss_after = rss_mb();
    return d;
  }();
  return d;
}

std::vector<double> g_streamed;

void BM_streamed(benchmark::State& st) {
  const Data& d = data();
  for (auto _ : st) {
    g_streamed = pls3_signal_test::pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(d.y), d.splits);
    benchmark::DoNotOptimize(g_streamed.data());
  }
  st.counters["peak_added_mb"] = peak_mb() - d.rss_after;
}

void BM_primal(benchmark::State& st) {
  const Data& d = data();
  std::vector<double> r;
  for (auto _ : st) {
    r = pls3_signal_test::pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), d.splits, {});
    benchmark::DoNotOptimize(r.data());
  }
  double diff = -1.0;
  if (g_streamed.size() == r.size()) {
    diff = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) diff = std::max(diff, std::fabs(r[i] - g_streamed[i]));
  }
  st.counters["max_diff"] = diff;
  st.counters["peak_added_mb"] = peak_mb() - d.rss_after;
}

BENCHMARK(BM_streamed)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_primal)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
