// Parallel loops whose callers go on to read what the loop wrote.
//
// A oneTBB loop started inside a task of another loop belongs to that loop's
// task tree. When any task of the tree throws, the runtime cancels the whole
// tree: a nested loop that is still running then returns normally with some
// of its iterations never run, and the exception reaches only the thread that
// called the outermost loop. A caller that reads the nested loop's output
// after such a return reads slots nobody wrote: an empty optional taken as a
// value, a default-constructed object taken as a computed one, an
// uninitialised block of doubles.
//
// The loops here count the iterations that ran to their end and throw a
// Panic when some did not. Inside a cancelled tree the runtime drops that
// exception (only the first exception of a tree is kept), so the caller of
// the outermost loop sees the exception that caused the cancellation; only a
// loop cut short outside any cancelled tree, which the runtime never does,
// would surface the Panic itself.
#pragma once

#include <atomic>
#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "base.h"

namespace zarnet::par {

// f(r) for subranges r (oneapi::tbb::blocked_range<std::size_t>) covering
// [begin, end) exactly once, as one parallel loop of grain `grain` on the
// current arena. Returns only when every subrange ran to its end; an
// exception thrown by f reaches the caller, and a loop cut short by the
// cancellation of an enclosing loop throws instead of returning.
template <class F>
void for_each_range(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (end <= begin) return;
  const std::size_t total = end - begin;
  std::atomic<std::size_t> done{0};
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(begin, end, grain < 1 ? 1 : grain),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              f(r);
                              done.fetch_add(r.size(), std::memory_order_relaxed);
                            });
  // The loop's completion orders every task's count before this read.
  if (done.load(std::memory_order_relaxed) != total) panic("parallel loop cancelled before all of its iterations ran");
}

// f(i) for every i in [0, n), as for_each_range with grain 1.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  for_each_range(0, n, 1, [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

}  // namespace zarnet::par
