#pragma once
// The linear solver of the Newton iteration: a factorisation by dense blocks
// where the Jacobian suits it (see blocks/block_lu.hpp), KLU otherwise.
//
// Radial feeders factorise by blocks without fill, in about half the time of
// KLU's column-by-column refactorisation, and a refactorisation redoes only
// the blocks that the loads reach. KLU stays for what the blocks refuse:
// structures that no grouping makes regular, too much fill, and pivots that
// only pivoting between blocks can handle; it also decides that a matrix is
// singular, so the Newton solver's failures come where they always came.

#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

#include "solvers/blocks/block_lu.hpp"
#include "solvers/klu_solver.hpp"

class LinearSolver {
 public:
  // Analyses the structure for the factorisation by blocks; KLU's own
  // analysis is made when KLU is first needed.
  void analyze_pattern(Eigen::SparseMatrix<double> const& matrix);
  // The positions among the matrix's values of the entries that may change
  // between factorisations when only_varying is given to factorize; the
  // next analysis orders for them.
  void set_varying_entries(std::vector<std::int32_t> const& positions);
  // False when the matrix is singular. With only_varying, the entries
  // outside the varying ones are those of the last factorisation.
  bool factorize(Eigen::SparseMatrix<double> const& matrix, bool only_varying = false);
  // Solves J x = b in place with the last factorisation; false on failure.
  bool solve(Eigen::VectorXd& b);

  // Whether the last factorisation was by blocks (for tests).
  bool factorized_by_blocks() const { return by_blocks_; }

 private:
  BlockLU blocks_;
  std::vector<std::int32_t> varying_;
  bool varying_known_ = false;
  KluSolver klu_;
  bool blocks_suit_ = false;
  bool klu_analyzed_ = false;
  bool by_blocks_ = false;
  bool factorized_ = false;
};
