// A tour of the platform layer: a seeded resampling run (8 units, each
// drawing a permutation from its own child generator), the same run behind
// the entry sequence under several ZARNET_NUM_THREADS and
// ZARNET_MEMORY_BUDGET settings with identical output, a run without a seed
// that is reproduced from the seed it reports, and the text of every error
// kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "fit_entry.h"
#include "resample.h"
#include "rng.h"

namespace {

using Rows = std::vector<std::vector<std::size_t>>;

// Each unit shuffles 0..9 with its own generator; 64 bytes per unit.
zarnet::Result<Rows> run_units(std::optional<std::uint64_t> seed, std::uint64_t* used_seed) {
  // resolve_seed gives back the seed it actually used. Passing that out through used_seed is what
  // lets a seedless run be replayed later on.
  ZARNET_TRY(auto resolved, zarnet::rng::resolve_seed(seed));
  *used_seed = resolved.seed;
  // The lambda ignores the unit index and uses only the generator it is handed.
  return zarnet::resample::map_units_seeded(resolved.rng, 8, 64,
                                            [](std::size_t, zarnet::rng::Rng& g) { return zarnet::rng::permutation(10, g); });
}

void print_rows(const Rows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::printf("  unit %zu:", i);
    for (auto v : rows[i]) std::printf(" %zu", v);
    std::printf("\n");
  }
}

// A null value unsets the variable. Otherwise setenv overwrites any value already there.
void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

int main() {
  // A later setenv can overwrite the string that getenv returns, so both values are copied into
  // owned strings before anything is changed.
  const char* old_threads = std::getenv(zarnet::fit::kNumThreadsVar);
  const char* old_budget = std::getenv(zarnet::fit::kMemoryBudgetVar);
  const std::optional<std::string> keep_threads = old_threads ? std::optional<std::string>(old_threads) : std::nullopt;
  const std::optional<std::string> keep_budget = old_budget ? std::optional<std::string>(old_budget) : std::nullopt;
  // Both variables are cleared so that the reference run uses the defaults.
  set_env(zarnet::fit::kNumThreadsVar, nullptr);
  set_env(zarnet::fit::kMemoryBudgetVar, nullptr);

  std::uint64_t seed = 0;
  auto first = run_units(42, &seed);
  if (!first) {
    std::printf("error: %s\n", first.error().message().c_str());
    return 1;
  }
  std::printf("seeded run, seed %llu:\n", static_cast<unsigned long long>(seed));
  print_rows(*first);

  std::printf("\nthe same run behind the entry sequence:\n");
  bool all_same = true;
  // Four thread settings times three budgets makes twelve runs, and each one is compared with the
  // reference run.
  for (const char* threads : {"1", "2", "4", "0"}) {
    for (const char* budget : {"0", "256", "2G"}) {
      set_env(zarnet::fit::kNumThreadsVar, threads);
      set_env(zarnet::fit::kMemoryBudgetVar, budget);
      std::uint64_t s = 0;
      auto rows = zarnet::fit::run_entry([&] { return run_units(42, &s); });
      if (!rows) {
        std::printf("error: %s\n", rows.error().message().c_str());
        return 1;
      }
      // The comparison is against the run made outside run_entry with both variables unset.
      const bool same = *rows == *first;
      all_same = all_same && same;
      // The %-3s padding lines up the budget column for "0", "256" and "2G".
      std::printf("  ZARNET_NUM_THREADS=%s ZARNET_MEMORY_BUDGET=%-3s batch size %llu: %s\n", threads, budget,
                  static_cast<unsigned long long>(zarnet::resample::units_at_once(8, 64)),
                  same ? "identical" : "DIFFERENT");
    }
  }
  std::printf("  all identical: %s\n", all_same ? "yes" : "no");

  // "1 thread" is not a bare integer, so run_entry should reject it. The "accepted?" text appears
  // only if it does not.
  set_env(zarnet::fit::kNumThreadsVar, "1 thread");
  auto bad = zarnet::fit::run_entry([&] { return run_units(42, &seed); });
  std::printf("  ZARNET_NUM_THREADS=\"1 thread\": %s\n", bad ? "accepted?" : bad.error().message().c_str());
  set_env(zarnet::fit::kNumThreadsVar, nullptr);
  set_env(zarnet::fit::kMemoryBudgetVar, nullptr);

  std::uint64_t entropy_seed = 0, replay_seed = 0;
  auto fresh = run_units(std::nullopt, &entropy_seed);
  // When the fresh run fails, replay becomes a copy of that failure, so the else branch still has
  // an error to print.
  auto replay = fresh ? run_units(entropy_seed, &replay_seed) : fresh;
  if (fresh && replay) {
    std::printf("\nrun without a seed: reported seed %llu; replayed from it: %s\n",
                static_cast<unsigned long long>(entropy_seed), *fresh == *replay ? "identical" : "DIFFERENT");
  } else {
    // The expression picks whichever of the two runs failed.
    std::printf("\nrun without a seed failed: %s\n", (fresh ? replay : fresh).error().message().c_str());
  }

  using zarnet::ZarnetError;
  // One error of each kind is built, and each is printed with its numeric tag.
  const ZarnetError kinds[] = {
      ZarnetError::dimension_mismatch(5, 2, 4),
      ZarnetError::k_exceeds_max(7, 3),
      ZarnetError::non_finite_input(),
      ZarnetError::convergence_failure(500, 1e-8),
      ZarnetError::invalid_argument("ZARNET_NUM_THREADS must be a positive integer or 0, got \"00\""),
      ZarnetError::internal("OS entropy unavailable: Function not implemented"),
      ZarnetError::rotation_method_not_implemented("promax"),
      ZarnetError::invalid_args("split_nb", "n_splits must be at least 1"),
      ZarnetError::invalid_input("pre-standardized fit truncated"),
      ZarnetError::shape_mismatch("X_new has 3 columns, the model 4"),
      ZarnetError::already_rotated(),
      ZarnetError::invalid_weights(zarnet::error::weights_reason::kAllZero),
      ZarnetError::resampling_degenerate(12, 100, 0.12, 0.1),
      ZarnetError::resample_failure_rate_exceeded({.observed_holdout_corr = 0.5,
                                                   .holdout_failed = 5,
                                                   .total = 10,
                                                   .observed_worker = 0.25,
                                                   .worker_failed = 3,
                                                   .max_failure_rate = 0.2}),
      ZarnetError::perm_null_degenerate(4, 99),
      ZarnetError::optimal_no_component(),
      ZarnetError::sequence_no_rejection(0.05),
  };
  std::printf("\nerror kinds:\n");
  for (const auto& e : kinds) std::printf("  %2d %s\n", e.tag(), e.message().c_str());

  // The variables are restored from the copies made at the start.
  set_env(zarnet::fit::kNumThreadsVar, keep_threads ? keep_threads->c_str() : nullptr);
  set_env(zarnet::fit::kMemoryBudgetVar, keep_budget ? keep_budget->c_str() : nullptr);
  // The exit status reflects only the thread and budget comparisons, not the seedless replay.
  return all_same ? 0 : 1;
}
