#pragma once
// Checks of a Newton solver's Jacobian against the library's: its sparse
// forward mode over its own sparsity pattern, and its dense Jacobian.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/SparseCore>

#include "solvers/newton.hpp"

using Sparse = Eigen::SparseMatrix<double>;

// The Jacobian by the library's sparse forward mode with its own colouring,
// over the library's own forward sparsity pattern: the method the plan replaces.
inline Sparse library_jacobian(AbstractNewton& solver) {
  cppad_threads::Scope const scope(solver.library_number());
  auto const n = static_cast<int>(solver.variables.size());
  CppAD::sparse_rc<std::vector<int>> identity(n, n, n);
  for (int k = 0; k < n; ++k) identity.set(k, k, k);
  CppAD::sparse_rc<std::vector<int>> pattern;
  solver.library_tape().for_jac_sparsity(identity, false, false, false, pattern);
  CppAD::sparse_rcv<std::vector<int>, Eigen::VectorXd> subset(pattern);
  CppAD::sparse_jac_work work;
  solver.library_tape().sparse_jac_for(30, solver.variables, subset, pattern, "cppad", work);
  std::vector<Eigen::Triplet<double>> entries;
  for (std::size_t k = 0; k < subset.nnz(); ++k)
    entries.emplace_back(subset.row()[k], subset.col()[k], subset.val()[k]);
  Sparse matrix(n, n);
  matrix.setFromTriplets(entries.begin(), entries.end());
  matrix.makeCompressed();
  return matrix;
}

// Values agree to rounding: the plan sums the constant and the variable part
// of an entry separately, so the last bits may differ. Non-finite values must
// be the same.
inline void expect_same_values(double planned, double reference, double scale, std::string const& where) {
  if (!std::isfinite(reference)) {
    EXPECT_TRUE(std::isnan(reference) ? std::isnan(planned) : planned == reference) << where;
    return;
  }
  EXPECT_NEAR(planned, reference, 1e-13 * scale) << where;
}

// The solver's Jacobian has the library's structure (stored zeros included)
// and its values; returns the number of stored zeros.
inline int expect_library_jacobian(AbstractNewton& solver, std::string const& what) {
  Sparse const planned = solver.compute_jacobian();
  Sparse const reference = library_jacobian(solver);
  EXPECT_EQ(planned.nonZeros(), reference.nonZeros()) << what;
  if (planned.nonZeros() != reference.nonZeros()) return 0;
  EXPECT_TRUE(
      std::equal(planned.outerIndexPtr(), planned.outerIndexPtr() + planned.cols() + 1, reference.outerIndexPtr()))
      << what;
  EXPECT_TRUE(
      std::equal(planned.innerIndexPtr(), planned.innerIndexPtr() + planned.nonZeros(), reference.innerIndexPtr()))
      << what;
  // The scale of an entry: the largest magnitude in its row and column.
  Eigen::VectorXd row_scale = Eigen::VectorXd::Ones(reference.rows());
  Eigen::VectorXd column_scale = Eigen::VectorXd::Ones(reference.cols());
  for (int j = 0; j < reference.outerSize(); ++j) {
    for (Sparse::InnerIterator it(reference, j); it; ++it) {
      if (!std::isfinite(it.value())) continue;
      row_scale[it.row()] = std::max(row_scale[it.row()], std::abs(it.value()));
      column_scale[j] = std::max(column_scale[j], std::abs(it.value()));
    }
  }
  int zeros = 0;
  for (Eigen::Index k = 0; k < reference.nonZeros(); ++k) {
    int const row = reference.innerIndexPtr()[k];
    int const column = static_cast<int>(
        std::upper_bound(reference.outerIndexPtr(), reference.outerIndexPtr() + reference.cols() + 1, k) -
        reference.outerIndexPtr() - 1);
    expect_same_values(planned.valuePtr()[k], reference.valuePtr()[k], std::max(row_scale[row], column_scale[column]),
                       what + " at (" + std::to_string(row) + ", " + std::to_string(column) + ")");
    zeros += reference.valuePtr()[k] == 0.0 ? 1 : 0;
  }
  return zeros;
}

// The solver's Jacobian against the library's dense Jacobian: the same values
// on the structure, zero everywhere else.
inline void expect_dense_jacobian(AbstractNewton& solver, std::string const& what) {
  Eigen::MatrixXd const planned = Eigen::MatrixXd(solver.compute_jacobian());
  auto const n = solver.variables.size();
  Eigen::VectorXd dense;
  {
    cppad_threads::Scope const scope(solver.library_number());
    dense = solver.library_tape().Jacobian(solver.variables);
  }
  double const scale = std::max(1.0, dense.cwiseAbs().maxCoeff());
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      expect_same_values(planned(i, j), dense[i * n + j], scale,
                         what + " at (" + std::to_string(i) + ", " + std::to_string(j) + ")");
    }
  }
}

// A right-hand side of n entries drawn uniformly from [-1, 1].
inline Eigen::VectorXd random_vector(Eigen::Index n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Eigen::VectorXd b(n);
  for (Eigen::Index k = 0; k < n; ++k) b[k] = uniform(generator);
  return b;
}

// Moves every variable by a relative amount, so that the comparison is not
// only made at the flat start or at a solution.
inline void shake(AbstractNewton& solver, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> factor(0.9, 1.1);
  std::uniform_real_distribution<double> offset(-1.0, 1.0);
  for (Eigen::Index k = 0; k < solver.variables.size(); ++k) {
    solver.variables[k] = solver.variables[k] * factor(generator) + offset(generator);
  }
}
