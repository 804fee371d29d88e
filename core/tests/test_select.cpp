// Selection helpers of the fits: the finiteness scan, keep-k selection with
// the NaN-aware magnitude order, normalization with its floor, and the norm
// and gap of a selection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "mat.h"
#include "select.h"

using namespace zarnet;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
VecView view(const std::vector<double>& v) { return VecView(v.data(), v.size()); }
}  // namespace

TEST(Select, CheckFiniteMat) {
  struct Case {
    const char* name;
    double bad;
    Eigen::Index i, j;
  };
  const std::vector<Case> cases = {
      {"nan first", kNaN, 0, 0}, {"inf middle", kInf, 2, 1}, {"-inf last", -kInf, 3, 2}, {"nan last", kNaN, 3, 2}};
  for (const Case& c : cases) {
    Eigen::MatrixXd x = Eigen::MatrixXd::Constant(4, 3, 1e308);
    x(c.i, c.j) = c.bad;
    const RowMatrixXd xr = x;
    for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
      const Result<void> r = fit::check_finite_mat(v);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), error::Kind::NonFiniteInput) << c.name;
    }
  }
  Eigen::MatrixXd ok = Eigen::MatrixXd::Constant(4, 3, -1e308);
  EXPECT_TRUE(fit::check_finite_mat(MatView::of(ok)).has_value());
  EXPECT_TRUE(fit::check_finite_mat(MatView::col_major(nullptr, 0, 3)).has_value());
  // A non-finite entry outside a strided view is not seen.
  ok(1, 1) = kNaN;
  const MatView skip{ok.data(), 4, 2, 1, 8};  // columns 0 and 2
  EXPECT_TRUE(fit::check_finite_mat(skip).has_value());
  const MatView rows_skip{ok.data(), 2, 3, 2, 4};  // rows 0 and 2
  EXPECT_TRUE(fit::check_finite_mat(rows_skip).has_value());
  EXPECT_FALSE(fit::check_finite_mat(MatView::of(ok)).has_value());
}

TEST(Select, HardSelectKeep) {
  struct Case {
    const char* name;
    std::vector<double> w;
    std::size_t keep;
    std::vector<double> expect;
  };
  const std::vector<Case> cases = {
      {"keep 1, tie to lower index", {0.5, -3.0, 3.0, 1.0}, 1, {0, -3.0, 0, 0}},
      {"keep 2", {0.5, -3.0, 3.0, 1.0}, 2, {0, -3.0, 3.0, 0}},
      {"nan ranks above inf", {kInf, 1.0, kNaN, 2.0}, 1, {0, 0, kNaN, 0}},
      {"inf above finite", {kInf, 1.0, kNaN, 2.0}, 2, {kInf, 0, kNaN, 0}},
      {"signed zeros tie", {-0.0, 0.0, 0.0}, 2, {-0.0, 0.0, 0.0}},
      {"keep = p", {1.0, 2.0}, 2, {1.0, 2.0}},
      {"keep > p", {1.0, 2.0}, 5, {1.0, 2.0}},
  };
  for (const Case& c : cases) {
    std::vector<double> w = c.w;
    fit::hard_select_keep(std::span<double>(w), c.keep);
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::isnan(c.expect[i]))
        EXPECT_TRUE(std::isnan(w[i])) << c.name << " " << i;
      else
        EXPECT_EQ(w[i], c.expect[i]) << c.name << " " << i;
    }
  }
  // The Eigen overload works on a column of a matrix in place.
  Eigen::MatrixXd m(3, 2);
  m << 1, 4, -5, 5, 2, -6;
  fit::hard_select_keep(m.col(1), 1);
  EXPECT_EQ(m(0, 1), 0.0);
  EXPECT_EQ(m(1, 1), 0.0);
  EXPECT_EQ(m(2, 1), -6.0);
  EXPECT_EQ(m(1, 0), -5.0);
}

TEST(Select, SelectAndNormalize) {
  // keep = 1: the one survivor becomes the sign of the largest entry.
  Eigen::VectorXd w(4);
  w << 0.1, -7.0, 7.0, 2.0;
  EXPECT_TRUE(fit::select_and_normalize(w, 1, 1e-14));
  EXPECT_EQ(w[1], -1.0);
  EXPECT_EQ(w[0] + w[2] + w[3], 0.0);

  // Dense: multiplied by the reciprocal of the norm.
  std::vector<double> d = {3.0, 4.0};
  EXPECT_TRUE(fit::select_and_normalize(std::span<double>(d), 2, 1e-14));
  EXPECT_EQ(d[0], (1.0 / 5.0) * 3.0);
  EXPECT_EQ(d[1], (1.0 / 5.0) * 4.0);

  // Below the floor: false, and w is selected but not normalized.
  std::vector<double> small = {3e-15, -4e-15, 1e-15};
  EXPECT_FALSE(fit::select_and_normalize(std::span<double>(small), 2, 1e-14));
  EXPECT_EQ(small[0], 3e-15);
  EXPECT_EQ(small[1], -4e-15);
  EXPECT_EQ(small[2], 0.0);

  // A NaN norm passes the floor test.
  std::vector<double> withnan = {1.0, kNaN};
  EXPECT_TRUE(fit::select_and_normalize(std::span<double>(withnan), 2, 1e-14));
  EXPECT_TRUE(std::isnan(withnan[0]));

  // Large entries: the norm is overflow-safe (the naive squares would be inf).
  std::vector<double> huge = {1e300, 1e300};
  EXPECT_TRUE(fit::select_and_normalize(std::span<double>(huge), 2, 1e-14));
  EXPECT_NEAR(huge[0], std::sqrt(0.5), 1e-15);
}

TEST(Select, SelectedNormAndGap) {
  const std::vector<double> c = {3.0, -4.0, 1.0, 0.5};
  struct Case {
    const char* name;
    std::optional<std::size_t> keep;
    double norm, gap;
  };
  const std::vector<Case> cases = {
      {"dense", std::nullopt, std::sqrt(26.25), kInf},
      {"keep = p", 4, std::sqrt(26.25), kInf},
      {"keep 2", 2, 5.0, 2.0},
      {"keep 1", 1, 4.0, 1.0},
      {"keep 3", 3, std::sqrt(26.0), 0.5},
  };
  for (const Case& k : cases) {
    const auto [norm, gap] = gram_p::selected_norm_and_gap(view(c), k.keep);
    EXPECT_NEAR(norm, k.norm, 1e-15 * k.norm) << k.name;
    EXPECT_EQ(gap, k.gap) << k.name;
  }
  // Ties at the boundary: gap 0, and the norm does not depend on which of
  // the tied entries is kept.
  const std::vector<double> tied = {2.0, -1.0, 1.0, 0.0};
  const auto [tn, tg] = gram_p::selected_norm_and_gap(view(tied), 2);
  EXPECT_EQ(tg, 0.0);
  EXPECT_EQ(tn, std::sqrt(5.0));
  // A NaN entry is always kept and makes the norm NaN.
  const std::vector<double> nan = {1.0, kNaN, 2.0};
  const auto [nn, ng] = gram_p::selected_norm_and_gap(view(nan), 2);
  EXPECT_TRUE(std::isnan(nn));
  EXPECT_EQ(ng, 1.0);
}
