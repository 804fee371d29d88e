// Makes Eigen's SVDs of double matrices safe against a failing allocation.
//
// Eigen 3.3 / 3.4 JacobiSVD (used directly, and by BDCSVD for small problems
// and for every small block of its divide and conquer) sizes its QR
// preconditioner on first use by destroying the QR object and constructing a
// new one in the same storage. When that construction throws std::bad_alloc
// after some of its members were allocated, the unwinding frees those members
// and the SVD's destructor later destroys the QR object again: a double free
// that kills the process instead of reaching the caller as bad_alloc.
//
// The two preconditioners that the default ColPivHouseholderQR choice uses on
// MatrixXd are specialized here to skip that pre-sizing: the QR object sizes
// itself from empty inside compute(), where every allocation grows an empty
// member and a throw leaves the object destructible. The arithmetic is
// unchanged (the same QR runs on the same matrix). The specializations must be
// seen before any SVD of a MatrixXd is instantiated, so core includes Eigen
// through mat.h, which includes this header.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SVD>

#if EIGEN_VERSION_AT_LEAST(3, 3, 0) && !EIGEN_VERSION_AT_LEAST(3, 4, 90)

namespace Eigen::internal {

template <>
inline void qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreRowsThanCols,
                                   true>::allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd) {
  if (svd.m_computeFullU)
    m_workspace.resize(svd.rows());
  else if (svd.m_computeThinU)
    m_workspace.resize(svd.cols());
}

template <>
inline void qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreColsThanRows,
                                   true>::allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd) {
  if (svd.m_computeFullV)
    m_workspace.resize(svd.cols());
  else if (svd.m_computeThinV)
    m_workspace.resize(svd.rows());
  m_adjoint.resize(svd.cols(), svd.rows());
}

}  // namespace Eigen::internal

#endif
