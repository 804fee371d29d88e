// A runner of the kernels' blocks (kernels::gemm::Blocks) on threads of its
// own that records who ran what. Around every body it reads the kernels'
// per-thread count of claimed blocks (gemm::blocks_claimed_on_this_thread)
// before and after, so a test learns how many of the eigenvalue reduction's
// blocks each body took: whether helpers shared the work at all, which bits
// alone cannot tell (a driver that ran every block itself gives the same
// bits). It also counts the bodies that returned and the threads it joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/gemm.h"

namespace zarnet_test {

class BlockRunner {
 public:
  using Index = zarnet::kernels::gemm::Index;
  // Called on a body's thread right before and right after the body.
  using Hook = std::function<void(Index body)>;

  // `workers` threads (the caller only waits) take the bodies of a call in
  // order, each the next one not taken. All of them have started before any
  // body runs, so on a loaded machine a body does not begin long before the
  // others merely because its thread was created first.
  explicit BlockRunner(int workers, Hook before = {}, Hook after = {})
      : workers_(workers < 1 ? 1 : workers), before_(std::move(before)), after_(std::move(after)) {}

  zarnet::kernels::gemm::Blocks blocks() { return {this, &BlockRunner::run}; }

  int calls() const { return calls_; }

  // Of the last call: the blocks body b claimed, for each b.
  const std::vector<std::uint64_t>& claimed() const { return claimed_; }
  std::uint64_t claimed_total() const {
    std::uint64_t s = 0;
    for (const std::uint64_t c : claimed_) s += c;
    return s;
  }
  // The blocks claimed by the bodies that help: every body but body 0, which
  // drives the eigenvalue reduction.
  std::uint64_t claimed_by_helpers() const { return claimed_.empty() ? 0 : claimed_total() - claimed_[0]; }
  // Of the last call: bodies that returned (normally or by an exception), and
  // threads joined.
  Index bodies_returned() const { return returned_.load(); }
  int threads_joined() const { return joined_; }

 private:
  // A body still running this long after the call began is a thread left
  // waiting: the process ends, since the call cannot return while its frames
  // are in use.
  static constexpr std::chrono::seconds kPatience{300};

  static void run(void* ctx, Index count, void* body_ctx, void (*body)(void*, Index)) {
    auto& self = *static_cast<BlockRunner*>(ctx);
    ++self.calls_;
    self.claimed_.assign(static_cast<std::size_t>(count > 0 ? count : 0), 0);
    self.returned_.store(0);
    self.joined_ = 0;
    std::atomic<Index> next{0};
    std::latch start(self.workers_);
    std::atomic<int> finished{0};
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    const auto work = [&] {
      start.arrive_and_wait();
      for (Index b = next++; b < count; b = next++) {
        if (self.before_) self.before_(b);
        const std::uint64_t c0 = zarnet::kernels::gemm::blocks_claimed_on_this_thread();
        try {
          body(body_ctx, b);
        } catch (...) {
          if (!failed.exchange(true)) error = std::current_exception();
        }
        self.claimed_[static_cast<std::size_t>(b)] = zarnet::kernels::gemm::blocks_claimed_on_this_thread() - c0;
        if (self.after_) self.after_(b);
        self.returned_.fetch_add(1);
      }
      finished.fetch_add(1);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(self.workers_));
    try {
      for (int t = 0; t < self.workers_; ++t) pool.emplace_back(work);
    } catch (...) {
      // Threads that could not start never arrive: release the others.
      start.count_down(self.workers_ - static_cast<int>(pool.size()));
      if (!failed.exchange(true)) error = std::current_exception();
    }
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (finished.load() < static_cast<int>(pool.size())) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "BlockRunner: %d of %d threads still in a body after %lld s: a thread left waiting\n",
                     static_cast<int>(pool.size()) - finished.load(), static_cast<int>(pool.size()),
                     static_cast<long long>(kPatience.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& t : pool) {
      t.join();
      ++self.joined_;
    }
    if (error) std::rethrow_exception(error);
  }

  int workers_;
  Hook before_, after_;
  int calls_ = 0;
  std::vector<std::uint64_t> claimed_;
  std::atomic<Index> returned_{0};
  int joined_ = 0;
};

}  // namespace zarnet_test
