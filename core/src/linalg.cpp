#include "linalg.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <string>

#include <oneapi/tbb/task_arena.h>

#include "kernels/dense_mv.h"
#include "kernels/gemm.h"
#include "par.h"
#include "standardize.h"

namespace zarnet::linalg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls f(i, j, x) for every entry of x, column by column.
template <class F>
void for_each_entry(const MatView& x, F&& f) {
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double* col = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
    if (x.row_stride == 1) {
      for (std::size_t i = 0; i < x.rows; ++i) f(i, j, col[i]);
    } else {
      for (std::size_t i = 0; i < x.rows; ++i) f(i, j, col[static_cast<std::ptrdiff_t>(i) * x.row_stride]);
    }
  }
}

// Overflow-safe 2-norm of a sequence visited twice by `visit(g)`, which calls
// g(x) for every entry in a fixed order.
template <class Visit>
double scaled_norm(Visit&& visit) {
  double a = 0.0;
  bool nan = false;
  visit([&](double x) {
    if (std::isnan(x)) {
      nan = true;
    } else {
      // |x| is never -0.0 and a starts at +0.0, so this keeps fmax's value
      // without a library call per entry.
      const double ax = std::fabs(x);
      if (ax > a) a = ax;
    }
  });
  if (nan) return kNaN;
  if (a == 0.0 || std::isinf(a)) return a;
  // An exact power of two brings the largest magnitude into [1, 2): no square
  // overflows, and the scaling itself loses nothing.
  const Pow2Scale p = pow2_prescale(a);
  double s = -0.0;
  visit([&](double x) {
    const double y = x * p.scale_down;
    s += y * y;
  });
  return std::sqrt(s) * p.scale_back;
}

}  // namespace

std::vector<std::size_t> top_k_by_magnitude(VecView v, std::size_t k) {
  const std::size_t p = v.size();
  k = std::min(k, p);
  std::vector<std::size_t> idx(p);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  auto before = [&](std::size_t a, std::size_t b) { return magnitude_before(v[a], a, v[b], b); };
  if (k < p) {
    // Partition so that the first k are the highest-ranked (a strict total
    // order, so the set is unique), then order only those.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), before);
    idx.resize(k);
  }
  std::sort(idx.begin(), idx.end(), before);
  return idx;
}

double norm2(VecView v) {
  return scaled_norm([&](auto&& g) {
    for (double x : v) g(x);
  });
}

double fro_norm(const MatView& x) {
  return scaled_norm([&](auto&& g) { for_each_entry(x, [&](std::size_t, std::size_t, double e) { g(e); }); });
}

double squared_norm(VecView v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return s;
}

MatrixXd mat_mul(const MatView& a, const MatView& b, Par par) {
  ZARNET_ASSERT(a.cols == b.rows, "mat_mul: inner dimensions differ (" + std::to_string(a.cols) + " vs " +
                                      std::to_string(b.rows) + ")");
  MatrixXd out = MatrixXd::Zero(static_cast<Eigen::Index>(a.rows), static_cast<Eigen::Index>(b.cols));
  visit_map(a, [&](const auto& am) {
    visit_map(b, [&](const auto& bm) { par::product_into(out, am, bm, is_parallel(par)); });
  });
  return out;
}

bool gram_lower_available() { return kernels::gemm::fast_kernels(); }

void gram_lower_acc(MatrixXd& g, const MatView& x, Par par) {
  ZARNET_ASSERT(static_cast<std::size_t>(g.rows()) == x.cols && static_cast<std::size_t>(g.cols()) == x.cols,
                "gram_lower_acc: output is not " + std::to_string(x.cols) + " x " + std::to_string(x.cols));
  visit_map(x, [&](const auto& xm) { par::gram_lower_acc_into(g, xm, is_parallel(par)); });
}

MatrixXd gram(const MatView& x, Par par) {
  if (!gram_lower_available()) return mat_mul(transpose(x), x, par);
  MatrixXd g = MatrixXd::Zero(static_cast<Eigen::Index>(x.cols), static_cast<Eigen::Index>(x.cols));
  gram_acc(g, x, par);
  return g;
}

void gram_acc_lower(MatrixXd& g, const MatView& x, Par par) {
  if (gram_lower_available())
    gram_lower_acc(g, x, par);
  else
    mat_mul_acc(g, transpose(x), x, par);
}

void finish_gram(MatrixXd& g) {
  // Every entry has the bits of the full product's entry (kernels/gemm.h), and
  // the upper triangle of a symmetric g held the same values as the lower.
  if (gram_lower_available()) par::mirror_lower(g);
}

void gram_acc(MatrixXd& g, const MatView& x, Par par) {
  gram_acc_lower(g, x, par);
  finish_gram(g);
}

bool mat_vec_is_streamed(const MatView& a) {
  const std::size_t m = a.rows, k = a.cols;
  if (m < 2 || k == 0) return false;
  if (!a.is_col_major() && !a.is_row_major()) return false;
  return m / par::blocks_for(m, static_cast<double>(m) * static_cast<double>(k)) >= 2;
}

namespace {

// A v by the streamed kernels, where they give the bits of the dense product
// par::product_into would form: a contiguous A (the layout taken in
// visit_map's order) of at least two rows, cut by the block rule into blocks
// of at least two rows (a one-row block is formed as a dot product, in
// another order). Returns false, touching nothing, otherwise. Every entry of
// the result depends on its own row alone, so the rows are cut for the
// threads of the current arena rather than by the block rule.
bool streamed_mat_vec(const MatView& a, const double* v, bool parallel, double* out) {
  if (!mat_vec_is_streamed(a)) return false;
  const std::size_t m = a.rows, k = a.cols;
  const bool col = a.is_col_major();
  const std::size_t nb = par::blocks_for(m, static_cast<double>(m) * static_cast<double>(k));
  auto rows = [&](std::size_t r0, std::size_t r1) {
    if (col)
      kernels::col_major_mv(a.data, m, k, v, r0, r1, out + r0);
    else
      kernels::row_major_mv(a.data, k, k, v, r0, r1, out + r0);
  };
  std::size_t tasks = 1;
  if (parallel && nb > 1)
    tasks = std::min<std::size_t>(nb, static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency())));
  if (tasks <= 1) {
    rows(0, m);
    return true;
  }
  // Whole groups of eight rows per task keep the vector loops aligned.
  const std::size_t units = (m + 7) / 8;
  tasks = std::min(tasks, units);
  par::run_blocks(units, tasks, true, [&](std::size_t u0, std::size_t u1) { rows(u0 * 8, std::min(m, u1 * 8)); });
  return true;
}

}  // namespace


void mat_mul_acc(MatrixXd& dst, const MatView& a, const MatView& b, Par par) {
  ZARNET_ASSERT(a.cols == b.rows, "mat_mul_acc: inner dimensions differ (" + std::to_string(a.cols) + " vs " +
                                      std::to_string(b.rows) + ")");
  visit_map(a, [&](const auto& am) {
    visit_map(b, [&](const auto& bm) { par::product_acc_into(dst, am, bm, is_parallel(par)); });
  });
}

VectorXd mat_vec(const MatView& a, VecView x, Par par) {
  ZARNET_ASSERT(a.cols == x.size(), "mat_vec: matrix has " + std::to_string(a.cols) + " columns, vector has " +
                                        std::to_string(x.size()) + " entries");
  VectorXd out = VectorXd::Zero(static_cast<Eigen::Index>(a.rows));
  if (streamed_mat_vec(a, x.data(), is_parallel(par), out.data())) return out;
  const VecMap xm = as_map(x);
  visit_map(a, [&](const auto& am) { par::product_into(out, am, xm, is_parallel(par)); });
  return out;
}

VectorXd mat_t_vec(const MatView& a, VecView v, Par par) {
  ZARNET_ASSERT(a.rows == v.size(), "mat_t_vec: matrix has " + std::to_string(a.rows) + " rows, vector has " +
                                        std::to_string(v.size()) + " entries");
  return mat_vec(transpose(a), v, par);
}

VectorXd col_row_subset(VecView col, RowIdx rows) {
  VectorXd out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t a = 0; a < rows.size(); ++a) {
    ZARNET_ASSERT(rows[a] < col.size(), "col_row_subset: row index out of range");
    out[static_cast<Eigen::Index>(a)] = col[rows[a]];
  }
  return out;
}

MatrixXd row_subset(const MatView& x, RowIdx rows) {
  for (std::size_t r : rows) ZARNET_ASSERT(r < x.rows, "row_subset: row index out of range");
  MatrixXd out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(x.cols));
  for (std::size_t j = 0; j < x.cols; ++j) {
    double* dst = out.col(static_cast<Eigen::Index>(j)).data();
    for (std::size_t a = 0; a < rows.size(); ++a) dst[a] = x(rows[a], j);
  }
  return out;
}

std::optional<MatrixXd> col_major_or_copy(const MatView& x) {
  if (x.row_stride == 1 && x.col_stride >= 0) return std::nullopt;
  return x.to_owned();
}

bool all_finite_par(const MatView& x, Par par) {
  // Chunks of whole columns (rows of a row-major x) of about 64 Ki entries;
  // the answer does not depend on the cut.
  constexpr std::size_t kChunkEntries = 65536;
  const bool by_rows = x.row_stride != 1 && x.col_stride == 1;
  const std::size_t units = by_rows ? x.rows : x.cols;
  const std::size_t len = std::max<std::size_t>(1, by_rows ? x.cols : x.rows);
  const std::size_t per = std::max<std::size_t>(1, kChunkEntries / len);
  const std::size_t chunks = (units + per - 1) / per;
  if (!is_parallel(par) || chunks <= 1) return zarnet::all_finite(x);
  std::atomic<bool> finite{true};
  par::for_each_index(chunks, [&](std::size_t b) {
    if (!finite.load(std::memory_order_relaxed)) return;
    const std::size_t u0 = b * per, u = std::min(per, units - u0);
    const MatView part = by_rows ? MatView{x.data + static_cast<std::ptrdiff_t>(u0) * x.row_stride, u, x.cols,
                                           x.row_stride, x.col_stride}
                                 : x.col_block(u0, u);
    if (!zarnet::all_finite(part)) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

VectorXd sqrt_col(VecView w) {
  VectorXd out(static_cast<Eigen::Index>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) out[static_cast<Eigen::Index>(i)] = std::sqrt(w[i]);
  return out;
}

std::vector<std::vector<std::size_t>> fold_split(std::span<const std::size_t> idx, std::size_t k) {
  ZARNET_ASSERT(k >= 1, "fold_split: fold count must be >= 1");
  const std::size_t base = idx.size() / k, rem = idx.size() % k;
  std::vector<std::vector<std::size_t>> folds(k);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t len = base + (i < rem ? 1 : 0);
    folds[i].assign(idx.begin() + static_cast<std::ptrdiff_t>(pos),
                    idx.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return folds;
}

std::optional<ThinSvd> thin_svd(const MatView& a, Par /*par*/) {
  // The decomposition runs on this thread: its bits then never depend on the
  // pool, and its cost is small next to the products that build its input.
  const MatrixXd m = a.to_owned();
  if (m.size() == 0) {
    const Eigen::Index r = std::min(m.rows(), m.cols());
    return ThinSvd{MatrixXd::Zero(m.rows(), r), VectorXd::Zero(r), MatrixXd::Zero(m.cols(), r)};
  }
  Eigen::BDCSVD<MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  ThinSvd out{svd.matrixU(), svd.singularValues(), svd.matrixV()};
  // A finite input whose factors come out non-finite did not converge in any
  // useful sense; report it the same way.
  if (!all_finite(out.u) || !all_finite(out.s) || !all_finite(out.v)) return std::nullopt;
  return out;
}

std::optional<SymEigen> self_adjoint_eigen(const MatView& s, Par /*par*/) {
  ZARNET_ASSERT(s.rows == s.cols, "self_adjoint_eigen: matrix is " + std::to_string(s.rows) + " x " +
                                      std::to_string(s.cols) + ", not square");
  const MatrixXd m = s.to_owned();
  if (m.size() == 0) return SymEigen{VectorXd(0), MatrixXd(0, 0)};
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(m, Eigen::ComputeEigenvectors);
  if (es.info() != Eigen::Success) return std::nullopt;
  return SymEigen{es.eigenvalues(), es.eigenvectors()};
}

namespace {
// The kernels' block runner on the current oneTBB arena: for_each_index
// returns only when every block ran and carries a block's exception
// (std::bad_alloc included) to the caller.
void run_on_pool(void* /*ctx*/, kernels::gemm::Index count, void* body_ctx,
                 void (*body)(void* body_ctx, kernels::gemm::Index b)) {
  par::for_each_index(static_cast<std::size_t>(count),
                      [&](std::size_t b) { body(body_ctx, static_cast<kernels::gemm::Index>(b)); });
}
}  // namespace

namespace {
// A symmetric view as the kernels read it (lower triangle, column-major with
// a leading dimension): a column-major view in place, since the kernels copy
// the triangle into their own work matrix; any other layout gathered first.
struct SymInput {
  MatrixXd copy;  // empty when the view is read in place
  const double* view_data = nullptr;
  Eigen::Index ld = 1;
  kernels::gemm::Blocks blocks;
  const double* data() const { return copy.size() > 0 ? copy.data() : view_data; }
};

SymInput sym_input(const MatView& s, Par par, const char* what) {
  ZARNET_ASSERT(s.rows == s.cols, std::string(what) + ": matrix is " + std::to_string(s.rows) + " x " +
                                      std::to_string(s.cols) + ", not square");
  const auto n = static_cast<Eigen::Index>(s.rows);
  SymInput in;
  if (is_parallel(par)) in.blocks.run = run_on_pool;
  const bool in_place = n >= 2 && s.row_stride == 1 && s.col_stride >= n;
  if (in_place) {
    in.view_data = s.data;
    in.ld = s.col_stride;
  } else {
    in.copy = s.to_owned();
    in.ld = std::max<Eigen::Index>(1, n);
  }
  return in;
}
}  // namespace

std::optional<VectorXd> self_adjoint_eigenvalues(const MatView& s, Par par) {
  const SymInput in = sym_input(s, par, "self_adjoint_eigenvalues");
  const auto n = static_cast<Eigen::Index>(s.rows);
  VectorXd values(n);
  if (!kernels::gemm::sym_eigenvalues(n, in.data(), in.ld, values.data(), in.blocks)) return std::nullopt;
  return values;
}

std::optional<double> self_adjoint_largest_eigenvalue(const MatView& s, Par par) {
  const SymInput in = sym_input(s, par, "self_adjoint_largest_eigenvalue");
  ZARNET_ASSERT(s.rows > 0, "self_adjoint_largest_eigenvalue: empty matrix");
  double largest = 0.0;
  if (!kernels::gemm::sym_largest_eigenvalue(static_cast<Eigen::Index>(s.rows), in.data(), in.ld, &largest, in.blocks))
    return std::nullopt;
  return largest;
}

namespace {
template <class B>
void lu_solve_impl(const MatView& a, B& b) {
  ZARNET_ASSERT(a.rows == a.cols, "lu_solve_in_place: matrix is " + std::to_string(a.rows) + " x " +
                                      std::to_string(a.cols) + ", not square");
  ZARNET_ASSERT(static_cast<std::size_t>(b.rows()) == a.rows,
                "lu_solve_in_place: right-hand side has " + std::to_string(b.rows()) + " rows, matrix has " +
                    std::to_string(a.rows));
  if (a.rows == 0) return;
  // Eigen's partial-pivoting LU makes no singularity test: a zero pivot turns
  // into inf / NaN in the solution, which callers test for.
  Eigen::PartialPivLU<MatrixXd> lu(a.to_owned());
  b = lu.solve(b).eval();
}
}  // namespace

void lu_solve_in_place(const MatView& a, MatrixXd& b) { lu_solve_impl(a, b); }
void lu_solve_in_place(const MatView& a, VectorXd& b) { lu_solve_impl(a, b); }

MatrixXd orthogonal_rotation(const MatView& a, const MatView& b) {
  ZARNET_ASSERT(a.rows == b.rows && a.cols == b.cols, "orthogonal_rotation: A and B differ in shape");
  const Eigen::Index k = static_cast<Eigen::Index>(a.cols);
  const MatrixXd m = mat_mul(transpose(a), b, Par::Sequential);
  auto svd = thin_svd(MatView::of(m), Par::Sequential);
  if (!svd) return MatrixXd::Constant(k, k, kNaN);
  return mat_mul(MatView::of(svd->u), transpose(MatView::of(svd->v)), Par::Sequential);
}

VectorXd leverage_diag(const MatView& x) {
  const std::size_t n = x.rows, p = x.cols;
  VectorXd h(static_cast<Eigen::Index>(n));
  if (p == 0) {
    h.setConstant(-0.0);
    return h;
  }
  const MatrixXd g = mat_mul(transpose(x), x, Par::Sequential);
  MatrixXd ginv = MatrixXd::Identity(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  lu_solve_in_place(MatView::of(g), ginv);
  // Row j of G^-1 as a contiguous run (column j of the transpose).
  const MatrixXd ginv_t = ginv.transpose();
  std::vector<double> xi(p), v(p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) xi[j] = x(i, j);
    for (std::size_t j = 0; j < p; ++j) {
      const double* gj = ginv_t.col(static_cast<Eigen::Index>(j)).data();
      double s = 0.0;
      for (std::size_t k = 0; k < p; ++k) s += gj[k] * xi[k];
      v[j] = s;
    }
    double hi = -0.0;
    for (std::size_t j = 0; j < p; ++j) hi += xi[j] * v[j];
    h[static_cast<Eigen::Index>(i)] = hi;
  }
  return h;
}

double stable_rank(const MatView& a) {
  if (a.rows == 0 || a.cols == 0) return 0.0;
  if (gram_lower_available()) {
    // The lower triangle alone: the eigenvalues and the trace read nothing else.
    const MatView f = a.rows <= a.cols ? transpose(a) : a;
    MatrixXd g = MatrixXd::Zero(static_cast<Eigen::Index>(f.cols), static_cast<Eigen::Index>(f.cols));
    gram_lower_acc(g, f, Par::Parallel);
    return stable_rank_from_gram(MatView::of(g));
  }
  const MatrixXd g = a.rows <= a.cols ? mat_mul(a, transpose(a), Par::Parallel)
                                      : mat_mul(transpose(a), a, Par::Parallel);
  return stable_rank_from_gram(MatView::of(g));
}

double stable_rank_from_gram(const MatView& g) {
  ZARNET_ASSERT(g.rows == g.cols, "stable_rank_from_gram: Gram matrix is not square");
  if (g.rows == 0) return 0.0;
  bool finite = true;
  for_each_entry(g, [&](std::size_t, std::size_t, double e) { finite = finite && std::isfinite(e); });
  if (!finite) return kNaN;
  // The largest eigenvalue is all the ratio needs: no eigenvectors, and under
  // the AVX2 + FMA set no other eigenvalue either. Its bits do not depend on
  // the threads, so the reduction may use them.
  const std::optional<double> largest = self_adjoint_largest_eigenvalue(g, Par::Parallel);
  if (!largest) panic("eigendecomposition failed to converge in stable_rank_from_gram");
  const double lmax = *largest;
  if (lmax <= 0.0) return 0.0;
  double tr = -0.0;
  for (std::size_t i = 0; i < g.rows; ++i) tr += g(i, i);
  return tr / lmax;
}

}  // namespace zarnet::linalg
