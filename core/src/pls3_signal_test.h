// PLS3 confirmatory test: the options its callers fill (every value supplied
// by the caller; the test has no defaults of its own).
#pragma once

#include <cstdint>
#include <optional>

#include "signal_test.h"

namespace zarnet::pls3_signal_test {

struct Pls3ConfirmatoryTestOptions {
  std::optional<std::uint64_t> keep_x;  // nonzero X weights of a sparse fit; none (or p) = dense
  std::optional<std::uint64_t> keep_y;  // the same for the Y weights and q
  std::optional<std::uint64_t> seed;    // none: operating-system entropy
  signal_test::TestMethod test_method;  // split_nb, split_exact or auto with their settings
  std::uint64_t max_iter = 0;           // iteration limit of a sparse component
  double tol = 0.0;                     // convergence tolerance of a sparse component
  bool pre_standardized_x = false;      // accepted; every split standardizes on its own rows
  bool pre_standardized_y = false;      // accepted; as above
  bool verbose = false;                 // accepted; not read
};

}  // namespace zarnet::pls3_signal_test
