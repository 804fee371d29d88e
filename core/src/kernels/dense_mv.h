// A v for a contiguous A (one column vector v), streamed once, in exactly
// the summation order of the dense library's matrix-vector kernels, so that
// a product formed here has the bits of the one it replaces.
//
// Column-major A (m x k, column j at a + j * lda): out_i starts at +0.0; the
// columns are cut into blocks of mv_col_block(k, lda) columns, and each block
// adds to out_i its own sum, begun at +0.0, of a_ij v_j in column order.
// Row-major A (m x k, row i at a + i * lda): out_i = +0.0 + ((e_i + o_i) +
// t_i), where e_i and o_i sum a_ij v_j over the even and the odd j below
// 2 floor(k / 2), each in index order from +0.0, and t_i = a_i,k-1 v_k-1 when
// k is odd (absent otherwise).
//
// Every out_i depends on row i alone, so any cut of the rows into blocks, run
// in any order or in parallel, gives the same bits. Lanes each do their own
// row's multiplies and adds (the build never contracts them).
//
// The multi-vector forms take several right-hand sides v_b at once and give
// each out_b exactly the bits of the single-vector kernel on v_b (the same
// summation order per entry), while A streams through the cache once for
// all of them instead of once per vector.
#pragma once

#include <cstddef>

namespace zarnet::kernels {

// Columns per summation block of the column-major product: all k below 128
// columns, else 16 when a column spans less than 32000 bytes, else 4.
inline std::size_t mv_col_block(std::size_t k, std::size_t lda) {
  if (k < 128) return k;
  return lda * sizeof(double) < 32000 ? 16 : 4;
}

// out[i - r0] for the rows i in [r0, r1) of a column-major A with k columns
// and leading dimension lda (the column order above, block from
// mv_col_block(k, lda)). v has k entries.
void col_major_mv(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
                  double* out);

// col_major_mv with the summation block given: the product of a piece of a
// larger matrix whose blocks follow the larger matrix's leading dimension
// (a copied panel of it).
void col_major_mv_blocked(const double* a, std::size_t lda, std::size_t k, std::size_t block, const double* v,
                          std::size_t r0, std::size_t r1, double* out);

// out[i - r0] for the rows i in [r0, r1) of a row-major A with k columns and
// leading dimension lda (the even / odd order above). v has k entries.
void row_major_mv(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
                  double* out);

// Adds to out[i - r0], for the rows i in [r0, r1) of a column-major A, the
// summation blocks of the columns [j0, j1) with the given block: the product
// of col_major_mv_blocked taken in pieces of columns (out zeroed first, then
// the pieces in column order give its bits). j0 must be a multiple of block,
// j1 a multiple of block or the column count.
void col_major_mv_acc(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, std::size_t block,
                      const double* v, std::size_t r0, std::size_t r1, double* out);

// The row-major product taken in pieces of columns: lanes[2 (i - r0)] and
// lanes[2 (i - r0) + 1] (rows i in [r0, r1)) receive a_ij v_j added for the
// even and the odd j in [j0, j1) in index order; j0 and j1 even. Starting
// from +0.0 lanes and covering the columns below 2 floor(k / 2) in order,
// row_major_mv_finish then gives out[i - r0] with the bits of row_major_mv.
void row_major_mv_lanes(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, const double* v,
                        std::size_t r0, std::size_t r1, double* lanes);

// out[i - r0] = +0.0 + ((e + o) + a_i,k-1 v_k-1), the last term only for an
// odd k, from the lanes of row_major_mv_lanes.
void row_major_mv_finish(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0,
                         std::size_t r1, const double* lanes, double* out);

// Right-hand sides of the multi-vector kernels: v_b at data + b * ld for
// b < count, each with the k entries of a column of a column-major matrix.
struct MultiVecs {
  const double* data = nullptr;
  std::size_t ld = 0;
  std::size_t count = 0;
};

// Outputs of the multi-vector kernels: out_b[i - r0] at data + b * ld + (i - r0).
struct MultiOut {
  double* data = nullptr;
  std::size_t ld = 0;
};

// col_major_mv of every v_b: out_b has the bits of col_major_mv(a, lda, k,
// v_b, r0, r1, out_b).
void col_major_mv_multi(const double* a, std::size_t lda, std::size_t k, MultiVecs v, std::size_t r0, std::size_t r1,
                        MultiOut out);

// row_major_mv of every v_b: out_b has the bits of row_major_mv(a, lda, k,
// v_b, r0, r1, out_b). Allocates a packed copy of the vectors (k count
// doubles); std::bad_alloc when that fails.
void row_major_mv_multi(const double* a, std::size_t lda, std::size_t k, MultiVecs v, std::size_t r0, std::size_t r1,
                        MultiOut out);

}  // namespace zarnet::kernels
