// Conversion between core results and typed result records, and back.
//
// Writers turn core outputs into typed `Record`s whose fields follow the
// result-type table (result_types.h) exactly: same names, same order, none
// only in nullable fields. Every vector and matrix in a written record is an
// owned copy (matrices column-major); unsigned counts become signed 64-bit
// values saturated at 2^63 - 1. Writers cannot fail.
//
// Readers take a model record that made a trip through the host (typed, or a
// plain mapping of the same fields) back into a core model. They check each
// field on its own (present, not null, of the right kind) and nothing across
// fields: the core operation that uses the model checks the shapes it needs.
// Every refusal has code "invalid_argument" and an empty detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bind_error.h"
#include "find_k.h"
#include "fit.h"
#include "mat.h"
#include "perm_alpha.h"
#include "perm_null.h"
#include "pls3.h"
#include "preprocess.h"
#include "rotation_stability.h"
#include "signal_test.h"
#include "subsample.h"
#include "value.h"

namespace zarnet_bind::convert {

// ---------------------------------------------------------------------------
// Writers.

// "PLS1Result" from a fitted model. `rotation_spec` and `selection_result`
// (none or a typed record) are placed in their fields unchanged.
value::Record pls1_model(const zarnet::fit::Pls1Model& m, value::Value rotation_spec,
                         value::Value selection_result);

// "PLS3Result". keep_X, keep_Y, converged and n_iter are none exactly when the
// model lacks them (every dense fit).
value::Record pls3_model(const zarnet::pls3::Pls3Model& m);

// "PLS3Scores": a side is none when it was not computed.
value::Record pls3_scores(const zarnet::pls3::Pls3Scores& s);

// "PreprocessResult" from the core's preprocessing output. A matrix response
// (from preprocess_block) gives a matrix Y_std with vector Y_mean / Y_scale,
// a column response a vector Y_std with numbers. Fields of a part that was not
// given are none. Consumes the output.
value::Record preprocess_result(zarnet::preprocess::Preprocessed&& pre);

// The three X fields of "PreprocessResult" (X_std, X_mean, X_scale) appended
// to `rec`: three nulls when X was not given.
void put_x(value::Record& rec, std::optional<zarnet::linalg::Standardized>&& x);

// The settings a rotation ran with, as the untyped args record of a
// "RotationSpec": max_iter (saturated), tol, kaiser_normalize.
struct RotationSettings {
  std::uint64_t max_iter = 0;
  double tol = 0.0;
  bool kaiser_normalize = false;
};

// "RotationSpec": method text, args record of `settings`, R (copied), sweeps
// (saturated), V_converged, L_was_provided.
value::Record rotation_spec(std::string_view method, const RotationSettings& settings, const zarnet::MatView& R,
                            std::uint64_t sweeps, double v_converged, bool l_was_provided);

// "RotateResult": W_rot (copied) and the spec record.
value::Record rotate_result(const zarnet::MatView& W_rot, value::Record spec);

// An integer-keyed map with one pair per entry in ascending key order, keys
// saturated at 2^63 - 1, values unchanged; an empty map stays an empty map.
value::Value score_map(const zarnet::find_k::ScoreMap& m);

// "FindKOptimalResult": the maps of the selector that ran (the others none),
// the diagnostic's p-values and method name (none without a diagnostic).
value::Record find_k_optimal(const zarnet::find_k::FindKOptimalOutput& out);

// "FindKSequenceResult": one p-value per component up to k_max (NaN where
// untested), the method that ran, alpha, the resolved seed.
value::Record find_k_sequence(const zarnet::find_k::FindKSequenceOutput& out);

// "FindKeepOptimalResult" from the keep sweep's output.
value::Record find_keep_optimal(const zarnet::find_k::FindKeepOptimalOutput& out);

// "CIScalar": point, lower, upper, sd.
value::Value ci_scalar(const zarnet::subsample::CIScalar& c);

// "ConfirmatoryCI", nested in "ConfirmatoryTestResult": counts saturated, the
// vectors moved out of `ci`.
value::Record confirmatory_ci(zarnet::subsample::ConfirmatoryCI&& ci);

// "ConfirmatoryTestResult", with a nested "ConfirmatoryCI" when the output
// carries an interval (none otherwise). Consumes the output.
value::Record confirmatory_test(zarnet::signal_test::ConfirmatoryTestOutput&& out);

// "PermNullResult". The permutation buffer, when present, is taken over without
// a copy as a row-major n_perm x (length / max(n_perm, 1)) matrix. Consumes
// the output.
value::Record perm_null(zarnet::perm_null::PermNullOutput&& out);

// "PermAlphaResult": alpha copied, k_used saturated, resolved moved. Consumes
// the output.
value::Record perm_alpha(zarnet::perm_alpha::PermAlphaOutput&& out);

// "RotationStabilityResult": counts saturated, the ratios as "CIScalar"
// records (one per axis in the list, in axis order).
value::Record rotation_stability(zarnet::rotation_stability::RotationStabilityOutput&& out);

// A vector value holding an owned copy of a column.
value::Value col(zarnet::VecView v);
value::Value col(const Eigen::VectorXd& v);

// An owned column-major matrix value copied from a core matrix.
value::Value mat(const zarnet::MatView& m);
value::Value mat(const Eigen::MatrixXd& m);

// ---------------------------------------------------------------------------
// Readers.

// Accepts an untyped record, or one typed `expected`; refuses another typed
// record with "{arg} must be a {expected}, got a {type}" and any other value
// with "{arg} must be a {expected}, got {description}". Takes the value over.
BindResult<value::Record> model_record(value::Value v, std::string_view expected, std::string_view arg_name);

// The fields of a "PLS1Result" record read back into an owned model: T, P, W,
// Q, coef, beta, intercept, k_used, pre_standardized, weights (optional),
// n_eff, keep (optional), in that order; the first failure is returned.
// rotation_spec and selection_result are not read.
BindResult<zarnet::fit::Pls1Model> pls1_model_from_record(const value::Record& r);

// The fields of a "PLS3Result" record read back into an owned model: U, V,
// singular_values, x_scores, y_scores, X_mean, X_scale, Y_mean, Y_scale,
// k_used, pre_standardized_X, pre_standardized_Y, keep_X and keep_Y
// (optional). converged and n_iter are never read: the model has none.
BindResult<zarnet::pls3::Pls3Model> pls3_model_from_record(const value::Record& r);

// Field readers. Required readers refuse a missing field with
// "model is missing field '{}'" and a null one with "model field '{}' is
// null"; a value of the wrong kind gives "model field '{}' {problem}".
BindResult<const value::Value*> need(const value::Record& r, std::string_view name);
BindResult<Eigen::MatrixXd> need_mat(const value::Record& r, std::string_view name);
BindResult<Eigen::VectorXd> need_col(const value::Record& r, std::string_view name);
BindResult<double> need_f64(const value::Record& r, std::string_view name);
BindResult<std::uint64_t> need_usize(const value::Record& r, std::string_view name);
BindResult<bool> need_bool(const value::Record& r, std::string_view name);  // Bool only, never converted
// Optional readers: a missing or null field gives none.
BindResult<std::optional<std::uint64_t>> opt_usize(const value::Record& r, std::string_view name);
BindResult<std::optional<Eigen::VectorXd>> opt_col(const value::Record& r, std::string_view name);

}  // namespace zarnet_bind::convert
