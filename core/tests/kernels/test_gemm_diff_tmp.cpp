// Temporary: new packed product against the Eigen path, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "kernels/gemm.h"
#include "kernels/packed_avx2.h"

namespace zarnet::kernels::gemm::avx2_fma {
void eigen_gemm_old(const Product& p);
Index eigen_kc_old(Index k);
void gemm(const Product& p);
}  // namespace zarnet::kernels::gemm::avx2_fma

namespace zarnet::kernels::gemm {
namespace {

// Copies the 64 bits into a double unchanged, so an exact NaN bit pattern can be placed in the
// inputs; a value cast would convert the integer instead.
double nan_payload(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void fill(std::vector<double>& v, std::mt19937_64& g, double special_rate) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> r(0.0, 1.0);
  // With ONE_NAN set in the environment, all four NaN entries of the table use one bit pattern.
  const bool one_nan = std::getenv("ONE_NAN") != nullptr;
  const double specials[] = {nan_payload(0x7ff8000000000001ull), one_nan ? nan_payload(0x7ff8000000000001ull) : nan_payload(0xfff8000000000123ull),
                             one_nan ? nan_payload(0x7ff8000000000001ull) : std::numeric_limits<double>::quiet_NaN(), one_nan ? nan_payload(0x7ff8000000000001ull) : -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             0.0, -0.0, 1e308, -1e-310};
  for (auto& x : v) {
    // r(g) * 20 truncates to 0..19, so the exponent runs from -10 to 9; for example, r = 0.63
    // gives 12 - 10 = 2, scaling u(g) by 4.
    x = u(g) * std::exp2(static_cast<int>(r(g) * 20) - 10);
    // Each entry becomes one of the ten specials with probability special_rate; g() % 10 picks
    // which.
    if (r(g) < special_rate) x = specials[g() % 10];
  }
}

TEST(GemmDiffTmp, KBlockMatchesEigen) {
  if (!fast_kernels()) GTEST_SKIP();
  // Each k from 1 to 3000 must give the same block size as the old Eigen-derived one.
  for (Index k = 1; k <= 3000; ++k) ASSERT_EQ(avx2_fma::k_block(k), avx2_fma::eigen_kc_old(k)) << k;
}

TEST(GemmDiffTmp, NewMatchesOld) {
  if (!fast_kernels()) GTEST_SKIP();
  std::mt19937_64 g(42);
  int cases = 0;
  auto one = [&](Index m, Index n, Index k, bool ta, bool tb, double alpha, double beta, double rate) {
    // Each leading dimension gets 0 to 2 extra rows of padding, so strides wider than the stored
    // rows are exercised.
    const Index pa = g() % 3, pb = g() % 3, pc = g() % 3;
    // Stored shapes: a transposed A is held as k x m, and a transposed B as n x k.
    const Index ar = ta ? k : m, ac = ta ? m : k, br = tb ? n : k, bc = tb ? k : n;
    // The max with 1 keeps each leading dimension positive when a dimension is zero; for example,
    // m = 0 gives ldc = 1 + pc.
    const Index lda = std::max<Index>(1, ar) + pa, ldb = std::max<Index>(1, br) + pb, ldc = std::max<Index>(1, m) + pc;
    std::vector<double> a(static_cast<std::size_t>(lda * std::max<Index>(ac, 1))), b(static_cast<std::size_t>(ldb * std::max<Index>(bc, 1))),
        c(static_cast<std::size_t>(ldc * std::max<Index>(n, 1)));
    fill(a, g, rate);
    fill(b, g, rate);
    fill(c, g, rate);
    // Both paths start from the same C, padding included.
    std::vector<double> c1 = c, c2 = c;
    avx2_fma::gemm(Product{m, n, k, alpha, {a.data(), lda, ta}, {b.data(), ldb, tb}, beta, {c1.data(), ldc}});
    avx2_fma::eigen_gemm_old(Product{m, n, k, alpha, {a.data(), lda, ta}, {b.data(), ldb, tb}, beta, {c2.data(), ldc}});
    ++cases;
    // Every element of the buffer is compared, padding rows included, as raw bits, so NaN payloads
    // and the sign of zero must match too.
    for (std::size_t i = 0; i < c1.size(); ++i) {
      std::uint64_t x, y;
      std::memcpy(&x, &c1[i], 8);
      std::memcpy(&y, &c2[i], 8);
      ASSERT_EQ(x, y) << "m=" << m << " n=" << n << " k=" << k << " ta=" << ta << " tb=" << tb << " alpha=" << alpha
                      << " beta=" << beta << " rate=" << rate << " at " << i << " (" << c1[i] << " vs " << c2[i] << ")";
    }
  };
  const double alphas[] = {1.0, -1.0, 0.37, 0.0};
  const double betas[] = {0.0, 1.0, -2.5};
  std::uniform_int_distribution<int> dim(0, 300);
  for (int it = 0; it < 3000; ++it) {
    Index m = dim(g), n = dim(g), k = dim(g);
    // Every third case forces m below 20, and every fifth forces n below 13.
    if (it % 3 == 0) m = g() % 20;
    if (it % 5 == 0) n = g() % 13;
    const double rate = (it % 4 == 0) ? 0.0 : (it % 4 == 1 ? 0.001 : 0.02);
    one(m, n, k, g() & 1, g() & 1, alphas[g() % 4], betas[g() % 3], rate);
  }
  const Index bigs[][3] = {{500, 300, 1000}, {37, 2100, 700}, {300, 40, 2500}, {13, 4100, 260}, {1, 2000, 300},
                           {11, 2000, 300}, {200, 200, 497}, {150, 2030, 249}};
  for (const auto& s : bigs)
    for (int t = 0; t < 4; ++t) one(s[0], s[1], s[2], t & 1, t & 2, alphas[t], betas[t % 3], t == 3 ? 0.001 : 0.0);
  std::printf("cases %d\n", cases);
}

}  // namespace
}  // namespace zarnet::kernels::gemm
