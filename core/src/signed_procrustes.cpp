/*
 * Finds the signed column permutation of source that best matches target. It checks the shapes,
 * finiteness (on request) and the column limit in that order. It then forms the k x k
 * cross-product matrix and scans every permutation for the largest sum of absolute matched
 * entries. Signs follow from the matched entries, and the residual is summed directly from the
 * columns.
 */
#include "signed_procrustes.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "format.h"

namespace zarnet::linalg {

namespace {

// Columns are scanned in order and the scan stops at the first non-finite entry.
bool every_entry_finite(const MatView& m) {
  for (std::size_t j = 0; j < m.cols; ++j)
    for (std::size_t i = 0; i < m.rows; ++i)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}

}  // namespace

tl::expected<SignedProcrustes, SignedProcrustesError> signed_procrustes(const MatView& source,
                                                                        const MatView& target,
                                                                        bool scan_non_finite) {
  using E = SignedProcrustesError;
  if (source.rows != target.rows || source.cols != target.cols) {
    return tl::unexpected(E{E::Kind::ShapeMismatch, "source is " + fmt::num(std::uint64_t{source.rows}) + "x" +
                                                        fmt::num(std::uint64_t{source.cols}) + " but target is " +
                                                        fmt::num(std::uint64_t{target.rows}) + "x" +
                                                        fmt::num(std::uint64_t{target.cols})});
  }
  if (scan_non_finite) {
    if (!every_entry_finite(source)) return tl::unexpected(E{E::Kind::NonFinite, "non-finite entry in source"});
    if (!every_entry_finite(target)) return tl::unexpected(E{E::Kind::NonFinite, "non-finite entry in target"});
  }
  const std::size_t p = source.rows;
  const std::size_t k = source.cols;
  // The limit bounds the k! search below: 7 columns mean 5040 permutations.
  if (k > kProcrustesMaxColumns) {
    return tl::unexpected(E{E::Kind::TooManyColumns, fmt::num(std::uint64_t{k}) + " columns exceed the limit of " +
                                                         fmt::num(std::uint64_t{kProcrustesMaxColumns})});
  }

  // C[a][b] = sum_j S[j, a] * T[j, b], rows in order.
  std::vector<double> c(k * k, 0.0);
  // Summation over rows runs in index order, so the result is the same on every run.
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s += source(j, a) * target(j, b);
      c[a * k + b] = s;
    }

  std::vector<std::size_t> perm(k);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::vector<std::size_t> best = perm;
  // Swapping a sign never lowers a match, so a permutation's best total is the sum of absolute
  // matched entries.
  auto score = [&](const std::vector<std::size_t>& pr) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += std::fabs(c[pr[i] * k + i]);
    return s;
  };
  double best_sum = score(perm);
  // The search starts from the sorted identity, so next_permutation visits all k! orders exactly
  // once before returning false.
  while (std::next_permutation(perm.begin(), perm.end())) {
    const double s = score(perm);
    // A NaN on either side compares false: NaN never wins, and a NaN best
    // (the identity's) is never replaced.
    if (s > best_sum) {
      best_sum = s;
      best = perm;
    }
  }

  SignedProcrustes out;
  out.perm = best;
  out.sign.resize(k);
  // A zero or NaN entry fails the < 0 test and gets +1.
  for (std::size_t i = 0; i < k; ++i) out.sign[i] = c[best[i] * k + i] < 0.0 ? -1 : 1;
  // The residual is summed from the columns themselves, not from norms minus twice the best sum.
  // Example: matched columns (1, 2) against (1, 1) give 0 + 1 = 1.
  double r = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double sg = static_cast<double>(out.sign[i]);
    for (std::size_t j = 0; j < p; ++j) {
      const double d = sg * source(j, best[i]) - target(j, i);
      r += d * d;
    }
  }
  out.residual = r;
  return out;
}

}  // namespace zarnet::linalg
