/*
 * Cross-validated sweep of sparse PLS1's keep at a fixed k. keep_grid builds the candidates,
 * find_keep_optimal_impl validates the inputs, prints the grid when verbose, caps the fold count
 * and runs cv_select with KeepEvaluator under the one-standard-error rule, and the selected grid
 * value becomes keep_star. KeepEvaluator gives each requested keep its own fit on a fold: the
 * implicit route fits the raw X and leaves a cell pending when the fit or its prediction is
 * unusable, and the explicit route fits the fold's standardized blocks. The public entry wraps the
 * body in fit::run_entry.
 */
#include "find_k/keep_sweep.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "fit.h"
#include "fit_entry.h"
#include "format.h"
#include "rng.h"

namespace zarnet::find_k {

using linalg::Par;

namespace {

// Products of more multiply-adds than this use the pool (fixed partition, so
// the bits stay the same).
constexpr std::uint64_t kParallelWork = 999999;

}  // namespace

// Powers of two below p, then p itself; p = 5 gives 1, 2, 4 (4 > 5 / 2 stops the loop), then 5, so
// {1, 2, 4, 5}; p = 4 gives {1, 2, 4}; p = 0 or 1 gives {p}.
std::vector<std::uint64_t> keep_grid(std::uint64_t p) {
  if (p < 2) return {p};
  std::vector<std::uint64_t> grid;
  // Stops before the doubling could overflow: 2^63 is the last power below
  // any p that needs it.
  for (std::uint64_t v = 1; v < p; v *= 2) {
    grid.push_back(v);
    if (v > p / 2) break;
  }
  grid.push_back(p);
  return grid;
}

std::string keep_sweep_line(std::span<const std::uint64_t> grid, std::uint64_t k) {
  std::string line = "spls1_find_keep_optimal: sweeping keep grid [";
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (i > 0) line += ", ";
    line += fmt::num(grid[i]);
  }
  line += "] at fixed k=" + fmt::num(k) + "\n";
  return line;
}

FoldScores KeepEvaluator::operator()(FoldData& fd, bool explicit_route, std::span<const std::size_t> positions) const {
  fd.explicit_route = explicit_route;
  const double ss = fd.ss_tot();
  // Decided once from the whole X and k, not from the fold or the keep, so every fold and both
  // routes use the same partition; the saturating products keep a huge n p k above the threshold.
  const Par par = sat_mul(sat_mul(x.rows, x.cols), k) > kParallelWork ? Par::Parallel : Par::Sequential;
  std::vector<CellScore> out;
  out.reserve(positions.size());
  for (const std::size_t pos : positions) {
    ZARNET_ASSERT(pos < grid.size(), "KeepEvaluator: a position beyond the grid");
    const std::uint64_t keep = grid[pos];
    // An error here returns only that error, so the scores already collected for earlier positions
    // of this request are dropped.
    ZARNET_TRY_VOID(fit::check_fit_y_and_k(x.cols, as_view(fd.y_train), k, keep));
    if (explicit_route) {
      // The blocks are built by the first keep of this FoldData and reused by the following ones;
      // preds.back() is the prediction with every component the fit found.
      ZARNET_TRY(const std::vector<VectorXd> preds, fd.fit_predict_on_copy(x, k, keep));
      if (preds.empty()) {
        // No component: every prediction is the training mean, 0 on this scale.
        const VectorXd zero = VectorXd::Zero(static_cast<Eigen::Index>(fd.val_rows.size()));
        out.emplace_back(fd.r2(as_view(zero), ss));
      } else {
        out.emplace_back(fd.r2(as_view(preds.back()), ss));
      }
      continue;
    }
    const std::optional<fit::PreparedFit> fit = implicit_fold_fit(fd, x, k, keep);
    if (!fit) {
      out.emplace_back(std::nullopt);
      continue;
    }
    // Only the final coefficient vector is predicted, one vector per keep, because the keep sweep
    // scores the fixed k alone.
    const std::vector<VectorXd> preds = fd.predict_in_place(x, std::span<const VectorXd>(&fit->coef, 1), par);
    // A non-finite prediction stays pending, so the refill retries this keep on the explicit
    // route.
    if (!all_finite(preds.front())) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(fd.r2(as_view(preds.front()), ss));
  }
  return out;
}

Result<FindKeepOptimalOutput> find_keep_optimal_impl(const MatView& x, VecView y, std::uint64_t k,
                                                     std::optional<VecView> weights,
                                                     const FindKeepOptimalOptions& opts) {
  const std::size_t n = x.rows, p = x.cols;
  if (y.size() != n) return Err(ZarnetError::dimension_mismatch(n, p, y.size()));
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  if (k > p) return Err(ZarnetError::k_exceeds_max(k, p));
  if (!all_finite(x)) return Err(ZarnetError::non_finite_input());
  if (!all_finite(y)) return Err(ZarnetError::non_finite_input());
  ZARNET_TRY(const fit::NormalizedFitWeights nw, fit::validate_weights_for_k(weights, n, k));
  ZARNET_TRY(rng::ResolvedSeed resolved, rng::resolve_seed(opts.seed));

  const std::vector<std::uint64_t> grid = keep_grid(p);
  if (opts.verbose) {
    // Printed before the fold count is checked, so the line appears even when the leave-one-out
    // refusal follows.
    std::fputs(keep_sweep_line(grid, k).c_str(), stderr);
    std::fflush(stderr);
  }
  // n = 10 with n_folds = 5 gives 5 folds; n = 4 with n_folds = 10 gives max(2, min(10, 2)) = 2; n
  // = 2 gives 2 folds, which the next line refuses.
  const std::uint64_t folds = std::max<std::uint64_t>(2, std::min<std::uint64_t>(opts.n_folds, sat_sub(n, 2)));
  ZARNET_TRY_VOID(reject_cv_leave_one_out(n, opts.n_folds, folds));

  CvEngineArgs engine;
  engine.data = CvData{x, y, opt_view(nw.weights)};
  engine.folds = folds;
  engine.candidates = grid;
  engine.k_mem = k;
  // The check fit runs dense at k = 1 whatever the grid holds.
  engine.check_keep = std::nullopt;
  // The sweep always applies the one-standard-error rule, so sel carries standard errors.
  engine.one_se = true;
  ZARNET_TRY(CvSelection sel, cv_select(engine, resolved.rng, KeepEvaluator{x, k, grid}));

  FindKeepOptimalOutput out;
  out.keep_star = sel.k_star;
  out.k = k;
  out.cv_scores = std::move(sel.cv_scores);
  if (sel.cv_scores_se) out.cv_scores_se = std::move(*sel.cv_scores_se);
  // With keep_star 0 the check fit found no component and keep_grid is left as
  // default-constructed.
  if (out.keep_star != 0) out.keep_grid = grid;
  out.seed = resolved.seed;
  out.n_eff = nw.n_eff;
  return out;
}

Result<FindKeepOptimalOutput> spls1_find_keep_optimal(const MatView& x, VecView y, std::uint64_t k,
                                                      std::optional<VecView> weights,
                                                      const FindKeepOptimalOptions& opts) {
  return fit::run_entry([&] { return find_keep_optimal_impl(x, y, k, weights, opts); });
}

}  // namespace zarnet::find_k
