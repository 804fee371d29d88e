// The one error value of the binding layer: a message for people, a
// snake_case code for programs and a record of detail fields (each becomes an
// attribute of the host's exception).
#pragma once

#include <array>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "error.h"
#include "value.h"

namespace zarnet_bind::error {

// The codes, indexed by zarnet::error::Kind.
inline constexpr std::array<const char*, zarnet::error::kKindCount> kCodes = {
    "dimension_mismatch",
    "k_exceeds_max",
    "non_finite_input",
    "convergence_failure",
    "invalid_argument",
    "internal",
    "rotation_method_not_implemented",
    "invalid_args",
    "invalid_input",
    "shape_mismatch",
    "already_rotated",
    "invalid_weights",
    "resampling_degenerate",
    "resample_failure_rate_exceeded",
    "perm_null_degenerate",
    "optimal_no_component",
    "sequence_no_rejection",
};

inline const char* code_of(zarnet::error::Kind k) noexcept { return kCodes[static_cast<std::size_t>(k)]; }

class BindError {
 public:
  // `code` must be one of kCodes (a static text).
  BindError(const char* code, std::string message, value::Record detail = {})
      : message_(std::move(message)), detail_(std::move(detail)), code_(code) {}

  // Code "invalid_argument", empty detail.
  static BindError invalid_argument(std::string message) { return BindError("invalid_argument", std::move(message)); }
  // Code "invalid_args" (method texts and args records), empty detail.
  static BindError invalid_args(std::string message) { return BindError("invalid_args", std::move(message)); }
  // Code "internal", empty detail.
  static BindError internal(std::string message) { return BindError("internal", std::move(message)); }

  // Conversion of a core error: code by kind, the core's message, and the
  // detail fields of "invalid_weights" (reason) and "resampling_degenerate"
  // (skipped, total, skip_rate, threshold).
  static BindError from_core(const zarnet::ZarnetError& e);
  BindError(const zarnet::ZarnetError& e) : BindError(from_core(e)) {}  // NOLINT: implicit on purpose

  const std::string& message() const noexcept { return message_; }
  const char* code() const noexcept { return code_; }
  const value::Record& detail() const noexcept { return detail_; }
  value::Record& detail() noexcept { return detail_; }
  value::Record take_detail() && { return std::move(detail_); }

 private:
  std::string message_;
  value::Record detail_;
  const char* code_;
};

}  // namespace zarnet_bind::error

namespace zarnet_bind {

using error::BindError;

template <class T>
using BindResult = tl::expected<T, BindError>;

inline tl::unexpected<BindError> Fail(BindError e) { return tl::unexpected<BindError>(std::move(e)); }

// Lifts a core Result<T> into a BindResult<T> (the error converted by code).
template <class T>
BindResult<T> from_core(zarnet::Result<T>&& r) {
  if (!r) return Fail(BindError::from_core(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace zarnet_bind

// Propagate the error of a BindResult (or core Result) expression inside a
// function returning BindResult<T>, or bind its value:
//   BIND_TRY(auto x, inputs.mat("X"));
//   BIND_TRY_VOID(inputs.finish());
#define BIND_CONCAT_INNER(a, b) a##b
#define BIND_CONCAT(a, b) BIND_CONCAT_INNER(a, b)
#define BIND_TRY_IMPL(tmp, decl, expr)                                                      \
  auto tmp = (expr);                                                                        \
  if (!tmp) return ::tl::unexpected<::zarnet_bind::BindError>(::zarnet_bind::BindError(std::move(tmp).error())); \
  decl = std::move(*tmp)
#define BIND_TRY(decl, expr) BIND_TRY_IMPL(BIND_CONCAT(bind_try_, __LINE__), decl, expr)
#define BIND_TRY_VOID(expr)                                                                        \
  do {                                                                                             \
    auto bind_try_v = (expr);                                                                      \
    if (!bind_try_v)                                                                               \
      return ::tl::unexpected<::zarnet_bind::BindError>(::zarnet_bind::BindError(std::move(bind_try_v).error())); \
  } while (0)
