// Subsample draws of the confirmatory interval: row sets, their fits and the
// per-draw values.

#include "subsample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base.h"
#include "format.h"
#include "fit.h"
#include "resample.h"
#include "standardize.h"

namespace zarnet::subsample {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the insufficient-effective-sample-size refusal counts as a skip: any other InvalidWeights
// reason, and every other error kind, makes run_draw classify the draw as Failed. The reason is
// compared by string content, so it must match the constant exactly.
bool is_skip(const ZarnetError& e) {
  return e.kind() == error::Kind::InvalidWeights &&
         std::strcmp(e.reason(), error::weights_reason::kInsufficientEffectiveN) == 0;
}

// Pearson correlation of the prediction with the response, both n long,
// every sum in row order; NaN when either centred sum of squares is at most
// 1e-30 (or NaN), else clamped to [-1, 1].
double holdout_pearson(const VectorXd& pred, const VectorXd& y) {
  const auto n = pred.size();
  // With fewer than two rows no centred sum of squares can be positive, so NaN is returned before
  // any sum is formed; y is read over pred's length, so it must be at least that long.
  if (n < 2) return kNaN;
  double sp = 0.0;
  double sy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sp += pred[i];
    sy += y[i];
  }
  // Two passes: the means are formed first, then the deviations are taken about them, rather than
  // in a single pass of raw sums.
  const double mp = sp / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double ss_p = 0.0;
  double ss_y = 0.0;
  double cross = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double dp = pred[i] - mp;
    const double dy = y[i] - my;
    ss_p += dp * dp;
    ss_y += dy * dy;
    cross += dp * dy;
  }
  // The negated comparisons also send a NaN sum to NaN. The 1e-30 floor is absolute, not relative
  // to the data's scale.
  if (!(ss_p > 1e-30) || !(ss_y > 1e-30)) return kNaN;
  const double r = cross / std::sqrt(ss_p * ss_y);
  // The clamp only absorbs rounding that leaves |r| just beyond 1; a NaN r is returned as it is.
  if (std::isnan(r)) return r;
  return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
}

// n bootstrap rows, index_below(g, n) one after another.
std::vector<std::size_t> bootstrap_rows(std::size_t n, rng::Rng& g) {
  std::vector<std::size_t> boot(n);
  // Drawn with replacement, so rows may repeat, and fit_rows counts a repeat as often as it
  // occurs. These calls on g come after the subsample shuffle, an order that redraw reproduces.
  for (std::size_t i = 0; i < n; ++i) boot[i] = static_cast<std::size_t>(rng::index_below(g, n));
  return boot;
}

// Fit A's coefficients on the scale of the data.
VectorXd coefficient_draws(const RowFit& a) {
  const auto p = a.coef.size();
  VectorXd beta(p);
  // Undoes the standardization of x and y. For example, coef 0.5, y_scale 2 and scale 4 give 0.25.
  // A pre-standardized fit has scales 1 and y_scale 1, so beta equals coef. The means play no
  // part, since no intercept is formed here.
  for (Eigen::Index j = 0; j < p; ++j) beta[j] = a.coef[j] * a.y_scale / a.scales[j];
  return beta;
}

}  // namespace

Result<void> SubsampleOpts::validate() const {
  // Each test is written so that a NaN fails it.
  if (!(m_rate > 0.5 && m_rate < 0.95)) {
    return Err(ZarnetError::invalid_argument("m_rate must satisfy 0.5 < m_rate < 0.95, got " + fmt::num(m_rate)));
  }
  if (!(level >= 0.5 && level <= 0.99)) {
    return Err(ZarnetError::invalid_argument("level must satisfy 0.5 ≤ level ≤ 0.99, got " + fmt::num(level)));
  }
  // n_boot is an integer, so this test needs no NaN guard.
  if (n_boot < 100) return Err(ZarnetError::invalid_argument("n_boot must be ≥ 100, got " + fmt::num(n_boot)));
  if (!(max_failure_rate >= 0.0 && max_failure_rate <= 1.0)) {
    return Err(ZarnetError::invalid_argument("max_failure_rate must be in [0.0, 1.0], got " +
                                             fmt::num(max_failure_rate)));
  }
  if (!(max_skip_rate >= 0.0 && max_skip_rate <= 1.0)) {
    return Err(
        ZarnetError::invalid_argument("max_skip_rate must be in [0.0, 1.0], got " + fmt::num(max_skip_rate)));
  }
  return {};
}

Result<std::uint64_t> resolve_ci_m(std::uint64_t n, std::uint64_t k, double m_rate) {
  // The power and ceiling run in double, then sat_u64 saturates the conversion. For example, n =
  // 1000 and m_rate = 0.7 give 1000^0.7 ≈ 125.9, so m = 126.
  const std::uint64_t m = sat_u64(std::ceil(std::pow(static_cast<double>(n), m_rate)));
  const std::string from = " (from n=" + fmt::num(n) + ", m_rate=" + fmt::num(m_rate) + ")";
  // The holdout test runs first, so when both checks fail the "leaves no holdout" message is the
  // one returned.
  if (m >= n) {
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + from + " leaves no holdout; need m < n"));
  }
  // sat_add keeps k + 2 from wrapping for a k near the uint64 maximum.
  if (m < sat_add(k, 2)) {
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + from + " is too small for k=" +
                                             fmt::num(k) + "; need m ≥ k+2"));
  }
  return m;
}

SubsampleIdx subsample_indices(std::size_t n, std::size_t m, rng::Rng& g) {
  // Delegating to resample::one_split keeps this shuffle's use of g identical to the other users
  // of subsample_indices; only the field names change.
  signal_test::SplitIdx s = resample::one_split(n, m, g);
  return {std::move(s.train), std::move(s.test)};
}

Result<RowFit> fit_rows(const RowFitData& data, linalg::RowIdx rows) {
  const std::size_t nr = rows.size();
  VectorXd y_r = linalg::col_row_subset(data.y, rows);
  std::optional<VectorXd> w_r;
  // The weights are cut to the chosen rows before the check, so normalization and the
  // effective-sample-size test run over these rows only, repeats included.
  if (data.weights) w_r = linalg::col_row_subset(*data.weights, rows);
  const std::optional<VecView> w_view = opt_view(w_r);
  ZARNET_TRY(fit::NormalizedFitWeights nw, fit::validate_and_normalize_weights(w_view, nr));
  const std::optional<VecView> nw_view = opt_view(nw.weights);

  RowFit out;
  MatrixXd x_r;
  const std::size_t p = data.x.cols;
  // Rows are copied unchanged, and the moments are set to the identity so that coefficient_draws
  // and the holdout standardization in run_draw leave values as they are.
  if (data.pre_standardized) {
    x_r = linalg::row_subset(data.x, rows);
    out.means = VectorXd::Zero(static_cast<Eigen::Index>(p));
    out.scales = VectorXd::Ones(static_cast<Eigen::Index>(p));
    out.y_scale = 1.0;
  } else {
    // The column moments come from the chosen rows with the normalized weights and are kept in the
    // result, because run_draw standardizes the holdout rows with them.
    linalg::StandardizedFro xs = linalg::standardize_rows_fro(data.x, rows, nw_view, std::nullopt);
    x_r = std::move(xs.values);
    out.means = std::move(xs.means);
    out.scales = std::move(xs.scales);
    // The response gets the same weighted standardization; only its scale is kept, for
    // coefficient_draws.
    linalg::StandardizedColumn ys = linalg::standardize1_weighted(as_view(y_r), nw_view);
    y_r = std::move(ys.values);
    out.y_scale = ys.scale;
  }
  fit::FitOpts opts;
  // The inputs were already standardized above (or given so), so the fit must not standardize
  // again.
  opts.pre_standardized = true;
  opts.strict = true;
  opts.force_sequential = false;
  ZARNET_TRY(fit::Pls1Model model, fit::pls1_fit_impl(MatView::of(x_r), as_view(y_r), data.k, nw_view, opts));
  out.W = std::move(model.W);
  out.coef = std::move(model.coef);
  return out;
}

WorkerOutcome run_draw(const RowFitData& data, std::size_t m, rng::Rng& g) {
  const std::size_t n = data.x.rows;
  // The subsample shuffle comes before the bootstrap rows in g's stream, and redraw depends on
  // that order. Both are drawn before either fit, so a failing fit A still consumes the same
  // generator state.
  const SubsampleIdx idx = subsample_indices(n, m, g);
  const std::vector<std::size_t> boot = bootstrap_rows(n, g);

  auto classify = [](const ZarnetError& e) { return is_skip(e) ? WorkerOutcome::skipped() : WorkerOutcome::failed(); };
  Result<RowFit> a = fit_rows(data, idx.train);
  // When fit A fails, fit B is not run; the draw's outcome rests on the first failure only.
  if (!a) return classify(a.error());
  Result<RowFit> b = fit_rows(data, boot);
  if (!b) return classify(b.error());

  WorkerOutcome out;
  out.kind = WorkerOutcome::Kind::Row;
  // The leverage draws come from fit B alone; fit B's coefficients are not used.
  out.row.leverage = linalg::leverage_diag(MatView::of(b->W));

  // The holdout rows are standardized by fit A's moments; the weights play no
  // part in the correlation.
  const MatrixXd x_h = data.pre_standardized
                           ? linalg::row_subset(data.x, idx.holdout)
                           : linalg::standardize_apply_rows(data.x, idx.holdout, as_view(a->means),
                                                            as_view(a->scales), std::nullopt);
  // Sequential keeps the sum order of the product fixed, which the bit-identical recomputation and
  // plan-independence of the interval depend on.
  const VectorXd pred = linalg::mat_vec(MatView::of(x_h), as_view(a->coef), linalg::Par::Sequential);
  const VectorXd y_h = linalg::col_row_subset(data.y, idx.holdout);
  out.row.holdout_corr = holdout_pearson(pred, y_h);

  out.row.beta = coefficient_draws(*a);
  return out;
}

Result<VectorXd> redraw(const RowFitData& data, std::size_t m, rng::Rng& g, DrawPart part) {
  const std::size_t n = data.x.rows;
  // The subsample rows come first in every draw, so they are drawn either
  // way: the bootstrap rows follow them in the generator's stream.
  const SubsampleIdx idx = subsample_indices(n, m, g);
  // Coefficients returns before the bootstrap rows are drawn, and Leverage never runs fit A, so
  // each part costs one fit.
  if (part == DrawPart::Coefficients) {
    ZARNET_TRY(const RowFit a, fit_rows(data, idx.train));
    return coefficient_draws(a);
  }
  const std::vector<std::size_t> boot = bootstrap_rows(n, g);
  ZARNET_TRY(const RowFit b, fit_rows(data, boot));
  return linalg::leverage_diag(MatView::of(b.W));
}

TablePlan plan_draw_tables(const TableNeeds& needs) {
  // col is the byte size of one table column (n_boot doubles), and tables is the size of both
  // tables whole. All three products saturate.
  const std::uint64_t col = sat_mul(8, needs.n_boot);
  const std::uint64_t all_cols = sat_mul(2, needs.p);
  const std::uint64_t tables = sat_mul(col, all_cols);
  const std::uint64_t d = needs.draw_bytes;
  const std::uint64_t budget = needs.budget;
  TablePlan plan;
  // Worked example: n_boot = 1000 and p = 50 give col = 8000 and T = 800,000. With D = 100,000 and
  // a budget of 2,000,000, T + D fits, so width = min(1000, 1,200,000 / 100,000) = 12 draws at
  // once.
  if (sat_add(tables, d) <= budget) {
    plan.cols = all_cols;
    plan.width = d == 0 ? needs.n_boot : std::min(needs.n_boot, (budget - tables) / d);
    return plan;
  }
  const std::uint64_t half = budget / 2;
  // Streamed case: never more draws at once than pool threads, and the draws get at most half the
  // budget. A single draw larger than half still runs, since width is raised to 1.
  std::uint64_t width = std::min(needs.n_boot, std::max<std::uint64_t>(needs.threads, 1));
  if (d > 0) width = std::min(width, half / d);
  plan.width = std::max<std::uint64_t>(width, 1);
  // The block receives whatever the draws leave, but the draws' charge is capped at half, so the
  // block always gets at least half of the budget.
  const std::uint64_t held = budget - std::min(sat_mul(plan.width, d), half);
  // col is 0 only when n_boot is 0, and then the whole tables cost nothing. Otherwise the floor is
  // the column count of kMinTableBlockBytes; for example, col = 8000 gives 262 columns.
  const std::uint64_t floor_cols = std::max<std::uint64_t>(col == 0 ? all_cols : kMinTableBlockBytes / col, 1);
  const std::uint64_t fit_cols = col == 0 ? all_cols : held / col;
  plan.cols = std::min(all_cols, std::max(floor_cols, fit_cols));
  return plan;
}

namespace {

// The budget as the engine reads it at a batch decision: the number of
// one-byte units units_at_once would run at once.
std::uint64_t budget_now() { return resample::units_at_once(std::numeric_limits<std::uint64_t>::max(), 1); }

// Consecutive table columns [begin, end): leverage columns are 0..p-1,
// coefficient columns p..2p-1.
struct ColRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// Row r of `table` takes the draw's values of the columns `cols`.
void put_row(MatrixXd& table, Eigen::Index r, ColRange cols, std::size_t p, const VectorXd& lev,
             const VectorXd& beta) {
  for (std::size_t c = cols.begin; c < cols.end; ++c) {
    const auto t = static_cast<Eigen::Index>(c - cols.begin);
    // c is a table column index and t its place in the block. For example, p = 3 and cols {2, 5}
    // put lev[2] in t = 0, beta[0] in t = 1 and beta[1] in t = 2.
    table(r, t) = c < p ? lev[static_cast<Eigen::Index>(c)] : beta[static_cast<Eigen::Index>(c - p)];
  }
}

void copy_into(std::vector<double>& dst, std::size_t at, const std::vector<double>& src) {
  // dst must already hold at least at + src.size() entries; nothing here checks this.
  std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

Result<ConfirmatoryCI> pls1_subsample_inference_confirmatory(const CIInput& in, const SubsampleOpts& opts,
                                                             rng::Rng& g) {
  ZARNET_TRY_VOID(opts.validate());
  const std::size_t n = in.x.rows;
  const std::size_t p = in.x.cols;
  ZARNET_ASSERT(in.y.size() == n && in.beta_ref.size() == p && in.lev_ref.size() == p,
                "pls1_subsample_inference_confirmatory: input lengths");
  ZARNET_TRY(const std::uint64_t m64, resolve_ci_m(n, in.k, opts.m_rate));
  // resolve_ci_m guarantees m < n, and n is a size_t.
  const auto m = static_cast<std::size_t>(m64);  // m < n, so it fits

  const RowFitData data{in.x, in.y, in.k, opts.pre_standardized, in.weights};
  const auto n_boot = static_cast<std::size_t>(opts.n_boot);
  // All seeds are drawn before any draw runs, so g's use does not depend on the schedule, and each
  // draw's stream depends only on its own seed.
  const std::vector<std::uint64_t> seeds = rng::child_seeds(g, n_boot);
  const TablePlan plan = plan_draw_tables({.n_boot = opts.n_boot,
                                           .p = p,
                                           .draw_bytes = draw_bytes(n, p, in.k),
                                           .budget = budget_now(),
                                           .threads = resample::pool_threads()});
  const std::size_t all_cols = 2 * p;
  // Both at least 1 and at most what there is, so the casts cannot narrow.
  const auto cols = static_cast<std::size_t>(std::min<std::uint64_t>(plan.cols, all_cols));
  const auto width = static_cast<std::size_t>(std::min<std::uint64_t>(plan.width, n_boot));

  // Pass 0: every draw in full. Each draw writes its values of the first
  // block into its own row of the table as soon as it ends, so the per-draw
  // vectors never pile up; the rows of failed draws are squeezed out after.
  const ColRange first{0, std::min(cols, all_cols)};
  // One row per draw, failed ones included, so each worker can write its row at index i without
  // coordination.
  MatrixXd table(static_cast<Eigen::Index>(n_boot), static_cast<Eigen::Index>(first.size()));
  // Only the kind and the correlation of each draw are kept; the per-draw vectors end up in the
  // table block or are dropped.
  struct Light {
    WorkerOutcome::Kind kind;
    double holdout_corr;
  };
  const std::vector<Light> outcomes = resample::map_waves(n_boot, width, [&](std::size_t i) {
    rng::Rng dg = rng::child_rng(seeds[i]);
    WorkerOutcome o = run_draw(data, m, dg);
    if (o.kind == WorkerOutcome::Kind::Row) {
      // Each call writes only row i of the table, so the parallel workers of a wave touch disjoint
      // rows.
      put_row(table, static_cast<Eigen::Index>(i), first, p, o.row.leverage, o.row.beta);
    }
    // For Skipped and Failed outcomes holdout_corr is the default 0, and the counting below never
    // reads it for them.
    return Light{o.kind, o.row.holdout_corr};
  });

  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t no_corr = 0;
  for (const Light& o : outcomes) {
    if (o.kind == WorkerOutcome::Kind::Skipped) {
      ++skipped;
    } else if (o.kind == WorkerOutcome::Kind::Failed) {
      ++failed;
    } else if (std::isnan(o.holdout_corr)) {
      // Only successful draws can lack a correlation, so the three counts are disjoint.
      ++no_corr;
    }
  }
  // validate guarantees n_boot ≥ 100, so total is never 0.
  const double total = static_cast<double>(opts.n_boot);
  const double skip_rate = static_cast<double>(skipped) / total;
  // The skip check runs first, so a run exceeding both thresholds reports ResamplingDegenerate.
  if (skip_rate > opts.max_skip_rate)
    return Err(ZarnetError::resampling_degenerate({.skipped = skipped,
                                                   .total = opts.n_boot,
                                                   .skip_rate = skip_rate,
                                                   .threshold = opts.max_skip_rate}));
  const std::uint64_t worker = skipped + failed;
  const std::uint64_t holdout = worker + no_corr;
  const double worker_rate = static_cast<double>(worker) / total;
  const double holdout_rate = static_cast<double>(holdout) / total;
  if (holdout_rate > opts.max_failure_rate)
    return Err(ZarnetError::resample_failure_rate_exceeded({.observed_holdout_corr = holdout_rate,
                                                            .holdout_failed = holdout,
                                                            .total = opts.n_boot,
                                                            .observed_worker = worker_rate,
                                                            .worker_failed = worker,
                                                            .max_failure_rate = opts.max_failure_rate}));

  // The successful rows moved up in draw order, in place.
  const std::uint64_t finite = opts.n_boot - worker;
  std::vector<double> corr;
  std::vector<std::size_t> draw_of_row;  // the draw behind each table row
  corr.reserve(static_cast<std::size_t>(finite));
  draw_of_row.reserve(static_cast<std::size_t>(finite));
  Eigen::Index r = 0;
  for (std::size_t i = 0; i < n_boot; ++i) {
    if (outcomes[i].kind != WorkerOutcome::Kind::Row) continue;
    const auto src = static_cast<Eigen::Index>(i);
    // r never exceeds i, so moving rows upward never overwrites a row still to be read; the test
    // skips self-copies.
    if (src != r) table.row(r) = table.row(src);
    corr.push_back(outcomes[i].holdout_corr);
    draw_of_row.push_back(i);
    ++r;
  }
  const auto rows = static_cast<Eigen::Index>(finite);

  // A later block: the table rebuilt for the columns `cr` from the successful
  // draws, recomputing only the fits those columns need.
  auto refill = [&](ColRange cr) {
    // Freeing first keeps the peak at one block rather than two.
    table.resize(0, 0);  // the previous block goes before the next is allocated
    table.resize(rows, static_cast<Eigen::Index>(cr.size()));
    // A block straddling column p needs both fits for each of its draws.
    const bool lev_cols = cr.begin < p;
    const bool coef_cols = cr.end > p;
    resample::map_waves(draw_of_row.size(), width, [&](std::size_t row) {
      VectorXd lev;
      VectorXd beta;
      for (const DrawPart part : {DrawPart::Leverage, DrawPart::Coefficients}) {
        if (part == DrawPart::Leverage ? !lev_cols : !coef_cols) continue;
        // Each part gets a fresh generator from the draw's seed, because redraw must start from
        // the state run_draw started from.
        rng::Rng dg = rng::child_rng(seeds[draw_of_row[row]]);
        Result<VectorXd> v = redraw(data, m, dg, part);
        ZARNET_ASSERT(v.has_value(), "a successful draw fails when recomputed");
        (part == DrawPart::Leverage ? lev : beta) = std::move(*v);
      }
      // row is the compacted table row, and draw_of_row maps it back to the draw whose seed is
      // used.
      put_row(table, static_cast<Eigen::Index>(row), cr, p, lev, beta);
      // The value is only there because map_waves collects one result per unit; it is discarded.
      return true;
    });
  };

  const double z = critical_value(opts.level);
  CoordIntervals lev{std::vector<double>(p), std::vector<double>(p), std::vector<double>(p)};
  CoefSpread spread{std::vector<double>(p), std::vector<double>(p)};
  // The leverage rule and step 1 of the coefficient rule on the block in
  // the table.
  auto first_stage = [&](ColRange cr) {
    // In pass 0 the table still has n_boot rows with the successful ones moved to the top, so only
    // the first `rows` are read.
    const auto held = table.topRows(rows);
    if (cr.begin < p) {
      const std::size_t end = std::min(cr.end, p);
      const DrawTable d = held.leftCols(static_cast<Eigen::Index>(end - cr.begin));
      CoordIntervals b = leverage_rule(d, in.lev_ref.subspan(cr.begin, end - cr.begin), z);
      copy_into(lev.lower, cr.begin, b.lower);
      copy_into(lev.upper, cr.begin, b.upper);
      copy_into(lev.se, cr.begin, b.se);
    }
    if (cr.end > p) {
      const std::size_t begin = std::max(cr.begin, p);
      // A straddling block is split. For example, p = 3 and cr {2, 4} give one leverage column
      // (leftCols(1)) and coefficient column 0 (rightCols(1)).
      const DrawTable d = held.rightCols(static_cast<Eigen::Index>(cr.end - begin));
      CoefSpread b = coefficient_spread(d, in.beta_ref.subspan(begin - p, cr.end - begin), opts.level);
      copy_into(spread.sd1, begin - p, b.sd1);
      copy_into(spread.mean, begin - p, b.mean);
    }
  };
  ColRange last = first;
  first_stage(last);
  // Example: p = 3 and cols = 2 give the blocks {0, 2}, {2, 4} and {4, 6}; every block after the
  // first is refilled by recomputation.
  while (last.end < all_cols) {
    last = {last.end, std::min(last.end + cols, all_cols)};
    refill(last);
    first_stage(last);
  }

  // With pre-standardized data the mask is empty, which flags no predictor.
  const std::vector<std::uint8_t> no_spread =
      opts.pre_standardized ? std::vector<std::uint8_t>{} : no_spread_columns(in.x, in.weights);
  const NoSpreadMask mask(no_spread);
  // The attenuation needs sd1 and mean of every predictor, so it can only run after the last
  // first-stage block.
  const double a = coefficient_attenuation(in.beta_ref, spread.sd1, spread.mean, mask);
  CoefIntervals coef;
  coef.attenuation = a;
  for (auto* v : {&coef.lower, &coef.upper, &coef.se, &coef.sign_z_signed, &coef.sign_z}) v->resize(p);
  // Steps 3 and 4 on the coefficient columns in the table.
  auto second_stage = [&](ColRange cr) {
    const std::size_t begin = std::max(cr.begin, p);
    const DrawTable d = table.topRows(rows).rightCols(static_cast<Eigen::Index>(cr.end - begin));
    // An empty mask stays empty rather than being sliced, since it has no entries to take.
    const NoSpreadMask block_mask = mask.empty() ? mask : mask.subspan(begin - p, cr.end - begin);
    CoefIntervals b =
        coefficient_intervals(d, in.beta_ref.subspan(begin - p, cr.end - begin), n, m, opts.level, a, block_mask);
    copy_into(coef.lower, begin - p, b.lower);
    copy_into(coef.upper, begin - p, b.upper);
    copy_into(coef.se, begin - p, b.se);
    copy_into(coef.sign_z_signed, begin - p, b.sign_z_signed);
    copy_into(coef.sign_z, begin - p, b.sign_z);
  };
  // The last block is still in the table; the coefficient columns before it
  // are recomputed.
  second_stage(last);
  // Example: p = 3, cols = 2 and last = {4, 6} give redo_end = 4, so the single block {3, 4} is
  // refilled. With both tables whole, last = {0, 6} and redo_end = 3 = p, so nothing is
  // recomputed.
  const std::size_t redo_end = std::max(last.begin, p);
  for (std::size_t c = p; c < redo_end; c += cols) {
    const ColRange cr{c, std::min(c + cols, redo_end)};
    refill(cr);
    second_stage(cr);
  }
  // The block is released before the result vectors are moved out.
  table.resize(0, 0);

  ConfirmatoryCI ci;
  ci.n_boot = opts.n_boot;
  ci.m = m64;
  ci.m_rate = opts.m_rate;
  ci.level = opts.level;
  ci.beta_sign_z = std::move(coef.sign_z);
  ci.beta_sign_z_signed = std::move(coef.sign_z_signed);
  ci.leverage_ci_lower = std::move(lev.lower);
  ci.leverage_ci_upper = std::move(lev.upper);
  ci.leverage_se = std::move(lev.se);
  ci.beta_ci_lower = std::move(coef.lower);
  ci.beta_ci_upper = std::move(coef.upper);
  ci.beta_se = std::move(coef.se);
  // corr still contains the NaN correlations; holdout_rule treats them as the estimators treat
  // NaN.
  ci.holdout_corr = holdout_rule(corr, n, m, z);
  ci.n_boot_finite = finite;
  ci.n_boot_finite_holdout_corr = opts.n_boot - holdout;
  return ci;
}

std::uint64_t draw_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  // Every term saturates, so a huge n, p or k yields the uint64 maximum instead of wrapping.
  // plan_draw_tables then sees a draw larger than any budget and runs one draw at a time.
  const std::uint64_t blocks = sat_mul(sat_mul(16, pad8(n)), p);
  const std::uint64_t fit = sat_mul(sat_mul(40, k), pad8(p));
  return sat_add(sat_add(blocks, fit), sat_mul(32, pad8(p)));
}

}  // namespace zarnet::subsample
