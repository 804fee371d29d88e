// The one error type of the statistics core, and the result type that every
// fallible core operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace zarnet::error {

// The 17 kinds in their fixed order; the numeric value is the tag the binding
// layer maps to an error code.
enum class Kind : std::uint8_t {
  DimensionMismatch = 0,
  KExceedsMax = 1,
  NonFiniteInput = 2,
  ConvergenceFailure = 3,
  InvalidArgument = 4,
  Internal = 5,
  RotationMethodNotImplemented = 6,
  InvalidArgs = 7,
  InvalidInput = 8,
  ShapeMismatch = 9,
  AlreadyRotated = 10,
  InvalidWeights = 11,
  ResamplingDegenerate = 12,
  ResampleFailureRateExceeded = 13,
  PermNullDegenerate = 14,
  OptimalNoComponent = 15,
  SequenceNoRejection = 16,
};

inline constexpr int kKindCount = 17;

// The fixed reason words of InvalidWeights.
namespace weights_reason {
inline constexpr const char* kLengthMismatch = "length_mismatch";
inline constexpr const char* kNegative = "negative";
inline constexpr const char* kAllZero = "all_zero";
inline constexpr const char* kInsufficientEffectiveN = "insufficient_effective_n";
}  // namespace weights_reason

// A tagged error value. It owns its texts and is moved up the call chain
// unchanged. Construct it through the named factories, one per kind; the
// payload accessors are meaningful only for the kinds that carry them.
class ZarnetError {
 public:
  static ZarnetError dimension_mismatch(std::uint64_t x_rows, std::uint64_t x_cols, std::uint64_t y_len);
  static ZarnetError k_exceeds_max(std::uint64_t k, std::uint64_t max);
  static ZarnetError non_finite_input();
  static ZarnetError convergence_failure(std::uint64_t iterations, double tol);
  static ZarnetError invalid_argument(std::string message);
  static ZarnetError internal(std::string message);
  static ZarnetError rotation_method_not_implemented(std::string method);
  static ZarnetError invalid_args(std::string method, std::string message);
  static ZarnetError invalid_input(std::string message);
  static ZarnetError shape_mismatch(std::string message);
  static ZarnetError already_rotated();
  // `reason` must be one of the weights_reason words (a static string).
  static ZarnetError invalid_weights(const char* reason);
  static ZarnetError resampling_degenerate(std::uint64_t skipped, std::uint64_t total, double skip_rate,
                                           double threshold);
  static ZarnetError resample_failure_rate_exceeded(double observed_holdout_corr, std::uint64_t holdout_failed,
                                                    std::uint64_t total, double observed_worker,
                                                    std::uint64_t worker_failed, double max_failure_rate);
  static ZarnetError perm_null_degenerate(std::uint64_t failed, std::uint64_t total);
  static ZarnetError optimal_no_component();
  static ZarnetError sequence_no_rejection(double alpha);

  Kind kind() const noexcept { return kind_; }
  int tag() const noexcept { return static_cast<int>(kind_); }

  // The user-facing text, by the kind's template.
  std::string message() const;

  // Payload access.
  // InvalidArgument, Internal, InvalidInput, ShapeMismatch: the message;
  // RotationMethodNotImplemented, InvalidArgs: the method.
  const std::string& text() const noexcept { return text_; }
  // InvalidArgs: the message.
  const std::string& text2() const noexcept { return text2_; }
  // InvalidWeights: the reason word ("" for other kinds).
  const char* reason() const noexcept { return reason_ ? reason_ : ""; }
  // Unsigned payloads in table order, e.g. DimensionMismatch: rows, cols,
  // y_len; ResamplingDegenerate: skipped, total; ResampleFailureRateExceeded:
  // holdout_failed, total, worker_failed.
  std::uint64_t u(int i) const noexcept { return u_[i]; }
  // Double payloads in table order, e.g. ResamplingDegenerate: skip_rate,
  // threshold; ResampleFailureRateExceeded: observed_holdout_corr,
  // observed_worker, max_failure_rate.
  double d(int i) const noexcept { return d_[i]; }

  bool operator==(const ZarnetError& o) const = default;

 private:
  explicit ZarnetError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string text2_;
  const char* reason_ = nullptr;
  std::uint64_t u_[3] = {0, 0, 0};
  double d_[3] = {0.0, 0.0, 0.0};
};

}  // namespace zarnet::error

namespace zarnet {

using error::ZarnetError;

// Value or error. `Result<void>` for operations that only validate.
template <class T>
using Result = tl::expected<T, ZarnetError>;

// `return Err(ZarnetError::...)` inside a function returning Result<T>.
inline tl::unexpected<ZarnetError> Err(ZarnetError e) { return tl::unexpected<ZarnetError>(std::move(e)); }

}  // namespace zarnet

// Propagate the error of a Result expression, or bind its value:
//   ZARNET_TRY(auto v, compute());     -> v is the value
//   ZARNET_TRY_VOID(check());
#define ZARNET_CONCAT_INNER(a, b) a##b
#define ZARNET_CONCAT(a, b) ZARNET_CONCAT_INNER(a, b)
#define ZARNET_TRY_IMPL(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                      \
  if (!tmp) return ::tl::unexpected<::zarnet::ZarnetError>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define ZARNET_TRY(decl, expr) ZARNET_TRY_IMPL(ZARNET_CONCAT(zarnet_try_, __LINE__), decl, expr)
#define ZARNET_TRY_VOID(expr)                                                   \
  do {                                                                          \
    auto zarnet_try_v = (expr);                                                 \
    if (!zarnet_try_v) return ::tl::unexpected<::zarnet::ZarnetError>(std::move(zarnet_try_v).error()); \
  } while (0)
