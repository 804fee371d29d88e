// The routes by which the permutation and split tests compute their response
// columns: one code per route for every test that can take it. Each test's
// route rule (split_exact_refit_route, raw_perm_route, perm_null_route,
// pls3_split_exact_route) returns one of these; which ones a test can take is
// said beside its rule. A route never changes a result beyond what its rule's
// contract allows: it decides the work, and a unit a fast route cannot
// certify goes to the primal refit.
#pragma once

#include <cstdint>
#include <string>

#include "base.h"

namespace zarnet {

// The routes and their codes:
//   NoRefit  k = 1 without keep: one streamed kernel per split, the splits it
//            cannot certify refitted (split_exact);
//   Primal   a full refit per unit (split or fold) and column; the reference;
//   Nspace   batched k-component kernel PLS1 in sample space (n x n Gram
//            matrices), failed columns refitted;
//   GramP    PLS1 fits through the p x p Gram matrix of the unit's block,
//            uncertified fits refitted;
//   Dual     k = 1: the certified sample-space kernel per fold from K and
//            K_te, pending cells refitted (raw_perm).
enum class Route : std::uint8_t { NoRefit = 0, Primal = 1, Nspace = 2, GramP = 3, Dual = 4 };

// A test's work per refitting route (one per-unit strategy each), chosen
// once per test by of(). Nspace and GramP have works of their own; NoRefit
// and Dual take the primal one, as the units they cannot certify are
// refitted on the primal route. work_route is that one mapping, a switch
// naming every route, so a route added to Route and not placed here is a
// -Wswitch warning rather than a silent primal run; a value outside Route is
// a broken invariant and panics.
template <class T>
struct RefitRoutes {
  T primal;
  T nspace;
  T gram_p;

  // The route whose work `r` runs: Primal, Nspace or GramP.
  static constexpr Route work_route(Route r) {
    switch (r) {
      case Route::NoRefit:
      case Route::Primal:
      case Route::Dual:
        return Route::Primal;
      case Route::Nspace:
        return Route::Nspace;
      case Route::GramP:
        return Route::GramP;
    }
    panic("RefitRoutes: route code " + std::to_string(static_cast<int>(r)) + " is not a Route");
  }

  // The work of r: that of its work route, which is one of the three.
  constexpr T of(Route r) const {
    const Route w = work_route(r);
    return w == Route::Nspace ? nspace : w == Route::GramP ? gram_p : primal;
  }
};

}  // namespace zarnet
