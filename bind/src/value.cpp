/*
 * Implements the borrowed and owned forms of the matrix value, the ordered name-keyed record, and
 * deep conversion of a value tree to owned storage. A MatF64 is either a strided view over memory
 * it does not own or an owned buffer read column-major or row-major. as_mat turns any form into a
 * view, and col_major or from_mat copy through the strides when the layout differs. into_owned and
 * has_borrowed walk strings, vectors, matrices, records and lists recursively, so a whole result
 * can be detached from the memory it was built over.
 */
#include "value.h"

#include <algorithm>

#include "base.h"
#include "bind_error.h"

namespace zarnet_bind::value {

namespace {

// rows * cols, panicking on overflow: owned buffers must hold exactly that.
std::uint64_t checked_len(std::uint64_t rows, std::uint64_t cols) {
  // The builtin reports whether rows * cols wrapped; 2^32 by 2^32, for example, overflows a 64-bit
  // count and asserts instead of sizing a tiny buffer.
  std::uint64_t n = 0;
  ZARNET_ASSERT(!__builtin_mul_overflow(rows, cols, &n), "matrix size overflows");
  return n;
}

// Column by column through the strides (j outer, i inner).
std::vector<double> strided_to_col_major(const zarnet::MatView& v) {
  std::vector<double> out;
  out.reserve(v.rows * v.cols);
  if (v.row_stride == 1) {  // contiguous columns (results are mostly column-major): copied run by run
    for (std::size_t j = 0; j < v.cols; ++j) {
      const double* col = v.data + static_cast<std::ptrdiff_t>(j) * v.col_stride;
      out.insert(out.end(), col, col + v.rows);
    }
    return out;
  }
  for (std::size_t j = 0; j < v.cols; ++j)
    for (std::size_t i = 0; i < v.rows; ++i) out.push_back(v(i, j));
  return out;
}

}  // namespace

MatF64 MatF64::view(const double* data, std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride,
                    std::int64_t col_stride) {
  // A view records only the pointer and strides, so the caller must keep the memory alive while
  // the matrix or any view from as_mat is in use.
  MatF64 m;
  m.form_ = Form::View;
  m.rows_ = rows;
  m.cols_ = cols;
  m.ptr_ = data;
  m.row_stride_ = row_stride;
  m.col_stride_ = col_stride;
  return m;
}

MatF64 MatF64::col_major(std::uint64_t rows, std::uint64_t cols, std::vector<double> buf) {
  // The buffer must hold exactly rows * cols values: a 2 by 3 matrix needs 6, with element (i, j)
  // at i + 2*j.
  ZARNET_ASSERT(buf.size() == checked_len(rows, cols), "owned matrix buffer does not hold rows * cols values");
  MatF64 m;
  m.form_ = Form::ColMajor;
  m.rows_ = rows;
  m.cols_ = cols;
  m.buf_ = std::move(buf);
  return m;
}

MatF64 MatF64::row_major(std::uint64_t rows, std::uint64_t cols, std::vector<double> buf) {
  // The same owned buffer as a column-major one; only the order of its values
  // differs.
  MatF64 m = col_major(rows, cols, std::move(buf));
  m.form_ = Form::RowMajor;
  return m;
}

// Copies rather than borrows: element (i, j) moves from i*cols + j to i + j*rows. In a 2 by 3
// matrix, (1, 0) moves from 3 to 1 and (1, 2) stays at 5. Values past rows * cols in data are
// ignored.
MatF64 MatF64::from_row_major(std::span<const double> data, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t n = checked_len(rows, cols);
  ZARNET_ASSERT(data.size() >= n, "row-major data shorter than rows * cols");
  std::vector<double> buf(n, 0.0);
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) buf[i + j * rows] = data[i * cols + j];
  return col_major(rows, cols, std::move(buf));
}

MatF64 MatF64::from_mat(const zarnet::MatView& m) { return col_major(m.rows, m.cols, strided_to_col_major(m)); }

zarnet::MatView MatF64::as_mat() const {
  switch (form_) {
    case Form::View:
      return zarnet::MatView{ptr_, static_cast<std::size_t>(rows_), static_cast<std::size_t>(cols_), row_stride_,
                             col_stride_};
    case Form::ColMajor:
      // The length is rechecked before the buffer is exposed as a view; after take_buffer both
      // sides are zero and the check passes.
      ZARNET_ASSERT(buf_.size() == checked_len(rows_, cols_), "owned matrix buffer does not hold rows * cols values");
      return zarnet::MatView::col_major(buf_.data(), rows_, cols_);
    case Form::RowMajor:
      ZARNET_ASSERT(buf_.size() == checked_len(rows_, cols_), "owned matrix buffer does not hold rows * cols values");
      return zarnet::MatView::row_major(buf_.data(), rows_, cols_);
  }
  // Reached only for a form value outside the enum.
  zarnet::panic("unknown matrix form");
}

MatF64::ColMajorData MatF64::col_major() const {
  ColMajorData d;
  // Only the owned column-major form can lend its buffer directly. Views and row-major buffers are
  // copied into d.owned, and data points there.
  if (form_ == Form::ColMajor) {
    d.data = std::span<const double>(buf_);
  } else {
    d.owned = strided_to_col_major(as_mat());
    d.data = std::span<const double>(d.owned);
  }
  return d;
}

std::vector<double> MatF64::take_buffer() && {
  // Only owned forms have a buffer to give. The matrix is left 0 by 0 with its form unchanged.
  ZARNET_ASSERT(form_ != Form::View, "take_buffer of a borrowed matrix view");
  std::vector<double> b = std::move(buf_);
  buf_.clear();
  rows_ = 0;
  cols_ = 0;
  return b;
}

MatF64 MatF64::into_owned() && {
  // Owned forms are moved as they are; a view is copied into a new column-major buffer.
  if (form_ != Form::View) return std::move(*this);
  return from_mat(as_mat());
}

// ---- Record ----

Record Record::typed(std::string_view type_name) {
  Record r;
  r.type_name_ = std::string(type_name);
  return r;
}

// Both field overloads append without checking for duplicates; push is the one that refuses a
// repeated name.
Record&& Record::field(std::string_view name, Value v) && {
  fields_.emplace_back(std::string(name), std::move(v));
  return std::move(*this);
}

Record& Record::field(std::string_view name, Value v) & {
  fields_.emplace_back(std::string(name), std::move(v));
  return *this;
}

// Replaces the first field with that name in place, keeping its position, and appends only when
// the name is absent.
void Record::set(std::string_view name, Value v) {
  if (Value* old = get_mut(name)) {
    *old = std::move(v);
    return;
  }
  fields_.emplace_back(std::string(name), std::move(v));
}

tl::expected<void, error::BindError> Record::push(std::string_view name, Value v) {
  if (contains(name)) {
    std::string msg = "duplicate key '";
    msg.append(name);
    msg.push_back('\'');
    return tl::unexpected<error::BindError>(error::BindError::invalid_argument(std::move(msg)));
  }
  fields_.emplace_back(std::string(name), std::move(v));
  return {};
}

// Linear scan in insertion order; with duplicate names the first wins.
const Value* Record::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.first == name) return &f.second;
  return nullptr;
}

Value* Record::get_mut(std::string_view name) {
  for (auto& f : fields_)
    if (f.first == name) return &f.second;
  return nullptr;
}

// Converts each field value in place, so field names and order are kept.
Record Record::into_owned() && {
  for (auto& f : fields_) f.second = std::move(f.second).into_owned();
  return std::move(*this);
}

// ---- Value ----

Value Value::into_owned() && {
  // Strings and vectors are rebuilt only when borrowed; matrices always go through
  // MatF64::into_owned, which leaves owned ones as they are.
  switch (kind()) {
    case Kind::Str: {
      Text& t = *if_str();
      if (t.is_borrowed()) return text(std::move(t).into_owned());
      return std::move(*this);
    }
    case Kind::Vec: {
      VecF64& v = *if_vec();
      if (v.is_borrowed()) return vec(std::move(v).into_owned());
      return std::move(*this);
    }
    case Kind::Mat:
      return mat(std::move(*if_mat()).into_owned());
    case Kind::Record:
      return record(std::move(*if_record()).into_owned());
    case Kind::List: {
      List& l = *if_list();
      for (auto& item : l) item = std::move(item).into_owned();
      return std::move(*this);
    }
    default:
      return std::move(*this);
  }
}

// True when any string, vector or matrix anywhere in the tree is borrowed; the other kinds hold no
// borrowed data.
bool Value::has_borrowed() const {
  switch (kind()) {
    case Kind::Str:
      return if_str()->is_borrowed();
    case Kind::Vec:
      return if_vec()->is_borrowed();
    case Kind::Mat:
      return if_mat()->is_borrowed();
    case Kind::Record:
      return std::any_of(if_record()->fields().begin(), if_record()->fields().end(),
                         [](const Record::Field& f) { return f.second.has_borrowed(); });
    case Kind::List:
      return std::any_of(if_list()->begin(), if_list()->end(), [](const Value& v) { return v.has_borrowed(); });
    default:
      return false;
  }
}

// Words for messages; the final return only covers a value outside the enum.
const char* kind_name(Value::Kind k) noexcept {
  switch (k) {
    case Value::Kind::None: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::I64: return "integer";
    case Value::Kind::U64: return "unsigned integer";
    case Value::Kind::F64: return "number";
    case Value::Kind::Str: return "string";
    case Value::Kind::Vec: return "vector";
    case Value::Kind::Mat: return "matrix";
    case Value::Kind::IntMap: return "integer-keyed map";
    case Value::Kind::IntVec: return "integer vector";
    case Value::Kind::BoolVec: return "logical vector";
    case Value::Kind::Record: return "record";
    case Value::Kind::List: return "list";
  }
  return "value";
}

}  // namespace zarnet_bind::value
