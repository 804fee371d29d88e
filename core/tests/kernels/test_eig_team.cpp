// The eigenvalue reduction's team of threads when a block fails on a helper:
// the block's exception (std::bad_alloc) reaches the caller of
// sym_eigenvalues through the driver and the runner, and no thread is left
// waiting.
//
// This program replaces the aligned forms of the global operator new and
// delete (as any program may): the rank update's blocks take their packing
// buffer from them, and nothing else of a call does. The runner gives each
// of its threads a role while it runs a body: a helper's aligned request is
// refused, and the driver's waits until one has been (or until no helper is
// left to make one), so that a helper is bound to fail a block of the first
// rank update it takes part in, while the driver's own blocks succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "common/block_runner.h"
#include "kernels/gemm.h"
#include "reference.h"

namespace {

enum class Role { kOther, kDriver, kHelper };
thread_local Role t_role = Role::kOther;

// The reduction's bodies: body 0 drives, the others help.
constexpr int kBodies = 8;

std::atomic<int> g_refused{0};        // helpers' requests refused
std::atomic<int> g_helpers_left{0};   // helper bodies returned
std::atomic<bool> g_waited_out{false};  // the driver stopped waiting

// How long the driver's request waits for a helper's refusal at most.
constexpr std::chrono::seconds kDriverPatience{20};

void* aligned_request(std::size_t size, std::size_t align) {
  if (t_role == Role::kDriver) {
    const auto give_up = std::chrono::steady_clock::now() + kDriverPatience;
    while (g_refused.load() == 0 && g_helpers_left.load() < kBodies - 1) {
      if (std::chrono::steady_clock::now() > give_up) {
        g_waited_out.store(true);
        break;
      }
      std::this_thread::yield();
    }
  }
  for (;;) {
    void* p = nullptr;
    if (t_role == Role::kHelper) {
      g_refused.fetch_add(1);
    } else if (posix_memalign(&p, std::max(align, sizeof(void*)), size != 0 ? size : 1) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size, std::align_val_t al) {
  return aligned_request(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return aligned_request(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return aligned_request(size, static_cast<std::size_t>(al));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return aligned_request(size, static_cast<std::size_t>(al));
  } catch (...) {
    return nullptr;
  }
}
// Every aligned block comes from posix_memalign above, so free is the
// matching release (a sanitizer's own aligned delete would not match it);
// GCC cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zarnet::kernels::gemm {
namespace {

using testing::same_bits;
using testing::values;
using zarnet_test::BlockRunner;

// Order 700: every panel ends in a rank update cut in eight blocks. A call
// in which no helper made a request (all of them gave up before the driver
// began, on a busy machine) proves nothing and is made again. Once a
// helper's request was refused, the call must end in std::bad_alloc with
// every body returned and every thread joined; and the next call, with no
// refusals, has the bits of a call without a runner.
TEST(EigTeam, AHelpersFailedBlockReachesTheCaller) {
  if (!fast_kernels()) GTEST_SKIP() << "the baseline set takes no runner";
  const Index n = 700;
  const std::vector<double> a = values(static_cast<std::size_t>(n * n), 3);
  std::vector<double> serial(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
  ASSERT_TRUE(sym_eigenvalues(n, a.data(), n, serial.data()));
  constexpr int kCalls = 20;
  bool seen = false;
  for (int call = 1; call <= kCalls && !seen; ++call) {
    g_refused.store(0);
    g_helpers_left.store(0);
    g_waited_out.store(false);
    BlockRunner runner(
        kBodies, [](Index b) { t_role = b == 0 ? Role::kDriver : Role::kHelper; },
        [](Index b) {
          t_role = Role::kOther;
          if (b != 0) g_helpers_left.fetch_add(1);
        });
    bool threw = false;
    try {
      (void)sym_eigenvalues(n, a.data(), n, w.data(), runner.blocks());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    ASSERT_EQ(runner.calls(), 1);
    ASSERT_EQ(runner.bodies_returned(), kBodies) << "call " << call;
    ASSERT_EQ(runner.threads_joined(), kBodies) << "call " << call;
    ASSERT_FALSE(g_waited_out.load()) << "call " << call << ": the driver waited " << kDriverPatience.count()
                                      << " s for a helper to take a block of a rank update";
    if (g_refused.load() == 0) {
      EXPECT_FALSE(threw) << "call " << call << ": std::bad_alloc with no request refused";
      continue;
    }
    seen = true;
    EXPECT_TRUE(threw) << "call " << call << ": " << g_refused.load()
                       << " helper requests were refused, and the caller saw no exception";
    EXPECT_GT(runner.claimed_by_helpers(), 0u);
  }
  ASSERT_TRUE(seen) << "no helper took a block of a rank update in " << kCalls << " calls";
  BlockRunner again(kBodies);
  ASSERT_TRUE(sym_eigenvalues(n, a.data(), n, w.data(), again.blocks()));
  EXPECT_TRUE(same_bits(w, serial));
}

}  // namespace
}  // namespace zarnet::kernels::gemm
