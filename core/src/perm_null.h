// Permutation null of PLS1 coefficients: the options the binding layer fills
// (no defaults of the core's own).
#pragma once

#include <cstdint>

namespace zarnet::perm_null {

struct PermNullOpts {
  std::uint64_t n_perm = 0;         // number of permutations; at least 100
  bool return_perm_matrix = false;  // keep every permutation's coefficient vector
  bool pre_standardized = false;    // X and y are used unchanged
  bool verbose = false;             // carried with the options; not read
};

}  // namespace zarnet::perm_null
