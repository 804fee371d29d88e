// Chooses the kernel set once and forwards to it. The AVX2 + FMA set has a
// rank update of its own on its packed product; the baseline one is built
// here on gemm, so that its entries have gemm's bits.
#include "kernels/gemm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/gemm_sets.h"

namespace zarnet::kernels::gemm {

namespace {

bool choose_fast() {
  const char* forced = std::getenv("ZARNET_KERNELS");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return false;
#ifdef ZARNET_GEMM_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Rows of C per gemm call of the rank update: any size gives the same bits.
constexpr Index kRankRows = 96;

// op(A) starting at row r0 (op(A) rows are A's rows, or A's columns when
// transposed).
Operand from_row(const Operand& a, Index r0) {
  Operand o = a;
  o.data = a.trans ? a.data + r0 * a.ld : a.data + r0;
  return o;
}

}  // namespace

bool fast_kernels() {
  static const bool fast = choose_fast();
  return fast;
}

const char* kernel_set_name() { return fast_kernels() ? "avx2_fma" : "baseline"; }

void gemm(const Product& p) {
#ifdef ZARNET_GEMM_AVX2
  if (fast_kernels()) {
    avx2_fma::gemm(p);
    return;
  }
#endif
  baseline::gemm(p);
}

bool sym_eigenvalues(Index n, const double* a, Index lda, double* w, const Blocks& blocks) {
#ifdef ZARNET_GEMM_AVX2
  if (fast_kernels()) return avx2_fma::sym_eigenvalues(n, a, lda, w, blocks);
#else
  (void)blocks;
#endif
  return baseline::sym_eigenvalues(n, a, lda, w);
}

bool sym_largest_eigenvalue(Index n, const double* a, Index lda, double* largest, const Blocks& blocks) {
#ifdef ZARNET_GEMM_AVX2
  if (fast_kernels()) return avx2_fma::sym_largest_eigenvalue(n, a, lda, largest, blocks);
#else
  (void)blocks;
#endif
  std::vector<double> w(static_cast<std::size_t>(n));
  if (!baseline::sym_eigenvalues(n, a, lda, w.data())) return false;
  *largest = w.back();
  return true;
}

std::uint64_t blocks_claimed_on_this_thread() {
#ifdef ZARNET_GEMM_AVX2
  if (fast_kernels()) return avx2_fma::blocks_claimed_on_this_thread();
#endif
  return 0;
}

void syrk_lower(const RankUpdate& u) {
#ifdef ZARNET_GEMM_AVX2
  if (fast_kernels()) {
    avx2_fma::syrk_lower(u);
    return;
  }
#endif
  if (u.n <= 0) return;
  // op(A)' as the right operand: the same storage read the other way.
  const Operand at{u.a.data, u.a.ld, !u.a.trans};
  std::vector<double> diag;
  for (Index r0 = 0; r0 < u.n; r0 += kRankRows) {
    const Index h = std::min(kRankRows, u.n - r0);
    double* c_rows = u.c.data + r0;
    if (r0 > 0) {
      gemm(Product{h, r0, u.k, u.alpha, from_row(u.a, r0), at, u.beta, Output{c_rows, u.c.ld}});
    }
    // The diagonal block on a copy, so that its strict upper triangle in C
    // stays untouched; entries carried in and out accumulate as in place.
    diag.assign(static_cast<std::size_t>(h * h), 0.0);
    double* c_diag = c_rows + r0 * u.c.ld;
    for (Index j = 0; j < h; ++j)
      for (Index i = j; i < h; ++i) diag[static_cast<std::size_t>(i + j * h)] = c_diag[i + j * u.c.ld];
    const Operand rows = from_row(u.a, r0);
    const Operand cols{rows.data, rows.ld, !rows.trans};
    gemm(Product{h, h, u.k, u.alpha, rows, cols, u.beta, Output{diag.data(), h}});
    for (Index j = 0; j < h; ++j)
      for (Index i = j; i < h; ++i) c_diag[i + j * u.c.ld] = diag[static_cast<std::size_t>(i + j * h)];
  }
}

}  // namespace zarnet::kernels::gemm
