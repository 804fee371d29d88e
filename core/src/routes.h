// The routes by which the permutation and split tests compute their response
// columns: one code per route for every test that can take it. Each test's
// route rule (split_exact_refit_route, raw_perm_route, perm_null_route,
// pls3_split_exact_route) returns one of these; which ones a test can take is
// said beside its rule. A route never changes a result beyond what its rule's
// contract allows: it decides the work, and a unit a fast route cannot
// certify goes to the primal refit.
#pragma once

#include <cstdint>

namespace zarnet {

enum class Route : std::uint8_t {
  // k = 1 without keep: one streamed kernel per split, the splits it cannot
  // certify refitted (split_exact).
  NoRefit = 0,
  // A full refit per unit (split or fold) and column; the reference route.
  Primal = 1,
  // Batched k-component kernel PLS1 in sample space (n x n Gram matrices),
  // failed columns refitted.
  Nspace = 2,
  // PLS1 fits through the p x p Gram matrix of the unit's block, uncertified
  // fits refitted.
  GramP = 3,
  // k = 1: the certified sample-space kernel per fold from K and K_te,
  // pending cells refitted (raw_perm).
  Dual = 4,
};

}  // namespace zarnet
