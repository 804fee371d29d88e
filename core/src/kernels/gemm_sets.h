// The two kernel sets behind kernels/gemm.h, each in translation units of its
// own (gemm_baseline.cpp with the build's flags; the *_avx2.cpp files with
// AVX2 + FMA and their own Eigen namespace). Only gemm.cpp calls these; the contracts are
// those of gemm.h.
#pragma once

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::baseline {
void gemm(const Product& p);
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w);
}  // namespace zarnet::kernels::gemm::baseline

namespace zarnet::kernels::gemm::avx2_fma {
void gemm(const Product& p);
void syrk_lower(const RankUpdate& u);
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w, const Blocks& blocks);
bool sym_largest_eigenvalue(Index n, const double* a, Index lda, double* largest, const Blocks& blocks);
std::uint64_t blocks_claimed_on_this_thread();
}  // namespace zarnet::kernels::gemm::avx2_fma
