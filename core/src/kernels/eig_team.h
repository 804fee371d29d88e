// The threads that share the fixed blocks of the AVX2 + FMA set's
// eigenvalue reduction (eig_avx2.cpp): a spin-based team of a driver and
// helpers. Header-only; include it only from the set's *_avx2.cpp units (its
// inline members then live in the set's namespace, apart from any baseline
// code).
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::avx2_fma {

// Blocks this thread has claimed in any team, over its life: read through
// gemm.h's blocks_claimed_on_this_thread (an observation for runners and
// tests); nothing here reads it. One plain increment per claimed block, which
// runs for microseconds.
inline thread_local std::uint64_t blocks_claimed = 0;

// The threads of one panelled reduction: the thread that drives it (all of
// the serial work, and blocks) and helpers that take blocks as the driver
// posts them. A column posts two runs of a few microseconds each; handing
// each to the caller's runner would cost a fork and a join apiece, and pool
// threads that fell asleep between them would wake too late to take any
// block. The helpers instead stay on their threads for the whole reduction
// and claim the posted blocks themselves.
//
// What it guarantees:
// - each block of a run is claimed (and run) exactly once;
// - the driver waits only for blocks some thread has claimed (and is
//   running): it claims every block still free itself, so a run ends even if
//   no helper came, and with none the driver runs every block in order;
// - a helper that starts before the driver waits a bounded time (a few
//   milliseconds of pauses) and leaves, so a runner that runs its blocks one
//   after another on one thread never deadlocks;
// - an exception thrown by a block is carried to the driver, which rethrows
//   the first one once all of the run's blocks are done;
// - the bits never depend on who runs a block or on how many helpers came:
//   each block writes its own memory, and the caller fixes the blocks from
//   the sizes alone, never from the threads.
//
// Use: one thread calls drive(f), f posting runs with run(); helpers 1 ..
// kMaxBlocks - 1 call help(h) on other threads, before or after the driver
// begins. A team serves one driven reduction.
class Team {
 public:
  // Blocks per run, at most (and threads per team, the driver included).
  static constexpr Index kMaxBlocks = 8;

  // Runs the blocks of one run, 0 <= count <= kMaxBlocks (a run of one
  // block here, without posting); the driver's thread only.
  // Returns once every block ran; a block's exception reaches the driver
  // once all of the run's blocks are done.
  void run(Index count, void* ctx, void (*body)(void*, Index)) {
    if (count < 2) {
      run_here(count, ctx, body);
      return;
    }
    ctx_.store(ctx, std::memory_order_relaxed);
    body_.store(body, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    ++gen_;
    const std::uint64_t t = gen_ << 8 | static_cast<std::uint64_t>(count);
    ticket_.store(t, std::memory_order_release);
    claim(t, 0);
    for (long spins = 0; done_.load(std::memory_order_acquire) < count; ++spins) idle(spins);
    if (failed_.load(std::memory_order_acquire)) {
      failed_.store(false, std::memory_order_relaxed);
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
  }

  // Runs drive() as the driver; helpers leave when it returns or throws.
  template <class F>
  void drive(F&& drive) {
    struct Leave {
      Team& t;
      ~Leave() { t.state_.store(kFinished, std::memory_order_release); }
    } leave{*this};
    state_.store(kDriving, std::memory_order_release);
    drive();
  }

  // Helper h's life (1 <= h < kMaxBlocks): takes blocks until the driver
  // is done, block h first.
  void help(Index h) {
    for (long spins = 0; state_.load(std::memory_order_acquire) == kIdle; ++spins) {
      if (spins > kMaxStartSpins) return;
      _mm_pause();
    }
    std::uint64_t seen = 0;
    long spins = 0;
    while (state_.load(std::memory_order_acquire) == kDriving) {
      const std::uint64_t t = ticket_.load(std::memory_order_acquire);
      if (t >> 8 == seen) {
        idle(spins++);
        continue;
      }
      seen = t >> 8;
      spins = 0;
      claim(t, h);
    }
  }

 private:
  static constexpr int kIdle = 0, kDriving = 1, kFinished = 2;

  // Runs body(ctx, b) for b in [0, count) in block order on this thread.
  static void run_here(Index count, void* ctx, void (*body)(void*, Index)) {
    for (Index b = 0; b < count; ++b) body(ctx, b);
  }
  // A few milliseconds of pauses: a helper that finds no driver begun by
  // then leaves.
  static constexpr long kMaxStartSpins = 100000;

  // One wait of a poll that came back empty `spins` times in a row: a pause
  // at first; past some tens of microseconds the thread also yields its
  // core, so that on a machine with more threads than cores a thread that
  // holds a block (or the driver's serial work) is not kept waiting by the
  // pollers.
  static void idle(long spins) {
    _mm_pause();
    if (spins > kYieldAfter) std::this_thread::yield();
  }
  static constexpr long kYieldAfter = 2000;

  // Claims and runs the blocks it can get of the run of ticket t, block
  // `first` mod count first, then the next ones in turn.
  // Block b of run g is claimed by stamping claim_[b] with g; a claim read
  // for an earlier run finds a stamp not below its run and takes nothing.
  // Thread h tends to get block h of every run, so that a block's columns
  // of the trailing matrix stay in one core's cache from run to run. Once
  // claimed, the run cannot end before the block is done: its fields stay.
  void claim(std::uint64_t t, Index first) {
    const std::uint64_t g = t >> 8;
    const auto count = static_cast<Index>(t & 0xffu);
    for (Index k = 0; k < count; ++k) {
      const Index b = (first + k) % count;
      std::uint64_t c = claim_[b].load(std::memory_order_relaxed);
      if (c >= g || !claim_[b].compare_exchange_strong(c, g, std::memory_order_acq_rel)) continue;
      ++blocks_claimed;
      try {
        body_.load(std::memory_order_relaxed)(ctx_.load(std::memory_order_relaxed), b);
      } catch (...) {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::current_exception();
      }
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // What every thread polls (written by the driver once per run), the
  // claims, and the count of blocks done each on cache lines of their own,
  // so that a claim or a finished block does not disturb the polling.
  // The ticket: the run's number << 8 | its block count.
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  std::atomic<int> state_{kIdle};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<void (*)(void*, Index)> body_{nullptr};
  std::uint64_t gen_ = 0;
  alignas(64) std::atomic<std::uint64_t> claim_[kMaxBlocks] = {};
  alignas(64) std::atomic<Index> done_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  char pad_[64] = {};
};

}  // namespace zarnet::kernels::gemm::avx2_fma
