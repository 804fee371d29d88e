// Rotation-stability diagnostic: does varimax make the axes of a k-component
// PLS1 weight space more reproducible under subsample refits than the
// unrotated axes?
//
// The reference fit's W (p x k) and its varimax rotation W_rot are computed
// once. Each of n_boot subsamples of m = ceil(n^m_rate) rows is refit; its W
// is aligned to W by a signed column permutation (signed_procrustes) and the
// per-axis squared distances form `unrot`; the refit is then rotated into
// the reference frame (orthogonal Procrustes), varimax-rotated, aligned to
// W_rot and measured again (`rot`). The output is the ratio of the mean rot
// to the mean unrot distance, overall and per axis, each with a bootstrap
// interval over the subsamples.
//
// With L given, the reference and every subsample share L's varimax rotation;
// after the pre-alignment into the reference frame rot <= unrot holds by
// construction, so variance_ratio <= 1 whatever the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "rotate.h"
#include "subsample.h"

namespace zarnet::rotation_stability {


struct RotationStabilityOpts {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_boot = 0;           // number of subsamples; at least 100
  double m_rate = 0.0;                // m = ceil(n^m_rate); 0.5 < m_rate < 0.95
  double level = 0.0;                 // 0.5 <= level <= 0.99
  double max_skip_rate = 0.0;         // largest tolerated share of failed subsamples
  bool pre_standardized = false;      // X and y are used unchanged
  bool verbose = false;               // carried with the options; not read
};

// One subsample: per axis the squared distance to the reference axis before
// (unrot) and after (rot) rotation. A failed subsample is 2k NaN.
struct RotationStabilityWorkerRow {
  std::vector<double> unrot;  // k
  std::vector<double> rot;    // k
};

// Every vector owned by the output.
struct RotationStabilityOutput {
  std::string method = "varimax";
  std::uint64_t n_boot = 0;
  std::uint64_t m = 0;  // resolved subsample size
  double m_rate = 0.0;
  double level = 0.0;
  std::uint64_t seed = 0;  // resolved seed
  subsample::CIScalar variance_ratio;
  std::vector<subsample::CIScalar> variance_ratio_per_axis;  // k
  double variance_unrot = 0.0;
  double variance_rot = 0.0;
  std::vector<double> variance_unrot_per_axis;  // k: mean of unrot over the finite rows
  std::vector<double> variance_rot_per_axis;    // k
  bool degenerate_baseline = false;
  std::uint64_t n_boot_finite = 0;
  double n_eff = 0.0;
};

// The borrowed inputs of one call.
struct RotationStabilityInputs {
  MatView x;                    // n x p
  VecView y;                    // n
  std::uint64_t k = 0;
  rotate::VarimaxArgs args;
  std::optional<MatView> L;     // any rows x k
  std::optional<VecView> weights;  // n raw weights
};

// The public operation: the common entry sequence (threads, memory budget,
// pool), then rotation_stability_impl. Errors, in order:
//   DimensionMismatch (X rows vs y length); InvalidArgument "k must be >= 1";
//   KExceedsMax (k, p); InvalidArgument "k=1: rotation indeterminacy
//   diagnostic is meaningless on a 1-D subspace"; InvalidArgument "k>7 ({}):
//   signed-permutation enumeration is not tractable for k > 7 (2^k * k!
//   candidates per replicate). Use k <= 7, or reduce the subspace dimension
//   before calling this function."; ShapeMismatch "L.ncols={} but k={}";
//   SubsampleOpts::validate (m_rate, level, n_boot); NonFiniteInput (X, then
//   y); the weight check (validate_weights_for_k); the seed's entropy error;
//   the reference fit's error; the reference rotation's error; InvalidArgument
//   "resolved m = {} (from n={}, m_rate={}) equals n; need m < n";
//   InvalidArgument "resolved m = {} (from n={}, m_rate={}) is too small for
//   k={}; need m ≥ k+2"; ResamplingDegenerate from the reduction.
// Draws: the seed is resolved before the reference fit; the root generator
// gives n_boot child seeds, then one bootstrap seed. Results depend on the
// seed alone, not on the thread count or the memory budget.
Result<RotationStabilityOutput> pls1_rotation_stability(const RotationStabilityInputs& in,
                                                        const RotationStabilityOpts& opts);
Result<RotationStabilityOutput> rotation_stability_impl(const RotationStabilityInputs& in,
                                                        const RotationStabilityOpts& opts);

// The shared state of the subsamples (borrowed).
struct SubsampleContext {
  MatView x;
  VecView y;
  std::uint64_t k = 0;
  std::size_t m = 0;
  bool pre_standardized = false;
  MatView W_ref;      // p x k_ref
  MatView W_rot_ref;  // p x k_ref
  rotate::VarimaxArgs args;
  std::optional<MatView> L;
  std::optional<VecView> weights;  // normalized full-data weights
};

// One subsample: draw m rows, refit, align before and after rotation. Errors
// of the fit, the rotation or the alignment end the subsample (a W_ref of
// fewer than k columns is an alignment error, never a panic); solver errors
// map to NonFiniteInput or Internal "procrustes alignment failed: {}".
Result<RotationStabilityWorkerRow> run_one_rotation_stability(const SubsampleContext& ctx, rng::Rng& g);

// The p x k weights of the strict refit on rows `train`.
Result<MatrixXd> fit_subsample(const MatView& x, VecView y, std::span<const std::size_t> train, std::uint64_t k,
                               bool pre_standardized, std::optional<VecView> weights);

// The reduction's settings.
struct ReduceSettings {
  std::uint64_t k = 0;
  std::uint64_t n_boot = 0;
  std::uint64_t m = 0;
  double m_rate = 0.0;
  double level = 0.0;
  double n_eff = 0.0;
  double threshold = 0.0;  // max_skip_rate (NaN never fails; negative always does)
  std::uint64_t seed = 0;
  std::uint64_t bootstrap_seed = 0;
};

// Finite rows in order, the skip test (ResamplingDegenerate when F = 0 or
// skip rate > threshold), point ratios, 1000 bootstrap draws of F rows each
// (all F indices drawn before use) from child_rng(bootstrap_seed), intervals.
Result<RotationStabilityOutput> reduce_variance_ratio(std::span<const RotationStabilityWorkerRow> rows,
                                                      const ReduceSettings& s);

// Sorts `samples` ascending in place. N = 0: {point, NaN, NaN, NaN}; N = 1:
// {point, s0, s0, 0}; otherwise type-7 quantiles at alpha/2 and 1 - alpha/2
// and the sample sd (N - 1). point passes through unchanged.
subsample::CIScalar build_ciscalar_from_bootstrap(std::vector<double>& samples, double point, double alpha);

}  // namespace zarnet::rotation_stability
