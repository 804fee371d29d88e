// Observed split correlations of the PLS3 split_nb test: streamed route
// against the primal route, its pending cases and their fallback.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/route_oracle.h"
#include "common/signal_fixtures.h"
#include "base.h"
#include "common/sweep.h"
#include "linalg.h"
#include "pls3.h"
#include "pls3_signal_test/split_nb.h"
#include "standardize.h"
#include "stream.h"

using namespace zarnet;
using namespace zarnet::pls3_signal_test;
using Eigen::MatrixXd;
using signal_test::SplitIdx;
using pls3_split::PrimalColumnOpts;
using pls3_split::thin_svd_bytes;

namespace {

// Test rows every `every`-th row from `offset`, the rest training rows.
SplitIdx strided_split(std::size_t n, std::size_t every, std::size_t offset) {
  SplitIdx s;
  for (std::size_t i = 0; i < n; ++i) (i % every == offset ? s.test : s.train).push_back(i);
  return s;
}

struct Data {
  MatrixXd x, y;
};

Data related(std::size_t n, std::size_t p, std::size_t q, std::uint32_t seed) {
  Data d{zarnet_test::gaussian(n, p, seed), zarnet_test::gaussian(n, q, seed + 1)};
  d.y.col(0) += 1.2 * d.x.col(0);
  if (q > 1) d.y.col(1) -= 0.7 * d.x.col(p - 1);
  return d;
}

// The two routes of the observed split correlations.
enum class SplitNbRoute { Primal, Streamed };

std::string route_name(SplitNbRoute r) {
  switch (r) {
    case SplitNbRoute::Primal:
      return "Primal";
    case SplitNbRoute::Streamed:
      return "Streamed";
  }
  return "SplitNbRoute(" + std::to_string(static_cast<int>(r)) + ")";
}

}  // namespace

TEST(Pls3SplitNb, StreamedMatchesPrimalOnOneAndManyBlocks) {
  struct Case {
    std::size_t n, p, q;
  };
  using Route = SplitNbRoute;
  struct Inputs {
    Data d;
    std::vector<SplitIdx> splits;
  };
  // 20 000 rows give 16-column blocks, so p = 20 walks two blocks.
  const std::vector<zarnet_test::RouteCase<Case, Route>> cases = {{{60, 9, 3}, {Route::Streamed}},
                                                                  {{20000, 20, 2}, {Route::Streamed}}};
  zarnet_test::check_routes_against_primal(
      Route::Primal, cases,
      [](const Case& c) {
        return Inputs{related(c.n, c.p, c.q, 7),
                      {strided_split(c.n, 3, 0), strided_split(c.n, 3, 1), strided_split(c.n, 4, 2)}};
      },
      [](const Inputs& in, Route route) {
        const MatView x = MatView::of(in.d.x), y = MatView::of(in.d.y);
        switch (route) {
          case Route::Primal:
            return zarnet_test::Ran{Route::Primal, pls3_split_lv_correlations(x, y, in.splits, PrimalColumnOpts{})};
          case Route::Streamed:
            return zarnet_test::Ran{Route::Streamed, pls3_split_lv_correlations_streamed(x, y, in.splits)};
        }
        panic("split_nb: no route " + route_name(route));
      },
      [](const Case&, Route, const std::vector<double>& primal, const std::vector<double>& streamed) {
        ASSERT_EQ(streamed.size(), primal.size());
        for (std::size_t i = 0; i < streamed.size(); ++i) EXPECT_NEAR(streamed[i], primal[i], 1e-10);
      },
      // Each split alone on the streamed route, too.
      [](const Case& c, const Inputs& in, const std::vector<double>& primal) {
        ASSERT_EQ(c.n == 20000, stream::stream_block_width(c.n * 2 / 3) < c.p);
        ASSERT_EQ(primal.size(), in.splits.size());
        for (std::size_t i = 0; i < in.splits.size(); ++i) {
          const auto r = pls3_split_r_streamed(MatView::of(in.d.x), MatView::of(in.d.y), in.splits[i]);
          ASSERT_TRUE(r.has_value()) << c.n << " split " << i;
          EXPECT_NEAR(*r, primal[i], 1e-10);
          EXPECT_GT(std::abs(*r), 0.1);
        }
      });
}

// A column zero on the training rows and huge on a test row adds nothing on
// either route: the streamed and the primal correlation both equal the
// primal correlation without that column, on X and on Y.
TEST(Pls3SplitNb, ColumnZeroOnTrainingRowsAddsNothingOnBothRoutes) {
  const zarnet_test::XYData base = zarnet_test::related_xy(24, 12, 5, 61);
  const SplitIdx s = strided_split(24, 3, 1);
  const auto row = static_cast<Eigen::Index>(s.test[1]);
  for (bool y_side : {false, true}) {
    const auto big = zarnet_test::zero_but_one(base, y_side, 2, row, 1e20);
    const auto dropped = zarnet_test::without_column(base, y_side, 2);
    const double want = pls3_split_r_primal(MatView::of(dropped.x), MatView::of(dropped.y), s, PrimalColumnOpts{});
    EXPECT_NEAR(pls3_split_r_primal(MatView::of(big.x), MatView::of(big.y), s, PrimalColumnOpts{}), want, 1e-12)
        << (y_side ? "Y" : "X");
    const auto r = pls3_split_r_streamed(MatView::of(big.x), MatView::of(big.y), s);
    ASSERT_TRUE(r.has_value()) << (y_side ? "Y" : "X");
    EXPECT_NEAR(*r, want, 1e-12) << (y_side ? "Y" : "X");
  }
}

TEST(Pls3SplitNb, PendingSplitsEndAsThePrimalRouteDoes) {
  // Training rows where X and Y are exactly orthogonal after centring: the
  // cross-covariance is 0, so no component is certified.
  const std::size_t n = 12;
  MatrixXd x(n, 2), y(n, 2);
  const double xa[8] = {1, -1, 1, -1, 1, -1, 1, -1}, ya[8] = {1, 1, -1, -1, 1, 1, -1, -1};
  for (std::size_t i = 0; i < 8; ++i) {
    x(i, 0) = xa[i];
    x(i, 1) = 2 * xa[i];
    y(i, 0) = ya[i];
    y(i, 1) = -ya[i];
  }
  for (std::size_t i = 8; i < n; ++i) {
    x(i, 0) = 0.3 * i;
    x(i, 1) = -0.1 * i;
    y(i, 0) = 0.2 * i * i;
    y(i, 1) = 1.0 / i;
  }
  SplitIdx s;
  for (std::size_t i = 0; i < n; ++i) (i < 8 ? s.train : s.test).push_back(i);
  EXPECT_FALSE(pls3_split_r_streamed(MatView::of(x), MatView::of(y), s).has_value());
  // A non-finite test row of Y: pending when streamed, 0 on the primal route.
  const Data d = related(30, 4, 2, 17);
  MatrixXd y_inf = d.y;
  const SplitIdx s2 = strided_split(30, 3, 1);
  y_inf(s2.test[1], 1) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(pls3_split_r_streamed(MatView::of(d.x), MatView::of(y_inf), s2).has_value());
  EXPECT_EQ(pls3_split_r_primal(MatView::of(d.x), MatView::of(y_inf), s2, PrimalColumnOpts{}), 0.0);
  // Mixed with a certified split, the pending ones take the primal values.
  const std::vector<SplitIdx> splits = {s2, strided_split(30, 3, 0)};
  const auto got = pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(y_inf), splits);
  const auto want = pls3_split_lv_correlations(MatView::of(d.x), MatView::of(y_inf), splits, PrimalColumnOpts{});
  EXPECT_EQ(got[0], 0.0);
  EXPECT_EQ(want[0], 0.0);
  const std::vector<SplitIdx> one = {s};
  EXPECT_EQ(pls3_split_lv_correlations_streamed(MatView::of(x), MatView::of(y), one)[0],
            pls3_split_r_primal(MatView::of(x), MatView::of(y), s, PrimalColumnOpts{}));
}

// A leading singular value above the extraction floor g but below 8 g may be
// rounding noise: the streamed route leaves the split pending, and the
// primal route gives its value. The 32 training rows repeat the orthogonal
// pattern above, plus delta times X's pattern in Y's first column; delta is
// scanned until sigma falls between g and 8 g (with enough rows that the
// absolute floor 1e-12 lies below 8 g).
TEST(Pls3SplitNb, ComponentWithinEightFloorsIsPending) {
  const std::size_t n_train = 32, n = n_train + 4;
  const double xa[8] = {1, -1, 1, -1, 1, -1, 1, -1}, ya[8] = {1, 1, -1, -1, 1, 1, -1, -1};
  SplitIdx s;
  for (std::size_t i = 0; i < n; ++i) (i < n_train ? s.train : s.test).push_back(i);
  auto data = [&](double delta) {
    Data d{MatrixXd(n, 2), MatrixXd(n, 2)};
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      const bool tr = i < n_train;
      const double a = tr ? xa[i % 8] : 0.3 * static_cast<double>(i) - 10.0;
      const double b = tr ? ya[i % 8] : 0.02 * static_cast<double>(i * i) - 15.0;
      d.x(r, 0) = a;
      d.x(r, 1) = tr ? 2 * a : -0.1 * static_cast<double>(i);
      d.y(r, 0) = b + delta * a;
      d.y(r, 1) = tr ? -b : 1.0 / static_cast<double>(i);
    }
    return d;
  };
  // sigma / g as the streamed route sees it (one column block here).
  auto ratio = [&](const Data& d) {
    const auto xs = linalg::standardize_rows_fro(MatView::of(d.x), s.train, std::nullopt, std::nullopt);
    const auto ys = linalg::standardize_rows_fro(MatView::of(d.y), s.train, std::nullopt, std::nullopt);
    const MatrixXd m = linalg::mat_mul(linalg::transpose(MatView::of(xs.values)), MatView::of(ys.values),
                                       linalg::Par::Sequential);
    const double g = static_cast<double>(n_train) * 0x1p-52 * xs.fro * ys.fro;
    auto lv = pls3::pls3_lv1_from_cross_cov(MatView::of(m), g);
    return lv && lv->has_value() && (*lv)->s >= 1e-12 ? (*lv)->s / g : 0.0;
  };
  int inside = 0, above = 0;
  for (int e = 20; e <= 60; ++e) {
    const Data d = data(std::ldexp(1.0, -e));
    const double r = ratio(d);
    const auto streamed = pls3_split_r_streamed(MatView::of(d.x), MatView::of(d.y), s);
    if (r >= 1.0 && r < 8.0) {
      ++inside;
      EXPECT_FALSE(streamed.has_value()) << "sigma / g = " << r;
      const std::vector<SplitIdx> one = {s};
      const double got = pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(d.y), one)[0];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                std::bit_cast<std::uint64_t>(pls3_split_r_primal(MatView::of(d.x), MatView::of(d.y), s, {})));
    } else if (r >= 8.0 && r < 64.0 && streamed) {
      ++above;  // just past the margin: certified
    }
  }
  EXPECT_GE(inside, 1);
  EXPECT_GE(above, 1);
}

TEST(Pls3SplitNb, KeepLimitsReachThePrimalRoute) {
  const Data d = related(50, 8, 3, 27);
  const std::vector<SplitIdx> splits = {strided_split(50, 3, 0), strided_split(50, 3, 2)};
  const auto dense = pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), splits, PrimalColumnOpts{});
  const auto sparse = pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), splits,
                                                 PrimalColumnOpts{2, 1, {100, 1e-10}});
  for (std::size_t i = 0; i < splits.size(); ++i) EXPECT_NE(dense[i], sparse[i]);
}

TEST(Pls3SplitNb, SameBitsForAnyThreadCount) {
  const Data d = related(80, 12, 3, 37);
  std::vector<SplitIdx> splits;
  for (std::size_t k = 0; k < 6; ++k) splits.push_back(strided_split(80, 3 + k % 2, k % 3));
  zarnet_test::expect_same_everywhere(
      {.threads = {1, 3, 8}, .budgets = {}, .via = zarnet_test::ThreadsVia::Arena},
      [&] {
        return std::make_pair(
            pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(d.y), splits),
            pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), splits, PrimalColumnOpts{}));
      },
      [&](const auto& first, const auto& got, const zarnet_test::Setting&) {
        const auto& [first_s, first_p] = first;
        const auto& [s, p] = got;
        for (std::size_t i = 0; i < splits.size(); ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(s[i]), std::bit_cast<std::uint64_t>(first_s[i]));
          EXPECT_EQ(std::bit_cast<std::uint64_t>(p[i]), std::bit_cast<std::uint64_t>(first_p[i]));
        }
      });
}

TEST(Pls3SplitNb, StreamedUnitBytes) {
  const std::uint64_t p = 10, q = 3;
  const std::uint64_t base = thin_svd_bytes(p, q) + 8 * pad8(p) * q + 8 * pad8(p) * 3 + 8 * pad8(q) * 3;
  EXPECT_EQ(streamed_split_unit_bytes({}, p, q), base);
  const std::vector<SplitIdx> splits = {strided_split(75, 3, 0)};  // 50 training, 25 test rows
  EXPECT_EQ(streamed_split_unit_bytes(splits, p, q), base + 8 * 5240 * pad8(50) + 8 * 5240 * pad8(25));
}
