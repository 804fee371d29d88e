// The AVX2 + FMA kernel set's products: Eigen's general block-panel product,
// compiled for AVX2 + FMA (with eig_avx2.cpp, the set's eigenvalues; see
// core/CMakeLists.txt). Eigen's namespace is renamed for these translation
// units, so none of its instantiations here can be merged with the baseline
// ones and run on a CPU without AVX2 (scripts/check_kernel_symbols.sh checks
// that every symbol this object defines lies in the renamed namespace or in
// this set's own).
//
// Width invariance: Eigen's product expression sends narrow products to
// matrix-vector or coefficient-wise code, and inside its block-panel kernel a
// row's arithmetic depends on which register panel it falls in (three
// packets, one packet with split accumulators, or scalar rows). Here every
// call goes straight to the block-panel product with row blocks that are whole
// three-packet panels: the rows are computed in panels of kRowPanel (a last
// partial panel on a zero-padded copy), and every row then runs the same
// micro-kernel, one accumulator per entry, summing k in order (blocks of k
// chosen from k alone: the set fixes the cache sizes Eigen sizes them from,
// see fixed_cache_sizes). Its one-column and four-column kernels do the same
// arithmetic per entry, so no entry depends on m, n or its neighbours.
#define Eigen zarnet_eigen_avx2
// Every work buffer on the heap, none on the stack: growing a thread's stack
// past an address-space limit is a crash, a refused heap buffer is
// std::bad_alloc (out of memory is MemoryError, never a crash).
#define EIGEN_STACK_ALLOCATION_LIMIT 0
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "kernels/gemm_sets.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "gemm_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

namespace E = ::zarnet_eigen_avx2;
namespace EI = ::zarnet_eigen_avx2::internal;

using Traits = EI::gebp_traits<double, double>;
static_assert(kRowPanel == Traits::mr, "three AVX packets of doubles per register panel");

// Eigen's blocking for this shape, with the row block made a whole number of
// register panels (Eigen may choose fewer rows than one panel for a long k).
class PanelBlocking : public EI::level3_blocking<double, double> {
 public:
  PanelBlocking(Index m, Index n, Index k) {
    Index kc = k, mc = m, nc = n;
    EI::computeProductBlockingSizes<double, double, 1, Index>(kc, mc, nc, Index{1});
    mc = mc < kRowPanel ? kRowPanel : mc - mc % kRowPanel;
    this->m_kc = kc;
    this->m_mc = mc;
    this->m_nc = nc;
  }
};

// C (m x n, m a multiple of kRowPanel) += alpha op(A) op(B).
template <int LhsOrder, int RhsOrder>
void panel_product(Index m, const Product& p, const double* a, Index lda, double* c, Index ldc) {
  PanelBlocking blocking(m, p.n, p.k);
  EI::general_matrix_matrix_product<Index, double, LhsOrder, false, double, RhsOrder, false, E::ColMajor, 1>::run(
      m, p.n, p.k, a, lda, p.b.data, p.b.ld, c, 1, ldc, p.alpha, blocking, nullptr);
}

void panel_product(Index m, const Product& p, const double* a, Index lda, bool a_trans, double* c, Index ldc) {
  if (a_trans) {
    if (p.b.trans)
      panel_product<E::RowMajor, E::RowMajor>(m, p, a, lda, c, ldc);
    else
      panel_product<E::RowMajor, E::ColMajor>(m, p, a, lda, c, ldc);
  } else {
    if (p.b.trans)
      panel_product<E::ColMajor, E::RowMajor>(m, p, a, lda, c, ldc);
    else
      panel_product<E::ColMajor, E::ColMajor>(m, p, a, lda, c, ldc);
  }
}

}  // namespace

// Eigen sizes its blocks of k from the L1 cache it reads from the CPU, and
// each block's sum is rounded into C before the next: left alone, the bits
// would follow the CPU's caches (32 or 48 KiB L1 across today's x86 cores).
// This set runs with fixed sizes, those of most x86 cores, so that its bits
// depend on the set alone. Set on first use, not at load: this is AVX2 code.
void fixed_cache_sizes() {
  static const bool set = (E::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024), true);
  (void)set;
}

void eigen_gemm_old(const Product& p) {
  fixed_cache_sizes();
  const Index m = p.m, n = p.n, k = p.k;
  if (m <= 0 || n <= 0) return;
  E::Map<E::MatrixXd, 0, E::OuterStride<>> c(p.c.data, m, n, E::OuterStride<>(p.c.ld));
  if (p.beta == 0.0)
    c.setZero();
  else if (p.beta != 1.0)
    c *= p.beta;
  if (k <= 0) return;
  const Index m0 = m - m % kRowPanel;
  if (m0 > 0) panel_product(m0, p, p.a.data, p.a.ld, p.a.trans, p.c.data, p.c.ld);
  if (m0 == m) return;
  // The last r < kRowPanel rows: a zero-padded copy of their rows of op(A)
  // and of C, one whole panel, so that they run the micro-kernel of the
  // others; C's rows are carried in so each entry accumulates as in place.
  const Index r = m - m0;
  E::MatrixXd a_pad = E::MatrixXd::Zero(kRowPanel, k);
  for (Index j = 0; j < k; ++j) {
    for (Index i = 0; i < r; ++i) {
      const Index row = m0 + i;
      a_pad(i, j) = p.a.trans ? p.a.data[j + row * p.a.ld] : p.a.data[row + j * p.a.ld];
    }
  }
  E::MatrixXd c_pad = E::MatrixXd::Zero(kRowPanel, n);
  c_pad.topRows(r) = c.middleRows(m0, r);
  panel_product(kRowPanel, p, a_pad.data(), kRowPanel, false, c_pad.data(), kRowPanel);
  c.middleRows(m0, r) = c_pad.topRows(r);
}

Index eigen_kc_old(Index k) {
  fixed_cache_sizes();
  Index kc = k, mc = 12, nc = 12;
  EI::computeProductBlockingSizes<double, double, 1, Index>(kc, mc, nc, Index{1});
  return kc;
}

}  // namespace zarnet::kernels::gemm::avx2_fma
