// PLS3 split statistics on the p-space route: the guarded correlation, the
// per-column statistic against an independent reference, the z rows and
// z-bars, and the unit estimate.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/signal_fixtures.h"
#include "base.h"
#include "common/sweep.h"
#include "correlation.h"
#include "pls3.h"
#include "pls3_split.h"
#include "splits.h"

using namespace zarnet;
using namespace zarnet::pls3_signal_test;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using signal_test::SplitIdx;
using pls3_split::PrimalColumnOpts;
using pls3_split::SplitBlocks;
using pls3_split::pearson_r_guarded;
using pls3_split::pls3_split_column_r_primal;
using pls3_split::pls3_split_columns_z_primal;
using pls3_split::pls3_split_zbars_columns_primal;
using pls3_split::primal_split_unit_bytes;
using pls3_split::thin_svd_bytes;

namespace {

// Mean and population scale of the training rows, applied to any rows.
struct RefStd {
  // Training-row column means and population standard deviations; apply() reuses them on test rows
  // so both halves are scaled by training statistics only.
  VectorXd mean, scale;
  explicit RefStd(const MatrixXd& tr) {
    mean = tr.colwise().mean().transpose();
    scale.resize(tr.cols());
    for (Eigen::Index j = 0; j < tr.cols(); ++j) {
      // Divides by the row count, not count minus one: a training column {1, 3} has mean 2 and sd
      // sqrt((1 + 1) / 2) = 1.
      const double sd = std::sqrt((tr.col(j).array() - mean[j]).square().sum() / static_cast<double>(tr.rows()));
      scale[j] = sd;
    }
  }
  // Each column becomes (value - training mean) / training sd, whichever rows m holds.
  MatrixXd apply(const MatrixXd& m) const {
    MatrixXd out = m;
    for (Eigen::Index j = 0; j < m.cols(); ++j) out.col(j) = (m.col(j).array() - mean[j]) / scale[j];
    return out;
  }
};

// Copies the listed rows in list order, so one helper gathers a split half or applies a row
// permutation.
MatrixXd rows_of(const MatrixXd& m, const std::vector<std::size_t>& rows) {
  MatrixXd out(static_cast<Eigen::Index>(rows.size()), m.cols());
  for (std::size_t a = 0; a < rows.size(); ++a) out.row(static_cast<Eigen::Index>(a)) = m.row(static_cast<Eigen::Index>(rows[a]));
  return out;
}

// Unguarded Pearson correlation from centred dot products, unlike pearson_r_guarded, which the
// tests check separately.
double plain_corr(const VectorXd& a, const VectorXd& b) {
  const VectorXd ca = a.array() - a.mean();
  const VectorXd cb = b.array() - b.mean();
  return ca.dot(cb) / std::sqrt(ca.squaredNorm() * cb.squaredNorm());
}

// Reference test-half correlation: standardize on the training rows, SVD of
// X_tr'Y_tr (or the given weights), scores on the test rows.
double reference_r(const MatrixXd& x, const MatrixXd& y, const SplitIdx& s, const VectorXd* u_in = nullptr,
                   const VectorXd* v_in = nullptr) {
  // Standardization statistics come only from the training rows; the test rows are then scaled
  // with those same statistics.
  const MatrixXd xtr_raw = rows_of(x, s.train), ytr_raw = rows_of(y, s.train);
  const RefStd sx(xtr_raw), sy(ytr_raw);
  const MatrixXd xtr = sx.apply(xtr_raw), ytr = sy.apply(ytr_raw);
  const MatrixXd xte = sx.apply(rows_of(x, s.test)), yte = sy.apply(rows_of(y, s.test));
  VectorXd u, v;
  if (u_in) {
    u = *u_in;
    v = *v_in;
  } else {
    // The leading singular pair of X_tr'Y_tr gives the weights; flipping the signs of u and v
    // together leaves the test correlation unchanged.
    Eigen::JacobiSVD<MatrixXd> svd(xtr.transpose() * ytr, Eigen::ComputeThinU | Eigen::ComputeThinV);
    u = svd.matrixU().col(0);
    v = svd.matrixV().col(0);
  }
  // The correlation of the two test-row score vectors, Xte u and Yte v, is the reference split
  // statistic.
  return plain_corr(xte * u, yte * v);
}

// Row i goes to the test half when i % 3 == 1 and fewer than n_test rows are taken: n = 40, n_test
// = 12 gives test rows 1, 4, ..., 34, while row 37 and the other 27 rows train.
SplitIdx hand_split(std::size_t n, std::size_t n_test) {
  SplitIdx s;
  for (std::size_t i = 0; i < n; ++i) ((i % 3 == 1 && s.test.size() < n_test) ? s.test : s.train).push_back(i);
  return s;
}

using Data = zarnet_test::XYData;
using zarnet_test::related_xy;
const auto& perms_of = zarnet_test::row_permutations;

}  // namespace

TEST(Pls3PrimalSplit, PearsonGuardedCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> x, y;
    double want;  // NaN: result must be NaN
  };
  // Empty input and a constant x or y must give exactly 0; exact linear pairs give +1 or -1; a NaN
  // must propagate rather than be guarded to 0.
  const std::vector<Case> cases = {{{}, {}, 0.0},
                                   {{4, 4, 4}, {1, 2, 3}, 0.0},
                                   {{1, 2, 3}, {5, 5, 5}, 0.0},
                                   {{1, 2, 3}, {2, 4, 6}, 1.0},
                                   {{1, 2, 3}, {6, 4, 2}, -1.0},
                                   {{1, nan, 3}, {2, 4, 6}, nan}};
  for (const Case& c : cases) {
    const double r = pearson_r_guarded(VecView(c.x), VecView(c.y));
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(r));
    } else {
      // The 1e-15 tolerance requires the perfect cases to come out as ±1 to within rounding.
      EXPECT_NEAR(r, c.want, 1e-15);
    }
  }
}

TEST(Pls3PrimalSplit, ColumnRMatchesReferenceDenseAndSparse) {
  const Data d = related_xy(40, 6, 3, 11);
  const SplitIdx s = hand_split(40, 12);
  const MatView X = MatView::of(d.x), Y = MatView::of(d.y);
  const std::vector<std::vector<std::size_t>> none;
  const std::vector<std::size_t> col0 = {0};
  // keep_x absent and keep_x = 6 = p both keep every X column, so both must match the dense
  // reference.
  for (std::optional<std::uint64_t> keep_x : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(6)}) {
    // The empty permutation list and column list {0} ask only for the observed, unpermuted
    // statistic.
    const double z = pls3_split_columns_z_primal(X, Y, s, none, PrimalColumnOpts{keep_x, 3, {100, 1e-10}}, col0)[0];
    EXPECT_NEAR(z, correlation::fisher_z(reference_r(d.x, d.y, s)), 1e-10);
  }
  // keep_x = p - 1: the sparse weights of a sparse fit on the training rows.
  const MatrixXd xtr = rows_of(d.x, s.train), ytr = rows_of(d.y, s.train);
  pls3::Pls3Opts fo;
  fo.max_iter = 100;
  fo.tol = 1e-10;
  auto m = pls3::spls3_fit(MatView::of(xtr), MatView::of(ytr), 1, 5, 3, std::nullopt, fo);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->k_used, 1u);
  const VectorXd u = m->u_saliences.col(0), v = m->v_saliences.col(0);
  // Exactly one zero X weight shows the fit really dropped a column, so the sparse weights differ
  // from the dense ones.
  ASSERT_EQ((u.array() == 0.0).count(), 1);
  const double want = correlation::fisher_z(reference_r(d.x, d.y, s, &u, &v));
  const double z = pls3_split_columns_z_primal(X, Y, s, none, PrimalColumnOpts{5, std::nullopt, {100, 1e-10}}, col0)[0];
  EXPECT_NEAR(z, want, 1e-10);
  // The sparse result must differ from the dense reference, so a route that ignored keep_x would
  // fail here.
  EXPECT_GT(std::abs(z - correlation::fisher_z(reference_r(d.x, d.y, s))), 1e-6);
}

TEST(Pls3PrimalSplit, PermutedColumnsInListOrder) {
  const Data d = related_xy(30, 5, 2, 21);
  const SplitIdx s = hand_split(30, 10);
  const auto perms = perms_of(30, 4, 3);
  const std::vector<std::size_t> cols = {3, 0, 4, 1};
  // Columns are requested out of order, so each output entry must follow its position in cols, not
  // the column number.
  const auto z = pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, perms, PrimalColumnOpts{}, cols);
  ASSERT_EQ(z.size(), cols.size());
  for (std::size_t a = 0; a < cols.size(); ++a) {
    MatrixXd yp = d.y;
    // Column c > 0 uses permutation c - 1 applied to Y's rows; column 0 is the observed data.
    if (cols[a] > 0) yp = rows_of(d.y, perms[cols[a] - 1]);
    EXPECT_NEAR(z[a], correlation::fisher_z(reference_r(d.x, yp, s)), 1e-10) << "column " << cols[a];
  }
}

TEST(Pls3PrimalSplit, UnusableBlocksGiveZero) {
  const SplitIdx s = hand_split(24, 8);
  const std::vector<std::size_t> cols = {0, 1};
  const auto perms = perms_of(24, 1, 5);
  // An infinity on a test row of X: every column 0.
  Data d = related_xy(24, 4, 2, 31);
  // The infinity sits in X, which no permutation touches, so the observed and the permuted columns
  // all see it and all must be 0.
  d.x(s.test[2], 1) = std::numeric_limits<double>::infinity();
  for (double z : pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, perms, PrimalColumnOpts{}, cols))
    EXPECT_EQ(z, 0.0);
  // A training block with a NaN, p = 0 or q = 0: r = 0.
  const MatrixXd a = zarnet_test::gaussian(10, 3, 1), b = zarnet_test::gaussian(10, 2, 2);
  MatrixXd a_nan = a;
  a_nan(4, 1) = std::numeric_limits<double>::quiet_NaN();
  const MatrixXd e0(10, 0);
  // The NaN is in the first block, the training rows of X.
  EXPECT_EQ(pls3_split_column_r_primal(SplitBlocks{a_nan, a, b, b, 1.0}, PrimalColumnOpts{}), 0.0);
  EXPECT_EQ(pls3_split_column_r_primal(SplitBlocks{a, a, b, b, std::numeric_limits<double>::infinity()},
                                       PrimalColumnOpts{}),
            0.0);  // a floor beyond the double range is a failed extraction
  // A zero-width X block (p = 0) must also end as r = 0 rather than fail.
  EXPECT_EQ(pls3_split_column_r_primal(SplitBlocks{e0, e0, b, b, 0.0}, PrimalColumnOpts{}), 0.0);
}

// A column that is zero on the training rows and huge on one test row adds
// nothing to the test scores: its exact weight is 0, and a rounding-level
// weight from the SVD must not meet its raw test value. On X and on Y, the
// observed version equals the run without that column; every version equals
// the run with a small test value in its place (where the big row falls in a
// permuted version's training half, the spike standardizes the same way).
TEST(Pls3PrimalSplit, ColumnZeroOnTrainingRowsAddsNothing) {
  const Data base = related_xy(24, 12, 5, 61);
  const SplitIdx s = hand_split(24, 8);
  // The spike row is a test row of the unpermuted split, so on the observed column the spike meets
  // the test scores.
  const auto row = static_cast<Eigen::Index>(s.test[1]);
  const auto perms = perms_of(24, 9, 3);
  std::vector<std::size_t> all(perms.size() + 1);
  std::iota(all.begin(), all.end(), std::size_t{0});
  const PrimalColumnOpts o{};
  for (bool y_side : {false, true}) {
    // Column 2 is zero except for the value 1e20 on that row; the small variant puts 1.0 there
    // instead.
    const Data big = zarnet_test::zero_but_one(base, y_side, 2, row, 1e20);
    const Data small = zarnet_test::zero_but_one(base, y_side, 2, row, 1.0);
    const Data dropped = zarnet_test::without_column(base, y_side, 2);
    const auto zb = pls3_split_columns_z_primal(MatView::of(big.x), MatView::of(big.y), s, perms, o, all);
    const auto zs = pls3_split_columns_z_primal(MatView::of(small.x), MatView::of(small.y), s, perms, o, all);
    const auto zd = pls3_split_columns_z_primal(MatView::of(dropped.x), MatView::of(dropped.y), s, perms, o,
                                                std::vector<std::size_t>{0});
    // Only the observed column is compared with the run without column 2; permuted columns move
    // the spike's row, so they are compared with the small-value run instead.
    EXPECT_NEAR(zb[0], zd[0], 1e-12) << (y_side ? "Y" : "X");
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_NEAR(zb[j], zs[j], 1e-12) << (y_side ? "Y " : "X ") << j;
  }
}

TEST(Pls3PrimalSplit, PerfectCorrelationClampsBeforeTransform) {
  MatrixXd x = zarnet_test::gaussian(20, 1, 41);
  // Y is an exact affine map of X, so every split's test correlation is 1.
  MatrixXd y = 2.0 * x.array() + 3.0;
  const auto z = pls3_split_columns_z_primal(MatView::of(x), MatView::of(y), hand_split(20, 6), {}, PrimalColumnOpts{},
                                             std::vector<std::size_t>{0});
  // atanh(1) is infinite; the result must be atanh(0.9999), about 4.95, showing r is clamped
  // before the Fisher transform.
  EXPECT_NEAR(z[0], std::atanh(0.9999), 1e-12);
}

TEST(Pls3PrimalSplit, ZbarsAreSplitMeansAndThreadIndependent) {
  const Data d = related_xy(36, 7, 3, 51);
  const auto perms = perms_of(36, 5, 9);
  std::vector<SplitIdx> splits = {hand_split(36, 12)};
  SplitIdx s2;
  // The test half is rows 35 down to 26 and the training half rows 25 down to 0, both in
  // descending order, so row order inside a half is exercised too.
  for (std::size_t i = 0; i < 36; ++i) (i < 10 ? s2.test : s2.train).push_back(35 - i);
  splits.push_back(s2);
  SplitIdx s3;
  // Rows 0, 4, ..., 32 are test rows: 9 of 36.
  for (std::size_t i = 0; i < 36; ++i) (i % 4 == 0 ? s3.test : s3.train).push_back(i);
  splits.push_back(s3);
  const PrimalColumnOpts o{std::nullopt, 2, {100, 1e-10}};
  std::vector<std::size_t> all(perms.size() + 1);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<double> want(all.size(), 0.0);
  for (const SplitIdx& s : splits) {
    const auto row = pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, perms, o, all);
    // Summed in split order and then divided by the split count, the order the bitwise check below
    // expects at any thread count.
    for (std::size_t j = 0; j < all.size(); ++j) want[j] += row[j];
  }
  for (double& w : want) w /= 3.0;
  zarnet_test::for_each_setting(
      {.threads = {1, 2, 4}, .budgets = {}, .via = zarnet_test::ThreadsVia::Arena}, [&](const zarnet_test::Setting& at) {
        const std::vector<double> got =
            pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), splits, perms, o);
        ASSERT_EQ(got.size(), all.size());
        for (std::size_t j = 0; j < all.size(); ++j)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[j]), std::bit_cast<std::uint64_t>(want[j])) << at.threads;
      });
  // With no splits the mean is 0 / 0, so the result must be NaN.
  EXPECT_TRUE(std::isnan(pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), {}, perms, o)[0]));
}

TEST(Pls3PrimalSplit, UnitBytesCountColumnsThatRunAtOnce) {
  const std::vector<SplitIdx> splits = {hand_split(30, 10)};
  const std::uint64_t p = 13, q = 4, r = 4;
  const std::uint64_t blocks = splits::split_blocks_bytes(splits, p);
  // Per column: three double matrices of padded sizes p×q, p×r and q×r at 8 bytes each, plus the
  // thin SVD workspace.
  const std::uint64_t per_col = 8 * pad8(p) * q + 8 * pad8(p) * r + 8 * pad8(q) * r + thin_svd_bytes(p, q);
  // The arena allows 4 threads, so at most 4 columns run at once: a request for 100 columns is
  // charged 4 columns of memory.
  oneapi::tbb::task_arena arena(4);
  arena.execute([&] {
    EXPECT_EQ(primal_split_unit_bytes(splits, p, q, 1), blocks + per_col);
    EXPECT_EQ(primal_split_unit_bytes(splits, p, q, 3), blocks + 3 * per_col);
    EXPECT_EQ(primal_split_unit_bytes(splits, p, q, 100), blocks + 4 * per_col);
  });
  // Sizes of 2^40 overflow 64 bits, and the count must saturate to the largest uint64 value
  // instead of wrapping.
  EXPECT_EQ(primal_split_unit_bytes(splits, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 50),
            std::numeric_limits<std::uint64_t>::max());
}
