// Rotation-stability diagnostic: the options the binding layer fills (no
// defaults of the core's own).
#pragma once

#include <cstdint>
#include <optional>

namespace zarnet::rotation_stability {

struct RotationStabilityOpts {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_boot = 0;           // number of subsamples; at least 100
  double m_rate = 0.0;                // m = ceil(n^m_rate); 0.5 < m_rate < 0.95
  double level = 0.0;                 // 0.5 <= level <= 0.99
  double max_skip_rate = 0.0;         // largest tolerated share of failed subsamples
  bool pre_standardized = false;      // X and y are used unchanged
  bool verbose = false;               // carried with the options; not read
};

}  // namespace zarnet::rotation_stability
