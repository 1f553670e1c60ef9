/*
 * Builds a row-wise index of a column-major sparse matrix, then uses it to compute b - J x in long
 * double and to test the componentwise backward error. refine calls analyze when the stored sizes
 * differ from the matrix's, and extended_residual at every step; acceptable relies on residual_
 * from the last extended_residual.
 */
#include "solvers/refinement.hpp"

void Refinement::analyze(Eigen::SparseMatrix<double> const& matrix) {
  auto const rows = static_cast<std::size_t>(matrix.rows());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  auto const entries = static_cast<std::size_t>(matrix.nonZeros());
  // Counting sort by row: counts go in row_start_[row + 1], and prefix sums turn them into starts,
  // e.g. rows 0,0,1 give counts [0,2,1] and starts [0,2,3].
  row_start_.assign(rows + 1, 0);
  for (std::size_t p = 0; p < entries; ++p) ++row_start_[static_cast<std::size_t>(inner[p]) + 1];
  for (std::size_t i = 0; i < rows; ++i) row_start_[i + 1] += row_start_[i];
  row_column_.resize(entries);
  row_entry_.resize(entries);
  // Each row's next free slot; the columns are scanned in ascending order, so every row's entries
  // end up in column order.
  std::vector<int> next(row_start_.begin(), row_start_.end() - 1);
  for (int j = 0; j < matrix.cols(); ++j) {
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      auto const at = static_cast<std::size_t>(next[static_cast<std::size_t>(inner[p])]++);
      row_column_[at] = j;
      row_entry_[at] = p;
    }
  }
}

void Refinement::extended_residual(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                                   Eigen::VectorXd const& x) {
  auto const n = b.size();
  double const* values = matrix.valuePtr();
  residual_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    long double sum = b[i];
    for (int k = row_start_[static_cast<std::size_t>(i)]; k < row_start_[static_cast<std::size_t>(i) + 1]; ++k) {
      sum -= static_cast<long double>(values[row_entry_[static_cast<std::size_t>(k)]]) *
             x[row_column_[static_cast<std::size_t>(k)]];
    }
    residual_[i] = static_cast<double>(sum);
  }
}

bool Refinement::backward_stable(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                                 Eigen::VectorXd const& x) {
  double const* values = matrix.valuePtr();
  for (Eigen::Index i = 0; i < b.size(); ++i) {
    double size = std::abs(b[i]);
    for (int k = row_start_[static_cast<std::size_t>(i)]; k < row_start_[static_cast<std::size_t>(i) + 1]; ++k) {
      size += std::abs(values[row_entry_[static_cast<std::size_t>(k)]] * x[row_column_[static_cast<std::size_t>(k)]]);
    }
    // The negated test also fails on a NaN residual or NaN size.
    if (!(std::abs(residual_[i]) <= stable * size)) return false;
  }
  return true;
}

bool Refinement::acceptable(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                            Eigen::VectorXd const& x, double applied) {
  // An infinite `applied`, from a stall at the first step, fails the first test, so only omega
  // decides.
  return applied <= accepted * x.cwiseAbs().maxCoeff() || backward_stable(matrix, b, x);
}
