#pragma once
// The linear solver of the Newton iteration: a factorisation by dense blocks
// where the Jacobian suits it (see blocks/block_lu.hpp), KLU otherwise.
//
// Radial feeders factorise by blocks without fill, in about half the time of
// KLU's column-by-column refactorisation, and a refactorisation redoes only
// the blocks that the loads reach. The blocks pivot only inside blocks, so
// every step they give must be as accurate as a dense LU's with partial
// pivoting, or they step aside:
// 1. a structure that no grouping makes regular, or that fills in too much,
//    goes to KLU for good (until the next analysis);
// 2. a factorisation that the blocks do not trust (a failed pivot, growth
//    beyond blocks::trusted_growth or a diagonal block's conditioning beyond
//    blocks::trusted_conditioning) has its offending blocks joined with the
//    neighbours of their largest multipliers (up to blocks of 64 variables)
//    and the structure analysed again, at most `default_joins` times in all,
//    and, where more than a few blocks are untrusted, only while each round
//    halves them: the joined structure then serves every later
//    factorisation. A failed pivot joins the blocks up to the first that
//    failed; the blocks that no failed block reaches are still factorised
//    and measured, and where more than a few fail or are untrusted, KLU
//    serves at once;
// 3. the solutions of a structure that needed joins, and of a factorisation
//    still not trusted after them, are refined with residuals in extended
//    precision (refinement.hpp) and must converge: joined blocks are trusted
//    for their growth and conditioning, yet the matrices that needed them
//    are those whose steps hang on variables of tiny scale (a switch's
//    currents, potentials across micro-ohm lines), which a backward-stable
//    solve gets right only to the conditioning of the whole matrix;
// 4. a failed pivot left after the joins or beside many untrusted blocks,
//    more than a few blocks left untrusted (KLU is faster than refining them
//    all), or a refinement that does not converge hands the matrix to KLU,
//    and KLU serves every factorisation after it until
//    the matrix's constant entries change (a parameter update that reaches
//    them), when the blocks are tried again. KLU's solutions of a matrix
//    whose pivot failed or whose refinement did not converge are refined
//    too.
// KLU also decides that a matrix is singular, so the Newton solver's
// failures come where they came before the blocks.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "solvers/blocks/block_lu.hpp"
#include "solvers/jacobian_matrix.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/refinement.hpp"

class LinearSolver {
 public:
  // Analyses with joined blocks that one analysis allows: each joins every
  // untrusted block with a neighbour, so a few rounds settle a network, and
  // a structure that keeps failing is not analysed again and again.
  static constexpr int default_joins = 8;

  enum class Outcome { solved, singular, failed };
  // What served the last factorisation and solve: blocks trusted as
  // analysed (solutions not refined); blocks not trusted, whose refined
  // solutions converged (checked); blocks trusted after joins (refined);
  // KLU.
  enum class Method { none, blocks, blocks_checked, blocks_refined, klu };
  // Why KLU served it.
  enum class Reason {
    none,
    structurally_singular,
    too_much_fill,
    untrusted_pivots,
    untrusted_blocks,
    inaccurate_solution,
    stepped_aside
  };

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
  // Solves by KLU's factors, refining where refine_klu_ (rhs_ then holds b).
  Outcome solve_by_klu(Eigen::VectorXd& b);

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
  // KLU's solutions are refined: it serves a matrix on which the blocks
  // failed for its values (a pivot under the floor, a refinement that did
  // not converge), whose solution hangs on its last bits. Many blocks left
  // untrusted go to KLU for speed, and its solutions are not refined.
  bool refine_klu_ = false;
  Refinement refinement_;
  // The right-hand side of a refined solve.
  Eigen::VectorXd rhs_;
};
