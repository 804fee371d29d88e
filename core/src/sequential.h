// Sequential per-component tests of PLS1: the sequence's own method codes and
// its options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zarnet::sequential {

// The sequence's own method codes (score has no sequential variant).
enum class SequenceMethod : std::uint8_t { RawPerm = 0, SplitNb = 1, SplitExact = 2, E = 3, Auto = 4 };

struct SequenceOptions {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> keep;  // sparse PLS1: columns kept per component
  SequenceMethod method = SequenceMethod::Auto;
  bool force = false;  // split_nb only
  // The method's settings in order: raw_perm {n_perm}, split_nb {n_splits},
  // split_exact and auto {n_perm, n_splits}, e {}.
  std::array<std::uint64_t, 2> settings = {0, 0};
  double alpha = 0.0;
  bool test_all = false;  // test every component 1..k_max whatever the p-values
  bool pre_standardized = false;
  bool verbose = false;
};

}  // namespace zarnet::sequential
