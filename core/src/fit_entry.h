// Run-time settings and the entry sequence of the public core operations.
//
// Two environment variables configure a call:
//   ZARNET_NUM_THREADS    "0" (no dedicated pool) or a positive integer with
//                         an optional leading '+' (leading zeros allowed).
//   ZARNET_MEMORY_BUDGET  a whole number of bytes with an optional unit K, M,
//                         G or T (powers of 1024) and an optional B or iB,
//                         letters in either case: "2G", "512MiB", "1kb".
// They are read raw (no trimming, no case folding) at every call and never
// cached.
//
// Every public operation that computes wraps its body in run_entry():
//   1. read and parse ZARNET_NUM_THREADS,
//   2. read and validate ZARNET_MEMORY_BUDGET (the value itself is read again
//      by the batch-size decisions, see resample::units_at_once),
//   3. with a thread count n below the current parallelism r (the thread
//      count of the task arena the caller runs in, else the processor
//      count), run the body inside the cached dedicated arena of exactly n
//      threads; otherwise run it on the calling thread. A count never raises
//      the parallelism.
// The first failing step ends the call with its error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "base.h"
#include "error.h"

namespace zarnet::fit {

inline constexpr const char* kNumThreadsVar = "ZARNET_NUM_THREADS";
inline constexpr const char* kMemoryBudgetVar = "ZARNET_MEMORY_BUDGET";

// The thread setting: nullopt = no dedicated pool ("0"), else a count >= 1.
// Errors: InvalidArgument
//   "ZARNET_NUM_THREADS must be a positive integer or 0, got {quoted text}".
Result<std::optional<std::uint64_t>> parse_num_threads(std::string_view text);

// The memory budget in bytes (0 is valid). Errors: InvalidArgument
//   "ZARNET_MEMORY_BUDGET must be a whole number of bytes with an optional
//   K, M, G or T and an optional B or iB (for example 2G), got {quoted text}".
Result<std::uint64_t> parse_memory_budget(std::string_view text);

// The raw bytes of an environment variable; nullopt when it is unset.
std::optional<std::string> env_bytes(const char* name);

// The process-wide cache of the dedicated pool: at most one (count, arena)
// pair under one lock. Each call that runs in the arena holds its own
// shared_ptr for the call's duration, so replacing the cached arena never
// pulls it from under a running call. Allocated once and never freed: tearing
// an arena down from a static destructor after the TBB runtime has shut down
// crashes at exit. std::mutex does not poison; an exception in an earlier
// call leaves the slot consistent.
struct PoolSlot {
  std::mutex lock;
  std::uint64_t count = 0;                          // 0 = empty slot
  std::shared_ptr<oneapi::tbb::task_arena> arena;  // null = empty slot
};

namespace detail {
PoolSlot& pool_slot();
}  // namespace detail

inline PoolSlot& NUM_THREADS_POOL = detail::pool_slot();

// For tests and diagnostics only: the number of dedicated arenas built so far
// in this process.
std::uint64_t pool_builds();

// Steps 1 to 3 of the entry sequence: the arena to run the body in, or null
// to run it on the calling thread. Errors: the two setting errors, and
// Internal "could not start a {n}-thread pool for ZARNET_NUM_THREADS: {what}"
// when the arena cannot be started (the slot is then left unchanged). The
// first call of a process also sets up the task runtime; when that cannot get
// memory it throws std::bad_alloc and leaves nothing set up, so the next call
// sets up again.
Result<std::shared_ptr<oneapi::tbb::task_arena>> choose_pool();

// The cached arena of exactly n threads (1 <= n <= INT_MAX, else a panic):
// the slot's arena when its count is n, else a new arena that replaces it in
// the slot. The caller's shared_ptr keeps the arena alive after a later
// replacement. Errors: the Internal pool-start error above, slot unchanged.
Result<std::shared_ptr<oneapi::tbb::task_arena>> dedicated_pool(std::uint64_t n);

// True when `e` is the task runtime's report that it could not start a
// worker thread (a std::runtime_error "pthread_create has failed: ..." or
// "pthread_attr_init has failed: ..."): the system had no memory, or no
// thread, left for one. The runtime starts its workers lazily, from inside
// the first parallel loops, so this reaches the caller like any exception of
// the body; run_entry and the binding's guard report it as std::bad_alloc.
bool is_thread_start_failure(const std::exception& e) noexcept;

// Runs `body` (a callable returning Result<T>) behind the entry sequence. The
// body's errors pass through unchanged; an exception thrown by the body, also
// on a worker thread of the arena, reaches the caller as the same exception,
// except a failed worker start, which becomes std::bad_alloc.
template <class F>
auto run_entry(F&& body) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  try {
    auto pool = choose_pool();
    if (!pool) return R(tl::unexpect, std::move(pool).error());
    std::shared_ptr<oneapi::tbb::task_arena> arena = std::move(*pool);
    if (!arena) return body();
    // R need not be default-constructible; the arena runs the body and the
    // result comes back through this slot. task_arena::execute rethrows the
    // body's exception on this thread.
    std::optional<R> out;
    arena->execute([&] { out.emplace(body()); });
    return std::move(*out);
  } catch (const std::runtime_error& e) {
    if (is_thread_start_failure(e)) throw std::bad_alloc();
    throw;
  }
}

}  // namespace zarnet::fit
