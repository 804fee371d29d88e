// Subsample confidence intervals of the PLS1 confirmatory test.
//
// Each of n_boot random draws fits the data twice: on an m-out-of-n subsample
// without replacement (fit A: coefficient draws and the correlation of its
// prediction with the held-out rows) and on an n-row bootstrap sample (fit B:
// leverage draws). The estimators below turn the successful draws into
// intervals; they are pure functions of their inputs, sequential, and every
// sum runs in draw order (or sorted order where stated).
//
// NaN marks a draw value without a defined result; the estimators drop NaN
// values before any sort. Infinite values stay and flow through the
// arithmetic.
//
// SubsampleOpts (with its checks), subsample_indices and CIScalar are shared
// with the rotation-stability diagnostic, which draws its subsamples exactly
// as this file defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "linalg.h"
#include "mat.h"
#include "rng.h"

namespace zarnet::subsample {

// A scalar estimate with its interval.
struct CIScalar {
  double point = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double sd = 0.0;
  bool operator==(const CIScalar&) const = default;
};

// Settings of the subsample draws, in field order. The callers supply every
// value; nothing here has a default.
struct SubsampleOpts {
  std::uint64_t n_boot = 0;       // number of draws
  double m_rate = 0.0;            // subsample size m = ceil(n^m_rate)
  double level = 0.0;             // confidence level of every interval
  double max_failure_rate = 0.0;  // largest share of draws without a holdout correlation
  double max_skip_rate = 0.0;     // largest share of skipped draws
  bool pre_standardized = false;  // X and y already standardized

  // InvalidArgument on the first failing check, in this order (a NaN fails
  // every check):
  //   "m_rate must satisfy 0.5 < m_rate < 0.95, got {}"
  //   "level must satisfy 0.5 ≤ level ≤ 0.99, got {}"
  //   "n_boot must be ≥ 100, got {}"
  //   "max_failure_rate must be in [0.0, 1.0], got {}"
  //   "max_skip_rate must be in [0.0, 1.0], got {}"
  Result<void> validate() const;
};

// m = ceil(n^m_rate) (double power and ceiling, then a saturating cast).
// InvalidArgument when m >= n ("resolved m = {} (from n={}, m_rate={}) leaves
// no holdout; need m < n"), then when m < k + 2 ("resolved m = {} (from n={},
// m_rate={}) is too small for k={}; need m ≥ k+2").
Result<std::uint64_t> resolve_ci_m(std::uint64_t n, std::uint64_t k, double m_rate);

// The confirmatory test's subsample interval, fields in record order; the
// vectors hold one entry per predictor.
struct ConfirmatoryCI {
  std::uint64_t n_boot = 0;  // the n_boot asked for
  std::uint64_t m = 0;       // the resolved subsample size
  double m_rate = 0.0;
  double level = 0.0;
  std::vector<double> beta_sign_z;         // |sign z| per predictor
  std::vector<double> beta_sign_z_signed;  // sign z per predictor
  std::vector<double> leverage_ci_lower;
  std::vector<double> leverage_ci_upper;
  std::vector<double> leverage_se;
  std::vector<double> beta_ci_lower;
  std::vector<double> beta_ci_upper;
  std::vector<double> beta_se;
  CIScalar holdout_corr;
  std::uint64_t n_boot_finite = 0;               // draws neither skipped nor failed
  std::uint64_t n_boot_finite_holdout_corr = 0;  // of those, with a holdout correlation
};

// ---------------------------------------------------------------------------
// Draws.

// The rows of one subsample: `train` (m indices) and `holdout` (n - m), both
// in shuffle order.
struct SubsampleIdx {
  std::vector<std::size_t> train;
  std::vector<std::size_t> holdout;
  bool operator==(const SubsampleIdx&) const = default;
};

// Rows 0..n - 1 shuffled in full by `g` (the shuffle of resample::one_split:
// nothing drawn for n <= 1); the first m are the subsample, the rest the
// holdout. m > n is a broken invariant (a panic).
SubsampleIdx subsample_indices(std::size_t n, std::size_t m, rng::Rng& g);

// The fit of one set of rows, on the standardized scale of those rows.
struct RowFit {
  MatrixXd W;      // p x k_used weights
  VectorXd coef;   // p coefficients of the standardized problem
  VectorXd means;  // p column means of the rows (0 when pre-standardized)
  VectorXd scales; // p column scales of the rows (1 when pre-standardized)
  double y_scale = 1.0;
};

// The rows, the response and the weights of one set of fits. Borrowed.
struct RowFitData {
  MatView x;                       // n x p
  VecView y;                       // n
  std::uint64_t k = 0;             // components
  bool pre_standardized = false;   // rows are used as they are
  std::optional<VecView> weights;  // n normalized weights, or none
};

// A strict PLS1 fit of the rows `rows` of the data (a repeated row counts as
// often as it occurs): the weights of those rows are validated and
// normalized over the rows, X and y standardized over them (weighted) unless
// pre-standardized, then fit::pls1_fit_impl runs with keep absent, strict on
// and forced sequential off. Errors of the weight check and of the fit are
// returned unchanged (a too small effective sample size is InvalidWeights
// "insufficient_effective_n"). Panics on a row index >= n.
Result<RowFit> fit_rows(const RowFitData& data, linalg::RowIdx rows);

// The values of one successful draw.
struct ConfirmatoryWorkerRow {
  VectorXd beta;              // p coefficient draws on the scale of the data
  VectorXd leverage;          // p leverage draws
  double holdout_corr = 0.0;  // NaN when undefined
};

// The result of one draw.
struct WorkerOutcome {
  enum class Kind : std::uint8_t {
    Row,      // both fits succeeded
    Skipped,  // a fit was refused for too small an effective sample size
    Failed,   // a fit failed in any other way
  };
  Kind kind = Kind::Failed;
  ConfirmatoryWorkerRow row;  // meaningful for Row only

  static WorkerOutcome skipped() { return {Kind::Skipped, {}}; }
  static WorkerOutcome failed() { return {Kind::Failed, {}}; }
};

// One draw with its own generator `g`: (train, holdout) =
// subsample_indices(n, m, g), then n bootstrap rows index_below(g, n) one
// after another; fit A on the subsample rows gives the coefficient draws
// (coef_j * y_scale / scale_j) and the holdout correlation, fit B on the
// bootstrap rows the leverage draws (linalg::leverage_diag of its W). The
// holdout correlation is the Pearson correlation of the holdout responses
// with fit A's prediction of the holdout rows (standardized by fit A's
// moments unless pre-standardized; a sequential product; weights take no
// part), clamped to [-1, 1]; NaN with fewer than 2 holdout rows or when
// either centred sum of squares is at most 1e-30. These thresholds are
// absolute: a response whose standard deviation is near 1e-16 makes every
// holdout correlation NaN, so the interval fails its failure-rate check.
// A failed fit gives Skipped
// for InvalidWeights "insufficient_effective_n", else Failed.
WorkerOutcome run_draw(const RowFitData& data, std::size_t m, rng::Rng& g);

// Which draw values redraw recomputes.
enum class DrawPart : std::uint8_t {
  Coefficients,  // the subsample rows and fit A: the draw's `beta`
  Leverage,      // the subsample rows, the bootstrap rows and fit B: its `leverage`
};

// One part of a draw recomputed from a generator in the state run_draw got,
// drawing and fitting only what that part needs (Coefficients stops drawing
// after the subsample rows). For a draw that run_draw found successful the
// values are bit for bit run_draw's; otherwise the error of the fit.
Result<VectorXd> redraw(const RowFitData& data, std::size_t m, rng::Rng& g, DrawPart part);

// Working bytes of one draw: 16 pad8(n) p + 40 k pad8(p) + 32 pad8(p),
// saturating.
std::uint64_t draw_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k);

// ---------------------------------------------------------------------------
// Draw tables under the memory budget.
//
// The estimators read two draw tables, one row per successful draw and one
// column per predictor: the leverage draws and the coefficient draws. They
// are taken as 2 p "table columns" of n_boot doubles, the p leverage columns
// first, then the p coefficient columns; both whole cost 16 n_boot p bytes.
// Every estimator needs a predictor's full column (the leverage sd is a
// two-pass sum in draw order, the coefficient rule sorts the column twice,
// once before and once after the attenuation), so nothing smaller than the
// column can stand for it; when the budget cannot hold the tables beside the
// draws in flight, the columns are taken in blocks and the draws that a
// block needs are recomputed from their child seeds (redraw).

// What one interval holds, for plan_draw_tables.
struct TableNeeds {
  std::uint64_t n_boot = 0;
  std::uint64_t p = 0;
  std::uint64_t draw_bytes = 0;  // of one draw in flight
  std::uint64_t budget = 0;      // bytes
  std::uint64_t threads = 1;     // threads of the pool the draws run on
};

// How an interval runs: `width` draws at once (one wave), `cols` table
// columns held at once (2 p: both tables whole).
struct TablePlan {
  std::uint64_t width = 0;
  std::uint64_t cols = 0;
  bool operator==(const TablePlan&) const = default;
};

// Smallest table block held when the budget cannot hold even that: like a
// unit larger than the budget, which the engine still runs (alone), a block
// of this size still runs, so a tiny budget costs passes, not correctness,
// and the passes stay bounded by 16 n_boot p / 2 MiB.
inline constexpr std::uint64_t kMinTableBlockBytes = std::uint64_t{2} << 20;

// With col = 8 n_boot, T = 2 p col and D = draw_bytes (all saturating):
//  - T + D <= budget: both tables whole, cols = 2 p, and
//    width = min(n_boot, (budget - T) / D) (n_boot when D is 0): the draws
//    take what the tables leave, at least one fitting.
//  - otherwise the tables are streamed: width = max(1, min(n_boot, threads,
//    (budget / 2) / D)) (more draws than threads at once would buy nothing
//    but memory), and the block gets the rest of the budget, at least its
//    half: cols = min(2 p, max(kMinTableBlockBytes / col, 1,
//    (budget - min(width D, budget / 2)) / col)).
// The plan changes only the schedule, never a bit of the interval.
TablePlan plan_draw_tables(const TableNeeds& needs);

// The data of one interval. Borrowed for the call.
struct CIInput {
  MatView x;                       // n x p raw predictors
  VecView y;                       // n responses
  std::uint64_t k = 0;             // components
  VecView beta_ref;                // p full-data coefficients on the scale of the data
  VecView lev_ref;                 // p full-data leverages
  std::optional<VecView> weights;  // n normalized weights, or none
};

// The subsample interval: opts.validate() and resolve_ci_m (errors
// unchanged); child_seeds(g, n_boot), all before the first draw; then
// plan = plan_draw_tables({n_boot, p, draw_bytes(n, p, k), the budget
// (ZARNET_MEMORY_BUDGET read now as units_at_once reads it), the pool's
// thread count}). The table columns are taken in passes of plan.cols
// consecutive columns, each pass's draws in waves of plan.width (parallel
// within a wave):
//  - pass 0 runs every draw i in full, run_draw with child_rng(seed i),
//    outcomes in draw order, and keeps its columns of the successful draws;
//  - then, with skipped and failed the counts of those outcomes and nan the
//    rows without a holdout correlation:
//     - skipped / n_boot > max_skip_rate: ResamplingDegenerate (skipped,
//       n_boot, the rate, max_skip_rate);
//     - (skipped + failed + nan) / n_boot > max_failure_rate:
//       ResampleFailureRateExceeded.
//    A rate equal to its threshold passes;
//  - each later pass recomputes only what its columns need of the
//    successful draws (redraw with child_rng(seed i): fit B for leverage
//    columns, fit A for coefficient columns);
//  - each pass's leverage columns go through the leverage rule (lev_ref) and
//    its coefficient columns through step 1 of the coefficient rule; after
//    the last pass the attenuation (all predictors), then steps 3 and 4 for
//    the last pass's coefficient columns and, recomputed again in passes of
//    plan.cols, for the coefficient columns before them;
//  - the holdout rule (n, m) on the holdout correlations of pass 0.
// z = critical_value(level); the rows feed the rules in draw order. The
// result is the same bits for every plan (so for every budget and thread
// count): each estimator is per predictor, the attenuation sums over all of
// them in predictor order, and a recomputed draw is bit for bit the first.
// `g` is consumed by the n_boot seed draws only.
//
// Work: with c = plan.cols there are ceil(2 p / c) passes before the
// attenuation; fit B runs in the ceil(p / c) of them that hold leverage
// columns (pass 0, which also runs fit A and the holdout correlation, among
// them), fit A in each that holds coefficient columns, and fit A again in
// ceil((p - the last pass's coefficient columns) / c) passes after it. With
// both tables whole (c = 2 p) every draw runs once, as a single pass.
//
// Memory held against the budget: plan.width draws of draw_bytes each and
// one table block, 8 n_boot plan.cols bytes in pass 0 (rows of failed draws
// included until they are squeezed out), 8 n_boot_finite plan.cols bytes
// after; plan_draw_tables keeps their sum within the budget, except that
// one draw needing more than half of it runs anyway (then the peak is the
// draw plus half the budget), and so does a block of kMinTableBlockBytes.
// Not charged to the budget: the seeds and the outcome list (24 n_boot
// bytes), the holdout correlations and the successful draws' indices
// (16 n_boot), the per-predictor results, first-step statistics and their
// block copies (at most 120 p), and the estimators' scratch (two columns of
// n_boot doubles).
Result<ConfirmatoryCI> pls1_subsample_inference_confirmatory(const CIInput& in, const SubsampleOpts& opts,
                                                             rng::Rng& g);

// ---------------------------------------------------------------------------
// Interval estimators.

// The standard normal quantile of `prob` by Wichura's AS241 (PPND16) in
// double precision; callers pass probabilities in [0.75, 0.995]. prob <= 0
// gives -inf, prob >= 1 gives +inf, NaN gives NaN.
double standard_normal_inv(double prob);

// z = standard_normal_inv(1 - (1 - level) / 2): the two-sided critical value.
double critical_value(double level);

// The type-7 (linear) quantile of ascending `sorted` at `prob`: with pos =
// clamp(prob, 0, 1) (N - 1) and i = floor(pos), s_i + (s_min(i+1, N-1) - s_i)
// (pos - i). At an exact order statistic (pos = i) the value s_i itself, also
// next to an infinite neighbour, where the interpolation term would be
// inf * 0 = NaN. No samples is a broken invariant (a panic).
double type7_quantile(std::span<const double> sorted, double prob);

// The centred empirical ("basic") interval of `draws` about `point`, scaled by
// `scale`: with e the non-NaN draws minus point (N of them; infinite draws
// stay), q_lo and q_hi their linearly interpolated quantiles at (1 - level)/2
// and 1 - (1 - level)/2 (positions clamped to [0, 1] times N - 1), the
// result is {point, point - scale q_hi, point - scale q_lo, scale sd(e)} with
// sd the sample standard deviation (divisor N - 1), exactly 0 when the e are
// all equal and finite. N = 0 gives
// {point, point, point, 0}; N = 1 gives both quantiles e_1 and sd 0. The
// mean of e is summed in sorted order.
CIScalar reduce_centered_scaled(std::span<const double> draws, double point, double scale, double level);

// Draw table of a rule: one row per successful draw (in draw order), one
// column per predictor; any column stride (a block of the top rows of a
// larger table is taken without a copy).
using DrawTable = Eigen::Ref<const MatrixXd, 0, Eigen::OuterStride<>>;

// Per-predictor intervals: p entries each.
struct CoordIntervals {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> se;
};

// Leverage rule. `draws` holds one row per successful draw and one column per
// predictor (p = lev_ref.size() columns). For predictor j with N non-NaN
// draws: N >= 2 gives lev_ref_j -/+ z sd (sample sd, divisor N - 1) with
// se = sd; N <= 1 gives both ends lev_ref_j and se 0. Both ends are then
// clamped to [0, 1] (a NaN end stays NaN); se is not clamped. The interval is
// centred on the full-data value and not rescaled. Panics when the column
// count differs from lev_ref.size().
CoordIntervals leverage_rule(const DrawTable& draws, VecView lev_ref, double z);

// Coefficient intervals with their sign z.
struct CoefIntervals {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> se;
  std::vector<double> sign_z_signed;  // beta_ref_j / se_j (rules below)
  std::vector<double> sign_z;         // |sign_z_signed|
  double attenuation = 1.0;           // the factor a in [0, 1]
};

// Coefficient rule. `draws` as for leverage_rule, one column per entry of
// beta_ref (the full-data coefficients); n rows, subsample size m (m < n).
//  1. Per predictor: sd1_j = the sd of reduce_centered_scaled(draws_j,
//     beta_ref_j, 1, level) and mean_j = the mean of its non-NaN draws (NaN
//     without any).
//  2. Attenuation a: over the j with finite beta_ref_j, finite mean_j and
//     0 < sd1_j < inf, num = sum (beta_ref_j/sd1_j)(mean_j/sd1_j) and
//     den = sum (beta_ref_j/sd1_j)^2; a = num/den clamped to [0, 1] when
//     den > 0 and num/den is finite, else 1.
//  3. a > 0: interval j = reduce_centered_scaled(draws_j / a, beta_ref_j,
//     sqrt(m / (n - m)), level); a = 0: lower -inf, upper and se +inf.
//  4. sign z_j: NaN for a non-finite beta_ref_j; 0 when beta_ref_j = 0;
//     beta_ref_j / se_j when se_j > 0; NaN otherwise.
// A predictor flagged in `no_spread` (empty: none flagged) has the exact
// coefficient 0 whatever rounding left in beta_ref_j and its draws: it takes
// no part in a and its sign z is 0 (NaN still for a non-finite beta_ref_j);
// its interval follows step 3.
// Panics when the column count differs from beta_ref.size(), a non-empty
// mask from it, or m >= n.
using NoSpreadMask = std::span<const std::uint8_t>;
CoefIntervals coefficient_rule(const DrawTable& draws, VecView beta_ref, std::size_t n, std::size_t m,
                               double level, NoSpreadMask no_spread = {});

// Per column of x: 1 when the full-data standardization with these weights
// (as a fit normalizes them) gives it the fallback scale
// (linalg::takes_fallback_scale), else 0. All 0 when the weights fail the
// fit's check.
std::vector<std::uint8_t> no_spread_columns(const MatView& x, std::optional<VecView> weights);

// The coefficient rule in its three stages, so that predictors can be taken
// in blocks: every stage but the attenuation is per predictor, and the
// attenuation sums in predictor order over all of them, so running
// coefficient_spread and coefficient_intervals on consecutive column blocks
// (with the same a) gives the bits of coefficient_rule on the whole table.
// coefficient_rule(d, b, n, m, level, mask) = coefficient_intervals(d, b, n,
// m, level, coefficient_attenuation(b, s.sd1, s.mean, mask), mask) with
// s = coefficient_spread(d, b, level).

// Step 1 of the coefficient rule: sd1 and mean, one entry per column of
// `draws` (one per entry of beta_ref). Panics when the counts differ.
struct CoefSpread {
  std::vector<double> sd1;
  std::vector<double> mean;
};
CoefSpread coefficient_spread(const DrawTable& draws, VecView beta_ref, double level);

// Step 2: the attenuation a over all predictors, in predictor order. Panics
// unless sd1 and mean have beta_ref.size() entries.
// Predictors flagged in no_spread take no part.
double coefficient_attenuation(VecView beta_ref, std::span<const double> sd1, std::span<const double> mean,
                               NoSpreadMask no_spread = {});

// Steps 3 and 4 with the attenuation `a` (also stored in the result); a
// predictor flagged in no_spread has sign z 0 (NaN for a non-finite
// beta_ref). Panics when the column count differs from beta_ref.size(), a
// non-empty mask from it, or m >= n.
CoefIntervals coefficient_intervals(const DrawTable& draws, VecView beta_ref, std::size_t n, std::size_t m,
                                    double level, double a, NoSpreadMask no_spread = {});

// Holdout rule: a Fisher-z interval of the holdout correlation with the
// Nadeau-Bengio variance factor 1/N + (n - m)/m. The valid draws are the
// finite ones with |r| < 1 (N of them): the point is their mean r, the
// centre atanh(mean r), se = sqrt((1/N + (n - m)/m) s^2) with s^2 the sample
// variance of the atanh(r_i) (0 when N = 1), the ends tanh(centre -/+ z se).
// No valid draw but some non-NaN (correlations of exactly +-1): the mean v
// of the non-NaN draws as {v, v, v, 0}. Nothing but NaN: {0, 0, 0, 0}.
// atanh(r) is computed as 0.5 log1p(2r / (1 - r)). Panics when m >= n or
// m = 0.
CIScalar holdout_rule(std::span<const double> draws, std::size_t n, std::size_t m, double z);

}  // namespace zarnet::subsample
