// The AVX2 + FMA kernel set's symmetric eigenvalues: a Householder reduction
// to tridiagonal form (in panels above kUnblocked, its matrix-vector products
// on kernels/symv.h and its trailing updates on the set's products, both in
// fixed blocks a caller's runner may spread over threads; Eigen's own
// reduction below), then the root-free QL / QR of kernels/tridiag_values.h.
// Compiled for AVX2 + FMA under the set's renamed Eigen namespace (see
// gemm_avx2.cpp for why the namespace is renamed and how the symbols are
// checked).
#define Eigen zarnet_eigen_avx2
// Every work buffer on the heap, none on the stack (see gemm_avx2.cpp).
#define EIGEN_STACK_ALLOCATION_LIMIT 0
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>

#include "kernels/gemm_sets.h"
#include "kernels/symv.h"
#include "kernels/tridiag_values.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "eig_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

namespace E = ::zarnet_eigen_avx2;
namespace EI = ::zarnet_eigen_avx2::internal;

// Eigen sizes its blocks of k from the L1 cache it reads from the CPU, and
// each block's sum is rounded into C before the next: left alone, the bits of
// the reduction's Eigen products would follow the CPU's caches (32 or 48 KiB
// L1 across today's x86 cores). This set runs Eigen with fixed sizes, those
// of most x86 cores, so that its bits depend on the set alone. Set on first
// use, not at load: this is AVX2 code.
void fixed_cache_sizes() {
  static const bool set = (E::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024), true);
  (void)set;
}

// Columns per panel of the blocked reduction, and the order below which the
// rest is reduced one column at a time.
constexpr Index kPanel = 32;
constexpr Index kUnblocked = 128;

// The fixed partitions: at most kMaxBlocks column blocks of a lower triangle,
// each holding at least the given number of its elements. The symmetric
// matrix-vector product's blocks go to the runner from kPoolSymvArea elements
// on (below, the dispatch would cost more than it saves); every rank update
// with more than one block goes to it.
constexpr Index kMaxBlocks = 8;
constexpr double kSymvBlockArea = 32768.0;
constexpr double kPoolSymvArea = 131072.0;
constexpr double kRankBlockArea = 4096.0;
// Columns per product of a rank-update block's diagonal square: the strict
// upper triangle it also computes is wasted work, so the squares stay small.
constexpr Index kDiagChunk = 64;

Index min_index(Index a, Index b) { return a < b ? a : b; }

using Work = E::Map<E::MatrixXd, 0, E::OuterStride<>>;

// Column boundaries bounds[0..nb] of nb blocks of the lower triangle of order
// m holding about equal numbers of its elements (cut at multiples of four
// columns, whole groups of the matrix-vector kernel), nb from m alone:
// kMaxBlocks at most, none below min_area elements. Returns nb.
Index triangle_blocks(Index m, double min_area, Index* bounds) {
  const double md = static_cast<double>(m);
  const double area = 0.5 * md * (md + 1.0);
  Index nb = kMaxBlocks;
  if (area < min_area * static_cast<double>(kMaxBlocks)) nb = static_cast<Index>(area / min_area);
  if (nb < 1) nb = 1;
  bounds[0] = 0;
  for (Index b = 1; b < nb; ++b) {
    // Columns [0, x) of the triangle hold x m - x^2 / 2 elements: a share
    // b / nb of them ends at x = m (1 - sqrt(1 - b / nb)).
    const double x = md * (1.0 - std::sqrt(1.0 - static_cast<double>(b) / static_cast<double>(nb)));
    Index c = 4 * static_cast<Index>(x / 4.0 + 0.5);
    if (c < bounds[b - 1]) c = bounds[b - 1];
    if (c > m) c = m;
    bounds[b] = c;
  }
  bounds[nb] = m;
  return nb;
}

// Runs body(ctx, b) for b in [0, count): on the runner when `pool` and there
// is more than one block, else in block order here. The blocks write disjoint
// memory and their arithmetic does not depend on where they run.
void run_blocks(const Blocks& blocks, bool pool, Index count, void* ctx, void (*body)(void*, Index)) {
  if (pool && count > 1 && blocks.run != nullptr) {
    blocks.run(blocks.ctx, count, ctx, body);
    return;
  }
  for (Index b = 0; b < count; ++b) body(ctx, b);
}

// y = A v for the trailing matrix: block 0 writes y itself, block b > 0 its
// own part (rows from its first column on), added to y afterwards in block
// order.
struct SymvJob {
  SymvColumns base;
  const Index* bounds = nullptr;
  double* parts = nullptr;  // block b > 0 at parts + (b - 1) * ldp
  Index ldp = 0;
};

void symv_block(void* ctx, Index b) {
  const SymvJob& job = *static_cast<const SymvJob*>(ctx);
  SymvColumns s = job.base;
  s.j0 = job.bounds[b];
  s.j1 = job.bounds[b + 1];
  // A part's row i lies at the alignment of row i of y.
  if (b > 0) s.y = job.parts + (b - 1) * job.ldp + s.phase;
  symv_lower_columns(s);
}

// The parts: kMaxBlocks - 1 columns of ldp >= r + 3 doubles, ldp a multiple
// of four.
void symv(const SymvColumns& s, double* parts, Index ldp, const Blocks& blocks) {
  const Index r = s.n;
  double* const y = s.y;
  Index bounds[kMaxBlocks + 1];
  const Index nb = triangle_blocks(r, kSymvBlockArea, bounds);
  SymvJob job{s, bounds, parts, ldp};
  const double area = 0.5 * static_cast<double>(r) * static_cast<double>(r + 1);
  run_blocks(blocks, area >= kPoolSymvArea, nb, &job, symv_block);
  for (Index b = 1; b < nb; ++b) {
    const double* p = parts + (b - 1) * ldp + s.phase;
    for (Index i = bounds[b]; i < r; ++i) y[i] += p[i];
  }
}

// C -= P Q' on the lower triangle of the m x m matrix C, P and Q m x k: block
// b takes columns [c0, c1) of the triangle, its diagonal square in products
// of kDiagChunk columns (each also overwriting the square's strict upper part,
// which nothing reads) and the rectangle below the square as one product.
// Each entry has gemm's bits, whatever product it lies in.
struct RankJob {
  Index m = 0, k = 0;
  double* c = nullptr;
  Index ldc = 0;
  const double* p = nullptr;
  const double* q = nullptr;
  Index ldpq = 0;
  const Index* bounds = nullptr;
};

void rank_block(void* ctx, Index b) {
  const RankJob& job = *static_cast<const RankJob*>(ctx);
  const Index c0 = job.bounds[b], c1 = job.bounds[b + 1];
  const auto part = [&](Index r0, Index rows, Index col0, Index cols) {
    const Operand lhs{job.p + r0, job.ldpq, false}, rhs{job.q + col0, job.ldpq, true};
    avx2_fma::gemm(Product{rows, cols, job.k, -1.0, lhs, rhs, 1.0, Output{job.c + r0 + col0 * job.ldc, job.ldc}});
  };
  for (Index s = c0; s < c1; s += kDiagChunk) part(s, c1 - s, s, min_index(kDiagChunk, c1 - s));
  if (c1 > c0 && c1 < job.m) part(c1, job.m - c1, c0, c1 - c0);
}

// Reduces the symmetric matrix in the lower triangle of `a` to tridiagonal
// form T (diagonal d, subdiagonal e) by Householder similarities, in panels
// of kPanel columns (the scheme of LAPACK's dsytrd / dlatrd): within a panel
// each column receives the panel's earlier updates as matrix-vector products,
// and the trailing matrix receives all of them at once as one rank-2 kPanel
// product on its lower triangle. The unblocked reduction streams the whole
// trailing matrix twice per column; this reads it once per column (the
// symmetric matrix-vector product) and once per panel. Both of those run in
// the fixed blocks above; the last kUnblocked columns or fewer go through
// Eigen's own reduction. `a` is destroyed; its strict upper triangle is
// neither read nor kept.
void tridiagonalize(Work& a, E::VectorXd& d, E::VectorXd& e, const Blocks& blocks) {
  const Index n = a.rows(), ld = a.outerStride();
  Index i0 = 0;
  // W shares a's row alignment (ld a multiple of four, i0 of kPanel), so that
  // its column j, v and A's columns all start their aligned vectors together.
  E::MatrixXd w(ld, kPanel);
  E::VectorXd tmp(kPanel);
  E::MatrixXd parts(ld + 4, kMaxBlocks - 1);
  // [V W] and [W V] of a panel's trailing rows.
  E::MatrixXd pm(n, 2 * kPanel), qm(n, 2 * kPanel);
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
      // Row 0 of the trailing matrix is row i0 + j + 1 of a.
      const SymvColumns sc{r, &ab(j + 1, j + 1), ld, v.data(), 0, 0, wj.data(), (i0 + j + 1) & 3};
      symv(sc, parts.data(), ld + 4, blocks);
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
    pm.block(0, 0, m, kPanel) = ab.block(kPanel, 0, m, kPanel);
    pm.block(0, kPanel, m, kPanel) = wb.block(kPanel, 0, m, kPanel);
    qm.block(0, 0, m, kPanel) = wb.block(kPanel, 0, m, kPanel);
    qm.block(0, kPanel, m, kPanel) = ab.block(kPanel, 0, m, kPanel);
    Index bounds[kMaxBlocks + 1];
    const Index nb = triangle_blocks(m, kRankBlockArea, bounds);
    RankJob job{m, 2 * kPanel, &ab(kPanel, kPanel), ld, pm.data(), qm.data(), n, bounds};
    run_blocks(blocks, true, nb, &job, rank_block);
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

namespace {

// The tridiagonal form T of the symmetric matrix scaled to entries of at
// most 1 in magnitude, as Eigen's SelfAdjointEigenSolver forms it (scaled by
// the largest magnitude, reduced), with the reduction in panels above
// kUnblocked. The eigenvalues of T times `scale` are the matrix's. n >= 2.
struct Tridiagonal {
  E::VectorXd d, e;
  double scale = 1.0;
};

Tridiagonal tridiagonal_form(Index n, const double* a, Index lda, const Blocks& blocks) {
  const E::Map<const E::MatrixXd, 0, E::OuterStride<>> in(a, n, n, E::OuterStride<>(lda));
  Tridiagonal t{E::VectorXd(n), E::VectorXd(n - 1), 1.0};
  if (n <= kUnblocked) {
    E::MatrixXd m = E::MatrixXd::Zero(n, n);
    m.triangularView<E::Lower>() = in;
    t.scale = m.cwiseAbs().maxCoeff();
    if (t.scale == 0.0) t.scale = 1.0;
    m.triangularView<E::Lower>() /= t.scale;
    E::VectorXd hc(n - 1);
    EI::tridiagonalization_inplace(m, t.d, t.e, hc, false);
    return t;
  }
  // The work matrix's columns padded to a multiple of four rows (see
  // tridiagonalize); the padding and the upper triangle stay zero until the
  // reduction, which reads neither.
  E::MatrixXd store = E::MatrixXd::Zero((n + 3) / 4 * 4, n);
  Work m(store.data(), n, n, E::OuterStride<>(store.rows()));
  m.triangularView<E::Lower>() = in;
  t.scale = m.cwiseAbs().maxCoeff();
  if (t.scale == 0.0) t.scale = 1.0;
  m.triangularView<E::Lower>() /= t.scale;
  tridiagonalize(m, t.d, t.e, blocks);
  return t;
}

}  // namespace

// As Eigen's SelfAdjointEigenSolver without eigenvectors (the order-1 entry
// as it is; otherwise scaled, reduced to tridiagonal form, scaled back), with
// the eigenvalues of T by the root-free QL / QR iteration of
// kernels/tridiag_values.h.
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w, const Blocks& blocks) {
  fixed_cache_sizes();
  if (n <= 0) return true;
  if (n == 1) {
    w[0] = a[0];
    return true;
  }
  Tridiagonal t = tridiagonal_form(n, a, lda, blocks);
  if (!kernels::tridiag_eigenvalues(n, t.d.data(), t.e.data())) return false;
  E::Map<E::VectorXd>(w, n) = t.d * t.scale;
  return true;
}

// The same tridiagonal form; its largest eigenvalue alone by bisection.
bool sym_largest_eigenvalue(Index n, const double* a, Index lda, double* largest, const Blocks& blocks) {
  fixed_cache_sizes();
  if (n == 1) {
    *largest = a[0];
    return true;
  }
  const Tridiagonal t = tridiagonal_form(n, a, lda, blocks);
  double value = 0.0;
  if (!kernels::tridiag_largest_eigenvalue(n, t.d.data(), t.e.data(), &value)) return false;
  *largest = value * t.scale;
  return true;
}

}  // namespace zarnet::kernels::gemm::avx2_fma
