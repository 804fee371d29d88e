#include "fit_entry.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "format.h"

namespace zarnet::fit {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letter match in either case; bytes outside ASCII never match.
bool is_letter(char c, char lower) { return c == lower || c == static_cast<char>(lower - 'a' + 'A'); }

// Multiplier of a unit letter, 0 when `c` is not one.
std::uint64_t unit_multiplier(char c) {
  if (is_letter(c, 'k')) return std::uint64_t{1} << 10;
  if (is_letter(c, 'm')) return std::uint64_t{1} << 20;
  if (is_letter(c, 'g')) return std::uint64_t{1} << 30;
  if (is_letter(c, 't')) return std::uint64_t{1} << 40;
  return 0;
}

// Decimal value of one or more ASCII digits; nullopt for anything else or
// for a value above 2^64 - 1.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ZarnetError num_threads_error(std::string_view text) {
  return ZarnetError::invalid_argument(std::string(kNumThreadsVar) + " must be a positive integer or 0, got " +
                                       fmt::debug_quote(text));
}

ZarnetError memory_budget_error(std::string_view text) {
  return ZarnetError::invalid_argument(
      std::string(kMemoryBudgetVar) +
      " must be a whole number of bytes with an optional K, M, G or T and an optional B or iB (for example 2G), "
      "got " +
      fmt::debug_quote(text));
}

std::atomic<std::uint64_t> g_pool_builds{0};

// First-time setup of the task runtime.
//
// oneTBB sets itself up lazily on first use (the processor count read by
// max_concurrency, then its global state), guarded by "once" flags that are
// not exception-safe: when an allocation inside throws, the flag stays
// "running" and every later use spins forever. So the first use happens here,
// once per process, behind an allocation reserve: while the runtime sets
// itself up, an allocation that fails releases the reserve and is retried
// (operator new calls the new-handler and tries again), so the setup completes
// unless its needs (a few hundred bytes) exceed the reserve. When even the
// reserve cannot be had, bad_alloc is thrown before the runtime is touched,
// and the next call tries again from the start.
constexpr std::size_t kSetupReserveBytes = std::size_t{1} << 16;

std::atomic<bool> g_runtime_ready{false};
std::mutex g_runtime_setup;
std::atomic<void*> g_setup_reserve{nullptr};
std::new_handler g_outer_handler = nullptr;

void release_setup_reserve() {
  if (void* r = g_setup_reserve.exchange(nullptr)) {
    std::free(r);
    return;
  }
  if (g_outer_handler != nullptr) {
    g_outer_handler();
    return;
  }
  throw std::bad_alloc();
}

void prime_runtime() {
  if (g_runtime_ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(g_runtime_setup);
  if (g_runtime_ready.load(std::memory_order_relaxed)) return;
  void* reserve = std::malloc(kSetupReserveBytes);
  if (reserve == nullptr) throw std::bad_alloc();
  g_setup_reserve.store(reserve);
  g_outer_handler = std::set_new_handler(release_setup_reserve);
  struct Restore {
    ~Restore() {
      std::set_new_handler(g_outer_handler);
      std::free(g_setup_reserve.exchange(nullptr));
    }
  } restore;
  (void)oneapi::tbb::this_task_arena::max_concurrency();
  g_runtime_ready.store(true, std::memory_order_release);
}

// A fresh arena of exactly n threads (the calling thread counts as one of
// them when it joins). initialize() starts it now, so that a failure is
// reported here rather than inside the body.
Result<std::shared_ptr<oneapi::tbb::task_arena>> build_arena(std::uint64_t n) {
  try {
    auto arena = std::make_shared<oneapi::tbb::task_arena>(static_cast<int>(n));
    arena->initialize();
    return arena;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is reported as such, not as a pool failure
  } catch (const std::exception& e) {
    // A pool that cannot be built, a failed worker start included, is the
    // pool error with the builder's own text; only a start failing inside a
    // running body is reported as out of memory (run_entry).
    return Err(ZarnetError::internal("could not start a " + fmt::num(n) + "-thread pool for " +
                                     std::string(kNumThreadsVar) + ": " + e.what()));
  }
}

}  // namespace

bool is_thread_start_failure(const std::exception& e) noexcept {
  if (dynamic_cast<const std::runtime_error*>(&e) == nullptr) return false;
  const std::string_view what(e.what());
  return what.starts_with("pthread_create has failed") || what.starts_with("pthread_attr_init has failed");
}

Result<std::optional<std::uint64_t>> parse_num_threads(std::string_view text) {
  if (text == "0") return std::optional<std::uint64_t>{};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto v = parse_digits(digits);
  // A zero spelled any other way than "0" ("00", "+0") is refused.
  if (!v || *v == 0) return Err(num_threads_error(text));
  return std::optional<std::uint64_t>(*v);
}

Result<std::uint64_t> parse_memory_budget(std::string_view text) {
  std::string_view s = text;
  const std::size_t n = s.size();
  if (n >= 2 && is_letter(s[n - 2], 'i') && is_letter(s[n - 1], 'b')) {
    // "iB" only ever follows a unit letter: "5iB" and "iB" are refused.
    if (n <= 2 || unit_multiplier(s[n - 3]) == 0) return Err(memory_budget_error(text));
    s.remove_suffix(2);
  } else if (n >= 1 && is_letter(s[n - 1], 'b')) {
    if (n <= 1) return Err(memory_budget_error(text));
    s.remove_suffix(1);
  }
  std::uint64_t mult = 1;
  if (!s.empty()) {
    if (const std::uint64_t m = unit_multiplier(s.back()); m != 0) {
      if (s.size() < 2) return Err(memory_budget_error(text));
      mult = m;
      s.remove_suffix(1);
    }
  }
  const auto v = parse_digits(s);
  if (!v) return Err(memory_budget_error(text));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*v, mult, &bytes)) return Err(memory_budget_error(text));
  return bytes;
}

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace detail {
PoolSlot& pool_slot() {
  // Never freed on purpose (see PoolSlot).
  static PoolSlot* slot = new PoolSlot();
  return *slot;
}
}  // namespace detail

std::uint64_t pool_builds() { return g_pool_builds.load(); }

Result<std::shared_ptr<oneapi::tbb::task_arena>> choose_pool() {
  // Both settings are checked before any pool is touched, thread count first.
  std::optional<std::uint64_t> count;
  if (auto text = env_bytes(kNumThreadsVar)) {
    ZARNET_TRY(count, parse_num_threads(*text));
  }
  if (auto text = env_bytes(kMemoryBudgetVar)) {
    ZARNET_TRY_VOID(parse_memory_budget(*text));
  }
  prime_runtime();
  const int r = oneapi::tbb::this_task_arena::max_concurrency();
  const std::uint64_t current = r >= 1 ? static_cast<std::uint64_t>(r) : 1;
  if (!count || *count >= current) return std::shared_ptr<oneapi::tbb::task_arena>{};
  return dedicated_pool(*count);
}

Result<std::shared_ptr<oneapi::tbb::task_arena>> dedicated_pool(std::uint64_t n) {
  ZARNET_ASSERT(n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()),
                "dedicated_pool: thread count out of range");
  PoolSlot& slot = detail::pool_slot();
  // A replaced arena is released after the lock is dropped: if this was its
  // last reference, shutting it down must not hold up other callers.
  std::shared_ptr<oneapi::tbb::task_arena> replaced;
  std::shared_ptr<oneapi::tbb::task_arena> use;
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.arena && slot.count == n) {
      use = slot.arena;
    } else {
      ZARNET_TRY(auto built, build_arena(n));
      replaced = std::move(slot.arena);
      slot.arena = built;
      slot.count = n;
      use = std::move(built);
      g_pool_builds.fetch_add(1);
    }
  }
  return use;
}

}  // namespace zarnet::fit
