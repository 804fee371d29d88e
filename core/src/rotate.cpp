#include "rotate.h"

#include <cmath>
#include <string>

#include "format.h"
#include "tolerances.h"

namespace zarnet::rotate {

namespace {

// V(A) = sum_j [ (sum_i a_ij^4) / p - ((sum_i a_ij^2) / p)^2 ], every sum
// written out in row order (then column order) so the criterion, and hence
// the stopping decision, never depends on a library's summation order.
double criterion(const MatrixXd& a) {
  const double p = static_cast<double>(a.rows());
  double total = -0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    const double* col = a.col(j).data();
    double s4 = -0.0, s2 = -0.0;
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      const double x2 = col[i] * col[i];
      s4 += x2 * x2;
      s2 += x2;
    }
    const double m2 = s2 / p;
    total += s4 / p - m2 * m2;
  }
  return total;
}

// Rotates columns a and b of m by the angle whose cosine and sine are c, s.
void rotate_pair(MatrixXd& m, Eigen::Index a, Eigen::Index b, double c, double s) {
  double* xa = m.col(a).data();
  double* xb = m.col(b).data();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    const double x = xa[i], y = xb[i];
    xa[i] = c * x + s * y;
    xb[i] = c * y - s * x;
  }
}

// The varimax-optimal planar angle for columns a and b of A (Kaiser's
// closed form, quartered atan2).
double pair_angle(const MatrixXd& a_mat, Eigen::Index a, Eigen::Index b) {
  const double p = static_cast<double>(a_mat.rows());
  const double* xa = a_mat.col(a).data();
  const double* xb = a_mat.col(b).data();
  double su = -0.0, sv = -0.0, suu = -0.0, svv = -0.0, suv = -0.0;
  for (Eigen::Index i = 0; i < a_mat.rows(); ++i) {
    const double x = xa[i], y = xb[i];
    const double u = x * x - y * y;
    const double v = 2.0 * x * y;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
  }
  const double num = 2.0 * (suv - su * sv / p);
  const double den = (suu - svv) - (su * su - sv * sv) / p;
  return std::atan2(num, den) / 4.0;
}

}  // namespace

MatrixXd row_normalize(const MatrixXd& m, const VectorXd& h) {
  ZARNET_ASSERT(h.size() == m.rows(), "row_normalize: h has another length than the rows of m");
  MatrixXd out(m.rows(), m.cols());
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) out(i, j) = m(i, j) / h[i];
  return out;
}

Result<VarimaxOutput> rotate(const MatView& W, const VarimaxArgs& args, std::optional<MatView> L) {
  const std::size_t K = W.cols;
  if (K == 0) return Err(ZarnetError::invalid_input("W has K=0"));
  if (!all_finite(W)) return Err(ZarnetError::invalid_input("W contains non-finite values"));
  if (L) {
    if (L->cols != K)
      return Err(ZarnetError::shape_mismatch("L.ncols=" + fmt::num(static_cast<std::uint64_t>(L->cols)) +
                                             " but W.ncols=" + fmt::num(static_cast<std::uint64_t>(K))));
    if (!all_finite(*L)) return Err(ZarnetError::invalid_input("L contains non-finite values"));
  }
  // The criterion and the angle average over the rows of the matrix they are
  // computed on; with no rows they would be NaN and R would fill with NaN.
  if (L) {
    if (L->rows == 0) return Err(ZarnetError::invalid_input("L has no rows"));
  } else if (W.rows == 0) {
    return Err(ZarnetError::invalid_input("W has no rows"));
  }

  const MatView& src = L ? *L : W;
  MatrixXd A = src.to_owned();
  if (args.kaiser_normalize) {
    VectorXd h(A.rows());
    for (Eigen::Index i = 0; i < A.rows(); ++i) {
      double ss = -0.0;
      for (Eigen::Index j = 0; j < A.cols(); ++j) ss += A(i, j) * A(i, j);
      const double norm = std::sqrt(ss);
      // Rows at (or near) zero stay unscaled rather than blowing up.
      h[i] = norm > tol::kKaiserRowNormFloor ? norm : 1.0;
    }
    A = row_normalize(A, h);
  }

  const auto k = static_cast<Eigen::Index>(K);
  MatrixXd R = MatrixXd::Identity(k, k);
  double V = criterion(A);
  std::uint64_t sweeps = 0;
  double crit = V;

  if (K >= 2 && args.max_iter > 0) {
    for (std::uint64_t s = 1;; ++s) {
      const double v_old = V;
      for (Eigen::Index a = 0; a + 1 < k; ++a) {
        for (Eigen::Index b = a + 1; b < k; ++b) {
          const double phi = pair_angle(A, a, b);
          const double c = std::cos(phi), sn = std::sin(phi);
          rotate_pair(A, a, b, c, sn);
          rotate_pair(R, a, b, c, sn);
        }
      }
      const double v_new = criterion(A);
      // A sweep that gains less than tol ends the loop; its rotations are
      // kept, but the criterion reported is the one before it.
      if (v_new - v_old < args.tol) {
        sweeps = s;
        crit = v_old;
        break;
      }
      if (s == args.max_iter) {
        sweeps = s;
        crit = v_new;
        break;
      }
      V = v_new;
    }
  }

  VarimaxOutput out;
  out.R = std::move(R);
  // K = 1 never rotates: W is returned bit for bit.
  out.W_rot = K == 1 ? W.to_owned() : visit_map(W, [&](const auto& w) { return MatrixXd(w * out.R); });
  out.sweeps = sweeps;
  out.criterion = crit;
  return out;
}

}  // namespace zarnet::rotate
