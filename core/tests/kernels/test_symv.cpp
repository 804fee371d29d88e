// The AVX2 + FMA symmetric matrix-vector kernel against a scalar loop in its
// documented summation order (bit for bit), and the eigenvalues that use it
// in blocks: the same bits with and without a runner, for any number of
// workers and whoever claims the blocks, and close to a known spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/block_runner.h"
#include "kernels/gemm.h"
#include "reference.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARNET_TEST_AVX2 1
#include "kernels/symv.h"
#endif

namespace zarnet::kernels::gemm {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::same_bits;
using testing::values;

#ifdef ZARNET_TEST_AVX2

bool avx2_here() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The summation order of kernels/symv.h, one element at a time.
void symv_reference(Index n, const double* a, Index lda, const double* v, Index j0, Index j1, double* y, Index phase) {
  for (Index i = j0; i < n; ++i) y[i] = 0.0;
  const Index g = n >= 1448 ? 8 : 4;
  for (Index c = j0; c < j1; c += g) {
    const Index w = std::min<Index>(g, j1 - c);
    double s[8][4] = {};
    for (Index i = c + w; i < n; ++i) {
      const Index lane = (i + phase) % 4;
      for (Index k = 0; k < w; ++k) {
        const double aik = a[i + (c + k) * lda];
        y[i] = std::fma(aik, v[c + k], y[i]);
        s[k][lane] = std::fma(aik, v[i], s[k][lane]);
      }
    }
    for (Index k = 0; k < w; ++k) {
      const Index j = c + k;
      double t = (s[k][0] + s[k][1]) + (s[k][2] + s[k][3]);
      for (Index r = j + 1; r < c + w; ++r) {
        t = std::fma(a[r + j * lda], v[r], t);
        y[r] = std::fma(a[r + j * lda], v[j], y[r]);
      }
      y[j] = std::fma(a[j + j * lda], v[j], y[j]);
      y[j] = y[j] + t;
    }
  }
}

struct SymvCase {
  Index n, lda, j0, j1, phase;
};

// Whole triangles of every tail length (n mod 4, column count mod 4) and
// row phase, blocks starting and ending inside the matrix (not on a group
// boundary of the whole triangle), an empty block, one column, blocks whose
// rows below the diagonal square are fewer than a vector; both sides of the
// order where the groups widen to eight, with every last-group width of
// eights; and triangles of 2 MiB, 24 MiB and more, which the kernel sweeps
// with software prefetches (two distances).
const SymvCase kSymvCases[] = {
    {1, 1, 0, 1, 0},         {2, 3, 0, 2, 3},          {3, 3, 0, 3, 1},          {4, 4, 0, 4, 0},
    {5, 7, 0, 5, 2},         {6, 6, 0, 6, 3},          {7, 9, 0, 7, 1},          {8, 8, 0, 8, 2},
    {9, 9, 0, 9, 0},         {10, 12, 0, 10, 3},       {11, 11, 0, 11, 1},       {12, 12, 0, 12, 1},
    {15, 16, 0, 15, 0},      {16, 16, 0, 16, 2},       {17, 20, 0, 17, 3},       {64, 64, 0, 64, 0},
    {64, 64, 0, 64, 3},      {203, 211, 0, 203, 1},    {203, 203, 17, 150, 2},   {203, 205, 150, 203, 3},
    {203, 203, 40, 40, 0},   {203, 203, 201, 202, 1},  {203, 203, 17, 23, 3},    {130, 131, 125, 129, 2},
    {130, 131, 121, 129, 0}, {517, 520, 64, 130, 1},   {517, 520, 64, 71, 2},    {517, 520, 61, 517, 3},
    {800, 800, 3, 30, 2},    {1447, 1447, 1400, 1421, 1}, {1448, 1451, 1400, 1421, 2}, {1448, 1448, 1430, 1448, 3},
    {1500, 1500, 1480, 1495, 0}, {1500, 1500, 1460, 1474, 3}, {1800, 1804, 0, 13, 2}, {1800, 1804, 1690, 1717, 1},
    {1800, 1800, 1788, 1800, 0}, {2600, 2604, 0, 9, 3},   {2600, 2600, 2500, 2510, 2}, {2600, 2600, 2581, 2600, 1}};

// Bits equal to the scalar order; only the lower triangle of the block's
// columns is read (NaN elsewhere) and only y[j0..n) is written; and a
// partition's parts added in block order give A v to rounding.
TEST(Symv, BlockFollowsItsSummationOrder) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2 + FMA";
  for (const SymvCase& t : kSymvCases) {
    // Values only where the block reads (the large triangles stay cheap).
    const std::vector<double> lower =
        values(static_cast<std::size_t>((t.j1 - t.j0) * t.n), 7 + static_cast<unsigned>(t.n));
    std::vector<double> a(static_cast<std::size_t>(t.lda * t.n), kNaN);
    for (Index j = t.j0; j < t.j1; ++j)
      for (Index i = j; i < t.n; ++i)
        a[static_cast<std::size_t>(i + j * t.lda)] = lower[static_cast<std::size_t>(i + (j - t.j0) * t.n)];
    const std::vector<double> v = values(static_cast<std::size_t>(t.n), 99 + static_cast<unsigned>(t.j0), 0.5);
    std::vector<double> want(static_cast<std::size_t>(t.n), -7.0), got(static_cast<std::size_t>(t.n), -7.0);
    symv_reference(t.n, a.data(), t.lda, v.data(), t.j0, t.j1, want.data(), t.phase);
    avx2_fma::symv_lower_columns(
        avx2_fma::SymvColumns{t.n, a.data(), t.lda, v.data(), t.j0, t.j1, got.data(), t.phase});
    for (Index i = 0; i < t.n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      ASSERT_TRUE(same_bits(got[at], want[at]))
          << "n=" << t.n << " j0=" << t.j0 << " j1=" << t.j1 << " phase=" << t.phase << " row " << i;
      if (i < t.j0) {
        ASSERT_EQ(got[at], -7.0);
      }
    }
  }
  // Products that round to -0 keep the sign of the column's sum through the
  // rows before the first vector, the masked last rows and the diagonal
  // square, for narrow and full groups of four and of eight (13 rows below
  // the block's first column: vectors, and rows past them, for every phase).
  {
    struct Zeros {
      Index n, j0, j1;
    };
    for (const Zeros z : {Zeros{13, 0, 1}, Zeros{13, 0, 4}, Zeros{13, 0, 7}, Zeros{1460, 1447, 1448},
                          Zeros{1460, 1447, 1455}, Zeros{1460, 1447, 1460}})
      for (const Index phase : {0, 1, 2, 3}) {
        const Index n = z.n;
        const std::vector<double> a(static_cast<std::size_t>(n * n), -1e-200);
        const std::vector<double> v(static_cast<std::size_t>(n), 1e-200);
        std::vector<double> want(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
        symv_reference(n, a.data(), n, v.data(), z.j0, z.j1, want.data(), phase);
        avx2_fma::symv_lower_columns(avx2_fma::SymvColumns{n, a.data(), n, v.data(), z.j0, z.j1, got.data(), phase});
        for (Index i = z.j0; i < n; ++i) {
          const auto at = static_cast<std::size_t>(i);
          // (The last column of a block that ends at n has no rows below it:
          // its dot product is the empty +0, and -0 + +0 = +0.)
          if (i < n - 1 || z.j1 < n) {
            ASSERT_TRUE(std::signbit(want[at])) << "n=" << n << " j1=" << z.j1 << " phase=" << phase << " row " << i;
          }
          ASSERT_TRUE(same_bits(got[at], want[at]))
              << "n=" << n << " j1=" << z.j1 << " phase=" << phase << " row " << i;
        }
      }
  }
  // Three blocks of the lower triangle of a full matrix make A v.
  const Index n = 301;
  const std::vector<double> a = values(static_cast<std::size_t>(n * n), 5);
  const std::vector<double> v = values(static_cast<std::size_t>(n), 6);
  const Index cuts[] = {0, 37, 120, n};
  std::vector<double> y(static_cast<std::size_t>(n)), part(static_cast<std::size_t>(n));
  for (int b = 0; b < 3; ++b) {
    double* out = b == 0 ? y.data() : part.data();
    avx2_fma::symv_lower_columns(avx2_fma::SymvColumns{n, a.data(), n, v.data(), cuts[b], cuts[b + 1], out, 2});
    if (b > 0)
      for (Index i = cuts[b]; i < n; ++i) y[static_cast<std::size_t>(i)] += part[static_cast<std::size_t>(i)];
  }
  for (Index i = 0; i < n; ++i) {
    long double s = 0.0L, mag = 0.0L;
    for (Index j = 0; j < n; ++j) {
      const double aij = i >= j ? a[static_cast<std::size_t>(i + j * n)] : a[static_cast<std::size_t>(j + i * n)];
      s += static_cast<long double>(aij) * v[static_cast<std::size_t>(j)];
      mag += std::fabs(static_cast<long double>(aij) * v[static_cast<std::size_t>(j)]);
    }
    EXPECT_NEAR(y[static_cast<std::size_t>(i)], static_cast<double>(s), 1e-15 * static_cast<double>(mag) * n) << i;
  }
}

// Infinite and NaN entries of the triangle reach the rows and column sums
// they belong to, and no other: every row is NaN where the scalar order
// gives NaN, and otherwise has its bits (Inf included). A whole 37 x 37
// triangle and a block of it, over phases, alone (groups of four) and as the
// bottom right corner of an order 1450 (groups of eight); the entries sit in
// the rows before the first vector, in vectors, in the masked last rows and
// on and below the diagonal of a group's square.
TEST(Symv, NonFiniteEntriesFollowTheSummationOrder) {
  if (!avx2_here()) GTEST_SKIP() << "no AVX2 + FMA";
  struct Entry {
    Index i, j;
    double x;
  };
  const Entry entries[] = {{2, 1, kNaN},   {20, 3, kInf},   {36, 10, -kInf},
                           {14, 12, kInf}, {19, 19, kNaN}, {35, 27, kInf}};
  for (const Index b : {0, 1413}) {
    const Index n = b + 37, lda = n + 3;
    std::vector<double> a = values(static_cast<std::size_t>(lda * n), 21);
    for (const Entry& e : entries) a[static_cast<std::size_t>(b + e.i + (b + e.j) * lda)] = e.x;
    const std::vector<double> v = values(static_cast<std::size_t>(n), 22, 0.25);
    for (const Index j0 : {b, b + 9})
      for (const Index phase : {0, 1, 2, 3}) {
        const Index j1 = j0 == b ? n : b + 30;
        std::vector<double> want(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
        symv_reference(n, a.data(), lda, v.data(), j0, j1, want.data(), phase);
        avx2_fma::symv_lower_columns(avx2_fma::SymvColumns{n, a.data(), lda, v.data(), j0, j1, got.data(), phase});
        int nans = 0, infs = 0, finite = 0;
        for (Index i = j0; i < n; ++i) {
          const auto at = static_cast<std::size_t>(i);
          nans += std::isnan(want[at]) ? 1 : 0;
          infs += std::isinf(want[at]) ? 1 : 0;
          finite += std::isfinite(want[at]) ? 1 : 0;
          if (std::isnan(want[at])) {
            ASSERT_TRUE(std::isnan(got[at])) << "n=" << n << " j0=" << j0 << " phase=" << phase << " row " << i;
          } else {
            ASSERT_TRUE(same_bits(got[at], want[at]))
                << "n=" << n << " j0=" << j0 << " phase=" << phase << " row " << i;
          }
        }
        ASSERT_GT(nans, 0);
        ASSERT_GT(infs, 0);
        ASSERT_GT(finite, 0);
      }
  }
}

#endif  // ZARNET_TEST_AVX2

using zarnet_test::BlockRunner;

// Q diag(d) Q' with Q a product of Householder reflections (lower triangle
// only, NaN above it).
std::vector<double> with_spectrum(const std::vector<double>& d, unsigned seed) {
  const auto n = static_cast<Index>(d.size());
  std::vector<double> s(static_cast<std::size_t>(n * n), 0.0);
  for (Index i = 0; i < n; ++i) s[static_cast<std::size_t>(i + i * n)] = d[static_cast<std::size_t>(i)];
  std::vector<double> y(static_cast<std::size_t>(n));
  for (int h = 0; h < 3; ++h) {
    std::vector<double> u = values(static_cast<std::size_t>(n), seed + static_cast<unsigned>(h));
    double nn = 0.0;
    for (double x : u) nn += x * x;
    for (double& x : u) x /= std::sqrt(nn);
    // S <- H S H, H = I - 2 u u': S - 2 u (S u)' - 2 (S u) u' + 4 (u' S u) u u'.
    double usu = 0.0;
    for (Index i = 0; i < n; ++i) {
      double t = 0.0;
      for (Index j = 0; j < n; ++j) t += s[static_cast<std::size_t>(i + j * n)] * u[static_cast<std::size_t>(j)];
      y[static_cast<std::size_t>(i)] = t;
      usu += u[static_cast<std::size_t>(i)] * t;
    }
    for (Index j = 0; j < n; ++j)
      for (Index i = 0; i < n; ++i) {
        const auto ui = u[static_cast<std::size_t>(i)], uj = u[static_cast<std::size_t>(j)];
        const auto yi = y[static_cast<std::size_t>(i)], yj = y[static_cast<std::size_t>(j)];
        s[static_cast<std::size_t>(i + j * n)] += -2.0 * ui * yj - 2.0 * yi * uj + 4.0 * usu * ui * uj;
      }
  }
  for (Index j = 0; j < n; ++j)
    for (Index i = 0; i < j; ++i) s[static_cast<std::size_t>(i + j * n)] = kNaN;
  return s;
}

// Orders around the panel threshold (129: one panel step, whose only posted
// run has two blocks), with several panels, odd and not multiples of 4 or 32
// (partial vectors at the ends of every row piece and column block), from
// trailing matrices cut in one block to ones cut in eight; spectra spread,
// clustered (many equal values) and graded (magnitudes over 12 decades).
// Every runner gives the bits of the calling thread alone, and the values are
// those of the spectrum to n eps ||A||. Under the AVX2 + FMA set the blocks
// claimed over all bodies are those the calling thread alone claims (each
// block once); one worker runs the driver's body first, so its helpers find
// the reduction over and claim nothing; with two or more, some call must have
// a helper claim blocks (else the bits would match trivially). A busy machine
// may keep the helpers off their cores for a whole reduction, so each worker
// count gets several calls, bits compared on every one.
TEST(SymEigenvalues, RunnerKeepsTheBitsAndTheSpectrum) {
  struct Case {
    Index n;
    int kind;  // 0 spread, 1 clustered, 2 graded
  };
  const Case cases[] = {{129, 0}, {131, 2}, {161, 1}, {203, 0}, {258, 1}, {300, 2},
                        {389, 0}, {517, 2}, {700, 0}, {700, 1}, {733, 2}, {900, 2}};
  // Calls are made until a helper claims a block, for this long at most: at
  // order 129 the one posted run is two blocks of well under a microsecond,
  // and on a machine busy with other processes the two threads may share one
  // core for many calls in a row.
  constexpr std::chrono::seconds kPatience{30};
  const bool fast = fast_kernels();
  for (const Case& c : cases) {
    std::vector<double> d(static_cast<std::size_t>(c.n));
    for (Index i = 0; i < c.n; ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(c.n);
      d[static_cast<std::size_t>(i)] = c.kind == 0 ? 10.0 * x - 3.0
                                       : c.kind == 1 ? static_cast<double>(i % 3) - 1.0 + 1e-9 * x
                                                     : std::pow(10.0, -12.0 * x);
    }
    const std::vector<double> s = with_spectrum(d, 11 + static_cast<unsigned>(c.n));
    std::vector<double> serial(static_cast<std::size_t>(c.n));
    const std::uint64_t before = blocks_claimed_on_this_thread();
    ASSERT_TRUE(sym_eigenvalues(c.n, s.data(), c.n, serial.data()));
    const std::uint64_t posted = blocks_claimed_on_this_thread() - before;
    if (fast) {
      ASSERT_GT(posted, 0u) << "n=" << c.n;
    } else {
      ASSERT_EQ(posted, 0u) << "n=" << c.n;
    }
    for (const int workers : {1, 2, 8}) {
      std::uint64_t helped = 0;
      int call = 0;
      const auto give_up = std::chrono::steady_clock::now() + kPatience;
      do {
        ++call;
        BlockRunner runner(workers);
        std::vector<double> got(static_cast<std::size_t>(c.n));
        ASSERT_TRUE(sym_eigenvalues(c.n, s.data(), c.n, got.data(), runner.blocks()));
        ASSERT_TRUE(same_bits(got, serial)) << "n=" << c.n << " workers=" << workers << " call " << call;
        if (!fast) break;
        ASSERT_EQ(runner.calls(), 1);
        ASSERT_EQ(runner.claimed_total(), posted) << "n=" << c.n << " workers=" << workers << " call " << call;
        helped = runner.claimed_by_helpers();
      } while (workers >= 2 && helped == 0 && std::chrono::steady_clock::now() < give_up);
      if (fast && workers == 1) {
        EXPECT_EQ(helped, 0u) << "n=" << c.n;
      }
      if (fast && workers >= 2) {
        ASSERT_GT(helped, 0u) << "n=" << c.n << " workers=" << workers << ": no helper claimed a block in " << call
                              << " calls";
      }
    }
    std::sort(d.begin(), d.end());
    double norm = 0.0;
    for (double x : d) norm = std::max(norm, std::fabs(x));
    const double tol = 4.0 * static_cast<double>(c.n) * 2.2e-16 * norm;
    for (Index i = 0; i < c.n; ++i)
      ASSERT_NEAR(serial[static_cast<std::size_t>(i)], d[static_cast<std::size_t>(i)], tol)
          << "n=" << c.n << " i=" << i;
  }
}

// A runner that starts the helpers before the reduction's driver, one after
// another on one thread: each helper gives up waiting for a driver that has
// not begun (instead of spinning for ever) without claiming a block, and the
// driver then claims every block itself, with the bits of a call without a
// runner.
TEST(SymEigenvalues, HelpersBeforeTheDriverLeave) {
  // Body b's claims at claimed[b].
  struct Backwards {
    std::vector<std::uint64_t> claimed;
    static void run(void* ctx, Index count, void* body_ctx, void (*body)(void*, Index)) {
      auto& self = *static_cast<Backwards*>(ctx);
      self.claimed.assign(static_cast<std::size_t>(count), 0);
      for (Index b = count; b-- > 0;) {
        const std::uint64_t c0 = blocks_claimed_on_this_thread();
        body(body_ctx, b);
        self.claimed[static_cast<std::size_t>(b)] = blocks_claimed_on_this_thread() - c0;
      }
    }
  };
  const Index n = 333;
  std::vector<double> d(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = std::sin(static_cast<double>(i));
  const std::vector<double> s = with_spectrum(d, 5);
  std::vector<double> serial(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
  const std::uint64_t c0 = blocks_claimed_on_this_thread();
  ASSERT_TRUE(sym_eigenvalues(n, s.data(), n, serial.data()));
  const std::uint64_t posted = blocks_claimed_on_this_thread() - c0;
  Backwards runner;
  ASSERT_TRUE(sym_eigenvalues(n, s.data(), n, got.data(), Blocks{&runner, &Backwards::run}));
  EXPECT_TRUE(same_bits(got, serial));
  if (!fast_kernels()) return;
  ASSERT_EQ(runner.claimed.size(), 8u);
  EXPECT_GT(posted, 0u);
  EXPECT_EQ(runner.claimed[0], posted);
  for (std::size_t b = 1; b < runner.claimed.size(); ++b) EXPECT_EQ(runner.claimed[b], 0u) << "body " << b;
}

}  // namespace
}  // namespace zarnet::kernels::gemm
