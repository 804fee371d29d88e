#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base.h"
#include "block_stream.h"
#include "cv_fold.h"
#include "dual_route.h"
#include "fit.h"
#include "fit_cols.h"
#include "linalg.h"
#include "resample.h"
#include "standardize.h"
#include "stream.h"
#include "tolerances.h"

namespace zarnet::dual_route {

namespace {

using linalg::Par;

constexpr double kEps = tol::kEps;

// Training rows of fold a: the other folds' rows, in fold order (the rule of
// prepare_cv_fold).
std::vector<std::size_t> training_rows(std::span<const std::vector<std::size_t>> folds, std::size_t a) {
  std::vector<std::size_t> out;
  for (std::size_t b = 0; b < folds.size(); ++b) {
    if (b != a) out.insert(out.end(), folds[b].begin(), folds[b].end());
  }
  return out;
}

// What a fold shares read-only with its columns.
struct FoldState {
  std::vector<std::size_t> train;
  std::span<const std::size_t> val;
  MatrixXd gram;   // n_tr x n_tr
  MatrixXd cross;  // n_te x n_tr
  bool finite = true;
  // Certificate thresholds, each formed once in the order the bounds are
  // written: c1 = (p + 2 n_tr) eps F^2, c2 = (3 n_tr + 2 p) eps F^2 F^2,
  // lin = 4 max(n_tr, p) eps F.
  double c1 = 0.0;
  double c2 = 0.0;
  double lin = 0.0;
};

// K and K_te from the standardized halves, streamed in column blocks so that
// only one block of each half exists at a time. Each block is standardized on
// its own (moments are per column, so the values are those of the whole
// block) and its norm kept; F comes from the block norms.
FoldState fold_state(const MatView& x, std::span<const std::vector<std::size_t>> folds, std::size_t a) {
  FoldState s;
  s.train = training_rows(folds, a);
  s.val = folds[a];
  const std::size_t n_tr = s.train.size(), n_te = s.val.size(), p = x.cols;
  s.gram = MatrixXd::Zero(static_cast<Eigen::Index>(n_tr), static_cast<Eigen::Index>(n_tr));
  s.cross = MatrixXd::Zero(static_cast<Eigen::Index>(n_te), static_cast<Eigen::Index>(n_tr));
  block_stream::BlockStream pass;
  pass.train = s.train;
  pass.held_out = s.val;
  pass.width = stream::stream_block_width(std::max({n_tr, n_te, std::size_t{1}}));
  std::vector<double> norms;
  s.finite = block_stream::for_each_standardized_block(x, pass, [&](block_stream::StandardizedBlock& b) {
    // A non-finite block makes every cell of the fold an error; the products
    // are not needed.
    if (!all_finite(b.train.values) || !all_finite(b.held_out)) return false;
    const MatView tr_v = MatView::of(b.train.values);
    linalg::gram_acc_lower(s.gram, linalg::transpose(tr_v), Par::Parallel);
    linalg::mat_mul_acc(s.cross, MatView::of(b.held_out), linalg::transpose(tr_v), Par::Parallel);
    norms.push_back(b.train.fro);
    return true;
  });
  if (!s.finite) return s;
  linalg::finish_gram(s.gram);
  const double f = linalg::fro_from_terms(norms);
  const double f2 = f * f;
  const double b1 = static_cast<double>(sat_add(p, sat_mul(2, n_tr)));
  const double b2 = static_cast<double>(sat_add(sat_mul(3, n_tr), sat_mul(2, p)));
  s.c1 = b1 * kEps * f2;
  s.c2 = b2 * kEps * f2 * f2;
  s.lin = tol::kCertMargin * static_cast<double>(std::max(n_tr, p)) * kEps * f;
  return s;
}

// One column of one fold: a certified (SSE, SST), NonFiniteInput, or
// nothing (pending).
std::optional<CvCell> column_cell(const FoldState& s, const MatView& y, std::size_t j) {
  const std::size_t n_tr = s.train.size(), n_te = s.val.size();
  // Targets by the rule of cv_fold::cv_fold_targets (unweighted).
  VectorXd raw(static_cast<Eigen::Index>(n_tr));
  for (std::size_t i = 0; i < n_tr; ++i) raw[static_cast<Eigen::Index>(i)] = y(s.train[i], j);
  const linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(raw), std::nullopt);
  if (!all_finite(z.values)) return CvCell(Err(ZarnetError::non_finite_input()));
  const VectorXd& yt = z.values;

  const double g = linalg::norm2(as_view(yt));
  const VectorXd ky = linalg::mat_vec(MatView::of(s.gram), as_view(yt), Par::Sequential);
  const VectorXd k2y = linalg::mat_vec(MatView::of(s.gram), as_view(ky), Par::Sequential);
  const double a = dot_in_order(yt, ky);
  const double b = dot_in_order(yt, k2y);
  const double g2 = g * g;
  const double root = std::sqrt(std::max(a, 0.0));  // NaN stays NaN
  // The two products keep their written orders: 4 c1 g^2 and g^2 4 c2.
  const bool certified = a >= tol::kCertMargin * s.c1 * g2 && b >= g2 * tol::kCertMargin * s.c2 &&
                         root >= tol::kMinCertified && root >= s.lin * g;

  VectorXd pred;
  if (g == 0.0) {
    pred = VectorXd::Zero(static_cast<Eigen::Index>(n_te));
  } else if (!certified || !(a > 0.0 && b / a >= tol::kMinCertified)) {
    return std::nullopt;
  } else {
    const double r = a / b;
    pred = linalg::mat_vec(MatView::of(s.cross), as_view(yt), Par::Sequential);
    for (Eigen::Index i = 0; i < pred.size(); ++i) pred[i] *= r;
    // K_te y sums products of validation and training rows: with extreme
    // validation values it can overflow (inf, or NaN from inf - inf) where
    // the refit's X_te beta does not. Such a column is the refit's.
    if (!all_finite(pred)) return std::nullopt;
  }
  VectorXd val(static_cast<Eigen::Index>(n_te));
  for (std::size_t i = 0; i < n_te; ++i) val[static_cast<Eigen::Index>(i)] = (y(s.val[i], j) - z.mean) / z.scale;
  return CvCell(cv_fold::fold_sse_sst(as_view(pred), as_view(val)));
}

// Column j of y as an owned vector of y.rows entries.
VectorXd column_of(const MatView& y, std::size_t j) {
  VectorXd out(static_cast<Eigen::Index>(y.rows));
  for (std::size_t i = 0; i < y.rows; ++i) out[static_cast<Eigen::Index>(i)] = y(i, j);
  return out;
}

void check_shapes(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds) {
  ZARNET_ASSERT(y.rows == x.rows, "pls1_cv_r2_columns: y has " + std::to_string(y.rows) + " rows, x has " +
                                      std::to_string(x.rows));
  for (const auto& f : folds) {
    for (std::size_t i : f) ZARNET_ASSERT(i < x.rows, "pls1_cv_r2_columns: fold row out of range");
  }
}

}  // namespace

std::uint64_t pls1_cv_fold_pass_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds) {
  std::uint64_t n_max_train = 0, blocks = 0;
  for (const auto& f : folds) {
    const std::uint64_t n_te = f.size(), n_tr = n - n_te;
    n_max_train = std::max(n_max_train, n_tr);
    const std::uint64_t u =
        stream::stream_block_width(static_cast<std::size_t>(std::max({n_tr, n_te, std::uint64_t{1}})));
    blocks = std::max(blocks, sat_mul(sat_mul(8, u), sat_add(pad8(n_tr), pad8(n_te))));
  }
  return sat_add(resample::fold_blocks_bytes(n, folds, n_max_train), blocks);
}

namespace {

// Bytes a pending column holds while in flight: a fit, the column, its
// training and validation targets (and a group's copy), the fit's scores and
// the predictions: at most 5 n beside the fit.
std::uint64_t pending_column_bytes(std::uint64_t n, std::uint64_t p) {
  return sat_add(fit::pls1_fit_bytes(p, 1), sat_mul(8, sat_mul(5, n)));
}

}  // namespace

std::uint64_t pls1_cv_pending_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds,
                                    std::uint64_t p, std::uint64_t m) {
  const std::uint64_t in_flight = sat_mul(resample::pool_threads(), fit::kFitGroup);
  const std::uint64_t fits = sat_mul(std::min<std::uint64_t>(in_flight, m), pending_column_bytes(n, p));
  return sat_add(resample::fold_blocks_bytes(n, folds, p), fits);
}

CvPendingGrid pls1_cv_fold_pass(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds) {
  check_shapes(x, y, folds);
  const std::size_t m = y.cols;
  return resample::map_batches(folds.size(), pls1_cv_fold_pass_bytes(x.rows, folds), [&](std::size_t a) {
    const FoldState s = fold_state(x, folds, a);
    if (!s.finite) {
      return std::vector<std::optional<CvCell>>(m, CvCell(Err(ZarnetError::non_finite_input())));
    }
    return resample::ordered_map(m, [&](std::size_t j) { return column_cell(s, y, j); });
  });
}

CvGrid pls1_cv_fill_pending(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds,
                            CvPendingGrid grid) {
  check_shapes(x, y, folds);
  ZARNET_ASSERT(grid.size() == folds.size(), "pls1_cv_fill_pending: one grid row per fold");
  const std::uint64_t bytes = pls1_cv_pending_bytes(x.rows, folds, x.cols, y.cols);
  return resample::fill_pending(
      std::move(grid), bytes, [&](std::size_t a, const std::vector<std::size_t>& cols) -> std::vector<CvCell> {
        Result<cv_fold::CvFold> fold = cv_fold::prepare_cv_fold(x, folds, std::nullopt, a);
        // The fold pass found the same blocks finite, so this cannot fail;
        // were it to, its error is every pending cell's.
        if (!fold) return std::vector<CvCell>(cols.size(), CvCell(Err(fold.error())));
        // The pending columns in groups whose fits share the fold's products
        // (each cell keeps the bits of cv_fold_contribution); groups narrow
        // when T of them would not fit the memory budget.
        const std::size_t threads = resample::pool_threads();
        const std::uint64_t column = pending_column_bytes(y.rows, x.cols);
        const std::size_t width = fit::fit_group_size(
            cols.size(), threads, resample::units_at_once(fit::kFitGroup, sat_mul(threads, column)));
        return resample::ordered_map_groups(cols.size(), width, [&](std::size_t first, std::size_t len) {
          MatrixXd block(static_cast<Eigen::Index>(y.rows), static_cast<Eigen::Index>(len));
          for (std::size_t i = 0; i < len; ++i) block.col(static_cast<Eigen::Index>(i)) = column_of(y, cols[first + i]);
          return cv_fold::cv_fold_contributions(*fold, MatView::of(block), 1, std::nullopt);
        });
      });
}

CvGrid pls1_cv_r2_columns(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds) {
  return pls1_cv_fill_pending(x, y, folds, pls1_cv_fold_pass(x, y, folds));
}

}  // namespace zarnet::dual_route
