// Sample-space (dual) routes of the resampling tests.
//
// When a test refits the same predictor block against many response columns
// (the observed response and its permutations) and p is large against the
// number of training rows, each split or fold is better handled through its
// training Gram K = X_tr X_tr' and the test-by-training kernel
// K_te = X_te X_tr': K and K_te are formed once per split or fold, after
// which every response column costs only n-sized algebra.
//
// Every cell such a route computes carries rounding certificates. A cell
// that fails them is pending and is recomputed, after the dual pass, by the
// feature-space route the caller would otherwise have taken; a dual route
// never returns a value it could not certify and never fails.
//
// Threads and bits: K and K_te accumulate through the fixed partition of
// par.h, every per-column step is sequential, and cells are gathered in unit
// and column order, so results do not depend on the thread count or the
// memory budget.
#pragma once

#include "dual_route/multi_k.h"

namespace zarnet::dual_route {

// ---- PLS1 cross-validation columns (k = 1) ----

// ---- PLS3 split z-bars (k = 1) ----

}  // namespace zarnet::dual_route
