// Conversions from a `Value` to the plain types the core takes, and the
// phrase that names a value in messages. A refusal is a problem text that
// begins with "must be"; the caller prefixes it with the argument's name or
// path and chooses the error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "value.h"

namespace zarnet_bind::coerce {

using Problem = std::string;

// F64 as it is (NaN and infinities included); I64 / U64 to the nearest double.
// Else "must be a number, got {}".
tl::expected<double, Problem> to_f64(const value::Value& v);

// I64 >= 0; U64 < 2^63; F64 finite, whole, in [0, 2^53]. Else
// "must be a non-negative whole number, got {}".
tl::expected<std::uint64_t, Problem> to_usize(const value::Value& v);

// A vector of doubles (borrowed stays borrowed); scalars become one element,
// integer and bool vectors are converted. Mat: "must be 1-D, got 2-D"; else
// "must be a numeric vector, got {}". Consumes the value.
tl::expected<value::VecF64, Problem> to_vec(value::Value&& v);

// A matrix in whatever form it has. Scalars: "must be 2-D, got 0-D"; vectors:
// "must be 2-D, got 1-D"; else "must be a numeric matrix, got {}". Consumes.
tl::expected<value::MatF64, Problem> to_mat(value::Value&& v);

// "null", "true", decimal integers, the shortest positional form of a double
// ("NaN", "inf", "-0"), "the string \"...\"", "a vector", "an integer vector"...
std::string describe(const value::Value& v);

// The text in double quotes with \\ \" \t \r \n \0 escaped, other control,
// unprintable and combining-mark characters as \u{h}.
std::string quote(std::string_view text);

}  // namespace zarnet_bind::coerce
