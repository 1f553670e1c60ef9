/*
 * Computes the componentwise backward-error test in one pass over the column-stored entries. For
 * each row it accumulates b - J x and |J| |x| + |b|, then compares the two.
 */
#include "solvers/backward_error.hpp"

#include <cmath>

bool within_backward_error(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& x,
                           Eigen::VectorXd const& b, double tolerance, Eigen::VectorXd& residual,
                           Eigen::VectorXd& size) {
  // Starting from b and |b| lets the single column pass finish both sums.
  residual = b;
  size = b.cwiseAbs();
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  double const* values = matrix.valuePtr();
  for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
    double const xj = x[j];
    double const magnitude = std::abs(xj);
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      residual[inner[p]] -= values[p] * xj;
      size[inner[p]] += std::abs(values[p]) * magnitude;
    }
  }
  bool within = true;
  // Any NaN fails the comparison and makes the result false. For example, residual 1e-15 with size
  // 1 passes at tolerance 1e-14.
  for (Eigen::Index i = 0; i < residual.size(); ++i) within &= std::abs(residual[i]) <= tolerance * size[i];
  return within;
}
