// The AVX2 + FMA kernel set's symmetric eigenvalues: Eigen's eigensolver
// compiled for AVX2 + FMA under the set's renamed Eigen namespace (see
// gemm_avx2.cpp for why the namespace is renamed and how the symbols are
// checked), with the tridiagonal reduction in panels above kUnblocked.
#define Eigen zarnet_eigen_avx2
// Every work buffer on the heap, none on the stack (see gemm_avx2.cpp).
#define EIGEN_STACK_ALLOCATION_LIMIT 0
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "kernels/gemm_sets.h"
#include "kernels/tridiag_values.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "eig_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

namespace E = ::zarnet_eigen_avx2;
namespace EI = ::zarnet_eigen_avx2::internal;

// Columns per panel of the blocked reduction, and the order below which the
// rest is reduced one column at a time.
constexpr Index kPanel = 32;
constexpr Index kUnblocked = 128;

// Reduces the symmetric matrix in the lower triangle of `a` to tridiagonal
// form T (diagonal d, subdiagonal e) by Householder similarities, in panels
// of kPanel columns (the scheme of LAPACK's dsytrd / dlatrd): within a panel
// each column receives the panel's earlier updates as matrix-vector products,
// and the trailing matrix receives all of them at once as two rank-kPanel
// products on its lower triangle. The unblocked reduction streams the whole
// trailing matrix twice per column; this reads it once per column (the
// symmetric matrix-vector product) and once per panel. The last kUnblocked
// columns or fewer go through Eigen's own reduction. `a` is destroyed.
void tridiagonalize(E::MatrixXd& a, E::VectorXd& d, E::VectorXd& e) {
  const Index n = a.rows();
  Index i0 = 0;
  E::MatrixXd w(n, kPanel);
  E::VectorXd tmp(kPanel);
  for (; n - i0 > kUnblocked; i0 += kPanel) {
    const Index nt = n - i0;
    auto ab = a.bottomRightCorner(nt, nt);
    auto wb = w.topRows(nt);
    for (Index j = 0; j < kPanel; ++j) {
      if (j > 0) {
        ab.col(j).tail(nt - j).noalias() -= ab.block(j, 0, nt - j, j) * wb.row(j).head(j).transpose();
        ab.col(j).tail(nt - j).noalias() -= wb.block(j, 0, nt - j, j) * ab.row(j).head(j).transpose();
      }
      const Index r = nt - j - 1;
      auto v = ab.col(j).tail(r);
      double tau = 0.0, beta = 0.0;
      v.makeHouseholderInPlace(tau, beta);
      e(i0 + j) = beta;
      v(0) = 1.0;
      auto wj = wb.col(j).tail(r);
      wj.noalias() = ab.bottomRightCorner(r, r).template selfadjointView<E::Lower>() * v;
      if (j > 0) {
        tmp.head(j).noalias() = wb.block(j + 1, 0, r, j).transpose() * v;
        wj.noalias() -= ab.block(j + 1, 0, r, j) * tmp.head(j);
        tmp.head(j).noalias() = ab.block(j + 1, 0, r, j).transpose() * v;
        wj.noalias() -= wb.block(j + 1, 0, r, j) * tmp.head(j);
      }
      wj *= tau;
      const double alpha = -0.5 * tau * wj.dot(v);
      wj += alpha * v;
    }
    const Index m = nt - kPanel;
    auto a22 = ab.bottomRightCorner(m, m);
    const auto vp = ab.block(kPanel, 0, m, kPanel);
    const auto wp = wb.block(kPanel, 0, m, kPanel);
    a22.template triangularView<E::Lower>() -= vp * wp.transpose();
    a22.template triangularView<E::Lower>() -= wp * vp.transpose();
    for (Index j = 0; j < kPanel; ++j) {
      ab(j + 1, j) = e(i0 + j);
      d(i0 + j) = ab(j, j);
    }
  }
  const Index nt = n - i0;
  E::MatrixXd rest = a.bottomRightCorner(nt, nt);
  E::VectorXd dd(nt), ee(nt - 1), hc(nt - 1);
  EI::tridiagonalization_inplace(rest, dd, ee, hc, false);
  d.tail(nt) = dd;
  e.tail(nt - 1) = ee;
}

}  // namespace

// As Eigen's SelfAdjointEigenSolver without eigenvectors (the order-1 entry
// as it is; otherwise scaled to [-1, 1], reduced to tridiagonal form, scaled
// back), with the reduction in panels above kUnblocked and the eigenvalues of
// T by the root-free QL / QR iteration of kernels/tridiag_values.h.
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w) {
  fixed_cache_sizes();
  if (n <= 0) return true;
  if (n == 1) {
    w[0] = a[0];
    return true;
  }
  E::MatrixXd m = E::MatrixXd::Zero(n, n);
  m.triangularView<E::Lower>() = E::Map<const E::MatrixXd, 0, E::OuterStride<>>(a, n, n, E::OuterStride<>(lda));
  double scale = m.cwiseAbs().maxCoeff();
  if (scale == 0.0) scale = 1.0;
  m.triangularView<E::Lower>() /= scale;
  E::VectorXd d(n), e(n - 1);
  if (n <= kUnblocked) {
    E::VectorXd hc(n - 1);
    EI::tridiagonalization_inplace(m, d, e, hc, false);
  } else {
    tridiagonalize(m, d, e);
  }
  m.resize(0, 0);
  if (!kernels::tridiag_eigenvalues(n, d.data(), e.data())) return false;
  E::Map<E::VectorXd>(w, n) = d * scale;
  return true;
}

}  // namespace zarnet::kernels::gemm::avx2_fma
