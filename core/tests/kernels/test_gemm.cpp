// The dense product kernel sets: the AVX2 + FMA set against a scalar
// reference of its arithmetic (one fused multiply-add chain per entry over k,
// then C = fma(acc, alpha, beta C)), entries that do not depend on the
// product's shape, the rank update against gemm, and the eigenvalues.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/gemm.h"
#include "reference.h"

namespace zarnet::kernels::gemm {
namespace {

using testing::first_difference;
using testing::kNaN;
using testing::same_bits;
using testing::values;

// A stored column-major matrix.
struct Stored {
  Index rows = 0, cols = 0;
  std::vector<double> v;
  double at(Index i, Index j) const { return v[static_cast<std::size_t>(i + j * rows)]; }
};

Stored stored(Index rows, Index cols, unsigned seed) {
  return Stored{rows, cols, values(static_cast<std::size_t>(rows * cols), seed)};
}

// op(A) (m x k) stored as A or A' with leading dimension ld >= rows, padding
// filled with NaN so that a read outside the operand shows.
struct Op {
  Stored s;
  Index ld = 1;
  bool trans = false;
  std::vector<double> buf;
  Op(Index m, Index k, bool t, unsigned seed, Index pad = 3) : trans(t) {
    s = t ? stored(k, m, seed) : stored(m, k, seed);
    ld = s.rows + pad;
    buf.assign(static_cast<std::size_t>(ld * s.cols + 1), kNaN);
    for (Index j = 0; j < s.cols; ++j)
      for (Index i = 0; i < s.rows; ++i) buf[static_cast<std::size_t>(i + j * ld)] = s.at(i, j);
  }
  double op(Index i, Index p) const { return trans ? s.at(p, i) : s.at(i, p); }
  Operand operand() const { return Operand{buf.data(), ld, trans}; }
  // op(A) from row r0 on (for op(B): from column r0 on).
  Operand from(Index r0) const { return Operand{trans ? buf.data() + r0 * ld : buf.data() + r0, ld, trans}; }
};

// The arithmetic the AVX2 + FMA set promises for k within one block of k.
double reference_entry(const Op& a, const Op& bt, Index i, Index j, Index k, double alpha, double beta, double c) {
  double acc = 0.0;
  for (Index p = 0; p < k; ++p) acc = std::fma(a.op(i, p), bt.op(j, p), acc);
  const double c0 = beta == 0.0 ? 0.0 : (beta == 1.0 ? c : beta * c);
  return std::fma(acc, alpha, c0);
}

// The block of k the set uses for a product of depth k: the block-panel
// kernel's rule for a 32 KiB L1 cache (12 x 4 register panel, steps of 8),
// fixed by the set whatever cache the CPU has.
Index block_of_k(Index k) {
  const Index max_kc = ((32768 - 12 * 4 * 8) / (12 * 8 + 4 * 8)) & ~Index{7};
  if (k <= max_kc) return k;
  return k % max_kc == 0 ? max_kc : max_kc - 8 * ((max_kc - 1 - k % max_kc) / (8 * (k / max_kc + 1)));
}

// The set's arithmetic for any k: one chain per block of k, each block's sum
// then added to C by C = fma(acc, alpha, C).
double reference_entry_blocked(const Op& a, const Op& bt, Index i, Index j, Index k, double alpha, double beta,
                               double c) {
  const Index kc = block_of_k(k);
  double out = beta == 0.0 ? 0.0 : (beta == 1.0 ? c : beta * c);
  for (Index p0 = 0; p0 < k; p0 += kc) {
    double acc = 0.0;
    for (Index p = p0; p < std::min(k, p0 + kc); ++p) acc = std::fma(a.op(i, p), bt.op(j, p), acc);
    out = std::fma(acc, alpha, out);
  }
  return out;
}

// bt holds op(B)' (n x k), so that op(B) is bt read the other way.
Operand as_rhs(const Op& bt, Index c0 = 0) {
  Operand o = bt.from(c0);
  o.trans = !o.trans;
  return o;
}

std::vector<double> run(const Op& a, const Op& bt, Index m, Index n, Index k, double alpha, double beta,
                        std::vector<double> c) {
  gemm(Product{m, n, k, alpha, a.operand(), as_rhs(bt), beta, Output{c.data(), m}});
  return c;
}

class AvxGemm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA kernel set does not run here";
  }
};

TEST(KernelSet, NameFollowsTheChoice) {
  EXPECT_EQ(std::string(kernel_set_name()), fast_kernels() ? "avx2_fma" : "baseline");
  const char* forced = std::getenv("ZARNET_KERNELS");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) EXPECT_FALSE(fast_kernels());
}

// Every shape class of the register panels (rows below, at and past one panel
// of 12, columns below and past one group of 4), each transpose, alpha and
// beta: bit-exact against the scalar chain; a NaN in C with beta 0 is not read.
TEST_F(AvxGemm, MatchesTheScalarChainBitForBit) {
  const std::vector<Index> ms = {1, 5, 11, 12, 13, 25, 40};
  const std::vector<Index> ns = {1, 3, 4, 5, 9};
  const std::vector<Index> ks = {1, 7, 64, 200};
  unsigned seed = 1;
  for (Index m : ms)
    for (Index n : ns)
      for (Index k : ks)
        for (int t = 0; t < 4; ++t) {
          const Op a(m, k, t & 1, seed++), bt(n, k, (t >> 1) & 1, seed++);
          const double alpha = t == 3 ? 0.5 : 1.0;
          for (double beta : {0.0, 1.0, -2.0}) {
            std::vector<double> c0 = values(static_cast<std::size_t>(m * n), seed++);
            if (beta == 0.0) c0[0] = kNaN;
            const std::vector<double> c = run(a, bt, m, n, k, alpha, beta, c0);
            for (Index j = 0; j < n; ++j)
              for (Index i = 0; i < m; ++i) {
                const double want = reference_entry(a, bt, i, j, k, alpha, beta, c0[static_cast<std::size_t>(i + j * m)]);
                ASSERT_TRUE(same_bits(c[static_cast<std::size_t>(i + j * m)], want))
                    << "m=" << m << " n=" << n << " k=" << k << " t=" << t << " beta=" << beta << " at (" << i << ", "
                    << j << ")";
              }
          }
        }
}

// Past one block of k the sums follow fixed blocks of k: the bits are those of
// the blocked chain whatever L1 cache this CPU reports.
TEST_F(AvxGemm, BlocksOfKDoNotFollowTheCpusCaches) {
  unsigned seed = 500;
  for (Index m : {5, 13})
    for (Index k : {249, 700, 1100})
      for (double beta : {0.0, 1.0}) {
        const Index n = 3;
        const Op a(m, k, false, seed++), bt(n, k, true, seed++);
        const std::vector<double> c0 = values(static_cast<std::size_t>(m * n), seed++);
        const std::vector<double> c = run(a, bt, m, n, k, 0.5, beta, c0);
        for (Index j = 0; j < n; ++j)
          for (Index i = 0; i < m; ++i)
            ASSERT_TRUE(same_bits(c[static_cast<std::size_t>(i + j * m)],
                                  reference_entry_blocked(a, bt, i, j, k, 0.5, beta, c0[static_cast<std::size_t>(i + j * m)])))
                << "m=" << m << " k=" << k << " beta=" << beta << " at (" << i << ", " << j << ")";
      }
}

// With k past one block of k (several sweeps over C) an entry still depends
// on its own row and column only: every column computed in products of widths
// 1..9 at several offsets, and every row in products of heights 1..13, has the
// bits of the whole product; also when accumulating into C.
TEST_F(AvxGemm, EntriesDoNotDependOnTheProductsShape) {
  const Index m = 37, n = 19, k = 1100;
  for (int t = 0; t < 4; ++t) {
    const Op a(m, k, t & 1, 100 + t), bt(n, k, (t >> 1) & 1, 200 + t);
    for (double beta : {0.0, 1.0}) {
      const std::vector<double> c0 = values(static_cast<std::size_t>(m * n), 300 + t);
      std::vector<double> whole = c0;
      gemm(Product{m, n, k, 1.0, a.operand(), as_rhs(bt), beta, Output{whole.data(), m}});
      for (Index w = 1; w <= 9; ++w)
        for (Index c_start = 0; c_start + w <= n; c_start += 3) {
          std::vector<double> part(c0.begin() + c_start * m, c0.begin() + (c_start + w) * m);
          gemm(Product{m, w, k, 1.0, a.operand(), as_rhs(bt, c_start), beta, Output{part.data(), m}});
          ASSERT_EQ(first_difference(part.data(), whole.data() + c_start * m, part.size()), -1)
              << "columns " << c_start << " + " << w << ", t=" << t << " beta=" << beta;
        }
      for (Index h = 1; h <= 13; ++h)
        for (Index r0 = 0; r0 + h <= m; r0 += 5) {
          std::vector<double> part(static_cast<std::size_t>(h * n));
          for (Index j = 0; j < n; ++j)
            for (Index i = 0; i < h; ++i) part[static_cast<std::size_t>(i + j * h)] = c0[static_cast<std::size_t>(r0 + i + j * m)];
          gemm(Product{h, n, k, 1.0, a.from(r0), as_rhs(bt), beta, Output{part.data(), h}});
          for (Index j = 0; j < n; ++j)
            for (Index i = 0; i < h; ++i)
              ASSERT_TRUE(same_bits(part[static_cast<std::size_t>(i + j * h)], whole[static_cast<std::size_t>(r0 + i + j * m)]))
                  << "rows " << r0 << " + " << h << ", t=" << t << " beta=" << beta;
        }
    }
  }
}

// The rank update gives gemm's bits on and below the diagonal, carries C in
// as gemm does, and leaves the strict upper triangle alone (past one row
// block of the update, so that its left-of-diagonal products run too).
TEST(KernelSet, RankUpdateIsGemmOnTheLowerTriangle) {
  for (bool trans : {false, true}) {
    const Index n = 131, k = 300;
    const Op a(n, k, trans, trans ? 11 : 12);
    const Op at_as_bt = a;  // op(B) = op(A)': bt holds op(A).
    std::vector<double> c0 = values(static_cast<std::size_t>(n * n), 13);
    std::vector<double> full = c0;
    gemm(Product{n, n, k, 0.5, a.operand(), as_rhs(at_as_bt), 1.0, Output{full.data(), n}});
    std::vector<double> c = c0;
    syrk_lower(RankUpdate{n, k, 0.5, a.operand(), 1.0, Output{c.data(), n}});
    for (Index j = 0; j < n; ++j)
      for (Index i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i + j * n);
        const double want = i >= j ? full[at] : c0[at];
        ASSERT_TRUE(same_bits(c[at], want)) << "(" << i << ", " << j << ") trans=" << trans;
      }
  }
}

// Eigenvalues of Q diag(d) Q' (Q a product of Givens rotations) come back
// ascending and close to d, for an order reduced in one piece and one reduced
// in panels first (the AVX2 + FMA set above 128); only the lower triangle is
// read (NaN above it); n = 0 succeeds.
TEST(KernelSet, SymmetricEigenvaluesReadTheLowerTriangle) {
  for (const Index n : {Index{40}, Index{300}}) {
  std::vector<double> d(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = static_cast<double>(i * i) - 50.0;
  std::vector<double> s(static_cast<std::size_t>(n * n), 0.0);
  for (Index i = 0; i < n; ++i) s[static_cast<std::size_t>(i + i * n)] = d[static_cast<std::size_t>(n - 1 - i)];
  // Symmetric rotations S <- G S G' over neighbouring planes.
  for (Index p = 0; p + 1 < n; ++p) {
    const double c = std::cos(0.3 + 0.1 * static_cast<double>(p)), sn = std::sin(0.3 + 0.1 * static_cast<double>(p));
    for (Index j = 0; j < n; ++j) {
      double& x = s[static_cast<std::size_t>(p + j * n)];
      double& y = s[static_cast<std::size_t>(p + 1 + j * n)];
      const double nx = c * x - sn * y, ny = sn * x + c * y;
      x = nx;
      y = ny;
    }
    for (Index i = 0; i < n; ++i) {
      double& x = s[static_cast<std::size_t>(i + p * n)];
      double& y = s[static_cast<std::size_t>(i + (p + 1) * n)];
      const double nx = c * x - sn * y, ny = sn * x + c * y;
      x = nx;
      y = ny;
    }
  }
  for (Index j = 0; j < n; ++j)
    for (Index i = 0; i < j; ++i) s[static_cast<std::size_t>(i + j * n)] = kNaN;
  std::vector<double> w(static_cast<std::size_t>(n));
  ASSERT_TRUE(sym_eigenvalues(n, s.data(), n, w.data()));
  const double tol = 1e-13 * static_cast<double>(n * n);
  for (Index i = 0; i < n; ++i) EXPECT_NEAR(w[static_cast<std::size_t>(i)], d[static_cast<std::size_t>(i)], tol) << n;
  }
  EXPECT_TRUE(sym_eigenvalues(0, nullptr, 1, nullptr));
}

}  // namespace
}  // namespace zarnet::kernels::gemm
