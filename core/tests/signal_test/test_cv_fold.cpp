// One cross-validation fold: its blocks and a column's (SSE, SST).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "common/bits.h"
#include "common/signal_fixtures.h"
#include "cv_fold.h"
#include "gram_p.h"
#include "linalg.h"
#include "standardize.h"

using namespace zarnet;
using zarnet::error::Kind;
using namespace zarnet_test;

namespace {

// Plain NIPALS PLS1 on a standardized block: the coefficients of k components.
Eigen::VectorXd nipals_coef(Eigen::MatrixXd x, Eigen::VectorXd y, int k) {
  // x and y are taken by value because each component deflates them in place. Per component: w is
  // X'y normalized, the score is t = Xw, the X loading is X't/t't and the y loading is y't/t't. If
  // X'y is zero, w.norm() is zero and the division yields NaN.
  const Eigen::Index p = x.cols();
  Eigen::MatrixXd W(p, k), P(p, k);
  Eigen::VectorXd q(k);
  for (int a = 0; a < k; ++a) {
    Eigen::VectorXd w = x.transpose() * y;
    w /= w.norm();
    const Eigen::VectorXd t = x * w;
    const double tt = t.squaredNorm();
    const Eigen::VectorXd pa = x.transpose() * t / tt;
    const double qa = y.dot(t) / tt;
    x -= t * pa.transpose();
    y -= qa * t;
    W.col(a) = w;
    P.col(a) = pa;
    q[a] = qa;
  }
  // Maps the component-space loadings back to coefficients on the standardized columns: beta = W
  // (P'W)^-1 q.
  return W * (P.transpose() * W).lu().solve(q);
}

// (SSE, SST) of the fold by the reference fit on the fold's own blocks.
cv_fold::FoldContribution reference(const cv_fold::CvFold& f, const Eigen::VectorXd& col, int k) {
  // Splits the column into training and validation targets with the fold's own row lists. When the
  // fold carries a row_scale, the training targets are multiplied by it before fitting f.fitted().
  const cv_fold::CvTargets t = cv_fold::cv_fold_targets(f, view(col));
  Eigen::VectorXd y = t.train;
  if (f.row_scale) y = y.cwiseProduct(*f.row_scale);
  const Eigen::VectorXd b = nipals_coef(f.fitted(), y, k);
  const Eigen::VectorXd e = f.x_val * b - t.val;
  const double m = t.val.mean();
  // SST is taken about the validation block's own mean, so a single validation row gives 0.
  return cv_fold::FoldContribution{e.squaredNorm(), (t.val.array() - m).square().sum()};
}

// Row i goes to fold floor(3i/n), giving contiguous folds. For n = 40: rows 0–13, 14–26 and 27–39.
// For n = 12: rows 0–3, 4–7 and 8–11.
std::vector<std::vector<std::size_t>> three_folds(std::size_t n) {
  std::vector<std::vector<std::size_t>> f(3);
  for (std::size_t i = 0; i < n; ++i) f[i * 3 / n].push_back(i);
  return f;
}

// The bound is absolute, 1e-10 times scale; callers pass the fold's SST, so the check is relative
// to the validation spread.
void expect_rel(double a, double b, double scale) { EXPECT_LE(std::fabs(a - b), 1e-10 * scale) << a << " " << b; }

}  // namespace

TEST(CvFold, RowsAndBlocks) {
  const Eigen::MatrixXd x = gaussian(30, 4, 1);
  const auto folds = three_folds(30);
  // Fold 1 is validated, so the training rows are fold 0 followed by fold 2, in that order.
  // Without weights, no weight, row-scale or scaled block is kept.
  auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, 1);
  ASSERT_TRUE(f);
  std::vector<std::size_t> train(folds[0]);
  train.insert(train.end(), folds[2].begin(), folds[2].end());
  EXPECT_EQ(f->train, train);
  EXPECT_EQ(f->val, folds[1]);
  EXPECT_FALSE(f->w_train);
  EXPECT_FALSE(f->row_scale);
  EXPECT_FALSE(f->x_train_scaled);
  // The training block is the plain standardization of the training rows; the
  // validation block uses the training moments.
  Eigen::MatrixXd xt(train.size(), 4);
  for (std::size_t i = 0; i < train.size(); ++i) xt.row(i) = x.row(train[i]);
  // Passing no weights gives the plain standardization. The validation block must use these
  // training means and scales, not its own.
  const linalg::Standardized s = linalg::standardize_weighted(MatView::of(xt), std::nullopt);
  EXPECT_LE((f->x_train - s.values).cwiseAbs().maxCoeff(), 1e-13);
  for (std::size_t i = 0; i < folds[1].size(); ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_NEAR(f->x_val(i, j), (x(folds[1][i], j) - s.means[j]) / s.scales[j], 1e-13);
    }
  }
  // fro holds the Frobenius norm of the training block.
  EXPECT_NEAR(f->fro, f->x_train.norm(), 1e-12 * f->fro);
}

TEST(CvFold, ContributionMatchesPlainNipals) {
  const Eigen::MatrixXd x = gaussian(40, 6, 2);
  Eigen::VectorXd y = x.col(0) + 0.5 * gaussian_vec(40, 3);
  const Eigen::VectorXd w = uniform_weights(40, 4);
  const auto folds = three_folds(40);
  // Covers every combination of weighting, k in 1..3 and validated fold; each contribution must
  // match the NIPALS refit within 1e-10 of SST.
  for (bool weighted : {false, true}) {
    for (int k : {1, 2, 3}) {
      for (std::size_t a = 0; a < 3; ++a) {
        std::optional<VecView> wv;
        if (weighted) wv = view(w);
        auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, wv, a);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->w_train.has_value(), weighted);
        auto c = cv_fold::cv_fold_contribution(*f, view(y), k, std::nullopt);
        ASSERT_TRUE(c);
        const cv_fold::FoldContribution r = reference(*f, y, k);
        expect_rel(c->sse, r.sse, r.sst);
        expect_rel(c->sst, r.sst, r.sst);
        // The Gram route agrees with the refit.
        const gram_p::GramPBlock g(MatView::of(f->fitted()), linalg::Par::Sequential, true);
        auto u = cv_fold::raw_perm_unit(g, *f, view(y), k, std::nullopt);
        ASSERT_TRUE(u);
        expect_rel(u->sse, c->sse, c->sst);
        EXPECT_EQ(u->sst, c->sst);
      }
    }
  }
}

TEST(CvFold, EqualWeightsGiveUnweightedBits) {
  const Eigen::MatrixXd x = gaussian(25, 5, 5);
  const Eigen::VectorXd y = gaussian_vec(25, 6);
  // All weights equal 3.0. The fold keeps no w_train, and both contributions must be bitwise equal
  // to the unweighted ones.
  const Eigen::VectorXd w = Eigen::VectorXd::Constant(25, 3.0);
  const auto folds = three_folds(25);
  auto fu = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, 2);
  auto fw = cv_fold::prepare_cv_fold(MatView::of(x), folds, view(w), 2);
  ASSERT_TRUE(fu && fw);
  EXPECT_FALSE(fw->w_train);
  auto cu = cv_fold::cv_fold_contribution(*fu, view(y), 2, std::nullopt);
  auto cw = cv_fold::cv_fold_contribution(*fw, view(y), 2, std::nullopt);
  ASSERT_TRUE(cu && cw);
  EXPECT_EQ(cu->sse, cw->sse);
  EXPECT_EQ(cu->sst, cw->sst);
}

TEST(CvFold, Failures) {
  // A column of tiny values and one huge one: the fold validating the huge row
  // overflows on standardization although x is finite.
  Eigen::MatrixXd x = gaussian(12, 3, 7);
  for (int i = 0; i < 12; ++i) x(i, 1) = 1e-300 * (1.0 + 0.1 * i);
  // Fold 0 validates rows 0–3, so row 0's 1e300 is scaled by training moments taken from values
  // near 1e-300. That gives about 1e300 / 1e-301, which overflows to infinity.
  x(0, 1) = 1e300;
  const auto folds = three_folds(12);
  auto bad = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::NonFiniteInput);

  // Column errors are the column's result: k above p, a non-finite target.
  const Eigen::MatrixXd xs = gaussian(12, 3, 8);
  auto f = cv_fold::prepare_cv_fold(MatView::of(xs), folds, std::nullopt, 0);
  ASSERT_TRUE(f);
  Eigen::VectorXd y = gaussian_vec(12, 9);
  // k = 4 exceeds p = 3. The fold itself prepared fine, so the error belongs to this column's
  // call.
  auto c = cv_fold::cv_fold_contribution(*f, view(y), 4, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::KExceedsMax);
  // Row 11 is in fold 2, which trains when fold 0 validates, so the NaN reaches the fit.
  y[11] = NAN;  // a training row of fold 0
  c = cv_fold::cv_fold_contribution(*f, view(y), 1, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::NonFiniteInput);
}

TEST(CvFold, SingleValidationRowHasZeroSst) {
  const Eigen::MatrixXd x = gaussian(9, 3, 10);
  const Eigen::VectorXd y = gaussian_vec(9, 11);
  // Fold 1 is the single row 4, so SST is exactly 0 while the prediction error stays positive.
  const std::vector<std::vector<std::size_t>> folds{{0, 1, 2, 3}, {4}, {5, 6, 7, 8}};
  auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, 1);
  ASSERT_TRUE(f);
  auto c = cv_fold::cv_fold_contribution(*f, view(y), 1, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sst, 0.0);
  EXPECT_GT(c->sse, 0.0);
}

// Columns fitted together keep each column's own result: the bits of
// cv_fold_contribution, its errors (a NaN training target, k above p) in the
// failing column alone, weighted and unweighted folds, keep, a validation
// block of one row (the prediction then is no streamed product).
TEST(CvFold, ContributionsOfManyColumnsKeepEachColumnsResult) {
  struct Case {
    std::size_t n, p;
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    bool weighted;
  };
  // The cases mix n > p and p > n (24 x 40), weighted and unweighted folds, and keep = 4.
  const Case cases[] = {{60, 25, 2, std::nullopt, false}, {45, 30, 3, std::nullopt, true},
                        {50, 20, 1, 4, false},            {24, 40, 4, std::nullopt, false}};
  for (const Case& c : cases) {
    const Eigen::MatrixXd x = gaussian(c.n, c.p, 20 + static_cast<std::uint32_t>(c.n));
    // Eleven target columns, each 0.3 times a predictor column (cycling through x) plus its own
    // noise.
    Eigen::MatrixXd cols(static_cast<Eigen::Index>(c.n), 11);
    for (Eigen::Index j = 0; j < cols.cols(); ++j)
      cols.col(j) = 0.3 * x.col(j % x.cols()) + gaussian_vec(c.n, 40 + static_cast<std::uint32_t>(j));
    const auto folds = three_folds(c.n);
    // folds[1][0] trains when fold 0 validates, so only column 4 must fail while the other columns
    // keep their results.
    cols(static_cast<Eigen::Index>(folds[1][0]), 4) = NAN;  // a training row of fold 0
    const Eigen::VectorXd w = uniform_weights(c.n, 5);
    std::optional<VecView> wv;
    if (c.weighted) wv = view(w);
    auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, wv, 0);
    ASSERT_TRUE(f);
    // The batched call must return one result per column. Success and failure must match the
    // single-column call, failures must have the same error kind, and values must match bitwise.
    const auto got = cv_fold::cv_fold_contributions(*f, MatView::of(cols), c.k, c.keep);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(cols.cols()));
    for (Eigen::Index j = 0; j < cols.cols(); ++j) {
      const Eigen::VectorXd col = cols.col(j);
      const auto want = cv_fold::cv_fold_contribution(*f, view(col), c.k, c.keep);
      const auto& g = got[static_cast<std::size_t>(j)];
      ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(want)) << c.n << "x" << c.p << " column " << j;
      if (!want) {
        EXPECT_EQ(g.error().kind(), want.error().kind());
        continue;
      }
      EXPECT_TRUE(same_bits(g->sse, want->sse)) << c.n << "x" << c.p << " column " << j;
      EXPECT_TRUE(same_bits(g->sst, want->sst)) << c.n << "x" << c.p << " column " << j;
    }
    EXPECT_FALSE(got[4]);
  }
  // k above p: every column's error.
  const Eigen::MatrixXd xs = gaussian(12, 3, 8);
  auto f = cv_fold::prepare_cv_fold(MatView::of(xs), three_folds(12), std::nullopt, 0);
  ASSERT_TRUE(f);
  const Eigen::MatrixXd ys = gaussian(12, 3, 9);
  // With k = 4 above p = 3, the batch gives each column its own KExceedsMax error rather than
  // failing as a whole.
  for (const auto& g : cv_fold::cv_fold_contributions(*f, MatView::of(ys), 4, std::nullopt)) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), Kind::KExceedsMax);
  }
  // One validation row.
  const Eigen::MatrixXd x1 = gaussian(9, 3, 10);
  const std::vector<std::vector<std::size_t>> folds1{{0, 1, 2, 3}, {4}, {5, 6, 7, 8}};
  auto f1 = cv_fold::prepare_cv_fold(MatView::of(x1), folds1, std::nullopt, 1);
  ASSERT_TRUE(f1);
  const Eigen::MatrixXd y1 = gaussian(9, 2, 11);
  // Fold 1 holds one validation row; the batched prediction for it must still match the
  // single-column call bitwise.
  const auto got1 = cv_fold::cv_fold_contributions(*f1, MatView::of(y1), 1, std::nullopt);
  for (Eigen::Index j = 0; j < 2; ++j) {
    const Eigen::VectorXd col = y1.col(j);
    const auto want = cv_fold::cv_fold_contribution(*f1, view(col), 1, std::nullopt);
    ASSERT_TRUE(got1[static_cast<std::size_t>(j)] && want);
    EXPECT_TRUE(same_bits(got1[static_cast<std::size_t>(j)]->sse, want->sse));
  }
}
