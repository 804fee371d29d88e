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

// n-space split columns: test predictions whose centred norm is below this
// share of their norm are too flat to trust; the column is refitted.
inline constexpr double kNspaceMinPredictionSpread = 1e-3;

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
