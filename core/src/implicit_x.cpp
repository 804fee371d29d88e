#include "implicit_x.h"

namespace zarnet::linalg {

MatView FitX::materialize(const MatView&, std::optional<VecView>) { panic("not implemented yet"); }
std::optional<MatView> FitX::x_std_view() const { panic("not implemented yet"); }
FitX fit_x_moments(const MatView&, std::optional<RowIdx>, std::optional<VecView>, Par) { panic("not implemented yet"); }
std::optional<VectorXd> row_major_t_mul(const MatView&, VecView, Par) { panic("not implemented yet"); }
double sum_of_squares(const MatView&, Par) { panic("not implemented yet"); }
VectorXd x_t_mul(const MatView&, VecView, Par, double) { panic("not implemented yet"); }
VectorXd ImplicitXs::xs_mul(VecView) const { panic("not implemented yet"); }
VectorXd ImplicitXs::xs_t_mul(VecView, double) const { panic("not implemented yet"); }

}  // namespace zarnet::linalg
