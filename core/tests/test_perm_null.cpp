// Permutation null of PLS1 coefficients: the engine choice, the statistics,
// the agreement of the three engines with a plain refit of each permuted
// response, the seeded draw order and the checks in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bits.h"
#include "common/data.h"
#include "common/route_oracle.h"
#include "common/sweep.h"
#include "fit.h"
#include "linalg.h"
#include "perm_null.h"
#include "rng.h"
#include "standardize.h"

using namespace zarnet;
using namespace zarnet::perm_null;

namespace {

using zarnet_test::same_bits;

// NaN and infinity serve both as bad input and as buffer entries that the statistics must skip.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Data = zarnet_test::XY;

// y carries signal from the first two columns.
Data make_data(std::size_t n, std::size_t p, std::uint32_t seed) {
  // 1 % pi sends the second signal term to column 0 when p = 1, so the generator works for any p
  // of at least 1.
  const auto pi = static_cast<Eigen::Index>(p);
  return zarnet_test::gaussian_xy(static_cast<Eigen::Index>(n), pi, seed,
                                  [&](const MatrixXd& x, Eigen::Index i, double z) {
                                    return x(i, 0) - 0.5 * x(i, 1 % pi) + 0.7 * z;
                                  });
}

// Only n_perm and the choice to return the per-permutation coefficient matrix are set; every other
// option keeps its default.
PermNullOpts opts(std::uint64_t n_perm, bool matrix) {
  PermNullOpts o;
  o.n_perm = n_perm;
  o.return_perm_matrix = matrix;
  return o;
}

Result<PermNullOutput> run(const Data& d, std::uint64_t k, const PermNullOpts& o, std::optional<VecView> w = std::nullopt,
                           std::uint64_t seed = 7) {
  // The default seed is 7 with no weights; tests that redraw the permutations with perms_of must
  // pass the same seed.
  return pls1_perm_null(MatView::of(d.x), as_view(d.y), k, w, o, seed);
}

// The standardized coefficients of a plain refit of y_std permuted by perm.
VectorXd refit(const MatrixXd& xs, const VectorXd& ys, const std::vector<std::size_t>& perm, std::uint64_t k) {
  VectorXd yp(ys.size());
  // yp[i] = ys[perm[i]], so perm maps each output row to its source row. For example, perm = {2,
  // 0, 1} gives yp = (ys2, ys0, ys1).
  for (Eigen::Index i = 0; i < ys.size(); ++i) yp[i] = ys[static_cast<Eigen::Index>(perm[i])];
  const MatView xv = MatView::of(xs);
  // The fit uses the standardized X with its Frobenius norm and returns standardized coefficients.
  // The primal engine must match this bit for bit, and the Gram engines to 1e-10.
  return fit::pls1_fit_prepared_fro(xv, as_view(yp), k, std::nullopt, linalg::fro_norm(xv), true).coef;
}

// Rebuilds the permutation draws from a seed: resolve the root, derive n_perm child seeds from its
// generator, and draw one permutation of n from each child generator, so row r uses the r-th child
// seed.
std::vector<std::vector<std::size_t>> perms_of(std::uint64_t seed, std::size_t n_perm, std::size_t n) {
  auto root = rng::resolve_seed(seed);
  const std::vector<std::uint64_t> seeds = rng::child_seeds(root->rng, n_perm);
  std::vector<std::vector<std::size_t>> out;
  for (std::uint64_t s : seeds) {
    rng::Rng g = rng::child_rng(s);
    out.push_back(rng::permutation(n, g));
  }
  return out;
}

// The engine block of a route, as run_engine builds it from the engine
// matrix; perm_null has no NoRefit or Dual route.
PermBlock block_of(PermNullRoute route, const MatView& xv) {
  // Primal holds only X's Frobenius norm, Nspace an n-space Gram and GramP a p x p Gram, both
  // built with parallel linear algebra.
  switch (route) {
    case PermNullRoute::Primal:
      return PermBlock(std::in_place_type<PrimalBlock>, PrimalBlock{linalg::fro_norm(xv)});
    case PermNullRoute::Nspace:
      return PermBlock(std::in_place_type<dual_route::multi_k::NspaceGram>, xv, linalg::Par::Parallel);
    case PermNullRoute::GramP:
      return PermBlock(std::in_place_type<gram_p::GramPBlock>, xv, linalg::Par::Parallel, true);
    case PermNullRoute::NoRefit:
    case PermNullRoute::Dual:
      break;
  }
  // Reached for NoRefit, Dual, or any value outside the listed routes, so a test cannot silently
  // run without an engine.
  panic("perm_null: no engine block for route " + zarnet_test::route_name(route));
}

// The route whose engine a block is; a block alternative without a route
// does not compile.
PermNullRoute route_of(const PermBlock& block) {
  // The static_assert in the final branch turns any new PermBlock alternative into a compile error
  // until it is given a route.
  return std::visit(
      [](const auto& engine) {
        using E = std::decay_t<decltype(engine)>;
        if constexpr (std::is_same_v<E, PrimalBlock>) {
          return PermNullRoute::Primal;
        } else if constexpr (std::is_same_v<E, dual_route::multi_k::NspaceGram>) {
          return PermNullRoute::Nspace;
        } else {
          static_assert(std::is_same_v<E, gram_p::GramPBlock>, "a PermBlock alternative without a route");
          return PermNullRoute::GramP;
        }
      },
      block);
}

}  // namespace

// Each row gives n, p, k, n_perm and weighting, together with the engine perm_null_route must
// pick.
TEST(PermNullRoute, TableAndBoundaries) {
  struct Row {
    std::uint64_t n, p, k, n_perm;
    bool weighted;
    PermNullRoute want;
  };
  // This is 2^63, so at k = 2 the product n_perm * k is 2^64, one past the largest uint64_t.
  const std::uint64_t big = std::uint64_t{1} << 63;
  const Row rows[] = {
      {100, 5000, 1, 1000, false, PermNullRoute::Nspace},
      {100, 5000, 1, 1000, true, PermNullRoute::Primal},
      {5000, 50, 2, 1000, false, PermNullRoute::GramP},
      {1000, 1000, 1, 1000, false, PermNullRoute::GramP},
      {500, 100, 1, 100, false, PermNullRoute::Primal},
      {10000, 3, 3, 1000, false, PermNullRoute::Primal},
      // h p = (p + h) n exactly (h = 200, n = 100, p = 200): not n-space.
      {100, 200, 1, 200, false, PermNullRoute::Primal},
      {100, 201, 1, 200, false, PermNullRoute::Nspace},
      // n = 3000 p at k = 3 stays in the Gram-p test; one more row leaves it.
      {9000, 3, 3, 1000, false, PermNullRoute::GramP},
      {9001, 3, 3, 1000, false, PermNullRoute::Primal},
      // (2k + 1) n_perm n p = 1e8 exactly, and just below.
      {2000, 10, 2, 1000, false, PermNullRoute::GramP},
      {2000, 10, 2, 999, false, PermNullRoute::Primal},
      // n_perm k saturates (a wrapped product would be 0 and miss n-space).
      {100, 5000, 2, big, false, PermNullRoute::Nspace},
      // k = 3 never runs n-space; k > 3 and k > p are primal.
      {100, 5000, 3, 1000, false, PermNullRoute::Primal},
      {5000, 50, 4, 1000, false, PermNullRoute::Primal},
      {5000, 3, 4, 1000, false, PermNullRoute::Primal},
      {4, 3000, 4, 1000, false, PermNullRoute::Primal},
  };
  for (const Row& r : rows) {
    // The argument order is n, p, n_perm, k, weighted, which differs from the field order of Row.
    EXPECT_EQ(perm_null_route(r.n, r.p, r.n_perm, r.k, r.weighted), r.want)
        << r.n << " x " << r.p << " k=" << r.k << " n_perm=" << r.n_perm << " weighted=" << r.weighted;
  }
}

// Over a row-major rows x p buffer, each column gets a mean and a sample sd over its finite
// entries only. z is beta_ref / sd when sd is above the floor, and NaN otherwise.
TEST(PermNullStats, FiniteValuesInRowOrderAgainstPlainLoops) {
  const double floor = 1.4901161193847656e-08;
  // Columns: mixed with NaN and inf; none finite; one finite; sd exactly at
  // the floor's neighbourhood; plain; with -inf.
  const std::size_t p = 6, rows = 4;
  const double a = 1.0, b = 1.0 + 2.0 * floor;  // two values, sd = sqrt(2) floor > floor
  // Entry (r, j) sits at r * p + j. Column 0 has finite 1 and 4, column 1 has none, column 2 only
  // 3.5, column 3 has a and b, column 4 is all finite, and column 5 has 1, 2 and 4.
  const std::vector<double> buf = {
      1.0, kNaN, kNaN, a, 2.0, -kInf,  //
      kNaN, kNaN, 3.5, b, 3.0, 1.0,    //
      4.0, kInf, kNaN, kNaN, 5.0, 2.0,  //
      kInf, kNaN, kInf, kNaN, 7.0, 4.0,  //
  };
  const std::vector<double> beta_ref = {2.0, 1.0, -3.0, 0.25, -1.5, 0.5};
  const PermStats st = perm_stats(buf, rows, p, beta_ref);
  // These are two-pass reference loops with divisor c - 1: no finite entry gives mean 0 and sd 0,
  // and one entry gives sd 0. EXPECT_EQ demands exact equality, so perm_stats must sum in the same
  // row order.
  for (std::size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    std::size_t c = 0;
    for (std::size_t r = 0; r < rows; ++r)
      if (std::isfinite(buf[r * p + j])) sum += buf[r * p + j], ++c;
    const double mean = c > 0 ? sum / static_cast<double>(c) : 0.0;
    double ss = 0.0;
    for (std::size_t r = 0; r < rows; ++r)
      if (std::isfinite(buf[r * p + j])) ss += (buf[r * p + j] - mean) * (buf[r * p + j] - mean);
    const double sd = c >= 2 ? std::sqrt(ss / static_cast<double>(c - 1)) : 0.0;
    EXPECT_EQ(st.mean[j], mean) << j;
    EXPECT_EQ(st.sd[j], sd) << j;
    if (sd > floor) {
      EXPECT_EQ(st.z[j], beta_ref[j] / sd) << j;  // not centred on the mean
    } else {
      EXPECT_TRUE(std::isnan(st.z[j])) << j;
    }
  }
  // Column 1 has no finite value; column 2 has one value, so its sd is 0 and z is NaN. Column 3's
  // sd of sqrt(2) floor is above the floor, so its z is finite.
  EXPECT_EQ(st.mean[1], 0.0);
  EXPECT_EQ(st.sd[1], 0.0);
  EXPECT_EQ(st.mean[2], 3.5);
  EXPECT_EQ(st.sd[2], 0.0);
  EXPECT_TRUE(std::isnan(st.z[2]));
  EXPECT_FALSE(std::isnan(st.z[3]));

  // -f, 0, f has sd f exactly: at 2^-26 the ratio is NaN, one step above it is not.
  const std::vector<double> one = {1.0};
  // The mean is 0 and ss = 2f^2, and dividing by 3 - 1 gives sd = f exactly. Because the floor
  // test is strict, z is NaN here.
  const std::vector<double> at = {-floor, 0.0, floor};
  const PermStats st_at = perm_stats(at, 3, 1, one);
  EXPECT_EQ(st_at.sd[0], floor);
  EXPECT_TRUE(std::isnan(st_at.z[0]));
  // One ulp up puts sd above the floor, so with beta_ref = 1 the z value is exactly 1 / sd.
  const double up = std::nextafter(floor, 1.0);
  const std::vector<double> above = {-up, 0.0, up};
  const PermStats st_up = perm_stats(above, 3, 1, one);
  ASSERT_GT(st_up.sd[0], floor);
  EXPECT_EQ(st_up.z[0], 1.0 / st_up.sd[0]);
}

TEST(PermNullEngines, GramRowsMatchThePrimalRow) {
  // Wide shapes hold the n-space Gram row against the primal row, tall ones
  // the p x p Gram row.
  struct Shape {
    std::uint64_t k;
    std::size_t n, p;
  };
  std::vector<zarnet_test::RouteCase<Shape, PermNullRoute>> cases;
  // There are four shapes: k = 1 and 2 crossed with a wide 40 x 300 input, expected on Nspace, and
  // a tall 300 x 12 input, expected on GramP.
  for (std::uint64_t k : {1, 2})
    for (auto [n, p] : {std::pair<std::size_t, std::size_t>{40, 300}, {300, 12}})
      cases.push_back({{k, n, p}, {p > n ? PermNullRoute::Nspace : PermNullRoute::GramP}});
  // The standardized data and the permutation of a shape.
  struct Prepared {
    std::uint64_t k;
    linalg::Standardized xs;
    VectorXd ys;
    std::vector<std::size_t> perm;
  };
  // One permuted row on a route.
  struct Row {
    std::vector<double> beta;
  };
  // The lambdas prepare a shape, run one permuted row on a route, compare a route's row with the
  // primal row within 1e-10 of the primal norm, and hold the primal row exactly to a plain refit.
  zarnet_test::check_routes_against_primal(
      PermNullRoute::Primal, cases,
      [](const Shape& c) {
        // The seed mixes k and n so each shape gets its own data; for example, k = 2 with n = 40
        // gives seed 62.
        const Data d = make_data(c.n, c.p, static_cast<std::uint32_t>(11 * c.k + c.n));
        Prepared out{c.k, linalg::standardize_weighted(MatView::of(d.x), std::nullopt),
                     linalg::standardize1_weighted(as_view(d.y), std::nullopt).values, {}};
        // A fixed child generator gives every route of a shape the same permutation.
        rng::Rng g = rng::child_rng(99);
        out.perm = rng::permutation(c.n, g);
        return out;
      },
      [](const Prepared& ctx, PermNullRoute route) {
        const MatView xv = MatView::of(ctx.xs.values);
        const PermBlock block = block_of(route, xv);
        Row row{std::vector<double>(static_cast<std::size_t>(xv.cols))};
        perm_row(block, xv, std::nullopt, as_view(ctx.ys), ctx.perm, ctx.k, row.beta);
        // The route is read back from the block, so a block_of that built the wrong engine would
        // show up.
        return zarnet_test::Ran{route_of(block), std::move(row)};
      },
      [](const Shape& c, PermNullRoute, const Row& primal, const Row& other) {
        double norm = 0.0;
        for (double v : primal.beta) norm += v * v;
        norm = std::sqrt(norm);
        for (std::size_t j = 0; j < c.p; ++j)
          EXPECT_NEAR(other.beta[j], primal.beta[j], 1e-10 * norm) << "k=" << c.k << " j=" << j;
      },
      [](const Shape& c, const Prepared& ctx, const Row& primal) {
        const VectorXd ref = refit(ctx.xs.values, ctx.ys, ctx.perm, c.k);
        for (std::size_t j = 0; j < c.p; ++j) EXPECT_EQ(primal.beta[j], ref[static_cast<Eigen::Index>(j)]);
      });
}

TEST(PermNull, PrimalRowsAreRefitsOfTheSeededPermutations) {
  const Data d = make_data(60, 5, 3);
  // This guards the premise: at 60 x 5 with k = 2, the primal engine runs.
  ASSERT_EQ(perm_null_route(60, 5, 100, 2, false), PermNullRoute::Primal);
  auto out = run(d, 2, opts(100, true), std::nullopt, 12345);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->seed, 12345u);
  EXPECT_EQ(out->n_perm, 100u);
  EXPECT_EQ(out->k, 2u);
  EXPECT_EQ(out->n_eff, 60.0);
  ASSERT_TRUE(out->beta_perm_matrix);
  // The matrix holds 100 permutations x 5 coefficients, row-major, so row r, column j sits at r *
  // 5 + j.
  ASSERT_EQ(out->beta_perm_matrix->size(), 500u);

  const linalg::Standardized xs = linalg::standardize_weighted(MatView::of(d.x), std::nullopt);
  const VectorXd ys = linalg::standardize1_weighted(as_view(d.y), std::nullopt).values;
  const auto perms = perms_of(12345, 100, 60);
  for (std::size_t r = 0; r < 100; ++r) {
    const VectorXd c = refit(xs.values, ys, perms[r], 2);
    for (std::size_t j = 0; j < 5; ++j) ASSERT_EQ((*out->beta_perm_matrix)[r * 5 + j], c[static_cast<Eigen::Index>(j)]);
  }
  // Statistics recomputed from the returned buffer must match the output's own under same_bits,
  // which is used rather than == because z may hold NaN.
  const PermStats st = perm_stats(*out->beta_perm_matrix, 100, 5, out->beta_ref);
  EXPECT_TRUE(same_bits(st.mean, out->beta_perm_mean));
  EXPECT_TRUE(same_bits(st.sd, out->beta_perm_sd));
  EXPECT_TRUE(same_bits(st.z, out->beta_perm_z));

  // The reference: the pre-standardized fit's coefficients.
  fit::FitOpts fo;
  fo.pre_standardized = true;
  auto model = fit::pls1_fit_impl(MatView::of(xs.values), as_view(ys), 2, std::nullopt, fo);
  ASSERT_TRUE(model);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(out->beta_ref[j], model->coef[static_cast<Eigen::Index>(j)]);

  // Without the matrix: same statistics, no buffer.
  auto lean = run(d, 2, opts(100, false), std::nullopt, 12345);
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->beta_perm_matrix);
  EXPECT_TRUE(same_bits(lean->beta_perm_sd, out->beta_perm_sd));
}

TEST(PermNull, GramRoutesAgreeWithRefitsAndKeepTheirBitsAcrossThreads) {
  struct Case {
    std::size_t n, p;
    std::uint64_t k, n_perm;
    PermNullRoute route;
  };
  const Case cases[] = {{30, 200, 1, 100, PermNullRoute::Nspace},
                        {30, 200, 2, 100, PermNullRoute::Nspace},
                        {2000, 20, 1, 1000, PermNullRoute::GramP}};
  for (const Case& c : cases) {
    ASSERT_EQ(perm_null_route(c.n, c.p, c.n_perm, c.k, false), c.route);
    const Data d = make_data(c.n, c.p, static_cast<std::uint32_t>(c.n + c.k));
    // The runs use 1, 3 and 0 threads, and each must reproduce the first run's matrix and z
    // exactly; the first result is then checked against refits.
    const auto swept = zarnet_test::expect_same_everywhere(
        {.threads = {1, 3, 0}, .budgets = {}}, [&] { return run(d, c.k, opts(c.n_perm, true), std::nullopt, 5); },
        [](const auto& want, const auto& out, const zarnet_test::Setting& at) {
          ASSERT_TRUE(out) << out.error().message();
          ASSERT_TRUE(want);
          EXPECT_TRUE(same_bits(*out->beta_perm_matrix, *want->beta_perm_matrix)) << at.threads;
          EXPECT_TRUE(same_bits(out->beta_perm_z, want->beta_perm_z)) << at.threads;
        });
    // swept must exist and hold a successful Result before the first output is read.
    ASSERT_TRUE(swept && *swept) << (swept ? swept->error().message() : "no run");
    const std::optional<PermNullOutput> first = **swept;
    const linalg::Standardized xs = linalg::standardize_weighted(MatView::of(d.x), std::nullopt);
    const VectorXd ys = linalg::standardize1_weighted(as_view(d.y), std::nullopt).values;
    const auto perms = perms_of(5, c.n_perm, c.n);
    // A stride of 37 samples rows 0, 37 and 74 when n_perm is 100.
    for (std::size_t r = 0; r < c.n_perm; r += 37) {
      const VectorXd ref = refit(xs.values, ys, perms[r], c.k);
      const double norm = ref.norm();
      for (std::size_t j = 0; j < c.p; ++j)
        ASSERT_NEAR((*first->beta_perm_matrix)[r * c.p + j], ref[static_cast<Eigen::Index>(j)], 1e-10 * norm)
            << "row " << r;
    }
  }
}

// Equal weights must give exactly the unweighted bits and n_eff = 50. Unequal weights lower n_eff,
// and each row must be the weighted refit.
TEST(PermNull, WeightsEqualCountAsNoneUnequalRunPrimal) {
  const Data d = make_data(50, 6, 21);
  auto plain = run(d, 1, opts(100, true));
  ASSERT_TRUE(plain);
  const std::vector<double> equal(50, 3.0);
  auto eq = run(d, 1, opts(100, true), VecView(equal));
  ASSERT_TRUE(eq);
  EXPECT_TRUE(same_bits(eq->beta_ref, plain->beta_ref));
  EXPECT_TRUE(same_bits(*eq->beta_perm_matrix, *plain->beta_perm_matrix));
  EXPECT_EQ(eq->n_eff, 50.0);

  // Unequal weights: each row is the weighted refit of the permuted response
  // with the row scale following the row.
  std::vector<double> w(50);
  // The weights cycle through 0.5, 0.8, 1.1, 1.4 and 1.7.
  for (std::size_t i = 0; i < 50; ++i) w[i] = 0.5 + static_cast<double>(i % 5) * 0.3;
  auto wt = run(d, 1, opts(100, true), VecView(w));
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_LT(wt->n_eff, 50.0);
  auto nw = fit::validate_weights_for_k(VecView(w), 50, 1);
  const VecView wv = as_view(*nw->weights);
  const linalg::Standardized xs = linalg::standardize_weighted(MatView::of(d.x), wv);
  const VectorXd ys = linalg::standardize1_weighted(as_view(d.y), wv).values;
  // X is scaled once by the row scale s, while each permuted response entry ys[perm[i]] is scaled
  // by s[i] of its destination row i.
  const VectorXd s = fit::fit_row_scale(wv);
  const MatrixXd xe = fit::scale_rows(MatView::of(xs.values), as_view(s));
  // Seed 7 matches the default of run.
  const auto perms = perms_of(7, 100, 50);
  for (std::size_t r : {0u, 42u, 99u}) {
    VectorXd yp(50);
    for (std::size_t i = 0; i < 50; ++i) yp[i] = ys[perms[r][i]] * s[i];
    const VectorXd c = fit::pls1_fit_prepared_fro(MatView::of(xe), as_view(yp), 1, std::nullopt,
                                                  linalg::fro_norm(MatView::of(xe)), true)
                           .coef;
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ((*wt->beta_perm_matrix)[r * 6 + j], c[j]);
  }
}

// The order is n_perm, k, shape, k against p, finiteness, weights, a non-finite reference fit, and
// the buffer size.
TEST(PermNull, ChecksInOrder) {
  const Data d = make_data(20, 8, 1);
  auto msg = [](const Result<PermNullOutput>& r) { return r ? std::string("ok") : r.error().message(); };
  auto kind = [](const Result<PermNullOutput>& r) { return r ? error::Kind{} : r.error().kind(); };

  // n_perm first, even with k = 0 and a wrong y.
  VectorXd short_y = d.y.head(19);
  // k = 0 and a 19-row y are both wrong, yet only n_perm = 99 is reported; 100 is the smallest
  // accepted value.
  auto r1 = pls1_perm_null(MatView::of(d.x), as_view(short_y), 0, std::nullopt, opts(99, false), 1);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "n_perm must be ≥ 100, got 99");
  auto r2 = pls1_perm_null(MatView::of(d.x), as_view(short_y), 0, std::nullopt, opts(100, false), 1);
  EXPECT_EQ(r2.error().text(), "k must be >= 1");
  // With k = 9 and the short y, the shape mismatch is reported before k is compared with p.
  auto r3 = pls1_perm_null(MatView::of(d.x), as_view(short_y), 9, std::nullopt, opts(100, false), 1);
  EXPECT_EQ(kind(r3), error::Kind::DimensionMismatch);
  // With matching y, k = 9 against p = 8 gives k_exceeds_max(9, 8).
  auto r4 = run(d, 9, opts(100, false));
  ASSERT_EQ(kind(r4), error::Kind::KExceedsMax);
  EXPECT_EQ(r4.error(), ZarnetError::k_exceeds_max(9, 8));
  Data bad = d;
  bad.y[3] = kNaN;
  EXPECT_EQ(kind(run(bad, 1, opts(100, false))), error::Kind::NonFiniteInput);
  std::vector<double> neg(20, 1.0);
  neg[2] = -1.0;
  EXPECT_EQ(kind(run(d, 1, opts(100, false), VecView(neg))), error::Kind::InvalidWeights);

  // Finite data whose reference fit overflows (pre-standardized, so nothing
  // rescales it): its non-finite coefficients are an input error, not a
  // reference for permutations, weighted or not.
  Data huge_data = d;
  // Values near 1e200 are finite, but their squares near 1e400 exceed the double range.
  huge_data.x *= 1e200;
  huge_data.y *= 1e200;
  PermNullOpts pre = opts(100, true);
  pre.pre_standardized = true;
  const std::vector<double> w(20, 0.5);
  std::vector<double> w_uneq(20, 1.0);
  w_uneq[0] = 3.0;
  // The settings are no weights, equal weights of 0.5, and unequal weights, each tried at k = 1
  // and 2; every combination must fail as non-finite input.
  for (const auto& wt : {std::optional<VecView>{}, std::optional<VecView>(VecView(w)),
                         std::optional<VecView>(VecView(w_uneq))}) {
    for (std::uint64_t k : {1, 2}) {
      auto r = run(huge_data, k, pre, wt);
      ASSERT_FALSE(r) << "k " << k;
      EXPECT_EQ(r.error(), ZarnetError::non_finite_input());
      EXPECT_EQ(r.error().message(), "non-finite values in input");
    }
  }

  // An impossible buffer is refused at once, after the weight check.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  auto r5 = run(d, 1, opts(huge, false));
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().text(), "n_perm=4611686018427387904 with p=8 needs a permutation buffer of "
                               "18446744073709551615 bytes (n_perm * p * 8), more than the " +
                                   std::to_string(perm_null::detail::physical_memory_bytes()) +
                                   " bytes of memory on this machine; lower n_perm");
  // k = 0 with the huge n_perm gives r2's message, so the k check runs before the buffer check.
  EXPECT_EQ(msg(run(d, 0, opts(huge, false))), msg(r2));
  // Negative weights are still reported before the buffer size.
  EXPECT_EQ(kind(run(d, 1, opts(huge, false), VecView(neg))), error::Kind::InvalidWeights);
}
