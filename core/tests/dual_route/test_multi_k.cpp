// Batched kernel PLS1 in sample space: certified columns agree with the
// feature-space NIPALS fit, uncertifiable ones come back Failed, and no
// column's result depends on another column or on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/scoped_env.h"
#include "common/bits.h"
#include "common/data.h"
#include "dual_route/multi_k.h"
#include "fit.h"
#include "resample.h"
#include "rng.h"
#include "signal_test/split_refit.h"
#include "splits.h"
#include "standardize.h"

using namespace zarnet;
using namespace zarnet::dual_route::multi_k;
using linalg::Par;

namespace {

using zarnet_test::same_bits;

// Used to poison single cells or whole columns.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two outcomes match only if kind, components used and every bit of alpha agree.
bool same_outcome(const NspaceOutcome& a, const NspaceOutcome& b) {
  return a.kind == b.kind && a.k_used == b.k_used && same_bits(a.alpha, b.alpha);
}

// Correlated Gaussian features.
MatrixXd gaussian_x(int n, int p, std::mt19937_64& gen) {
  // The correlation between features comes from chained_gaussian's chain option.
  return zarnet_test::chained_gaussian(n, p, gen, {.chain = 0.3});
}

MatrixXd standardized(const MatrixXd& x) {
  return linalg::standardize_columns(MatView::of(x), std::nullopt, std::nullopt, std::nullopt).values;
}

VectorXd std_col(const VectorXd& y) { return linalg::standardize1_weighted(as_view(y), std::nullopt).values; }

// m response columns on x: signal columns, their permutations and noise, each
// standardized.
MatrixXd responses(const MatrixXd& xs, int m, std::mt19937_64& gen) {
  // The base signal draws on the first, middle and last features plus noise of scale 0.8.
  std::normal_distribution<double> nd;
  const int n = static_cast<int>(xs.rows()), p = static_cast<int>(xs.cols());
  VectorXd base(n);
  for (int i = 0; i < n; ++i) base[i] = xs(i, 0) - 0.7 * xs(i, p / 2) + 0.5 * xs(i, p - 1) + 0.8 * nd(gen);
  MatrixXd y(n, m);
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  // Column 0 is the base signal, and every nonzero multiple of 3 is fresh noise. The rest are
  // permutations of the base; perm is never reset, so each shuffle builds on the last one.
  for (int j = 0; j < m; ++j) {
    VectorXd c(n);
    if (j == 0) {
      c = base;
    } else if (j % 3 == 0) {
      for (int i = 0; i < n; ++i) c[i] = nd(gen);
    } else {
      std::shuffle(perm.begin(), perm.end(), gen);
      for (int i = 0; i < n; ++i) c[i] = base[perm[i]];
    }
    // Each column is standardized over all n rows, so the split still needs its own training-half
    // standardization.
    y.col(j) = std_col(c);
  }
  return y;
}

double inf_norm(const VectorXd& v) { return v.cwiseAbs().maxCoeff(); }

}  // namespace

// The main agreement, on random splits of Gaussian data: every certified
// column's beta = X_tr' alpha is the feature-space NIPALS fit of the same
// standardized training block, and every reported test-half correlation is
// the primal refit's.
TEST(NspaceKernel, FittedColumnsAgreeWithPrimalRefit) {
  struct Case {
    int n, p, k;
  };
  // Cases range from n < p with p = 3000 to n > p (200 x 300), with k from 1 to 3.
  const Case cases[] = {{60, 100, 1}, {60, 3000, 3}, {120, 500, 2}, {150, 1200, 3}, {200, 300, 2}, {200, 2000, 1}};
  std::mt19937_64 gen(20261212);
  for (const Case& cs : cases) {
    SCOPED_TRACE("n=" + std::to_string(cs.n) + " p=" + std::to_string(cs.p) + " k=" + std::to_string(cs.k));
    const auto k = static_cast<std::uint64_t>(cs.k);
    const MatrixXd x = gaussian_x(cs.n, cs.p, gen);
    const MatrixXd y = responses(standardized(x), 32, gen);  // raw responses for the split
    rng::Rng r = rng::child_rng(gen());
    // Half the rows, rounded down, go to training.
    const signal_test::SplitIdx split = resample::one_split(static_cast<std::size_t>(cs.n), static_cast<std::size_t>(cs.n / 2), r);
    const splits::PreparedSplit ps = splits::prepare_split(MatView::of(x), split, std::nullopt);
    const NspaceSplit ns(ps, Par::Parallel);
    // The Gram's Frobenius norm must be the prepared split's training norm bit for bit, since both
    // rounding bounds use it.
    EXPECT_EQ(ns.gram.frob, ps.x_train_fro);

    // beta against the primal fit of each standardized training response.
    const std::size_t n_train = split.train.size();
    MatrixXd yt(static_cast<Eigen::Index>(n_train), 32);
    // The training rows of each raw column are standardized on their own, because the kernel and
    // the primal fit both take the standardized training response.
    for (int j = 0; j < 32; ++j) {
      VectorXd c(static_cast<Eigen::Index>(n_train));
      for (std::size_t i = 0; i < n_train; ++i) c[static_cast<Eigen::Index>(i)] = y(static_cast<Eigen::Index>(split.train[i]), j);
      yt.col(j) = std_col(c);
    }
    const auto out = nspace_kernel_cols(ns.gram, MatView::of(yt), k);
    ASSERT_EQ(out.size(), 32u);
    int fitted = 0;
    for (int j = 0; j < 32; ++j) {
      if (!out[j].is_fitted()) continue;
      ++fitted;
      EXPECT_EQ(out[j].k_used, k);
      // Maps the sample-space coefficients back to feature space as beta = X_tr' alpha.
      const VectorXd beta = ps.x_train.transpose() * out[j].alpha;
      const VectorXd tj = yt.col(j);
      const fit::PreparedFit pf =
          fit::pls1_fit_prepared_fro(MatView::of(ps.x_train), as_view(tj), k, std::nullopt, ps.x_train_fro, true);
      ASSERT_EQ(pf.k_used, k);
      // The tolerance is relative to the largest primal coefficient.
      EXPECT_LE(inf_norm(beta - pf.coef), 1e-10 * inf_norm(pf.coef)) << "column " << j;
    }
    EXPECT_EQ(fitted, 32);  // Gaussian data: every column certifies

    // Test-half correlations against the refit.
    auto value = [&](std::size_t j, std::size_t i) {
      return y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    };
    const auto rs = split_columns_r_nspace(split, ns, 32, value, k);
    ASSERT_EQ(rs.size(), 32u);
    int present = 0;
    for (int j = 0; j < 32; ++j) {
      if (!rs[j]) continue;
      ++present;
      auto col = [&](std::size_t i) { return value(static_cast<std::size_t>(j), i); };
      // The primal refit's test-half correlation for the same column and k.
      const double ref = signal_test::split_column_r(ps, split, col, k, std::nullopt);
      EXPECT_NEAR(*rs[j], ref, 1e-10) << "column " << j;
    }
    EXPECT_EQ(present, 32);
  }
}

// The outcome kind for each kind of column and k: a zero column is ZeroResponse for any k, even 0
// and n, while a signal column is Fitted only for 0 < k < n.
TEST(NspaceKernel, OutcomeTable) {
  std::mt19937_64 gen(7);
  const int n = 12;
  const MatrixXd xs = standardized(gaussian_x(n, 40, gen));
  const NspaceGram g(MatView::of(xs), Par::Sequential);
  VectorXd signal = std_col(xs.col(0) + 0.5 * xs.col(5));
  VectorXd zero = VectorXd::Zero(n);
  VectorXd nan_only = VectorXd::Zero(n);
  // One NaN among zeros must give Failed, not ZeroResponse.
  nan_only[3] = kNaN;
  using K = NspaceOutcome::Kind;
  struct Case {
    const char* what;
    VectorXd y;
    std::uint64_t k;
    K expect;
  };
  const Case cases[] = {
      {"zero column", zero, 2, K::ZeroResponse},
      {"zero column, k = 0", zero, 0, K::ZeroResponse},
      {"zero column, k = n", zero, n, K::ZeroResponse},
      {"NaN-only column", nan_only, 2, K::Failed},
      {"k = 0", signal, 0, K::Failed},
      {"k = n", signal, n, K::Failed},
      {"k > n", signal, n + 3, K::Failed},
      {"k = 2", signal, 2, K::Fitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = nspace_kernel_cols(g, linalg::col_view(as_view(c.y)), c.k);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, c.expect);
    // Only a fitted outcome carries n finite alpha entries; all other outcomes carry an empty
    // alpha.
    if (c.expect == K::Fitted) {
      EXPECT_EQ(out[0].alpha.size(), n);
      EXPECT_TRUE(all_finite(out[0].alpha));
    } else {
      EXPECT_EQ(out[0].alpha.size(), 0);
    }
  }

  // Wrong row count: every column Failed, zero columns included.
  MatrixXd y_short(n - 1, 3);
  y_short.setZero();
  y_short.col(1).setOnes();
  const auto bad = nspace_kernel_cols(g, MatView::of(y_short), 2);
  ASSERT_EQ(bad.size(), 3u);
  for (const auto& o : bad) EXPECT_TRUE(o.is_failed());

  // No columns.
  const MatrixXd none(n, 0);
  EXPECT_TRUE(nspace_kernel_cols(g, MatView::of(none), 2).empty());
}

// A response explained exactly by one component leaves a zero residual, and
// the second component cannot be certified.
TEST(NspaceKernel, ResponseInSpanOfFewerComponentsFails) {
  std::mt19937_64 gen(11);
  const int n = 10, p = 4;
  // The first p columns of the Householder Q of an n x p matrix, giving p orthonormal columns of
  // length n.
  const MatrixXd q = gaussian_x(n, p, gen).householderQr().householderQ() * MatrixXd::Identity(n, p);
  MatrixXd x = q;
  // With scales 1 to 4, K = X X' has nonzero eigenvalues 1, 4, 9 and 16.
  for (int j = 0; j < p; ++j) x.col(j) *= 1.0 + j;  // orthogonal columns, distinct norms
  const NspaceGram g(MatView::of(x), Par::Sequential);
  // K y = 9 y, so y and K y span one direction. One component fits y exactly, and the second meets
  // a zero residual.
  const VectorXd y = x.col(2);  // an eigenvector of K = X X'
  EXPECT_TRUE(nspace_kernel_cols(g, linalg::col_view(as_view(y)), 1)[0].is_fitted());
  EXPECT_TRUE(nspace_kernel_cols(g, linalg::col_view(as_view(y)), 2)[0].is_failed());
}

TEST(NspaceKernel, ColumnOutcomeIndependentOfOtherColumns) {
  std::mt19937_64 gen(3);
  const MatrixXd xs = standardized(gaussian_x(40, 200, gen));
  const MatrixXd y = responses(xs, 8, gen);
  const NspaceGram g(MatView::of(xs), Par::Sequential);
  const auto ref = nspace_kernel_cols(g, MatView::of(y), 2);
  // Drawn after y from the same generator, so these columns differ from y.
  MatrixXd other = responses(xs, 8, gen);
  for (int variant = 0; variant < 3; ++variant) {
    // Odd columns are replaced by zeros, NaN or other data, and even columns must keep their exact
    // outcome.
    MatrixXd mixed = y;
    for (int j = 1; j < 8; j += 2) {
      if (variant == 0) mixed.col(j).setZero();
      if (variant == 1) mixed.col(j).setConstant(kNaN);
      if (variant == 2) mixed.col(j) = other.col(j);
    }
    const auto out = nspace_kernel_cols(g, MatView::of(mixed), 2);
    for (int j = 0; j < 8; j += 2) EXPECT_TRUE(same_outcome(out[j], ref[j])) << "variant " << variant << " col " << j;
    for (int j = 1; j < 8; j += 2) {
      if (variant == 0) {
        EXPECT_TRUE(out[j].is_zero());
      } else if (variant == 1) {
        EXPECT_TRUE(out[j].is_failed());
      }
    }
  }
}

TEST(NspaceGramBound, EdgeValuesAndEigenvalueBracket) {
  // Zero Gram: frob^2 = 0.
  const MatrixXd z = MatrixXd::Zero(5, 5);
  // With a zero Gram and frob 0, the bound is 0.
  EXPECT_EQ(gram_norm_bound(MatView::of(z), 0.0), 0.0);
  // n = 1: min(2 K00, frob^2).
  MatrixXd one(1, 1);
  one(0, 0) = 3.0;
  // The bound is min(2 * 3, sqrt(3)^2), so about 3. With frob 10, the bound is min(6, 100) = 6.
  EXPECT_EQ(gram_norm_bound(MatView::of(one), std::sqrt(3.0)), std::min(6.0, std::sqrt(3.0) * std::sqrt(3.0)));
  EXPECT_EQ(gram_norm_bound(MatView::of(one), 10.0), 6.0);
  // 0 x 0 supplied Gram.
  const MatrixXd empty(0, 0);
  // An empty Gram keeps the supplied p = 7 and zero norms.
  const NspaceGram e = NspaceGram::from_gram(MatView::of(empty), 7);
  EXPECT_EQ(e.frob, 0.0);
  EXPECT_EQ(e.norm_bound, 0.0);
  EXPECT_EQ(e.p, 7u);
  EXPECT_EQ(e.gram.rows(), 0);

  // Random Wishart Grams: lambda_max <= bound <= frob^2.
  std::mt19937_64 gen(5);
  for (int rep = 0; rep < 20; ++rep) {
    // n runs from 3 to 79 and p from 2 to 61, so the test covers both n < p and n > p.
    const int n = 3 + rep * 4, p = 2 + (rep * 7) % 60;
    const MatrixXd x = gaussian_x(n, p, gen);
    const NspaceGram g(MatView::of(x), Par::Sequential);
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(g.gram);
    const double lmax = es.eigenvalues().maxCoeff();
    EXPECT_LE(g.norm_bound, g.frob * g.frob);
    // The slack of 1e-12 absorbs the eigensolver's rounding.
    EXPECT_GE(g.norm_bound, lmax * (1.0 - 1e-12)) << "n=" << n << " p=" << p;
  }
}

TEST(NspaceGramBuild, FromGramCopiesAndTakesTrace) {
  std::mt19937_64 gen(9);
  const MatrixXd x = gaussian_x(6, 9, gen);
  const NspaceGram g(MatView::of(x), Par::Sequential);
  // A wider G: only the leading n x n block is used.
  MatrixXd wide(6, 8);
  // The extra columns set to 99 must be ignored.
  wide.setConstant(99.0);
  wide.leftCols(6) = g.gram;
  const NspaceGram h = NspaceGram::from_gram(MatView::of(wide), 9);
  EXPECT_TRUE(same_bits(h.gram, g.gram));
  double tr = 0.0;
  for (int i = 0; i < 6; ++i) tr += g.gram(i, i);
  // ||X||_F^2 = trace(X X'), so from_gram takes frob as the square root of the trace. This needs
  // only the Gram's diagonal.
  EXPECT_EQ(h.frob, std::sqrt(tr));
  EXPECT_EQ(h.norm_bound, gram_norm_bound(MatView::of(h.gram), h.frob));
  // The trace sums different products than the norm of X does, so frob matches only to rounding,
  // not bit for bit.
  EXPECT_NEAR(h.frob, g.frob, 1e-12 * g.frob);
  // Kernel results from the supplied Gram agree with those from X.
  const VectorXd y = std_col(x.col(1) + x.col(4));
  const auto a = nspace_kernel_cols(g, linalg::col_view(as_view(y)), 2);
  const auto b = nspace_kernel_cols(h, linalg::col_view(as_view(y)), 2);
  ASSERT_TRUE(a[0].is_fitted() && b[0].is_fitted());
  EXPECT_LE((a[0].alpha - b[0].alpha).norm(), 1e-10 * a[0].alpha.norm());

  // A Gram with fewer columns than rows is a caller fault and panics.
  const MatrixXd tall(4, 3);
  EXPECT_THROW(NspaceGram::from_gram(MatView::of(tall), 3), Panic);
}

// gram(i, j) = x_tr,i . x_tr,j and cross(i, j) = x_te,i . x_tr,j.
TEST(NspaceSplitBuild, Orientation) {
  std::mt19937_64 gen(13);
  const MatrixXd xtr = gaussian_x(5, 7, gen), xte = gaussian_x(3, 7, gen);
  splits::PreparedSplit ps;
  ps.x_train = xtr;
  ps.x_test = xte;
  ps.x_train_fro = linalg::fro_norm(MatView::of(xtr));
  const NspaceSplit s(ps, Par::Sequential);
  // Reference dot products accumulated in long double.
  auto ldot = [](const MatrixXd& a, int i, const MatrixXd& b, int j) {
    long double acc = 0.0L;
    for (int c = 0; c < a.cols(); ++c) acc += static_cast<long double>(a(i, c)) * b(j, c);
    return static_cast<double>(acc);
  };
  MatrixXd g(5, 5), c(3, 5);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) g(i, j) = ldot(xtr, i, xtr, j);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) c(i, j) = ldot(xte, i, xtr, j);
  ASSERT_EQ(s.gram.gram.rows(), 5);
  ASSERT_EQ(s.cross.rows(), 3);
  ASSERT_EQ(s.cross.cols(), 5);
  EXPECT_LE((s.gram.gram - g).norm(), 1e-12 * g.norm());
  EXPECT_LE((s.cross - c).norm(), 1e-12 * c.norm());
  // p comes from the training block's column count.
  EXPECT_EQ(s.gram.p, 7u);
  // frob is the split's x_train_fro bit for bit, not a new sum.
  EXPECT_EQ(s.gram.frob, linalg::fro_norm(MatView::of(xtr)));

  // A test block with 6 columns against 7 training columns panics.
  ps.x_test = MatrixXd::Zero(3, 6);
  EXPECT_THROW(NspaceSplit(ps, Par::Sequential), Panic);
}

TEST(NspacePermRow, IdentityShuffledZeroAndFailed) {
  std::mt19937_64 gen(17);
  const int n = 50, p = 300;
  const MatrixXd xs = standardized(gaussian_x(n, p, gen));
  const NspaceGram g(MatView::of(xs), Par::Sequential);
  const VectorXd y = responses(xs, 1, gen).col(0);
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});

  // Identity: the kernel's own bits, then X'alpha.
  std::vector<double> beta(p, -1.0);
  ASSERT_TRUE(nspace_perm_row(g, MatView::of(xs), as_view(y), perm, 2, beta));
  const auto ref = nspace_kernel_cols(g, linalg::col_view(as_view(y)), 2);
  ASSERT_TRUE(ref[0].is_fitted());
  const VectorXd beta_ref = linalg::mat_t_vec(MatView::of(xs), as_view(ref[0].alpha), Par::Sequential);
  // With the identity permutation, beta must be the kernel's alpha mapped through mat_t_vec, bit
  // for bit.
  EXPECT_EQ(std::memcmp(beta.data(), beta_ref.data(), sizeof(double) * p), 0);

  // Shuffled: the primal fit of the permuted response.
  std::shuffle(perm.begin(), perm.end(), gen);
  ASSERT_TRUE(nspace_perm_row(g, MatView::of(xs), as_view(y), perm, 2, beta));
  VectorXd yp(n);
  // The permuted response is gathered as yp[i] = y[perm[i]], the same order nspace_perm_row
  // applies.
  for (int i = 0; i < n; ++i) yp[i] = y[static_cast<Eigen::Index>(perm[i])];
  const fit::PreparedFit pf = fit::pls1_fit_prepared_fro(MatView::of(xs), as_view(yp), 2, std::nullopt, g.frob, true);
  const VectorXd b = Eigen::Map<const VectorXd>(beta.data(), p);
  EXPECT_LE(inf_norm(b - pf.coef), 1e-10 * inf_norm(pf.coef));

  // A longer perm and y are fine; a zero response gives zeros.
  const VectorXd zero_y = VectorXd::Zero(n + 5);
  std::vector<std::size_t> long_perm(n + 5);
  std::iota(long_perm.begin(), long_perm.end(), std::size_t{0});
  // The zero response has 5 extra entries and the permutation 5 extra indices. The call succeeds
  // and writes p zeros.
  ASSERT_TRUE(nspace_perm_row(g, MatView::of(xs), as_view(zero_y), long_perm, 2, beta));
  EXPECT_TRUE(std::all_of(beta.begin(), beta.end(), [](double v) { return v == 0.0; }));

  // Failed (k >= n): false and beta untouched.
  std::vector<double> keep(p, 4.5);
  // k = n fails, so the call returns false and leaves beta as it was.
  EXPECT_FALSE(nspace_perm_row(g, MatView::of(xs), as_view(y), perm, n, keep));
  EXPECT_TRUE(std::all_of(keep.begin(), keep.end(), [](double v) { return v == 4.5; }));

  // Caller invariants.
  std::vector<std::size_t> short_perm(n - 1, 0);
  // A permutation shorter than n panics, and so do an index equal to n and a beta shorter than p.
  EXPECT_THROW(nspace_perm_row(g, MatView::of(xs), as_view(y), short_perm, 2, beta), Panic);
  std::vector<std::size_t> far = perm;
  far[3] = n;
  EXPECT_THROW(nspace_perm_row(g, MatView::of(xs), as_view(y), far, 2, beta), Panic);
  std::vector<double> short_beta(p - 1);
  EXPECT_THROW(nspace_perm_row(g, MatView::of(xs), as_view(y), perm, 2, short_beta), Panic);
}

namespace {

// The first n_train rows train and the rest test, so row indices map straight to halves.
signal_test::SplitIdx first_half(std::size_t n, std::size_t n_train) {
  signal_test::SplitIdx s;
  for (std::size_t i = 0; i < n; ++i) (i < n_train ? s.train : s.test).push_back(i);
  return s;
}

}  // namespace

TEST(SplitColumnsNspace, DegenerateTestHalvesAndPending) {
  std::mt19937_64 gen(23);
  const std::size_t n = 30;
  const MatrixXd x = gaussian_x(static_cast<int>(n), 80, gen);
  const signal_test::SplitIdx s = first_half(n, 15);
  const splits::PreparedSplit ps = splits::prepare_split(MatView::of(x), s, std::nullopt);
  const NspaceSplit ns(ps, Par::Sequential);

  std::normal_distribution<double> nd;
  VectorXd signal(n);
  for (std::size_t i = 0; i < n; ++i) signal[i] = x(i, 0) + 0.3 * nd(gen);
  // Columns: 0 signal, 1 constant test half, 2 integer-constant training half
  // (exact mean, standardized to zeros), 3 NaN in a training row, 4 NaN in a
  // test row.
  MatrixXd y(n, 5);
  for (int j = 0; j < 5; ++j) y.col(j) = signal;
  // Rows 15 and up are the test half: a constant test half gives r = 0.
  for (std::size_t i = 15; i < n; ++i) y(i, 1) = 2.5;
  // 3.0 has an exact mean, so the training half standardizes to zeros and the column is a zero
  // response with r = 0.
  for (std::size_t i = 0; i < 15; ++i) y(i, 2) = 3.0;
  // NaN in training row 4 gives no value. NaN in test row 20 below gives a NaN correlation
  // instead.
  y(4, 3) = kNaN;
  y(20, 4) = kNaN;
  auto value = [&](std::size_t j, std::size_t i) { return y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)); };
  const auto r = split_columns_r_nspace(s, ns, 5, value, 2);
  ASSERT_EQ(r.size(), 5u);
  ASSERT_TRUE(r[0].has_value());
  EXPECT_GT(*r[0], 0.0);
  EXPECT_LE(*r[0], 1.0);
  EXPECT_EQ(r[1], std::optional<double>(0.0));
  EXPECT_EQ(r[2], std::optional<double>(0.0));
  EXPECT_FALSE(r[3].has_value());
  ASSERT_TRUE(r[4].has_value());
  EXPECT_TRUE(std::isnan(*r[4]));

  // The same column against predictions read back as test values: r = 1
  // after rounding stays in [-1, 1]; the negated response gives -1.
  const auto fit1 = split_columns_r_nspace(s, ns, 1, value, 2);
  // Kernel predictions for the test half of column 0, from its standardized training half with k =
  // 2.
  auto kern = detail::split_kernel(ns, [&] {
    MatrixXd yt(15, 1);
    VectorXd tr(15);
    for (int i = 0; i < 15; ++i) tr[i] = y(i, 0);
    yt.col(0) = std_col(tr);
    return yt;
  }(), 2);
  ASSERT_TRUE(kern.outcomes[0].is_fitted());
  const VectorXd pred = kern.pred.col(0);
  // Scaling by 1024 is exact, so the correlation is 1 up to rounding and must not exceed it.
  // Negation gives -1.
  VectorXd scaled = pred * 1024.0, neg = -pred;
  const auto plus = detail::nspace_test_r(as_view(scaled), as_view(pred));
  const auto minus = detail::nspace_test_r(as_view(neg), as_view(pred));
  ASSERT_TRUE(plus && minus);
  EXPECT_LE(*plus, 1.0);
  EXPECT_GE(*minus, -1.0);
  EXPECT_NEAR(*plus, 1.0, 1e-14);
  EXPECT_NEAR(*minus, -1.0, 1e-14);
  EXPECT_EQ(fit1[0], r[0]);

  // A constant prediction makes the column pending; no test rows give 0.
  const VectorXd flat = VectorXd::Constant(15, 0.25);
  // The first argument holds the test values and the second the predictions. Constant predictions
  // give no value; empty input or constant test values give 0.
  EXPECT_FALSE(detail::nspace_test_r(as_view(pred), as_view(flat)).has_value());
  EXPECT_EQ(detail::nspace_test_r(VecView(), VecView()), std::optional<double>(0.0));
  EXPECT_EQ(detail::nspace_test_r(as_view(flat), as_view(pred)), std::optional<double>(0.0));
}

TEST(SplitColumnsNspace, NoTestRowsGivesZero) {
  std::mt19937_64 gen(29);
  const MatrixXd x = gaussian_x(12, 30, gen);
  // All 12 rows train, so there is no test half.
  const signal_test::SplitIdx s = first_half(12, 12);
  const splits::PreparedSplit ps = splits::prepare_split(MatView::of(x), s, std::nullopt);
  const NspaceSplit ns(ps, Par::Sequential);
  ASSERT_EQ(ns.cross.rows(), 0);
  const VectorXd y = x.col(0) + x.col(1);
  const auto r = split_columns_r_nspace(s, ns, 3, [&](std::size_t, std::size_t i) { return y[static_cast<Eigen::Index>(i)]; }, 1);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& v : r) EXPECT_EQ(v, std::optional<double>(0.0));

  // The state of another split is a caller fault, never a read past the end.
  const signal_test::SplitIdx other = first_half(12, 9);
  EXPECT_THROW(split_columns_r_nspace(other, ns, 1, [&](std::size_t, std::size_t i) { return y[static_cast<Eigen::Index>(i)]; }, 1),
               Panic);
}

// Results never depend on the thread count or the memory budget.
TEST(SplitColumnsNspace, BitsIndependentOfThreadsAndBudget) {
  std::mt19937_64 gen(31);
  const std::size_t n = 100;
  // p = 3000 makes the Gram and cross products large enough to split across threads.
  const MatrixXd x = gaussian_x(static_cast<int>(n), 3000, gen);
  const signal_test::SplitIdx s = first_half(n, 50);
  const splits::PreparedSplit ps = splits::prepare_split(MatView::of(x), s, std::nullopt);
  const NspaceSplit ref(ps, Par::Sequential);
  const MatrixXd y = responses(standardized(x), 16, gen);
  auto value = [&](std::size_t j, std::size_t i) { return y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)); };
  const auto r_ref = split_columns_r_nspace(s, ref, 16, value, 2);
  for (int threads : {1, 2, 8}) {
    // For 1, 2 and 8 threads, the parallel build must give the sequential Gram, cross products and
    // both norms bit for bit.
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
      const NspaceSplit par(ps, Par::Parallel);
      EXPECT_TRUE(same_bits(par.gram.gram, ref.gram.gram)) << threads;
      EXPECT_TRUE(same_bits(par.cross, ref.cross)) << threads;
      EXPECT_EQ(par.gram.frob, ref.gram.frob);
      EXPECT_EQ(par.gram.norm_bound, ref.gram.norm_bound);
    });
  }
  // The budget variable is set to 0, to 1K and left unset. The split is rebuilt and the
  // correlations recomputed under each, and they must keep their bits.
  for (const char* budget : {"0", "1K", static_cast<const char*>(nullptr)}) {
    zarnet_test::ScopedEnv env(zarnet_test::kBudget,
                               budget ? std::optional<std::string>(budget) : std::nullopt);
    const NspaceSplit again(ps, Par::Parallel);
    const auto r = split_columns_r_nspace(s, again, 16, value, 2);
    ASSERT_EQ(r.size(), r_ref.size());
    for (std::size_t j = 0; j < r.size(); ++j) {
      ASSERT_EQ(r[j].has_value(), r_ref[j].has_value());
      if (r[j]) {
        EXPECT_EQ(std::memcmp(&*r[j], &*r_ref[j], sizeof(double)), 0);
      }
    }
  }
}
