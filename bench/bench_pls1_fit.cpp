// PLS1 fit on 10,000 x 1,000 with k = 10 against its floor: the 2k + 2
// plain passes X'v / X v over the same matrix, in the same run. The implicit
// route costs one X'y, then per component one X r and one X't, plus the
// moment pass of the standardization; X is never copied or deflated.
//
// threads:1 runs everything on one thread (a 1-thread pool for the fit, a
// 1-thread arena for the passes); threads:0 uses every core.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include "fit.h"
#include "linalg.h"
#include "predict.h"

namespace {

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VectorXd;
using zarnet::linalg::Par;

constexpr int kN = 10000, kP = 1000, kK = 10;

struct Data {
  MatrixXd x;
  VectorXd y;
};

const Data& data() {
  static const Data d = [] {
    std::mt19937_64 g(7);
    std::normal_distribution<double> nd;
    Data out{MatrixXd(kN, kP), VectorXd(kN)};
    for (int j = 0; j < kP; ++j)
      for (int i = 0; i < kN; ++i) out.x(i, j) = nd(g) + 0.5 * j / kP;
    VectorXd b(kP);
    for (int j = 0; j < kP; ++j) b[j] = nd(g);
    out.y = out.x * b;
    for (int i = 0; i < kN; ++i) out.y[i] += 3.0 * nd(g);
    return out;
  }();
  return d;
}

void set_threads(bool single) {
  if (single)
    setenv("ZARNET_NUM_THREADS", "1", 1);
  else
    unsetenv("ZARNET_NUM_THREADS");
}

void BM_PlainPasses(benchmark::State& st) {
  const Data& d = data();
  const bool single = st.range(0) == 1;
  oneapi::tbb::task_arena arena(single ? 1 : oneapi::tbb::task_arena::automatic);
  const MatView x = MatView::of(d.x);
  for (auto _ : st) {
    arena.execute([&] {
      VectorXd u = d.y;
      for (int pass = 0; pass < kK + 1; ++pass) {
        VectorXd g = zarnet::linalg::mat_t_vec(x, zarnet::as_view(u), Par::Parallel);  // X'v
        u = zarnet::linalg::mat_vec(x, zarnet::as_view(g), Par::Parallel);             // X v
        u *= 1.0 / u.norm();
      }
      benchmark::DoNotOptimize(u.data());
    });
  }
  st.counters["passes"] = 2 * kK + 2;
}
BENCHMARK(BM_PlainPasses)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pls1Fit(benchmark::State& st) {
  const Data& d = data();
  set_threads(st.range(0) == 1);
  zarnet::fit::FitOpts opts;
  opts.strict = true;
  for (auto _ : st) {
    auto m = zarnet::fit::pls1_fit(MatView::of(d.x), zarnet::as_view(d.y), kK, std::nullopt, opts);
    if (!m || m->k_used != kK) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
  }
  unsetenv("ZARNET_NUM_THREADS");
}
BENCHMARK(BM_Pls1Fit)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// Sparse fit (keep = 50): the same passes plus an O(p) selection per component.
void BM_Spls1Fit(benchmark::State& st) {
  const Data& d = data();
  set_threads(st.range(0) == 1);
  zarnet::fit::FitOpts opts;
  opts.strict = true;
  for (auto _ : st) {
    auto m = zarnet::fit::spls1_fit(MatView::of(d.x), zarnet::as_view(d.y), kK, 50, std::nullopt, opts);
    if (!m || m->k_used != kK) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
  }
  unsetenv("ZARNET_NUM_THREADS");
}
BENCHMARK(BM_Spls1Fit)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The two side by side in every iteration, so that load from other processes
// hits both alike: `ratio` is the summed fit time over the summed pass time.
void BM_FitOverPasses(benchmark::State& st) {
  using clock = std::chrono::steady_clock;
  const Data& d = data();
  const bool single = st.range(0) == 1;
  set_threads(single);
  oneapi::tbb::task_arena arena(single ? 1 : oneapi::tbb::task_arena::automatic);
  const MatView x = MatView::of(d.x);
  zarnet::fit::FitOpts opts;
  opts.strict = true;
  double fit_s = 0.0, pass_s = 0.0;
  for (auto _ : st) {
    const auto t0 = clock::now();
    arena.execute([&] {
      VectorXd u = d.y;
      for (int pass = 0; pass < kK + 1; ++pass) {
        VectorXd g = zarnet::linalg::mat_t_vec(x, zarnet::as_view(u), Par::Parallel);
        u = zarnet::linalg::mat_vec(x, zarnet::as_view(g), Par::Parallel);
        u *= 1.0 / u.norm();
      }
      benchmark::DoNotOptimize(u.data());
    });
    const auto t1 = clock::now();
    auto m = zarnet::fit::pls1_fit(x, zarnet::as_view(d.y), kK, std::nullopt, opts);
    const auto t2 = clock::now();
    if (!m || m->k_used != kK) st.SkipWithError("fit failed");
    benchmark::DoNotOptimize(m);
    pass_s += std::chrono::duration<double>(t1 - t0).count();
    fit_s += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = fit_s / pass_s;
  st.counters["fit_ms"] = 1e3 * fit_s / static_cast<double>(st.iterations());
  st.counters["passes_ms"] = 1e3 * pass_s / static_cast<double>(st.iterations());
  unsetenv("ZARNET_NUM_THREADS");
}
BENCHMARK(BM_FitOverPasses)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// Tall and narrow X in both layouts: the fit and a prediction against one
// plain X'v (the library's streamed product, one sweep over X, on as many
// threads as the fit) on the same matrix, side by side in every iteration. The columns are correlated
// (twenty latent factors with decaying weights plus noise), so that k = 10
// components do not exhaust y. Counters: `passes` = fit time / X'v time (the
// design cost is 2k + 3), `predict_passes` = prediction time / X'v time.
// Arguments: n, p, layout (0 column-major, 1 row-major), threads (1 or 0 =
// every core).
struct TallData {
  MatrixXd xc;
  zarnet::RowMatrixXd xr;
  VectorXd y;
};

const TallData& tall_data(int n, int p) {
  static std::map<std::pair<int, int>, TallData> cache;
  auto it = cache.find({n, p});
  if (it != cache.end()) return it->second;
  std::mt19937_64 g(11);
  std::normal_distribution<double> nd;
  constexpr int f = 20;
  MatrixXd lat(n, f), load(f, p);
  for (int a = 0; a < f; ++a) {
    const double wgt = std::pow(0.7, a);
    for (int i = 0; i < n; ++i) lat(i, a) = wgt * nd(g);
    for (int j = 0; j < p; ++j) load(a, j) = nd(g);
  }
  TallData d;
  d.xc = lat * load;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) d.xc(i, j) += 0.5 * nd(g) + 0.3;
  d.xr = d.xc;
  VectorXd b(f);
  for (int a = 0; a < f; ++a) b[a] = nd(g);
  d.y = lat * b;
  for (int i = 0; i < n; ++i) d.y[i] += 0.5 * nd(g);
  return cache.emplace(std::make_pair(n, p), std::move(d)).first->second;
}

void BM_TallNarrow(benchmark::State& st) {
  using clock = std::chrono::steady_clock;
  const int n = static_cast<int>(st.range(0)), p = static_cast<int>(st.range(1));
  const bool row_major = st.range(2) == 1;
  const bool single = st.range(3) == 1;
  const TallData& d = tall_data(n, p);
  set_threads(single);
  const MatView x = row_major ? MatView::of(d.xr) : MatView::of(d.xc);
  oneapi::tbb::task_arena arena(single ? 1 : oneapi::tbb::task_arena::automatic);
  zarnet::fit::FitOpts opts;
  double fit_s = 0.0, pass_s = 0.0, pred_s = 0.0;
  VectorXd g(p);
  for (auto _ : st) {
    const auto t0 = clock::now();
    arena.execute([&] { g = zarnet::linalg::mat_t_vec(x, zarnet::as_view(d.y), Par::Parallel); });
    benchmark::DoNotOptimize(g.data());
    const auto t1 = clock::now();
    auto m = zarnet::fit::pls1_fit(x, zarnet::as_view(d.y), kK, std::nullopt, opts);
    const auto t2 = clock::now();
    if (!m) {
      st.SkipWithError("fit failed");
      break;
    }
    auto yh = zarnet::predict::pls1_predict(*m, x);
    const auto t3 = clock::now();
    benchmark::DoNotOptimize(yh);
    pass_s += std::chrono::duration<double>(t1 - t0).count();
    fit_s += std::chrono::duration<double>(t2 - t1).count();
    pred_s += std::chrono::duration<double>(t3 - t2).count();
  }
  st.counters["passes"] = fit_s / pass_s;
  st.counters["predict_passes"] = pred_s / pass_s;
  st.counters["fit_ms"] = 1e3 * fit_s / static_cast<double>(st.iterations());
  st.counters["pass_ms"] = 1e3 * pass_s / static_cast<double>(st.iterations());
  unsetenv("ZARNET_NUM_THREADS");
}
BENCHMARK(BM_TallNarrow)
    ->ArgNames({"n", "p", "row_major", "threads"})
    ->ArgsProduct({{20000}, {100}, {0, 1}, {1, 0}})
    ->ArgsProduct({{32000, 5000}, {500}, {0, 1}, {1, 0}})
    ->ArgsProduct({{2000}, {2000}, {0, 1}, {1, 0}})
    ->ArgsProduct({{1000, 4000, 16000, 64000}, {100}, {0, 1}, {1}})
    ->ArgsProduct({{8000, 16000}, {500}, {0, 1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
