// The entry sequence runs inside an outer arena of 8 threads, so the current
// parallelism is 8 whatever the machine's core count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "fit_entry.h"
#include "common/scoped_env.h"
#include "resample.h"

namespace fit = zarnet::fit;
using zarnet::Panic;
using zarnet::Result;
using zarnet::ZarnetError;

namespace {

using zarnet_test::kBudget;
using zarnet_test::kThreads;
using zarnet_test::ScopedEnv;

// What a body observed about where it ran.
struct Seen {
  int concurrency;
  std::thread::id thread;
};

// Runs a body through run_entry from inside an arena of 8 threads and
// reports where it ran; `threads` is the ZARNET_NUM_THREADS text.
Result<Seen> entry_in_8(std::optional<std::string> threads) {
  ScopedEnv t(kThreads, std::move(threads));
  oneapi::tbb::task_arena outer(8);
  std::optional<Result<Seen>> out;
  outer.execute([&] {
    out.emplace(fit::run_entry([]() -> Result<Seen> {
      return Seen{oneapi::tbb::this_task_arena::max_concurrency(), std::this_thread::get_id()};
    }));
  });
  return std::move(*out);
}

}  // namespace

TEST(Entry, NoCountRunsOnTheCallingThreadAndLeavesTheSlot) {
  ScopedEnv b(kBudget, std::nullopt);
  const auto builds = fit::pool_builds();
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    ScopedEnv env(kThreads, t);
    const auto caller = std::this_thread::get_id();
    auto r = fit::run_entry([&]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, caller);
  }
  EXPECT_EQ(fit::pool_builds(), builds);
}

TEST(Entry, CountAtOrAboveCurrentParallelismBuildsNothing) {
  ScopedEnv b(kBudget, std::nullopt);
  const auto builds = fit::pool_builds();
  for (const char* t : {"8", "9", "+100", "18446744073709551615"}) {
    auto r = entry_in_8(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(r->concurrency, 8) << t;
  }
  EXPECT_EQ(fit::pool_builds(), builds);
}

TEST(Entry, SameCountReusesThePoolAndAnotherCountReplacesIt) {
  ScopedEnv b(kBudget, std::nullopt);
  ASSERT_TRUE(entry_in_8("4").has_value());  // a known slot state: count 4
  const auto builds = fit::pool_builds();
  for (const char* t : {"2", "3", "2"}) {
    auto r = entry_in_8(t);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->concurrency, std::stoi(t));
  }
  EXPECT_EQ(fit::pool_builds(), builds + 3);
  for (const char* t : {"2", "+2", "002"}) {
    auto r = entry_in_8(t);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->concurrency, 2);
  }
  EXPECT_EQ(fit::pool_builds(), builds + 3);

  auto one = entry_in_8("1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->concurrency, 1);
  ASSERT_TRUE(entry_in_8("1").has_value());
  EXPECT_EQ(fit::pool_builds(), builds + 4);
  EXPECT_EQ(fit::NUM_THREADS_POOL.count, 1u);
}

TEST(Entry, SettingErrorsComeFirstThreadsBeforeBudget) {
  const std::string threads_msg = "invalid argument: ZARNET_NUM_THREADS must be a positive integer or 0, got ";
  const std::string budget_msg =
      "invalid argument: ZARNET_MEMORY_BUDGET must be a whole number of bytes with an optional K, M, G or T and an "
      "optional B or iB (for example 2G), got ";
  struct Case {
    std::optional<std::string> threads, budget;
    std::string want;
  } cases[] = {
      {"two", "1.5G", threads_msg + "\"two\""},
      {"00", std::nullopt, threads_msg + "\"00\""},
      {std::string("3\xff"), std::nullopt, threads_msg + "\"3\\xFF\""},
      {"2", "5 G", budget_msg + "\"5 G\""},  // a valid count does not build a pool first
      {std::nullopt, "", budget_msg + "\"\""},
      {"0", std::string("\xfe"), budget_msg + "\"\\xFE\""},
  };
  const auto builds = fit::pool_builds();
  for (const auto& c : cases) {
    ScopedEnv t(kThreads, c.threads);
    ScopedEnv b(kBudget, c.budget);
    bool ran = false;
    oneapi::tbb::task_arena outer(8);
    std::optional<Result<int>> out;
    outer.execute([&] {
      out.emplace(fit::run_entry([&]() -> Result<int> {
        ran = true;
        return 1;
      }));
    });
    ASSERT_FALSE(out->has_value()) << c.want;
    EXPECT_EQ((*out).error().kind(), zarnet::error::Kind::InvalidArgument);
    EXPECT_EQ((*out).error().message(), c.want);
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(fit::pool_builds(), builds);
}

TEST(Entry, BodyErrorsPassThroughUnchanged) {
  ScopedEnv b(kBudget, "2G");
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>("2")}) {
    ScopedEnv env(kThreads, t);
    oneapi::tbb::task_arena outer(8);
    std::optional<Result<int>> out;
    outer.execute(
        [&] { out.emplace(fit::run_entry([]() -> Result<int> { return zarnet::Err(ZarnetError::k_exceeds_max(5, 3)); })); });
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ((*out).error(), ZarnetError::k_exceeds_max(5, 3));
  }
}

namespace {
struct CustomFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

// A panic of the body reaches the caller as the same exception: thrown on the
// calling thread, on the dedicated arena's thread, or by a unit running on
// one of the arena's workers.
TEST(Entry, ExceptionsOfTheBodyReachTheCaller) {
  ScopedEnv b(kBudget, std::nullopt);
  oneapi::tbb::task_arena outer(8);
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>("3")}) {
    ScopedEnv env(kThreads, t);
    outer.execute([&] {
      try {
        fit::run_entry([]() -> Result<int> { zarnet::panic("body broke"); });
        ADD_FAILURE() << "no panic";
      } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "body broke");
      }
      try {
        fit::run_entry([]() -> Result<int> {
          oneapi::tbb::parallel_for(0, 64, [](int i) {
            if (i == 41) throw CustomFailure("unit 41");
          });
          return 0;
        });
        ADD_FAILURE() << "no exception";
      } catch (const CustomFailure& e) {
        EXPECT_STREQ(e.what(), "unit 41");
      }
      EXPECT_THROW(fit::run_entry([]() -> Result<std::vector<double>> {
                     return zarnet::resample::map_batches(100, 8, [](std::size_t i) -> double {
                       if (i == 77) throw std::bad_alloc();
                       return 1.0;
                     });
                   }),
                   std::bad_alloc);
    });
  }
  // The slot's lock is free again: the next call with a count works.
  auto r = entry_in_8("3");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->concurrency, 3);
}

// The runtime reports a worker thread it could not create as a
// std::runtime_error from inside the loop that asked for it; the entry
// reports that as running out of memory. Other runtime errors pass as they are.
TEST(Entry, AFailedWorkerStartIsOutOfMemory) {
  ScopedEnv b(kBudget, std::nullopt);
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>("3")}) {
    ScopedEnv env(kThreads, t);
    for (const char* what : {"pthread_create has failed: Resource temporarily unavailable",
                             "pthread_attr_init has failed: Cannot allocate memory"}) {
      EXPECT_THROW(fit::run_entry([&]() -> Result<int> {
                     oneapi::tbb::parallel_for(0, 64, [&](int i) {
                       if (i == 9) throw std::runtime_error(what);
                     });
                     return 0;
                   }),
                   std::bad_alloc)
          << what;
    }
    try {
      fit::run_entry([]() -> Result<int> { throw std::runtime_error("pthread_join has failed: Invalid argument"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "pthread_join has failed: Invalid argument");
    }
  }
  EXPECT_FALSE(fit::is_thread_start_failure(std::logic_error("pthread_create has failed: x")));
}

TEST(Entry, NestedCallWithTheSameCountRunsInPlace) {
  ScopedEnv b(kBudget, std::nullopt);
  ScopedEnv t(kThreads, "2");
  oneapi::tbb::task_arena outer(8);
  std::optional<Result<int>> out;
  std::uint64_t builds_before_inner = 0, builds_after_inner = 0;
  outer.execute([&] {
    out.emplace(fit::run_entry([&]() -> Result<int> {
      builds_before_inner = fit::pool_builds();
      auto inner = fit::run_entry([]() -> Result<int> { return oneapi::tbb::this_task_arena::max_concurrency(); });
      builds_after_inner = fit::pool_builds();
      return inner;
    }));
  });
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, 2);
  EXPECT_EQ(builds_after_inner, builds_before_inner);
}

// A call keeps its arena alive after another call replaced it in the slot.
TEST(Entry, ReplacedPoolStaysUsableForItsHolders) {
  auto a = fit::dedicated_pool(2);
  ASSERT_TRUE(a.has_value());
  auto b = fit::dedicated_pool(3);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(fit::NUM_THREADS_POOL.count, 3u);
  EXPECT_EQ(fit::NUM_THREADS_POOL.arena, *b);
  EXPECT_EQ(a->use_count(), 1);  // the slot no longer holds it
  int seen = 0;
  (*a)->execute([&] { seen = oneapi::tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(seen, 2);
}

// Overlapping calls from several threads that keep replacing the cached
// arena: every call finishes in an arena of its own count with the right
// result.
TEST(Entry, OverlappingCallsWithAlternatingCounts) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::uint64_t n = 2 + static_cast<std::uint64_t>((t + round) % 3);
        auto pool = fit::dedicated_pool(n);
        if (!pool) {
          ++wrong;
          continue;
        }
        (*pool)->execute([&] {
          if (oneapi::tbb::this_task_arena::max_concurrency() != static_cast<int>(n)) ++wrong;
          std::vector<std::atomic<int>> hits(200);
          oneapi::tbb::parallel_for(0, 200, [&](int i) { hits[i]++; });
          for (auto& h : hits) {
            if (h.load() != 1) ++wrong;
          }
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
