#include "solvers/linear_solver.hpp"

namespace {

// Refinement steps of a solution by blocks: an accurate factorisation
// converges in one or two.
constexpr int block_refinements = 3;
// Of a solution by KLU, the last resort, which keeps its best.
constexpr int klu_refinements = 4;

// More untrusted blocks than this are joined only while joins halve them.
constexpr std::int32_t many_untrusted = 16;

}  // namespace

void LinearSolver::analyze(JacobianMatrix const& matrix) {
  refusal_ = blocks_.analyze(matrix.values(), matrix.varying_positions());
  refinement_.forget_structure();
  blocks_structure_ = matrix.structure_revision();
  klu_analyzed_ = false;
  factorized_ = false;
  joins_ = 0;
  aside_revision_.reset();
  refine_klu_ = false;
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
  refine_klu_ = false;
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
      method_ = joins_ == 0 ? Method::blocks : Method::blocks_refined;
      factorized_ = true;
      return Outcome::solved;
    }
    // Joins of many blocks go on while they halve the blocks left untrusted:
    // where they do not (a trunk of laterals, each behind a closed switch),
    // each further analysis of the whole network costs more than KLU. A few
    // untrusted blocks are always joined.
    std::int32_t const untrusted = blocks_.untrusted_blocks();
    if (!done && untrusted > many_untrusted) {
      // A failed pivot among many untrusted blocks (a trunk of laterals, each
      // behind a closed switch, fails in every lateral): joins, which meet
      // the blocks up to the first failure, would spend every analysis
      // allowed and leave them to KLU all the same.
      aside_revision_ = revision;
      refine_klu_ = true;
      return factorize_by_klu(Reason::untrusted_pivots);
    }
    bool const progress = !done || untrusted <= many_untrusted || untrusted_before < 0 ||
                          2 * untrusted <= untrusted_before;
    untrusted_before = done ? untrusted : -1;
    if (progress && joins_ < joins_per_analysis_ && blocks_.join_untrusted_blocks(matrix.values())) {
      ++joins_;
      continue;
    }
    if (!done || untrusted > many_untrusted) {
      // Many blocks left untrusted are joined blocks of up to 64 variables,
      // whose every solve would need refining: KLU is faster.
      aside_revision_ = revision;
      refine_klu_ = !done;
      return factorize_by_klu(done ? Reason::untrusted_blocks : Reason::untrusted_pivots);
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
  if (method_ == Method::blocks) {
    blocks_.solve(b);
    return Outcome::solved;
  }
  if (method_ == Method::klu) {
    if (refine_klu_) rhs_ = b;
    return solve_by_klu(b);
  }
  rhs_ = b;
  // Joined or not trusted: the solution is refined, and must converge, or
  // KLU solves instead.
  blocks_.solve(b);
  auto const by_blocks = [this](Eigen::VectorXd& r) {
    blocks_.solve(r);
    return true;
  };
  if (refinement_.refine(matrix_->values(), rhs_, b, by_blocks, block_refinements)) return Outcome::solved;
  aside_revision_ = matrix_->constant_revision();
  refine_klu_ = true;
  if (factorize_by_klu(Reason::inaccurate_solution) != Outcome::solved) return Outcome::singular;
  b = rhs_;
  return solve_by_klu(b);
}

LinearSolver::Outcome LinearSolver::solve_by_klu(Eigen::VectorXd& b) {
  if (!klu_.solve(b)) return Outcome::failed;
  if (refine_klu_) {
    auto const by_klu = [this](Eigen::VectorXd& r) { return klu_.solve(r); };
    refinement_.refine(matrix_->values(), rhs_, b, by_klu, klu_refinements);
  }
  return Outcome::solved;
}
