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
// diagonal block D_k is inverted with partial pivoting inside the block;
// there is no pivoting between blocks. Keeping D_k^-1 makes the sweeps of a
// solve products of small dense blocks. A group whose diagonal block is
// structurally singular (the unknown currents of a source or a switch, whose
// equations do not contain them) is first joined with the groups of the rows
// its variables are matched to (see blocks/grouping.hpp).
//
// The work per block column is a few dense products of the block sizes, with
// no index arithmetic per entry. A matrix that does not suit (a structurally
// singular one, too much fill, a pivot that is zero or tiny against its
// block) is refused, and the caller factorises it otherwise.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace blocks {
struct Adjacency;
}

class BlockLU {
 public:
  // Groups, orders and lays out the blocks of the matrix's structure, the
  // groups that `varying_positions` (the stored entries, as positions among
  // the matrix's values, that may differ between factorisations when
  // only_varying is given below; null: all of them) never reach ordered
  // first where that costs no fill. False when the structure does not suit a
  // factorisation by blocks.
  bool analyze(Eigen::SparseMatrix<double> const& matrix, std::vector<std::int32_t> const* varying_positions = nullptr);
  // Numeric factorisation of a matrix with the analysed structure. With
  // only_varying, the entries outside the varying ones are taken to be those
  // of the last factorisation, and only the blocks that they reach are
  // factorised again (the result is the same as a full factorisation). False
  // when a diagonal block has a zero, tiny or non-finite pivot.
  bool factorize(Eigen::SparseMatrix<double> const& matrix, bool only_varying = false);
  // Solves J x = b in place with the last factorisation.
  void solve(Eigen::VectorXd& b);

  bool analyzed() const { return !block_start_.empty(); }
  std::int32_t block_count() const { return analyzed() ? static_cast<std::int32_t>(block_start_.size()) - 1 : 0; }
  // The blocks that the last factorisation factorised again.
  std::int32_t refactorized_blocks() const { return refactorized_; }
  void clear();

 private:
  // One product subtracted while factorising a column: the block at `target`
  // loses lower (rows x inner) times upper (inner x columns), both blocks of
  // the earlier block `source`.
  struct Update {
    std::int32_t target;
    std::int32_t lower;
    std::int32_t upper;
    std::int32_t source;
    std::int32_t rows;
    std::int32_t inner;
    std::int32_t columns;
  };
  // Stored entries of the matrix and where they go among the values: `length`
  // entries from `position` on, to `destination` on (a block's rows in one
  // column of the matrix lie together in both).
  struct Entry {
    std::int32_t position;
    std::int32_t destination;
    std::int32_t length;
    bool varying;  // entries that may change between factorisations
  };

  // The steps of analyze, in this order. Groups the variables into blocks
  // and orders them (order_, block_start_); `pattern` receives the groups'
  // pattern and `eliminated` the group of every block. False when the
  // structure does not suit.
  bool order_blocks(Eigen::SparseMatrix<double> const& matrix, std::vector<std::int32_t> const* varying_positions,
                    blocks::Adjacency& pattern, std::vector<std::int32_t>& eliminated);
  // The later neighbours of every block (neighbour_start_, neighbour_).
  void eliminate_symbolically(blocks::Adjacency const& pattern, std::vector<std::int32_t> const& eliminated);
  // Where the values of every block go (column_start_, lower_, upper_).
  // False when they would fill in too much for a matrix of `entry_count`
  // stored entries.
  bool lay_out_values(std::int64_t entry_count);
  // What the elimination of each block subtracts from later columns (update_start_, updates_).
  void list_updates();
  // Where every stored entry goes (entry_start_, entries_); returns the
  // column of every entry.
  std::vector<std::int32_t> list_entries(Eigen::SparseMatrix<double> const& matrix,
                                         std::vector<std::int32_t> const* varying_positions);
  // The columns that keep a static part (static_start_, static_values_).
  void lay_out_static_parts();
  // Factorises column k (its values start from what its entries and the
  // earlier columns give); false on a pivot that fails.
  bool factorize_column(std::int32_t k, double const* given, bool all);
  // The columns holding a varying entry (varying_).
  void mark_varying_columns(std::vector<std::int32_t> const& column_of_entry,
                            std::vector<std::int32_t> const* varying_positions);
  // The values and the work space of a factorisation and a solve.
  void allocate_values();

  std::int32_t block_size(std::int32_t k) const {
    return block_start_[static_cast<std::size_t>(k) + 1] - block_start_[static_cast<std::size_t>(k)];
  }
  // The offset of block (a, b) among the values: in the column of the
  // earlier of the two, which has the other among its later neighbours.
  std::int32_t block_offset(std::int32_t a, std::int32_t b) const;

  // Block k holds the variables order_[block_start_[k]] .. order_[block_start_[k + 1] - 1],
  // blocks in elimination order.
  std::vector<std::int32_t> order_;
  std::vector<std::int32_t> block_start_;
  // The later neighbours of each block: for slot s in neighbour_start_[k] ..
  // neighbour_start_[k + 1], neighbour_[s] is the neighbour, lower_[s] the
  // offset of A_ik (rows of i, columns of k) and upper_[s] that of A_ki.
  std::vector<std::int32_t> neighbour_start_;
  std::vector<std::int32_t> neighbour_;
  std::vector<std::int32_t> lower_;
  std::vector<std::int32_t> upper_;
  // The values of column k (its diagonal block, first, then its lower and
  // upper blocks) lie in column_start_[k] .. column_start_[k + 1], column-major.
  std::vector<std::int32_t> column_start_;
  std::vector<std::int32_t> update_start_;  // per column, into updates_
  std::vector<Update> updates_;
  std::vector<std::int32_t> entry_start_;  // per column, into entries_
  std::vector<Entry> entries_;
  std::vector<char> covered_;  // a column whose entries fill all its values
  std::int64_t entry_count_ = 0;
  // A column that varying entries reach but that also receives updates from
  // columns they never reach keeps, from the last full factorisation, its
  // constant entries minus those updates ("its static part", at
  // static_start_[k] in static_values_; -1 for other columns), so that a
  // refactorisation starts from it.
  std::vector<std::int32_t> static_start_;
  std::vector<double> static_values_;
  std::vector<char> static_column_;  // a column no refactorisation redoes
  std::vector<char> varying_;        // a column holding a varying entry
  std::vector<char> dirty_;          // a column factorised again by the last factorisation
  bool complete_ = false;            // the last factorisation ended well
  std::int32_t refactorized_ = 0;
  std::vector<double> values_;
  std::vector<double> scratch_;      // one block's product
  std::vector<std::int32_t> swaps_;  // row swaps of one block's inversion
  std::vector<double> work_;         // the permuted right-hand side
};
