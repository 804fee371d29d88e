// The AVX2 + FMA kernel set's products: a packed product (blocks of columns,
// then of k, then of rows; op(B) packed into micro-panels of kNr columns,
// op(A) into micro-panels of kMr rows) whose register tiles keep one
// accumulator lane per entry of C, so no entry depends on m, n, the blocks of
// rows and columns or its neighbours (packed_avx2.h states the arithmetic).
// Compiled for AVX2 + FMA with the set's other units (see
// core/CMakeLists.txt); scripts/check_kernel_symbols.sh checks that every
// symbol this object defines lies in the set's own namespace.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

#include "kernels/gemm_sets.h"
#include "kernels/packed_avx2.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "gemm_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// Rows of op(A) per packed block (a multiple of kMr; 144 x 248 doubles stay
// in L2 while the tiles sweep them) and columns of op(B) per packed block (a
// multiple of kNr; 2016 x 248 doubles in L3). Free for speed: the bits do not
// depend on them.
constexpr Index kMc = 144;
constexpr Index kNc = 2016;
// Up to one block of rows, op(B) is read where it is stored instead of packed:
// each of its values then serves one block of rows only, and a tile's
// kc x kNr piece, once read, stays in L1 while the row panels sweep it (a
// packed copy would add a write and a read of all of op(B)).
constexpr Index kDirectRows = kMc;

constexpr Index round_up(Index v, Index step) { return (v + step - 1) / step * step; }

// A packing buffer on the heap, aligned for the packets (a refused one is
// std::bad_alloc).
class Buffer {
 public:
  explicit Buffer(Index doubles)
      : p_(static_cast<double*>(::operator new(static_cast<std::size_t>(doubles) * sizeof(double),
                                               std::align_val_t{64}))) {}
  ~Buffer() { ::operator delete(p_, std::align_val_t{64}); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  double* get() const { return p_; }

 private:
  double* p_;
};

// One product C (m x n) += alpha op(A) op(B) over blocks of k, op(B) seen as
// op(B)' (`bt`, n x k). `lower`: the rank update, where only entries with
// i >= j are computed and stored.
struct Job {
  Index m = 0, n = 0, k = 0;
  double alpha = 1.0, beta = 0.0;
  Source a, bt;
  double* c = nullptr;
  Index ldc = 1;
  bool lower = false;
};

Source offset(const Source& s, Index i, Index p) {
  Source o = s;
  o.data = s.trans ? s.data + p + i * s.ld : s.data + i + p * s.ld;
  return o;
}

// op(B) from step p0 and column j0 on, in place: op(B)_pj = bt(j, p).
RhsView in_place(const Source& bt, Index j0, Index p0) {
  const Source o = offset(bt, j0, p0);
  return bt.trans ? RhsView{o.data, 1, bt.ld} : RhsView{o.data, bt.ld, 1};
}

// C = beta C on every entry, or on those with i >= j (`lower`), as a plain
// multiply; beta 0 writes zeros without reading C.
void scale(double beta, Index m, Index n, double* c, Index ldc, bool lower) {
  if (beta == 1.0) return;
  for (Index j = 0; j < n; ++j) {
    double* col = c + j * ldc;
    for (Index i = lower ? j : 0; i < m; ++i) col[i] = beta == 0.0 ? 0.0 : col[i] * beta;
  }
}

// C = beta C (see scale), then C += alpha op(A) op(B) on the entries the job
// covers. C is scaled only once the packing buffer is had, so a refused
// buffer (std::bad_alloc) leaves C as it was.
void run(const Job& job) {
  if (job.k <= 0) {
    scale(job.beta, job.m, job.n, job.c, job.ldc, job.lower);
    return;
  }
  const Index kc_max = k_block(job.k);
  const bool direct = !job.lower && job.m <= kDirectRows;
  const Index mc_max = std::min(kMc, round_up(job.m, kMr));
  const Index nc_max = direct ? kNr : std::min(kNc, round_up(job.n, kNr));
  // One allocation per call: the packed rows, then (from a 64-byte boundary)
  // the packed columns.
  const Index lhs_size = round_up(mc_max * kc_max, 8);
  const Buffer buffer(lhs_size + nc_max * kc_max);
  double* const lhs = buffer.get();
  double* const rhs = buffer.get() + lhs_size;
  scale(job.beta, job.m, job.n, job.c, job.ldc, job.lower);
  constexpr Index kAll = std::numeric_limits<Index>::min() / 2;

  for (Index jc = 0; jc < job.n; jc += kNc) {
    const Index nc = std::min(kNc, job.n - jc);
    for (Index pc = 0; pc < job.k; pc += kc_max) {
      const Index kc = std::min(kc_max, job.k - pc);
      if (!direct) pack_rhs(offset(job.bt, jc, pc), nc, kc, rhs);
      // The rank update needs no row above the block's first column.
      for (Index ic = job.lower ? jc : 0; ic < job.m; ic += kMc) {
        const Index mc = std::min(kMc, job.m - ic);
        pack_lhs(offset(job.a, ic, pc), mc, kc, lhs);
        for (Index jr = 0; jr < nc; jr += kNr) {
          const Index cols = std::min(kNr, nc - jr);
          RhsView view{rhs + jr * kc, kNr, 1};
          bool packed = true;
          if (direct) {
            if (cols == kNr) {
              view = in_place(job.bt, jc + jr, pc);
              packed = false;
            } else {
              // The last columns: a zero-padded panel, so no column past n is read.
              pack_rhs(offset(job.bt, jc + jr, pc), cols, kc, rhs);
              view.b = rhs;
            }
          }
          for (Index ir = 0; ir < mc; ir += kMr) {
            const Index left = mc - ir;
            const Index row0 = ic + ir, col0 = jc + jr;
            const Index rows = std::min(kMr, left);
            if (job.lower && row0 + rows - 1 < col0) continue;
            const Tile t{kc,     lhs + ir * kc, view, job.alpha, job.c + row0 + col0 * job.ldc, job.ldc,
                         rows,   cols,                job.lower ? col0 - row0 : kAll};
            if (left <= kMrHalf)
              tile_4x6(t, packed);
            else
              tile_8x6(t, packed);
          }
        }
      }
    }
  }
}

}  // namespace

void gemm(const Product& p) {
  if (p.m <= 0 || p.n <= 0) return;
  run(Job{.m = p.m, .n = p.n, .k = p.k, .alpha = p.alpha, .beta = p.beta,
          .a = Source{p.a.data, p.a.ld, p.a.trans}, .bt = Source{p.b.data, p.b.ld, !p.b.trans},
          .c = p.c.data, .ldc = p.c.ld});
}

// op(A) op(A)' is the product with op(B) = op(A)': its bt is op(A) itself.
void syrk_lower(const RankUpdate& u) {
  if (u.n <= 0) return;
  const Source a{u.a.data, u.a.ld, u.a.trans};
  run(Job{.m = u.n, .n = u.n, .k = u.k, .alpha = u.alpha, .beta = u.beta, .a = a, .bt = a, .c = u.c.data,
          .ldc = u.c.ld, .lower = true});
}

}  // namespace zarnet::kernels::gemm::avx2_fma
