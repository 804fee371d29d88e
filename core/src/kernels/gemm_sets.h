// The two kernel sets behind kernels/gemm.h, each in a translation unit of its
// own (gemm_baseline.cpp with the build's flags, gemm_avx2.cpp with AVX2 + FMA
// and its own Eigen namespace). Only gemm.cpp calls these; the contracts are
// those of gemm.h.
#pragma once

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::baseline {
void gemm(const Product& p);
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w);
}  // namespace zarnet::kernels::gemm::baseline

namespace zarnet::kernels::gemm::avx2_fma {
void gemm(const Product& p);
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w);
}  // namespace zarnet::kernels::gemm::avx2_fma
