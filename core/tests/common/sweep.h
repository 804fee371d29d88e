// The thread x budget sweep: a result must keep its bits for every thread
// count and every memory budget, so tests run the same call under a table of
// settings and compare each result with the first one.
#pragma once

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "scoped_env.h"

namespace zarnet_test {

// How the thread count reaches the call: through ZARNET_NUM_THREADS (read
// by the library's entry points) or as the size of a task arena the call runs
// in (for internal pieces that use the caller's arena).
enum class ThreadsVia { Env, Arena };

// One point of a sweep.
struct Setting {
  int threads = 1;
  std::optional<std::string> budget;  // ZARNET_MEMORY_BUDGET; nullopt unsets it
  std::string label() const {
    return "threads " + std::to_string(threads) + " budget " + budget.value_or("unset");
  }
};

struct Sweep {
  std::vector<int> threads = {1, 2, 8};
  // Budgets tried at each thread count; an empty list leaves
  // ZARNET_MEMORY_BUDGET as the test found it.
  std::vector<std::optional<std::string>> budgets = {"0", "1K", std::nullopt};
  ThreadsVia via = ThreadsVia::Env;
};

// Calls body(setting) once per setting, thread counts outer and budgets
// inner, with the environment set for that setting and restored afterwards.
template <class Body>
void for_each_setting(const Sweep& s, Body&& body) {
  const bool set_budget = !s.budgets.empty();
  const std::vector<std::optional<std::string>> budgets =
      set_budget ? s.budgets : std::vector<std::optional<std::string>>{std::nullopt};
  for (const int threads : s.threads) {
    for (const std::optional<std::string>& budget : budgets) {
      const Setting at{threads, budget};
      SCOPED_TRACE(set_budget ? at.label() : "threads " + std::to_string(threads));
      std::optional<ScopedEnv> budget_env;
      if (set_budget) budget_env.emplace(kBudget, budget);
      if (s.via == ThreadsVia::Env) {
        ScopedEnv threads_env(kThreads, std::to_string(threads));
        body(at);
      } else {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] { body(at); });
      }
    }
  }
}

// Runs run() at every setting of the sweep. The first result is the
// reference, returned at the end; check(reference, result, setting) compares
// every later one with it.
template <class Run, class Check>
auto expect_same_everywhere(const Sweep& s, Run&& run, Check&& check) {
  using R = std::decay_t<decltype(run())>;
  std::optional<R> reference;
  for_each_setting(s, [&](const Setting& at) {
    if (!reference) {
      reference.emplace(run());
      return;
    }
    const R got = run();
    check(*reference, got, at);
  });
  return reference;
}

}  // namespace zarnet_test
