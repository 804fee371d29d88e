/*
 * Cross-validated scoring of PLS1 and sparse PLS1 candidates. prep_fold builds each fold's data
 * from one shuffled split: training and validation rows, column moments from the training rows
 * only, standardized y, and row multipliers. KSearchEvaluator fits k components once per fold and
 * scores every candidate from that one fit, because sweep_coefs turns the fit into one coefficient
 * vector per component count. It takes the implicit route, centring the full X on the fly, when
 * the fold's mean-to-scale ratio allows; otherwise it fits explicit standardized copies. select_cv
 * caps the fold count and k and hands the evaluator to cv_select; the detail helpers shape grid
 * rows and turn the grid into a selection.
 */
#include "find_k/cv_scoring.h"

#include <cmath>
#include <limits>
#include <string>

#include "format.h"
#include "implicit_x.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::find_k {

using linalg::Par;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Products of more multiply-adds than this use the pool (fixed partition, so
// the bits stay the same).
constexpr std::uint64_t kParallelWork = 999999;
// Bytes of X gathered per prediction chunk.
constexpr std::size_t kPredictChunkBytes = 2097152;

// Work strictly above 999999 goes parallel: 1000 x 1000 = 1000000 is Parallel, while 999 x 1001 =
// 999999 stays Sequential.
Par par_above(std::uint64_t work) { return work > kParallelWork ? Par::Parallel : Par::Sequential; }

}  // namespace

// The chunk holds 2097152 / 8 = 262144 doubles, cut to a multiple of 8 rows. For p = 1000 that is
// 262, then 256 rows; for p = 100000 it is 2, then 0, raised to the floor of 8. A p of 0 is
// treated as 1.
std::size_t predict_chunk_rows(std::size_t p) {
  // floor(bytes / (8 p)) == floor((bytes / 8) / p), without overflowing 8 p.
  const std::size_t rows = kPredictChunkBytes / 8 / std::max<std::size_t>(p, 1) / 8 * 8;
  return std::max<std::size_t>(8, rows);
}

// Sums the bytes one fold holds while in flight. It counts per-component and fixed p-length
// buffers, the gathered chunk of X rows, the chunk's predictions, and k + 5 n-length vectors. It
// also counts k predictions per validation row, plus one n-length vector when weighted.
std::uint64_t cv_fold_bytes(const CvFoldShape& s) {
  const std::uint64_t pp = pad8(s.p);
  const std::uint64_t r = predict_chunk_rows(static_cast<std::size_t>(std::min<std::uint64_t>(s.p, kU64Max)));
  // The chunk never needs more rows than the validation fold has.
  const std::uint64_t chunk = pad8(std::min(s.m, r));
  std::uint64_t total = sat_mul(sat_mul(40, pp), s.k);
  total = sat_add(total, sat_mul(32, pp));
  total = sat_add(total, sat_mul(sat_mul(8, pp), sat_add(s.k, 2)));
  total = sat_add(total, sat_mul(sat_mul(8, s.p), chunk));
  total = sat_add(total, sat_mul(sat_mul(8, s.k), chunk));
  // The n-length state lives for the whole task, so every fold in flight
  // holds it at once.
  total = sat_add(total, sat_mul(sat_mul(8, s.n), sat_add(s.k, 5)));
  total = sat_add(total, sat_mul(sat_mul(8, s.k), s.m));
  if (s.weighted) total = sat_add(total, sat_mul(8, s.n));
  return total;
}

// `capped` is max(2, min(requested, n - 2)), so only n <= 2 fails. For n = 2, capped = 2 and 2 < 2
// is false, giving the error. For n = 3, capped = 2 < 3 and the check passes.
Result<void> reject_cv_leave_one_out(std::uint64_t n, std::uint64_t requested, std::uint64_t capped) {
  if (capped < n) return {};
  return Err(ZarnetError::invalid_argument(
      "cross-validation needs n >= 3 (got n=" + fmt::num(n) + "): the fold count (requested " + fmt::num(requested) +
      ", capped at max(2, n - 2) = " + fmt::num(capped) +
      ") would make every validation fold a single row (leave-one-out)"));
}

// ---------------------------------------------------------------------------
// FoldData.

double FoldData::ss_tot() const {
  // Total sum of squares of the standardized validation y about its mean, weighted when the fold
  // has weights. The sums start at -0.0, the exact additive identity, so an empty fold returns
  // -0.0 and r2 then scores it 0.
  const Eigen::Index m = y_val.size();
  const double md = static_cast<double>(m);
  double sum = -0.0;
  double ss = -0.0;
  if (w_val) {
    const VectorXd& w = *w_val;
    for (Eigen::Index i = 0; i < m; ++i) sum += w[i] * y_val[i];
    const double mean = sum / md;
    for (Eigen::Index i = 0; i < m; ++i) {
      const double d = y_val[i] - mean;
      ss += w[i] * (d * d);
    }
    return ss;
  }
  for (Eigen::Index i = 0; i < m; ++i) sum += y_val[i];
  const double mean = sum / md;
  for (Eigen::Index i = 0; i < m; ++i) {
    const double d = y_val[i] - mean;
    ss += d * d;
  }
  return ss;
}

// A validation y with no spread, or a NaN total, scores 0 rather than dividing. Example: SSE 2
// over SS 8 gives 0.75.
double FoldData::r2(VecView pred, double ss_tot) const {
  const Eigen::Index m = y_val.size();
  ZARNET_ASSERT(pred.size() == static_cast<std::size_t>(m), "FoldData::r2: one prediction per validation row");
  if (!(ss_tot > 0.0)) return 0.0;
  double sse = -0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    const double d = pred[static_cast<std::size_t>(i)] - y_val[i];
    sse += w_val ? (*w_val)[i] * (d * d) : d * d;
  }
  return 1.0 - sse / ss_tot;
}

// Folds the fold's standardization into the coefficients. (x_j - mean_j) / scale_j * c_j summed
// over j equals x . b - offset, with b_j = c_j / scale_j and offset = mean . b. So validation rows
// are read straight from the raw X, a chunk at a time, with one product per chunk for all J
// coefficient vectors.
std::vector<VectorXd> FoldData::predict_in_place(const MatView& x, std::span<const VectorXd> coefs, Par par) const {
  const std::size_t p = x.cols, m = val_rows.size(), J = coefs.size();
  std::vector<VectorXd> preds(J, VectorXd(static_cast<Eigen::Index>(m)));
  if (J == 0) return preds;
  MatrixXd b(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(J));
  VectorXd offset(static_cast<Eigen::Index>(J));
  for (std::size_t k = 0; k < J; ++k) {
    ZARNET_ASSERT(static_cast<std::size_t>(coefs[k].size()) == p, "predict_in_place: a coefficient vector of another width");
    const auto kk = static_cast<Eigen::Index>(k);
    double o = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      b(jj, kk) = coefs[k][jj] / x_scale[jj];
      o += x_mean[jj] * b(jj, kk);
    }
    offset[kk] = o;
  }
  const std::size_t chunk = predict_chunk_rows(p);
  const MatView bv = MatView::of(b);
  for (std::size_t start = 0; start < m; start += chunk) {
    const std::size_t len = std::min(chunk, m - start);
    const MatrixXd rows = linalg::row_subset(x, linalg::RowIdx(val_rows).subspan(start, len));
    const MatrixXd prod = linalg::mat_mul(MatView::of(rows), bv, par);
    for (std::size_t k = 0; k < J; ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      for (std::size_t i = 0; i < len; ++i) {
        preds[k][static_cast<Eigen::Index>(start + i)] = prod(static_cast<Eigen::Index>(i), kk) - offset[kk];
      }
    }
  }
  return preds;
}

// The standardized training and validation blocks are built on the first call and cached in
// `blocks`, so later calls on this fold reuse them. Validation rows are standardized with the
// training means and scales. The result has one prediction per extracted component, k_used of
// them, which can be fewer than k.
Result<std::vector<VectorXd>> FoldData::fit_predict_on_copy(const MatView& x, std::uint64_t k,
                                                            std::optional<std::uint64_t> keep) {
  if (!blocks) {
    linalg::StandardizedFro train = linalg::standardize_rows_fro(x, train_rows, opt_view(w_train), std::nullopt);
    MatrixXd val = linalg::standardize_apply_rows(x, val_rows, as_view(train.means), as_view(train.scales),
                                                  std::nullopt);
    blocks = FoldBlocks{std::move(train.values), train.fro, std::move(val)};
  }
  fit::FitOpts opts;
  opts.keep = keep;
  opts.pre_standardized = true;
  opts.strict = false;
  opts.force_sequential = false;
  ZARNET_TRY(fit::Pls1Model model,
             fit::pls1_fit_impl(MatView::of(blocks->train), as_view(y_train), k, opt_view(w_train), opts));
  const std::vector<VectorXd> coefs = sweep_coefs(model.W, model.P, model.Q, model.k_used);
  std::vector<VectorXd> preds;
  preds.reserve(coefs.size());
  const MatView val = MatView::of(blocks->val);
  for (const VectorXd& c : coefs) preds.push_back(linalg::mat_vec(val, as_view(c), Par::Sequential));
  return preds;
}

// ---------------------------------------------------------------------------
// Fold preparation and the coefficient sweep.

Result<FoldData> prep_fold(const CvData& data, std::span<const std::vector<std::size_t>> folds, std::size_t v) {
  // Training rows are the other folds' rows in fold order, and validation rows are fold v. Weights
  // are re-sliced separately for each side.
  ZARNET_ASSERT(v < folds.size(), "prep_fold: fold index out of range");
  const MatView& x = data.x;
  const std::size_t n = x.rows, p = x.cols;
  FoldData fd;
  for (std::size_t u = 0; u < folds.size(); ++u) {
    if (u != v) fd.train_rows.insert(fd.train_rows.end(), folds[u].begin(), folds[u].end());
  }
  fd.val_rows = folds[v];
  const std::size_t n_train = fd.train_rows.size(), m = fd.val_rows.size();

  const VectorXd y_tr = linalg::col_row_subset(data.y, fd.train_rows);
  const VectorXd y_va = linalg::col_row_subset(data.y, fd.val_rows);
  if (data.weights) {
    fd.w_train = linalg::renormalized_slice_weights(*data.weights, fd.train_rows);
    fd.w_val = linalg::renormalized_slice_weights(*data.weights, fd.val_rows);
  }
  const std::optional<VecView> w_train = opt_view(fd.w_train);

  // Moments come from the training rows only, so nothing of the validation fold leaks into the
  // standardization.
  linalg::FitX fx = linalg::fit_x_moments(x, linalg::RowIdx(fd.train_rows), w_train, par_above(sat_mul(n_train, p)));
  fd.x_mean = std::move(fx.means);
  fd.x_scale = std::move(fx.scales);
  fd.x_fro = fx.fro;
  double ratio = 0.0;
  // mean_scale_ratio is the largest |mean| / scale over the columns. For example, a mean of 5 with
  // a scale of 0.5 gives 10. It decides whether the implicit route may run.
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    const double q = std::fabs(fd.x_mean[jj]) / fd.x_scale[jj];
    if (q > ratio) ratio = q;  // a NaN quotient is skipped
  }
  fd.mean_scale_ratio = ratio;

  // Validation y is mapped with the training mean and scale, so it is scored in the same units the
  // model was fitted in.
  linalg::StandardizedColumn ys = linalg::standardize1_weighted(as_view(y_tr), w_train);
  fd.y_train = std::move(ys.values);
  fd.y_mean = ys.mean;
  fd.y_scale = ys.scale;
  fd.y_val.resize(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    fd.y_val[ii] = (y_va[ii] - fd.y_mean) / fd.y_scale;
  }

  // The multipliers are square roots of the normalized training weights, or 1 without weights.
  // They are spread into n-length vectors by original row index, and rows outside the training set
  // stay 0. The implicit fit reads the full X with these vectors as its row scale and weighted y.
  ZARNET_TRY(fit::NormalizedFitWeights nw, fit::validate_and_normalize_weights(w_train, n_train));
  std::optional<VectorXd> mult;
  if (nw.weights) mult = linalg::sqrt_col(as_view(*nw.weights));
  fd.row_mult = VectorXd::Zero(static_cast<Eigen::Index>(n));
  fd.y_weighted = VectorXd::Zero(static_cast<Eigen::Index>(n));
  for (std::size_t a = 0; a < n_train; ++a) {
    const auto aa = static_cast<Eigen::Index>(a);
    const auto row = static_cast<Eigen::Index>(fd.train_rows[a]);
    const double r = mult ? (*mult)[aa] : 1.0;
    fd.row_mult[row] = r;
    fd.y_weighted[row] = r * fd.y_train[aa];
  }
  return fd;
}

// Coefficients for each component count 1..k_used, taken from the one fit. k_used = 0 gives an
// empty list.
std::vector<VectorXd> sweep_coefs(const MatrixXd& W, const MatrixXd& P, const VectorXd& Q, std::uint64_t k_used) {
  std::vector<VectorXd> out;
  out.reserve(static_cast<std::size_t>(k_used));
  for (std::uint64_t a = 1; a <= k_used; ++a) {
    out.push_back(fit::pls1_coef_at_k(W, P, Q, static_cast<std::size_t>(a), Par::Sequential));
  }
  return out;
}

// Returns nullopt in three cases: the ratio is above the limit or NaN, the implicit fit declines,
// or any coefficient is non-finite. The evaluator then reports the fold's cells as pending.
std::optional<fit::PreparedFit> implicit_fold_fit(const FoldData& fd, const MatView& x, std::uint64_t k,
                                                  std::optional<std::uint64_t> keep) {
  // Above the ratio limit (or at a NaN ratio) centring on the fly may cancel
  // away the fold's signal: the explicit route decides.
  if (!(fd.mean_scale_ratio <= tol::kRawRatioMax)) return std::nullopt;
  fit::ImplicitFitInputs in;
  in.x = x;
  in.y = as_view(fd.y_weighted);
  in.means = as_view(fd.x_mean);
  in.scales = as_view(fd.x_scale);
  in.x_fro = fd.x_fro;
  in.ratio = fd.mean_scale_ratio;
  in.row_scale = as_view(fd.row_mult);
  in.n = fd.train_rows.size();  // the rows in use set the rounding floor
  in.k = k;
  in.keep = keep;
  in.force_sequential = false;
  std::optional<fit::PreparedFit> fit = fit::pls1_fit_implicit(std::move(in));
  if (fit && !all_finite(fit->coef)) return std::nullopt;
  return fit;
}

// ---------------------------------------------------------------------------
// The k-search evaluator and select_cv.

FoldScores KSearchEvaluator::operator()(FoldData& fd, bool explicit_route, std::span<const std::size_t> positions) const {
  fd.explicit_route = explicit_route;
  ZARNET_TRY_VOID(fit::check_fit_y_and_k(x.cols, as_view(fd.y_train), k, keep));
  std::vector<VectorXd> preds;
  if (!explicit_route) {
    // One empty cell per position marks the fold as unanswered by the implicit route.
    const std::vector<CellScore> pending(positions.size());
    std::optional<fit::PreparedFit> fit = implicit_fold_fit(fd, x, k, keep);
    if (!fit) return pending;
    const std::vector<VectorXd> coefs = sweep_coefs(*fit);
    // Parallel when n * p * k exceeds the work limit.
    preds = fd.predict_in_place(x, coefs, par_above(sat_mul(sat_mul(x.rows, x.cols), k)));
    for (const VectorXd& pr : preds) {
      // A single non-finite prediction makes the whole fold pending, not just that column.
      if (!all_finite(pr)) return pending;
    }
  } else {
    ZARNET_TRY(preds, fd.fit_predict_on_copy(x, k, keep));
  }
  const double ss = fd.ss_tot();
  std::vector<CellScore> out;
  out.reserve(positions.size());
  for (std::size_t pos : positions) {
    // Positions past the extracted components score NaN. For example, with k = 5 and k_used = 3,
    // position 4 is NaN.
    out.emplace_back(pos < preds.size() ? fd.r2(as_view(preds[pos]), ss) : kNaN);
  }
  return out;
}

// folds = max(2, min(n_folds, n - 2)) and k = max(1, min(k_max, n - folds - 2)). Example: n = 20,
// n_folds = 10, k_max = 15 gives 10 folds and k = min(15, 8) = 8, so the candidates are 1..8 and
// each fold fits 8 components once.
Result<CvSelection> select_cv(const SelectCvArgs& args, rng::Rng& g) {
  const std::uint64_t n = args.x.rows;
  const std::uint64_t folds = std::max<std::uint64_t>(2, std::min(args.n_folds, sat_sub(n, 2)));
  ZARNET_TRY_VOID(reject_cv_leave_one_out(n, args.n_folds, folds));
  const std::uint64_t k = std::max<std::uint64_t>(1, std::min(args.k_max, sat_sub(n, sat_add(folds, 2))));
  std::vector<std::uint64_t> candidates(static_cast<std::size_t>(k));
  std::iota(candidates.begin(), candidates.end(), std::uint64_t{1});
  CvEngineArgs engine;
  engine.data = CvData{args.x, args.y, args.weights};
  engine.folds = folds;
  engine.candidates = candidates;
  engine.k_mem = k;
  engine.check_keep = args.keep;
  engine.one_se = args.one_se;
  return cv_select(engine, g, KSearchEvaluator{args.x, k, args.keep});
}

// ---------------------------------------------------------------------------
// Engine pieces.

namespace detail {

// A one-component fit on the full raw data. It reports whether any component is extracted at all.
Result<bool> check_fit_has_component(const CvData& data, std::optional<std::uint64_t> keep) {
  fit::FitOpts opts;
  opts.keep = keep;
  opts.pre_standardized = false;
  opts.strict = false;
  opts.force_sequential = false;
  ZARNET_TRY(const fit::Pls1Model model, fit::pls1_fit_impl(data.x, data.y, 1, data.weights, opts));
  return model.k_used > 0;
}

// The empty selection. With one_se, the SE map is present but empty, so the output has the same
// shape it would have with scores.
CvSelection no_component(bool one_se) {
  CvSelection out;
  if (one_se) out.cv_scores_se = ScoreMap{};
  return out;
}

// Draws one permutation of the n rows from g, then splits it into the folds. The draws advance g,
// so anything drawn from g afterwards depends on this call.
std::vector<std::vector<std::size_t>> shuffled_folds(std::size_t n, std::uint64_t folds, rng::Rng& g) {
  const std::vector<std::size_t> perm = rng::permutation(n, g);
  return linalg::fold_split(perm, static_cast<std::size_t>(folds));
}

// Adds the fold blocks to the first-pass bytes. With weights, it also adds 8 * p per row of the
// largest training set, which is n minus the smallest fold.
std::uint64_t refill_bytes(std::uint64_t first_pass, const CvData& data,
                           std::span<const std::vector<std::size_t>> folds) {
  const std::uint64_t n = data.x.rows, p = data.x.cols;
  std::uint64_t bytes = sat_add(first_pass, resample::fold_blocks_bytes(n, folds, p));
  if (data.weights && !folds.empty()) {
    std::size_t smallest = folds.front().size();
    for (const auto& f : folds) smallest = std::min(smallest, f.size());
    bytes = sat_add(bytes, sat_mul(sat_mul(8, p), pad8(sat_sub(n, smallest))));
  }
  return bytes;
}

// An evaluator error becomes a one-cell row that carries the error. Otherwise scored cells become
// values and pending cells become nullopt.
std::vector<GridCell> first_pass_row(FoldScores scores, std::size_t cells) {
  std::vector<GridCell> row;
  if (!scores) {
    row.emplace_back(tl::unexpected<ZarnetError>(std::move(scores).error()));
    return row;
  }
  ZARNET_ASSERT(scores->size() == cells, "cv_select: the fold evaluator returns one cell per requested position");
  row.reserve(cells);
  for (const CellScore& c : *scores) {
    if (c) {
      row.emplace_back(Result<double>(*c));
    } else {
      row.emplace_back(std::nullopt);
    }
  }
  return row;
}

// An error takes the first cell, and NaN fills the rest so the row keeps its width.
std::vector<Result<double>> refill_row(FoldScores scores, std::size_t cells) {
  std::vector<Result<double>> out;
  out.reserve(cells);
  if (!scores) {
    out.emplace_back(tl::unexpected<ZarnetError>(std::move(scores).error()));
    while (out.size() < cells) out.emplace_back(kNaN);
    return out;
  }
  ZARNET_ASSERT(scores->size() == cells, "cv_select: the fold evaluator returns one cell per requested position");
  for (const CellScore& c : *scores) {
    ZARNET_ASSERT(c.has_value(), "a fit on the blocks always predicts");
    out.emplace_back(*c);
  }
  return out;
}

// The first error in row order, then cell order, is returned. Otherwise the per-fold scores go to
// aggregate_and_pick. The SE map is filled only with one_se.
Result<CvSelection> finish(std::vector<std::vector<Result<double>>> grid, std::span<const std::uint64_t> candidates,
                           bool one_se) {
  std::vector<std::vector<double>> scores;
  scores.reserve(grid.size());
  for (auto& row : grid) {
    std::vector<double> values;
    values.reserve(row.size());
    for (auto& cell : row) {
      if (!cell) return tl::unexpected<ZarnetError>(std::move(cell).error());
      values.push_back(*cell);
    }
    scores.push_back(std::move(values));
  }
  Aggregate agg = aggregate_and_pick(scores, candidates, one_se);
  CvSelection out;
  out.k_star = agg.selected;
  out.cv_scores = std::move(agg.means);
  if (one_se) out.cv_scores_se = std::move(agg.std_errors);
  return out;
}

}  // namespace detail

}  // namespace zarnet::find_k
