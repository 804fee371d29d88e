/*
 * Runs PLS1 component tests one after another on deflated data. run_incremental_sequence checks
 * the inputs, resolves the method and the seed once and builds the base data. Then, for each
 * component D, p_for_incremental tests the base data for D = 1, and otherwise the residuals
 * deflate leaves after a D - 1 component fit. Each test gets its own seed from the root generator
 * and runs the already resolved method. The p-values fill a NaN-prefilled vector while the stop
 * rule sets k_star.
 */
#include "sequential.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fit.h"
#include "format.h"
#include "linalg.h"
#include "rng.h"
#include "standardize.h"

namespace zarnet::sequential {

using linalg::Par;
using signal_test::MethodTag;
using signal_test::TestMethod;

std::optional<SequenceMethod> sequence_method_of(MethodTag tag) noexcept {
  switch (tag) {
    case MethodTag::RawPerm:
      return SequenceMethod::RawPerm;
    case MethodTag::SplitNb:
      return SequenceMethod::SplitNb;
    case MethodTag::SplitExact:
      return SequenceMethod::SplitExact;
    case MethodTag::E:
      return SequenceMethod::E;
    case MethodTag::Auto:
      return SequenceMethod::Auto;
    // Score leaves the switch and reaches the nullopt below, as does any value outside MethodTag.
    case MethodTag::Score:
      break;
  }
  return std::nullopt;
}

void set_requested_method(SequenceOptions& so, SequenceMethod m, std::uint64_t n_perm, std::uint64_t n_splits,
                          bool force) noexcept {
  // Force and settings are reset before the switch, so a field the method does not carry is 0 or
  // false whatever so held before; E returns with both settings 0.
  so.method = m;
  so.force = false;
  so.settings = {0, 0};
  switch (m) {
    case SequenceMethod::RawPerm:
      so.settings = {n_perm, 0};
      return;
    case SequenceMethod::SplitNb:
      so.settings = {n_splits, 0};
      so.force = force;
      return;
    case SequenceMethod::SplitExact:
    case SequenceMethod::Auto:
      so.settings = {n_perm, n_splits};
      return;
    case SequenceMethod::E:
      return;
  }
}

Result<void> check_raw_perm_rows(std::string_view field, std::uint64_t n) {
  // With kRawPermFolds = 5, n = 5 fails and n = 6 passes.
  if (signal_test::folds_fit_rows(kRawPermFolds, n)) return {};
  const std::string f = fmt::num(kRawPermFolds);
  return Err(ZarnetError::invalid_argument(std::string(field) + "='raw_perm' uses " + f + "-fold CV and needs n > " +
                                           f + " (got n=" + fmt::num(n) +
                                           "): with n_folds >= n every validation fold is a single row, so the "
                                           "pooled CV R² is undefined"));
}

TestMethod requested_test(const SequenceOptions& opts) {
  // s[0] is the first setting the method carries and s[1] the second, in the layout of
  // SequenceOptions::settings.
  const std::array<std::uint64_t, 2>& s = opts.settings;
  switch (opts.method) {
    case SequenceMethod::RawPerm:
      return TestMethod::raw_perm(s[0], kRawPermFolds);
    case SequenceMethod::SplitNb:
      return TestMethod::split_nb(s[0], opts.force);
    case SequenceMethod::SplitExact:
      return TestMethod::split_exact(s[0], s[1]);
    case SequenceMethod::E:
      return TestMethod::e();
    case SequenceMethod::Auto:
      return TestMethod::auto_(s[0], s[1]);
  }
  // Reached only when opts.method holds a value outside SequenceMethod; the return gives the
  // function a value on every path.
  ZARNET_ASSERT(false, "requested_test: unknown sequence method");
  return TestMethod::e();
}

ResolvedSequenceMethod resolve_sequence_method(const MatView& x, std::optional<VecView> weights,
                                               const SequenceOptions& opts, double n_eff) {
  // Every test of the sequence is a one-component test, so the small-k rule
  // of auto applies exactly when there is no keep.
  const signal_test::ResolvedMethod r =
      signal_test::resolve_request(x, weights, !opts.keep, requested_test(opts), n_eff);
  const std::optional<SequenceMethod> m = sequence_method_of(r.method.tag);
  // requested_test never builds Score, and resolve_request turns auto into split_exact or
  // split_nb, so the result maps back to a sequence method other than Auto.
  ZARNET_ASSERT(m && *m != SequenceMethod::Auto, "resolve_sequence_method: the resolution left no sequence method");
  return {*m, r.method, r.stable_rank};
}

SequenceBase sequence_inputs(const MatView& x, VecView y, std::optional<VecView> weights, bool pre_standardized) {
  return linalg::base_data(x, y, weights, pre_standardized);
}

Result<Residuals> deflate(const SequenceBase& base, std::uint64_t components, std::optional<VecView> weights,
                          std::optional<std::uint64_t> keep) {
  const MatView x0 = base.x();
  fit::FitOpts fo;
  fo.keep = keep;
  // The base data are already standardized; with strict off the fit may use fewer components than
  // asked, and k_used below, not components, sets the width of every product.
  fo.pre_standardized = true;
  fo.strict = false;
  fo.force_sequential = false;
  Result<fit::Pls1Model> fitted = fit::pls1_fit_impl(x0, as_view(base.y), components, weights, fo);
  if (!fitted) return Err(std::move(fitted).error());
  const fit::Pls1Model& model = *fitted;

  const std::size_t n = x0.rows, p = x0.cols;
  const auto k_used = static_cast<std::size_t>(model.k_used);
  ZARNET_ASSERT(static_cast<std::size_t>(model.T.rows()) == n && static_cast<std::size_t>(model.T.cols()) >= k_used &&
                    static_cast<std::size_t>(model.P.rows()) == p &&
                    static_cast<std::size_t>(model.P.cols()) >= k_used &&
                    static_cast<std::size_t>(model.Q.size()) >= k_used,
                "deflate: the fit's scores and loadings do not match the data");
  // The scores are those of the row-weighted data (row i times sqrt(w_i)),
  // so their reconstruction is taken back to the base scale by 1 / sqrt(w_i);
  // a row of weight 0 carries no reconstruction and keeps its base values.
  VectorXd s = VectorXd::Ones(static_cast<Eigen::Index>(n));
  if (model.weights) {
    const VecView mw = as_view(*model.weights);
    ZARNET_ASSERT(mw.size() == n, "deflate: the fit's weights do not match the data");
    for (std::size_t i = 0; i < n; ++i) {
      // mw[i] > 0 is false for zero, negative and NaN weights, which all get factor 0; a weight of
      // 4 gives 0.5.
      s[static_cast<Eigen::Index>(i)] = mw[i] > 0.0 ? 1.0 / std::sqrt(mw[i]) : 0.0;
    }
  }

  // T and P are column-major, so their first k_used columns are the leading entries of their
  // buffers; P's buffer read row-major as k_used x p is P transposed.
  const MatView t = MatView::col_major(model.T.data(), n, k_used);
  const MatView pt = MatView::row_major(model.P.data(), k_used, p);  // P' without a copy
  Residuals r;
  // r.x holds M = T P' (n x p, column-major), and its buffer is reused for X_D below.
  r.x = linalg::mat_mul(t, pt, Par::Parallel);
  const VectorXd v = linalg::mat_vec(t, VecView(model.Q.data(), k_used), Par::Parallel);
  // X_D is written over M entry by entry: the same arithmetic as a fresh
  // matrix, without a second n x p buffer.
  for (std::size_t j = 0; j < p; ++j) {
    double* col = r.x.data() + static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(n);
    // A row with s_i = 0 keeps its base values exactly; the others subtract the rescaled
    // reconstruction.
    for (std::size_t i = 0; i < n; ++i) col[i] = x0(i, j) - s[static_cast<Eigen::Index>(i)] * col[i];
  }
  r.y = VectorXd(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    // y_D uses the same row factors as X_D, so a zero-weight row keeps its base response.
    r.y[e] = base.y[e] - s[e] * v[e];
  }
  return r;
}

Result<double> p_for_incremental(const SequenceBase& base, std::uint64_t d, std::optional<VecView> weights,
                                 const SequenceOptions& opts, const TestMethod& method, std::uint64_t test_seed,
                                 const ComponentTest& test) {
  signal_test::ConfirmatoryTestOptions to;
  to.seed = test_seed;
  to.ci = false;
  to.n_boot = 0;
  to.m_rate = 0.0;
  to.level = 0.0;
  to.max_failure_rate = 0.0;
  to.keep = opts.keep;
  to.test_method = method;
  to.max_skip_rate = 0.01;
  // pre_standardized marks the base data and their residuals as already standardized; the interval
  // fields stay 0 because ci is off and they are read only with ci.
  to.pre_standardized = true;
  to.verbose = opts.verbose;

  // d = 1 (and d = 0) tests the base data directly, with no fit.
  if (d <= 1) {
    ZARNET_TRY(const signal_test::ConfirmatoryTestOutput out,
               test(signal_test::ConfirmatoryInput{base.x(), as_view(base.y), 1, weights}, to));
    return out.pvalue;
  }
  // The residuals live only for this component's test.
  ZARNET_TRY(const Residuals r, deflate(base, d - 1, weights, opts.keep));
  ZARNET_TRY(const signal_test::ConfirmatoryTestOutput out,
             test(signal_test::ConfirmatoryInput{MatView::of(r.x), as_view(r.y), 1, weights}, to));
  return out.pvalue;
}

Result<SequenceOutput> run_incremental_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::optional<VecView> weights, const SequenceOptions& opts,
                                                double n_eff, const ComponentTest& test) {
  const std::uint64_t n = x.rows, p = x.cols;
  // The shape check comes first, then the raw_perm row check, then the seed, which fixes the order
  // in which errors are reported.
  if (p < k_max) return Err(ZarnetError::k_exceeds_max(k_max, p));
  if (opts.method == SequenceMethod::RawPerm) ZARNET_TRY_VOID(check_raw_perm_rows("test_method", n));
  // The method is resolved once from the original x, and every component's test runs that same
  // method.
  const ResolvedSequenceMethod resolved = resolve_sequence_method(x, weights, opts, n_eff);
  ZARNET_TRY(rng::ResolvedSeed root, rng::resolve_seed(opts.seed));

  // Prefilled with NaN so components after a stop stay NaN.
  std::vector<double> pvalues(static_cast<std::size_t>(k_max), std::numeric_limits<double>::quiet_NaN());
  const SequenceBase base = sequence_inputs(x, y, weights, opts.pre_standardized);

  SequenceOutput out;
  for (std::uint64_t d = 1; d <= k_max; ++d) {
    (void)root.rng.next_u64();
    const std::uint64_t test_seed = root.rng.next_u64();
    ZARNET_TRY(const double pv, p_for_incremental(base, d, weights, opts, resolved.test, test_seed, test));
    pvalues[static_cast<std::size_t>(d - 1)] = pv;
    // Later rejections overwrite k_star: with alpha 0.05 and p-values 0.01, 0.2, 0.03, test_all
    // gives k_star 3, while without it the loop stops at component 2 with k_star 1.
    if (pv < opts.alpha) out.k_star = d;
    // A NaN p-value is neither below nor at or above alpha: it neither counts
    // nor stops the loop, so a later component may still count after a test
    // that gave no answer.
    if (!opts.test_all && pv >= opts.alpha) break;
  }
  // stable_rank and test_method come from the single resolution, not from the per-component tests.
  out.stable_rank = resolved.stable_rank;
  out.test_method = method_name(resolved.method);
  out.pvalues = std::move(pvalues);
  out.seed = root.seed;
  return out;
}

Result<SequenceOutput> run_incremental_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::optional<VecView> weights, const SequenceOptions& opts,
                                                double n_eff) {
  return run_incremental_sequence(
      x, y, k_max, weights, opts, n_eff,
      [](const signal_test::ConfirmatoryInput& in, const signal_test::ConfirmatoryTestOptions& o) {
        // method_resolved = true makes each component run the method resolved above as given,
        // without resolving it again.
        return signal_test::confirmatory_test_impl(in, o, true);
      });
}

}  // namespace zarnet::sequential
