#include "blas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

// The library's own entry points, declared here rather than through its
// headers so that no macro of those headers leaks into the core. Integers are
// 64-bit (the library is built with ILP64); the LAPACK routine is Fortran and
// takes the hidden lengths of its character arguments at the end.
extern "C" {
void scipy_openblas_set_num_threads64_(int num_threads);
int scipy_openblas_get_num_threads64_(void);
char* scipy_openblas_get_corename64_(void);
void scipy_cblas_dgemm64_(int order, int transa, int transb, std::int64_t m, std::int64_t n, std::int64_t k,
                          double alpha, const double* a, std::int64_t lda, const double* b, std::int64_t ldb,
                          double beta, double* c, std::int64_t ldc);
void scipy_cblas_dsyrk64_(int order, int uplo, int trans, std::int64_t n, std::int64_t k, double alpha,
                          const double* a, std::int64_t lda, double beta, double* c, std::int64_t ldc);
void scipy_dsyevd_64_(const char* jobz, const char* uplo, const std::int64_t* n, double* a, const std::int64_t* lda,
                      double* w, double* work, const std::int64_t* lwork, std::int64_t* iwork,
                      const std::int64_t* liwork, std::int64_t* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace zarnet::blas {

namespace {
// CBLAS enumerators.
constexpr int kColMajor = 102;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;
constexpr int kLower = 122;

int trans_of(const Operand& a) { return a.trans ? kTrans : kNoTrans; }
}  // namespace

void ensure_single_threaded() {
  // The oneTBB pool is the only source of parallelism: the library's own
  // threads would compete with it and make a product's bits depend on how
  // the library split it. Reading the count is one load; it is set again
  // whenever something else in the process (a thread-pool controller reaching
  // every BLAS it finds) changed it since the last call.
  if (scipy_openblas_get_num_threads64_() != 1) scipy_openblas_set_num_threads64_(1);
}

namespace {
// Once at load, before any call.
[[maybe_unused]] const bool kSingleThreadedAtLoad = (ensure_single_threaded(), true);
}  // namespace

namespace {
void gemm_call(Int m, Int n, Int k, double alpha, const Operand& a, const Operand& b, double beta, const Output& c) {
  scipy_cblas_dgemm64_(kColMajor, trans_of(a), trans_of(b), m, n, k, alpha, a.data, a.ld, b.data, b.ld, beta, c.data,
                       c.ld);
}
}  // namespace

void gemm(Int m, Int n, Int k, double alpha, const Operand& a, const Operand& b, double beta, const Output& c) {
  ensure_single_threaded();
  if (m <= 0 || n <= 0) return;
  // The library's kernels sum every entry in the same order whatever the
  // product's width, except its one-column kernel (the last column of an odd
  // width, or a product of one column), which sums in another. Callers cut
  // products by columns in several ways (versions batched together, blocks
  // of the fixed partition), so a column's bits must not depend on the
  // width: an odd width is made even by repeating the last column (in one
  // call on copies when the product is narrow, else in a second call of two
  // columns, so that the larger operand is read once more at most).
  if (k <= 0 || n % 2 == 0) {
    gemm_call(m, n, k, alpha, a, b, beta, c);
    return;
  }
  if (n < m) {
    // Narrow: one call on a copy of op(B) with its last column repeated (k x
    // (n + 1)) into an m x (n + 1) scratch, so A is read once.
    const Int w = n + 1;
    std::vector<double> bp(static_cast<std::size_t>(k * w));
    for (Int j = 0; j < w; ++j) {
      const Int jj = std::min(j, n - 1);
      double* dst = bp.data() + j * k;
      if (b.trans) {
        for (Int i = 0; i < k; ++i) dst[i] = b.data[jj + i * b.ld];
      } else {
        const double* src = b.data + jj * b.ld;
        std::copy(src, src + k, dst);
      }
    }
    std::vector<double> cp(static_cast<std::size_t>(m * w));
    if (beta != 0.0) {
      for (Int j = 0; j < w; ++j) {
        const double* src = c.data + std::min(j, n - 1) * c.ld;
        std::copy(src, src + m, cp.data() + j * m);
      }
    }
    gemm_call(m, w, k, alpha, a, Operand{bp.data(), k, false}, beta, Output{cp.data(), m});
    for (Int j = 0; j < n; ++j) std::copy(cp.data() + j * m, cp.data() + (j + 1) * m, c.data + j * c.ld);
    return;
  }
  // Wide: the even part in place, then the last column and a copy of it.
  const Int even = n - 1;
  gemm_call(m, even, k, alpha, a, b, beta, c);
  const Int j = n - 1;
  std::vector<double> b2(static_cast<std::size_t>(2 * k));
  for (Int i = 0; i < k; ++i) {
    // Column j of op(B): B(:, j) when B is not transposed, else B(j, :).
    const double v = b.trans ? b.data[j + i * b.ld] : b.data[i + j * b.ld];
    b2[static_cast<std::size_t>(i)] = v;
    b2[static_cast<std::size_t>(k + i)] = v;
  }
  std::vector<double> c2(static_cast<std::size_t>(2 * m));
  double* cj = c.data + j * c.ld;
  if (beta != 0.0) {
    for (Int i = 0; i < m; ++i) c2[static_cast<std::size_t>(i)] = c2[static_cast<std::size_t>(m + i)] = cj[i];
  }
  gemm_call(m, 2, k, alpha, a, Operand{b2.data(), k, false}, beta, Output{c2.data(), m});
  for (Int i = 0; i < m; ++i) cj[i] = c2[static_cast<std::size_t>(i)];
}

void syrk_lower(Int n, Int k, double alpha, const Operand& a, double beta, const Output& c) {
  ensure_single_threaded();
  scipy_cblas_dsyrk64_(kColMajor, kLower, trans_of(a), n, k, alpha, a.data, a.ld, beta, c.data, c.ld);
}

Int syevd_values(Int n, double* a, Int lda, double* w) {
  ensure_single_threaded();
  if (n == 0) return 0;
  const char jobz = 'N', uplo = 'L';
  Int info = 0;
  // Work-space query first: the blocked tridiagonal reduction needs more than
  // the minimum to run at full speed.
  double work_query = 0.0;
  Int iwork_query = 0;
  const Int query = -1;
  scipy_dsyevd_64_(&jobz, &uplo, &n, a, &lda, w, &work_query, &query, &iwork_query, &query, &info, 1, 1);
  if (info != 0) return info;
  const Int lwork = std::max<Int>(2 * n + 1, static_cast<Int>(std::ceil(work_query)));
  const Int liwork = std::max<Int>(1, iwork_query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<Int> iwork(static_cast<std::size_t>(liwork));
  scipy_dsyevd_64_(&jobz, &uplo, &n, a, &lda, w, work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
  return info;
}

const char* core_name() {
  ensure_single_threaded();
  const char* name = scipy_openblas_get_corename64_();
  return name != nullptr ? name : "";
}

}  // namespace zarnet::blas
