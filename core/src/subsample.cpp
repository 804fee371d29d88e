#include "subsample.h"

#include <cmath>
#include <string>

#include "base.h"
#include "format.h"

namespace zarnet::subsample {

Result<void> SubsampleOpts::validate() const {
  // Each test is written so that a NaN fails it.
  if (!(m_rate > 0.5 && m_rate < 0.95)) {
    return Err(ZarnetError::invalid_argument("m_rate must satisfy 0.5 < m_rate < 0.95, got " + fmt::num(m_rate)));
  }
  if (!(level >= 0.5 && level <= 0.99)) {
    return Err(ZarnetError::invalid_argument("level must satisfy 0.5 ≤ level ≤ 0.99, got " + fmt::num(level)));
  }
  if (n_boot < 100) return Err(ZarnetError::invalid_argument("n_boot must be ≥ 100, got " + fmt::num(n_boot)));
  if (!(max_failure_rate >= 0.0 && max_failure_rate <= 1.0)) {
    return Err(ZarnetError::invalid_argument("max_failure_rate must be in [0.0, 1.0], got " +
                                             fmt::num(max_failure_rate)));
  }
  if (!(max_skip_rate >= 0.0 && max_skip_rate <= 1.0)) {
    return Err(
        ZarnetError::invalid_argument("max_skip_rate must be in [0.0, 1.0], got " + fmt::num(max_skip_rate)));
  }
  return {};
}

Result<std::uint64_t> resolve_ci_m(std::uint64_t n, std::uint64_t k, double m_rate) {
  const std::uint64_t m = sat_u64(std::ceil(std::pow(static_cast<double>(n), m_rate)));
  const std::string from = " (from n=" + fmt::num(n) + ", m_rate=" + fmt::num(m_rate) + ")";
  if (m >= n) {
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + from + " leaves no holdout; need m < n"));
  }
  if (m < sat_add(k, 2)) {
    return Err(ZarnetError::invalid_argument("resolved m = " + fmt::num(m) + from + " is too small for k=" +
                                             fmt::num(k) + "; need m ≥ k+2"));
  }
  return m;
}

}  // namespace zarnet::subsample
