// The resampling engine: runs many small units (permutations, splits, folds,
// subsample draws, pending cells) in parallel on the current oneTBB arena,
// in memory-bounded batches, with results kept in unit order and each unit's
// randomness tied to its own child seed. Results therefore depend on the
// seed and the inputs only, never on the thread count or the memory budget.
//
// Parallel maps here are oneTBB parallel_for loops (grain size 1) on the
// arena of the calling thread (the dedicated arena installed by
// fit::run_entry, else the default one), writing into pre-sized result
// slots. Batches run one after another. A batch size of 1 (or no units)
// runs every unit on the calling thread without the pool.
//
// Unit bodies return their result by value (errors as values inside it; the
// engine never stops early on them). An exception thrown by a unit (a
// zarnet::Panic, std::bad_alloc, ...) ends the map and reaches the caller as
// the same exception. Result types need not be default-constructible.
//
// Maps nest (a unit may run a map of its own). When a unit anywhere in the
// tree throws, the runtime cancels the whole tree and nested maps stop
// early; a map never returns a result with a unit missing (see par_loop.h):
// a cut-short map throws, and the caller of the outermost map receives the
// exception that started the cancellation. A slot is either never filled
// or holds a fully constructed result, and unwinding destroys exactly the
// filled ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <oneapi/tbb/task_arena.h>

#include "base.h"
#include "mat.h"
#include "par_loop.h"
#include "rng.h"

namespace zarnet::signal_test {

// One random split of the rows 0..n: `train` (m indices) and `test` (the
// other n - m), both in shuffle order, not sorted.
struct SplitIdx {
  std::vector<std::size_t> train;
  std::vector<std::size_t> test;
  bool operator==(const SplitIdx&) const = default;
};

}  // namespace zarnet::signal_test

namespace zarnet::resample {

// Budget used when ZARNET_MEMORY_BUDGET is unset or unusable: 2^31 bytes.
inline constexpr std::uint64_t kDefaultMemoryBudget = 2147483648ULL;

// Batch size for n_units units of bytes_per_unit bytes each: n_units when
// either is 0; otherwise, with the budget read from ZARNET_MEMORY_BUDGET now
// (the default when it is unset, not valid or not parsable; never an error),
// 1 when bytes_per_unit exceeds the budget, else min(budget / bytes, n).
std::uint64_t units_at_once(std::uint64_t n_units, std::uint64_t bytes_per_unit);

namespace detail {

template <class F, class... A>
using result_t = std::decay_t<std::invoke_result_t<F&, A...>>;

// slots[k] = f(begin + k) for k in [0, len), as one parallel loop on the
// current arena. `slots` has at least len entries. Returns only with every
// one of the len slots filled (a loop cut short by cancellation throws).
template <class R, class F>
void ordered_map_into(std::size_t begin, std::size_t len, std::vector<std::optional<R>>& slots, F& f) {
  if (len == 1) {
    slots[0].emplace(f(begin));
    return;
  }
  par::for_each_index(len, [&](std::size_t k) { slots[k].emplace(f(begin + k)); });
}

// The slots' values in order. An empty slot is a broken invariant (a panic),
// never read as a value.
template <class R>
std::vector<R> unwrap(std::vector<std::optional<R>>& slots) {
  for (const auto& s : slots) ZARNET_ASSERT(s.has_value(), "resample: a result slot was never filled");
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace detail

// The thread count of the current oneTBB arena (the dedicated pool when the
// caller runs in one, else the default arena's).
inline std::size_t pool_threads() {
  const int c = oneapi::tbb::this_task_arena::max_concurrency();
  return c < 1 ? std::size_t{1} : static_cast<std::size_t>(c);
}

// f(i) for i = 0..n-1 as one parallel map on the current arena, for units
// that write their result in place, into storage the caller sized beforehand
// and no other unit touches (a column of a caller-owned matrix, a row of a
// buffer). Returns only when every unit ran to its end; a unit's exception
// reaches the caller. This is ordered_map for results the caller assembles
// into one block: gathered by value, every result would be held twice, in its
// slot and in the block (an n x m matrix of responses or of dual
// coefficients, the largest thing such a call holds), so the units write the
// block directly. Each unit writes only its own storage, so neither the
// schedule nor the thread count changes a bit.
template <class F>
void for_each_unit(std::size_t n_units, F&& f) {
  par::for_each_index(n_units, f);
}

// f(i) for i = 0..n-1 as one ordered parallel map on the current arena, no
// memory batching; results in unit order. One unit runs on the calling thread.
template <class F>
auto ordered_map(std::size_t n_units, F&& f) -> std::vector<detail::result_t<F, std::size_t>> {
  using R = detail::result_t<F, std::size_t>;
  std::vector<std::optional<R>> slots(n_units);
  if (n_units > 0) detail::ordered_map_into(0, n_units, slots, f);
  return detail::unwrap(slots);
}

// f(first, len) for the consecutive groups [first, first + len) of at most
// `width` (0 counts as 1) of n items, the groups the units of one
// ordered_map; each call returns a vector of len results. The results
// concatenated in item order.
template <class F>
auto ordered_map_groups(std::size_t n, std::size_t width, F&& f)
    -> detail::result_t<F, std::size_t, std::size_t> {
  using V = detail::result_t<F, std::size_t, std::size_t>;
  const std::size_t w = width == 0 ? 1 : width;
  auto groups = ordered_map((n + w - 1) / w, [&](std::size_t g) {
    const std::size_t first = g * w;
    return f(first, std::min(w, n - first));
  });
  V out;
  out.reserve(n);
  for (auto& g : groups)
    for (auto& x : g) out.push_back(std::move(x));
  return out;
}

// f(i) for i = 0..n-1 in consecutive waves of `width` units (width 0 counts
// as 1), each wave an ordered parallel map, the waves one after another;
// width 1 runs every unit on the calling thread in order. Results in unit
// order. The waves depend on `width` alone, never on the thread count.
template <class F>
auto map_waves(std::size_t n_units, std::size_t width, F&& f) -> std::vector<detail::result_t<F, std::size_t>> {
  using R = detail::result_t<F, std::size_t>;
  std::vector<R> out;
  out.reserve(n_units);
  if (width <= 1) {
    for (std::size_t i = 0; i < n_units; ++i) out.push_back(f(i));
    return out;
  }
  const std::size_t batch = std::min(width, std::max<std::size_t>(n_units, 1));
  std::vector<std::optional<R>> slots(batch);
  for (std::size_t start = 0; start < n_units; start += batch) {
    const std::size_t len = std::min(batch, n_units - start);
    detail::ordered_map_into(start, len, slots, f);
    for (std::size_t k = 0; k < len; ++k) {
      ZARNET_ASSERT(slots[k].has_value(), "resample: a result slot was never filled");
      out.push_back(std::move(*slots[k]));
      slots[k].reset();
    }
  }
  return out;
}

// f(i) for i = 0..n-1, results in unit order, run in batches of
// units_at_once(n, bytes_per_unit): each batch an ordered parallel map, the
// batches one after another; a batch size of 1 runs every unit on the
// calling thread in order.
template <class F>
auto map_batches(std::size_t n_units, std::uint64_t bytes_per_unit, F&& f) -> std::vector<detail::result_t<F, std::size_t>> {
  // The batches are waves of that width (capped at n_units, so the cast
  // cannot narrow).
  const std::uint64_t b = units_at_once(n_units, bytes_per_unit);
  return map_waves(n_units, static_cast<std::size_t>(std::min<std::uint64_t>(b, n_units)), std::forward<F>(f));
}

// Draws n_units child seeds from `parent` first (also when n_units is 0 or
// the units end up sequential), then map_batches where unit i runs
// f(i, g) with g = rng::child_rng(seeds[i]), a generator owned by the unit.
template <class F>
auto map_units_seeded(rng::Rng& parent, std::size_t n_units, std::uint64_t bytes_per_unit, F&& f)
    -> std::vector<detail::result_t<F, std::size_t, rng::Rng&>> {
  const std::vector<std::uint64_t> seeds = rng::child_seeds(parent, n_units);
  return map_batches(n_units, bytes_per_unit, [&](std::size_t i) {
    rng::Rng g = rng::child_rng(seeds[i]);
    return f(i, g);
  });
}

// Completes a grid of cells that are either computed (a value) or pending
// (nullopt). The rows with pending cells run as map_batches units of
// bytes_per_row bytes: fill(row, cols) gets the row index and the row's
// pending column indices in ascending order and returns a std::vector of
// values, one per pending column, in that order (values beyond them are
// ignored; fewer is a broken invariant and panics). Cells computed before
// keep their values; the fill is never called when nothing is pending.
template <class V, class Fill>
std::vector<std::vector<V>> fill_pending(std::vector<std::vector<std::optional<V>>> grid, std::uint64_t bytes_per_row,
                                         Fill&& fill) {
  std::vector<std::size_t> rows;
  std::vector<std::vector<std::size_t>> cols;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    std::vector<std::size_t> pending;
    for (std::size_t c = 0; c < grid[r].size(); ++c) {
      if (!grid[r][c].has_value()) pending.push_back(c);
    }
    if (!pending.empty()) {
      rows.push_back(r);
      cols.push_back(std::move(pending));
    }
  }
  auto results = map_batches(rows.size(), bytes_per_row, [&](std::size_t i) {
    const std::vector<std::size_t>& pending = cols[i];
    return fill(rows[i], pending);
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& values = results[i];
    ZARNET_ASSERT(values.size() >= cols[i].size(), "fill returns one value per pending column");
    auto& row = grid[rows[i]];
    for (std::size_t k = 0; k < cols[i].size(); ++k) row[cols[i][k]].emplace(std::move(values[k]));
  }
  std::vector<std::vector<V>> out;
  out.reserve(grid.size());
  for (auto& row : grid) out.push_back(detail::unwrap(row));
  return out;
}

// Draws n_units child seeds from `parent` first, then runs every unit
// f(i, g), g = rng::child_rng(seeds[i]), as one ordered parallel map on the
// current arena (no memory batching). Results in unit order.
template <class F>
auto parallel_for_each_seeded(rng::Rng& parent, std::size_t n_units, F&& f)
    -> std::vector<detail::result_t<F, std::size_t, rng::Rng&>> {
  using R = detail::result_t<F, std::size_t, rng::Rng&>;
  const std::vector<std::uint64_t> seeds = rng::child_seeds(parent, n_units);
  std::vector<std::optional<R>> slots(n_units);
  auto unit = [&](std::size_t i) {
    rng::Rng g = rng::child_rng(seeds[i]);
    return f(i, g);
  };
  if (n_units > 0) detail::ordered_map_into(0, n_units, slots, unit);
  return detail::unwrap(slots);
}

// Fills a row-major buffer of `rows` x `width` doubles (rows contiguous) in
// place: draws `rows` child seeds from `parent` first (callers draw none of
// their own), then runs f(i, row_i, g) for every row in parallel on the
// current arena, row_i a std::span<double> of that row alone and
// g = rng::child_rng(seeds[i]). With width 0 no row body runs. A buffer whose
// size is not rows * width is a broken invariant (a panic).
template <class F>
void parallel_fill_rows_seeded(std::span<double> buffer, std::size_t rows, std::size_t width, rng::Rng& parent,
                               F&& f) {
  const std::vector<std::uint64_t> seeds = rng::child_seeds(parent, rows);
  ZARNET_ASSERT(buffer.size() == sat_mul(rows, width), "parallel_fill_rows_seeded: buffer is not rows x width");
  if (width == 0 || rows == 0) return;
  for_each_unit(rows, [&](std::size_t i) {
    rng::Rng g = rng::child_rng(seeds[i]);
    f(i, buffer.subspan(i * width, width), g);
  });
}

// Rows 0..n shuffled in full by `g` (nothing drawn for n <= 1); the first m
// are `train`, the rest `test`. m > n is a broken invariant (a panic).
signal_test::SplitIdx one_split(std::size_t n, std::size_t m, rng::Rng& g);

// The rows of response version j for the given split rows: row a reads row
// perms[j - 1][rows[a]], the rows themselves for j = 0 (the observed
// version). j <= perms.size(); a permutation shorter than a row index is a
// broken invariant (a panic).
std::vector<std::size_t> permuted_rows(std::span<const std::size_t> rows,
                                       std::span<const std::vector<std::size_t>> perms, std::size_t j);

// The observed response and its permutations, one column at a time: column 0
// is y, column j >= 1 is y permuted by the shuffle of rng::child_rng(seeds[j - 1])
// (element i = y[perm[i]]). Borrows y and seeds; the same column whoever
// computes it and whenever.
struct Columns {
  VecView y;
  std::span<const std::uint64_t> seeds;

  // 1 + the number of seeds.
  std::size_t count() const noexcept { return 1 + seeds.size(); }
  // An owned copy of column j; j > seeds.size() is a broken invariant (a panic).
  Eigen::VectorXd column(std::size_t j) const;
};

// Bytes of one fold unit: the largest, over the folds, of
// 8 p pad8(n - fold size) + 8 p pad8(fold size), every step saturating at
// 2^64 - 1; 0 without folds.
std::uint64_t fold_blocks_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds, std::uint64_t p);

}  // namespace zarnet::resample
