#pragma once
// Sparse LU factorisation of the Newton Jacobian by SuiteSparse's KLU.
//
// Chosen by measurement on feeder Jacobians of 8,000 to 240,000 variables:
// KLU's block-triangular ordering with AMD factorises them two to three times
// faster than Eigen's SparseLU with COLAMD, and a refactorisation that reuses
// the pivot order of the last full factorisation halves that again. KLU also
// reports a structurally singular matrix instead of looping on it.

#include <Eigen/SparseCore>

class KluSolver {
 public:
  KluSolver();
  KluSolver(KluSolver const&) = delete;
  KluSolver& operator=(KluSolver const&) = delete;
  ~KluSolver();

  // Ordering and symbolic analysis of the matrix's structure; forgets any
  // earlier factorisation.
  void analyze_pattern(Eigen::SparseMatrix<double> const& matrix);
  // Numeric factorisation of a matrix with the analysed structure. Returns
  // false when the matrix is singular (or nothing was analysed).
  bool factorize(Eigen::SparseMatrix<double> const& matrix);
  // Solves J x = b in place with the last factorisation; false on failure.
  bool solve(Eigen::VectorXd& b);

 private:
  void free_numeric();
  void free_symbolic();
  bool full_factorization(Eigen::SparseMatrix<double> const& matrix);

  struct State;
  State* state_;
};
