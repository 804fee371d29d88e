#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base.h"
#include "dual_route.h"
#include "linalg.h"
#include "pls3_signal_test/primal_split.h"

namespace zarnet::dual_route {

using linalg::Par;

std::vector<double> pls3_split_zbars_columns(const MatView& X, const MatView& Y,
                                             std::span<const signal_test::SplitIdx> splits,
                                             std::span<const std::vector<std::size_t>> perms,
                                             const Pls3ZbarsOpts& o) {
  const pls3_signal_test::PrimalColumnOpts po{std::nullopt, o.keep_y, o.iter};
  return pls3_signal_test::pls3_split_zbars_columns_primal(X, Y, splits, perms, po);
}

double restricted_sweeps(const MatView& A, VecView v) {
  const std::size_t q = v.size();
  ZARNET_ASSERT(A.rows == q && A.cols == q, "restricted_sweeps: A is not v.size() x v.size()");
  std::vector<std::size_t> support;
  for (std::size_t i = 0; i < q; ++i) {
    if (v[i] != 0.0) support.push_back(i);  // NaN compares unequal: kept
  }
  const std::size_t s = support.size();
  if (s < 2) return 0.0;
  MatrixXd a_s(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(s));
  for (std::size_t b = 0; b < s; ++b) {
    for (std::size_t a = 0; a < s; ++a) {
      a_s(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = A(support[a], support[b]);
    }
  }
  const std::optional<VectorXd> ev = linalg::self_adjoint_eigenvalues(MatView::of(a_s), Par::Sequential);
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!ev) return inf;
  const double l1 = (*ev)[static_cast<Eigen::Index>(s - 1)];
  const double l2 = (*ev)[static_cast<Eigen::Index>(s - 2)];
  if (l1 > 0.0) return l1 / (l1 - l2);
  return inf;
}

}  // namespace zarnet::dual_route
