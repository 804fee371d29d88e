/*
 * Computes a cross-validated R² permutation test: the observed response and its permutations run
 * as outcome columns through one shared fold split, and their per-fold error sums are pooled into
 * R² values and a p-value. run_raw_perm draws a row shuffle that fixes the folds, then one child
 * seed per permutation, and picks a route from the problem's shape. The dual route builds every
 * column at once and runs one grid pass. The other routes prepare each fold, map its columns
 * through the route's column function, and run the folds under the memory budget. pool_cv_r2 sums
 * each column's fold contributions and rejects a null where most permutation columns fail.
 */
#include "signal_test/raw_perm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base.h"
#include "dual_route.h"
#include "fit.h"
#include "fit_cols.h"
#include "gram_p.h"
#include "linalg.h"
#include "resample.h"
#include "resample_stats.h"
#include "signal_test/split_exact.h"

namespace zarnet::signal_test {

// c1 counts the outcome columns (permutations plus the observed one). The dual and nspace routes
// need an unweighted fit without keep, and at most 4000 training rows.
RawPermRoute raw_perm_route(const RawPermShape& s) noexcept {
  const double pd = static_cast<double>(s.p), nt = static_cast<double>(s.n_max_train);
  const std::uint64_t c1 = sat_add(s.n_perm, 1);
  const bool nt_ok = s.n_max_train >= 1 && s.n_max_train <= 4000;
  if (s.k == 1 && !s.keep && !s.weighted && nt_ok) {
    const double c = static_cast<double>(c1);
    // Dual is taken when nt < c p / (c + p). For example, with c = 1000 and p = 10000 that bound
    // is about 909, so nt = 500 takes this route and nt = 1000 does not.
    if (c * pd > (c + pd) * nt) return RawPermRoute::Dual;
  }
  // The same kind of test with twice as many columns, 2 c1. It also needs at least two folds, no
  // more folds than rows, and at least three rows in every training half.
  if (!s.keep && s.k == 2 && !s.weighted && s.n_folds >= 2 && s.n_folds <= s.n && s.n_min_train >= 3 && nt_ok) {
    const double c2 = static_cast<double>(sat_mul(2, c1));
    if (c2 * pd > (pd + c2) * nt) return RawPermRoute::Nspace;
  }
  // Anything not sent to the dual or nspace route falls through to the choice between gram_p and
  // primal.
  return gram_p_or_primal(s.n_max_train, s.p, s.n_perm, s.k, s.keep);
}

namespace {

// Every column of a fold by one per-column function, as one ordered parallel
// map: contributions in column order.
template <class ColumnFn>
std::vector<Result<cv_fold::FoldContribution>> each_fold_column(const FoldRun& run, ColumnFn&& contribution) {
  // Each column is rebuilt inside its own unit, so only the columns in flight are held at once.
  return resample::ordered_map(run.columns.count(), [&](std::size_t j) -> Result<cv_fold::FoldContribution> {
    const VectorXd col = run.columns.column(j);
    return contribution(as_view(col));
  });
}

// Bytes a column in flight holds on a fold of n_train training rows: a fit,
// the column, its training and validation targets (and a group's copy of the
// training targets), the fitted targets, the fit's scores and the
// predictions.
std::uint64_t fold_column_bytes(std::uint64_t n, std::uint64_t n_train, std::uint64_t p, std::uint64_t k) {
  // pls1_fit_bytes plus 8 bytes for each of 3n + (k + 1) n_train doubles. For example, n = 100,
  // n_train = 80 and k = 2 give 8 · 540 = 4320 bytes beyond the fit.
  return sat_add(fit::pls1_fit_bytes(p, k), sat_mul(8, sat_add(sat_mul(3, n), sat_mul(k + 1, n_train))));
}

// The columns in groups whose fits share the fold's products, each group one
// unit of an ordered parallel map; every contribution keeps the bits of
// cv_fold_contribution.
std::vector<Result<cv_fold::FoldContribution>> primal_fold_columns(const FoldRun& run) {
  const std::size_t n_cols = run.columns.count(), n = run.data.x.rows;
  const std::size_t threads = resample::pool_threads();
  // Groups narrow when T of them would not fit the memory budget (a
  // contribution never depends on its group).
  const std::uint64_t column = fold_column_bytes(n, run.fold.train.size(), run.data.x.cols, run.data.k);
  // The group width is chosen from how many column groups fit the budget when all threads run one
  // at once. The bits of each contribution do not depend on the width.
  const std::size_t width =
      fit::fit_group_size(n_cols, threads, resample::units_at_once(fit::kFitGroup, sat_mul(threads, column)));
  return resample::ordered_map_groups(n_cols, width, [&](std::size_t first, std::size_t len) {
    // The group's columns are copied into one n × len matrix, so a single cv_fold_contributions
    // call can share the fold's products across them.
    MatrixXd block(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(len));
    for (std::size_t i = 0; i < len; ++i) block.col(static_cast<Eigen::Index>(i)) = run.columns.column(first + i);
    return cv_fold::cv_fold_contributions(run.fold, MatView::of(block), run.data.k, run.data.keep);
  });
}

// The state borrows or copies the fold's blocks; the fold outlives it.
std::vector<Result<cv_fold::FoldContribution>> nspace_fold_columns(const FoldRun& run) {
  // The nspace state is built once per fold and shared read-only by every column unit.
  const dual_route::multi_k::NspaceFold nf(run.fold, linalg::Par::Parallel);
  return each_fold_column(run, [&](VecView col) {
    return dual_route::multi_k::fold_column_nspace(run.fold, nf, col, run.data.k);
  });
}

std::vector<Result<cv_fold::FoldContribution>> gram_p_fold_columns(const FoldRun& run) {
  // The Gram block of the fold's fitted matrix is likewise built once per fold and reused for
  // every column.
  const gram_p::GramPBlock gram(MatView::of(run.fold.fitted()), linalg::Par::Parallel, true);
  return each_fold_column(run, [&](VecView col) {
    return cv_fold::raw_perm_unit(gram, run.fold, col, run.data.k, run.data.keep);
  });
}

}  // namespace

FoldColumns fold_columns(RawPermRoute route) {
  // The Dual route also maps to an entry here, but both callers assert that it never reaches this
  // function.
  return RefitRoutes<FoldColumns>{primal_fold_columns, nspace_fold_columns, gram_p_fold_columns}.of(route);
}

FoldResult pooled_cv_r2_columns(FoldColumns columns_of, const MethodData& data,
                                std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns,
                                std::size_t a) {
  // Preparing fold a can fail; that error is returned as the fold's result instead of a
  // contribution list.
  ZARNET_TRY(const cv_fold::CvFold fold, cv_fold::prepare_cv_fold(data.x, folds, data.weights, a));
  return columns_of(FoldRun{data, fold, columns});
}

FoldResult pooled_cv_r2_columns(RawPermRoute route, const MethodData& data,
                                std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns,
                                std::size_t a) {
  ZARNET_ASSERT(route != RawPermRoute::Dual, "pooled_cv_r2_columns: the dual route has its own fold pass");
  return pooled_cv_r2_columns(fold_columns(route), data, folds, columns, a);
}

RawPermDraws raw_perm_draws(std::size_t n, std::size_t n_folds, std::size_t n_perm, rng::Rng& g) {
  // The shuffle is drawn before the seeds, so the folds and the permutation seeds come from one
  // stream in a fixed order. Swapping the two draws would change every result.
  const std::vector<std::size_t> shuffled = rng::permutation(n, g);
  RawPermDraws out;
  out.folds = linalg::fold_split(shuffled, n_folds);
  out.seeds = rng::child_seeds(g, n_perm);
  return out;
}

Result<PooledCvR2> raw_perm_refit(RawPermRoute route, const MethodData& data,
                                  std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns) {
  const std::uint64_t n = data.x.rows, p = data.x.cols;
  std::uint64_t n_max_train = 0;
  // The largest training half belongs to the smallest fold: n minus that fold's size.
  for (const auto& f : folds) n_max_train = std::max<std::uint64_t>(n_max_train, n - f.size());
  // This sums a per-fold unit's bytes: the fold blocks, each route's extra blocks, the weighted
  // copy, the indices and the fits in flight. map_batches uses the sum to decide how many folds
  // run together.
  std::uint64_t bytes = resample::fold_blocks_bytes(n, folds, p);
  if (route == RawPermRoute::Nspace) bytes = sat_add(bytes, resample::fold_blocks_bytes(n, folds, n_max_train));
  // The gram_p route adds its p × p Gram matrix, with rows padded to a multiple of 8.
  if (route == RawPermRoute::GramP) bytes = sat_add(bytes, sat_mul(sat_mul(8, pad8(p)), p));
  if (data.weights) bytes = sat_add(bytes, sat_mul(sat_mul(8, pad8(n_max_train)), p));
  // The fold's row indices, and with weights its training weights and their
  // square roots.
  bytes = sat_add(bytes, sat_mul(8, n));
  if (data.weights) bytes = sat_add(bytes, sat_mul(16, n_max_train));
  const std::uint64_t column = fold_column_bytes(n, n_max_train, p, data.k);
  // The primal route fits a group of fit::kFitGroup columns per unit.
  const std::uint64_t in_flight = route == RawPermRoute::Primal
                                      ? sat_mul(resample::pool_threads(), fit::kFitGroup)
                                      : resample::pool_threads();
  // The fits in flight can never outnumber the columns, so a small permutation count lowers this
  // bound.
  const std::uint64_t fits = sat_mul(std::min<std::uint64_t>(in_flight, columns.count()), column);
  bytes = sat_add(bytes, fits);
  ZARNET_ASSERT(route != RawPermRoute::Dual, "raw_perm_refit: the dual route has its own fold pass");
  const FoldColumns columns_of = fold_columns(route);
  const std::vector<FoldResult> results = resample::map_batches(
      folds.size(), bytes, [&](std::size_t a) { return pooled_cv_r2_columns(columns_of, data, folds, columns, a); });
  return pool_cv_r2(results, columns.count());
}

Result<PooledCvR2> raw_perm_dual(const MethodData& data, std::span<const std::vector<std::size_t>> folds,
                                 const resample::Columns& columns) {
  const std::size_t n = data.x.rows, n_cols = columns.count();
  // The dual pass needs every column at once: an n × (n_perm + 1) matrix.
  MatrixXd y(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n_cols));
  // Each column is rebuilt from its own seed and written in place, so the
  // matrix is the same on any schedule and is held once.
  resample::for_each_unit(n_cols, [&](std::size_t j) { y.col(static_cast<Eigen::Index>(j)) = columns.column(j); });
  dual_route::CvGrid grid = dual_route::pls1_cv_r2_columns(data.x, MatView::of(y), folds);
  std::vector<FoldResult> results;
  results.reserve(grid.size());
  // Each grid row becomes one fold's result, so pooling is the same as on the refit routes.
  for (auto& row : grid) results.emplace_back(std::move(row));
  return pool_cv_r2(results, n_cols);
}

Result<MethodResult> run_raw_perm(const MethodData& data, std::uint64_t n_perm, std::uint64_t n_folds, rng::Rng& g) {
  const std::size_t n = data.x.rows;
  const RawPermDraws d =
      raw_perm_draws(n, static_cast<std::size_t>(n_folds), static_cast<std::size_t>(n_perm), g);
  // These bounds feed the route choice: nt_ok takes the largest training half, and the nspace test
  // needs the smallest.
  std::uint64_t n_max_train = 0, n_min_train = n;
  for (const auto& f : d.folds) {
    n_max_train = std::max<std::uint64_t>(n_max_train, n - f.size());
    n_min_train = std::min<std::uint64_t>(n_min_train, n - f.size());
  }
  const RawPermShape shape{n,    data.x.cols, n_perm,      data.k,     data.keep, data.weights.has_value(),
                           n_folds, n_max_train, n_min_train};
  const RawPermRoute route = raw_perm_route(shape);
  const resample::Columns columns{data.y, d.seeds};
  ZARNET_TRY(const PooledCvR2 pooled, route == RawPermRoute::Dual ? raw_perm_dual(data, d.folds, columns)
                                                                  : raw_perm_refit(route, data, d.folds, columns));
  MethodResult out;
  out.pvalue = pooled.pvalue;
  out.statistic = pooled.statistic;
  return out;
}

Result<PooledCvR2> pool_cv_r2(std::span<const FoldResult> folds, std::size_t n_cols) {
  ZARNET_ASSERT(n_cols >= 1, "pool_cv_r2: no columns");
  // The sums start at -0.0, the exact additive identity, so the first fold's terms pass through
  // bit for bit, even a -0.0.
  std::vector<double> sse(n_cols, -0.0), sst(n_cols, -0.0);
  std::vector<bool> failed(n_cols, false);
  for (const FoldResult& fold : folds) {
    // A fold-level error, such as a failed fold preparation, ends the whole test.
    if (!fold) return Err(fold.error());
    ZARNET_ASSERT(fold->size() == n_cols, "pool_cv_r2: a fold has " + std::to_string(fold->size()) +
                                              " columns, expected " + std::to_string(n_cols));
    for (std::size_t j = 0; j < n_cols; ++j) {
      // Once a permutation column fails in one fold, its later folds are skipped and its R²
      // becomes NaN.
      if (failed[j]) continue;
      const Result<cv_fold::FoldContribution>& c = (*fold)[j];
      if (c) {
        sse[j] += c->sse;
        sst[j] += c->sst;
      } else if (j == 0) {
        return Err(c.error());
      } else {
        failed[j] = true;
      }
    }
  }
  PooledCvR2 out;
  out.r2.resize(n_cols);
  std::uint64_t n_failed = 0;
  for (std::size_t j = 0; j < n_cols; ++j) {
    double r;
    if (failed[j]) {
      r = std::numeric_limits<double>::quiet_NaN();
    } else {
      // With no pooled spread (sst ≤ 0), R² is defined as 0 rather than dividing.
      r = sst[j] > 0.0 ? 1.0 - sse[j] / sst[j] : 0.0;
    }
    out.r2[j] = r;
    // Only permutation columns are counted as failed. A NaN from NaN sums counts as a failure too.
    if (j > 0 && std::isnan(r)) ++n_failed;
  }
  const std::uint64_t n_perm = n_cols - 1;
  // The test fails when more than half of the permutations failed. For example, with 99
  // permutations, 50 failures give 100 > 99 and an error, while 49 give 98 and the test goes on.
  if (2 * n_failed > n_perm) return Err(ZarnetError::perm_null_degenerate(n_failed, n_perm));
  out.statistic = out.r2[0];
  // The observed R² is compared with the permutation R² values, skipping column 0.
  out.pvalue = resample_stats::perm_pvalue(out.statistic, std::span<const double>(out.r2).subspan(1), true);
  return out;
}

}  // namespace zarnet::signal_test
