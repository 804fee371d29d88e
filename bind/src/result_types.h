// The 16 result record types: name, class word and ordered fields with their
// type words and nullability. One table serves the JSON description and the
// record writers, which are checked against it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "value.h"

namespace zarnet_bind::result_types {

struct ResultFieldDescriptor {
  const char* name;
  // "f64", "i64", "u64", "bool", "str", "vec", "mat", "intmap", "intvec",
  // "boolvec", "vec_or_mat", "f64_or_vec", "args", "record:X", "record:X|Y",
  // "list:X".
  const char* type;
  bool nullable;
};

struct ResultTypeDescriptor {
  const char* name;
  const char* r_class;
  std::span<const ResultFieldDescriptor> fields;
};

// The 16 rows in table order.
std::span<const ResultTypeDescriptor> all() noexcept;
// By exact name; nullptr when unknown.
const ResultTypeDescriptor* find(std::string_view name) noexcept;

// Whether a value fits a field type word (none is judged by the caller).
bool value_fits(std::string_view type_word, const value::Value& v);

// Checks a typed record against its row: known type name, exactly the row's
// fields in row order, none only where nullable, every value of its type word
// (nested typed records checked the same way). Gives a description of the
// first mismatch, or none when the record conforms.
std::optional<std::string> check_record(const value::Record& r);

}  // namespace zarnet_bind::result_types
