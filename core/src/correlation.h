// The correlation of one split's prediction with its test response, guarded
// against reporting rounding noise, and Fisher's z of a clamped correlation.
// Shared by the PLS1 and PLS3 split tests and the sample-space routes.
#pragma once

#include <cstddef>

#include "mat.h"

namespace zarnet::correlation {

// Pearson correlation of the first n entries of a and b (each needs at least
// n entries; fewer is a broken invariant). Each side is brought into [1, 2)
// by an exact power of two (NaN entries ignored for the scale), then mean,
// centred and raw sums of squares run left to right from -0.0. 0 when n = 0
// or when either side has no spread beyond rounding (css <= rss tau^2,
// tau = 2 n 2^-52); else cov / sqrt(css_a css_b) clamped to [-1, 1]. NaN in
// the data gives NaN. Multiplying a side by a power of two keeps the bits.
double guarded_pearson(std::size_t n, VecView a, VecView b);

// The correlation bound of the Fisher transform: r is clamped to
// [-kFisherClamp, kFisherClamp] before z is taken.
inline constexpr double kFisherClamp = 0.9999;

// atanh of r clamped to +-0.9999, as 0.5 log1p(2h / (1 - h)); NaN stays NaN.
double fisher_z(double r) noexcept;

}  // namespace zarnet::correlation
