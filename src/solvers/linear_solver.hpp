#pragma once
// The linear solver of the Newton iteration: a factorisation by dense blocks
// where the Jacobian suits it (see blocks/block_lu.hpp), KLU otherwise.
//
// Radial feeders factorise by blocks without fill, in about half the time of
// KLU's column-by-column refactorisation, and a refactorisation redoes only
// the blocks that the loads reach. The blocks pivot only inside blocks, so
// every step they give must equal KLU's to rounding, or they step aside:
// 1. a structure that no grouping makes regular, or that fills in too much,
//    goes to KLU for good (until the next analysis);
// 2. a factorisation that the blocks do not trust (a failed pivot, growth
//    beyond blocks::trusted_growth or a diagonal block's conditioning beyond
//    blocks::trusted_conditioning) has its offending blocks joined with the
//    neighbours of their largest multipliers (up to blocks of 64 variables)
//    and the structure analysed again, at most `default_joins` times in all,
//    and, where more than a few blocks are untrusted, only while each round
//    halves them: the joined structure then serves every later
//    factorisation;
// 3. a factorisation still not trusted after that is checked at each solve:
//    the solution's componentwise backward error (backward_error.hpp) must
//    be within `accepted_backward_error`, after one step of iterative
//    refinement if needed; a failed pivot or a failed check hands the
//    matrix to KLU, and KLU serves every factorisation after it until the
//    matrix's constant entries change (a parameter update that reaches
//    them), when the blocks are tried again.
// KLU also decides that a matrix is singular, so the Newton solver's
// failures come where they came before the blocks.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "solvers/blocks/block_lu.hpp"
#include "solvers/jacobian_matrix.hpp"
#include "solvers/klu_solver.hpp"

class LinearSolver {
 public:
  // Analyses with joined blocks that one analysis allows: each joins every
  // untrusted block with a neighbour, so a few rounds settle a network, and
  // a structure that keeps failing is not analysed again and again.
  static constexpr int default_joins = 8;

  enum class Outcome { solved, singular, failed };
  // What served the last factorisation and solve.
  enum class Method { none, blocks, blocks_checked, blocks_refined, klu };
  // Why KLU served it.
  enum class Reason { none, structurally_singular, too_much_fill, untrusted_pivots, inaccurate_solution, stepped_aside };

  // `joins_per_analysis`: see default_joins (tests take the checked path with 0).
  explicit LinearSolver(int joins_per_analysis = default_joins) : joins_per_analysis_(joins_per_analysis) {}

  // Analyses the structure of `matrix` (with its varying entries), forgetting
  // every join and fall-back before; KLU's own analysis is made when KLU is
  // first needed.
  void analyze(JacobianMatrix const& matrix);
  // Factorises `matrix` (which must outlive the next solve); singular when
  // KLU finds it so.
  Outcome factorize(JacobianMatrix const& matrix);
  // Solves J x = b in place with the last factorisation.
  Outcome solve(Eigen::VectorXd& b);

  Method method() const { return method_; }
  Reason reason() const { return reason_; }
  // The analyses made again with joined blocks since the last analyze.
  int joins() const { return joins_; }
  BlockLU const& blocks() const { return blocks_; }

 private:
  Outcome factorize_by_klu(Reason reason);

  BlockLU blocks_;
  KluSolver klu_;
  JacobianMatrix const* matrix_ = nullptr;
  blocks::Refusal refusal_ = blocks::Refusal::structurally_singular;
  bool klu_analyzed_ = false;
  bool factorized_ = false;
  Method method_ = Method::none;
  Reason reason_ = Reason::none;
  int joins_per_analysis_;
  int joins_ = 0;
  // The structure and the constant entries that the blocks' factors are of.
  std::uint64_t blocks_structure_ = 0;
  std::uint64_t blocks_revision_ = 0;
  // KLU serves while the constant entries are those of this revision.
  std::optional<std::uint64_t> aside_revision_;
  // The right-hand side, the residual and the sizes of a checked solve.
  Eigen::VectorXd rhs_;
  Eigen::VectorXd residual_;
  Eigen::VectorXd size_;
};
