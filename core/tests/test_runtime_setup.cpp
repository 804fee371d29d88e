// The task runtime's first-time setup under a failing allocation.
//
// This program replaces the global operator new (as any program may) with one
// that can refuse the n-th request after arming and otherwise behaves like the
// standard one, new-handler loop included. The runtime's own first-time setup
// allocates with operator new; the test arms the refusal right before the
// first call of the process that touches the runtime. Each test must run in a
// process of its own (ctest runs every test case alone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>

#include <oneapi/tbb/task_arena.h>

#include "fit_entry.h"
#include "common/scoped_env.h"

namespace {
std::atomic<long> g_refuse_at{0};  // 0 = disarmed
std::atomic<long> g_requests{0};
std::atomic<long> g_refused{0};
}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    const long target = g_refuse_at.load();
    const bool refuse = target > 0 && g_requests.fetch_add(1) + 1 == target;
    if (refuse) g_refused.fetch_add(1);
    void* p = refuse ? nullptr : std::malloc(size != 0 ? size : 1);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
// Replaced as well, so that array requests reach the function above also when
// another library (a sanitizer runtime) provides its own array form.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Blocks come from malloc above, so free is the matching release; GCC cannot
// see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Runs f on another thread; a call that has not returned after 30 seconds is a
// hang (a runtime left half set up spins forever), and the process ends.
template <class F>
void within_30_seconds(F f, const char* what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: the task runtime was left half set up\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

}  // namespace

TEST(RuntimeSetup, AnAllocationRefusedDuringFirstTimeSetupDoesNotBreakTheRuntime) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime serves the task runtime's allocations itself, so no
  // request of the setup reaches the replacement above.
  GTEST_SKIP() << "operator new is the sanitizer's in this build";
#endif
  zarnet_test::ScopedEnv threads(zarnet_test::kThreads, std::nullopt);
  zarnet_test::ScopedEnv budget(zarnet_test::kBudget, std::nullopt);
  // With both settings unset, the first operator new of choose_pool is the
  // runtime's own. The call may succeed (the request is retried) or throw
  // bad_alloc; either way the next calls must work.
  g_requests.store(0);
  g_refuse_at.store(1);
  try {
    (void)zarnet::fit::choose_pool();
  } catch (const std::bad_alloc&) {
  }
  g_refuse_at.store(0);
  EXPECT_EQ(g_refused.load(), 1) << "the setup made no allocation to refuse";
  within_30_seconds(
      [] {
        auto pool = zarnet::fit::choose_pool();
        ASSERT_TRUE(pool.has_value());
        EXPECT_GE(oneapi::tbb::this_task_arena::max_concurrency(), 1);
      },
      "choose_pool after a refused allocation");
}
