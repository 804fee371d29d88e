// The baseline kernel set: Eigen's product expressions and eigensolver with
// the build's flags, exactly what the library computed before a faster set
// existed, so that a CPU without AVX2 and FMA keeps those bits.
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "kernels/gemm_sets.h"

namespace zarnet::kernels::gemm::baseline {

namespace {

using Eigen::MatrixXd;
using Map = Eigen::Map<const MatrixXd, 0, Eigen::OuterStride<>>;
using MutMap = Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>>;

template <class A, class B>
void apply(const Product& p, const A& a, const B& b) {
  MutMap c(p.c.data, p.m, p.n, Eigen::OuterStride<>(p.c.ld));
  if (p.beta == 0.0) {
    if (p.alpha == 1.0)
      c.noalias() = a * b;
    else
      c.noalias() = p.alpha * (a * b);
    return;
  }
  if (p.beta != 1.0) c *= p.beta;
  if (p.alpha == 1.0)
    c.noalias() += a * b;
  else
    c.noalias() += p.alpha * (a * b);
}

}  // namespace

void gemm(const Product& p) {
  if (p.m <= 0 || p.n <= 0) return;
  const Index ar = p.a.trans ? p.k : p.m, ac = p.a.trans ? p.m : p.k;
  const Index br = p.b.trans ? p.n : p.k, bc = p.b.trans ? p.k : p.n;
  const Map a(p.a.data, ar, ac, Eigen::OuterStride<>(p.a.ld));
  const Map b(p.b.data, br, bc, Eigen::OuterStride<>(p.b.ld));
  if (p.a.trans) {
    if (p.b.trans)
      apply(p, a.transpose(), b.transpose());
    else
      apply(p, a.transpose(), b);
  } else {
    if (p.b.trans)
      apply(p, a, b.transpose());
    else
      apply(p, a, b);
  }
}

bool sym_eigenvalues(Index n, const double* a, Index lda, double* w) {
  if (n <= 0) return true;
  // The solver copies the lower triangle alone into its own work matrix.
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(Map(a, n, n, Eigen::OuterStride<>(lda)), Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) return false;
  Eigen::Map<Eigen::VectorXd>(w, n) = es.eigenvalues();
  return true;
}

}  // namespace zarnet::kernels::gemm::baseline
