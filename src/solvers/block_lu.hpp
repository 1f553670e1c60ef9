#pragma once
// Sparse LU factorisation by dense blocks of variables, for Newton Jacobians.
//
// The variables of one bus (the two parts of every conductor's potential)
// meet the same equations, so the Jacobian is a sparse matrix of small dense
// blocks. The factorisation groups the variables whose rows and columns have
// the same pattern, orders the groups by minimum degree (leaves of a radial
// network first, so that no block fills in) and eliminates them block by
// block:
//
//   J = L D U,  D = diag(D_k),  L_ik = A_ik D_k^-1,  U_kj = D_k^-1 A_kj,
//   A_ij := A_ij - A_ik D_k^-1 A_kj  for i, j among the later neighbours of k,
//
// where A is the matrix as updated by the blocks eliminated before k. Each
// diagonal block D_k is factorised with partial pivoting inside the block;
// there is no pivoting between blocks; its inverse is kept, so that the
// sweeps of a solve are products of small dense blocks. A group whose diagonal block is
// structurally singular (the unknown currents of a source or a switch, whose
// equations do not contain them) is merged with a neighbouring group first.
//
// The work per block column is a few dense products of the block sizes, with
// no index arithmetic per entry. A matrix that does not suit (a structure no
// merging makes regular, a pivot that is zero or tiny against its block) is
// refused, and the caller factorises it otherwise.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

class BlockLU {
 public:
  // Groups, orders and lays out the blocks of the matrix's structure. False
  // when the structure does not suit a factorisation by blocks.
  bool analyze(Eigen::SparseMatrix<double> const& matrix);
  // Numeric factorisation of a matrix with the analysed structure. False when
  // a diagonal block has a zero, tiny or non-finite pivot.
  bool factorize(Eigen::SparseMatrix<double> const& matrix);
  // Solves J x = b in place with the last factorisation.
  void solve(Eigen::VectorXd& b);

  bool analyzed() const { return !block_start_.empty(); }
  void clear();

 private:
  // Block k holds the variables order_[block_start_[k]] .. order_[block_start_[k + 1] - 1],
  // in elimination order.
  std::vector<std::int32_t> order_;
  std::vector<std::int32_t> block_start_;
  // Every block's diagonal, and the blocks of its later neighbours: for
  // neighbour slot s of block k (s in neighbour_start_[k] .. neighbour_start_[k + 1]),
  // neighbour_[s] is the neighbour block, lower_[s] the offset of A_ik
  // (rows of i, columns of k) and upper_[s] that of A_ki, all column-major in values_.
  std::vector<std::int64_t> diagonal_;
  std::vector<std::int32_t> neighbour_start_;
  std::vector<std::int32_t> neighbour_;
  std::vector<std::int64_t> lower_;
  std::vector<std::int64_t> upper_;
  // For each pair (a, b) of later neighbours of block k, in row-major order
  // over the block's neighbour slots: the offset of block (a, b), which the
  // elimination of k updates.
  std::vector<std::int32_t> update_start_;
  std::vector<std::int64_t> update_;
  // The offset of every stored entry of the matrix in values_.
  std::vector<std::int64_t> scatter_;
  std::vector<double> values_;
  std::vector<double> scratch_;       // one block's product
  std::vector<std::int32_t> swaps_;   // row swaps of one block's inversion
  std::vector<double> work_;          // the permuted right-hand side
  std::int64_t nonzeros_ = 0;
};
