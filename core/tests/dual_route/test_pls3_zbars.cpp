// The n-space route of the PLS3 split z-bars against the primal route on the
// same splits and permutations, its pending cases, and restricted_sweeps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/signal_fixtures.h"
#include "common/route_oracle.h"
#include "common/sweep.h"
#include "dual_route.h"
#include "pls3_split.h"
#include "resample_stats.h"
#include "select.h"
#include "splits.h"

using namespace zarnet;
using namespace zarnet::dual_route;
using signal_test::SplitIdx;
using Kind = detail::SparseYWeights::Kind;
using Cells = std::vector<std::optional<double>>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Data = zarnet_test::XYData;
using zarnet_test::related_xy;
const auto& perms_of = zarnet_test::row_permutations;

// Random splits with n_train training rows.
std::vector<SplitIdx> splits_of(std::size_t n, std::size_t n_train, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 g(seed);
  std::vector<SplitIdx> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::shuffle(rows.begin(), rows.end(), g);
    SplitIdx s;
    s.train.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_train));
    s.test.assign(rows.begin() + static_cast<std::ptrdiff_t>(n_train), rows.end());
    out.push_back(std::move(s));
  }
  return out;
}

MatrixXd sym(std::initializer_list<std::initializer_list<double>> rows) {
  MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.size()));
  Eigen::Index i = 0;
  for (auto r : rows) {
    Eigen::Index j = 0;
    for (double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

std::vector<std::size_t> all_cols(std::size_t cn) {
  std::vector<std::size_t> c(cn);
  std::iota(c.begin(), c.end(), std::size_t{0});
  return c;
}

pls3_split::PrimalColumnOpts primal_opts(const Pls3ZbarsOpts& o) { return {std::nullopt, o.keep_y, o.iter}; }

// Rotation by theta of diag(1, rho) on rows/columns 0, 1, coupled to a third
// row (x, y, z): a 3 x 3 matrix whose thresholded iteration with keep 2
// stays on {0, 1} and converges at rate rho there.
MatrixXd slow_matrix(double rho) {
  const double c = std::cos(2.8), s = std::sin(2.8);
  MatrixXd a(3, 3);
  a(0, 0) = c * c + rho * s * s;
  a(1, 1) = s * s + rho * c * c;
  a(0, 1) = a(1, 0) = c * s * (1.0 - rho);
  a(0, 2) = a(2, 0) = 0.02;
  a(1, 2) = a(2, 1) = -0.05;
  a(2, 2) = 0.8;
  return a;
}

detail::SparseYWeights weights_of(const MatrixXd& a, std::size_t keep, std::uint64_t max_iter, double tol) {
  const auto e = linalg::self_adjoint_eigen(MatView::of(a), linalg::Par::Sequential);
  EXPECT_TRUE(e.has_value());
  return detail::sparse_y_weights(a, *e, keep, pls3::SparseOpts{max_iter, tol});
}

// The two routes of the PLS3 split z-bars.
enum class ZbarsRoute { Primal, Nspace };

std::string route_name(ZbarsRoute r) {
  switch (r) {
    case ZbarsRoute::Primal:
      return "Primal";
    case ZbarsRoute::Nspace:
      return "Nspace";
  }
  return "ZbarsRoute(" + std::to_string(static_cast<int>(r)) + ")";
}

}  // namespace

TEST(Pls3Zbars, RestrictedSweepsOnTheSupport) {
  // Support {0, 2}: the restricted matrix [[4, 1], [1, 2]] has eigenvalues
  // 3 +- sqrt(2).
  const MatrixXd a = sym({{4, 7, 1}, {7, 9, 7}, {1, 7, 2}});
  const double l1 = 3 + std::sqrt(2.0), l2 = 3 - std::sqrt(2.0);
  struct Case {
    std::vector<double> v;
    double want;
  };
  const std::vector<Case> cases = {
      {{0.6, 0.0, -0.8}, l1 / (l1 - l2)},
      {{kNaN, 0.0, 1.0}, l1 / (l1 - l2)},  // NaN counts as non-zero
      {{0.0, 1.0, 0.0}, 0.0},              // support below 2
      {{0.0, 0.0, 0.0}, 0.0},
      {{0.0, -0.0, 0.0}, 0.0},
  };
  for (const Case& c : cases) {
    const double got = restricted_sweeps(MatView::of(a), VecView(c.v));
    EXPECT_NEAR(got, c.want, 1e-12 * std::max(1.0, c.want));
  }
  // No positive top eigenvalue, or a failed decomposition: +inf.
  const MatrixXd neg = sym({{-1, 0}, {0, -2}});
  const std::vector<double> both = {1.0, 1.0};
  EXPECT_EQ(restricted_sweeps(MatView::of(neg), VecView(both)), kInf);
  const MatrixXd bad = sym({{kNaN, 1}, {1, 1}});
  EXPECT_EQ(restricted_sweeps(MatView::of(bad), VecView(both)), kInf);
  // Equal top eigenvalues: an unbounded ratio.
  const MatrixXd eq = sym({{2, 0}, {0, 2}});
  EXPECT_EQ(restricted_sweeps(MatView::of(eq), VecView(both)), kInf);
}


// Certified cells agree with the primal route to 1e-10 on the same splits and
// permutations; the z-bars (pending cells recomputed) and their p-values
// match. Dense, keep_y = q (dense path), sparse, and Y unrelated to X; p
// spans two column blocks of the kernels in the wide case.
TEST(Pls3Zbars, CertifiedCellsAndZbarsMatchPrimal) {
  struct Case {
    std::size_t n, p, q;
    bool related;
    std::optional<std::uint64_t> keep_y;
    const char* name;
  };
  const std::vector<Case> cases = {
      {60, 9000, 3, true, std::nullopt, "dense wide"},  {40, 300, 4, true, 4, "keep_y = q"},
      {40, 300, 4, true, 2, "sparse"},                  {60, 9000, 3, true, 1, "sparse wide"},
      {40, 300, 4, false, std::nullopt, "null dense"},  {40, 300, 4, false, 2, "null sparse"},
      {30, 12, 3, true, std::nullopt, "p below n_tr"},
  };
  // The data, splits, permutations and options of a case.
  struct Inputs {
    Data d;
    std::vector<SplitIdx> splits;
    std::vector<std::vector<std::size_t>> perms;
    Pls3ZbarsOpts o;
  };
  const auto inputs_of = [](const Case& c) {
    Data d = related_xy(c.n, c.p, c.q, 7);
    if (!c.related) d.y = zarnet_test::gaussian(c.n, c.q, 99);
    return Inputs{std::move(d), splits_of(c.n, c.n / 2, 4, 3), perms_of(c.n, 19, 5),
                  Pls3ZbarsOpts{c.keep_y, {200, 1e-8}}};
  };
  for (const Case& c : cases) {
    const Inputs in = inputs_of(c);
    const Data& d = in.d;
    const auto& splits = in.splits;
    const auto& perms = in.perms;
    const Pls3ZbarsOpts& o = in.o;
    std::size_t certified = 0, cells = 0;
    for (const SplitIdx& s : splits) {
      const Cells got = detail::pls3_split_cells(MatView::of(d.x), MatView::of(d.y), s, perms, o);
      const auto want = pls3_split::pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, perms,
                                                                     primal_opts(o), all_cols(perms.size() + 1));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t j = 0; j < got.size(); ++j) {
        ++cells;
        if (!got[j]) continue;
        ++certified;
        EXPECT_NEAR(*got[j], want[j], 1e-10) << c.name << " version " << j;
      }
    }
    EXPECT_GE(certified * 10, cells * 8) << c.name;  // the route does the work
  }
  // The z-bars of the n-space route against the primal route on every case.
  using Route = ZbarsRoute;
  std::vector<zarnet_test::RouteCase<Case, Route>> table;
  for (const Case& c : cases) table.push_back({c, {Route::Nspace}});
  zarnet_test::check_routes_against_primal(
      Route::Primal, table, inputs_of,
      [](const Inputs& in, Route route) {
        const MatView x = MatView::of(in.d.x), y = MatView::of(in.d.y);
        switch (route) {
          case Route::Primal:
            return zarnet_test::Ran{
                Route::Primal,
                pls3_split::pls3_split_zbars_columns_primal(x, y, in.splits, in.perms, primal_opts(in.o))};
          case Route::Nspace:
            return zarnet_test::Ran{Route::Nspace, pls3_split_zbars_columns(x, y, in.splits, in.perms, in.o)};
        }
        panic("pls3 z-bars: no route " + route_name(route));
      },
      [](const Case& c, Route, const std::vector<double>& zp, const std::vector<double>& zb) {
        ASSERT_EQ(zb.size(), zp.size());
        for (std::size_t j = 0; j < zb.size(); ++j) EXPECT_NEAR(zb[j], zp[j], 1e-10) << c.name;
        const std::span<const double> pb(zb), pp(zp);
        EXPECT_EQ(resample_stats::perm_pvalue(zb[0], pb.subspan(1)), resample_stats::perm_pvalue(zp[0], pp.subspan(1)))
            << c.name;
      });
}

// A column zero on a split's training rows and huge on one of its test rows
// adds nothing: on X and on Y, the certified cells equal the primal route's
// z with a small value in place of the huge one (the same exact statistic),
// the observed cell equals the primal z without that column, and the z-bars
// equal the primal route's on the same data.
TEST(Pls3Zbars, ColumnZeroOnTrainingRowsAddsNothing) {
  const Data base = related_xy(24, 12, 5, 61);
  const auto splits = splits_of(24, 16, 3, 4);
  const auto row = static_cast<Eigen::Index>(splits[0].test[1]);
  const auto perms = perms_of(24, 9, 5);
  const Pls3ZbarsOpts o{std::nullopt, {200, 1e-8}};
  const auto cols = all_cols(perms.size() + 1);
  for (bool y_side : {false, true}) {
    const char* side = y_side ? "Y" : "X";
    const Data big = zarnet_test::zero_but_one(base, y_side, 2, row, 1e20);
    const Data small = zarnet_test::zero_but_one(base, y_side, 2, row, 1.0);
    const Data dropped = zarnet_test::without_column(base, y_side, 2);
    const Cells got = detail::pls3_split_cells(MatView::of(big.x), MatView::of(big.y), splits[0], perms, o);
    const auto want = pls3_split::pls3_split_columns_z_primal(MatView::of(small.x), MatView::of(small.y),
                                                                   splits[0], perms, primal_opts(o), cols);
    const auto want0 = pls3_split::pls3_split_columns_z_primal(
        MatView::of(dropped.x), MatView::of(dropped.y), splits[0], perms, primal_opts(o), std::vector<std::size_t>{0});
    ASSERT_TRUE(got[0].has_value()) << side;
    EXPECT_NEAR(*got[0], want0[0], 1e-12) << side;
    std::size_t certified = 0;
    for (std::size_t j = 0; j < got.size(); ++j) {
      if (!got[j]) continue;
      ++certified;
      EXPECT_NEAR(*got[j], want[j], 1e-12) << side << " version " << j;
    }
    EXPECT_GE(certified * 10, got.size() * 8) << side;
    const auto zb = pls3_split_zbars_columns(MatView::of(big.x), MatView::of(big.y), splits, perms, o);
    const auto zp = pls3_split::pls3_split_zbars_columns_primal(MatView::of(big.x), MatView::of(big.y), splits,
                                                                     perms, primal_opts(o));
    for (std::size_t j = 0; j < zb.size(); ++j) EXPECT_NEAR(zb[j], zp[j], 1e-12) << side << " z-bar " << j;
  }
}

// Cases the route may not certify: every such cell is pending (recomputed by
// the primal route), never given another value.
TEST(Pls3Zbars, UncertifiableCellsArePending) {
  // max_iter 0: u stays zero, so a2 = 0 fails the second certificate.
  {
    const Data d = related_xy(40, 300, 4, 7);
    const auto splits = splits_of(40, 20, 2, 3);
    const auto perms = perms_of(40, 9, 5);
    for (const SplitIdx& s : splits) {
      for (const auto& cell : detail::pls3_split_cells(MatView::of(d.x), MatView::of(d.y), s, perms, {2, {0, 1e-8}}))
        EXPECT_FALSE(cell.has_value());
    }
    // Every cell pending: the z-bars are the primal route's, bit for bit.
    const auto zb = pls3_split_zbars_columns(MatView::of(d.x), MatView::of(d.y), splits, perms, {2, {0, 1e-8}});
    const auto zp = pls3_split::pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), splits, perms,
                                                                      {std::nullopt, 2, {0, 1e-8}});
    ASSERT_EQ(zb.size(), zp.size());
    EXPECT_EQ(std::memcmp(zb.data(), zp.data(), zb.size() * sizeof(double)), 0);
  }
  // Equal top eigenvalues of A with a sparse Y side: on the training rows
  // the two X columns are orthogonal +-1 patterns and Y swaps them, so
  // A = n_tr^2 I exactly.
  {
    const std::size_t n = 16;
    SplitIdx s;
    for (std::size_t i = 0; i < n; ++i) (i < 8 ? s.train : s.test).push_back(i);
    MatrixXd x(n, 2), y(n, 2);
    const MatrixXd noise = zarnet_test::gaussian(n, 2, 4);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      x(r, 0) = i < 8 ? ((i / 2) % 2 ? -1.0 : 1.0) : noise(r, 0);
      x(r, 1) = i < 8 ? (i % 2 ? -1.0 : 1.0) : noise(r, 1);
    }
    y.col(0) = x.col(1);
    y.col(1) = x.col(0);
    // Sparse (keep_y 1) and dense (no keep_y, keep_y = q): the direction
    // is not determined, so the primal route decides, bit for bit.
    for (const std::optional<std::uint64_t> keep_y : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(),
                                                      std::optional<std::uint64_t>(2)}) {
      const Pls3ZbarsOpts o{keep_y, {100, 1e-8}};
      const Cells cells = detail::pls3_split_cells(MatView::of(x), MatView::of(y), s, {}, o);
      ASSERT_EQ(cells.size(), 1u);
      EXPECT_FALSE(cells[0].has_value());
      const auto zb = pls3_split_zbars_columns(MatView::of(x), MatView::of(y), std::span(&s, 1), {}, o);
      const auto zp = pls3_split::pls3_split_zbars_columns_primal(MatView::of(x), MatView::of(y),
                                                                        std::span(&s, 1), {}, {std::nullopt, keep_y, o.iter});
      EXPECT_EQ(std::bit_cast<std::uint64_t>(zb[0]), std::bit_cast<std::uint64_t>(zp[0]));
    }
  }
}

// A standardized test block of Y that is not finite gives a present z = 0,
// as on the primal route. When the overflowing column is constant on the
// training rows it adds nothing to the scores instead, and both routes give
// the z without it.
TEST(Pls3Zbars, NonFiniteTestBlockOfYGivesZero) {
  for (bool constant_on_training : {false, true}) {
    Data d = related_xy(24, 50, 2, 3);
    SplitIdx s;
    for (std::size_t i = 0; i < 24; ++i) (i < 12 ? s.train : s.test).push_back(i);
    for (std::size_t i = 0; i < 12; ++i) d.y(static_cast<Eigen::Index>(i), 0) = -1e308;
    if (!constant_on_training) d.y(0, 0) = -0.5e308;
    d.y(15, 0) = 1.7e308;  // 1.7e308 minus the training mean (about -1e308) overflows
    const Cells c = detail::pls3_split_cells(MatView::of(d.x), MatView::of(d.y), s, {}, {std::nullopt, {100, 1e-8}});
    const auto p = pls3_split::pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, {}, {},
                                                                std::vector<std::size_t>{0});
    ASSERT_TRUE(c[0].has_value()) << constant_on_training;
    if (!constant_on_training) {
      EXPECT_EQ(*c[0], 0.0);
      EXPECT_EQ(p[0], 0.0);
      continue;
    }
    const Data dropped = zarnet_test::without_column(d, true, 0);
    const auto want = pls3_split::pls3_split_columns_z_primal(MatView::of(dropped.x), MatView::of(dropped.y), s,
                                                                   {}, {}, std::vector<std::size_t>{0});
    EXPECT_NE(want[0], 0.0);
    EXPECT_NEAR(*c[0], want[0], 1e-12);
    EXPECT_NEAR(p[0], want[0], 1e-12);
  }
}

// An extreme X value on a test row stays finite once standardized and keeps
// K_te finite, but the test scores K_te (S u) carry the size of s1 on top of
// it and overflow, where the primal scores X_te w (unit w) stay finite. Such
// versions are pending: the primal route's z, never a NaN of this route's.
TEST(Pls3Zbars, OverflowingTestScoresArePending) {
  Data d = related_xy(30, 60, 3, 11);
  SplitIdx s;
  for (std::size_t i = 0; i < 30; ++i) (i < 15 ? s.train : s.test).push_back(i);
  d.x(20, 0) = 5e307;
  const auto perms = perms_of(30, 9, 4);
  for (const std::optional<std::uint64_t> keep_y : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
    const Pls3ZbarsOpts o{keep_y, {100, 1e-8}};
    const Cells got = detail::pls3_split_cells(MatView::of(d.x), MatView::of(d.y), s, perms, o);
    const auto want = pls3_split::pls3_split_columns_z_primal(MatView::of(d.x), MatView::of(d.y), s, perms,
                                                                   primal_opts(o), all_cols(perms.size() + 1));
    std::size_t finite = 0;
    for (std::size_t j = 0; j < got.size(); ++j) {
      ASSERT_TRUE(std::isfinite(want[j])) << j;
      if (got[j]) {
        ++finite;
        EXPECT_NEAR(*got[j], want[j], 1e-10) << j;
      }
    }
    EXPECT_LT(finite, got.size());  // the fixture does overflow
    const auto zb = pls3_split_zbars_columns(MatView::of(d.x), MatView::of(d.y), std::span(&s, 1), perms, o);
    for (std::size_t j = 0; j < zb.size(); ++j) EXPECT_NEAR(zb[j], want[j], 1e-10) << j;
  }
}

// The thresholded iteration's checks on hand-made matrices.
TEST(Pls3Zbars, SparseIterationChecks) {
  // Gap test: equal top eigenvalues. Selection test: a tie at the keep
  // boundary (w = 3 e0 leaves two zeros to choose from).
  EXPECT_EQ(weights_of(sym({{2, 0, 0}, {0, 2, 0}, {0, 0, 1}}), 2, 100, 1e-8).kind, Kind::Pending);
  EXPECT_EQ(weights_of(sym({{3, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 2, 100, 1e-8).kind, Kind::Pending);
  // A vanishing thresholded vector.
  EXPECT_EQ(weights_of(sym({{3e-20, 1e-20, 0}, {1e-20, 2e-20, 0}, {0, 0, 1e-21}}), 2, 100, 1e-8).kind,
            Kind::Vanished);
  // max_iter 0: accepted here with u = 0 (the cell's second certificate
  // rejects it).
  const auto none = weights_of(sym({{3, 1, 0}, {1, 2, 0.5}, {0, 0.5, 1}}), 2, 0, 1e-8);
  EXPECT_EQ(none.kind, Kind::Accepted);
  EXPECT_EQ(none.sweeps, 0u);
  EXPECT_EQ(none.u.norm(), 0.0);

  // The first sweep's change D, computed as the iteration does; a tol within
  // tol2 = tol 1e-5 of D, on either side, is pending.
  const MatrixXd a = sym({{4, 1, 0.2, 0}, {1, 3, 0.3, 0.1}, {0.2, 0.3, 1, 0.2}, {0, 0.1, 0.2, 0.5}});
  const auto e = linalg::self_adjoint_eigen(MatView::of(a), linalg::Par::Sequential);
  const VectorXd v0 = e->vectors.col(3);
  VectorXd w = linalg::mat_vec(MatView::of(a), as_view(v0), linalg::Par::Sequential);
  ASSERT_TRUE(fit::select_and_normalize(w, 2, 1e-14));
  const double dd = (w - v0).cwiseAbs().maxCoeff();
  ASSERT_GT(dd, 1e-3);
  for (double tol : {dd, dd * (1 + 5e-6), dd * (1 - 5e-6)}) {
    EXPECT_EQ(weights_of(a, 2, 100, tol).kind, Kind::Pending) << tol / dd;
  }
  const auto stop1 = weights_of(a, 2, 100, dd * 1.01);
  EXPECT_EQ(stop1.kind, Kind::Accepted);
  EXPECT_EQ(stop1.sweeps, 1u);
  EXPECT_EQ(stop1.v, w);
  EXPECT_EQ(stop1.u, v0);
  const auto more = weights_of(a, 2, 100, dd * 0.99);
  EXPECT_EQ(more.kind, Kind::Accepted);
  EXPECT_GT(more.sweeps, 1u);

  // Over 400 sweeps: accepted when the restricted problem is well separated
  // (ratio 100), pending when it is not (ratio 500); up to 400 sweeps the
  // ratio is not asked.
  const auto fast = weights_of(slow_matrix(0.99), 2, 20000, 1e-8);
  EXPECT_EQ(fast.kind, Kind::Accepted);
  EXPECT_GT(fast.sweeps, 400u);
  EXPECT_LT(fast.sweeps, 20000u);
  EXPECT_NEAR(restricted_sweeps(MatView::of(slow_matrix(0.99)), as_view(fast.v)), 100.0, 1e-6);
  EXPECT_EQ(weights_of(slow_matrix(0.998), 2, 20000, 1e-8).kind, Kind::Pending);
  const auto capped = weights_of(slow_matrix(0.998), 2, 400, 1e-8);
  EXPECT_EQ(capped.kind, Kind::Accepted);
  EXPECT_EQ(capped.sweeps, 400u);
  EXPECT_EQ(weights_of(slow_matrix(0.998), 2, 401, 1e-8).kind, Kind::Pending);
}

// Same bits for 1, 2 and 8 threads and budgets 0, 1K and unset, dense and
// sparse, with the kernels accumulated over two column blocks.
TEST(Pls3Zbars, SameBitsForThreadsAndBudgets) {
  const Data d = related_xy(60, 9000, 3, 21);
  const auto splits = splits_of(60, 30, 5, 8);
  const auto perms = perms_of(60, 15, 2);
  for (std::optional<std::uint64_t> ky : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    zarnet_test::expect_same_everywhere(
        {.via = zarnet_test::ThreadsVia::Arena},
        [&] { return pls3_split_zbars_columns(MatView::of(d.x), MatView::of(d.y), splits, perms, {ky, {100, 1e-8}}); },
        [](const std::vector<double>& first, const std::vector<double>& z, const zarnet_test::Setting& at) {
          ASSERT_EQ(z.size(), first.size());
          EXPECT_EQ(std::memcmp(z.data(), first.data(), z.size() * sizeof(double)), 0) << at.threads;
        });
  }
}
