// The host-neutral values that cross the binding layer: arguments arrive as
// `Value`s, results leave as `Value`s, and argument sets, result records,
// warnings and error details are `Record`s.
//
// Borrowing: a text, a vector of doubles and a matrix view may point into
// memory the host owns. Such parts are valid only while the host call that
// made them runs; anything kept longer is made owned first (`into_owned`).
// Copying a value deep-copies owned parts and copies borrowed parts as a
// second reference to the same host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "mat.h"

namespace zarnet_bind::error {
class BindError;
}

namespace zarnet_bind::value {

// Unsigned core counts enter records as signed 64-bit values saturated at
// 2^63 - 1 (never negative, never wrapped). Seeds are not passed through this.
inline std::int64_t sat_i64(std::uint64_t x) noexcept {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(x > kMax ? kMax : x);
}

// UTF-8 text, owned or borrowed from the host.
class Text {
 public:
  Text() = default;
  static Text owned(std::string s) {
    Text t;
    t.own_ = std::move(s);
    return t;
  }
  static Text borrowed(std::string_view s) {
    Text t;
    t.bor_ = s;
    t.borrowed_ = true;
    return t;
  }
  std::string_view view() const noexcept { return borrowed_ ? bor_ : std::string_view(own_); }
  bool is_borrowed() const noexcept { return borrowed_; }
  // An owned copy (borrowed) or the owned text itself (moved).
  std::string into_string() && { return borrowed_ ? std::string(bor_) : std::move(own_); }
  Text into_owned() && { return owned(std::move(*this).into_string()); }

 private:
  std::string own_;
  std::string_view bor_;
  bool borrowed_ = false;
};

// A vector of doubles, owned or a borrowed (pointer, length) view.
class VecF64 {
 public:
  VecF64() = default;
  static VecF64 owned(std::vector<double> v) {
    VecF64 r;
    r.own_ = std::move(v);
    return r;
  }
  static VecF64 borrowed(std::span<const double> v) {
    VecF64 r;
    r.bor_ = v;
    r.borrowed_ = true;
    return r;
  }
  std::span<const double> view() const noexcept { return borrowed_ ? bor_ : std::span<const double>(own_); }
  std::size_t size() const noexcept { return view().size(); }
  bool is_borrowed() const noexcept { return borrowed_; }
  // Owned buffer: copied from a borrowed view, moved from an owned one.
  std::vector<double> into_vector() && {
    if (borrowed_) return std::vector<double>(bor_.begin(), bor_.end());
    return std::move(own_);
  }
  VecF64 into_owned() && { return owned(std::move(*this).into_vector()); }

 private:
  std::vector<double> own_;
  std::span<const double> bor_;
  bool borrowed_ = false;
};

// A matrix of doubles in one of three forms: a borrowed strided view of host
// memory, an owned column-major buffer or an owned row-major buffer. Owned
// buffers hold exactly rows * cols values.
class MatF64 {
 public:
  enum class Form : std::uint8_t { View, ColMajor, RowMajor };

  MatF64() : form_(Form::ColMajor) {}  // an owned 0 x 0 matrix

  // Borrowed view: element (i, j) at data[i * row_stride + j * col_stride].
  static MatF64 view(const double* data, std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride,
                     std::int64_t col_stride);
  // Owned buffers; panic when buf.size() != rows * cols (or that overflows).
  static MatF64 col_major(std::uint64_t rows, std::uint64_t cols, std::vector<double> buf);
  static MatF64 row_major(std::uint64_t rows, std::uint64_t cols, std::vector<double> buf);

  // Owned column-major copy of row-major data (element (i, j) at
  // data[i * cols + j]); data must hold at least rows * cols values.
  static MatF64 from_row_major(std::span<const double> data, std::uint64_t rows, std::uint64_t cols);
  // Owned column-major copy of a core matrix (any strides).
  static MatF64 from_mat(const zarnet::MatView& m);
  static MatF64 from_mat(const Eigen::MatrixXd& m) { return from_mat(zarnet::MatView::of(m)); }

  Form form() const noexcept { return form_; }
  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  bool is_borrowed() const noexcept { return form_ == Form::View; }

  // A strided view of any form, no copy: ColMajor has row stride 1 and column
  // stride rows, RowMajor row stride cols and column stride 1.
  zarnet::MatView as_mat() const;

  // The values in column-major order: the own buffer of a ColMajor matrix
  // (borrowed), else a fresh copy (kept in `owned`).
  struct ColMajorData {
    std::vector<double> owned;
    std::span<const double> data;
  };
  ColMajorData col_major() const;

  // Owned buffer of the owned forms (empty for a view).
  const std::vector<double>& buffer() const noexcept { return buf_; }
  // Moves the owned buffer out (the matrix becomes 0 x 0). Panics for a view.
  std::vector<double> take_buffer() &&;

  // A view becomes an owned ColMajor copy; owned forms are returned as they are.
  MatF64 into_owned() &&;

 private:
  Form form_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  const double* ptr_ = nullptr;
  std::int64_t row_stride_ = 1;
  std::int64_t col_stride_ = 0;
  std::vector<double> buf_;
};

class Value;
class Record;

using IntMap = std::vector<std::pair<std::int64_t, double>>;  // kept in the given order
using IntVec = std::vector<std::int64_t>;
using BoolVec = std::vector<bool>;
using List = std::vector<Value>;

// Ordered named fields plus an optional type name (present for typed result
// records). Names compare byte for byte.
class Record {
 public:
  using Field = std::pair<std::string, Value>;

  Record() = default;
  // An empty record of the given result type.
  static Record typed(std::string_view type_name);

  // Appends without looking for an existing field of that name: the builder
  // of records whose field order is fixed. Usable on temporaries and lvalues.
  Record&& field(std::string_view name, Value v) &&;
  Record& field(std::string_view name, Value v) &;

  // Replaces the first field of that name in place, else appends.
  void set(std::string_view name, Value v);

  // Appends when no field has that name; otherwise fails with
  // "duplicate key '{}'" (code "invalid_argument") and leaves the record as is.
  tl::expected<void, error::BindError> push(std::string_view name, Value v);

  // First field of that name, or nullptr.
  const Value* get(std::string_view name) const;
  Value* get_mut(std::string_view name);
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::vector<Field>& fields_mut() noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

  const std::optional<std::string>& type_name() const noexcept { return type_name_; }
  void set_type_name(std::optional<std::string> t) { type_name_ = std::move(t); }

  // Same type name and field names; every value made owned, in field order.
  Record into_owned() &&;

 private:
  std::optional<std::string> type_name_;
  std::vector<Field> fields_;
};

// One value of one of 13 kinds.
class Value {
 public:
  enum class Kind : std::uint8_t { None, Bool, I64, U64, F64, Str, Vec, Mat, IntMap, IntVec, BoolVec, Record, List };

  Value() = default;  // None

  static Value none() { return Value(); }
  static Value boolean(bool b) { return Value(Payload(std::in_place_index<1>, b)); }
  static Value i64(std::int64_t x) { return Value(Payload(std::in_place_index<2>, x)); }
  static Value u64(std::uint64_t x) { return Value(Payload(std::in_place_index<3>, x)); }
  static Value f64(double x) { return Value(Payload(std::in_place_index<4>, x)); }
  static Value str(std::string s) { return Value(Payload(std::in_place_index<5>, Text::owned(std::move(s)))); }
  static Value str(std::string_view s) { return str(std::string(s)); }
  static Value str(const char* s) { return str(std::string(s)); }
  static Value str_borrowed(std::string_view s) { return Value(Payload(std::in_place_index<5>, Text::borrowed(s))); }
  static Value text(Text t) { return Value(Payload(std::in_place_index<5>, std::move(t))); }
  static Value vec(std::vector<double> v) { return Value(Payload(std::in_place_index<6>, VecF64::owned(std::move(v)))); }
  static Value vec(const Eigen::VectorXd& v) { return vec(std::vector<double>(v.data(), v.data() + v.size())); }
  static Value vec_borrowed(std::span<const double> v) {
    return Value(Payload(std::in_place_index<6>, VecF64::borrowed(v)));
  }
  static Value vec(VecF64 v) { return Value(Payload(std::in_place_index<6>, std::move(v))); }
  static Value mat(MatF64 m) { return Value(Payload(std::in_place_index<7>, std::move(m))); }
  static Value int_map(IntMap m) { return Value(Payload(std::in_place_index<8>, std::move(m))); }
  static Value int_vec(IntVec v) { return Value(Payload(std::in_place_index<9>, std::move(v))); }
  static Value bool_vec(BoolVec v) { return Value(Payload(std::in_place_index<10>, std::move(v))); }
  static Value record(Record r) { return Value(Payload(std::in_place_index<11>, std::move(r))); }
  static Value list(List l) { return Value(Payload(std::in_place_index<12>, std::move(l))); }
  // An optional member: none when absent.
  template <class T, class F>
  static Value opt(const std::optional<T>& o, F&& make) {
    return o ? make(*o) : Value();
  }

  Kind kind() const noexcept { return static_cast<Kind>(p_.index()); }
  bool is_none() const noexcept { return kind() == Kind::None; }

  // Typed access: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<1>(&p_); }
  const std::int64_t* if_i64() const { return std::get_if<2>(&p_); }
  const std::uint64_t* if_u64() const { return std::get_if<3>(&p_); }
  const double* if_f64() const { return std::get_if<4>(&p_); }
  const Text* if_str() const { return std::get_if<5>(&p_); }
  const VecF64* if_vec() const { return std::get_if<6>(&p_); }
  const MatF64* if_mat() const { return std::get_if<7>(&p_); }
  const IntMap* if_int_map() const { return std::get_if<8>(&p_); }
  const IntVec* if_int_vec() const { return std::get_if<9>(&p_); }
  const BoolVec* if_bool_vec() const { return std::get_if<10>(&p_); }
  const Record* if_record() const { return std::get_if<11>(&p_); }
  const List* if_list() const { return std::get_if<12>(&p_); }
  Text* if_str() { return std::get_if<5>(&p_); }
  VecF64* if_vec() { return std::get_if<6>(&p_); }
  MatF64* if_mat() { return std::get_if<7>(&p_); }
  IntMap* if_int_map() { return std::get_if<8>(&p_); }
  IntVec* if_int_vec() { return std::get_if<9>(&p_); }
  BoolVec* if_bool_vec() { return std::get_if<10>(&p_); }
  Record* if_record() { return std::get_if<11>(&p_); }
  List* if_list() { return std::get_if<12>(&p_); }

  // An equal value without borrowed parts (owned parts move, not copy).
  Value into_owned() &&;

  // True when any part (recursively) borrows host memory.
  bool has_borrowed() const;

 private:
  using Payload = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Text, VecF64, MatF64, IntMap,
                               IntVec, BoolVec, Record, List>;
  explicit Value(Payload p) : p_(std::move(p)) {}
  Payload p_;
};

// The kind's word as the value descriptions use it ("vector", "matrix", ...).
const char* kind_name(Value::Kind k) noexcept;

}  // namespace zarnet_bind::value

namespace zarnet_bind {
using value::MatF64;
using value::Record;
using value::Value;
using value::VecF64;
}  // namespace zarnet_bind
