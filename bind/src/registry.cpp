/*
 * Holds the table of callable library functions, with their parameter lists and result type names,
 * and runs each call through it. call_in finds a function by exact name and refuses argument names
 * the function does not declare. It then fills defaults for absent or null parameters, refuses
 * required ones that are not supplied, and wraps the completed record in an Inputs. The entry runs
 * under a guard that turns panics and stray exceptions into internal errors, while passing memory
 * exhaustion on as std::bad_alloc. registry_json renders the same table, plus the result type
 * catalogue, as JSON text.
 */
#include "registry.h"

#include <array>
#include <exception>
#include <new>
#include <stdexcept>

#include "base.h"
#include "fit_entry.h"
#include "fns/fns.h"
#include "result_types.h"

namespace zarnet_bind::registry {

using value::Record;
using value::Value;

namespace {

using K = ParamKind;
using D = ParamDefault;

// P marks a parameter that may also be passed by position, KW one that is keyword only. In this
// file only registry_json reads that flag.
constexpr ParamDescriptor P(const char* name, K kind, D def) { return {name, def, kind, false}; }
constexpr ParamDescriptor KW(const char* name, K kind, D def) { return {name, def, kind, true}; }

// REQ makes call_in refuse the parameter when absent or null. NUL fills in a null, which the
// optional getters read as none and finish ignores.
constexpr D REQ = D::required();
constexpr D NUL = D::null();
constexpr D FALSE = D::boolean(false);
constexpr D ONE = D::integer(1);

// Every parameter here defaults to null, so any subset may be passed.
constexpr ParamDescriptor kPreprocess[] = {
    P("X", K::Mat, NUL),
    P("Y", K::VecOrMat, NUL),
    P("weights", K::Vec, NUL),
};
// The order of each list is the order in which call_in appends absent parameters and registry_json
// lists them.
constexpr ParamDescriptor kPls1Fit[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::KOrMode, ONE),
    KW("k_max", K::Int, NUL),
    KW("find_k_args", K::Args, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kPls1Predict[] = {
    P("model", K::Model, REQ),
    P("X_new", K::Mat, REQ),
};
constexpr ParamDescriptor kPls1FindKOptimal[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k_max", K::Int, REQ),
    kSelectorParam,
    KW("diagnostic", K::Str, NUL),
    KW("args", K::Args, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kPls1FindKSequence[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k_max", K::Int, REQ),
    kSequenceTestMethodParam,
    KW("alpha", K::Float, NUL),
    KW("args", K::Args, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kSpls1Fit[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::Int, REQ),
    P("keep", K::Int, REQ),
    KW("pre_standardized", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kSpls1FindKeepOptimal[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::Int, REQ),
    KW("args", K::Args, NUL),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kSpls1FindKOptimal[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k_max", K::Int, REQ),
    P("keep", K::Int, REQ),
    kSelectorParam,
    KW("diagnostic", K::Str, NUL),
    KW("args", K::Args, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kSpls1FindKSequence[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k_max", K::Int, REQ),
    P("keep", K::Int, REQ),
    kSequenceTestMethodParam,
    KW("alpha", K::Float, NUL),
    KW("args", K::Args, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
// pls3_fit and plssvd_fit.
constexpr ParamDescriptor kPls3Fit[] = {
    P("X", K::Mat, REQ),
    P("Y", K::Mat, REQ),
    P("k", K::Int, ONE),
    KW("pre_standardized_X", K::Bool, FALSE),
    KW("pre_standardized_Y", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
// pls3_transform and plssvd_transform.
constexpr ParamDescriptor kPls3Transform[] = {
    P("model", K::Model, REQ),
    P("X_new", K::Mat, NUL),
    P("Y_new", K::Mat, NUL),
    KW("which", K::Str, D::text("both")),
};
constexpr ParamDescriptor kSpls3Fit[] = {
    P("X", K::Mat, REQ),
    P("Y", K::Mat, REQ),
    P("k", K::Int, REQ),
    P("keep_X", K::Int, REQ),
    P("keep_Y", K::Int, REQ),
    KW("pre_standardized_X", K::Bool, FALSE),
    KW("pre_standardized_Y", K::Bool, FALSE),
    KW("max_iter", K::Int, NUL),
    KW("tol", K::Float, NUL),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kPls1ConfirmatoryTest[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::Int, ONE),
    KW("test_method", K::Str, D::text("auto")),
    KW("args", K::Args, NUL),
    KW("ci", K::Bool, FALSE),
    KW("n_boot", K::Int, NUL),
    KW("m_rate", K::Float, NUL),
    KW("level", K::Float, NUL),
    KW("max_failure_rate", K::Float, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
    KW("max_skip_rate", K::Float, NUL),
};
constexpr ParamDescriptor kSplitNbGate[] = {
    P("X", K::Mat, REQ),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kPls1PermNull[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::Int, REQ),
    KW("n_perm", K::Int, NUL),
    KW("return_perm_matrix", K::Bool, FALSE),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
};
constexpr ParamDescriptor kPls3ConfirmatoryTest[] = {
    P("X", K::Mat, REQ),
    P("Y", K::Mat, REQ),
    P("k", K::Int, ONE),
    KW("test_method", K::Str, D::text("auto")),
    KW("args", K::Args, NUL),
    KW("pre_standardized_X", K::Bool, FALSE),
    KW("pre_standardized_Y", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
};
// n_features is keyword only yet required: KW sets only the keyword flag, and the REQ default
// still makes call_in refuse it when absent.
constexpr ParamDescriptor kPls1PermAlpha[] = {
    P("gram", K::Mat, REQ),
    P("Y", K::Mat, REQ),
    P("k", K::Int, ONE),
    KW("n_features", K::Int, REQ),
};
constexpr ParamDescriptor kRotate[] = {
    P("model_or_W", K::ModelOrMat, REQ),
    KW("method", K::Str, D::text("varimax")),
    KW("L", K::Mat, NUL),
    KW("args", K::Args, NUL),
};
constexpr ParamDescriptor kPls1RotationStability[] = {
    P("X", K::Mat, REQ),
    P("y", K::Vec, REQ),
    P("k", K::Int, REQ),
    KW("rotation_method", K::Str, D::text("varimax")),
    KW("rotation_args", K::Args, NUL),
    KW("L", K::Mat, NUL),
    KW("n_boot", K::Int, NUL),
    KW("m_rate", K::Float, NUL),
    KW("level", K::Float, NUL),
    KW("pre_standardized", K::Bool, FALSE),
    KW("seed", K::Seed, NUL),
    KW("verbose", K::Bool, FALSE),
    KW("weights", K::Vec, NUL),
    KW("max_skip_rate", K::Float, NUL),
};

// Result type names per function. rotate lists two, and pls1_predict passes an empty list, which
// registry_json writes as [].
constexpr const char* kRtPreprocess[] = {"PreprocessResult"};
constexpr const char* kRtPls1[] = {"PLS1Result"};
constexpr const char* kRtPls3[] = {"PLS3Result"};
constexpr const char* kRtPls3Scores[] = {"PLS3Scores"};
constexpr const char* kRtFindKOptimal[] = {"FindKOptimalResult"};
constexpr const char* kRtFindKSequence[] = {"FindKSequenceResult"};
constexpr const char* kRtFindKeepOptimal[] = {"FindKeepOptimalResult"};
constexpr const char* kRtConfirmatory[] = {"ConfirmatoryTestResult"};
constexpr const char* kRtSplitNbGate[] = {"SplitNbGateResult"};
constexpr const char* kRtPermNull[] = {"PermNullResult"};
constexpr const char* kRtPermAlpha[] = {"PermAlphaResult"};
constexpr const char* kRtRotate[] = {"RotateResult", "PLS1Result"};
constexpr const char* kRtRotationStability[] = {"RotationStabilityResult"};

// plssvd_fit and plssvd_transform reuse the pls3 parameter lists and entry functions, so their
// rows differ from the pls3 rows only by name.
const FunctionDescriptor kFunctions[] = {
    {"preprocess", kPreprocess, kRtPreprocess, &fns::pls1::preprocess},
    {"pls1_fit", kPls1Fit, kRtPls1, &fns::pls1::pls1_fit},
    {"pls1_predict", kPls1Predict, {}, &fns::pls1::pls1_predict},
    {"pls1_find_k_optimal", kPls1FindKOptimal, kRtFindKOptimal, &fns::find_k::pls1_find_k_optimal},
    {"pls1_find_k_sequence", kPls1FindKSequence, kRtFindKSequence, &fns::find_k::pls1_find_k_sequence},
    {"spls1_fit", kSpls1Fit, kRtPls1, &fns::pls1::spls1_fit},
    {"spls1_find_keep_optimal", kSpls1FindKeepOptimal, kRtFindKeepOptimal, &fns::find_k::spls1_find_keep_optimal},
    {"spls1_find_k_optimal", kSpls1FindKOptimal, kRtFindKOptimal, &fns::find_k::spls1_find_k_optimal},
    {"spls1_find_k_sequence", kSpls1FindKSequence, kRtFindKSequence, &fns::find_k::spls1_find_k_sequence},
    {"pls3_fit", kPls3Fit, kRtPls3, &fns::pls3::pls3_fit},
    {"plssvd_fit", kPls3Fit, kRtPls3, &fns::pls3::pls3_fit},
    {"pls3_transform", kPls3Transform, kRtPls3Scores, &fns::pls3::pls3_transform},
    {"plssvd_transform", kPls3Transform, kRtPls3Scores, &fns::pls3::pls3_transform},
    {"spls3_fit", kSpls3Fit, kRtPls3, &fns::pls3::spls3_fit},
    {"pls1_confirmatory_test", kPls1ConfirmatoryTest, kRtConfirmatory, &fns::inference::pls1_confirmatory_test},
    {"split_nb_gate", kSplitNbGate, kRtSplitNbGate, &fns::inference::split_nb_gate},
    {"pls1_perm_null", kPls1PermNull, kRtPermNull, &fns::inference::pls1_perm_null},
    {"pls3_confirmatory_test", kPls3ConfirmatoryTest, kRtConfirmatory, &fns::inference::pls3_confirmatory_test},
    {"pls1_perm_alpha", kPls1PermAlpha, kRtPermAlpha, &fns::inference::pls1_perm_alpha},
    {"rotate", kRotate, kRtRotate, &fns::rotate::rotate},
    {"pls1_rotation_stability", kPls1RotationStability, kRtRotationStability,
     &fns::inference::pls1_rotation_stability},
};

// Exact, case-sensitive lookup; the first row of that name, nullptr when none.
const FunctionDescriptor* find_in(std::span<const FunctionDescriptor> table, std::string_view name) noexcept {
  // Rows are compared in table order, so the first row with a given name wins.
  for (const auto& f : table)
    if (name == f.name) return &f;
  return nullptr;
}

BindError unknown_function(std::string_view name) {
  std::string msg = "unknown function '";
  msg.append(name);
  msg.push_back('\'');
  return BindError::invalid_argument(std::move(msg));
}

// what carries the text after the function name. For example, fn "pls1_fit", what "() missing
// required argument '" and arg "X" give "pls1_fit() missing required argument 'X'".
BindError fn_arg_error(std::string_view fn, const char* what, std::string_view arg) {
  std::string msg(fn);
  msg += what;
  msg.append(arg);
  msg.push_back('\'');
  return BindError::invalid_argument(std::move(msg));
}

// Uses code internal, not invalid_argument, and names the function the call was for.
BindError panic_error(std::string_view fn, std::string_view text) {
  std::string msg = "panic in ";
  msg.append(fn);
  msg += ": ";
  msg.append(text);
  return BindError::internal(std::move(msg));
}

}  // namespace

// Falls back to an empty word for a value outside the listed enumerators.
const char* kind_word(ParamKind k) noexcept {
  switch (k) {
    case K::Mat: return "mat";
    case K::Vec: return "vec";
    case K::VecOrMat: return "vec_or_mat";
    case K::Int: return "int";
    case K::Seed: return "seed";
    case K::Float: return "float";
    case K::Bool: return "bool";
    case K::Str: return "str";
    case K::KOrMode: return "k_or_mode";
    case K::Args: return "args";
    case K::Model: return "model";
    case K::ModelOrMat: return "model_or_mat";
  }
  return "";
}

// Required and Null both give a null Value. call_in refuses a required parameter before asking for
// its default. A Str default is copied into an owned string.
Value ParamDefault::to_value() const {
  switch (tag) {
    case Tag::Bool: return Value::boolean(b);
    case Tag::Int: return Value::i64(i);
    case Tag::Str: return Value::str(std::string(s));
    case Tag::Null:
    case Tag::Required: return Value();
  }
  return Value();
}

std::span<const FunctionDescriptor> functions() noexcept { return kFunctions; }

const FunctionDescriptor* find(std::string_view name) noexcept { return find_in(kFunctions, name); }

BindResult<EntryOutput> call_in(std::span<const FunctionDescriptor> table, std::string_view name,
                                Record arguments) {
  // An unknown name fails before any argument is looked at.
  const FunctionDescriptor* fn = find_in(table, name);
  if (fn == nullptr) return Fail(unknown_function(name));

  // Unexpected names are reported before any missing one.
  for (const auto& field : arguments.fields()) {
    // Each argument name is compared against each declared parameter, so a null value under an
    // undeclared name is refused too.
    bool known = false;
    for (const auto& p : fn->params)
      if (field.first == p.name) {
        known = true;
        break;
      }
    if (!known) return Fail(fn_arg_error(fn->name, "() got an unexpected argument '", field.first));
  }

  // Defaults: a given null is replaced in place, an absent parameter is
  // appended in registry order; a required one must be present and not null.
  for (const auto& p : fn->params) {
    // A non-null value is kept exactly as passed; only null or absent parameters go on to the
    // default handling below.
    const Value* given = arguments.get(p.name);
    if (given != nullptr && !given->is_none()) continue;
    if (p.default_value.is_required()) return Fail(fn_arg_error(fn->name, "() missing required argument '", p.name));
    if (given != nullptr) {
      // set replaces the null where it stands, so the caller's field order is kept.
      arguments.set(p.name, p.default_value.to_value());
    } else {
      // push appends at the end, so absent parameters follow the given ones in table order. A
      // failed push is returned as its own error.
      auto pushed = arguments.push(p.name, p.default_value.to_value());
      if (!pushed) return Fail(std::move(pushed).error());
    }
  }

  // fn->name points into the static table, which outlives this Inputs holding it as a string_view.
  Inputs inputs(std::move(arguments), fn->name);
  // The panic guard: a broken invariant in the entry (or carried back from a
  // worker thread) ends this call only. Running out of memory is not a broken
  // invariant and is left to the host module, which reports it as such. A
  // request for more elements than a container can address (a count of
  // splits or permutations near 2^64) is the same failure, reported the same.
  try {
    return fn->entry(inputs);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc and std::length_error derive from std::exception, so their handlers must stay
    // ahead of the generic one. Otherwise running out of memory would come back as a panic error.
    throw;
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  } catch (const zarnet::Panic& p) {
    // The panic's own message text becomes the error text after "panic in {fn}: ".
    return Fail(panic_error(fn->name, p.message()));
  } catch (const std::exception& e) {
    // The task runtime could not start a worker thread: no memory (or no
    // thread) was left for one, which is running out of memory too.
    if (zarnet::fit::is_thread_start_failure(e)) throw std::bad_alloc();
    return Fail(panic_error(fn->name, e.what()));
  } catch (const char* s) {
    // A null char pointer gets the same fixed text as a payload of unknown type.
    return Fail(panic_error(fn->name, s != nullptr ? std::string_view(s) : "non-string panic payload"));
  } catch (const std::string& s) {
    return Fail(panic_error(fn->name, s));
  } catch (...) {
    return Fail(panic_error(fn->name, "non-string panic payload"));
  }
}

BindResult<EntryOutput> call(std::string_view name, Record arguments) {
  return call_in(kFunctions, name, std::move(arguments));
}

std::string json_str(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Two extra bytes for the quotes; escapes may still grow the string past this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string registry_json() {
  // Built by hand with fixed indentation: one object holding a functions array and a result_types
  // array. The first_* flags put commas only between elements.
  std::string out = "{\n  \"functions\": [\n";
  bool first_fn = true;
  for (const auto& f : kFunctions) {
    if (!first_fn) out += ",\n";
    first_fn = false;
    out += "    {\"name\": ";
    out += json_str(f.name);
    out += ", \"result_types\": [";
    for (std::size_t i = 0; i < f.result_types.size(); ++i) {
      if (i > 0) out += ", ";
      out += json_str(f.result_types[i]);
    }
    out += "], \"params\": [\n";
    for (std::size_t i = 0; i < f.params.size(); ++i) {
      const auto& p = f.params[i];
      if (i > 0) out += ",\n";
      out += "        {\"name\": ";
      out += json_str(p.name);
      out += ", \"kind\": ";
      out += json_str(kind_word(p.kind));
      out += ", \"required\": ";
      out += p.default_value.is_required() ? "true" : "false";
      out += ", \"keyword_only\": ";
      out += p.keyword_only ? "true" : "false";
      out += ", \"default\": ";
      // A required parameter writes default null; a reader tells it apart from a null default by
      // its required field.
      switch (p.default_value.tag) {
        case ParamDefault::Tag::Required:
        case ParamDefault::Tag::Null: out += "null"; break;
        case ParamDefault::Tag::Bool: out += p.default_value.b ? "true" : "false"; break;
        case ParamDefault::Tag::Int: out += std::to_string(p.default_value.i); break;
        case ParamDefault::Tag::Str: out += json_str(p.default_value.s); break;
      }
      out += "}";
    }
    out += "\n    ]}";
  }
  out += "\n  ],\n  \"result_types\": [\n";
  bool first_rt = true;
  // The catalogue is written in the order result_types::all() yields it, each field with its name,
  // type text and nullable flag.
  for (const auto& rt : result_types::all()) {
    if (!first_rt) out += ",\n";
    first_rt = false;
    out += "    {\"name\": ";
    out += json_str(rt.name);
    out += ", \"r_class\": ";
    out += json_str(rt.r_class);
    out += ", \"fields\": [\n";
    for (std::size_t i = 0; i < rt.fields.size(); ++i) {
      const auto& fd = rt.fields[i];
      if (i > 0) out += ",\n";
      out += "        {\"name\": ";
      out += json_str(fd.name);
      out += ", \"type\": ";
      out += json_str(fd.type);
      out += ", \"nullable\": ";
      out += fd.nullable ? "true" : "false";
      out += "}";
    }
    out += "\n    ]}";
  }
  // The text ends with a newline after the closing brace.
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace zarnet_bind::registry
