#include "solvers/linear_solver.hpp"

void LinearSolver::analyze_pattern(Eigen::SparseMatrix<double> const& matrix) {
  blocks_suit_ = blocks_.analyze(matrix, varying_known_ ? &varying_ : nullptr);
  klu_analyzed_ = false;
  factorized_ = false;
}

void LinearSolver::set_varying_entries(std::vector<std::int32_t> const& positions) {
  varying_ = positions;
  varying_known_ = true;
}

bool LinearSolver::factorize(Eigen::SparseMatrix<double> const& matrix, bool only_varying) {
  // The blocks keep what their last factorisation left only if it was theirs.
  by_blocks_ = blocks_suit_ && blocks_.factorize(matrix, only_varying && varying_known_ && by_blocks_);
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
