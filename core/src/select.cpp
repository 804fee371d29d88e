/*
 * Zeroes all but the keep largest-magnitude entries of a weight vector, can then scale the
 * survivors to unit norm, and measures the norm and margin of such a selection without changing
 * the input. select_and_normalize runs hard_select_keep first, so its norm covers only the kept
 * entries.
 */
#include "select.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace zarnet::fit {

Result<void> check_finite_mat(const MatView& x) {
  if (!all_finite(x)) return Err(ZarnetError::non_finite_input());
  return {};
}

void hard_select_keep(std::span<double> w, std::size_t keep) {
  const std::size_t p = w.size();
  if (keep >= p) return;
  const auto kept = linalg::top_k_by_magnitude(VecView(w.data(), p), keep);
  // A mark per index makes the kept test constant time, so the zeroing is one pass over w.
  std::vector<char> mark(p, 0);
  for (std::size_t i : kept) mark[i] = 1;
  for (std::size_t i = 0; i < p; ++i)
    if (!mark[i]) w[i] = 0.0;
}

bool select_and_normalize(std::span<double> w, std::size_t keep, double floor) {
  hard_select_keep(w, keep);
  const double nu = linalg::norm2(VecView(w.data(), w.size()));
  if (nu < floor) return false;
  const double inv = 1.0 / nu;
  for (double& x : w) x = inv * x;
  return true;
}

}  // namespace zarnet::fit

namespace zarnet::gram_p {

std::pair<double, double> selected_norm_and_gap(VecView c, std::optional<std::size_t> keep) {
  const std::size_t p = c.size();
  if (!keep || *keep >= p) return {linalg::norm2(c), std::numeric_limits<double>::infinity()};
  const std::size_t k = *keep;
  // Rank the k + 1 largest: the first k are kept, the last is the largest
  // dropped entry.
  const auto top = linalg::top_k_by_magnitude(c, k + 1);
  double ss = -0.0;
  for (std::size_t a = 0; a < k; ++a) {
    const double m = std::fabs(c[top[a]]);
    ss += m * m;
  }
  // With k = 0 nothing is kept: the loop never runs, the norm is sqrt(-0.0) = -0.0, and the gap is
  // +inf minus the single ranked magnitude.
  const double smallest_kept = k == 0 ? std::numeric_limits<double>::infinity() : std::fabs(c[top[k - 1]]);
  const double largest_dropped = std::fabs(c[top[k]]);
  return {std::sqrt(ss), smallest_kept - largest_dropped};
}

}  // namespace zarnet::gram_p
