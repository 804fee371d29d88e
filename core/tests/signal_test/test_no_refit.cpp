// The no-refit k = 1 split kernel against the exact refit on the same
// prepared split: every certified entry agrees with split_column_r, and the
// adversarial designs end either pending or agreeing, never another value.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/signal_fixtures.h"
#include <oneapi/tbb/task_arena.h>

#include "common/scoped_env.h"
#include "resample.h"
#include "rng.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_refit.h"
#include "splits.h"
#include "stream.h"

using namespace zarnet;
using namespace zarnet::signal_test;

namespace {

struct Tally {
  std::size_t certified = 0;
  std::size_t total = 0;
  double worst = 0.0;
};

std::optional<VecView> opt(const std::optional<Eigen::VectorXd>& w) {
  return w ? std::optional<VecView>(as_view(*w)) : std::nullopt;
}

// Runs the kernel on every split and checks each certified entry against the
// refit of the same outcome column on the same prepared split.
Tally check_against_refit(const Eigen::MatrixXd& x, const Eigen::MatrixXd& y, const std::vector<SplitIdx>& splits,
                          const std::optional<Eigen::VectorXd>& w, bool cross, const std::string& label) {
  Tally t;
  for (std::size_t b = 0; b < splits.size(); ++b) {
    NrSplitInput in{MatView::of(x), MatView::of(y), &splits[b], opt(w), cross};
    const auto r = nr_split_r(in);
    EXPECT_EQ(r.size(), static_cast<std::size_t>(y.cols()));
    const splits::PreparedSplit prep = splits::prepare_split(MatView::of(x), splits[b], opt(w));
    for (Eigen::Index j = 0; j < y.cols(); ++j) {
      ++t.total;
      if (!r[static_cast<std::size_t>(j)]) continue;
      ++t.certified;
      const Eigen::VectorXd col = y.col(j);
      const double ref = split_column_r(prep, splits[b], splits::VecResponse{as_view(col)}, 1, std::nullopt);
      const double got = *r[static_cast<std::size_t>(j)];
      const double diff = std::fabs(got - ref);
      if (!(diff <= 1e-10)) {
        ADD_FAILURE() << label << ": split " << b << " column " << j << " certified " << got << ", refit " << ref;
      } else if (diff > t.worst) {
        t.worst = diff;
      }
    }
  }
  return t;
}

std::vector<SplitIdx> splits_of(std::size_t n, std::size_t count, std::uint64_t seed) {
  rng::Rng g(seed);
  return *splits::draw_splits(n, 1, count, g);
}

std::vector<std::vector<std::size_t>> permutations(std::size_t n, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::vector<std::size_t>> out(count, std::vector<std::size_t>(n));
  for (auto& pi : out) {
    for (std::size_t i = 0; i < n; ++i) pi[i] = i;
    std::shuffle(pi.begin(), pi.end(), gen);
  }
  return out;
}

Eigen::MatrixXd outcome(const Eigen::VectorXd& y, std::span<const std::vector<std::size_t>> perms = {}) {
  return nr_outcome_matrix(as_view(y), nr_prescale(as_view(y)), perms);
}

}  // namespace

TEST(NrSplit, GaussianAgreesWithRefitAndCertifiesAlmostAll) {
  const Eigen::MatrixXd x = zarnet_test::gaussian(100, 300, 1);
  const auto perms = permutations(100, 50, 3);
  const auto splits = splits_of(100, 20, 4);
  // A response far from zero must not cost certification on well-centred
  // columns.
  for (double offset : {0.0, 50.0})
  for (bool weighted : {false, true}) {
    Eigen::VectorXd y = zarnet_test::gaussian_vec(100, 2);
    y += 0.3 * x.col(0);
    y.array() += offset;
    const Eigen::MatrixXd yy = outcome(y, perms);
    std::optional<Eigen::VectorXd> w;
    if (weighted) w = zarnet_test::uniform_weights(100, 5) / zarnet_test::uniform_weights(100, 5).mean();
    for (bool cross : {false, true}) {
      const std::string label = std::string(weighted ? "weighted" : "unweighted") + (cross ? " cross" : " blocks") +
                                " offset " + std::to_string(offset);
      const Tally t = check_against_refit(x, yy, splits, w, cross, label);
      EXPECT_GE(static_cast<double>(t.certified), 0.95 * static_cast<double>(t.total)) << label;
    }
  }
}

TEST(NrSplit, AdversarialDesignsArePendingOrExact) {
  const std::size_t n = 40, p = 12;
  const Eigen::MatrixXd base = zarnet_test::gaussian(n, p, 11);
  const Eigen::VectorXd noise = zarnet_test::gaussian_vec(n, 12);
  const auto splits = splits_of(n, 8, 13);
  struct Case {
    std::string name;
    Eigen::MatrixXd x;
    Eigen::VectorXd y;
    bool zero_everywhere;  // every entry must come out certified 0
  };
  std::vector<Case> cases;
  {
    Eigen::VectorXd y = 1e-9 * base.col(0) + noise;
    cases.push_back({"faint signal", base, y, false});
  }
  {
    Eigen::MatrixXd x = base;
    x.col(1) = (x.col(1).array() + 1e8).matrix();
    cases.push_back({"mean 1e8 sd", x, base.col(1) + noise, false});
  }
  {
    // A response far from zero against a badly centred column: the kernel's
    // uncentred products carry the response mean times the column sums.
    Eigen::MatrixXd x = base;
    x.col(1) = (x.col(1).array() + 1e8).matrix();
    Eigen::VectorXd y = (base.col(1) + noise).array() + 1e6;
    cases.push_back({"offset response, mean 1e8 sd", x, y, false});
  }
  {
    Eigen::MatrixXd x = base;
    x.col(2) *= 1e150;
    x.col(3) *= 1e-150;
    cases.push_back({"scales 1e150 and 1e-150", x, base.col(2) + 0.1 * noise, false});
  }
  {
    Eigen::MatrixXd x = base;
    x.col(4) = x.col(5);
    x.col(6) = x.col(5);
    cases.push_back({"duplicated columns", x, x.col(5) + 0.5 * noise, false});
  }
  cases.push_back({"y is a column of X", base, base.col(7), false});
  for (std::size_t s = 0; s < splits.size(); ++s) {
    // Constant integer on the training rows of split s only.
    Eigen::VectorXd y = noise;
    for (std::size_t i : splits[s].train) y[static_cast<Eigen::Index>(i)] = 3.0;
    cases.push_back({"constant on training rows of split " + std::to_string(s), base, y, false});
  }
  for (std::size_t s = 0; s < 2; ++s) {
    Eigen::VectorXd y = noise;
    for (std::size_t i : splits[s].test) y[static_cast<Eigen::Index>(i)] = -5.0;
    cases.push_back({"constant on test rows of split " + std::to_string(s), base, y, false});
  }
  const Eigen::VectorXd w = zarnet_test::uniform_weights(n, 14) / zarnet_test::uniform_weights(n, 14).mean();
  for (const Case& c : cases) {
    const Eigen::MatrixXd yy = outcome(c.y);
    for (bool weighted : {false, true}) {
      for (bool cross : {false, true}) {
        const std::optional<Eigen::VectorXd> wo = weighted ? std::optional<Eigen::VectorXd>(w) : std::nullopt;
        check_against_refit(c.x, yy, splits, wo, cross,
                            c.name + (weighted ? " weighted" : "") + (cross ? " cross" : ""));
      }
    }
  }
}

TEST(NrSplit, SpreadlessTargetsAreCertifiedZero) {
  const std::size_t n = 30;
  const Eigen::MatrixXd x = zarnet_test::gaussian(n, 9, 21);
  const Eigen::VectorXd noise = zarnet_test::gaussian_vec(n, 22);
  const auto splits = splits_of(n, 1, 23);
  const Eigen::VectorXd w = zarnet_test::uniform_weights(n, 24) / zarnet_test::uniform_weights(n, 24).mean();
  // An integer constant on the training rows: a = 0, certified 0 with or
  // without weights.
  Eigen::VectorXd y_train_const = noise;
  for (std::size_t i : splits[0].train) y_train_const[static_cast<Eigen::Index>(i)] = 7.0;
  // A constant on the test rows: certified 0 without test weights.
  Eigen::VectorXd y_test_const = noise;
  for (std::size_t i : splits[0].test) y_test_const[static_cast<Eigen::Index>(i)] = 2.5;
  for (bool cross : {false, true}) {
    for (bool weighted : {false, true}) {
      const std::optional<VecView> wv = weighted ? std::optional<VecView>(as_view(w)) : std::nullopt;
      const Eigen::MatrixXd y1 = outcome(y_train_const);
      const auto r1 = nr_split_r({MatView::of(x), MatView::of(y1), &splits[0], wv, cross});
      // With weights the weighted mean of the constant need not be exact, so
      // the target keeps a rounding-level spread: pending is allowed there,
      // any other value is not.
      if (!weighted) {
        ASSERT_TRUE(r1[0].has_value()) << cross;
      }
      if (r1[0]) {
        EXPECT_EQ(*r1[0], 0.0) << weighted << cross;
      }
    }
    const Eigen::MatrixXd y2 = outcome(y_test_const);
    const auto r2 = nr_split_r({MatView::of(x), MatView::of(y2), &splits[0], std::nullopt, cross});
    ASSERT_TRUE(r2[0].has_value()) << cross;
    EXPECT_EQ(*r2[0], 0.0);
  }
}

TEST(NrSplit, SeededSweepOfSmallDesigns) {
  std::mt19937_64 gen(31);
  std::uniform_int_distribution<int> dn(8, 40), dp(1, 60), dexp(-100, 100), coin(0, 1);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::size_t certified = 0, total = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const auto n = static_cast<std::size_t>(dn(gen));
    const auto p = static_cast<std::size_t>(dp(gen));
    Eigen::MatrixXd x(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
      const double scale = std::pow(10.0, dexp(gen));
      const double shift = coin(gen) ? scale * 1e3 * nd(gen) : 0.0;
      for (Eigen::Index i = 0; i < x.rows(); ++i) x(i, j) = shift + scale * nd(gen);
    }
    Eigen::VectorXd y(static_cast<Eigen::Index>(n));
    const double ys = std::pow(10.0, dexp(gen));
    for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = ys * (nd(gen) + (x(i, 0) != 0 ? 0.5 * (x(i, 0) > x(0, 0)) : 0));
    std::optional<Eigen::VectorXd> w;
    if (coin(gen)) {
      Eigen::VectorXd ww = zarnet_test::uniform_weights(n, static_cast<std::uint32_t>(100 + trial));
      w = ww / ww.mean();
    }
    const auto perms = permutations(n, 3, static_cast<std::uint32_t>(200 + trial));
    const Eigen::MatrixXd yy = outcome(y, perms);
    const auto splits = splits_of(n, 3, static_cast<std::uint64_t>(300 + trial));
    for (bool cross : {false, true}) {
      const Tally t = check_against_refit(x, yy, splits, w, cross, "trial " + std::to_string(trial));
      certified += t.certified;
      total += t.total;
    }
  }
  // The sweep must exercise the certified branch, not only pending.
  EXPECT_GT(certified, total / 2);
}

TEST(NrSplit, UnitWeightsGiveTheBitsOfNoWeightsAndCrossAgrees) {
  const std::size_t n = 60;
  const Eigen::MatrixXd x = zarnet_test::gaussian(n, 700, 41);  // more than one column block
  Eigen::VectorXd y = zarnet_test::gaussian_vec(n, 42) + 0.5 * x.col(3);
  const Eigen::MatrixXd yy = outcome(y, permutations(n, 5, 43));
  const auto splits = splits_of(n, 4, 44);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(n));
  for (const SplitIdx& s : splits) {
    for (bool cross : {false, true}) {
      const auto a = nr_split_r({MatView::of(x), MatView::of(yy), &s, std::nullopt, cross});
      const auto b = nr_split_r({MatView::of(x), MatView::of(yy), &s, as_view(ones), cross});
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t j = 0; j < a.size(); ++j) {
        ASSERT_EQ(a[j].has_value(), b[j].has_value());
        if (a[j]) {
          EXPECT_EQ(std::memcmp(&*a[j], &*b[j], sizeof(double)), 0);
        }
      }
    }
    const auto c0 = nr_split_r({MatView::of(x), MatView::of(yy), &s, std::nullopt, false});
    const auto c1 = nr_split_r({MatView::of(x), MatView::of(yy), &s, std::nullopt, true});
    for (std::size_t j = 0; j < c0.size(); ++j) {
      if (c0[j] && c1[j]) {
        EXPECT_NEAR(*c0[j], *c1[j], 1e-10);
      }
    }
  }
}

TEST(NrSplit, InputsAreNotWrittenAndBrokenInvariantsPanic) {
  const std::size_t n = 20;
  const Eigen::MatrixXd x = zarnet_test::gaussian(n, 15, 51);
  const Eigen::VectorXd y = zarnet_test::gaussian_vec(n, 52);
  const Eigen::VectorXd w = zarnet_test::uniform_weights(n, 53) / zarnet_test::uniform_weights(n, 53).mean();
  const Eigen::MatrixXd yy = outcome(y);
  const Eigen::MatrixXd x0 = x, yy0 = yy;
  const Eigen::VectorXd w0 = w;
  const auto splits = splits_of(n, 1, 54);
  for (bool cross : {false, true}) (void)nr_split_r({MatView::of(x), MatView::of(yy), &splits[0], as_view(w), cross});
  EXPECT_EQ(std::memcmp(x.data(), x0.data(), sizeof(double) * x.size()), 0);
  EXPECT_EQ(std::memcmp(yy.data(), yy0.data(), sizeof(double) * yy.size()), 0);
  EXPECT_EQ(std::memcmp(w.data(), w0.data(), sizeof(double) * w.size()), 0);

  const Eigen::MatrixXd short_y = yy.topRows(n - 1);
  EXPECT_THROW((void)nr_split_r({MatView::of(x), MatView::of(short_y), &splits[0], std::nullopt, false}), Panic);
  SplitIdx bad = splits[0];
  bad.test.back() = n;
  EXPECT_THROW((void)nr_split_r({MatView::of(x), MatView::of(yy), &bad, std::nullopt, false}), Panic);
  const Eigen::VectorXd short_w = w.head(n - 1);
  EXPECT_THROW((void)nr_split_r({MatView::of(x), MatView::of(yy), &splits[0], as_view(short_w), false}), Panic);
}

TEST(NrOutcomeMatrix, PowerOfTwoScaleAndExactPermutedColumns) {
  Eigen::VectorXd y(6);
  y << 3.0, -1024.0, 0.1, std::nan(""), 7.5, 1e-3;
  const double s = nr_prescale(as_view(y));
  EXPECT_EQ(s, 0x1p-10);
  const std::vector<std::vector<std::size_t>> perms = {{5, 4, 3, 2, 1, 0}, {1, 1, 0, 2, 3, 4}};
  const Eigen::MatrixXd m = nr_outcome_matrix(as_view(y), s, perms);
  ASSERT_EQ(m.rows(), 6);
  ASSERT_EQ(m.cols(), 3);
  for (Eigen::Index i = 0; i < 6; ++i) {
    const double c0 = y[i] * 0x1p-10;
    EXPECT_EQ(std::memcmp(&m(i, 0), &c0, sizeof(double)), 0);
    for (std::size_t j = 0; j < perms.size(); ++j) {
      const double cj = y[static_cast<Eigen::Index>(perms[j][static_cast<std::size_t>(i)])] * 0x1p-10;
      EXPECT_EQ(std::memcmp(&m(i, static_cast<Eigen::Index>(j + 1)), &cj, sizeof(double)), 0);
    }
  }
  Eigen::VectorXd zeros = Eigen::VectorXd::Zero(4);
  EXPECT_EQ(nr_prescale(as_view(zeros)), 0x1p1022);  // exponent raised to 1
  const std::vector<std::vector<std::size_t>> bad = {{0, 1, 2}};
  EXPECT_THROW((void)nr_outcome_matrix(as_view(y), s, bad), Panic);
}

// Drawn in place, the matrix holds the permutations the same generator gives
// when they are drawn first and listed, bit for bit, and leaves the generator
// where the listed draws leave it; a column count past what an index can
// address is out of memory, not a wrapped size.
TEST(NrOutcomeMatrix, DrawnPermutationsMatchListedOnes) {
  Eigen::VectorXd y(7);
  y << 3.0, -1024.0, 0.1, 2.5, 7.5, 1e-3, -0.0;
  const double s = nr_prescale(as_view(y));
  rng::Rng listed = rng::child_rng(5), drawn = rng::child_rng(5);
  std::vector<std::vector<std::size_t>> perms;
  for (int b = 0; b < 4; ++b) perms.push_back(rng::permutation(7, listed));
  const Eigen::MatrixXd want = nr_outcome_matrix(as_view(y), s, perms);
  const Eigen::MatrixXd got = nr_outcome_matrix(as_view(y), s, std::uint64_t{4}, drawn);
  ASSERT_EQ(got.cols(), 5);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * static_cast<std::size_t>(want.size())), 0);
  EXPECT_EQ(listed.next_u32(), drawn.next_u32());
  EXPECT_THROW((void)nr_outcome_matrix(as_view(y), s, UINT64_MAX, drawn), std::bad_alloc);
}

TEST(NrOutcomeMatrix, BlockWidthAndBytesPerSplit) {
  struct Row {
    std::size_t rows, width;
  };
  // Row counts whose byte count overflows 64 bits take the floor of 8 (2^61
  // rows once wrapped to zero bytes and divided by it).
  for (const Row& r : {Row{1000, 256}, Row{50, 5240}, Row{16384, 16}, Row{16385, 8}, Row{0, 262144},
                       Row{std::size_t{1} << 61, 8}, Row{(std::size_t{1} << 61) - 1, 8}, Row{SIZE_MAX, 8}}) {
    EXPECT_EQ(stream::stream_block_width(r.rows), r.width) << r.rows;
  }
  // Column chunks: about 2 MiB of outcome rows, multiples of 8 in [8, 256].
  EXPECT_EQ(nr_column_chunk(50, 50), 256u);
  EXPECT_EQ(nr_column_chunk(1000, 1000), 80u);     // 2^21 / (8 * 3000) = 87
  EXPECT_EQ(nr_column_chunk(100000, 100000), 8u);  // floor
  EXPECT_EQ(nr_column_chunk(0, 0), 256u);
  // The byte count term by term (w = 256 for 1000 rows, chunk 80).
  struct Case {
    NrSplitShape s;
    std::uint64_t bytes;
  };
  const std::uint64_t vec = 8 * (5 * 1000 + 2 * 1000);
  const Case cases[] = {
      {{1000, 1000, 500, 1, false}, 8 * 1 * 3000 + 8 * 256 * 1 + 8 * 256 * 2003 + vec + 32 * 2},
      {{1000, 1000, 500, 500, false}, 8 * 500 * 3000 + 8 * 256 * 80 + 8 * 256 * 2003 + vec + 32 * 2},
      {{1000, 1000, 500, 500, true}, 8 * 500 * 3000 + 8 * 1000 * 1000 + 8 * 256 * 2003 + vec + 32 * 2},
      {{1000, 1000, 20, 500, false}, 8 * 500 * 3000 + 8 * 256 * 80 + 8 * 20 * 2003 + vec + 32 * 1},
  };
  for (const Case& c : cases) EXPECT_EQ(nr_split_bytes(c.s), c.bytes) << c.s.p << " " << c.s.cols << c.s.cross;
  EXPECT_EQ(nr_split_bytes({std::size_t{1} << 62, std::size_t{1} << 62, 10, std::size_t{1} << 40, true}),
            ~std::uint64_t{0});
}

namespace {

std::optional<std::uint64_t> bits(const std::optional<double>& v) {
  return v ? std::optional<std::uint64_t>(std::bit_cast<std::uint64_t>(*v)) : std::nullopt;
}

}  // namespace

// Column blocks of any width give the bits of all columns at once: with and
// without the cross kernel, with and without weights, with block widths that
// are not a whole number of chunks, and with pending columns among them.
TEST(NrSplit, ColumnBlocksGiveTheBitsOfOnePass) {
  const std::size_t n = 100;
  Eigen::MatrixXd x = zarnet_test::gaussian(n, 30, 41);
  Eigen::VectorXd y = zarnet_test::gaussian_vec(n, 42) + 0.4 * x.col(2);
  const auto splits = splits_of(n, 2, 43);
  // A constant on the test rows of split 1 makes many of its columns pending.
  for (std::size_t i : splits[1].test) x(static_cast<Eigen::Index>(i), 3) = 1e8;
  const Eigen::MatrixXd yy = outcome(y, permutations(n, 699, 44));  // 700 columns
  const std::size_t chunk = nr_column_chunk(splits[0].train.size(), splits[0].test.size());
  ASSERT_EQ(chunk, 256u);
  Eigen::VectorXd w = zarnet_test::uniform_weights(n, 45);
  w /= w.mean();
  std::size_t pending = 0;
  for (bool weighted : {false, true})
  for (bool cross : {false, true})
  for (const SplitIdx& s : splits) {
    const std::optional<VecView> wv = weighted ? std::optional<VecView>(as_view(w)) : std::nullopt;
    const auto whole = nr_split_r({MatView::of(x), MatView::of(yy), &s, wv, cross, 0});
    for (std::size_t cols : {std::size_t{1}, chunk, chunk + 7, 2 * chunk, std::size_t{699}, std::size_t{700}}) {
      const auto part = nr_split_r({MatView::of(x), MatView::of(yy), &s, wv, cross, cols});
      ASSERT_EQ(part.size(), whole.size());
      for (std::size_t j = 0; j < whole.size(); ++j) {
        ASSERT_EQ(bits(part[j]), bits(whole[j])) << "cols " << cols << " column " << j << (cross ? " cross" : "")
                                                 << (weighted ? " weighted" : "");
      }
    }
    for (const auto& r : whole) pending += r ? 0 : 1;
  }
  EXPECT_GT(pending, 0u);
}

// The plan: the splits it lets run at once fit the budget whenever one chunk
// does, blocks are whole chunks (or every column), no block is narrower than
// the budget forces, and every column stays together when all fit.
TEST(NrSplit, PlanFitsTheBudgetInWholeChunks) {
  const NrSplitShape shapes[] = {{1000, 1000, 500, 20001, false},  // chunk 80
                                 {1000, 1000, 5000, 1000, true},   // cross kernel
                                 {50, 50, 40, 1000, false}};        // chunk 256
  for (int threads : {1, 2, 8})
  for (const NrSplitShape& all : shapes)
  for (const char* budget : {"0", "1K", "1M", "16M", "64M", "256M", ""}) {
    zarnet_test::ScopedEnv b(zarnet_test::kBudget, *budget ? std::optional<std::string>(budget) : std::nullopt);
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string label =
          std::string(budget) + " threads " + std::to_string(threads) + " cols " + std::to_string(all.cols);
      const std::uint64_t limit = resample::units_at_once(~std::uint64_t{0}, 1);
      const std::uint64_t chunk = nr_column_chunk(all.n_train, all.n_test);
      NrSplitShape one = all;
      one.cols = chunk;
      const std::size_t n_splits = 8;
      const NrPlan p = nr_plan(n_splits, all);
      NrSplitShape used = all;
      used.cols = p.cols_at_once;
      EXPECT_EQ(p.bytes_per_split, nr_split_bytes(used)) << label;
      EXPECT_TRUE(p.cols_at_once == all.cols || (p.cols_at_once % chunk == 0 && p.cols_at_once >= chunk)) << label;
      const std::uint64_t at_once = std::min<std::uint64_t>(resample::units_at_once(n_splits, p.bytes_per_split),
                                                            resample::pool_threads());
      if (nr_split_bytes(one) <= limit) {
        EXPECT_LE(at_once * p.bytes_per_split, limit) << label;
      } else {
        EXPECT_EQ(p.cols_at_once, std::min<std::uint64_t>(chunk, all.cols)) << label;
      }
      // Narrower than all columns only when one more chunk would not fit.
      if (p.cols_at_once < all.cols) {
        used.cols += chunk;
        EXPECT_GT(at_once * nr_split_bytes(used), limit) << label;
      }
      if (std::min<std::uint64_t>(resample::pool_threads(), n_splits) * nr_split_bytes(all) <= limit) {
        EXPECT_EQ(p.cols_at_once, all.cols) << label;
      }
    });
  }
}
