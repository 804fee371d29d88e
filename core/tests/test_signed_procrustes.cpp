/*
 * Tests signed_procrustes, which pairs each target column with a source column and a sign, against
 * an exhaustive search over all signed permutations for small column counts. Random targets check
 * that the reported residual reaches the brute-force minimum. Planted targets are signed, shuffled
 * copies of source columns, and for them the planted permutation and signs must also come back.
 * Further cases fix the result on ties, on zero cross products and on NaN input, and check the
 * error kinds for shape mismatch, too many columns and non-finite input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "common/data.h"
#include "signed_procrustes.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::linalg::signed_procrustes;
using zarnet::linalg::SignedProcrustesError;

namespace {

using zarnet_test::gaussian_matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sum over all columns of the squared distance between target column i and sign[i] times source
// column perm[i]. Every test recomputes this itself instead of trusting the residual the function
// reports.
double residual_of(const MatrixXd& s, const MatrixXd& t, const std::vector<std::size_t>& perm,
                   const std::vector<int>& sign) {
  double r = 0.0;
  for (int i = 0; i < t.cols(); ++i)
    for (int j = 0; j < t.rows(); ++j) {
      const double d = sign[i] * s(j, static_cast<int>(perm[i])) - t(j, i);
      r += d * d;
    }
  return r;
}

// The least residual over every one of the 2^k * k! signed permutations.
double brute_force_min(const MatrixXd& s, const MatrixXd& t) {
  // perm starts sorted, so next_permutation visits all k! orders before it returns false. For k =
  // 5 that is 120 orders times 32 sign masks.
  const int k = static_cast<int>(t.cols());
  std::vector<std::size_t> perm(k);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  double best = std::numeric_limits<double>::infinity();
  do {
    for (int mask = 0; mask < (1 << k); ++mask) {
      std::vector<int> sign(k);
      // Bit i of mask selects a negative sign for column i, so the masks 0 .. 2^k - 1 cover every
      // sign vector exactly once.
      for (int i = 0; i < k; ++i) sign[i] = (mask >> i) & 1 ? -1 : 1;
      best = std::min(best, residual_of(s, t, perm, sign));
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

// Sorting a copy and requiring sorted[i] == i proves the entries are exactly 0..n-1, with no
// repeats and no gaps.
bool is_permutation_of_range(const std::vector<std::size_t>& perm) {
  std::vector<std::size_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != i) return false;
  return true;
}

}  // namespace

TEST(SignedProcrustes, MatchesBruteForceOnRandomAndPlantedTargets) {
  std::mt19937_64 g(2024);
  for (int k = 1; k <= 5; ++k) {
    for (int trial = 0; trial < 6; ++trial) {
      // p grows with k and with trial, so there are always at least k + 3 rows.
      const int p = 3 + k + trial;
      const MatrixXd s = gaussian_matrix(p, k, g);
      MatrixXd t;
      std::vector<std::size_t> planted(k);
      std::iota(planted.begin(), planted.end(), std::size_t{0});
      std::shuffle(planted.begin(), planted.end(), g);
      std::vector<int> planted_sign(k);
      for (int i = 0; i < k; ++i) planted_sign[i] = (g() & 1) ? -1 : 1;
      // Trials 0 and 1 use an unrelated random target. Trials 2 and 3 use an exact planted target,
      // and trials 4 and 5 use the planted target plus small noise. In the noisy trials the
      // planted answer is still expected to be returned.
      const bool planted_case = trial >= 2;
      if (!planted_case) {
        t = gaussian_matrix(p, k, g);
      } else {
        t.resize(p, k);
        for (int i = 0; i < k; ++i) t.col(i) = planted_sign[i] * s.col(static_cast<int>(planted[i]));
        if (trial >= 4) t += 0.05 * gaussian_matrix(p, k, g);  // noisy
      }
      const auto r = signed_procrustes(MatView::of(s), MatView::of(t), true);
      ASSERT_TRUE(r.has_value()) << "k=" << k;
      ASSERT_EQ(r->perm.size(), static_cast<std::size_t>(k));
      ASSERT_TRUE(is_permutation_of_range(r->perm));
      const double want = brute_force_min(s, t);
      const double got = residual_of(s, t, r->perm, r->sign);
      // The tolerance is relative to the minimum but never below 1e-12 absolute, because exact
      // planted targets have a residual near zero.
      EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, want)) << "k=" << k << " trial=" << trial;
      // The residual the function reports must agree with the one recomputed from its own perm and
      // sign.
      EXPECT_NEAR(r->residual, got, 1e-12 * std::max(1.0, got));
      if (planted_case) {
        EXPECT_EQ(r->perm, planted) << "k=" << k << " trial=" << trial;
        EXPECT_EQ(r->sign, planted_sign) << "k=" << k << " trial=" << trial;
      }
    }
  }
}

// Each case has several optimal or undefined answers. The expected permutation is always the
// identity, and a sign is negative only where that lowers the residual.
TEST(SignedProcrustes, TiesAndNaNKeepTheFirstPermutationAndPositiveSigns) {
  struct Case {
    const char* name;
    MatrixXd s, t;
    std::vector<std::size_t> perm;
    std::vector<int> sign;
  };
  MatrixXd dup_s(3, 2);
  dup_s << 1, 1, 2, 2, 3, 3;  // two equal source columns
  MatrixXd dup_t(3, 2);
  // Target column 1 is the negated copy of a source column equal to both source columns. Both
  // permutations therefore reach zero residual, and only the first, {0, 1}, is accepted.
  dup_t << 1, -1, 2, -2, 3, -3;
  MatrixXd orth_s(2, 2);
  orth_s << 1, 0, 0, 0;  // C = S'T is all zero
  MatrixXd orth_t(2, 2);
  orth_t << 0, 0, 1, 1;
  MatrixXd nan_s(3, 3);
  nan_s << 0, 0, 1, 0, 1, 0, kNaN, 0, 0;  // NaN lands in every sum over column 0
  MatrixXd nan_t = MatrixXd::Identity(3, 3);
  // Target column 0 now equals source column 2, so finite data would not give the identity. With
  // the NaN the expected answer is still the identity with positive signs.
  nan_t(2, 0) = 0.0;
  nan_t(0, 2) = 1.0;
  const std::vector<Case> cases = {
      {"duplicate columns", dup_s, dup_t, {0, 1}, {1, -1}},
      {"zero cross product", orth_s, orth_t, {0, 1}, {1, 1}},
      {"NaN entry", nan_s, nan_t, {0, 1, 2}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto r = signed_procrustes(MatView::of(c.s), MatView::of(c.t), false);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->perm, c.perm) << c.name;
    EXPECT_EQ(r->sign, c.sign) << c.name;
  }
}

// Each bad input comes back as an error value that the test inspects. The shape messages give rows
// x cols, source first.
TEST(SignedProcrustes, ErrorsNeverPanic) {
  std::mt19937_64 g(7);
  const MatrixXd a = gaussian_matrix(5, 3, g);
  const MatrixXd fewer_cols = gaussian_matrix(5, 2, g);
  const MatrixXd fewer_rows = gaussian_matrix(4, 3, g);
  const MatrixXd wide = gaussian_matrix(9, 8, g);
  MatrixXd with_nan = a;
  with_nan(1, 1) = kNaN;
  MatrixXd with_inf = a;
  with_inf(0, 2) = std::numeric_limits<double>::infinity();

  auto r = signed_procrustes(MatView::of(a), MatView::of(fewer_cols), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SignedProcrustesError::Kind::ShapeMismatch);
  EXPECT_EQ(r.error().description, "source is 5x3 but target is 5x2");
  r = signed_procrustes(MatView::of(fewer_rows), MatView::of(a), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "source is 4x3 but target is 5x3");

  // Eight columns is refused while seven succeeds below, so the limit lies between them.
  r = signed_procrustes(MatView::of(wide), MatView::of(wide), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SignedProcrustesError::Kind::TooManyColumns);

  // With the flag true, an infinite target entry is reported as NonFinite instead of being
  // aligned.
  r = signed_procrustes(MatView::of(a), MatView::of(with_inf), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SignedProcrustesError::Kind::NonFinite);
  // The scan off: NaN input aligns by the identity.
  r = signed_procrustes(MatView::of(with_nan), MatView::of(a), false);
  ASSERT_TRUE(r.has_value());
  // With the flag false, the NaN flows into the residual instead of producing an error.
  EXPECT_TRUE(std::isnan(r->residual));

  // Seven columns are still served.
  const MatrixXd seven = gaussian_matrix(10, 7, g);
  // Source and target are identical, so the identity with all signs positive has zero residual and
  // must be returned.
  r = signed_procrustes(MatView::of(seven), MatView::of(seven), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->perm, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r->sign, (std::vector<int>(7, 1)));
}
