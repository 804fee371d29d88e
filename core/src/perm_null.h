// Permutation null of PLS1 coefficients: for every predictor, the reference
// coefficient of a k-component PLS1 fit and the mean, standard deviation and
// z ratio of that coefficient over n_perm fits to randomly permuted responses.
//
// The permuted refits run on one of three engines chosen from the sizes
// (perm_null_route): the primal refit on X, kernel PLS in the n x n Gram space
// (n-space) or replicate fits through the p x p Gram matrix (Gram-p). The Gram
// engines certify their results; a permutation they cannot certify is refitted
// on the primal engine, so the engine never changes what a row means.
//
// Randomness: the seed is resolved after the reference fit; the root generator
// then gives n_perm child seeds (all drawn before any permutation runs), and
// row r shuffles 0..n-1 with rng::permutation(n, child_rng(seeds[r])). Rows
// run in parallel, each written by one task at its own index, so every result
// has the same bits for every thread count and memory budget.
//
// Memory: the coefficient buffer holds n_perm x p doubles in one allocation,
// whether or not it is returned. ZARNET_MEMORY_BUDGET does not size it (the
// permutations run in a single parallel pass); a buffer larger than the
// machine's physical memory is refused up front with InvalidArgument (see
// pls1_perm_null), and a failed allocation is std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dual_route.h"
#include "error.h"
#include "gram_p.h"
#include "mat.h"
#include "rng.h"
#include "routes.h"

namespace zarnet::perm_null {

struct PermNullOpts {
  std::uint64_t n_perm = 0;         // number of permutations; at least 100
  bool return_perm_matrix = false;  // keep every permutation's coefficient vector
  bool pre_standardized = false;    // X and y are used unchanged
  bool verbose = false;             // carried with the options; not read
};

// The result; every vector is owned and has p entries.
struct PermNullOutput {
  std::uint64_t n_perm = 0;  // as requested
  std::uint64_t k = 0;       // as requested
  std::uint64_t seed = 0;    // the resolved seed
  std::vector<double> beta_ref;        // coefficients of the reference fit
  std::vector<double> beta_perm_mean;  // mean of the finite permuted values; 0 when none
  std::vector<double> beta_perm_sd;    // sample sd (divisor count - 1); 0 below 2 values
  std::vector<double> beta_perm_z;     // beta_ref / sd when sd > 2^-26, else NaN (not centred)
  // n_perm x p, row-major (row r = permutation r); present only with
  // return_perm_matrix.
  std::optional<std::vector<double>> beta_perm_matrix;
  double n_eff = 0.0;  // from the weight check; n when unweighted
};

// The engine of the permutations: Primal, Nspace or GramP.
using PermNullRoute = Route;

// The engine for a call of the given sizes. Counts enter as doubles, except
// h = n_perm * k in the n-space test, a saturating integer product.
//   1. unweighted, n <= 4000, k <= 2, k < n, and h p > (p + h) n: Nspace;
//   2. k - 1 >= p, k > p, p > 4000 or k > 3: Primal;
//   3. k = 3 and 3000 p < n: Primal;
//   4. 2 h n > (1.3 h + 0.33 n) p: GramP when (2k + 1) n_perm n p >= 1e8,
//      else Primal; otherwise Primal.
inline PermNullRoute perm_null_route(std::uint64_t n, std::uint64_t p, std::uint64_t n_perm, std::uint64_t k,
                                     bool weighted) {
  const double dn = static_cast<double>(n), dp = static_cast<double>(p);
  if (!weighted && n <= 4000 && k <= 2 && k < n) {
    const double h = static_cast<double>(sat_mul(n_perm, k));
    if (h * dp > (dp + h) * dn) return PermNullRoute::Nspace;
  }
  if ((k >= 1 && k - 1 >= p) || k > p || p > 4000 || k > 3) return PermNullRoute::Primal;
  if (k == 3 && !(3000.0 * dp >= dn)) return PermNullRoute::Primal;
  const double h = static_cast<double>(n_perm) * static_cast<double>(k);
  if (2.0 * h * dn > (1.3 * h + 0.33 * dn) * dp) {
    const double work = (2.0 * static_cast<double>(k) + 1.0) * static_cast<double>(n_perm) * dn * dp;
    return work >= 1e8 ? PermNullRoute::GramP : PermNullRoute::Primal;
  }
  return PermNullRoute::Primal;
}

// The primal engine: the Frobenius norm of the engine matrix.
struct PrimalBlock {
  double x_fro = 0.0;
};

// The engine built once per call from the engine matrix (borrowed by the
// Gram-p form: the block must not outlive it).
using PermBlock = std::variant<gram_p::GramPBlock, PrimalBlock, dual_route::multi_k::NspaceGram>;

// Per-coordinate statistics of a row-major buffer of rows x p values over its
// finite entries, taken in row order: mean (0 without finite values), sample
// sd by a second pass about the mean (0 below two values), and
// z = beta_ref / sd when sd > 2^-26, else NaN. beta_ref has p entries and the
// buffer rows * p (a panic otherwise).
struct PermStats {
  std::vector<double> mean, sd, z;
};
PermStats perm_stats(std::span<const double> buffer, std::size_t rows, std::size_t p, VecView beta_ref);

// Fills `row` (p = x_eng.cols entries) with the coefficients of the k-component
// fit of the permuted response y[perm[i]] (times s[i] when a row scale is
// given) on x_eng. A Gram form that cannot resolve the permutation hands it to
// the primal form with the block's stored Frobenius norm. Never fails: a fit
// that breaks down leaves its non-finite coefficients in the row.
void perm_row(const PermBlock& block, const MatView& x_eng, std::optional<VecView> s, VecView y,
              std::span<const std::size_t> perm, std::uint64_t k, std::span<double> row);

// The Gram-p replicate fit of the permuted (and row-scaled) response; nothing
// when the block cannot certify it (also when it stops with 0 < k_used < k).
std::optional<VectorXd> perm_row_coef(const gram_p::GramPBlock& block, std::optional<VecView> s, VecView y,
                                      std::span<const std::size_t> perm, std::uint64_t k);

// Everything run_engine reads; the views are borrowed for the call.
struct EngineInputs {
  PermNullRoute route = PermNullRoute::Primal;
  MatView x_eng;                  // n x p engine matrix (row-scaled when weighted)
  VecView y;                      // n standardized responses, not row-scaled
  std::uint64_t k = 0;
  std::optional<VecView> s;       // n row multipliers when weighted
  double n_eff = 0.0;
  std::vector<double> beta_ref;   // p reference coefficients (moved into the output)
  std::uint64_t n_perm = 0;
  bool return_perm_matrix = false;
  std::uint64_t seed = 0;         // the reported seed
};

// Builds the engine (its Gram products on the current pool), fills the
// n_perm x p buffer through resample::parallel_fill_rows_seeded (which draws
// the n_perm child seeds from `root`; nothing else draws), and takes the
// statistics.
PermNullOutput run_engine(EngineInputs in, rng::Rng& root);

// Bytes of the coefficient buffer, n_perm * p * 8, saturating.
inline std::uint64_t perm_buffer_bytes(std::uint64_t n_perm, std::uint64_t p) {
  return sat_mul(sat_mul(n_perm, p), 8);
}

// The body of pls1_perm_null on the calling thread and pool.
Result<PermNullOutput> perm_null_impl(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                      const PermNullOpts& opts, std::optional<std::uint64_t> seed);

// The public operation: the entry sequence (thread and memory variables, the
// pool), then the body. Errors in order:
//   1. the entry sequence's;
//   2. n_perm < 100: InvalidArgument "n_perm must be ≥ 100, got {n_perm}";
//   3. k = 0: InvalidArgument "k must be >= 1";
//   4. X rows != y length: DimensionMismatch;
//   5. k > p: KExceedsMax (k, p);
//   6. a non-finite X, then y: NonFiniteInput;
//   7. fit::validate_weights_for_k's error, unchanged;
//   8. the buffer refusal (a departure from a plain allocation, so that an
//      impossible request fails at once and names its arguments): when
//      n_perm * p * 8 (saturating) exceeds the machine's physical memory
//      (PTRDIFF_MAX when unknown): InvalidArgument "n_perm={} with p={} needs
//      a permutation buffer of {} bytes (n_perm * p * 8), more than the {}
//      bytes of memory on this machine; lower n_perm";
//   9. the reference fit's error; a reference fit whose coefficients are not
//      all finite (finite input that overflows in the fit): NonFiniteInput;
//  10. the seed's entropy error.
// A permutation never fails: every permuted fit returns its coefficients
// (truncated when a component falls below the rounding floor), and the
// statistics skip any non-finite ones.
Result<PermNullOutput> pls1_perm_null(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                      const PermNullOpts& opts, std::optional<std::uint64_t> seed);

namespace detail {
// Physical memory in bytes (pages * page size, saturating); PTRDIFF_MAX when
// the system does not say.
std::uint64_t physical_memory_bytes();
}  // namespace detail

}  // namespace zarnet::perm_null
