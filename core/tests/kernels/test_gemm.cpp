// The dense product kernel sets: the AVX2 + FMA set against a scalar
// reference of its arithmetic (one fused multiply-add chain per entry over k,
// then C = fma(acc, alpha, beta C)), its blocks of k against Eigen's rule,
// entries that do not depend on the product's shape, the rank update against
// gemm, and the eigenvalues.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/gemm.h"
#include "kernels/packed_avx2.h"
#include "reference.h"

namespace zarnet::kernels::gemm {
namespace {

using testing::first_difference;
using testing::kInf;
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

// Eigen's block of k for a product of depth k as the AVX2 + FMA set's former
// block-panel product chose it: a 32 KiB L1 and 12 x 4 register panels of
// doubles give a largest block of (32768 - 12*4*8) / (12*8 + 4*8) = 253 steps
// before rounding down to a multiple of 8. This build's Eigen may have other
// panels (two-lane SSE2: 6 x 4), so its L1 is set to the size that gives the
// same 253 for them (and restored after).
Index block_of_k(Index k) {
  using Traits = Eigen::internal::gebp_traits<double, double>;
  constexpr std::ptrdiff_t per_step = (Traits::mr + Traits::nr) * sizeof(double);
  constexpr std::ptrdiff_t tile = Traits::mr * Traits::nr * sizeof(double);
  const std::ptrdiff_t l1 = Eigen::l1CacheSize(), l2 = Eigen::l2CacheSize(), l3 = Eigen::l3CacheSize();
  Eigen::setCpuCacheSizes(253 * per_step + tile, l2, l3);
  Index kc = k, mc = 1, nc = 1;
  Eigen::internal::computeProductBlockingSizes<double, double, 1, Index>(kc, mc, nc, Index{1});
  Eigen::setCpuCacheSizes(l1, l2, l3);
  return kc;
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

// C (m x n) with leading dimension m + 2 and one more column: the two rows
// past m and the column past n hold a sentinel that no product may write. (A
// write of a zero-padded row or column adds fma(0, alpha, x) = x and shows
// only when a NaN or Inf meets the padding's zeros.)
constexpr double kSentinel = -12345.5;

struct PaddedC {
  Index m = 0, n = 0, ld = 1;
  std::vector<double> buf;
  PaddedC(const std::vector<double>& c, Index rows, Index cols) : m(rows), n(cols), ld(rows + 2) {
    buf.assign(static_cast<std::size_t>(ld * (n + 1)), kSentinel);
    for (Index j = 0; j < n; ++j)
      for (Index i = 0; i < m; ++i) buf[static_cast<std::size_t>(i + j * ld)] = c[static_cast<std::size_t>(i + j * m)];
  }
  double at(Index i, Index j) const { return buf[static_cast<std::size_t>(i + j * ld)]; }
  bool padding_untouched() const {
    for (Index j = 0; j <= n; ++j)
      for (Index i = j < n ? m : 0; i < ld; ++i)
        if (!same_bits(at(i, j), kSentinel)) return false;
    return true;
  }
  std::vector<double> unpadded() const {
    std::vector<double> c(static_cast<std::size_t>(m * n));
    for (Index j = 0; j < n; ++j)
      for (Index i = 0; i < m; ++i) c[static_cast<std::size_t>(i + j * m)] = at(i, j);
    return c;
  }
};

// gemm into a padded copy of c; the padding must come back untouched.
std::vector<double> run(const Op& a, const Op& bt, Index m, Index n, Index k, double alpha, double beta,
                        const std::vector<double>& c) {
  PaddedC out(c, m, n);
  gemm(Product{m, n, k, alpha, a.operand(), as_rhs(bt), beta, Output{out.buf.data(), out.ld}});
  EXPECT_TRUE(out.padding_untouched()) << "m=" << m << " n=" << n << " k=" << k;
  return out.unpadded();
}

class AvxGemm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA kernel set does not run here";
  }
};

// The set's blocks of k are those of Eigen's rule (which the set's products
// kept when they left Eigen's block-panel product): every k up to 3000, past
// a dozen blocks.
TEST(KernelSet, BlocksOfKFollowEigensRule) {
  for (Index k = 1; k <= 3000; ++k) ASSERT_EQ(avx2_fma::k_block(k), block_of_k(k)) << "k=" << k;
}

TEST(KernelSet, NameFollowsTheChoice) {
  EXPECT_EQ(std::string(kernel_set_name()), fast_kernels() ? "avx2_fma" : "baseline");
  const char* forced = std::getenv("ZARNET_KERNELS");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) {
    EXPECT_FALSE(fast_kernels());
  }
}

// Every shape class of the register tiles (rows: a short tile of 4, a padded
// tile of 8, 8 + 4, one row past a block of rows, where op(B) is packed
// instead of read in place; columns below, at and past one tile of 6), each
// transpose, alpha and beta: bit-exact
// against the scalar chain, C's padding rows never written; a NaN in C with
// beta 0 is not read.
TEST_F(AvxGemm, MatchesTheScalarChainBitForBit) {
  const std::vector<Index> ms = {1, 4, 5, 11, 12, 13, 25, 40, 145};
  const std::vector<Index> ns = {1, 3, 5, 6, 9, 13};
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

// NaN and Inf in the operands and in C go through the chain as the scalar
// instructions take them (Inf - Inf and Inf * 0 make NaN, a NaN factor
// replaces the sum so far, C's NaN survives a finite sum), in every place of
// the tiles and in padded edge tiles, op(B) read in place or packed; alpha 0
// still multiplies the sum.
TEST_F(AvxGemm, NonFiniteValuesPropagateAsInTheScalarChain) {
  unsigned seed = 900;
  for (Index m : {3, 12, 21, 150})
    for (Index n : {4, 7})
      for (int t = 0; t < 4; ++t) {
        const Index k = 30;
        Op a(m, k, t & 1, seed++), bt(n, k, (t >> 1) & 1, seed++);
        // Stored entries of A set NaN, of op(B)' set to +-Inf and 0 (through
        // the stored matrix, so the padding stays as it is).
        auto set = [](Op& o, Index i, Index p, double v) {
          const Index r = o.trans ? p : i, c = o.trans ? i : p;
          o.s.v[static_cast<std::size_t>(r + c * o.s.rows)] = v;
          o.buf[static_cast<std::size_t>(r + c * o.ld)] = v;
        };
        set(a, 0, 3, kNaN);
        set(a, m - 1, 20, kNaN);
        set(bt, 0, 5, kInf);
        set(bt, 0, 6, -kInf);
        set(bt, n - 1, 9, kInf);
        set(bt, n - 1, 10, 0.0);
        set(a, m / 2, 10, kInf);
        for (double alpha : {1.0, 0.0})
          for (double beta : {0.0, 1.0}) {
            std::vector<double> c0 = values(static_cast<std::size_t>(m * n), seed++);
            c0[static_cast<std::size_t>(m - 1)] = kNaN;
            c0[static_cast<std::size_t>(m * (n - 1))] = kInf;
            const std::vector<double> c = run(a, bt, m, n, k, alpha, beta, c0);
            for (Index j = 0; j < n; ++j)
              for (Index i = 0; i < m; ++i) {
                const auto at = static_cast<std::size_t>(i + j * m);
                ASSERT_TRUE(same_bits(c[at], reference_entry(a, bt, i, j, k, alpha, beta, c0[at])))
                    << "m=" << m << " n=" << n << " t=" << t << " alpha=" << alpha << " beta=" << beta << " at (" << i
                    << ", " << j << "): " << c[at];
              }
          }
      }
}

// Where both factors of a step are NaN (different payloads), every entry keeps
// op(A)'s NaN, whatever its place in the register tile: the factor order is
// fixed, not left to register allocation.
TEST_F(AvxGemm, NaNFactorsKeepTheLeftOperandsNaN) {
  const double left = std::bit_cast<double>(std::uint64_t{0x7ff8000000000abcULL});
  const double right = std::bit_cast<double>(std::uint64_t{0xfff8000000000defULL});
  for (Index m : {13, 24})
    for (int t = 0; t < 4; ++t) {
      const Index n = 14, k = 9;
      Op a(m, k, t & 1, 40 + t), bt(n, k, (t >> 1) & 1, 50 + t);
      for (Index i = 0; i < m; ++i) {
        const Index r = a.trans ? 4 : i, c = a.trans ? i : 4;
        a.buf[static_cast<std::size_t>(r + c * a.ld)] = left;
      }
      for (Index j = 0; j < n; ++j) {
        const Index r = bt.trans ? 4 : j, c = bt.trans ? j : 4;
        bt.buf[static_cast<std::size_t>(r + c * bt.ld)] = right;
      }
      const std::vector<double> c = run(a, bt, m, n, k, 1.0, 0.0, std::vector<double>(static_cast<std::size_t>(m * n)));
      for (std::size_t at = 0; at < c.size(); ++at)
        ASSERT_TRUE(same_bits(c[at], left)) << "m=" << m << " t=" << t << " entry " << at << ": " << c[at];
    }
}

// No rows, no columns or no steps: C is left alone, or only scaled by beta
// (beta 0 writes zeros over NaN).
TEST_F(AvxGemm, EmptyShapesTouchOnlyWhatTheyMust) {
  struct Case {
    Index m, n, k;
    double beta;
    double want;  // each entry of C after the call, from 2.0 (NaN: from NaN)
  };
  const Case cases[] = {{3, 4, 0, 0.0, 0.0}, {3, 4, 0, -2.5, -5.0}, {3, 4, 0, 1.0, 2.0}, {0, 4, 5, 0.0, 2.0},
                        {3, 0, 5, 0.0, 2.0}};
  for (const Case& cs : cases) {
    const Op a(cs.m, cs.k, false, 1), bt(cs.n, cs.k, false, 2);
    std::vector<double> c(12, 2.0);
    if (cs.beta == 0.0 && cs.k == 0) c[0] = kNaN;
    gemm(Product{cs.m, cs.n, cs.k, 1.0, a.operand(), as_rhs(bt), cs.beta, Output{c.data(), 3}});
    for (double x : c) ASSERT_TRUE(same_bits(x, cs.want)) << cs.m << "x" << cs.n << "x" << cs.k << " beta " << cs.beta;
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

// Rows past one packed block of rows and columns past one packed block of
// columns: the entries on both sides of each block border have the bits of
// the blocked chain (with two blocks of k).
TEST_F(AvxGemm, PackedBlockBordersDoNotShowInTheBits) {
  const Index m = 150, n = 2030, k = 300;
  for (int t = 0; t < 4; ++t) {
    const Op a(m, k, t & 1, 700 + t), bt(n, k, (t >> 1) & 1, 710 + t);
    const std::vector<double> c0 = values(static_cast<std::size_t>(m * n), 720 + t);
    const std::vector<double> c = run(a, bt, m, n, k, -1.0, 1.0, c0);
    auto check = [&](Index i, Index j) {
      const auto at = static_cast<std::size_t>(i + j * m);
      return same_bits(c[at], reference_entry_blocked(a, bt, i, j, k, -1.0, 1.0, c0[at]));
    };
    for (Index i : {0, 7, 143, 144, 149})
      for (Index j = 0; j < n; ++j) ASSERT_TRUE(check(i, j)) << "(" << i << ", " << j << ") t=" << t;
    for (Index j : {0, 2015, 2016, 2029})
      for (Index i = 0; i < m; ++i) ASSERT_TRUE(check(i, j)) << "(" << i << ", " << j << ") t=" << t;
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
// as gemm does (beta 0 reads nothing), and leaves the strict upper triangle
// and the rows past n alone: orders below one register tile, across many
// diagonal tiles, and past one block of columns of the packed product.
TEST(KernelSet, RankUpdateIsGemmOnTheLowerTriangle) {
  struct Case {
    Index n, k;
  };
  const Case cases[] = {{1, 7}, {5, 300}, {13, 40}, {131, 300}, {2030, 12}};
  unsigned seed = 11;
  for (const Case& cs : cases)
    for (bool trans : {false, true})
      for (double beta : {1.0, 0.0, -2.5}) {
        const Index n = cs.n, k = cs.k;
        const Op a(n, k, trans, seed++);
        const Op at_as_bt = a;  // op(B) = op(A)': bt holds op(A).
        std::vector<double> c0 = values(static_cast<std::size_t>(n * n), seed++);
        for (Index j = 0; j < n; ++j)
          for (Index i = 0; i < j; ++i) c0[static_cast<std::size_t>(i + j * n)] = kSentinel;  // never written
        if (beta == 0.0) c0[static_cast<std::size_t>(n - 1)] = kNaN;
        std::vector<double> full = c0;
        gemm(Product{n, n, k, 0.5, a.operand(), as_rhs(at_as_bt), beta, Output{full.data(), n}});
        PaddedC c(c0, n, n);
        syrk_lower(RankUpdate{n, k, 0.5, a.operand(), beta, Output{c.buf.data(), c.ld}});
        ASSERT_TRUE(c.padding_untouched()) << "n=" << n;
        for (Index j = 0; j < n; ++j)
          for (Index i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i + j * n);
            const double want = i >= j ? full[at] : c0[at];
            ASSERT_TRUE(same_bits(c.at(i, j), want))
                << "(" << i << ", " << j << ") n=" << n << " trans=" << trans << " beta=" << beta;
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
