// The AVX2 + FMA set's packed product: the pieces its driver (gemm_avx2.cpp)
// puts together. Operands are packed into micro-panels (pack_avx2.cpp) and a
// register tile of C is computed from them by a micro-kernel
// (micro_avx2.cpp).
//
// The arithmetic of every entry of C, whatever tile, panel or block it falls
// in: k is cut into blocks by k_block(k) alone; for each block in order,
// acc = +0, then acc = fma(op(A)_ip, op(B)_pj, acc) for p in the block in
// order, then C_ij = fma(acc, alpha, C_ij). Zero-padded rows and columns of a
// tile are computed and never stored.
//
// Everything declared here but k_block is compiled for AVX2 + FMA: call it
// only when the set runs.
#pragma once

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::avx2_fma {

// Rows and columns of the register tile. A panel of A holds kMr rows (or kMrHalf
// for a last short panel), a panel of B kNr columns.
inline constexpr Index kMr = 8;
inline constexpr Index kMrHalf = 4;
inline constexpr Index kNr = 6;

// Largest block of k: Eigen's rule for its 12 x 4 double panels in a 32 KiB L1
// ((32768 - 12*4*8) / (12*8 + 4*8) rounded down to a multiple of 8). The
// blocks are part of the results' bits, so they stay those of that rule.
inline constexpr Index kMaxKc = 248;

// The block of k for a product of depth k > 0: all of k up to kMaxKc; past it,
// the number of blocks of kMaxKc is kept and the block shrunk in steps of 8 so
// that the last block is as large as possible. Blocks start at 0, kc, 2kc, ...
// (the last one is what is left). Internal linkage: plain integer code that
// tests of the baseline build may call.
static constexpr Index k_block(Index k) {
  if (k <= kMaxKc) return k;
  const Index rest = k % kMaxKc;
  if (rest == 0) return kMaxKc;
  return kMaxKc - 8 * ((kMaxKc - 1 - rest) / (8 * (k / kMaxKc + 1)));
}

// How op(B) reaches the micro-kernel: op(B)_pj at b[p * row_step + j * col_step].
// A packed panel has row_step kNr and col_step 1.
struct RhsView {
  const double* b = nullptr;
  Index row_step = kNr;
  Index col_step = 1;
};

// One register tile: C(0..rows, 0..cols) at c (leading dimension ldc) gets
// C_ij = fma(acc_ij, alpha, C_ij), acc over kc steps of the packed A panel `a`
// (kc x kMr or kc x kMrHalf, row index fastest) and of op(B) through `rhs`.
// Only entries with i - j >= min_diff are stored (a very negative min_diff
// stores the whole tile; the rank update passes its diagonal's offset).
struct Tile {
  Index kc = 0;
  const double* a = nullptr;
  RhsView rhs;
  double alpha = 1.0;
  double* c = nullptr;
  Index ldc = 1;
  Index rows = 0, cols = 0;
  Index min_diff = 0;
};

// Tiles of kMr rows and of kMrHalf rows; `packed` says rhs is a packed panel
// (row_step kNr, col_step 1), read at known strides.
void tile_8x6(const Tile& t, bool packed);
void tile_4x6(const Tile& t, bool packed);

// op(A) or op(B) as rows x cols matrix view of stored data: element (i, p) at
// data[i + p * ld], or data[p + i * ld] when trans.
struct Source {
  const double* data = nullptr;
  Index ld = 1;
  bool trans = false;
  double at(Index i, Index p) const { return trans ? data[p + i * ld] : data[i + p * ld]; }
};

// Packs rows [0, rows) and steps [0, kc) of op(A) (`src` already offset to the
// block's first row and first step) into panels of kMr rows, a last panel of
// kMrHalf rows when at most kMrHalf are left; zero-padded. Panel r starts at
// dst + r * kMr * kc, holding kc groups of its row count.
void pack_lhs(const Source& src, Index rows, Index kc, double* dst);

// Packs steps [0, kc) and columns [0, cols) of op(B), `src` viewed as op(B)'
// (cols x kc) and offset to the block, into panels of kNr columns,
// zero-padded: panel q starts at dst + q * kNr * kc, kc groups of kNr.
void pack_rhs(const Source& src, Index cols, Index kc, double* dst);

}  // namespace zarnet::kernels::gemm::avx2_fma
