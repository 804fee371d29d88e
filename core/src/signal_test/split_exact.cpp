/*
 * Runs the split permutation test of a PLS1 fit. run_split_perm draws the splits, then n_perm
 * child seeds that define the response columns. split_perm_zbars prepares each split's training
 * and test blocks and scores every column by the test-set correlation of its fit, using the route
 * that split_exact_refit_route chose once: grouped or per-column primal refits, a shared Gram
 * block, or the n-space kernel with primal refits of the columns it leaves pending. Correlations
 * become Fisher z per split and are combined into one zbar per column. Column 0 is compared
 * against the permuted columns for the p-value.
 */
#include "signal_test/split_exact.h"

#include <algorithm>
#include <cmath>

#include "base.h"
#include "correlation.h"
#include "dual_route.h"
#include "fit.h"
#include "fit_cols.h"
#include "kernels/dense_mv.h"
#include "resample_stats.h"
#include "signal_test/split_refit.h"

namespace zarnet::signal_test {

// Index 0 is the observed column and the rest are permuted. The statistic is tanh of the observed
// zbar, which maps it back to the correlation scale. An empty span panics.
MethodResult split_exact_from_zbars(std::span<const double> zbars) {
  ZARNET_ASSERT(!zbars.empty(), "split_exact_from_zbars: no observed column");
  MethodResult out;
  out.pvalue = resample_stats::perm_pvalue(zbars[0], zbars.subspan(1));
  out.statistic = std::tanh(zbars[0]);
  return out;
}

// Nspace requires, among other things, c2 p > (p + c2) n_train with c2 = 2 (n_perm + 1). Example:
// n_perm = 99 gives c2 = 200; n_train = 100 and p = 1000 give 200000 > 120000, so the route is
// Nspace. With n_train = 500 the right side grows to 600000 and the choice falls through to
// gram_p_or_primal.
SplitExactRoute split_exact_refit_route(std::uint64_t n, std::uint64_t p, std::uint64_t n_perm, std::uint64_t k,
                                        std::optional<std::uint64_t> keep, bool weighted) noexcept {
  if (k == 1 && !keep) return SplitExactRoute::NoRefit;
  const std::uint64_t n_train = split_train_size(n, k);
  const double pd = static_cast<double>(p), nt = static_cast<double>(n_train);
  const std::uint64_t cols = sat_add(n_perm, 1);
  if (!keep && !weighted && k == 2 && n_train >= 3 && n_train <= 4000) {
    const double c2 = static_cast<double>(sat_mul(2, cols));
    if (c2 * pd > (pd + c2) * nt) return SplitExactRoute::Nspace;
  }
  return gram_p_or_primal(n_train, p, n_perm, k, keep);
}

// The route is GramP only when keep lies in 1..p, k is in 1..3 and at most p (k = 3 also needs
// n_train <= 3000 p), p <= 4000, the cost test holds and the work reaches 1e8. Example with k = 1
// and n_perm = 99 (t = 100), n_train = 1000: p = 400 passes 200000 > 184000 with work 1.2e8,
// giving GramP; p = 200 passes but its work of 6e7 gives Primal.
SplitExactRoute gram_p_or_primal(std::uint64_t n_train, std::uint64_t p, std::uint64_t n_perm, std::uint64_t k,
                                 std::optional<std::uint64_t> keep) noexcept {
  const double pd = static_cast<double>(p), nt = static_cast<double>(n_train);
  const std::uint64_t cols = sat_add(n_perm, 1);
  const bool keep_ok = !keep || (*keep >= 1 && *keep <= p);
  const bool k_ok = k >= 1 && k <= p && k <= 3 && (k != 3 || n_train <= sat_mul(3000, p));
  if (keep_ok && k_ok && p <= 4000) {
    const double t = static_cast<double>(k) * static_cast<double>(cols);
    if (2.0 * t * nt > (1.3 * t + 0.33 * nt) * pd) {
      const double work = (2.0 * static_cast<double>(k) + 1.0) * static_cast<double>(cols) * nt * pd;
      return work >= 1e8 ? SplitExactRoute::GramP : SplitExactRoute::Primal;
    }
  }
  return SplitExactRoute::Primal;
}

namespace {

// Columns of a split at once when the fits are small, else one per thread.
std::size_t wave_width(std::size_t n_units, std::size_t n_train, std::uint64_t p, std::uint64_t k) {
  // Example: n_train = 500, p = 1000, k = 2 gives 1e6, which is not below the bound, so each wave
  // holds pool_threads() columns.
  return sat_mul(sat_mul(n_train, p), k) < 1000000 ? n_units : resample::pool_threads();
}

// Columns per call of the n-space kernel; the last chunk takes the remainder, so 100 columns make
// 7 chunks, the last of 4.
constexpr std::size_t kNspaceChunk = 16;

// Every column of a split by one per-column fit, in waves: r in column order.
template <class ColumnR>
std::vector<double> columns_in_waves(const SplitRun& run, ColumnR&& column_r) {
  const std::size_t n_cols = run.columns.count();
  const std::size_t n_train = run.split.train.size();
  const std::uint64_t p = run.data.x.cols, k = run.data.k;
  return resample::map_waves(n_cols, wave_width(n_cols, n_train, p, k), [&](std::size_t j) {
    const VectorXd col = run.columns.column(j);
    return column_r(splits::VecResponse{as_view(col)});
  });
}

// Whether the primal route fits a split's columns in groups: the fits would
// run sequentially (all columns in one wave) and share their products.
// Bytes a primal column holds while in flight: its fit, the column, its
// training and test targets (and a group's copy of the training targets),
// the fit's scores and the predictions.
std::uint64_t primal_column_bytes(std::uint64_t n, std::uint64_t n_train, std::uint64_t n_test, std::uint64_t p,
                                  std::uint64_t k) {
  // Example: n = 1000, n_train = n_test = 500, k = 2 gives fit bytes plus 8 (1000 + 5 * 500 + 500)
  // = 32000.
  return sat_add(fit::pls1_fit_bytes(p, k), sat_mul(8, sat_add(sat_add(n, sat_mul(k + 3, n_train)), n_test)));
}

// A single column never goes through groups; it takes the per-column path of columns_in_waves.
bool primal_in_groups(const SplitRun& run) {
  const std::uint64_t n_train = run.split.train.size(), p = run.data.x.cols;
  return run.columns.count() > 1 && !linalg::is_parallel(fit::fit_par(false, n_train, p, run.data.k)) &&
         fit::prepared_cols_shared(MatView::of(run.prepared.x_train));
}

// split_column_r of the columns [first, first + m) with their fits advanced
// together and their test predictions formed in one pass over the test
// block: the same checks, fits, products and correlation per column.
std::vector<double> primal_group_r(const SplitRun& run, std::size_t first, std::size_t m) {
  const splits::PreparedSplit& prep = run.prepared;
  const SplitIdx& split = run.split;
  const std::size_t n_train = split.train.size(), n_test = split.test.size();
  const auto p = static_cast<std::size_t>(prep.x_train.cols());
  std::vector<VectorXd> cols;
  cols.reserve(m);
  for (std::size_t j = 0; j < m; ++j) cols.push_back(run.columns.column(first + j));
  // Training targets of the columns that pass the fit's checks; the others
  // score 0.
  MatrixXd targets(static_cast<Eigen::Index>(n_train), static_cast<Eigen::Index>(m));
  std::vector<std::size_t> fitted;
  // Columns that fail check_fit_y_and_k keep r = 0. fitted maps packed target column q back to its
  // column index, so only the first nf columns of targets are filled.
  for (std::size_t j = 0; j < m; ++j) {
    const VectorXd t = splits::split_train_target(prep.w_train, split.train, splits::VecResponse{as_view(cols[j])});
    if (!fit::check_fit_y_and_k(p, as_view(t), run.data.k, run.data.keep)) continue;
    targets.col(static_cast<Eigen::Index>(fitted.size())) = t;
    fitted.push_back(j);
  }
  std::vector<double> r(m, 0.0);
  // No fit runs when every column failed its checks.
  if (fitted.empty()) return r;
  const std::size_t nf = fitted.size();
  // The fits see only the nf filled columns of targets, as a column-major view of its first nf
  // columns.
  const std::vector<fit::PreparedFit> fits =
      fit::pls1_fit_prepared_cols(MatView::of(prep.x_train), MatView::col_major(targets.data(), n_train, nf),
                                  run.data.k, run.data.keep, prep.x_train_fro, false);
  MatrixXd coef(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(nf));
  for (std::size_t q = 0; q < nf; ++q) coef.col(static_cast<Eigen::Index>(q)) = fits[q].coef;
  // The predictions with the bits of mat_vec(x_test, coef): its streamed
  // kernel, one pass for every column, where mat_vec streams the test block.
  MatrixXd yhat(static_cast<Eigen::Index>(n_test), static_cast<Eigen::Index>(nf));
  const MatView xt = MatView::of(prep.x_test);
  // Both branches give each column the bits mat_vec would give it. The streamed case reads the
  // test block once for all nf coefficient vectors.
  if (linalg::mat_vec_is_streamed(xt)) {
    kernels::col_major_mv_multi(xt.data, n_test, p, kernels::MultiVecs{coef.data(), p, nf}, 0, n_test,
                                kernels::MultiOut{yhat.data(), n_test});
  } else {
    for (std::size_t q = 0; q < nf; ++q)
      yhat.col(static_cast<Eigen::Index>(q)) =
          linalg::mat_vec(xt, as_view(fits[q].coef), linalg::Par::Sequential);
  }
  for (std::size_t q = 0; q < nf; ++q) {
    const std::size_t j = fitted[q];
    const VectorXd u = splits::split_test_target(prep, split.test, splits::VecResponse{as_view(cols[j])});
    // Column q of yhat starts at q * n_test because the matrix is column-major, and it is paired
    // with column fitted[q]'s own test target.
    r[j] = correlation::guarded_pearson(n_test, VecView(yhat.data() + q * n_test, n_test), as_view(u));
  }
  return r;
}

std::vector<double> primal_split_r(const SplitRun& run) {
  // The group width is capped by units_at_once so that T groups of such columns stay within the
  // memory budget.
  if (primal_in_groups(run)) {
    const std::size_t threads = resample::pool_threads();
    // Groups narrow when T of them would not fit the memory budget (a
    // column's r never depends on its group).
    const std::uint64_t column = primal_column_bytes(run.data.x.rows, run.split.train.size(),
                                                     run.split.test.size(), run.data.x.cols, run.data.k);
    const std::size_t width = fit::fit_group_size(
        run.columns.count(), threads, resample::units_at_once(fit::kFitGroup, sat_mul(threads, column)));
    return resample::ordered_map_groups(run.columns.count(), width, [&](std::size_t first, std::size_t len) {
      return primal_group_r(run, first, len);
    });
  }
  return columns_in_waves(run, [&](const splits::VecResponse& value) {
    return split_column_r(run.prepared, run.split, value, run.data.k, run.data.keep);
  });
}

std::vector<double> gram_p_split_r(const SplitRun& run) {
  // The Gram block is formed once per split in parallel and then read by every column's fit.
  const splits::SplitGram sg(run.prepared, linalg::Par::Parallel);
  return columns_in_waves(run, [&](const splits::VecResponse& value) {
    return split_column_r_gram_p(sg, run.prepared, run.split, value, run.data.k, run.data.keep);
  });
}

// The split's n-space state once, chunks of kNspaceChunk columns through the
// kernel, then the columns it left pending refitted on the primal route.
std::vector<double> nspace_split_r(const SplitRun& run) {
  const SplitIdx& split = run.split;
  const resample::Columns& columns = run.columns;
  const std::size_t n_cols = columns.count();
  const std::size_t n_train = split.train.size();
  const std::uint64_t p = run.data.x.cols, k = run.data.k;
  // The n-space state is built once per split and shared read-only by every chunk.
  const dual_route::multi_k::NspaceSplit ns(run.prepared, linalg::Par::Parallel);
  const std::size_t n_chunks = (n_cols + kNspaceChunk - 1) / kNspaceChunk;
  const auto chunks = resample::ordered_map(n_chunks, [&](std::size_t c) {
    const std::size_t first = c * kNspaceChunk, m = std::min(kNspaceChunk, n_cols - first);
    std::vector<VectorXd> cols;
    cols.reserve(m);
    for (std::size_t j = 0; j < m; ++j) cols.push_back(columns.column(first + j));
    // The kernel returns one optional r per column of the chunk; an empty entry marks a column it
    // could not settle.
    return dual_route::multi_k::split_columns_r_nspace(
        split, ns, m, [&](std::size_t j, std::size_t row) { return cols[j][static_cast<Eigen::Index>(row)]; }, k);
  });
  std::vector<std::optional<double>> got;
  got.reserve(n_cols);
  for (const auto& ch : chunks) got.insert(got.end(), ch.begin(), ch.end());
  std::vector<std::size_t> pending;
  for (std::size_t j = 0; j < n_cols; ++j)
    if (!got[j]) pending.push_back(j);
  // Pending columns are refitted without keep, which matches the route's precondition that keep is
  // absent.
  const auto refits = resample::map_waves(pending.size(), wave_width(pending.size(), n_train, p, k),
                                          [&](std::size_t q) {
                                            const VectorXd col = columns.column(pending[q]);
                                            return split_column_r(run.prepared, split,
                                                                  splits::VecResponse{as_view(col)}, k, std::nullopt);
                                          });
  for (std::size_t q = 0; q < pending.size(); ++q) got[pending[q]] = refits[q];
  std::vector<double> r;
  r.reserve(n_cols);
  // Every pending entry was filled by its refit above, so each optional holds a value here.
  for (const auto& v : got) r.push_back(*v);
  return r;
}

}  // namespace

// Nspace and GramP get their own work; any other route gets the primal one, as RefitRoutes::of
// resolves it.
SplitColumnsR split_columns_r(SplitExactRoute route) {
  return RefitRoutes<SplitColumnsR>{primal_split_r, nspace_split_r, gram_p_split_r}.of(route);
}

std::vector<double> split_zbars_columns(SplitColumnsR columns_r, const MethodData& data,
                                        std::span<const SplitIdx> splits, std::size_t i,
                                        const resample::Columns& columns) {
  const SplitIdx& split = splits[i];
  const splits::PreparedSplit prepared = splits::prepare_split(data.x, split, data.weights);
  std::vector<double> r;
  // A split whose prepared blocks are not finite scores every column 0 without fitting.
  if (!prepared.finite) {
    r.assign(columns.count(), 0.0);
  } else {
    r = columns_r(SplitRun{data, split, prepared, columns});
  }
  for (double& v : r) v = correlation::fisher_z(v);
  return r;
}

std::vector<double> split_perm_zbars(SplitExactRoute route, const MethodData& data,
                                     std::span<const SplitIdx> splits, const resample::Columns& columns) {
  const std::uint64_t p = data.x.cols;
  const std::size_t n_cols = columns.count();
  // The memory charge for one split is the route's extra state, the split's blocks at width p, and
  // the fits in flight.
  std::uint64_t extra = 0;
  if (route == SplitExactRoute::Nspace && !splits.empty()) {
    extra = splits::split_blocks_bytes(splits, splits[0].train.size());
  }
  if (route == SplitExactRoute::GramP) extra = sat_mul(sat_mul(8, pad8(p)), p);
  // When the fits of a split run one after another, the primal route fits
  // groups of up to fit::kFitGroup columns per unit.
  const std::uint64_t n_train = splits.empty() ? 0 : splits[0].train.size();
  const std::uint64_t n_test = splits.empty() ? 0 : splits[0].test.size();
  std::uint64_t column = fit::pls1_fit_bytes(p, data.k);
  std::uint64_t in_flight = resample::pool_threads();
  // Sequential primal fits run in groups of up to fit::kFitGroup columns per unit, so up to T
  // times that many columns are charged.
  if (route == SplitExactRoute::Primal) {
    column = primal_column_bytes(data.x.rows, n_train, n_test, p, data.k);
    if (!linalg::is_parallel(fit::fit_par(false, n_train, p, data.k)))
      in_flight = sat_mul(in_flight, fit::kFitGroup);
  }
  const std::uint64_t fits = sat_mul(std::min<std::uint64_t>(in_flight, n_cols), column);
  const std::uint64_t bytes = sat_add(sat_add(extra, splits::split_blocks_bytes(splits, p)), fits);
  const SplitColumnsR columns_r = split_columns_r(route);
  const auto body = [&](const SplitIdx&, std::size_t i) {
    return split_zbars_columns(columns_r, data, splits, i, columns);
  };
  // Each batch unit yields the z of every column for one split. zbars_from_rows folds these rows
  // into n_cols zbars in split order.
  const std::vector<std::vector<double>> rows = resample::map_batches(
      splits.size(), bytes, [&](std::size_t i) { return zbars_over_splits(body, splits, i); });
  return resample_stats::zbars_from_rows(n_cols, rows);
}

Result<MethodResult> run_split_perm(SplitExactRoute route, const MethodData& data, std::uint64_t n_perm,
                                    std::uint64_t n_splits, rng::Rng& g) {
  // The splits are drawn before the seeds. Swapping the two draws would give different splits and
  // columns from the same generator state.
  auto splits = splits::draw_splits(data.x.rows, data.k, n_splits, g);
  if (!splits) return Err(std::move(splits).error());
  const std::vector<std::uint64_t> seeds = rng::child_seeds(g, static_cast<std::size_t>(n_perm));
  const resample::Columns columns{data.y, seeds};
  const std::vector<double> zbars = split_perm_zbars(route, data, *splits, columns);
  return split_exact_from_zbars(zbars);
}

}  // namespace zarnet::signal_test
