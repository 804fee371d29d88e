// The n-space route of the PLS3 split z-bars (k = 1).
//
// For one split and one response version with standardized training block
// S (n_train x q), the cross-covariance is M = X_tr' S and the latent
// variable's Y-weight is the top eigenvector v of A = M'M = S' K S; its
// X-weight is proportional to M v, so the test X-scores are X_te M v =
// K_te S v. Only K and K_te touch p.
//
// Certificates: lambda1 = s1^2 of the cross-covariance must clear the
// primal route's acceptance floor with margin (d8 is 8 times that floor) and
// the rounding error of A (c4); the sparse iteration must keep a clear
// selection gap, stay away from its stopping threshold and converge fast
// enough for the count of sweeps to mean what the primal iteration would
// see. Anything else is pending and goes to the primal route.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base.h"
#include "block_stream.h"
#include "correlation.h"
#include "dual_route.h"
#include "linalg.h"
#include "par.h"
#include "pls3_split.h"
#include "resample.h"
#include "resample_stats.h"
#include "select.h"
#include "splits.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::dual_route {

using linalg::Par;
using signal_test::SplitIdx;

namespace {

constexpr double kEps = tol::kEps;
// The per-split state every version reads.
struct SplitKernels {
  MatrixXd k;      // n_train x n_train, X_tr X_tr'
  MatrixXd k_te;   // n_test x n_train, X_te X_tr'
  double f = 0.0;  // ||X_tr||_F
  double c0 = 0.0;
  bool finite = true;
};

// K += B B' for a standardized block B (n x u) on the column blocks that
// par::product_acc_into would use for this shape, each formed from the
// diagonal down (rows lo.. of columns lo..hi): K's upper triangle is left
// stale and mirror_lower fills it once every block is in. The partition comes
// from the shape alone, so K has the same bits for every thread count.
void gram_lower_acc(MatrixXd& k, const MatrixXd& b) {
  const auto n = static_cast<std::size_t>(k.rows());
  if (n == 0 || b.cols() == 0) return;
  if (linalg::gram_lower_available()) {
    linalg::gram_lower_acc(k, linalg::transpose(MatView::of(b)), Par::Parallel);
    return;
  }
  const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(b.cols());
  par::run_blocks(n, par::blocks_for(n, work), true, [&](std::size_t lo, std::size_t hi) {
    const auto r0 = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
    const Eigen::Index h = static_cast<Eigen::Index>(n) - r0;
    k.block(r0, r0, h, w).noalias() += b.middleRows(r0, h) * b.middleRows(r0, w).transpose();
  });
}

SplitKernels split_kernels(const MatView& X, const SplitIdx& s, std::size_t q) {
  const std::size_t n_tr = s.train.size(), n_te = s.test.size(), p = X.cols;
  SplitKernels sk;
  sk.k = MatrixXd::Zero(static_cast<Eigen::Index>(n_tr), static_cast<Eigen::Index>(n_tr));
  sk.k_te = MatrixXd::Zero(static_cast<Eigen::Index>(n_te), static_cast<Eigen::Index>(n_tr));
  std::vector<double> norms;
  pls3_split::for_each_split_block(X, s, [&](block_stream::StandardizedBlock& b) {
    const MatView trv = MatView::of(b.train.values);
    gram_lower_acc(sk.k, b.train.values);
    linalg::mat_mul_acc(sk.k_te, MatView::of(b.held_out), linalg::transpose(trv), Par::Parallel);
    norms.push_back(b.train.fro);
    return true;
  });
  par::mirror_lower(sk.k);
  sk.f = linalg::fro_from_terms(norms);
  sk.finite = all_finite(sk.k) && all_finite(sk.k_te);
  const std::uint64_t bracket = sat_add(sat_add(sat_mul(2, n_tr), p), q);
  sk.c0 = static_cast<double>(bracket) * kEps * (sk.f * sk.f);
  return sk;
}

// Rows per diagonal block of K in sym_quad: a fixed size, so that A has the
// same bits for every thread count and memory budget.
constexpr Eigen::Index kDiagRows = 32;

// A = S' K S for the symmetric K (n x n) and S (n x q), from K's blocks on
// and below its diagonal. With K = L + D + L', D the diagonal blocks of
// kDiagRows rows and L the blocks below them, W = (L + D / 2) S and
// A = S' W + (S' W)': about half the multiply-adds of S' (K S). Every term
// S_ia K_ij S_jb is summed once (those of D as two exact halves), only in
// another order, so the rounding bound of A stays that of the two products;
// A comes out exactly symmetric.
MatrixXd sym_quad(const MatrixXd& k, const MatrixXd& s) {
  const Eigen::Index n = s.rows(), q = s.cols();
  ZARNET_ASSERT(k.rows() == n && k.cols() == n, "sym_quad: K is not n x n");
  MatrixXd w = MatrixXd::Zero(n, q);
  for (Eigen::Index r0 = 0; r0 < n; r0 += kDiagRows) {
    const Eigen::Index h = std::min(kDiagRows, n - r0);
    if (r0 > 0) par::single_into(w.middleRows(r0, h), k.block(r0, 0, h, r0), s.topRows(r0), true);
    par::single_into(w.middleRows(r0, h), k.block(r0, r0, h, h), s.middleRows(r0, h), true, 0.5);
  }
  MatrixXd t(q, q), a(q, q);
  par::single_into(t, s.transpose(), w, false);
  for (Eigen::Index j = 0; j < q; ++j) {
    for (Eigen::Index i = 0; i < q; ++i) a(i, j) = t(i, j) + t(j, i);
  }
  return a;
}

// The z of version j on one split, or nullopt when it is pending.
std::optional<double> version_z(const SplitKernels& sk, const MatView& Y, const SplitIdx& s,
                                std::span<const std::vector<std::size_t>> perms, std::size_t j, std::size_t p,
                                const Pls3ZbarsOpts& o) {
  const std::size_t q = Y.cols, n_tr = s.train.size();
  const MatrixXd y_tr = linalg::row_subset(Y, resample::permuted_rows(s.train, perms, j));
  const MatrixXd y_te_raw = linalg::row_subset(Y, resample::permuted_rows(s.test, perms, j));
  const linalg::Standardized st = linalg::standardize_weighted(MatView::of(y_tr), std::nullopt);
  MatrixXd s_te = linalg::standardize_apply(MatView::of(y_te_raw), as_view(st.means), as_view(st.scales));
  pls3_split::zero_dead_test_columns(st.values, s_te);
  if (!all_finite(s_te)) return 0.0;
  const MatView s_tr = MatView::of(st.values);
  const MatrixXd a = sym_quad(sk.k, st.values);
  const std::optional<linalg::SymEigen> e = linalg::self_adjoint_eigen(MatView::of(a), Par::Sequential);
  if (!e || q == 0 || !all_finite(e->values)) return std::nullopt;
  const double l1 = e->values[static_cast<Eigen::Index>(q - 1)];
  const double ny = linalg::fro_norm(s_tr);
  const double c4 = tol::kCertMargin * sk.c0 * (ny * ny);
  const double d8 = static_cast<double>(sat_mul(8, std::max<std::uint64_t>({q, p, n_tr}))) * kEps * sk.f * ny;
  const double sl1 = std::sqrt(l1);
  if (!(l1 >= c4 && l1 >= tol::kMinCertified * sl1 && l1 >= sl1 * d8)) return std::nullopt;

  VectorXd u, v;
  if (!o.keep_y || *o.keep_y >= q) {
    // Without a clear gap below lambda1 the top direction is left to
    // rounding: the primal SVD may settle on another vector of the nearly
    // degenerate eigenspace and give another z. Such a version is decided
    // there, by the same gap rule as the sparse side.
    if (q >= 2 && l1 * tol::kEigenGapRatio > l1 - e->values[static_cast<Eigen::Index>(q - 2)]) return std::nullopt;
    v = e->vectors.col(static_cast<Eigen::Index>(q - 1));
    u = v;
  } else {
    detail::SparseYWeights w = detail::sparse_y_weights(a, *e, static_cast<std::size_t>(*o.keep_y), o.iter);
    if (w.kind == detail::SparseYWeights::Kind::Vanished) return 0.0;
    if (w.kind == detail::SparseYWeights::Kind::Pending) return std::nullopt;
    const VectorXd au = linalg::mat_vec(MatView::of(a), as_view(w.u), Par::Sequential);
    const double a1 = dot_in_order(w.v, au);
    const double a2 = dot_in_order(w.u, au);
    if (!(c4 <= a1 && c4 <= a2 && d8 * std::sqrt(a2) <= a1 && tol::kMinCertified * std::sqrt(a2) <= a1)) return std::nullopt;
    u = std::move(w.u);
    v = std::move(w.v);
  }
  const VectorXd su = linalg::mat_vec(s_tr, as_view(u), Par::Sequential);
  const VectorXd t = linalg::mat_vec(MatView::of(sk.k_te), as_view(su), Par::Sequential);
  // K_te S u carries the scale of s1 on top of X_te's: with extreme test
  // values it can overflow where the primal scores X_te w (unit w) do not.
  if (!all_finite(t)) return std::nullopt;
  const VectorXd sy = linalg::mat_vec(MatView::of(s_te), as_view(v), Par::Sequential);
  return correlation::fisher_z(pls3_split::pearson_r_guarded(as_view(t), as_view(sy)));
}

}  // namespace

std::vector<double> pls3_split_zbars_columns(const MatView& X, const MatView& Y, std::span<const SplitIdx> splits,
                                             std::span<const std::vector<std::size_t>> perms,
                                             const Pls3ZbarsOpts& o) {
  const std::size_t cn = perms.size() + 1, p = X.cols, q = Y.cols;
  for (const std::vector<std::size_t>& pi : perms) {
    ZARNET_ASSERT(pi.size() >= X.rows, "pls3_split_zbars_columns: a permutation is shorter than the rows");
  }
  std::uint64_t bytes = 0;
  if (!splits.empty()) {
    const std::uint64_t n_tr = splits[0].train.size(), n_te = splits[0].test.size();
    bytes = sat_add(splits::split_blocks_bytes(splits, n_tr), pls3_split::split_block_bytes(n_tr, n_te));
  }
  using Row = std::vector<std::optional<double>>;
  std::vector<Row> grid = resample::map_batches(splits.size(), bytes, [&](std::size_t i) {
    return detail::pls3_split_cells(X, Y, splits[i], perms, o);
  });
  const pls3_split::PrimalColumnOpts po{std::nullopt, o.keep_y, o.iter};
  const std::uint64_t unit = pls3_split::primal_split_unit_bytes(splits, p, q, cn);
  const std::vector<std::vector<double>> rows =
      resample::fill_pending(std::move(grid), unit, [&](std::size_t i, const std::vector<std::size_t>& cols) {
        return pls3_split::pls3_split_columns_z_primal(X, Y, splits[i], perms, po, cols);
      });
  return resample_stats::zbars_from_rows(cn, rows);
}

namespace detail {

std::vector<std::optional<double>> pls3_split_cells(const MatView& X, const MatView& Y, const SplitIdx& split,
                                                    std::span<const std::vector<std::size_t>> perms,
                                                    const Pls3ZbarsOpts& o) {
  const std::size_t cn = perms.size() + 1;
  const SplitKernels sk = split_kernels(X, split, Y.cols);
  if (!sk.finite) return std::vector<std::optional<double>>(cn);
  return resample::ordered_map(cn, [&](std::size_t j) { return version_z(sk, Y, split, perms, j, X.cols, o); });
}

SparseYWeights sparse_y_weights(const MatrixXd& a, const linalg::SymEigen& e, std::size_t ky,
                                const pls3::SparseOpts& it) {
  using Kind = SparseYWeights::Kind;
  SparseYWeights w;
  const auto q = static_cast<std::size_t>(a.rows());
  ZARNET_ASSERT(static_cast<std::size_t>(a.cols()) == q && static_cast<std::size_t>(e.values.size()) == q &&
                    static_cast<std::size_t>(e.vectors.cols()) == q && ky < q,
                "sparse_y_weights: shapes or keep_y out of range");
  // q < 2 or keep 0 leave no gap or selection to certify; the primal route
  // decides them.
  if (q < 2 || ky == 0) return w;
  const double l1 = e.values[static_cast<Eigen::Index>(q - 1)];
  const double l2 = e.values[static_cast<Eigen::Index>(q - 2)];
  if (l1 * tol::kEigenGapRatio > l1 - l2) return w;
  const double tol2 = std::max(it.tol * 1e-5, 1e-13);
  w.u = VectorXd::Zero(static_cast<Eigen::Index>(q));
  w.v = e.vectors.col(static_cast<Eigen::Index>(q - 1));
  const MatView av = MatView::of(a);
  w.sweeps = it.max_iter;
  for (std::uint64_t s = 1; s <= it.max_iter; ++s) {
    w.u = w.v;
    VectorXd x = linalg::mat_vec(av, as_view(w.u), Par::Sequential);
    // Only the keep_y largest need ordering, plus the first one dropped.
    const std::vector<std::size_t> order = linalg::top_k_by_magnitude(as_view(x), ky + 1);
    const double top = std::fabs(x[static_cast<Eigen::Index>(order[0])]);
    const double last_kept = std::fabs(x[static_cast<Eigen::Index>(order[ky - 1])]);
    const double first_dropped = std::fabs(x[static_cast<Eigen::Index>(order[ky])]);
    if (last_kept - first_dropped <= 1e-10 * top) return w;
    if (!fit::select_and_normalize(x, ky, 1e-14)) {
      w.kind = Kind::Vanished;
      return w;
    }
    w.v = std::move(x);
    double d = 0.0;
    for (std::size_t i = 0; i < q; ++i) {
      const double di = std::fabs(w.v[static_cast<Eigen::Index>(i)] - w.u[static_cast<Eigen::Index>(i)]);
      if (di > d) d = di;  // NaN differences never win
    }
    // Too close to the threshold for the primal iteration to be sure to stop
    // at the same sweep.
    if (std::fabs(d - it.tol) <= tol2) return w;
    if (d < it.tol) {
      w.sweeps = s;
      break;
    }
  }
  // A long iteration on an ill-conditioned restricted problem may stop at a
  // vector the primal iteration would not reach bit-near.
  if (w.sweeps > 400 && restricted_sweeps(av, as_view(w.v)) > 400) return w;
  w.kind = Kind::Accepted;
  return w;
}

}  // namespace detail

double restricted_sweeps(const MatView& A, VecView v) {
  const std::size_t q = v.size();
  ZARNET_ASSERT(A.rows == q && A.cols == q, "restricted_sweeps: A is not v.size() x v.size()");
  std::vector<std::size_t> support;
  for (std::size_t i = 0; i < q; ++i) {
    if (v[i] != 0.0) support.push_back(i);  // NaN compares unequal: kept
  }
  const std::size_t s = support.size();
  if (s < 2) return 0.0;
  MatrixXd a_s(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(s));
  for (std::size_t b = 0; b < s; ++b) {
    for (std::size_t a = 0; a < s; ++a) {
      a_s(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = A(support[a], support[b]);
    }
  }
  const std::optional<VectorXd> ev = linalg::self_adjoint_eigenvalues(MatView::of(a_s), Par::Sequential);
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!ev) return inf;
  const double l1 = (*ev)[static_cast<Eigen::Index>(s - 1)];
  const double l2 = (*ev)[static_cast<Eigen::Index>(s - 2)];
  if (l1 > 0.0) return l1 / (l1 - l2);
  return inf;
}

}  // namespace zarnet::dual_route
