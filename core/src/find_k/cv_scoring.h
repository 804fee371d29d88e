// Cross-validated scoring of candidates: the engine behind the choice of k
// (select_cv) and behind the keep sweep of sparse PLS1.
//
// The engine shuffles the rows once with the caller's generator, cuts them
// into contiguous folds, scores every candidate on each fold's held-out rows
// by R^2 and hands the fold-by-candidate grid to aggregate_and_pick. A fold
// is first evaluated on the implicit route: one fit over the raw X whose
// validation rows get a row multiplier of 0, so no training block is copied.
// A cell the implicit route cannot certify stays pending (a mean / scale
// ratio above the limit, NaN included; the backend declines; a non-finite
// coefficient or prediction) and a second pass refits its fold on explicit
// standardized blocks, which never leaves a cell pending. Results depend on
// the generator's state and the inputs only: folds run in memory-bounded
// batches (resample::map_batches / fill_pending) and are gathered in fold
// order, so neither the thread count nor the memory budget changes a bit.
//
// Errors of select_cv, in order: the leave-one-out refusal (InvalidArgument,
// before any fit or draw); the check fit's error; then the first error of the
// grid in fold order, then candidate order (prep_fold's weight check,
// fit::check_fit_y_and_k, the explicit fit), returned only after both passes
// ran for every fold. std::bad_alloc and panics leave as exceptions. The
// caller's arrays are never written.
//
// Memory: cv_fold_bytes sizes the batches of the first pass and, with the
// explicit blocks added, those of the refill. It counts what a fold holds in
// flight, the n-length state included (row indices, row multipliers, the
// weighted response, the implicit fit's scores over all n rows), so batches
// keep the folds in flight within the budget; a budget below one fold runs
// the folds one by one. Not charged to the budget: the row permutation and
// the folds (16 n bytes, shared by every fold) and the grid.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "find_k.h"
#include "find_k/rules.h"
#include "fit.h"
#include "linalg.h"
#include "mat.h"
#include "resample.h"
#include "rng.h"

namespace zarnet::find_k {

// Validation rows per prediction chunk for p columns: max(8, floor(2 MiB /
// (8 max(p, 1)) rounded down to a multiple of 8)), about 2 MiB of X.
std::size_t predict_chunk_rows(std::size_t p);

// The shape of one fold task: n rows of X in all, p columns, k components,
// m validation rows (the largest fold), and whether the rows are weighted.
struct CvFoldShape {
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::uint64_t k = 0;
  std::uint64_t m = 0;
  bool weighted = false;
};

// Byte estimate of one fold task, with R = predict_chunk_rows(p) and
// c = pad8(min(m, R)):
//     40 pad8(p) k + 32 pad8(p) + 8 pad8(p) (k + 2)   the fit's p-sized state
//   + 8 p c + 8 k c                                   a prediction chunk of X
//                                                     rows and its product
//   + 8 n (k + 5)                                     the n-length state
//   + 8 k m                                           the k prediction vectors
//   + 8 n when weighted                               w_train and w_val
// The n-length state is the fold's row indices (n), row_mult and y_weighted
// (2 n), y_train and y_val (n), the row-scaled score D t of the implicit fit
// (n) and its scores T (n k). The explicit route of the refill holds the
// same fold state, its scores on n_train rows and k predictions, so this
// covers it too beside the blocks. The keep sweep's implicit candidates
// predict one vector each and stay below the estimate. Every step saturates
// at 2^64 - 1.
std::uint64_t cv_fold_bytes(const CvFoldShape& s);

// InvalidArgument "cross-validation needs n >= 3 (got n={}): the fold count
// (requested {}, capped at max(2, n - 2) = {}) would make every validation
// fold a single row (leave-one-out)" exactly when capped >= n.
Result<void> reject_cv_leave_one_out(std::uint64_t n, std::uint64_t requested, std::uint64_t capped);

// The data a cross-validation runs on, borrowed for the call.
struct CvData {
  MatView x;                       // n x p
  VecView y;                       // n
  std::optional<VecView> weights;  // n weights at mean one; absent when unweighted
};

// Explicit standardized blocks of one fold, built on first use.
struct FoldBlocks {
  MatrixXd train;          // n_train x p, standardized over the training rows
  double train_fro = 0.0;  // its Frobenius norm
  MatrixXd val;            // m x p, standardized with the training means and scales
};

// The working set of one fold evaluation. It owns copies of everything it
// needs (it borrows nothing) and is dropped when its task ends; a refill
// prepares the fold again.
struct FoldData {
  std::vector<std::size_t> train_rows;  // the other folds, concatenated in fold order
  std::vector<std::size_t> val_rows;    // the fold itself, in permutation order; m rows
  VectorXd x_mean;                      // p column means over the training rows (weighted by w_train)
  VectorXd x_scale;                     // p column scales, same rule
  double x_fro = 0.0;                   // ||standardized training rows||_F from the moments
  double mean_scale_ratio = 0.0;        // max_j |x_mean_j| / x_scale_j, NaN quotients ignored; 0 for p = 0
  VectorXd row_mult;                    // n: sqrt(normalized training weight) at training rows, 0 at validation rows
  VectorXd y_weighted;                  // n: row_mult * y_train at training rows, 0 elsewhere
  VectorXd y_train;                     // n_train, standardized with w_train, in train_rows order
  double y_mean = 0.0;                  // the training mean of y
  double y_scale = 1.0;                 // the training scale of y
  VectorXd y_val;                       // m: (y_i - y_mean) / y_scale in val_rows order
  std::optional<VectorXd> w_train;      // n_train weights at mean one; absent unweighted or at sum 0
  std::optional<VectorXd> w_val;        // m weights at mean one; absent unweighted or at sum 0
  std::optional<FoldBlocks> blocks;     // the explicit blocks, once built
  bool explicit_route = false;          // the route of this evaluation; set by the evaluator

  // Total sum of squares of y_val: around the plain mean without w_val; with
  // w_val around sum(w_i y_i) / m (divided by m, not by sum w) and weighted.
  double ss_tot() const;

  // 1 - SSE / ss_tot with SSE = sum (pred_i - y_val_i)^2 (times w_i with
  // w_val); 0 when ss_tot is not positive (also NaN). pred has m entries.
  double r2(VecView pred, double ss_tot) const;

  // Standardized-scale predictions of the validation rows for coefficient
  // vectors c_1..c_J (p each): sum_j (x_ij - x_mean_j) / x_scale_j c_k[j],
  // formed as raw rows times B (B[j, k] = c_k[j] / x_scale_j) minus the
  // offsets sum_j x_mean_j B[j, k], in chunks of predict_chunk_rows(p) rows
  // gathered from x. Returns J vectors of m entries.
  std::vector<VectorXd> predict_in_place(const MatView& x, std::span<const VectorXd> coefs, linalg::Par par) const;

  // The explicit route: builds `blocks` when absent, fits k components on the
  // training block (pre-standardized, w_train as weights, keep, not strict),
  // and predicts the validation block with every prefix of that fit (J =
  // k_used vectors of m entries, sequential). The fit's error is returned.
  Result<std::vector<VectorXd>> fit_predict_on_copy(const MatView& x, std::uint64_t k,
                                                    std::optional<std::uint64_t> keep);
};

// Prepares fold v of `folds` (fold rows of data.x): gathers training and
// validation rows, renormalizes their weights, computes the training moments
// (in parallel once n_train * p > 999,999), standardizes y on the training
// rows, and builds the row multipliers from
// fit::validate_and_normalize_weights(w_train, n_train), whose error is the
// preparation's error.
Result<FoldData> prep_fold(const CvData& data, std::span<const std::vector<std::size_t>> folds, std::size_t v);

// The coefficient vectors of the first a components, a = 1..k_used, each by
// fit::pls1_coef_at_k without parallelism.
std::vector<VectorXd> sweep_coefs(const MatrixXd& W, const MatrixXd& P, const VectorXd& Q, std::uint64_t k_used);
inline std::vector<VectorXd> sweep_coefs(const fit::PreparedFit& f) { return sweep_coefs(f.W, f.P, f.Q, f.k_used); }

// The implicit fit of a prepared fold at k components: nothing (the cells go
// pending) when the mean / scale ratio is not at most the limit, when the
// backend declines, or when the fit's coefficients are not all finite.
std::optional<fit::PreparedFit> implicit_fold_fit(const FoldData& fd, const MatView& x, std::uint64_t k,
                                                  std::optional<std::uint64_t> keep);

// A cell of a fold evaluator's answer: a score (possibly NaN), or empty when
// pending.
using CellScore = std::optional<double>;
// One score or pending per requested position, in request order, or one error
// for the whole request.
using FoldScores = Result<std::vector<CellScore>>;
// A grid cell: empty while pending, then a score or an error.
using GridCell = std::optional<Result<double>>;

// What a cross-validated selection returns.
struct CvSelection {
  std::uint64_t k_star = 0;              // the selected candidate; 0 when the check fit has no component
  ScoreMap cv_scores;                    // mean fold score per candidate
  std::optional<ScoreMap> cv_scores_se;  // standard errors; present exactly with one_se
};

// Arguments of the engine.
struct CvEngineArgs {
  CvData data;
  std::uint64_t folds = 0;                       // F, already capped and checked (F < n)
  std::span<const std::uint64_t> candidates;     // ascending, not empty
  std::uint64_t k_mem = 0;                       // the k that sizes the memory estimate
  std::optional<std::uint64_t> check_keep;       // keep of the check fit (k = 1)
  bool one_se = false;                           // one-standard-error rule
};

namespace detail {

// The check fit on all rows at k = 1 (not strict): whether it finds a
// component, or its error.
Result<bool> check_fit_has_component(const CvData& data, std::optional<std::uint64_t> keep);
// The result when the check fit has no component: k_star 0, empty maps.
CvSelection no_component(bool one_se);
// 0..n-1 shuffled once by g (no draw for n <= 1), cut into `folds` folds.
std::vector<std::vector<std::size_t>> shuffled_folds(std::size_t n, std::uint64_t folds, rng::Rng& g);
// Bytes of one pending row of the refill: the first-pass bytes, plus the
// largest over the folds of its two explicit blocks
// (resample::fold_blocks_bytes), plus, with weights, 8 p pad8(n - smallest
// fold) for the row-weighted copy of the training block that the weighted
// explicit fit makes; every step saturating.
std::uint64_t refill_bytes(std::uint64_t first_pass, const CvData& data,
                           std::span<const std::vector<std::size_t>> folds);
// The first-pass row of a fold from the evaluator's answer (one error cell on
// an error). Panics when the answer has another length than `cells`.
std::vector<GridCell> first_pass_row(FoldScores scores, std::size_t cells);
// The refill values of a pending row: every answer must be a score (a panic
// otherwise); an error fills the first pending cell and NaN the others.
std::vector<Result<double>> refill_row(FoldScores scores, std::size_t cells);
// The first error in fold, then candidate order, else aggregate_and_pick.
Result<CvSelection> finish(std::vector<std::vector<Result<double>>> grid, std::span<const std::uint64_t> candidates,
                           bool one_se);

}  // namespace detail

// The engine. `eval` is called as eval(FoldData&, bool explicit_route,
// std::span<const std::size_t> positions) -> FoldScores, from several threads
// at once (it must not modify shared state); position i stands for
// candidates[i]. Steps: the check fit (its error, or k_star 0 with empty maps
// and no draw); one shuffle of the rows and the folds; the first pass (every
// fold, implicit, every position) in batches of cv_fold_bytes(n, p, k_mem,
// largest fold, weighted); the refill of the pending cells (explicit,
// pending positions only) in batches of refill_bytes; then detail::finish.
template <class Eval>
Result<CvSelection> cv_select(const CvEngineArgs& args, rng::Rng& g, Eval&& eval) {
  const std::size_t cells = args.candidates.size();
  ZARNET_ASSERT(cells > 0, "cv_select: the candidate list is empty");
  ZARNET_TRY(const bool has_component, detail::check_fit_has_component(args.data, args.check_keep));
  if (!has_component) return detail::no_component(args.one_se);

  const MatView& x = args.data.x;
  const std::vector<std::vector<std::size_t>> folds = detail::shuffled_folds(x.rows, args.folds, g);
  std::size_t largest = 0;
  for (const auto& f : folds) largest = std::max(largest, f.size());

  std::vector<std::size_t> every(cells);
  std::iota(every.begin(), every.end(), std::size_t{0});
  const std::uint64_t bytes = cv_fold_bytes(
      {.n = x.rows, .p = x.cols, .k = args.k_mem, .m = largest, .weighted = args.data.weights.has_value()});
  std::vector<std::vector<GridCell>> grid =
      resample::map_batches(folds.size(), bytes, [&](std::size_t v) -> std::vector<GridCell> {
        Result<FoldData> fd = prep_fold(args.data, folds, v);
        if (!fd) return detail::first_pass_row(tl::unexpected<ZarnetError>(std::move(fd).error()), cells);
        return detail::first_pass_row(eval(*fd, false, std::span<const std::size_t>(every)), cells);
      });

  std::vector<std::vector<Result<double>>> filled = resample::fill_pending(
      std::move(grid), detail::refill_bytes(bytes, args.data, folds),
      [&](std::size_t v, const std::vector<std::size_t>& positions) -> std::vector<Result<double>> {
        Result<FoldData> fd = prep_fold(args.data, folds, v);
        if (!fd) return detail::refill_row(tl::unexpected<ZarnetError>(std::move(fd).error()), positions.size());
        return detail::refill_row(eval(*fd, true, std::span<const std::size_t>(positions)), positions.size());
      });
  return detail::finish(std::move(filled), args.candidates, args.one_se);
}

// The fold evaluator of the k search: one fit up to k components per fold
// scores every k at once through sweep_coefs. Fails with
// fit::check_fit_y_and_k(p, y_train, k, keep) first, then (explicit route)
// the explicit fit's error. Positions beyond the fit's k_used score NaN.
struct KSearchEvaluator {
  MatView x;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> keep;

  FoldScores operator()(FoldData& fd, bool explicit_route, std::span<const std::size_t> positions) const;
};

// Arguments of select_cv. The caller has checked shapes, finiteness and
// k_max <= p, and validated the weights against k_max.
struct SelectCvArgs {
  MatView x;                          // n x p
  VecView y;                          // n
  std::uint64_t k_max = 0;
  std::uint64_t n_folds = 0;          // requested fold count
  bool one_se = false;                // true: "r2_se", false: "r2_max"
  std::optional<VecView> weights;     // n weights at mean one; absent when unweighted
  std::optional<std::uint64_t> keep;  // sparse PLS1: columns kept per component
};

// The cross-validated choice of k: F = max(2, min(n_folds, n - 2)) folds
// (refused when F >= n), candidates k = 1..K with K = max(1, min(k_max,
// n - F - 2)), the engine with KSearchEvaluator, the check fit's keep and
// k_mem = K. `g` is used for the one shuffle only (untouched when the check
// fit has no component or on the refusal).
Result<CvSelection> select_cv(const SelectCvArgs& args, rng::Rng& g);

}  // namespace zarnet::find_k
