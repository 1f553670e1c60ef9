#pragma once
// Sparse LU factorisation by dense blocks of variables, for Newton Jacobians.
//
// The variables of one bus (the two parts of every conductor's potential)
// meet the same equations, so the Jacobian is a sparse matrix of small dense
// blocks. The factorisation groups the variables whose rows and columns have
// the same pattern, orders the groups by minimum degree (leaves of a radial
// network first, so that no block fills in; the groups whose entries never
// change before the others, where that costs no fill) and eliminates them
// block by block:
//
//   J = L D U,  D = diag(D_k),  L_ik = A_ik D_k^-1,  U_kj = D_k^-1 A_kj,
//   A_ij := A_ij - A_ik D_k^-1 A_kj  for i, j among the later neighbours of k,
//
// where A is the matrix as updated by the blocks eliminated before k. Each
// diagonal block D_k is inverted with partial pivoting inside the block, on
// its values in the equilibrated matrix (rows and columns scaled by powers
// of two, as for the growth below), so that a pivot is chosen by its scaled
// size and not by its units; keeping D_k^-1 makes the sweeps of a solve
// products of small dense blocks.
// A group whose diagonal block is structurally singular (the unknown
// currents of a source or a switch, whose equations do not contain them) is
// first joined with the groups of the rows its variables are matched to
// (blocks/grouping.hpp). The structure is analysed once (blocks/analysis.hpp,
// fixed), the numbers factorised many times (blocks/factors.hpp).
//
// Trust. There is no pivoting between blocks: a diagonal block can be nearly
// singular although the matrix is well-conditioned (a section behind a
// closed switch with no reference of its own, eliminated before the switch's
// currents; a bus whose own admittances nearly cancel), and then its
// multipliers are large and the factors lose accuracy. Every block measures
// its growth: the largest multiplier of its elimination in the matrix scaled
// to entries of at most 1 in every row and column,
//   max(|C_k U_kj C_j^-1|, |R_i^-1 L_ik R_k|),
// which bounds what its elimination adds to later blocks, and the
// conditioning of its scaled diagonal block, max |D~_k| max |D~_k^-1|, which
// bounds the error of its inverse that every solve applies (small multipliers
// alone do not: a block holding most of a section can be ill-conditioned with
// multipliers of 1 to 3). A factorisation whose blocks all stay within
// `trusted_growth` and `trusted_conditioning` is trusted; for one that is
// not, join_untrusted_blocks joins each offending block with the later
// neighbour of its largest multiplier (where pivoting between blocks would
// have found its pivot), so that the pivoting inside the joined block sees
// the entries that the elimination order hid: a delayed pivot, kept in the
// structure from then on. What cannot be trusted is the caller's to check
// (linear_solver.hpp).
//
// Scales. They are powers of two, so that scaling is exact, and a
// refactorisation keeps them only when none changed (a row's or column's
// largest entry crossed no power of two); otherwise it factorises fully.
// So every block it does not redo keeps factors, growth and conditioning
// measured with the very scales of the matrix being factorised.
//
// Kinds of columns, as a refactorisation sees them (the varying entries are
// those that may change between factorisations, set at analysis):
// - static columns hold no varying entry and receive updates only from static
//   columns: no refactorisation redoes them;
// - redone columns hold a varying entry, or receive an update from a redone
//   column: a refactorisation redoes them (when they, or a column they
//   receive from, were redone this time);
// - a redone column that also receives updates from static columns keeps a
//   static part: its entries that do not vary less those updates, made by a
//   full factorisation, from which a refactorisation starts.
// Invariant: when only the varying entries changed since the last complete
// factorisation, a refactorisation gives the factors of a full one bit for
// bit (the same operations in the same order); a debug build checks it.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "solvers/blocks/analysis.hpp"
#include "solvers/blocks/factors.hpp"

class BlockLU {
 public:
  // Analyses the structure of `matrix`, whose stored entries at
  // `varying_positions` (positions among its values; null: all) may change
  // between factorisations; forgets the blocks joined before.
  blocks::Refusal analyze(Eigen::SparseMatrix<double> const& matrix,
                          std::vector<std::int32_t> const* varying_positions = nullptr);
  // Factorises a matrix with the analysed structure; false when a diagonal
  // block has a zero, tiny or non-finite pivot. `varying_values`, if given:
  // the values of the varying entries in the order of their positions.
  bool factorize(Eigen::SparseMatrix<double> const& matrix, double const* varying_values = nullptr);
  // The same from the varying entries alone, redoing only the blocks that
  // they reach: only they may have changed since the last factorisation,
  // which must be complete (otherwise this factorises fully).
  bool refactorize(Eigen::SparseMatrix<double> const& matrix, double const* varying_values = nullptr);
  // Solves J x = b in place with the last complete factorisation.
  void solve(Eigen::VectorXd& b);

  // The last factorisation is complete and every block is within
  // blocks::trusted_growth and blocks::trusted_conditioning.
  bool trusted() const;
  // The blocks that the last factorisation does not trust; when it is not
  // complete, those whose pivots failed and those measured beside them.
  std::int32_t untrusted_blocks() const;
  // The largest growth of the last factorisation's blocks (infinite when it
  // failed); of a block trusted without reading its neighbours, the bound
  // that showed it within trust.
  double growth() const;
  // Joins every block that the last factorisation did not trust (up to the
  // first whose pivots failed) with the later neighbour of its largest
  // multiplier, unless that makes a block of more than 64 variables, and
  // analyses the structure again, with all the joins made so far. False,
  // changing nothing, when no such join is left or the joined structure
  // does not suit.
  bool join_untrusted_blocks(Eigen::SparseMatrix<double> const& matrix);

  bool analyzed() const { return analysis_.block_count() > 0; }
  bool complete() const { return analyzed() && factors_.complete(); }
  std::int32_t block_count() const { return analysis_.block_count(); }
  // The blocks that the last factorisation factorised.
  std::int32_t refactorized_blocks() const { return factors_.redone_blocks(); }
  // The growth and the conditioning of block k in the last factorisation
  // (for tests).
  std::pair<double, double> block_trust(std::int32_t k) const { return {factors_.growth(k), factors_.conditioning(k)}; }
  // The variables of block k, in elimination order (for tests).
  std::vector<std::int32_t> block_variables(std::int32_t k) const;
  void clear();

 private:
  blocks::Analysis analysis_;
  blocks::Factors factors_;
  bool varying_known_ = false;  // the analysis was given varying positions
  // Pairs of variables put in one block after a factorisation did not trust them.
  std::vector<std::pair<std::int32_t, std::int32_t>> joined_;
};
