#include "solvers/refinement.hpp"

void Refinement::extended_residual(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                                   Eigen::VectorXd const& x) {
  auto const n = b.size();
  sums_.assign(b.data(), b.data() + n);
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  double const* values = matrix.valuePtr();
  for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
    long double const xj = x[j];
    for (int p = outer[j]; p < outer[j + 1]; ++p) sums_[static_cast<std::size_t>(inner[p])] -= values[p] * xj;
  }
  correction_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) correction_[i] = static_cast<double>(sums_[static_cast<std::size_t>(i)]);
}
