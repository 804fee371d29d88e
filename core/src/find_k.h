// Choice of k and of keep: the options the binding layer fills completely
// (the core has no defaults of its own), the options of the sequential
// per-component tests that the choice of k fills, and the score maps the
// selections report.
//
// The module's pieces live in core/src/find_k/: cross-validated scoring of
// candidates (cv_scoring.h) and the selection rules with BIC (rules.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "signal_test.h"

namespace zarnet::find_k {

enum class Selector : std::uint8_t { R2Se = 0, R2Max = 1, Bic = 2 };

inline constexpr std::array<const char*, 3> kSelectorNames = {"r2_se", "r2_max", "bic"};

// A score per candidate (k, or keep in the keep sweep), iterated in ascending
// key order; NaN and infinite values are kept as they are.
using ScoreMap = std::map<std::uint64_t, double>;

// Mode "optimal": cross-validation or BIC, with an optional diagnostic.
struct FindKOptimalOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_folds = 0;          // requested folds; not read by BIC
  std::uint64_t n_perm = 0;           // the diagnostic's raw_perm / split_exact permutations
  std::uint64_t n_splits = 0;         // the diagnostic's split_nb / split_exact splits
  bool force = false;                 // the diagnostic's split_nb runs even when its gate fires
  bool pre_standardized = false;      // handed to the diagnostic sequence only
  bool verbose = false;               // handed to the diagnostic sequence only
  Selector selector = Selector::R2Se;
  std::optional<signal_test::MethodTag> diagnostic;  // none: no diagnostic
};

// Mode "sequence": sequential per-component tests at level alpha.
struct FindKSequenceOptions {
  std::optional<std::uint64_t> seed;
  double alpha = 0.0;
  std::uint64_t n_perm = 0;    // raw_perm, split_exact and auto
  std::uint64_t n_splits = 0;  // split_nb, split_exact and auto
  bool force = false;          // split_nb runs even when its gate fires
  bool pre_standardized = false;
  bool verbose = false;
  signal_test::MethodTag test_method = signal_test::MethodTag::Auto;  // never score
};

// The keep-grid sweep of sparse PLS1.
struct FindKeepOptimalOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_folds = 0;          // requested fold count
  bool verbose = false;               // one progress line on standard error
};

}  // namespace zarnet::find_k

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
