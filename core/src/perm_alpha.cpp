/*
 * Checks that a matrix can be the Gram matrix of centred columns whose sums of squares are at most
 * n, then computes one-component PLS1 alpha columns from it, one response column at a time.
 * perm_alpha_impl checks arguments, shapes and finiteness, then check_gram_values, then builds one
 * shared NspaceGram that every column reads. The columns then run in a parallel loop, and each
 * writes only its own alpha column, k_used entry and resolved byte. Columns the kernel cannot fit
 * get NaN and stay unresolved.
 */
#include "perm_alpha.h"

#include <cmath>
#include <limits>
#include <string>

#include "fit_entry.h"
#include "format.h"
#include "resample.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::perm_alpha {

namespace {

constexpr double kEps = tol::kEps;
// 2^53 is the largest count up to which every integer converts to double exactly, so p keeps its
// exact value in the tolerance formulas below.
constexpr std::uint64_t kMaxFeatures = std::uint64_t{1} << 53;

using fmt::num_exp;

std::string idx(std::size_t i) { return fmt::num(static_cast<std::uint64_t>(i)); }

// Steps 8-12: G as the Gram matrix of n centred columns with sums of squares
// at most n, up to the rounding of forming it.
Result<void> check_gram_values(const MatView& g, double p) {
  // The checks run in a fixed order and the first failure returns, so the reported error always
  // names the earliest offending entry.
  const std::size_t n = g.rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = g(i, i);
    if (d < 0.0)
      return Err(ZarnetError::invalid_input("gram[" + idx(i) + ", " + idx(i) + "] = " + num_exp(d) +
                                            " is negative; the diagonal of a Gram matrix is a sum of squares"));
  }
  // s_i = sqrt(G_ii) is safe to take only because the loop above has already rejected negative
  // diagonals.
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = std::sqrt(g(i, i));
  // Symmetry tolerance grows with p, since each entry sums p products. For p = 1, t = 16 eps, and
  // G_01 and G_10 may then differ by at most 16 eps s_0 s_1.
  const double t = ((1.0 + p) * 8.0) * kEps;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = std::fabs(g(j, i) - g(i, j));
      const double bound = s[j] * t * s[i];
      if (d > bound)
        return Err(ZarnetError::invalid_input("gram is not symmetric: gram[" + idx(j) + ", " + idx(i) + "] and gram[" +
                                              idx(i) + ", " + idx(j) + "] differ by " + num_exp(d) +
                                              ", more than the rounding of a Gram matrix allows (" + num_exp(bound) +
                                              ")"));
    }
  }
  // Cauchy-Schwarz with the same relative slack: |G_ij| may exceed s_i s_j only by the factor 1 +
  // t. An infinite bound (s_i s_j overflowing) is rejected as well.
  const double u = 1.0 + t;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double v = std::fabs(g(j, i));
      const double bound = u * s[j] * s[i];
      if (bound < v || !std::isfinite(bound))
        return Err(ZarnetError::invalid_input(
            "|gram[" + idx(j) + ", " + idx(i) + "]| = " + num_exp(v) + " exceeds sqrt(gram[" + idx(j) + ", " + idx(j) +
            "] * gram[" + idx(i) + ", " + idx(i) + "]) = " + num_exp(s[i] * s[j]) +
            " by more than the rounding of a Gram matrix allows (bound " + num_exp(bound) +
            "): gram is not the Gram matrix of real columns"));
    }
  }
  const double dn = static_cast<double>(n);
  // Starting from -0.0 keeps the sum exactly -0.0 when every term is -0.0, since -0.0 is the
  // additive identity.
  double trace = -0.0;
  for (std::size_t i = 0; i < n; ++i) trace += g(i, i);
  // Each centred column has sum of squares at most n, so the trace, which is their total, is at
  // most n p, plus rounding that grows with n and p.
  const double t_bound = dn * p * (1.0 + 4.0 * kEps * (2.0 * dn + p + 6.0));
  if (trace > t_bound)
    return Err(ZarnetError::invalid_input(
        "trace(gram) = " + num_exp(trace) + " exceeds n * n_features = " + num_exp(dn * p) +
        " by more than rounding: the columns summed into gram have sums of squares above n, or n_features is smaller "
        "than the number of columns summed into gram"));
  // Rows of the Gram matrix of centred columns sum to zero. The allowance is relative to s_i, so a
  // row with a small diagonal gets a tight bound.
  const double f = 4.0 * kEps * (2.0 * dn + p + 2.0 + 1e6 * dn) * dn * std::sqrt(p);
  for (std::size_t i = 0; i < n; ++i) {
    double r = -0.0;
    for (std::size_t j = 0; j < n; ++j) r += g(i, j);
    if (std::fabs(r) > s[i] * f)
      return Err(ZarnetError::invalid_input("row " + idx(i) + " of gram sums to " + num_exp(r) +
                                            ", more than rounding allows (" + num_exp(s[i] * f) +
                                            "): gram must be the Gram matrix of centred columns"));
  }
  return {};
}

// Checked before NspaceGram is built, so an all-zero G never reaches the kernel.
bool all_zero(const MatView& g) {
  for (std::size_t j = 0; j < g.cols; ++j)
    for (std::size_t i = 0; i < g.rows; ++i)
      if (g(i, j) != 0.0) return false;
  return true;
}

}  // namespace

std::optional<std::pair<VectorXd, std::uint64_t>> alpha_column(const dual_route::multi_k::NspaceGram& gram,
                                                               const MatView& y, std::size_t j, std::uint64_t k) {
  const std::size_t n = y.rows;
  // Y is copied out column by column because MatView gives no contiguous column;
  // standardize1_weighted then runs unweighted on the copy.
  std::vector<double> col(n);
  for (std::size_t i = 0; i < n; ++i) col[i] = y(i, j);
  const linalg::StandardizedColumn sc = linalg::standardize1_weighted(VecView(col), std::nullopt);
  const MatView one = MatView::col_major(sc.values.data(), n, 1);
  std::vector<dual_route::multi_k::NspaceOutcome> out = dual_route::multi_k::nspace_kernel_cols(gram, one, k);
  ZARNET_ASSERT(out.size() == 1, "alpha_column: one outcome per column");
  auto& o = out[0];
  // A zero outcome gives an all-zero alpha with k_used 0 and still counts as resolved, so the
  // caller gets a value, not nothing.
  if (o.is_zero()) return std::make_pair(VectorXd(VectorXd::Zero(static_cast<Eigen::Index>(n))), std::uint64_t{0});
  if (o.is_fitted()) return std::make_pair(std::move(o.alpha), o.k_used);
  // Any outcome that is neither zero nor fitted means the kernel could not certify the column; the
  // caller marks it unresolved.
  return std::nullopt;
}

Result<PermAlphaOutput> perm_alpha_impl(const MatView& gram, const MatView& y, std::uint64_t k,
                                        std::uint64_t n_features) {
  // Argument errors come before shape errors, which come before data checks, so a bad k is
  // reported even for malformed matrices.
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  if (k >= 2)
    return Err(ZarnetError::invalid_argument("pls1_perm_alpha supports k = 1 only, got k = " + fmt::num(k)));
  if (n_features == 0) return Err(ZarnetError::invalid_argument("n_features must be >= 1"));
  if (n_features > kMaxFeatures)
    return Err(ZarnetError::invalid_argument("n_features must be <= " + fmt::num(kMaxFeatures) + ", got " +
                                             fmt::num(n_features)));
  if (gram.rows != gram.cols)
    return Err(ZarnetError::shape_mismatch("gram must be square, got " + idx(gram.rows) + " x " + idx(gram.cols)));
  const std::size_t n = gram.rows, q = y.cols;
  if (y.rows != n)
    return Err(ZarnetError::shape_mismatch("Y has " + idx(y.rows) + " rows, gram is " + idx(n) + " x " + idx(n)));
  // With one row every centred column is zero, so no component exists; the error reports k = 1
  // against a maximum of 0.
  if (n <= 1) return Err(ZarnetError::k_exceeds_max(1, 0));
  if (!all_finite(gram) || !all_finite(y)) return Err(ZarnetError::non_finite_input());
  if (auto ok = check_gram_values(gram, static_cast<double>(n_features)); !ok) return Err(std::move(ok).error());

  PermAlphaOutput out;
  out.k = k;
  out.n_features = n_features;
  const auto ni = static_cast<Eigen::Index>(n), qi = static_cast<Eigen::Index>(q);
  // Every column gets zeros, k_used 0 and resolved true, with no kernel run.
  if (all_zero(gram)) {
    out.alpha = MatrixXd::Zero(ni, qi);
    out.k_used.assign(q, 0);
    out.resolved.assign(q, true);
    return out;
  }
  // Built once and shared read-only by all columns. It is the kernel's n x n copy of G.
  const auto shared = dual_route::multi_k::NspaceGram::from_gram(gram, static_cast<std::size_t>(n_features));
  out.alpha = MatrixXd::Zero(ni, qi);
  out.k_used.assign(q, 0);
  // One byte per column, not std::vector<bool>: columns write their slots
  // from different threads.
  std::vector<unsigned char> resolved(q, 0);
  // Every column writes its own slots of the output in place (see
  // resample::for_each_unit).
  resample::for_each_unit(q, [&](std::size_t j) {
    // Each column's task reads only shared inputs and writes only index j below, so no locking is
    // needed.
    auto a = alpha_column(shared, y, j, k);
    const auto ji = static_cast<Eigen::Index>(j);
    if (a) {
      ZARNET_ASSERT(a->first.size() == ni, "perm_alpha: alpha length differs from n");
      out.alpha.col(ji) = a->first;
      out.k_used[j] = a->second;
      resolved[j] = 1;
    } else {
      // k_used[j] keeps its 0 and resolved[j] its 0 from the initial assign.
      out.alpha.col(ji).setConstant(std::numeric_limits<double>::quiet_NaN());
    }
  });
  // Converted to std::vector<bool> only after the loop, when no thread writes any longer.
  out.resolved.assign(resolved.begin(), resolved.end());
  return out;
}

Result<PermAlphaOutput> pls1_perm_alpha(const MatView& gram, const MatView& y, std::uint64_t k,
                                        std::uint64_t n_features) {
  // run_entry wraps the body in the entry sequence; the body's Result is returned as is.
  return fit::run_entry([&] { return perm_alpha_impl(gram, y, k, n_features); });
}

}  // namespace zarnet::perm_alpha
