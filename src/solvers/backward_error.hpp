#pragma once
// The componentwise backward error of a solution x of J x = b (Oettli and
// Prager):
//
//   omega = max_i |b - J x|_i / (|J| |x| + |b|)_i,
//
// the smallest relative change of each entry of J and b for which x is the
// exact solution. A backward-stable factorisation gives omega of a few
// rounding units whatever the conditioning; a solution whose omega is larger
// was computed from factors that lost accuracy. It costs one pass over the
// matrix's entries.

#include <Eigen/Core>
#include <Eigen/SparseCore>

// Whether omega <= tolerance (NaN is not); `residual` receives b - J x and
// `size` |J| |x| + |b|.
bool within_backward_error(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& x,
                           Eigen::VectorXd const& b, double tolerance, Eigen::VectorXd& residual,
                           Eigen::VectorXd& size);
