/*
 * Builds a permutation null distribution for PLS1 coefficients. perm_null_impl validates the
 * inputs and bounds the n_perm x p buffer by physical memory. It then prepares the data with
 * base_data, fits the reference coefficients, row-scales X when weights are given and resolves the
 * seed. run_engine builds one engine for the chosen route and fills one buffer row per permutation
 * in a seeded parallel loop. A permutation that the Gram engines cannot resolve is refitted on the
 * primal route, and perm_stats reduces each column to a mean, sd and z over its finite values.
 */
#include "perm_null.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "fit.h"
#include "fit_entry.h"
#include "format.h"
#include "linalg.h"
#include "resample.h"
#include "standardize.h"

namespace zarnet::perm_null {

namespace {

constexpr double kSdFloor = 1.4901161193847656e-08;  // 2^-26

// y[perm[i]] for i < y.size(), times s[i] when given: the scale belongs to
// the row, not to the value that was moved there.
VectorXd permuted_response(VecView y, std::optional<VecView> s, std::span<const std::size_t> perm) {
  // Only the first n entries of perm are read, so a longer span is accepted.
  const std::size_t n = y.size();
  ZARNET_ASSERT(perm.size() >= n, "perm_null: permutation shorter than y");
  VectorXd out(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    ZARNET_ASSERT(perm[i] < n, "perm_null: permutation index out of range");
    out[static_cast<Eigen::Index>(i)] = y[perm[i]];
  }
  // The scale is applied after the permutation, per output row. For example, y = (1, 2, 3), perm =
  // (2, 0, 1) and s = (1, 2, 1) give (3, 1, 2), then (3, 2, 2).
  if (s) {
    ZARNET_ASSERT(s->size() == n, "perm_null: row scale length differs from y");
    return fit::scale_col(as_view(out), *s);
  }
  return out;
}

// One permutation's row: the engine matrix, the row scale when weighted, the
// standardized responses, the permutation, k and the row to fill (p entries).
struct PermRowTask {
  // Held by reference, so the task must not outlive the engine matrix it was built from.
  const MatView& x_eng;
  std::optional<VecView> s;
  VecView y;
  std::span<const std::size_t> perm;
  std::uint64_t k = 0;
  // The destination row inside the shared buffer; each task writes only its own row.
  std::span<double> row;
};

// The k-component fit of the permuted (and row-scaled) response on the
// engine matrix itself, from the stored Frobenius norm.
void primal_row(const PrimalBlock& b, const PermRowTask& t) {
  const std::size_t n = t.x_eng.rows;
  ZARNET_ASSERT(t.y.size() == n, "perm_row: y length differs from the engine matrix");
  const VectorXd y_perm = permuted_response(t.y, t.s, t.perm);
  // Reuses the block's stored Frobenius norm instead of recomputing it for every permutation.
  const fit::PreparedFit f = fit::pls1_fit_prepared_fro(t.x_eng, as_view(y_perm), t.k, std::nullopt, b.x_fro, true);
  ZARNET_ASSERT(static_cast<std::size_t>(f.coef.size()) == t.row.size(), "perm_row: coefficient length");
  for (std::size_t j = 0; j < t.row.size(); ++j) t.row[j] = f.coef[static_cast<Eigen::Index>(j)];
}

// One permutation on each engine: the engine's own fit, and the primal fit
// for a permutation the Gram forms cannot resolve.
void engine_row(const PrimalBlock& b, const PermRowTask& t) { primal_row(b, t); }

// The Gram-in-p engine takes its own fit when perm_row_coef succeeds. Otherwise it falls back to a
// primal fit reusing the block's Frobenius norm, so every row still gets filled.
void engine_row(const gram_p::GramPBlock& g, const PermRowTask& t) {
  if (auto coef = perm_row_coef(g, t.s, t.y, t.perm, t.k)) {
    ZARNET_ASSERT(static_cast<std::size_t>(coef->size()) == t.row.size(), "perm_row: coefficient length");
    for (std::size_t j = 0; j < t.row.size(); ++j) t.row[j] = (*coef)[static_cast<Eigen::Index>(j)];
    return;
  }
  primal_row(PrimalBlock{g.x_fro}, t);
}

void engine_row(const dual_route::multi_k::NspaceGram& ns, const PermRowTask& t) {
  // The n-space engine is chosen unweighted only: no row scale here.
  ZARNET_ASSERT(!t.s.has_value(), "perm_row: the n-space engine takes no row scale");
  // On failure the row is refitted on the primal route from ns.frob, so no row is left at its
  // initial zeros.
  if (!dual_route::multi_k::nspace_perm_row(ns, t.x_eng, t.y, t.perm, t.k, t.row)) primal_row(PrimalBlock{ns.frob}, t);
}

// The engine of each route, built once per call from the engine matrix.
PermBlock primal_block(const MatView& x_eng) {
  // The primal engine stores only the Frobenius norm of the engine matrix, computed once per call.
  return PermBlock(std::in_place_type<PrimalBlock>, PrimalBlock{linalg::fro_norm(x_eng)});
}

PermBlock nspace_block(const MatView& x_eng) {
  return PermBlock(std::in_place_type<dual_route::multi_k::NspaceGram>, x_eng, linalg::Par::Parallel);
}

PermBlock gram_p_block(const MatView& x_eng) {
  return PermBlock(std::in_place_type<gram_p::GramPBlock>, x_eng, linalg::Par::Parallel, true);
}

template <class Engine>
void checked_row(const Engine& engine, const PermRowTask& t) {
  // Every route passes through this check before writing, so a row span of the wrong length is
  // caught whichever engine runs.
  ZARNET_ASSERT(t.row.size() == t.x_eng.cols, "perm_row: row length differs from p");
  engine_row(engine, t);
}

}  // namespace

std::optional<VectorXd> perm_row_coef(const gram_p::GramPBlock& block, std::optional<VecView> s, VecView y,
                                      std::span<const std::size_t> perm, std::uint64_t k) {
  // Returning nullopt on a failed fit leaves the fallback choice to the caller.
  const VectorXd y_perm = permuted_response(y, s, perm);
  auto fit = block.fit_replicate_full(as_view(y_perm), k, std::nullopt);
  if (!fit) return std::nullopt;
  return std::move(fit->coef);
}

void perm_row(const PermBlock& block, const MatView& x_eng, std::optional<VecView> s, VecView y,
              std::span<const std::size_t> perm, std::uint64_t k, std::span<double> row) {
  const PermRowTask t{x_eng, s, y, perm, k, row};
  // std::visit dispatches on the engine held in the variant; the matching engine_row overload is
  // chosen at compile time.
  std::visit([&](const auto& engine) { checked_row(engine, t); }, block);
}

PermStats perm_stats(std::span<const double> buffer, std::size_t rows, std::size_t p, VecView beta_ref) {
  // sat_mul keeps the expected size from wrapping, so an overflowing rows x p cannot match a small
  // buffer by accident.
  ZARNET_ASSERT(buffer.size() == sat_mul(rows, p), "perm_stats: buffer is not rows x p");
  ZARNET_ASSERT(beta_ref.size() == p, "perm_stats: beta_ref length differs from p");
  std::vector<std::uint64_t> count(p, 0);
  std::vector<double> sum(p, 0.0), ss(p, 0.0);
  PermStats out{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  // Rows outer, coordinates inner: each coordinate still sees its values in
  // row order, and the buffer is read contiguously.
  for (std::size_t r = 0; r < rows; ++r) {
    const double* v = buffer.data() + r * p;
    for (std::size_t j = 0; j < p; ++j) {
      if (std::isfinite(v[j])) {
        ++count[j];
        sum[j] += v[j];
      }
    }
  }
  // Two passes, mean first and then squared deviations, avoid the cancellation of a single
  // sum-of-squares pass. A column with no finite values gets mean 0.
  for (std::size_t j = 0; j < p; ++j) out.mean[j] = count[j] > 0 ? sum[j] / static_cast<double>(count[j]) : 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double* v = buffer.data() + r * p;
    for (std::size_t j = 0; j < p; ++j) {
      if (std::isfinite(v[j])) {
        const double d = v[j] - out.mean[j];
        ss[j] += d * d;
      }
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    // Sample sd over finite entries only. Values 1, NaN and 3 give count 2, mean 2, ss 2 and sd
    // sqrt(2) ≈ 1.414; fewer than two finite values give sd 0.
    out.sd[j] = count[j] >= 2 ? std::sqrt(ss[j] / static_cast<double>(count[j] - 1)) : 0.0;
    // An sd at or below the floor, including the 0 above, gives z NaN instead of a huge or
    // infinite ratio.
    out.z[j] = out.sd[j] > kSdFloor ? beta_ref[j] / out.sd[j] : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

PermNullOutput run_engine(EngineInputs in, rng::Rng& root) {
  const std::size_t n = in.x_eng.rows, p = in.x_eng.cols;
  // The route selects one of the three builder functions, which is then called on the engine
  // matrix.
  const PermBlock block =
      RefitRoutes<PermBlock (*)(const MatView&)>{primal_block, nspace_block, gram_p_block}.of(in.route)(in.x_eng);

  const auto rows = static_cast<std::size_t>(in.n_perm);
  // Zero-initialised, so every row starts defined before the parallel fill writes it.
  std::vector<double> buffer(sat_mul(rows, p), 0.0);
  // The engine is chosen once; every permutation then runs on it.
  std::visit(
      [&](const auto& engine) {
        resample::parallel_fill_rows_seeded(
            std::span<double>(buffer), rows, p, root, [&](std::size_t, std::span<double> row, rng::Rng& g) {
              // Each row draws its permutation from the generator it was handed, not from root.
              const std::vector<std::size_t> perm = rng::permutation(n, g);
              checked_row(engine, PermRowTask{in.x_eng, in.s, in.y, perm, in.k, row});
            });
      },
      block);

  PermStats st = perm_stats(buffer, rows, p, VecView(in.beta_ref));
  PermNullOutput out;
  out.n_perm = in.n_perm;
  out.k = in.k;
  out.seed = in.seed;
  out.beta_ref = std::move(in.beta_ref);
  out.beta_perm_mean = std::move(st.mean);
  out.beta_perm_sd = std::move(st.sd);
  out.beta_perm_z = std::move(st.z);
  // The matrix is moved out only when requested; otherwise the buffer is released when the
  // function returns.
  if (in.return_perm_matrix) out.beta_perm_matrix = std::move(buffer);
  out.n_eff = in.n_eff;
  return out;
}

namespace detail {
std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // When sysconf cannot report the memory size, the limit becomes PTRDIFF_MAX, so the memory check
  // in perm_null_impl only rejects buffers larger than that.
  if (pages <= 0 || page <= 0) return static_cast<std::uint64_t>(PTRDIFF_MAX);
  return sat_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}
}  // namespace detail

Result<PermNullOutput> perm_null_impl(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                      const PermNullOpts& opts, std::optional<std::uint64_t> seed) {
  // Checked first, before k and the data, so a small n_perm is reported whatever else is wrong.
  if (opts.n_perm < 100)
    return Err(ZarnetError::invalid_argument("n_perm must be ≥ 100, got " + fmt::num(opts.n_perm)));
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  const std::size_t n = x.rows, p = x.cols;
  if (n != y.size()) return Err(ZarnetError::dimension_mismatch(n, p, y.size()));
  if (k > p) return Err(ZarnetError::k_exceeds_max(k, p));
  if (!all_finite(x) || !all_finite(y)) return Err(ZarnetError::non_finite_input());
  auto nw = fit::validate_weights_for_k(weights, n, k);
  if (!nw) return Err(std::move(nw).error());

  // Checked before any standardizing or fitting, so an oversized request fails before allocating
  // anything sized by n_perm.
  const std::uint64_t bytes = perm_buffer_bytes(opts.n_perm, p);
  const std::uint64_t phys = detail::physical_memory_bytes();
  if (bytes > phys)
    return Err(ZarnetError::invalid_argument("n_perm=" + fmt::num(opts.n_perm) + " with p=" + fmt::num(std::uint64_t{p}) +
                                           " needs a permutation buffer of " + fmt::num(bytes) +
                                           " bytes (n_perm * p * 8), more than the " + fmt::num(phys) +
                                           " bytes of memory on this machine; lower n_perm"));

  const std::optional<VectorXd>& w = nw->weights;
  const std::optional<VecView> wv = opt_view(w);
  const linalg::BaseData base = linalg::base_data(x, y, wv, opts.pre_standardized);
  const MatView x_std = base.x();
  const VectorXd& y_std = base.y;

  fit::FitOpts fo;
  fo.keep = std::nullopt;
  // pre_standardized is set because base_data has already prepared x_std and y_std.
  fo.pre_standardized = true;
  fo.strict = false;
  fo.force_sequential = false;
  auto model = fit::pls1_fit_impl(x_std, as_view(y_std), k, wv, fo);
  if (!model) return Err(std::move(model).error());
  // Finite data whose fit still overflows (large pre-standardized values):
  // the coefficients are no reference for the permutations, and the input is
  // at fault, as when standardizing overflows.
  if (!all_finite(model->beta)) return Err(ZarnetError::non_finite_input());
  std::vector<double> beta_ref(p);
  ZARNET_ASSERT(static_cast<std::size_t>(model->beta.size()) >= p, "perm_null: reference beta shorter than p");
  for (std::size_t j = 0; j < p; ++j) beta_ref[j] = model->beta[static_cast<Eigen::Index>(j)];

  std::optional<VectorXd> s;
  std::optional<MatrixXd> x_scaled;
  if (w) {
    // Rows of X are scaled once here. y stays unscaled because permuted_response scales each
    // permuted copy by row.
    s = fit::fit_row_scale(as_view(*w));
    x_scaled = fit::scale_rows(x_std, as_view(*s));
  }
  // x_eng views either x_scaled or base, both locals that outlive run_engine below.
  const MatView x_eng = x_scaled ? MatView::of(*x_scaled) : x_std;

  auto resolved = rng::resolve_seed(seed);
  // The seed is resolved only after every data check has passed, so seed errors never mask input
  // errors.
  if (!resolved) return Err(std::move(resolved).error());

  EngineInputs in;
  // The route depends on the shape, n_perm, k and whether weights are present. The n-space engine
  // is built only for unweighted calls, as its engine_row asserts.
  in.route = perm_null_route(n, p, opts.n_perm, k, w.has_value());
  in.x_eng = x_eng;
  in.y = as_view(y_std);
  in.k = k;
  in.s = opt_view(s);
  in.n_eff = nw->n_eff;
  in.beta_ref = std::move(beta_ref);
  in.n_perm = opts.n_perm;
  in.return_perm_matrix = opts.return_perm_matrix;
  in.seed = resolved->seed;
  return run_engine(std::move(in), resolved->rng);
}

Result<PermNullOutput> pls1_perm_null(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                      const PermNullOpts& opts, std::optional<std::uint64_t> seed) {
  // Same entry sequence as the alpha operation: run_entry around the body.
  return fit::run_entry([&] { return perm_null_impl(x, y, k, weights, opts, seed); });
}

}  // namespace zarnet::perm_null
