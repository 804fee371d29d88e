// The numerical tolerances and thresholds shared by the fits, one name each.
// Each value is fixed: changing one changes results. Where two formulas use a
// constant in a different order of multiplication, the order is part of the
// result; see the comments at the places that use them.
#pragma once

#include <cstddef>
#include <limits>

namespace zarnet::tol {

// Machine epsilon 2^-52, the spacing of doubles at 1: scales the rounding
// floors (a quantity within about n * eps of zero is rounding noise).
inline constexpr double kEps = 0x1p-52;
static_assert(kEps == std::numeric_limits<double>::epsilon());

// Unit roundoff 2^-53, the relative error of one rounded operation: the unit
// of the Gram route's forward error bounds.
inline constexpr double kUnitRoundoff = 0x1p-53;

// The smallest positive normal double 2^-1022: a column deviation below it
// gets the safe fallback scale instead of being divided by.
inline constexpr double kMinNormal = 0x1p-1022;
static_assert(kMinNormal == std::numeric_limits<double>::min());

// Absolute part of the NIPALS rounding floor: a weight vector c whose
// selected norm is below max(this, n-scaled floor) ends the component loop.
inline constexpr double kWeightNormFloor = 1e-14;

// A component whose score has t't below this ends the NIPALS loop (its
// loadings would divide by rounding noise).
inline constexpr double kScoreFloor = 1e-14;

// PLS-SVD: a singular value below this, or a sparse thresholded vector whose
// norm falls below it, is rounding noise and ends the components.
inline constexpr double kSingularValueFloor = 1e-14;

// Normalized weights (mean one) all within this of one count as equal
// weights, i.e. as no weights.
inline constexpr double kEqualWeights = 1e-12;

// Largest max_j |mean_j| / scale_j for which the routes that centre X on the
// fly run; above it the cancellation of centring could swamp the result, so
// the standardized X is formed explicitly.
inline constexpr double kRawRatioMax = 1000.0;

// Gram route: the least selected norm of c and the least t't a component may
// have to be certified at all (whatever the error bounds say).
inline constexpr double kGramMinCertified = 1e-12;

// Gram route: the least t't relative to ||X||_F^2 ||r||^2 a component may have
// to be certified (a smaller one cancelled too much in forming it).
inline constexpr double kGramMinRelativeTt = 1e-6;

// Varimax with Kaiser normalization: a row whose norm is at or below this is
// left unscaled instead of being divided by (near) zero.
inline constexpr double kKaiserRowNormFloor = 1e-12;

// n-space kernel: the least sqrt(z'Kz) (= ||X'z||) and the least t't a
// component must have to be certified, whatever the error bounds say.
inline constexpr double kNspaceMinCertified = 1e-12;

// Split columns: a prediction (or test score) whose centred norm is below
// this share of its raw norm is too flat to trust; the column goes to the
// refit (or the primal route).
inline constexpr double kMinPredictionSpread = 1e-3;

// Certificates of the shortcut routes (Gram, n-space, no-refit, PLS3 split
// kernels): a quantity is trusted only when it clears its rounding bound by
// this factor, so that the bound's own slack cannot flip a decision.
inline constexpr double kCertMargin = 4.0;

// The stricter margin where a quantity is compared with its whole error
// bound: the error may be at most an eighth of the quantity.
inline constexpr double kCertMarginStrict = 8.0;

// The least size, absolute or relative to its scale, a certified quantity
// (singular value, eigenvalue, root, ratio) may have whatever its bounds say:
// below it a shortcut leaves the decision to the route it stands in for.
inline constexpr double kMinCertified = 1e-12;

// The least relative gap (lambda1 - lambda2) / lambda1 below which the top
// eigenvector of a PLS3 kernel is left to rounding and the version goes to
// the primal route.
inline constexpr double kEigenGapRatio = 1e-4;

// No-refit kernel: the prediction's centred norm must exceed the centring
// term |mu| sqrt(q) ||X_te||_F this many times (2^36), so that a reported
// correlation is the refit's to rounding.
inline constexpr double kNoRefitAgreeRatio = 0x1p36;

// No-refit kernel: the part of the error bound due to the training target's
// mean may be at most this many times (2^10, about ten bits) the centred
// target's own bound; beyond it the column goes to the refit.
inline constexpr double kNoRefitMeanCost = 0x1p10;

// The split_nb gate fires below this effective sample size.
inline constexpr double kGateMinNeff = 25.0;

// The split_nb gate fires below this many columns, and auto takes
// split_exact below it.
inline constexpr std::size_t kGateMinCols = 5;

// The split_nb gate fires unless the standardized stable rank reaches this.
inline constexpr double kGateMinStableRank = 3.0;

// auto takes split_exact without asking the gate below this effective sample
// size.
inline constexpr double kAutoMinNeff = 250.0;

// auto's small-k shortcut: split_exact when p exceeds this many times n.
inline constexpr double kAutoWideRatio = 100.0;

// The rounding floor of a centred sum of squares over n values whose raw sum
// of squares is rss: tau^2 rss with tau = 2 n kEps (formed as (2 n) kEps,
// then tau^2, then times rss). A centred sum at or below it is rounding noise
// of the raw one: the values have no spread worth measuring.
inline double spread_floor(double rss, std::size_t n) noexcept {
  const double tau = 2.0 * static_cast<double>(n) * kEps;
  return (tau * tau) * rss;
}

// The two verdicts on a centred sum of squares css against spread_floor. They
// are not each other's negation: neither holds when css or the floor is NaN,
// and each caller keeps the verdict whose NaN outcome its result relies on.
// css clears the floor: the values have spread.
inline bool has_spread(double css, double rss, std::size_t n) noexcept { return css > spread_floor(rss, n); }
// css is at or below the floor: the values have no spread.
inline bool lacks_spread(double css, double rss, std::size_t n) noexcept { return css <= spread_floor(rss, n); }

}  // namespace zarnet::tol
