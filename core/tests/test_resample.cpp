/*
 * Tests the parallel resampling helpers. `units_at_once` turns a byte budget read from an
 * environment variable into a batch size, and `map_batches` runs one batch after another with the
 * units of each batch in parallel. The seeded maps first draw one child seed per unit from the
 * parent generator, so each unit's draws depend only on its index and the seed, whatever the pool
 * or batch size. Further tests cover filling pending grid cells, train/test splits, permuted
 * response columns, fold block sizing, order-keeping maps, and how cancellation and failures leave
 * nested parallel loops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "common/sweep.h"
#include "fit_entry.h"
#include "par_loop.h"
#include "common/scoped_env.h"
#include "resample.h"
#include "rng.h"

namespace resample = zarnet::resample;
namespace rng = zarnet::rng;
using zarnet::Panic;

namespace {

using zarnet_test::kBudget;
using zarnet_test::kThreads;
using zarnet_test::ScopedEnv;

// A result type without a default constructor.
struct Tagged {
  explicit Tagged(std::size_t v) : value(v) {}
  std::size_t value;
  // Defaulted equality lets EXPECT_EQ compare whole result vectors of this type.
  bool operator==(const Tagged&) const = default;
};

}  // namespace

TEST(UnitsAtOnce, BudgetCases) {
  // Budget suffixes are binary: 1K is 1024 bytes, so 100-byte units give 10 per batch and
  // 1025-byte units give 0, raised to 1; 16T over 1-byte units gives 16·2^40.
  struct Case {
    std::optional<std::string> env;
    // `want` is the budget divided by `bytes`, kept between 1 and n. For example, 2147483648 /
    // 1000 gives 2147483. Dividing by 2^31 + 1 gives 0, which is raised to 1. With 5 units of 1000
    // bytes the result is capped at 5.
    std::uint64_t n, bytes, want;
  } cases[] = {
      // Zero units or zero bytes: n, whatever the variable holds.
      {"garbage", 0, 100, 0},
      {"garbage", 7, 0, 7},
      {"0", 7, 0, 7},
      // Default budget 2^31 (unset, unparsable, not UTF-8).
      {std::nullopt, 5, 2147483649ULL, 1},
      {std::nullopt, 1000000000, 1000, 2147483},
      {std::nullopt, 5, 1000, 5},
      {std::nullopt, 3, 2147483648ULL, 1},
      {"2 G", 1000000000, 1000, 2147483},
      {"-1", 1000000000, 1000, 2147483},
      {std::string("1K\xff"), 1000000000, 1000, 2147483},
      // Budgets from the variable.
      {"0", 10, 1, 1},
      {"1K", 10, 100, 10},
      {"1K", 100, 100, 10},
      {"1K", 100, 1025, 1},
      {"400", 10, 100, 4},
      {"16T", ~0ULL, 1, 17592186044416ULL},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kBudget, c.env);
    EXPECT_EQ(resample::units_at_once(c.n, c.bytes), c.want) << c.env.value_or("<unset>") << " " << c.n << " " << c.bytes;
  }
}

TEST(UnitsAtOnce, ReadsTheVariableAtEveryCall) {
  ScopedEnv a(kBudget, "300");
  EXPECT_EQ(resample::units_at_once(10, 100), 3u);
  ::setenv(kBudget, "500", 1);
  EXPECT_EQ(resample::units_at_once(10, 100), 5u);
}

// Batch size 4 over 10 units: units 0-3, then 4-7, then 8-9, each batch
// finished before the next starts; results in unit order.
TEST(MapBatches, BatchesRunOneAfterAnother) {
  // 400 bytes over 100-byte units gives batches of 4.
  ScopedEnv env(kBudget, "400");
  // Four threads let all units of a batch run at once, so only the batching can keep one batch
  // from overlapping the next.
  oneapi::tbb::task_arena arena(4);
  // A shared counter stamps each unit's start and end; comparing the stamps orders the batches
  // without relying on timing.
  std::atomic<int> ticket{0};
  std::vector<int> start(10, -1), end(10, -1);
  std::vector<std::size_t> out;
  arena.execute([&] {
    out = resample::map_batches(10, 100, [&](std::size_t i) {
      start[i] = ticket++;
      // The sleep keeps each unit running long enough that overlapping batches would show in the
      // stamps.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      end[i] = ticket++;
      return i * i;
    });
  });
  ASSERT_EQ(out.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], i * i);
  const std::vector<std::pair<int, int>> batches = {{0, 4}, {4, 8}, {8, 10}};
  // The latest end in each batch must come before the earliest start in the next batch.
  for (std::size_t b = 0; b + 1 < batches.size(); ++b) {
    int last_end = -1, next_start = 1 << 30;
    for (int i = batches[b].first; i < batches[b].second; ++i) last_end = std::max(last_end, end[i]);
    for (int i = batches[b + 1].first; i < batches[b + 1].second; ++i) next_start = std::min(next_start, start[i]);
    EXPECT_LT(last_end, next_start) << "batch " << b;
  }
}

TEST(MapBatches, BatchOfOneRunsInOrderOnTheCallingThread) {
  // Budget 0 gives a quotient of 0, raised to batches of 1, and those run on the calling thread in
  // index order.
  ScopedEnv env(kBudget, "0");
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  bool all_on_caller = true;
  auto out = resample::map_batches(6, 8, [&](std::size_t i) {
    order.push_back(i);
    all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
    return Tagged(i + 1);
  });
  EXPECT_TRUE(all_on_caller);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(out.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], Tagged(i + 1));

  int calls = 0;
  // Zero units return an empty vector and never call the function.
  auto none = resample::map_batches(0, 8, [&](std::size_t) {
    ++calls;
    return Tagged(0);
  });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calls, 0);
}

TEST(MapBatches, NonDefaultConstructibleResultsInParallel) {
  // With the variable unset, the default budget over 8-byte units exceeds 1000, so all units share
  // one parallel batch.
  ScopedEnv env(kBudget, std::nullopt);
  auto out = resample::map_batches(1000, 8, [](std::size_t i) { return Tagged(3 * i); });
  ASSERT_EQ(out.size(), 1000u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].value, 3 * i);
}

TEST(MapBatches, PanicInAUnitReachesTheCaller) {
  // Budgets 0, 400 and 2G give batches of 1, 4 and all 10 units. The panic of unit 6 is thus
  // raised alone in its batch, inside a middle batch, and inside the only batch; each time it must
  // reach the caller with its message intact.
  for (const char* budget : {"0", "400", "2G"}) {
    ScopedEnv env(kBudget, budget);
    oneapi::tbb::task_arena arena(4);
    try {
      arena.execute([&] {
        resample::map_batches(10, 100, [](std::size_t i) -> int {
          if (i == 6) zarnet::panic("unit 6 broke");
          return 0;
        });
      });
      // Reached only when no exception escaped the map.
      ADD_FAILURE() << "no exception with budget " << budget;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "unit 6 broke");
    }
  }
}

// Unit results of a seeded run depend on the seed alone: the same for
// dedicated pools of 1 and 2 threads, for the caller's own arena of 8, and for
// budgets that give one, ten and all units per batch.
TEST(MapUnitsSeeded, SameSeedSameResultsForEveryPoolAndBudget) {
  const std::size_t n_units = 37;
  auto run = [&]() {
    auto body = [&]() -> zarnet::Result<std::vector<std::vector<std::uint64_t>>> {
      rng::Rng root(20240611);
      // At 100 bytes per unit, the budgets of the sweep produce batches of different sizes.
      auto rows = resample::map_units_seeded(root, n_units, 100, [](std::size_t i, rng::Rng& g) {
        std::vector<std::uint64_t> row;
        for (auto v : rng::permutation(12, g)) row.push_back(v);
        row.push_back(g.next_u64());
        row.push_back(rng::index_below(g, 1000 + i));
        return row;
      });
      rows.push_back({root.next_u64()});  // where the parent stands afterwards
      return rows;
    };
    return zarnet::fit::run_entry(body);
  };
  oneapi::tbb::task_arena outer(8);
  std::optional<std::vector<std::vector<std::uint64_t>>> reference;
  zarnet_test::for_each_setting(zarnet_test::Sweep{}, [&](const zarnet_test::Setting& at) {
    std::optional<zarnet::Result<std::vector<std::vector<std::uint64_t>>>> result;
    // Each setting runs inside the caller's arena of 8; the first run becomes the reference that
    // every later run must equal.
    outer.execute([&] { result.emplace(run()); });
    ASSERT_TRUE(result.has_value());
    auto& got = *result;
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), n_units + 1);
    if (!reference) {
      reference = *got;
    } else {
      EXPECT_EQ(*got, *reference) << at.label();
    }
  });
  // Unit i draws from child_rng(seed i), seeds drawn first from the parent.
  rng::Rng root(20240611);
  // Rebuilding unit 3 from its child seed, without any parallel code, confirms the scheme: seeds
  // for all units are drawn from the parent first, then each unit reads only from its own child
  // generator.
  const auto seeds = rng::child_seeds(root, n_units);
  rng::Rng g3 = rng::child_rng(seeds[3]);
  std::vector<std::uint64_t> want3;
  for (auto v : rng::permutation(12, g3)) want3.push_back(v);
  EXPECT_EQ(std::vector<std::uint64_t>((*reference)[3].begin(), (*reference)[3].begin() + 12), want3);
  // The parent's next value after the map equals its next value after child_seeds alone, so the
  // map takes nothing from the parent beyond the seeds.
  EXPECT_EQ((*reference)[n_units][0], root.next_u64());
}

TEST(MapUnitsSeeded, SeedsAreDrawnEvenWithoutUnitsOrParallelism) {
  ScopedEnv env(kBudget, "0");
  rng::Rng root(5);
  auto none = resample::map_units_seeded(root, 0, 100, [](std::size_t, rng::Rng& g) { return g.next_u32(); });
  EXPECT_TRUE(none.empty());
  // With no units the parent is left untouched.
  EXPECT_EQ(root.words_used(), 0u);
  auto three = resample::map_units_seeded(root, 3, 100, [](std::size_t, rng::Rng& g) { return g.next_u32(); });
  EXPECT_EQ(three.size(), 3u);
  // Three units took six words from the parent, two per seed, even though budget 0 runs the units
  // one at a time.
  EXPECT_EQ(root.words_used(), 6u);
}

TEST(ParallelForEachSeeded, MatchesTheBatchedSeededMap) {
  auto unit = [](std::size_t i, rng::Rng& g) { return std::make_pair(i, rng::permutation(9, g)); };
  rng::Rng a(77), b(77);
  // From the same parent seed, the batched map and the direct parallel loop give equal results and
  // leave their parents in equal states.
  auto batched = resample::map_units_seeded(a, 50, 1, unit);
  auto direct = resample::parallel_for_each_seeded(b, 50, unit);
  EXPECT_EQ(batched, direct);
  EXPECT_EQ(a, b);
  rng::Rng c(77);
  EXPECT_TRUE(resample::parallel_for_each_seeded(c, 0, unit).empty());
  // A panic in one split escapes the parallel loop as a Panic.
  EXPECT_THROW(resample::parallel_for_each_seeded(c, 20,
                                                  [](std::size_t i, rng::Rng&) -> int {
                                                    if (i == 13) zarnet::panic("split 13");
                                                    return 1;
                                                  }),
               Panic);
}

TEST(ParallelFillRowsSeeded, FillsEachRowFromItsOwnSeed) {
  const std::size_t rows = 40, width = 6;
  std::vector<double> buf(rows * width, -1.0);
  rng::Rng root(3);
  // Row i is the span buf[i·width, (i+1)·width), and its values come only from
  // child_rng(seeds[i]), as the reference loop below checks entry by entry.
  resample::parallel_fill_rows_seeded(std::span<double>(buf), rows, width, root,
                                      [&](std::size_t i, std::span<double> row, rng::Rng& g) {
                                        ASSERT_EQ(row.size(), width);
                                        for (auto& x : row) x = static_cast<double>(i * 1000 + rng::index_below(g, 1000));
                                      });
  rng::Rng ref(3);
  const auto seeds = rng::child_seeds(ref, rows);
  // The parent ends where child_seeds leaves it, so filling rows draws only the seeds from it.
  EXPECT_EQ(root, ref);
  for (std::size_t i = 0; i < rows; ++i) {
    rng::Rng g = rng::child_rng(seeds[i]);
    for (std::size_t j = 0; j < width; ++j) {
      EXPECT_EQ(buf[i * width + j], static_cast<double>(i * 1000 + rng::index_below(g, 1000))) << i << "," << j;
    }
  }

  // Width 0: no row body, seeds still drawn.
  rng::Rng z(3);
  int calls = 0;
  // Width 0 with an empty span never calls the body, yet the 5 seeds still take 10 words from the
  // parent.
  resample::parallel_fill_rows_seeded(std::span<double>(), 5, 0, z,
                                      [&](std::size_t, std::span<double>, rng::Rng&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(z.words_used(), 10u);

  std::vector<double> small(5);
  // A buffer of 5 entries is too small for 2 rows of 3, and the call panics.
  EXPECT_THROW(resample::parallel_fill_rows_seeded(std::span<double>(small), 2, 3, z,
                                                   [](std::size_t, std::span<double>, rng::Rng&) {}),
               Panic);
}

TEST(FillPending, MergesPendingCellsInColumnOrder) {
  using Cell = std::optional<Tagged>;
  // Rows 0 and 3 have pending cells, row 1 has none and row 2 has no cells at all.
  std::vector<std::vector<Cell>> grid = {
      {Tagged(1), std::nullopt, Tagged(3), std::nullopt},
      {Tagged(5), Tagged(6)},
      {},
      {std::nullopt},
  };
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> seen;
  std::mutex m;
  // The fill may run for several rows at once, hence the mutex around `seen` and the sort before
  // comparing.
  auto out = resample::fill_pending(grid, 64, [&](std::size_t row, const std::vector<std::size_t>& cols) {
    {
      std::lock_guard<std::mutex> g(m);
      seen.emplace_back(row, cols);
    }
    std::vector<Tagged> vals;
    for (auto c : cols) vals.emplace_back(100 * row + c);
    vals.emplace_back(999);  // more values than pending cells: ignored
    return vals;
  });
  std::sort(seen.begin(), seen.end());
  // Only rows with pending cells are filled, each in one call that lists its pending columns in
  // ascending order.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{{0, {1, 3}}, {3, {0}}}));
  ASSERT_EQ(out.size(), 4u);
  // Row 0's pending columns 1 and 3 receive 100·0 + 1 and 100·0 + 3; row 3's column 0 receives
  // 300; the trailing 999 is dropped.
  EXPECT_EQ(out[0], (std::vector<Tagged>{Tagged(1), Tagged(1), Tagged(3), Tagged(3)}));
  EXPECT_EQ(out[1], (std::vector<Tagged>{Tagged(5), Tagged(6)}));
  EXPECT_TRUE(out[2].empty());
  EXPECT_EQ(out[3], (std::vector<Tagged>{Tagged(300)}));
}

TEST(FillPending, NothingPendingNeverCallsTheFill) {
  // A grid without empty cells comes back unwrapped, value for value.
  std::vector<std::vector<std::optional<double>>> grid = {{1.0, 2.0}, {3.0}};
  int calls = 0;
  auto out = resample::fill_pending(grid, 8, [&](std::size_t, const std::vector<std::size_t>&) {
    ++calls;
    return std::vector<double>{};
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, (std::vector<std::vector<double>>{{1.0, 2.0}, {3.0}}));
}

TEST(FillPending, PerCellErrorsStayInTheirCells) {
  using V = zarnet::Result<double>;
  std::vector<std::vector<std::optional<V>>> grid(2);
  grid[0] = {V(1.5), std::nullopt};
  grid[1] = {std::nullopt, std::nullopt};
  // Errors are ordinary values here. Row 1, column 0 gets an error Result, and only that cell
  // carries it while the rest of the grid is still filled.
  auto out = resample::fill_pending(grid, 8, [](std::size_t row, const std::vector<std::size_t>& cols) {
    std::vector<V> vals;
    for (auto c : cols) {
      if (row == 1 && c == 0) {
        vals.push_back(zarnet::Err(zarnet::ZarnetError::non_finite_input()));
      } else {
        vals.push_back(V(10.0 * row + c));
      }
    }
    return vals;
  });
  EXPECT_EQ(*out[0][0], 1.5);
  // Row 0, column 1 is filled with 10·0 + 1.
  EXPECT_EQ(*out[0][1], 1.0);
  ASSERT_FALSE(out[1][0].has_value());
  EXPECT_EQ(out[1][0].error().kind(), zarnet::error::Kind::NonFiniteInput);
  EXPECT_EQ(*out[1][1], 11.0);
}

TEST(FillPending, ShortFillPanics) {
  for (const char* budget : {"0", "2G"}) {
    ScopedEnv env(kBudget, budget);
    std::vector<std::vector<std::optional<double>>> grid = {{std::nullopt}, {std::nullopt, 2.0, std::nullopt}};
    try {
      resample::fill_pending(grid, 8, [](std::size_t row, const std::vector<std::size_t>& cols) {
        // Row 1 has two pending columns (0 and 2) but gets a single value. Budgets 0 and 2G cover
        // batches of one row and a single batch for all rows.
        return std::vector<double>(row == 1 ? cols.size() - 1 : cols.size(), 0.0);
      });
      ADD_FAILURE() << "no panic with budget " << budget;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "fill returns one value per pending column");
    }
  }
}

TEST(OneSplit, SizesDrawsAndOrder) {
  rng::Rng g(1);
  // With n ≤ 1 there is only one order, so nothing is drawn; the second argument is the train
  // size.
  auto s11 = resample::one_split(1, 1, g);
  EXPECT_EQ(s11.train, std::vector<std::size_t>{0});
  EXPECT_TRUE(s11.test.empty());
  auto s00 = resample::one_split(0, 0, g);
  EXPECT_TRUE(s00.train.empty() && s00.test.empty());
  auto s10 = resample::one_split(1, 0, g);
  EXPECT_EQ(s10.test, std::vector<std::size_t>{0});
  EXPECT_EQ(g.words_used(), 0u);

  rng::Rng a(8), b(8);
  auto s = resample::one_split(10, 4, a);
  const auto perm = rng::permutation(10, b);
  // For n = 10 and train size 4, train is the first 4 entries of permutation(10) and test the
  // other 6. The generator ends exactly where that permutation leaves it.
  EXPECT_EQ(s.train, std::vector<std::size_t>(perm.begin(), perm.begin() + 4));
  EXPECT_EQ(s.test, std::vector<std::size_t>(perm.begin() + 4, perm.end()));
  EXPECT_EQ(a, b);

  // A train size larger than n panics.
  EXPECT_THROW(resample::one_split(3, 4, g), Panic);
}

TEST(Columns, ObservedAndPermutedColumns) {
  const std::vector<double> y = {10, 11, 12, 13, 14, 15, 16};
  rng::Rng root(4);
  const auto seeds = rng::child_seeds(root, 3);
  // Three child seeds give a count of 4: column 0 is the observed y, and column j ≥ 1 is y
  // permuted by child_rng(seeds[j - 1]).
  const resample::Columns cols{zarnet::VecView(y), std::span<const std::uint64_t>(seeds)};
  EXPECT_EQ(cols.count(), 4u);
  const Eigen::VectorXd c0 = cols.column(0);
  EXPECT_EQ(std::vector<double>(c0.data(), c0.data() + c0.size()), y);
  for (std::size_t j = 1; j <= 3; ++j) {
    const Eigen::VectorXd c = cols.column(j);
    EXPECT_EQ(c, cols.column(j));  // the same whenever it is computed
    rng::Rng g = rng::child_rng(seeds[j - 1]);
    const auto perm = rng::permutation(y.size(), g);
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(c[static_cast<Eigen::Index>(i)], y[perm[i]]);
  }
  EXPECT_NE(cols.column(1), cols.column(2));
  // Index 4 is past the last column and panics.
  EXPECT_THROW(cols.column(4), Panic);

  // One row: the only order, nothing drawn.
  const std::vector<double> one = {2.5};
  const resample::Columns c1{zarnet::VecView(one), std::span<const std::uint64_t>(seeds)};
  EXPECT_EQ(c1.column(2)[0], 2.5);
}

TEST(FoldBlocksBytes, PaddedAndSaturating) {
  // Only the fold sizes matter, so each fold is a vector with that many zeros.
  auto folds = [](std::initializer_list<std::size_t> sizes) {
    std::vector<std::vector<std::size_t>> f;
    for (auto s : sizes) f.emplace_back(s, 0);
    return f;
  };
  EXPECT_EQ(resample::fold_blocks_bytes(10, folds({4, 3, 3}), 2), 256u);  // 8*2*8 + 8*2*8
  // No folds need no bytes.
  EXPECT_EQ(resample::fold_blocks_bytes(10, {}, 2), 0u);
  // n = 20, folds 9 and 11, p = 3: 24*pad8(11) + 24*pad8(9) = 24*16 + 24*16.
  EXPECT_EQ(resample::fold_blocks_bytes(20, folds({9, 11}), 3), 768u);
  // For n = 25, fold 1 gives pad8(24) + pad8(1) = 24 + 8 rows of one 8-byte column. Fold 17 gives
  // pad8(8) + pad8(17) = 8 + 24, the same 256.
  EXPECT_EQ(resample::fold_blocks_bytes(25, folds({1, 17}), 1), 8u * 24 + 8u * 8);
  // A column count of ~0 saturates at the largest uint64 instead of wrapping.
  EXPECT_EQ(resample::fold_blocks_bytes(10, folds({5}), ~0ULL), ~0ULL);
}

TEST(OrderedMapAndWaves, ResultsInUnitOrderForEveryWidth) {
  std::vector<std::size_t> want(37);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i * i;
  auto sq = [](std::size_t i) { return Tagged(i * i); };
  auto values = [](const std::vector<Tagged>& v) {
    std::vector<std::size_t> out;
    for (const Tagged& t : v) out.push_back(t.value);
    return out;
  };
  EXPECT_EQ(values(resample::ordered_map(37, sq)), want);
  EXPECT_TRUE(resample::ordered_map(0, sq).empty());
  // Every wave width, including 0 and widths beyond the 37 units, yields results in unit order.
  for (std::size_t w : {0u, 1u, 2u, 5u, 37u, 100u}) EXPECT_EQ(values(resample::map_waves(37, w, sq)), want) << w;
  EXPECT_GE(resample::pool_threads(), 1u);
  oneapi::tbb::task_arena two(2);
  // Inside an arena the reported thread count is the arena's.
  two.execute([] { EXPECT_EQ(resample::pool_threads(), 2u); });
}

// A loop started inside a task whose group is already cancelled runs none of
// its iterations and returns at once; the loop must say so instead of
// returning as if it had finished.
TEST(ParLoop, ALoopCutShortByCancellationThrowsInsteadOfReturning) {
  // A context of its own, so cancelling it affects only this parallel_for.
  oneapi::tbb::task_group_context ctx;
  std::atomic<std::size_t> ran{0};
  bool threw = false;
  oneapi::tbb::parallel_for(
      oneapi::tbb::blocked_range<std::size_t>(0, 1),
      [&](const oneapi::tbb::blocked_range<std::size_t>&) {
        // The group this task belongs to is cancelled before the nested loop starts in it.
        ctx.cancel_group_execution();
        try {
          zarnet::par::for_each_index(100, [&](std::size_t) { ran.fetch_add(1); });
        } catch (const Panic&) {
          threw = true;
        }
      },
      ctx);
  EXPECT_TRUE(threw);
  // Fewer than 100 iterations ran, and the loop threw instead of returning normally.
  EXPECT_LT(ran.load(), 100u);
  // Outside any cancelled group every iteration runs, also for ranges.
  std::vector<int> hit(1000, 0);
  // The range runs from 3 to 1000, so indices below 3 must stay untouched.
  zarnet::par::for_each_range(3, 1000, 7, [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) hit[i] += 1;
  });
  for (std::size_t i = 0; i < hit.size(); ++i) EXPECT_EQ(hit[i], i >= 3 ? 1 : 0) << i;
}

// A unit that fails cancels the units running beside it, and the maps nested
// in those stop early with some of their slots never filled. Every level must
// end in the first failure: no map may hand on results its cancelled units
// never produced (reading such a slot moved from an empty optional and freed
// garbage on unwinding).
TEST(OrderedMapAndWaves, ASiblingsFailureNeverHandsOnUnfilledSlots) {
  oneapi::tbb::task_arena arena(4);
  // Counts nested maps that were cut short, across all repetitions and widths.
  std::atomic<int> nested_cut{0};
  for (int rep = 0; rep < 100; ++rep) {
    std::atomic<bool> nested_running{false};
    // Both a width equal to the unit count and a smaller one are run.
    for (std::size_t width : {std::size_t{8}, std::size_t{3}}) {
      try {
        arena.execute([&] {
          resample::map_waves(8, width, [&](std::size_t i) -> std::vector<std::vector<double>> {
            if (i == 0) {
              // Fail once a nested map is under way (or after a short wait,
              // when no other thread has joined).
              for (int spin = 0; spin < 2000 && !nested_running.load(); ++spin) {
                std::this_thread::sleep_for(std::chrono::microseconds(5));
              }
              // This bad_alloc is the first failure. The outer call must rethrow it; a Panic
              // escaping instead would not be caught below and would fail the test.
              throw std::bad_alloc();
            }
            try {
              auto inner = resample::ordered_map(64, [&](std::size_t j) {
                nested_running.store(true);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                return std::vector<double>(16, static_cast<double>(j));
              });
              // A nested map that returns normally must hold every value, so no unfilled slot is
              // passed on.
              for (std::size_t j = 0; j < inner.size(); ++j) {
                EXPECT_EQ(inner[j], std::vector<double>(16, static_cast<double>(j)));
              }
              return inner;
            } catch (const Panic&) {
              // A nested map that was cut short throws Panic. It is counted and rethrown as a
              // later failure, which the outer map must not report in place of the bad_alloc.
              nested_cut.fetch_add(1);
              throw;
            }
          });
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // The runtime did cut nested maps short (else this tested nothing).
  EXPECT_GT(nested_cut.load(), 0);
}
