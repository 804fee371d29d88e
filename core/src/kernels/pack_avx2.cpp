// Packing of the packed product's operands into zero-padded micro-panels, in
// the order the register tiles read them (see packed_avx2.h).
#include "kernels/packed_avx2.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "pack_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// One panel of `width` rows of src (view rows r0 .. r0 + have, have <= width)
// over kc steps: width values per step, rows past `have` zero.
template <int Width>
void pack_panel(const Source& src, Index r0, Index have, Index kc, double* dst) {
  if (have == Width && !src.trans) {
    // Rows are contiguous in storage: a straight copy per step.
    const double* s = src.data + r0;
    for (Index p = 0; p < kc; ++p, s += src.ld, dst += Width)
#pragma GCC unroll 8
      for (int i = 0; i < Width; ++i) dst[i] = s[i];
    return;
  }
  if (have == Width) {
    const double* rows[Width];
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i) rows[i] = src.data + (r0 + i) * src.ld;
    for (Index p = 0; p < kc; ++p, dst += Width)
#pragma GCC unroll 8
      for (int i = 0; i < Width; ++i) dst[i] = rows[i][p];
    return;
  }
  for (Index p = 0; p < kc; ++p, dst += Width)
    for (int i = 0; i < Width; ++i) dst[i] = i < have ? src.at(r0 + i, p) : 0.0;
}

}  // namespace

void pack_lhs(const Source& src, Index rows, Index kc, double* dst) {
  Index r0 = 0;
  for (; rows - r0 > kMrHalf; r0 += kMr, dst += kMr * kc) {
    pack_panel<kMr>(src, r0, rows - r0 < kMr ? rows - r0 : kMr, kc, dst);
  }
  if (r0 < rows) pack_panel<kMrHalf>(src, r0, rows - r0, kc, dst);
}

void pack_rhs(const Source& src, Index cols, Index kc, double* dst) {
  for (Index j0 = 0; j0 < cols; j0 += kNr, dst += kNr * kc) {
    pack_panel<kNr>(src, j0, cols - j0 < kNr ? cols - j0 : kNr, kc, dst);
  }
}

}  // namespace zarnet::kernels::gemm::avx2_fma
