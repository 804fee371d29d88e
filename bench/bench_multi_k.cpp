// Test-half correlations of 1,000 response columns (the observed response and
// 999 permutations) on one split of a 200 x 5,000 X (100 training rows, 100
// test rows), k = 2, one thread:
//   Nspace: the split's n-space state (Gram and cross kernel, built inside
//           the timed loop) and split_columns_r_nspace in chunks of 16
//           columns, the pending columns refitted on the primal route;
//   Primal: split_column_r of every column on the same prepared split.
// Counters: per-column time, and the share of columns the n-space route left
// pending (Failed or unspread predictions).
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "dual_route/multi_k.h"
#include "fit.h"
#include "linalg.h"
#include "signal_test/split_refit.h"
#include "splits.h"

namespace {

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VectorXd;
using zarnet::VecView;
using zarnet::linalg::Par;
namespace mk = zarnet::dual_route::multi_k;

constexpr int kN = 200, kP = 5000, kTrain = 100, kCols = 1000, kChunk = 16;
constexpr std::uint64_t kK = 2;

struct Data {
  MatrixXd x;
  MatrixXd y;  // n x kCols: column 0 observed, the others permutations
  zarnet::signal_test::SplitIdx split;
  zarnet::splits::PreparedSplit prepared;
};

const Data& data() {
  static const Data d = [] {
    std::mt19937_64 g(11);
    std::normal_distribution<double> nd;
    Data out;
    out.x.resize(kN, kP);
    for (int j = 0; j < kP; ++j)
      for (int i = 0; i < kN; ++i) out.x(i, j) = nd(g);
    VectorXd y(kN);
    for (int i = 0; i < kN; ++i) y[i] = 0.3 * out.x(i, 0) - 0.2 * out.x(i, 7) + nd(g);
    out.y.resize(kN, kCols);
    std::vector<int> perm(kN);
    std::iota(perm.begin(), perm.end(), 0);
    for (int c = 0; c < kCols; ++c) {
      if (c > 0) std::shuffle(perm.begin(), perm.end(), g);
      for (int i = 0; i < kN; ++i) out.y(i, c) = y[perm[i]];
    }
    std::vector<std::size_t> rows(kN);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::shuffle(rows.begin(), rows.end(), g);
    out.split.train.assign(rows.begin(), rows.begin() + kTrain);
    out.split.test.assign(rows.begin() + kTrain, rows.end());
    out.prepared = zarnet::splits::prepare_split(MatView::of(out.x), out.split, std::nullopt);
    return out;
  }();
  return d;
}

// The primal refit of column c on the prepared split.
double primal_r(const Data& d, int c) {
  auto value = [&](std::size_t i) { return d.y(static_cast<Eigen::Index>(i), c); };
  return zarnet::signal_test::split_column_r(d.prepared, d.split, value, kK, std::nullopt);
}

void BM_Nspace(benchmark::State& st) {
  const Data& d = data();
  oneapi::tbb::task_arena arena(1);
  std::size_t pending = 0;
  arena.execute([&] {
    for (auto _ : st) {
      pending = 0;
      const mk::NspaceSplit ns(d.prepared, Par::Sequential);
      double acc = 0.0;
      for (int c0 = 0; c0 < kCols; c0 += kChunk) {
        const int w = std::min(kChunk, kCols - c0);
        auto value = [&](std::size_t j, std::size_t i) {
          return d.y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c0 + static_cast<int>(j)));
        };
        const auto r = mk::split_columns_r_nspace(d.split, ns, static_cast<std::size_t>(w), value, kK);
        for (int j = 0; j < w; ++j) {
          if (r[j]) {
            acc += *r[j];
          } else {
            ++pending;
            acc += primal_r(d, c0 + j);
          }
        }
      }
      benchmark::DoNotOptimize(acc);
    }
  });
  st.counters["per_column_us"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kCols * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["pending_share"] = static_cast<double>(pending) / kCols;
}

void BM_Primal(benchmark::State& st) {
  const Data& d = data();
  oneapi::tbb::task_arena arena(1);
  arena.execute([&] {
    for (auto _ : st) {
      double acc = 0.0;
      for (int c = 0; c < kCols; ++c) acc += primal_r(d, c);
      benchmark::DoNotOptimize(acc);
    }
  });
  st.counters["per_column_us"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kCols * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Nspace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Primal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
