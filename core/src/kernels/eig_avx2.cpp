// The AVX2 + FMA kernel set's symmetric eigenvalues: a Householder reduction
// to tridiagonal form (in panels above kUnblocked, its matrix-vector products
// on kernels/symv.h and its trailing updates on the set's products, all in
// fixed blocks that threads of a caller's runner may share; Eigen's own
// reduction below), then the root-free QL / QR of kernels/tridiag_values.h.
// This unit is the driver: the partitions, the column steps and the panels.
// The column kernels it runs in blocks are in eig_columns.h, the threads that
// share the blocks in eig_team.h.
// Compiled for AVX2 + FMA (core/CMakeLists.txt) with Eigen's namespace
// renamed, so that none of Eigen's inline functions or instantiations here
// shares a symbol with the baseline build's: the linker keeps one copy of
// each, and an AVX2 copy that won would run on a CPU without AVX2.
// scripts/check_kernel_symbols.sh (a ctest) checks that this object defines
// no symbol outside the renamed namespace and the set's own.
#define Eigen zarnet_eigen_avx2
// Every work buffer on the heap, none on the stack: a thread's stack grown
// past an address-space limit is a crash, while a refused heap buffer is
// std::bad_alloc, which reaches the caller (out of memory is an error, never
// a crash).
#define EIGEN_STACK_ALLOCATION_LIMIT 0
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>

#include "kernels/eig_columns.h"
#include "kernels/eig_team.h"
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
// each holding at least the given number of its elements. Every run of more
// than one block goes to the helpers (a post costs well under a microsecond),
// so the symmetric product's blocks are small enough for a trailing matrix of
// a few hundred rows to spread; smaller ones cost the calling thread alone a
// few percent more in partial sums.
constexpr Index kMaxBlocks = Team::kMaxBlocks;
constexpr double kSymvBlockArea = 8192.0;
constexpr double kRankBlockArea = 4096.0;
// Rows per block, at least, of the row-wise work of a column.
constexpr Index kRowBlock = 64;
// Columns per product of a rank-update block's diagonal square: the strict
// upper triangle it also computes is wasted work, so the squares stay small.
constexpr Index kDiagChunk = 64;

Index min_index(Index a, Index b) { return a < b ? a : b; }

using Work = E::Map<E::MatrixXd, 0, E::OuterStride<>>;

// Column boundaries bounds[0..nb] of nb blocks of the lower triangle of order
// m holding about equal numbers of its elements, cut at multiples of four
// columns; nb from m alone: kMaxBlocks at most, none below min_area elements.
// Returns nb. From order 1448 the matrix-vector kernel sweeps groups of eight
// columns, so a block may end on half a group; that costs nothing, since each
// block starts its own groups at its first column.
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

// Rows [0, r) cut into nb pieces of about equal size at multiples of four
// rows.
void even_rows(Index r, Index nb, Index* bounds) {
  bounds[0] = 0;
  for (Index b = 1; b < nb; ++b) {
    Index c = 4 * ((r * b / nb + 2) / 4);
    if (c < bounds[b - 1]) c = bounds[b - 1];
    if (c > r) c = r;
    bounds[b] = c;
  }
  bounds[nb] = r;
}

// One column j of a panel (trailing matrix of order nt, columns 0 .. j - 1 of
// the panel done; V the panel's Householder vectors in a's columns, W the
// matching columns of [V W V]). With r = nt - j - 1 rows below the column
// and v its Householder vector (rows j + 1 ..), two runs of blocks:
//
// First: the trailing matrix's part of y = A v (the symmetric product, blocks
// of columns; block 0 writes y, block b > 0 its own part) and, over pieces of
// the rows, the partial sums of W' v and V' v.
// Second, over pieces of the rows: y gathers its parts in block order, loses
// V (W' v) + W (V' v) and is scaled by tau; the partial sums of y' v; v copied
// into [V W V]; and the next column's update by the panel's columns before j
// (all but the last term, left in `next`).
struct ColumnStep {
  double* a = nullptr;  // the trailing matrix, leading dimension ld
  double* x = nullptr;  // [V W V], leading dimension ld, rows as a's
  Index ld = 0;
  Index j = 0;
  bool has_next = false;
  // The first run.
  SymvColumns sc;
  Index sbounds[kMaxBlocks + 1] = {};
  Index nbs = 1;
  double* parts = nullptr;  // block b > 0 at parts + (b - 1) ldp
  Index ldp = 0;
  Index dbounds[kMaxBlocks + 1] = {};  // the sums' rows: blocks b < nbd
  Index nbd = 1;
  double* dots = nullptr;  // block b: W' v at dots + 2 kPanel b, V' v kPanel on
  // The second run.
  Index rbounds[kMaxBlocks + 1] = {};
  Index nbr = 1;
  const double* t1 = nullptr;  // W' v
  const double* t2 = nullptr;  // V' v
  const double* wrow = nullptr;  // row j + 1 of W, columns 0 .. j - 1
  const double* vrow = nullptr;  // row j + 1 of V, columns 0 .. j - 1
  double tau = 0.0;
  double* ydots = nullptr;  // block b's part of y' v
  double* next = nullptr;   // the next column's sums, rows as y
};

void first_block(void* ctx, Index b) {
  const ColumnStep& c = *static_cast<const ColumnStep*>(ctx);
  SymvColumns s = c.sc;
  s.j0 = c.sbounds[b];
  s.j1 = c.sbounds[b + 1];
  // A part's row i lies at the alignment of row i of y.
  if (b > 0) s.y = c.parts + (b - 1) * c.ldp + s.phase;
  symv_lower_columns(s);
  if (c.j == 0 || b >= c.nbd) return;
  const Index row0 = c.j + 1;
  double* out = c.dots + 2 * kPanel * b;
  column_dots(ColumnDots{c.x + kPanel * c.ld + row0, c.ld, c.j, s.v, c.dbounds[b], c.dbounds[b + 1], out});
  column_dots(ColumnDots{c.a + row0, c.ld, c.j, s.v, c.dbounds[b], c.dbounds[b + 1], out + kPanel});
}

void second_block(void* ctx, Index b) {
  const ColumnStep& c = *static_cast<const ColumnStep*>(ctx);
  const Index i0 = c.rbounds[b], i1 = c.rbounds[b + 1];
  const Index row0 = c.j + 1;
  double* y = c.sc.y;
  const double* v = c.sc.v;
  for (Index p = 1; p < c.nbs; ++p) {
    const double* part = c.parts + (p - 1) * c.ldp + c.sc.phase;
    for (Index i = i0 > c.sbounds[p] ? i0 : c.sbounds[p]; i < i1; ++i) y[i] += part[i];
  }
  const double* vcols = c.a + row0;
  const double* wcols = c.x + kPanel * c.ld + row0;
  pair_sums(PairTerms{vcols, c.t1, wcols, c.t2, c.ld, c.j, y, c.tau}, i0, i1, y);
  column_dots(ColumnDots{y, 0, 1, v, i0, i1, c.ydots + b});
  // v into both V blocks of [V W V], the rows the rank update reads.
  const Index first = i0 > kPanel - row0 ? i0 : kPanel - row0;
  for (Index i = first; i < i1; ++i) {
    c.x[row0 + i + c.j * c.ld] = v[i];
    c.x[row0 + i + (2 * kPanel + c.j) * c.ld] = v[i];
  }
  if (c.has_next) pair_sums(PairTerms{vcols, c.wrow, wcols, c.vrow, c.ld, c.j}, i0, i1, c.next);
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
// symmetric matrix-vector product) and once per panel. A column's work runs
// in the two runs of fixed blocks of ColumnStep, with only O(r) work between
// them here (the Householder vector, the sums of the blocks' parts, the last
// term of the next column's update); the panel's rank update runs in fixed
// blocks of columns. The last kUnblocked columns or fewer go through Eigen's
// own reduction. `a` is destroyed; its strict upper triangle is neither read
// nor kept.
// The panels, up to the first i0 with n - i0 <= kUnblocked (returned).
Index reduce_panels(Work& a, E::VectorXd& d, E::VectorXd& e, Team& team) {
  const Index n = a.rows(), ld = a.outerStride();
  Index i0 = 0;
  // [V W V]: the panel's Householder vectors (copied from a for the rank
  // update), W, and V again, so that the rank update's two operands [V W]
  // and [W V] are column ranges of one matrix. Rows as a's trailing rows; ld
  // a multiple of four and i0 of kPanel, so W's column j, v and A's columns
  // all start their aligned vectors together.
  E::MatrixXd x(ld, 3 * kPanel);
  E::MatrixXd parts(ld + 4, kMaxBlocks - 1);
  E::VectorXd dots(2 * kPanel * kMaxBlocks), sums(2 * kPanel), rows(2 * kPanel), next(ld),
      ydots(kMaxBlocks);
  for (; n - i0 > kUnblocked; i0 += kPanel) {
    const Index nt = n - i0;
    double* const ab = &a(i0, i0);
    for (Index j = 0; j < kPanel; ++j) {
      const Index r = nt - j - 1;
      double* const col = ab + j * ld;
      double tau = 0.0, beta = 0.0;
      E::Map<E::VectorXd>(col + j + 1, r).makeHouseholderInPlace(tau, beta);
      e(i0 + j) = beta;
      col[j + 1] = 1.0;
      const double* const v = col + j + 1;
      double* const y = x.data() + (kPanel + j) * ld + j + 1;
      ColumnStep c;
      c.a = ab;
      c.x = x.data();
      c.ld = ld;
      c.j = j;
      c.has_next = j + 1 < kPanel;
      // Row 0 of the trailing matrix is row i0 + j + 1 of a.
      c.sc = SymvColumns{r, ab + (j + 1) + (j + 1) * ld, ld, v, 0, 0, y, (i0 + j + 1) & 3};
      c.nbs = triangle_blocks(r, kSymvBlockArea, c.sbounds);
      c.nbd = min_index(c.nbs, r / kRowBlock);
      if (c.nbd < 1) c.nbd = 1;
      even_rows(r, c.nbd, c.dbounds);
      c.parts = parts.data();
      c.ldp = ld + 4;
      c.dots = dots.data();
      team.run(c.nbs, &c, first_block);
      for (Index k = 0; k < j; ++k) {
        double s1 = dots(k), s2 = dots(kPanel + k);
        for (Index b = 1; b < c.nbd; ++b) {
          s1 += dots(2 * kPanel * b + k);
          s2 += dots(2 * kPanel * b + kPanel + k);
        }
        sums(k) = s1;
        sums(kPanel + k) = s2;
        if (c.has_next) {
          rows(k) = x(j + 1, kPanel + k);
          rows(kPanel + k) = ab[j + 1 + k * ld];
        }
      }
      c.t1 = sums.data();
      c.t2 = sums.data() + kPanel;
      c.wrow = rows.data();
      c.vrow = rows.data() + kPanel;
      c.tau = tau;
      c.ydots = ydots.data();
      c.next = next.data();
      c.nbr = min_index(kMaxBlocks, r / kRowBlock);
      if (c.nbr < 1) c.nbr = 1;
      even_rows(r, c.nbr, c.rbounds);
      team.run(c.nbr, &c, second_block);
      double dot = ydots(0);
      for (Index b = 1; b < c.nbr; ++b) dot += ydots(b);
      const double alpha = -0.5 * tau * dot;
      const double w0 = std::fma(alpha, v[0], y[0]);
      if (c.has_next) {
        // Column j + 1 from its diagonal on: the term of column j last.
        double* const nc = ab + (j + 1) * ld + j + 1;
        for (Index i = 0; i < r; ++i) {
          const double yi = std::fma(alpha, v[i], y[i]);
          y[i] = yi;
          nc[i] -= std::fma(yi, v[0], std::fma(v[i], w0, next(i)));
        }
      } else {
        for (Index i = 0; i < r; ++i) y[i] = std::fma(alpha, v[i], y[i]);
      }
    }
    const Index m = nt - kPanel;
    Index bounds[kMaxBlocks + 1];
    const Index nb = triangle_blocks(m, kRankBlockArea, bounds);
    RankJob job{m, 2 * kPanel, ab + kPanel + kPanel * ld, ld, x.data() + kPanel, x.data() + kPanel * ld + kPanel, ld,
                bounds};
    team.run(nb, &job, rank_block);
    for (Index j = 0; j < kPanel; ++j) {
      ab[j + 1 + j * ld] = e(i0 + j);
      d(i0 + j) = ab[j + j * ld];
    }
  }
  return i0;
}

struct Driven {
  Team* team = nullptr;
  Work* a = nullptr;
  E::VectorXd* d = nullptr;
  E::VectorXd* e = nullptr;
  Index i0 = 0;
};

// Block 0 drives the reduction; the others help it.
void team_body(void* ctx, Index b) {
  Driven& r = *static_cast<Driven*>(ctx);
  if (b == 0) {
    r.team->drive([&] { r.i0 = reduce_panels(*r.a, *r.d, *r.e, *r.team); });
  } else {
    r.team->help(b);
  }
}

void tridiagonalize(Work& a, E::VectorXd& d, E::VectorXd& e, const Blocks& blocks) {
  const Index n = a.rows();
  Index i0 = 0;
  if (n > kUnblocked) {
    Team team;
    Driven r{&team, &a, &d, &e, 0};
    if (blocks.run != nullptr) {
      blocks.run(blocks.ctx, kMaxBlocks, &r, team_body);
    } else {
      team_body(&r, 0);
    }
    i0 = r.i0;
  }
  const Index nt = n - i0;
  E::MatrixXd rest = a.bottomRightCorner(nt, nt);
  E::VectorXd dd(nt), ee(nt - 1), hc(nt - 1);
  EI::tridiagonalization_inplace(rest, dd, ee, hc, false);
  d.tail(nt) = dd;
  e.tail(nt - 1) = ee;
}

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

std::uint64_t blocks_claimed_on_this_thread() { return blocks_claimed; }

}  // namespace zarnet::kernels::gemm::avx2_fma
