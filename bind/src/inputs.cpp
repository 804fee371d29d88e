/*
 * Gives each library entry typed, by-name access to the arguments of one call. The arguments sit
 * in a vector of name/value pairs, with a matching used flag for each entry. Every getter goes
 * through take_raw, which marks the first entry of that name used and moves its value out. The
 * getter then converts the value with a coerce function or a kind check, and turns any failure
 * into an invalid_argument error "{name} {problem}". After the reads, finish refuses any entry
 * that stayed unread and is not null.
 */
#include "inputs.h"

#include <cmath>
#include <optional>
#include <type_traits>

#include "coerce.h"

namespace zarnet_bind::inputs {

using value::Value;

namespace {

// Joins name and problem with one space. For example, name "k" and problem "must be a bool, got
// ..." give "k must be a bool, got ...".
BindError refuse(std::string_view name, std::string_view problem) {
  std::string msg(name);
  msg.push_back(' ');
  msg.append(problem);
  return BindError::invalid_argument(std::move(msg));
}

BindError refuse_desc(std::string_view name, const char* head, const Value& v) {
  return refuse(name, std::string(head) + coerce::describe(v));
}

// A conversion's value, or its problem refused as "{name} {problem}".
template <class T>
BindResult<T> converted(std::string_view name, tl::expected<T, coerce::Problem> c) {
  // Unwraps a coerce result. A Problem becomes the same "{name} {problem}" refusal; a good value
  // is moved out of the expected.
  if (!c) return Fail(refuse(name, c.error()));
  return std::move(*c);
}

// The optional form of a conversion: null (or absent) gives none.
template <class Conv>
auto optional_of(std::string_view name, Value v, Conv convert)
    -> BindResult<std::optional<typename std::invoke_result_t<Conv, Value&&>::value_type>> {
  using T = typename std::invoke_result_t<Conv, Value&&>::value_type;
  // T is the value_type of the converter's tl::expected result, so one template serves to_f64,
  // to_mat, to_vec and to_usize. Null, which take_raw also returns for an absent name, returns
  // none before the converter runs.
  if (v.is_none()) return std::optional<T>();
  BIND_TRY(T x, converted(name, convert(std::move(v))));
  return std::optional<T>(std::move(x));
}

constexpr const char* kSeedProblem = "must be a whole number in [0, 2^64) (a decimal string above 2^53), got ";

// Accepts only plain decimal digits, with no sign, space or prefix; an empty text gives none. Each
// digit step checks both the multiply and the add for overflow, so "18446744073709551616" (2^64)
// fails: 1844674407370955161 times ten gives 18446744073709551610, which fits, but adding 6 passes
// 2^64 − 1.
std::optional<std::uint64_t> parse_seed_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(x, std::uint64_t{10}, &x)) return std::nullopt;
    if (__builtin_add_overflow(x, static_cast<std::uint64_t>(c - '0'), &x)) return std::nullopt;
  }
  return x;
}

}  // namespace

// used_ can be sized from entries_ after the move because entries_ is declared first and so is
// initialized first.
Inputs::Inputs(std::vector<Entry> entries, std::string_view fn_name)
    : entries_(std::move(entries)), used_(entries_.size(), false), fn_name_(fn_name) {}

Inputs::Inputs(value::Record args, std::string_view fn_name)
    : Inputs(std::move(args.fields_mut()), fn_name) {}

// Linear scan for the first match. std::exchange leaves a null behind, so a second read of that
// name sees null. A later duplicate entry of the same name is never marked, and finish refuses it
// when it is not null.
Value Inputs::take_raw(std::string_view name) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == name) {
      used_[i] = true;
      return std::exchange(entries_[i].second, Value());
    }
  }
  return Value();
}

BindResult<value::MatF64> Inputs::mat(std::string_view name) { return converted(name, coerce::to_mat(take_raw(name))); }

BindResult<value::VecF64> Inputs::vec(std::string_view name) { return converted(name, coerce::to_vec(take_raw(name))); }

// Only Value::Bool is accepted; no number or text is turned into a bool.
BindResult<bool> Inputs::boolean(std::string_view name) {
  Value v = take_raw(name);
  if (const bool* b = v.if_bool()) return *b;
  return Fail(refuse_desc(name, "must be a bool, got ", v));
}

BindResult<std::uint64_t> Inputs::usize(std::string_view name) {
  return converted(name, coerce::to_usize(take_raw(name)));
}

BindResult<std::string> Inputs::string(std::string_view name) {
  Value v = take_raw(name);
  if (const value::Text* t = v.if_str()) return std::string(t->view());
  return Fail(refuse_desc(name, "must be a string, got ", v));
}

// Each kind has its own range. A negative I64 breaks out to the refusal, any U64 passes whole, and
// text goes through the digit parser.
BindResult<std::optional<std::uint64_t>> Inputs::seed(std::string_view name) {
  Value v = take_raw(name);
  switch (v.kind()) {
    case Value::Kind::None:
      return std::optional<std::uint64_t>();
    case Value::Kind::I64:
      if (*v.if_i64() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v.if_i64()));
      break;
    case Value::Kind::U64:
      return std::optional<std::uint64_t>(*v.if_u64());
    case Value::Kind::F64: {
      // A double must be finite, whole and within [0, 2^53], so the cast cannot lose digits. 3.0
      // gives 3 and -0.0 gives 0, while 3.5, NaN or 1e300 are refused.
      const double x = *v.if_f64();
      if (std::isfinite(x) && std::trunc(x) == x && x >= 0.0 && x <= 9007199254740992.0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(x));
      break;
    }
    case Value::Kind::Str:
      if (auto s = parse_seed_text(v.if_str()->view())) return std::optional<std::uint64_t>(*s);
      break;
    default:
      break;
  }
  return Fail(refuse_desc(name, kSeedProblem, v));
}

BindResult<std::optional<value::Record>> Inputs::opt_record(std::string_view name) {
  Value v = take_raw(name);
  if (v.is_none()) return std::optional<value::Record>();
  if (value::Record* r = v.if_record()) return std::optional<value::Record>(std::move(*r));
  return Fail(refuse_desc(name, "must be a record of named values (a dict / named list), got ", v));
}

BindResult<std::optional<std::string>> Inputs::opt_string(std::string_view name) {
  Value v = take_raw(name);
  if (v.is_none()) return std::optional<std::string>();
  if (const value::Text* t = v.if_str()) return std::optional<std::string>(std::string(t->view()));
  return Fail(refuse_desc(name, "must be a string, got ", v));
}

BindResult<std::optional<double>> Inputs::opt_f64(std::string_view name) {
  return optional_of(name, take_raw(name), coerce::to_f64);
}

BindResult<std::optional<value::MatF64>> Inputs::opt_mat(std::string_view name) {
  return optional_of(name, take_raw(name), coerce::to_mat);
}

BindResult<std::optional<value::VecF64>> Inputs::opt_vec(std::string_view name) {
  return optional_of(name, take_raw(name), coerce::to_vec);
}

BindResult<std::optional<std::uint64_t>> Inputs::opt_usize(std::string_view name) {
  return optional_of(name, take_raw(name), coerce::to_usize);
}

// Only unread entries holding a non-null value fail, so the null defaults the registry fills in
// never trip this. A getter marks its entry used even when its conversion then fails. The first
// offending entry in entry order is reported.
BindResult<void> Inputs::finish() const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!used_[i] && !entries_[i].second.is_none()) {
      std::string msg(fn_name_);
      msg += "() does not use argument '";
      msg += entries_[i].first;
      msg += "' in this call";
      return Fail(BindError::invalid_argument(std::move(msg)));
    }
  }
  return {};
}

}  // namespace zarnet_bind::inputs
