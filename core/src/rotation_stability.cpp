/*
 * Runs the rotation-stability diagnostic. The inputs are checked in the documented error order,
 * then the reference PLS1 weights and their varimax rotation are computed once. Each subsample is
 * then refit on its own child generator through map_units_seeded, and its per-axis squared
 * distances to the reference are measured before and after rotation. A subsample that fails
 * becomes a row of NaN. reduce_variance_ratio keeps the finite rows, averages them into point
 * ratios and bootstraps their intervals from a seed drawn from the root generator after the child
 * seeds.
 */
#include "rotation_stability.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fit.h"
#include "fit_entry.h"
#include "format.h"
#include "linalg.h"
#include "resample.h"
#include "select.h"
#include "signed_procrustes.h"
#include "subsample.h"

namespace zarnet::rotation_stability {

namespace {

// Marks the values of failed subsamples and ratios whose denominator is zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kBootstrapDraws = 1000;

// Only the NonFinite kind becomes NonFiniteInput; every other solver failure becomes Internal with
// the solver's description appended.
ZarnetError map_solver_error(const linalg::SignedProcrustesError& e) {
  if (e.kind == linalg::SignedProcrustesError::Kind::NonFinite) return ZarnetError::non_finite_input();
  return ZarnetError::internal("procrustes alignment failed: " + e.description);
}

// Per target axis i: sum over rows (in order) of (sign_i src[j, perm_i] - tgt[j, i])^2.
Result<std::vector<double>> aligned_distances(const MatView& src, const MatView& tgt) {
  // perm[i] is the source column matched to target axis i, and sign[i] is its ±1. For example,
  // with perm = {1, 0} and sign = {-1, 1}, d[0] sums (-src[j,1] - tgt[j,0])^2 over the rows.
  auto a = linalg::signed_procrustes(src, tgt, /*scan_non_finite=*/false);
  if (!a) return Err(map_solver_error(a.error()));
  const std::size_t k = tgt.cols;
  // Each sum starts at +0.0 and adds squares, so distances are never -0.0;
  // build_ciscalar_from_bootstrap relies on this.
  std::vector<double> d(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    const double sg = static_cast<double>(a->sign[i]);
    double s = 0.0;
    for (std::size_t j = 0; j < tgt.rows; ++j) {
      const double e = sg * src(j, a->perm[i]) - tgt(j, i);
      s += e * e;
    }
    d[i] = s;
  }
  return d;
}

// A failed subsample is all NaN, so this test alone drops it from the reduction.
bool row_finite(const RotationStabilityWorkerRow& r) {
  for (double v : r.unrot)
    if (!std::isfinite(v)) return false;
  for (double v : r.rot)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// The n == 1 case returns early because the sample sd below divides by n - 1.
subsample::CIScalar build_ciscalar_from_bootstrap(std::vector<double>& samples, double point, double alpha) {
  const std::size_t n = samples.size();
  // No draws, for instance when the unrotated baseline is zero, give NaN bounds and NaN sd but
  // keep the point estimate.
  if (n == 0) return {point, kNaN, kNaN, kNaN};
  if (n == 1) return {point, samples[0], samples[0], 0.0};
  // Samples are finite; the order still keeps any NaN last so the sort stays
  // well defined.
  std::sort(samples.begin(), samples.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  // The samples are ratios of sums from +0.0 of non-negative variances: never
  // -0.0, so at an exact order statistic the quantile's shortcut returns what
  // the interpolation would; only a sum that overflowed could tell them apart.
  const double lower = subsample::type7_quantile(samples, alpha / 2.0);
  // With level 0.95, alpha = 0.05, so the bounds are the 0.025 and 0.975 type-7 quantiles of the
  // sorted draws.
  const double upper = subsample::type7_quantile(samples, 1.0 - alpha / 2.0);
  double sum = 0.0;
  for (double v : samples) sum += v;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double v : samples) ss += (v - mean) * (v - mean);
  return {point, lower, upper, std::sqrt(ss / static_cast<double>(n - 1))};
}

Result<RotationStabilityOutput> reduce_variance_ratio(std::span<const RotationStabilityWorkerRow> rows,
                                                      const ReduceSettings& s) {
  const std::size_t k = static_cast<std::size_t>(s.k);
  std::vector<const RotationStabilityWorkerRow*> fin;
  for (const auto& r : rows)
    if (r.unrot.size() == k && r.rot.size() == k && row_finite(r)) fin.push_back(&r);
  const std::uint64_t n_rows = rows.size();
  const std::uint64_t f = fin.size();
  // max(n_rows, 1) avoids 0/0 when there are no rows; f = 0 then fails anyway. For example, 30
  // skipped rows out of 200 give 0.15, which exceeds a threshold of 0.1 and fails. A NaN threshold
  // never compares greater.
  const double skip_rate = static_cast<double>(n_rows - f) / static_cast<double>(std::max<std::uint64_t>(n_rows, 1));
  if (f == 0 || skip_rate > s.threshold) {
    return Err(ZarnetError::resampling_degenerate(
        {.skipped = n_rows - f, .total = n_rows, .skip_rate = skip_rate, .threshold = s.threshold}));
  }

  RotationStabilityOutput out;
  out.n_boot = s.n_boot;
  out.m = s.m;
  out.m_rate = s.m_rate;
  out.level = s.level;
  out.seed = s.seed;
  out.n_eff = s.n_eff;
  out.n_boot_finite = f;
  const double fd = static_cast<double>(f);
  out.variance_unrot_per_axis.assign(k, 0.0);
  out.variance_rot_per_axis.assign(k, 0.0);
  // Per-axis means over the finite rows, each summed in row order so the result does not depend on
  // scheduling.
  for (std::size_t i = 0; i < k; ++i) {
    double su = 0.0, sr = 0.0;
    for (const auto* r : fin) {
      su += r->unrot[i];
      sr += r->rot[i];
    }
    out.variance_unrot_per_axis[i] = su / fd;
    out.variance_rot_per_axis[i] = sr / fd;
  }
  double tu = 0.0, tr = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    tu += out.variance_unrot_per_axis[i];
    tr += out.variance_rot_per_axis[i];
  }
  out.variance_unrot = tu;
  out.variance_rot = tr;
  // The total ratio is NaN when every axis has zero unrotated mean; each axis ratio is likewise
  // NaN when that axis's mean is zero.
  const double total_ratio = tu == 0.0 ? kNaN : tr / tu;
  std::vector<double> axis_ratio(k);
  for (std::size_t i = 0; i < k; ++i)
    axis_ratio[i] = out.variance_unrot_per_axis[i] == 0.0 ? kNaN
                                                          : out.variance_rot_per_axis[i] / out.variance_unrot_per_axis[i];

  std::vector<double> total_samples;
  std::vector<std::vector<double>> axis_samples(k);
  // With a zero baseline no bootstrap generator is built and no draws are made, so every interval
  // takes the empty-sample case.
  if (tu == 0.0) {
    out.degenerate_baseline = true;
  } else {
    rng::Rng g = rng::child_rng(s.bootstrap_seed);
    std::vector<std::uint64_t> idx(f);
    std::vector<double> mu(k), mr(k);
    std::uint64_t degenerate = 0;
    total_samples.reserve(kBootstrapDraws);
    for (auto& a : axis_samples) a.reserve(kBootstrapDraws);
    for (std::uint64_t b = 0; b < kBootstrapDraws; ++b) {
      // All f indices of a replicate are drawn before any sum, with replacement, so each replicate
      // costs exactly f index_below calls in a fixed order.
      for (std::uint64_t t = 0; t < f; ++t) idx[t] = rng::index_below(g, f);
      double r_tot = 0.0, u_tot = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        double su = 0.0, sr = 0.0;
        for (std::uint64_t t = 0; t < f; ++t) {
          su += fin[idx[t]]->unrot[i];
          sr += fin[idx[t]]->rot[i];
        }
        mu[i] = su / fd;
        mr[i] = sr / fd;
      }
      // r_tot totals the unrotated means and u_tot the rotated ones, so the pushed ratio is
      // rotated over unrotated, like total_ratio.
      for (std::size_t i = 0; i < k; ++i) {
        r_tot += mu[i];
        u_tot += mr[i];
      }
      // A replicate with zero unrotated total is left out of the total samples and counted. An
      // axis with zero unrotated mean is left out of that axis's samples without being counted.
      if (r_tot > 0.0) {
        total_samples.push_back(u_tot / r_tot);
      } else {
        ++degenerate;
      }
      for (std::size_t i = 0; i < k; ++i)
        if (mu[i] > 0.0) axis_samples[i].push_back(mr[i] / mu[i]);
    }
    // Set when more than 5% of the 1000 replicates were degenerate: 51 is enough, 50 is not.
    out.degenerate_baseline = static_cast<double>(degenerate) / 1000.0 > 0.05;
  }

  const double alpha = 1.0 - s.level;
  out.variance_ratio = build_ciscalar_from_bootstrap(total_samples, total_ratio, alpha);
  out.variance_ratio_per_axis.reserve(k);
  for (std::size_t i = 0; i < k; ++i)
    out.variance_ratio_per_axis.push_back(build_ciscalar_from_bootstrap(axis_samples[i], axis_ratio[i], alpha));
  return out;
}

// train holds row indices into x and y; only the fitted weight matrix W is kept.
Result<MatrixXd> fit_subsample(const MatView& x, VecView y, std::span<const std::size_t> train, std::uint64_t k,
                               bool pre_standardized, std::optional<VecView> weights) {
  const subsample::RowFitData data{.x = x, .y = y, .k = k, .pre_standardized = pre_standardized, .weights = weights};
  ZARNET_TRY(subsample::RowFit fit, subsample::fit_rows(data, train));
  return std::move(fit.W);
}

Result<RotationStabilityWorkerRow> run_one_rotation_stability(const SubsampleContext& ctx, rng::Rng& g) {
  const std::size_t n = ctx.x.rows;
  // The subsample rows are drawn from this unit's own generator, so the draw depends only on its
  // child seed; only the train indices are used.
  const subsample::SubsampleIdx idx = subsample::subsample_indices(n, ctx.m, g);
  ZARNET_TRY(MatrixXd w_b, fit_subsample(ctx.x, ctx.y, idx.train, ctx.k, ctx.pre_standardized, ctx.weights));

  RotationStabilityWorkerRow row;
  // The first alignment also rejects a reference of another shape, before
  // orthogonal_rotation would meet it.
  ZARNET_TRY(row.unrot, aligned_distances(MatView::of(w_b), ctx.W_ref));

  // Maps the refit into the reference frame before varimax, so rot and unrot compare the same
  // orientation of the subspace.
  const MatrixXd r = linalg::orthogonal_rotation(MatView::of(w_b), ctx.W_ref);
  // G = W_b R, sequential, each entry summed over the k columns in order.
  const Eigen::Index p = w_b.rows();
  const Eigen::Index kk = w_b.cols();
  MatrixXd gm(p, kk);
  for (Eigen::Index c = 0; c < kk; ++c)
    for (Eigen::Index j = 0; j < p; ++j) {
      double s = 0.0;
      for (Eigen::Index t = 0; t < kk; ++t) s += w_b(j, t) * r(t, c);
      gm(j, c) = s;
    }
  // With L given, rotate derives R from L's rows alone, so the subsample and the reference share
  // the same varimax rotation.
  ZARNET_TRY(rotate::VarimaxOutput vr, rotate::rotate(MatView::of(gm), ctx.args, ctx.L));
  ZARNET_TRY(row.rot, aligned_distances(MatView::of(vr.W_rot), ctx.W_rot_ref));
  return row;
}

Result<RotationStabilityOutput> rotation_stability_impl(const RotationStabilityInputs& in,
                                                        const RotationStabilityOpts& opts) {
  const MatView& x = in.x;
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const std::uint64_t k = in.k;
  if (n != in.y.size()) return Err(ZarnetError::dimension_mismatch(n, p, in.y.size()));
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  if (k > p) return Err(ZarnetError::k_exceeds_max(k, p));
  if (k == 1)
    return Err(
        ZarnetError::invalid_argument("k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace"));
  // The alignment enumerates 2^k * k! signed permutations; at k = 7 that is already 128 * 5040 =
  // 645120 candidates per subsample.
  if (k > 7)
    return Err(ZarnetError::invalid_argument(
        "k>7 (" + fmt::num(k) +
        "): signed-permutation enumeration is not tractable for k > 7 (2^k * k! candidates per replicate). Use "
        "k <= 7, or reduce the subspace dimension before calling this function."));
  if (in.L && in.L->cols != k)
    return Err(ZarnetError::shape_mismatch("L.ncols=" + fmt::num(std::uint64_t{in.L->cols}) +
                                           " but k=" + fmt::num(k)));
  // The failure and skip rates here are 1.0. The skip limit actually applied is
  // opts.max_skip_rate, passed to the reduction as threshold.
  const subsample::SubsampleOpts sopts{.n_boot = opts.n_boot,
                                       .m_rate = opts.m_rate,
                                       .level = opts.level,
                                       .max_failure_rate = 1.0,
                                       .max_skip_rate = 1.0,
                                       .pre_standardized = opts.pre_standardized};
  ZARNET_TRY_VOID(sopts.validate());
  ZARNET_TRY_VOID(fit::check_finite_mat(x));
  for (double v : in.y)
    if (!std::isfinite(v)) return Err(ZarnetError::non_finite_input());
  // n_eff from the weight check is carried unchanged to the output.
  ZARNET_TRY(fit::NormalizedFitWeights nw, fit::validate_weights_for_k(in.weights, n, k));
  const std::optional<VecView> w_view = opt_view(nw.weights);

  // Resolving the seed before the reference fit makes an entropy failure precede any fit error.
  ZARNET_TRY(rng::ResolvedSeed rs, rng::resolve_seed(opts.seed));

  fit::FitOpts fo;
  fo.pre_standardized = opts.pre_standardized;
  fo.strict = true;
  fo.force_sequential = false;
  ZARNET_TRY(fit::Pls1Model ref, fit::pls1_fit_impl(x, in.y, k, w_view, fo));
  ZARNET_TRY(rotate::VarimaxOutput ref_rot, rotate::rotate(MatView::of(ref.W), in.args, in.L));

  // For example, n = 100 and m_rate = 0.7 give 100^0.7 ≈ 25.12, so m = 26, which passes m < n and,
  // for k up to 24, m ≥ k + 2.
  const std::uint64_t m = sat_u64(std::ceil(std::pow(static_cast<double>(n), opts.m_rate)));
  if (m >= n)
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + " (from n=" + fmt::num(std::uint64_t{n}) +
                                             ", m_rate=" + fmt::num(opts.m_rate) + ") equals n; need m < n"));
  if (m < k + 2)
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + " (from n=" + fmt::num(std::uint64_t{n}) +
                                             ", m_rate=" + fmt::num(opts.m_rate) + ") is too small for k=" +
                                             fmt::num(k) + "; need m ≥ k+2"));

  // Per-unit memory estimate passed to map_units_seeded; weights double the bytes per entry, from
  // 8 to 16.
  const std::uint64_t block = sat_mul(sat_mul(pad8(m), p), w_view ? 16 : 8);
  const std::uint64_t bytes = sat_add(block, fit::pls1_fit_bytes(p, k));

  const SubsampleContext ctx{.x = x,
                             .y = in.y,
                             .k = k,
                             .m = static_cast<std::size_t>(m),
                             .pre_standardized = opts.pre_standardized,
                             .W_ref = MatView::of(ref.W),
                             .W_rot_ref = MatView::of(ref_rot.W_rot),
                             .args = in.args,
                             .L = in.L,
                             .weights = w_view};
  // Rows come back in unit order. A subsample error is not propagated; it becomes 2k NaN values,
  // which the reduction counts as skipped.
  const std::vector<RotationStabilityWorkerRow> rows = resample::map_units_seeded(
      rs.rng, static_cast<std::size_t>(opts.n_boot), bytes, [&](std::size_t, rng::Rng& g) {
        auto r = run_one_rotation_stability(ctx, g);
        if (r) return std::move(*r);
        return RotationStabilityWorkerRow{std::vector<double>(k, kNaN), std::vector<double>(k, kNaN)};
      });
  // Drawn only after the child seeds, so it depends on the seed and on n_boot.
  const std::uint64_t bootstrap_seed = rs.rng.next_u64();

  return reduce_variance_ratio(rows, ReduceSettings{.k = k,
                                                    .n_boot = opts.n_boot,
                                                    .m = m,
                                                    .m_rate = opts.m_rate,
                                                    .level = opts.level,
                                                    .n_eff = nw.n_eff,
                                                    .threshold = opts.max_skip_rate,
                                                    .seed = rs.seed,
                                                    .bootstrap_seed = bootstrap_seed});
}

Result<RotationStabilityOutput> pls1_rotation_stability(const RotationStabilityInputs& in,
                                                        const RotationStabilityOpts& opts) {
  return fit::run_entry([&] { return rotation_stability_impl(in, opts); });
}

}  // namespace zarnet::rotation_stability
