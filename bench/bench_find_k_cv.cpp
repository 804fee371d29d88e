// Cross-validated choice of k: select_cv with k = 1..15 and 5 folds (one-SE
// rule) on 200 x 5,000 and 2,000 x 500, X column-major or row-major (the
// layout a C-ordered NumPy array arrives in). Each fold runs one implicit fit
// up to 15 components over the raw X and scores every k from the prefixes of
// that fit, so a fold costs about as much as one 15-component fit.
//
// threads:1 runs in a one-thread arena; threads:0 uses every core.
//
// On start the matrices are written as .npy files (X in C order, y) to
// $ZARNET_BENCH_CV_DIR (default /tmp/zarnet_bench_cv), so that
// bench/bench_find_k_cv_peers.py times scikit-learn and ikpls on the same
// data.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "find_k/cv_scoring.h"
#include "rng.h"

namespace {

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::RowMatrixXd;
using zarnet::VectorXd;

constexpr std::uint64_t kKMax = 15, kFolds = 5;

struct Data {
  MatrixXd x;
  RowMatrixXd x_rows;
  VectorXd y;
};

// Five latent columns with noise; y on the first latent column plus noise.
Data make(int n, int p, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd;
  MatrixXd t(n, 5), l(5, p);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < 5; ++a) t(i, a) = nd(g);
  for (int a = 0; a < 5; ++a)
    for (int j = 0; j < p; ++j) l(a, j) = nd(g);
  Data d;
  d.x = t * l;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) d.x(i, j) += nd(g);
  d.y.resize(n);
  for (int i = 0; i < n; ++i) d.y[i] = t(i, 0) + 0.5 * nd(g);
  d.x_rows = d.x;
  return d;
}

// A little-endian float64 .npy file (format 1.0) of a C-ordered array.
void write_npy(const std::string& path, const double* data, std::size_t rows, std::size_t cols, bool matrix) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                       (matrix ? ", " + std::to_string(cols) + "), }" : ",), }");
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  const std::uint16_t len = static_cast<std::uint16_t>(header.size());
  std::fwrite(magic, 1, 8, f);
  std::fwrite(&len, 2, 1, f);
  std::fwrite(header.data(), 1, header.size(), f);
  std::fwrite(data, sizeof(double), rows * (matrix ? cols : 1), f);
  std::fclose(f);
}

const Data& data(int shape) {
  static const Data wide = make(200, 5000, 11);
  static const Data tall = make(2000, 500, 12);
  static const bool written = [] {
    const char* env = std::getenv("ZARNET_BENCH_CV_DIR");
    const std::string dir = env ? env : "/tmp/zarnet_bench_cv";
    std::filesystem::create_directories(dir);
    for (const Data* d : {&wide, &tall}) {
      const std::string tag = std::to_string(d->x.rows()) + "x" + std::to_string(d->x.cols());
      write_npy(dir + "/X_" + tag + ".npy", d->x_rows.data(), d->x.rows(), d->x.cols(), true);
      write_npy(dir + "/y_" + tag + ".npy", d->y.data(), d->y.size(), 1, false);
    }
    return true;
  }();
  (void)written;
  return shape == 0 ? wide : tall;
}

void BM_SelectCv(benchmark::State& st) {
  const Data& d = data(static_cast<int>(st.range(0)));
  const bool row_major = st.range(1) == 1;
  const bool single = st.range(2) == 1;
  oneapi::tbb::task_arena arena(single ? 1 : oneapi::tbb::task_arena::automatic);
  const MatView x = row_major ? MatView::of(d.x_rows) : MatView::of(d.x);
  zarnet::find_k::SelectCvArgs args{x, zarnet::as_view(d.y), kKMax, kFolds, true, std::nullopt, std::nullopt};
  std::uint64_t k_star = 0;
  for (auto _ : st) {
    arena.execute([&] {
      zarnet::rng::Rng g(42);
      auto r = zarnet::find_k::select_cv(args, g);
      if (!r) st.SkipWithError(r.error().message().c_str());
      else k_star = r->k_star;
    });
  }
  st.counters["k_star"] = static_cast<double>(k_star);
}
BENCHMARK(BM_SelectCv)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->ArgNames({"tall", "row_major", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
