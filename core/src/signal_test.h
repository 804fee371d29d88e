// Confirmatory signal test: the test method with its settings and the options
// the callers fill (the binding layer and the sequential tests supply every
// value; nothing here has a default of its own that the test relies on).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zarnet::signal_test {

// The methods in the order of their codes.
enum class MethodTag : std::uint8_t { RawPerm = 0, SplitNb = 1, SplitExact = 2, Score = 3, E = 4, Auto = 5 };

inline constexpr std::array<const char*, 6> kMethodNames = {"raw_perm", "split_nb", "split_exact",
                                                            "score",    "e",        "auto"};

inline const char* method_name(MethodTag t) noexcept { return kMethodNames[static_cast<std::size_t>(t)]; }

// A test method with its settings. Which settings a method carries:
//   raw_perm: n_perm, n_folds      split_nb: n_splits, force
//   split_exact: n_perm, n_splits  score, e: none
//   auto: n_perm, n_splits
// Settings a method does not carry stay 0 / false and are never read.
struct TestMethod {
  MethodTag tag = MethodTag::Auto;
  std::uint64_t n_perm = 0;
  std::uint64_t n_folds = 0;
  std::uint64_t n_splits = 0;
  bool force = false;

  static TestMethod raw_perm(std::uint64_t n_perm, std::uint64_t n_folds) {
    return {MethodTag::RawPerm, n_perm, n_folds, 0, false};
  }
  static TestMethod split_nb(std::uint64_t n_splits, bool force) {
    return {MethodTag::SplitNb, 0, 0, n_splits, force};
  }
  static TestMethod split_exact(std::uint64_t n_perm, std::uint64_t n_splits) {
    return {MethodTag::SplitExact, n_perm, 0, n_splits, false};
  }
  static TestMethod score() { return {MethodTag::Score, 0, 0, 0, false}; }
  static TestMethod e() { return {MethodTag::E, 0, 0, 0, false}; }
  static TestMethod auto_(std::uint64_t n_perm, std::uint64_t n_splits) {
    return {MethodTag::Auto, n_perm, 0, n_splits, false};
  }

  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(tag); }
  const char* name() const noexcept { return method_name(tag); }
  bool operator==(const TestMethod&) const = default;
};

// Options of the PLS1 confirmatory test, in field order.
struct ConfirmatoryTestOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  bool ci = false;                    // add the subsample confidence interval
  std::uint64_t n_boot = 0;           // interval setting, read only with ci
  double m_rate = 0.0;                // interval setting, read only with ci
  double level = 0.0;                 // interval setting, read only with ci
  double max_failure_rate = 0.0;      // interval setting, read only with ci
  std::optional<std::uint64_t> keep;  // sparse PLS1: columns kept per component
  TestMethod test_method;             // requested method with its settings
  double max_skip_rate = 0.0;         // interval setting, read only with ci
  bool pre_standardized = false;      // X and y are already standardized
  bool verbose = false;               // carried for the caller; not read by the test
};

}  // namespace zarnet::signal_test
