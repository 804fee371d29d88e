// The one error type of the statistics core, and the result type that every
// fallible core operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "base.h"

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

// The numeric payloads, one struct per kind that carries numbers, its fields
// named as in the error table. Build them with designated initializers
// (`{.skipped = s, .total = n, ...}`) so that no field can land in another's
// place; read them back with ZarnetError::payload<P>().
struct DimensionMismatchPayload {
  static constexpr Kind kKind = Kind::DimensionMismatch;
  std::uint64_t x_rows = 0;
  std::uint64_t x_cols = 0;
  std::uint64_t y_len = 0;
  bool operator==(const DimensionMismatchPayload&) const = default;
};
struct KExceedsMaxPayload {
  static constexpr Kind kKind = Kind::KExceedsMax;
  std::uint64_t k = 0;
  std::uint64_t max = 0;
  bool operator==(const KExceedsMaxPayload&) const = default;
};
struct ConvergenceFailurePayload {
  static constexpr Kind kKind = Kind::ConvergenceFailure;
  std::uint64_t iterations = 0;
  double tol = 0.0;
  bool operator==(const ConvergenceFailurePayload&) const = default;
};
struct ResamplingDegeneratePayload {
  static constexpr Kind kKind = Kind::ResamplingDegenerate;
  std::uint64_t skipped = 0;  // draws that failed validation
  std::uint64_t total = 0;    // draws attempted
  double skip_rate = 0.0;     // skipped / total
  double threshold = 0.0;     // the max_skip_rate that was exceeded
  bool operator==(const ResamplingDegeneratePayload&) const = default;
};
// The message shows the holdout rate with its count, then the worker rate with
// its count (both over `total`), then the limit.
struct ResampleFailureRateExceededPayload {
  static constexpr Kind kKind = Kind::ResampleFailureRateExceeded;
  double observed_holdout_corr = 0.0;  // holdout_failed / total
  std::uint64_t holdout_failed = 0;    // worker failures plus NaN holdout correlations
  std::uint64_t total = 0;             // draws attempted
  double observed_worker = 0.0;        // worker_failed / total
  std::uint64_t worker_failed = 0;     // skipped plus failed draws
  double max_failure_rate = 0.0;       // the limit that was exceeded
  bool operator==(const ResampleFailureRateExceededPayload&) const = default;
};
struct PermNullDegeneratePayload {
  static constexpr Kind kKind = Kind::PermNullDegenerate;
  std::uint64_t failed = 0;  // null fits that gave NaN
  std::uint64_t total = 0;   // null fits attempted
  bool operator==(const PermNullDegeneratePayload&) const = default;
};
struct SequenceNoRejectionPayload {
  static constexpr Kind kKind = Kind::SequenceNoRejection;
  double alpha = 0.0;
  bool operator==(const SequenceNoRejectionPayload&) const = default;
};

// A tagged error value. It owns its texts and is moved up the call chain
// unchanged. Construct it through the named factories, one per kind.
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
  static ZarnetError resampling_degenerate(const ResamplingDegeneratePayload& p);
  // Six fields of two types: only by name.
  static ZarnetError resample_failure_rate_exceeded(const ResampleFailureRateExceededPayload& p);
  static ZarnetError perm_null_degenerate(std::uint64_t failed, std::uint64_t total);
  static ZarnetError optimal_no_component();
  static ZarnetError sequence_no_rejection(double alpha);

  Kind kind() const noexcept { return kind_; }
  int tag() const noexcept { return static_cast<int>(kind_); }

  // The user-facing text, by the kind's template.
  std::string message() const;

  // Text payloads.
  // InvalidArgument, Internal, InvalidInput, ShapeMismatch: the message;
  // RotationMethodNotImplemented, InvalidArgs: the method.
  const std::string& text() const noexcept { return text_; }
  // InvalidWeights: the reason word ("" for other kinds).
  const char* reason() const noexcept { return reason_ ? reason_ : ""; }

  // The numeric payload of this error's kind, P one of the *Payload structs
  // above: `e.payload<ResamplingDegeneratePayload>().skipped`. Asking for the
  // payload of another kind is a broken invariant (zarnet::Panic); check
  // kind() first, or use if_payload.
  template <class P>
  const P& payload() const {
    const P* p = if_payload<P>();
    if (p == nullptr) panic("ZarnetError::payload: the error's kind carries another payload");
    return *p;
  }
  // The payload if this error is of P's kind, else nullptr.
  template <class P>
  const P* if_payload() const noexcept {
    return std::get_if<P>(&numbers_);
  }

  bool operator==(const ZarnetError& o) const = default;

 private:
  explicit ZarnetError(Kind k) : kind_(k) {}
  // A kind whose details are one text (message, method name).
  ZarnetError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  template <class P>
  static ZarnetError with(const P& p) {
    ZarnetError e(P::kKind);
    e.numbers_ = p;
    return e;
  }
  Kind kind_;
  std::string text_;
  std::string text2_;  // InvalidArgs: the message (read by message() only)
  const char* reason_ = nullptr;
  std::variant<std::monostate, DimensionMismatchPayload, KExceedsMaxPayload, ConvergenceFailurePayload,
               ResamplingDegeneratePayload, ResampleFailureRateExceededPayload, PermNullDegeneratePayload,
               SequenceNoRejectionPayload>
      numbers_;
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
