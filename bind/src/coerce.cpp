/*
 * Implements the coercions declared in coerce.h. Each conversion reads the Value's kind through
 * its if_ accessors and returns either the converted value or a problem text, built from a fixed
 * "must be" head and describe() of the offending value. to_vec and to_mat take the value as an
 * rvalue so that vectors and matrices can be moved out. describe and quote supply the wording
 * every message shares.
 */
#include "coerce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "format.h"

namespace zarnet_bind::coerce {

using value::Value;
using Kind = value::Value::Kind;

namespace {

// 2^53. F64 values up to and including it are accepted as counts. Above it, neighbouring whole
// doubles are at least 2 apart, so the double may not be the number the caller wrote.
constexpr double kTwo53 = 9007199254740992.0;

std::string with_desc(const char* head, const Value& v) { return std::string(head) + describe(v); }

}  // namespace

std::string quote(std::string_view text) { return zarnet::fmt::debug_quote(text); }

// The switch names every kind. The trailing return handles a kind value outside the enumerators.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "null";
    case Kind::Bool: return *v.if_bool() ? "true" : "false";
    case Kind::I64: return zarnet::fmt::num(*v.if_i64());
    case Kind::U64: return zarnet::fmt::num(*v.if_u64());
    case Kind::F64: return zarnet::fmt::num(*v.if_f64());
    // The text goes through quote, so control characters show escaped instead of breaking the
    // message.
    case Kind::Str: return "the string " + quote(v.if_str()->view());
    case Kind::Vec: return "a vector";
    case Kind::Mat: return "a matrix";
    case Kind::IntMap: return "an integer-keyed map";
    case Kind::IntVec: return "an integer vector";
    case Kind::BoolVec: return "a logical vector";
    case Kind::Record: return "a record";
    case Kind::List: return "a list";
  }
  return "a value";
}

// NaN and infinities pass through unchanged. An integer beyond 2^53 is rounded, so I64 2^53 + 1
// comes back as 2^53.
tl::expected<double, Problem> to_f64(const Value& v) {
  if (const double* d = v.if_f64()) return *d;
  if (const std::int64_t* i = v.if_i64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = v.if_u64()) return static_cast<double>(*u);
  return tl::unexpected<Problem>(with_desc("must be a number, got ", v));
}

// The cases, traced: I64 -3 falls through to the error. U64 2^63 is refused, so every result fits
// in int64. F64 3.0 gives 3 and 3.5 is refused. F64 -0.0 passes, because trunc(-0.0) == -0.0 and
// -0.0 >= 0.0, and gives 0.
tl::expected<std::uint64_t, Problem> to_usize(const Value& v) {
  if (const std::int64_t* i = v.if_i64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  } else if (const std::uint64_t* u = v.if_u64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return *u;
  } else if (const double* d = v.if_f64()) {
    const double x = *d;
    if (std::isfinite(x) && std::trunc(x) == x && x >= 0.0 && x <= kTwo53) return static_cast<std::uint64_t>(x);
  }
  return tl::unexpected<Problem>(with_desc("must be a non-negative whole number, got ", v));
}

// A Vec is moved out with its storage form intact. Scalars become one-element vectors, with a bool
// as 1.0 or 0.0. Integer vectors are converted element by element, with large values rounded to
// the nearest double.
tl::expected<value::VecF64, Problem> to_vec(Value&& v) {
  switch (v.kind()) {
    case Kind::Vec: return std::move(*v.if_vec());
    case Kind::F64: return value::VecF64::owned({*v.if_f64()});
    case Kind::I64: return value::VecF64::owned({static_cast<double>(*v.if_i64())});
    case Kind::U64: return value::VecF64::owned({static_cast<double>(*v.if_u64())});
    case Kind::Bool: return value::VecF64::owned({*v.if_bool() ? 1.0 : 0.0});
    case Kind::IntVec: {
      const auto& iv = *v.if_int_vec();
      std::vector<double> out(iv.size());
      for (std::size_t i = 0; i < iv.size(); ++i) out[i] = static_cast<double>(iv[i]);
      return value::VecF64::owned(std::move(out));
    }
    case Kind::BoolVec: {
      const auto& bv = *v.if_bool_vec();
      std::vector<double> out(bv.size());
      for (std::size_t i = 0; i < bv.size(); ++i) out[i] = bv[i] ? 1.0 : 0.0;
      return value::VecF64::owned(std::move(out));
    }
    // A matrix gets the dimensional message rather than the generic one, so callers learn it was
    // the shape that was wrong.
    case Kind::Mat: return tl::unexpected<Problem>("must be 1-D, got 2-D");
    default: return tl::unexpected<Problem>(with_desc("must be a numeric vector, got ", v));
  }
}

// Only Mat is accepted. Unlike to_vec, no scalar or vector is promoted; each gets a message naming
// its dimensionality.
tl::expected<value::MatF64, Problem> to_mat(Value&& v) {
  switch (v.kind()) {
    case Kind::Mat: return std::move(*v.if_mat());
    case Kind::Bool:
    case Kind::I64:
    case Kind::U64:
    case Kind::F64: return tl::unexpected<Problem>("must be 2-D, got 0-D");
    case Kind::Vec:
    case Kind::IntVec:
    case Kind::BoolVec: return tl::unexpected<Problem>("must be 2-D, got 1-D");
    default: return tl::unexpected<Problem>(with_desc("must be a numeric matrix, got ", v));
  }
}

}  // namespace zarnet_bind::coerce
