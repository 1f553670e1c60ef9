#include "solvers/linear_solver.hpp"

void LinearSolver::analyze_pattern(Eigen::SparseMatrix<double> const& matrix) {
  blocks_suit_ = blocks_.analyze(matrix);
  klu_analyzed_ = false;
  factorized_ = false;
}

bool LinearSolver::factorize(Eigen::SparseMatrix<double> const& matrix) {
  by_blocks_ = blocks_suit_ && blocks_.factorize(matrix);
  if (!by_blocks_) {
    if (!klu_analyzed_) {
      klu_.analyze_pattern(matrix);
      klu_analyzed_ = true;
    }
    factorized_ = klu_.factorize(matrix);
    return factorized_;
  }
  factorized_ = true;
  return true;
}

bool LinearSolver::solve(Eigen::VectorXd& b) {
  if (!factorized_) return false;
  if (!by_blocks_) return klu_.solve(b);
  blocks_.solve(b);
  return true;
}
