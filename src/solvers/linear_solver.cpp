#include "solvers/linear_solver.hpp"

#include "solvers/backward_error.hpp"

namespace {

// The componentwise backward error of an accepted solution by blocks: a few
// hundred rounding units, where KLU's solutions of the same Jacobians lie
// within 1e-16 to 4e-14.
constexpr double accepted_backward_error = 1e-13;

// More untrusted blocks than this are joined only while joins halve them.
constexpr std::int32_t many_untrusted = 16;

}  // namespace

void LinearSolver::analyze(JacobianMatrix const& matrix) {
  refusal_ = blocks_.analyze(matrix.values(), matrix.varying_positions());
  blocks_structure_ = matrix.structure_revision();
  klu_analyzed_ = false;
  factorized_ = false;
  joins_ = 0;
  aside_revision_.reset();
  method_ = Method::none;
  reason_ = Reason::none;
}

LinearSolver::Outcome LinearSolver::factorize(JacobianMatrix const& matrix) {
  if (blocks_structure_ != matrix.structure_revision()) analyze(matrix);
  matrix_ = &matrix;
  factorized_ = false;
  reason_ = Reason::none;
  if (refusal_ != blocks::Refusal::none) {
    return factorize_by_klu(refusal_ == blocks::Refusal::too_much_fill ? Reason::too_much_fill
                                                                        : Reason::structurally_singular);
  }
  std::uint64_t const revision = matrix.constant_revision();
  if (aside_revision_ == revision) return factorize_by_klu(Reason::stepped_aside);
  aside_revision_.reset();
  std::int32_t untrusted_before = -1;  // in the last complete factorisation of this call
  while (true) {
    // The blocks keep what their last factorisation left only for the same
    // constant entries.
    double const* varying = matrix.varying_values();
    bool const done = blocks_.complete() && blocks_revision_ == revision
                          ? blocks_.refactorize(matrix.values(), varying)
                          : blocks_.factorize(matrix.values(), varying);
    blocks_revision_ = revision;
    if (done && blocks_.trusted()) {
      method_ = Method::blocks;
      factorized_ = true;
      return Outcome::solved;
    }
    // Joins of many blocks go on while they halve the blocks left untrusted:
    // where they do not (a trunk of laterals, each behind a closed switch),
    // each further analysis of the whole network costs more than checking
    // the solutions. A few untrusted blocks are always joined.
    std::int32_t const untrusted = done ? blocks_.untrusted_blocks() : -1;
    bool const progress = untrusted <= many_untrusted || untrusted_before < 0 || 2 * untrusted <= untrusted_before;
    untrusted_before = untrusted;
    if (progress && joins_ < joins_per_analysis_ && blocks_.join_untrusted_blocks(matrix.values())) {
      ++joins_;
      continue;
    }
    if (!done) {
      aside_revision_ = revision;
      return factorize_by_klu(Reason::untrusted_pivots);
    }
    method_ = Method::blocks_checked;
    factorized_ = true;
    return Outcome::solved;
  }
}

LinearSolver::Outcome LinearSolver::factorize_by_klu(Reason reason) {
  method_ = Method::klu;
  reason_ = reason;
  auto const& values = matrix_->values();
  if (!klu_analyzed_) {
    klu_.analyze_pattern(values);
    klu_analyzed_ = true;
  }
  factorized_ = klu_.factorize(values);
  return factorized_ ? Outcome::solved : Outcome::singular;
}

LinearSolver::Outcome LinearSolver::solve(Eigen::VectorXd& b) {
  if (!factorized_) return Outcome::failed;
  switch (method_) {
    case Method::klu:
      return klu_.solve(b) ? Outcome::solved : Outcome::failed;
    case Method::blocks:
      blocks_.solve(b);
      return Outcome::solved;
    default:
      break;
  }
  // Not trusted: the solution must show it, after one step of refinement
  // if needed, or KLU solves instead.
  auto const& matrix = matrix_->values();
  method_ = Method::blocks_checked;
  rhs_ = b;
  blocks_.solve(b);
  if (within_backward_error(matrix, b, rhs_, accepted_backward_error, residual_, size_)) return Outcome::solved;
  blocks_.solve(residual_);
  b += residual_;
  if (within_backward_error(matrix, b, rhs_, accepted_backward_error, residual_, size_)) {
    method_ = Method::blocks_refined;
    return Outcome::solved;
  }
  aside_revision_ = matrix_->constant_revision();
  if (factorize_by_klu(Reason::inaccurate_solution) != Outcome::solved) return Outcome::singular;
  b = rhs_;
  return klu_.solve(b) ? Outcome::solved : Outcome::failed;
}
