/*
 * Exercises the input checks and standardization that run before fitting. `preprocess` (y as one
 * column) and `preprocess_block` (Y as a matrix) check X, y and weights in a fixed order and
 * report only the first failure. Each input that is present is then standardized with weights that
 * `normalized_weights` rescales to mean one. The tests pin that order case by case, pin the
 * rescaled weights and their effective sample size (squared sum over sum of squares), and compare
 * every standardized output bit for bit with the linalg routines fed the same rescaled weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "preprocess.h"

namespace pp = zarnet::preprocess;
namespace la = zarnet::linalg;
using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VecView;
using zarnet::VectorXd;
using zarnet::error::Kind;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Expected outcome of one call; `kind` and `message` are read only when `ok` is false, so success
// cases keep the defaults.
struct Expect {
  bool ok;
  Kind kind = Kind::Internal;
  std::string message;
};

void check(const zarnet::Result<pp::Preprocessed>& r, const Expect& e, const std::string& where) {
  // On an unexpected failure the streamed text adds the actual error message. When a failure was
  // expected but the call succeeded, the ASSERT returns before the error accessors are reached.
  ASSERT_EQ(r.has_value(), e.ok) << where << (r ? std::string() : ": " + r.error().message());
  if (!e.ok) {
    EXPECT_EQ(r.error().kind(), e.kind) << where;
    EXPECT_EQ(r.error().message(), e.message) << where;
  }
}

// Builds a finite matrix whose entry (i, j) is fill + 3i + j², so the columns differ and each has
// nonzero spread; e.g. mat(3, 2) has columns {1, 4, 7} and {2, 5, 8}.
MatrixXd mat(std::size_t rows, std::size_t cols, double fill = 1.0) {
  MatrixXd m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = fill + static_cast<double>(i * 3 + j * j);
  return m;
}

}  // namespace

// Each case runs through `preprocess` (y a column) and `preprocess_block`
// (the same values as an n x 1 block): both must report the same first
// failure.
TEST(Preprocess, CheckOrder) {
  // An empty optional means that argument is omitted, so the cases also cover calls with only y,
  // only weights, or nothing at all.
  struct Case {
    const char* name;
    std::optional<MatrixXd> x;
    std::optional<std::vector<double>> y;
    std::optional<std::vector<double>> w;
    Expect want;
  };
  MatrixXd x3 = mat(3, 2);
  MatrixXd x3nan = x3;
  x3nan(1, 1) = kNaN;
  MatrixXd x3inf = x3;
  x3inf(2, 0) = -kInf;
  // Messages the checks must produce word for word; `dm` sets X's 3 rows against y's 2 entries.
  const std::string dm = "dimension mismatch: X has shape (3, 2), y has length 2";
  const std::string lm = "invalid weights: length_mismatch";
  const std::string nf = "non-finite values in input";
  const std::string n0 = "invalid argument: insufficient n: need n >= 1 (got n=0)";
  const std::string neg = "invalid weights: negative";
  const std::string az = "invalid weights: all_zero";
  // Read top to bottom, the cases fix the order: X/y shape first, then weight length against X (or
  // y when X is absent), then non-finite entries in X, y and weights, then n = 0, then negative
  // and all-zero weights. Within the weights a single left-to-right pass reports whichever of NaN
  // or a negative value comes first, and -0.0 counts as zero, not as negative.
  const std::vector<Case> cases = {
      {"dims before NaN in X", x3nan, std::vector<double>{1, 2}, std::nullopt, {false, Kind::DimensionMismatch, dm}},
      {"dims before weights", x3, std::vector<double>{1, 2}, std::vector<double>{1}, {false, Kind::DimensionMismatch, dm}},
      {"weight length vs X", x3nan, std::vector<double>{1, 2, 3}, std::vector<double>{1, 1},
       {false, Kind::InvalidWeights, lm}},
      {"weight length vs X alone", x3, std::nullopt, std::vector<double>{1, 1, 1, 1}, {false, Kind::InvalidWeights, lm}},
      {"weight length vs y", std::nullopt, std::vector<double>{kNaN, 2, 3}, std::vector<double>{1, 1},
       {false, Kind::InvalidWeights, lm}},
      {"NaN in X before bad weights", x3nan, std::vector<double>{kNaN, 1, 1}, std::vector<double>{-1, 1, 1},
       {false, Kind::NonFiniteInput, nf}},
      {"inf in X", x3inf, std::nullopt, std::nullopt, {false, Kind::NonFiniteInput, nf}},
      {"inf in y before bad weights", x3, std::vector<double>{1, kInf, 1}, std::vector<double>{0, 0, 0},
       {false, Kind::NonFiniteInput, nf}},
      {"empty X", MatrixXd(0, 4), std::nullopt, std::nullopt, {false, Kind::InvalidArgument, n0}},
      {"empty X before all-zero weights", MatrixXd(0, 2), std::vector<double>{}, std::vector<double>{},
       {false, Kind::InvalidArgument, n0}},
      {"empty y", std::nullopt, std::vector<double>{}, std::nullopt, {false, Kind::InvalidArgument, n0}},
      {"negative weight", x3, std::vector<double>{1, 2, 3}, std::vector<double>{1, -0.5, 1},
       {false, Kind::InvalidWeights, neg}},
      {"NaN weight after a negative one", x3, std::nullopt, std::vector<double>{-1, kNaN, 1},
       {false, Kind::InvalidWeights, neg}},
      {"NaN weight before a negative one", x3, std::nullopt, std::vector<double>{1, kNaN, -1},
       {false, Kind::NonFiniteInput, nf}},
      {"all-zero weights", x3, std::vector<double>{1, 2, 3}, std::vector<double>{0, -0.0, 0},
       {false, Kind::InvalidWeights, az}},
      {"weights only, all zero", std::nullopt, std::nullopt, std::vector<double>{0, 0}, {false, Kind::InvalidWeights, az}},
      {"weights only, empty", std::nullopt, std::nullopt, std::vector<double>{}, {false, Kind::InvalidWeights, az}},
      {"weights only, any length", std::nullopt, std::nullopt, std::vector<double>{1, 2, 3, 4, 5}, {true, Kind::Internal, ""}},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {true, Kind::Internal, ""}},
      {"-0.0 weight is fine", x3, std::vector<double>{1, 2, 3}, std::vector<double>{-0.0, 1, 1}, {true, Kind::Internal, ""}},
  };
  for (const auto& c : cases) {
    std::optional<MatView> xv;
    if (c.x) xv = MatView::of(*c.x);
    std::optional<VecView> yv, wv;
    std::optional<MatView> ybv;
    if (c.y) {
      yv = VecView(*c.y);
      // The block path sees the same storage as an n x 1 column-major matrix, so both paths check
      // identical values.
      ybv = MatView::col_major(c.y->data(), c.y->size(), 1);
    }
    if (c.w) wv = VecView(*c.w);
    check(pp::preprocess(xv, yv, wv), c.want, std::string(c.name) + " (column)");
    check(pp::preprocess_block(xv, ybv, wv), c.want, std::string(c.name) + " (block)");
  }
}

TEST(Preprocess, BlockChecksUseItsRowCountAndEveryEntry) {
  MatrixXd x = mat(4, 2);
  MatrixXd y = mat(5, 3);
  auto r = pp::preprocess_block(MatView::of(x), MatView::of(y), std::nullopt);
  ASSERT_FALSE(r.has_value());
  // With a block Y, its row count (5) is what the message reports as y's length; its 3 columns
  // play no part.
  EXPECT_EQ(r.error().message(), "dimension mismatch: X has shape (4, 2), y has length 5");

  MatrixXd y4 = mat(4, 3);
  // The NaN sits in the last stored entry, so the finiteness check must reach every column, not
  // only the first.
  y4(3, 2) = kNaN;  // last entry of the last column
  r = pp::preprocess_block(MatView::of(x), MatView::of(y4), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);

  std::vector<double> w{1, 1, 1};
  // Without X, the weight length is checked against Y's 4 rows.
  r = pp::preprocess_block(std::nullopt, MatView::of(y4), VecView(w));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason(), std::string("length_mismatch"));
}

TEST(Preprocess, NormalizedWeights) {
  // Absent weights are not an error: the Result holds an empty optional.
  EXPECT_FALSE(pp::normalized_weights(std::nullopt).value().has_value());

  std::vector<double> equal{2, 2, 2};
  // Weights are divided by their mean, so equal weights of any value become all ones and n_eff
  // equals the count.
  auto e = pp::normalized_weights(VecView(equal)).value();
  ASSERT_TRUE(e.has_value());  // equal weights are still returned
  EXPECT_EQ(e->weights, VectorXd::Ones(3));
  EXPECT_EQ(e->n_eff, 3.0);

  std::vector<double> uneven{1, 0, 3};
  // {1, 0, 3} has mean 4/3, giving 0.75, 0, 2.25; n_eff = (sum w)² / sum w² = 16/10 = 1.6.
  auto u = pp::normalized_weights(VecView(uneven)).value();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->weights, (VectorXd(3) << 0.75, 0.0, 2.25).finished());
  EXPECT_EQ(u->n_eff, 1.6);

  // Sums of these weights underflow or overflow when formed naively; the
  // result is still exact, never NaN.
  std::vector<double> tiny{1e-200, 2e-200, 3e-200};
  auto t = pp::normalized_weights(VecView(tiny)).value();
  // Rescaled, these are 0.5, 1, 1.5, so n_eff = 3² / 3.5 = 36/14.
  EXPECT_EQ(t->n_eff, 2.5714285714285716);
  EXPECT_EQ(t->weights, (VectorXd(3) << 0.5, 1.0, 1.5).finished());
  std::vector<double> huge{1e308, 1e308, 5e307};
  auto h = pp::normalized_weights(VecView(huge)).value();
  // The ratios 2:2:1 with mean 5/3 give 1.2, 1.2, 0.6 and n_eff = 25/9, written here as 6.25/2.25.
  EXPECT_EQ(h->weights, (VectorXd(3) << 1.2, 1.2, 0.6).finished());
  EXPECT_NEAR(h->n_eff, 6.25 / 2.25, 1e-15);
}

TEST(Preprocess, StandardizesWithTheNormalizedWeights) {
  // Column 1, 2, 3, 4 with weights 1, 1, 1, 3: mean 3, scale 1.1547005383792515.
  MatrixXd x(4, 2);
  x << 1, 10, 2, 20, 3, 30, 4, 45;
  std::vector<double> y{1, 2, 3, 4};
  std::vector<double> w{1, 1, 1, 3};
  auto r = pp::preprocess(MatView::of(x), VecView(y), VecView(w));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->x && r->y && r->weights);
  // The normalized weights 2/3, 2/3, 2/3, 2 sum to 4. The mean is (2/3·6 + 2·4)/4 = 3. The
  // variance is (2/3·(4 + 1 + 0) + 2·1)/4 = 4/3, divided by the weight total rather than n - 1,
  // and its square root is the scale.
  EXPECT_EQ(r->x->means[0], 3.0);
  EXPECT_EQ(r->x->scales[0], 1.1547005383792515);
  // A single y column comes back as the StandardizedColumn alternative of the variant.
  const auto& yc = std::get<la::StandardizedColumn>(*r->y);
  EXPECT_EQ(yc.mean, 3.0);
  EXPECT_EQ(yc.scale, 1.1547005383792515);
  // n_eff from the raw weights: 6² / (1 + 1 + 1 + 9) = 3.
  EXPECT_EQ(r->weights->n_eff, 36.0 / 12.0);

  // Exactly the library's rules, fed with the normalized weights.
  const VecView nw = zarnet::as_view(r->weights->weights);
  la::Standardized sx = la::standardize_weighted(MatView::of(x), nw);
  EXPECT_EQ(r->x->values, sx.values);
  EXPECT_EQ(r->x->means, sx.means);
  EXPECT_EQ(r->x->scales, sx.scales);
  la::StandardizedColumn sy = la::standardize1_weighted(VecView(y), nw);
  EXPECT_EQ(yc.values, sy.values);

  // Unweighted: no weights part, plain rules.
  auto u = pp::preprocess(MatView::of(x), std::nullopt, std::nullopt);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->y.has_value());
  EXPECT_FALSE(u->weights.has_value());
  // Without weights every row counts once: mean 2.5 and scale sqrt(1.25), again dividing by n.
  EXPECT_EQ(u->x->means[0], 2.5);
  EXPECT_EQ(u->x->scales[0], 1.118033988749895);
  EXPECT_EQ(u->x->values, la::standardize_weighted(MatView::of(x), std::nullopt).values);
}

TEST(Preprocess, BlockUsesTheColumnRuleForEveryColumn) {
  MatrixXd y(5, 1);
  y << 0.5, -1.25, 3.0, 3.0, 7.75;
  // A zero weight on one row is accepted as long as not every weight is zero.
  std::vector<double> w{1, 2, 0, 1, 4};
  auto r = pp::preprocess_block(std::nullopt, MatView::of(y), VecView(w));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->x.has_value());
  ASSERT_TRUE(r->y.has_value());
  // A block Y, even with a single column, comes back as the matrix alternative `Standardized`, not
  // as a StandardizedColumn.
  const auto* blk = std::get_if<la::Standardized>(&*r->y);
  ASSERT_NE(blk, nullptr);
  la::Standardized want = la::standardize_weighted(MatView::of(y), zarnet::as_view(r->weights->weights));
  EXPECT_EQ(blk->values, want.values);
  EXPECT_EQ(blk->means, want.means);
  EXPECT_EQ(blk->scales, want.scales);

  // A row-major Y of several columns gives the bits of its column-major copy.
  zarnet::RowMatrixXd yr = mat(5, 3, 0.25);
  MatrixXd yc = yr;
  auto a = pp::preprocess_block(std::nullopt, MatView::of(yr), std::nullopt);
  auto b = pp::preprocess_block(std::nullopt, MatView::of(yc), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<la::Standardized>(*a->y).values, std::get<la::Standardized>(*b->y).values);
}

TEST(Preprocess, WeightsOnlyGivesOnlyWeights) {
  std::vector<double> w{1, 3};
  auto r = pp::preprocess(std::nullopt, std::nullopt, VecView(w));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->x.has_value());
  EXPECT_FALSE(r->y.has_value());
  ASSERT_TRUE(r->weights.has_value());
  // With no X and no y there is nothing to standardize; only the weights come back, {1, 3}
  // rescaled by their mean 2 and n_eff = 16/10.
  EXPECT_EQ(r->weights->weights, (VectorXd(2) << 0.5, 1.5).finished());
  EXPECT_EQ(r->weights->n_eff, 1.6);
}
