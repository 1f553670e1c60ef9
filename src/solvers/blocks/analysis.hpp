#pragma once
// The fixed, symbolic part of the factorisation by blocks: which variables
// form each block, the order of elimination, where every value lies and what
// each block column receives from the others. Made once for a structure; the
// numbers live in blocks/factors.hpp.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

#include "solvers/blocks/grouping.hpp"

namespace blocks {

// Why a structure does not suit a factorisation by blocks.
enum class Refusal { none, structurally_singular, too_much_fill };

// One product subtracted while factorising a column: the block at `target`
// loses lower (rows x inner) times upper (inner x columns), both blocks of
// the earlier block `source`.
struct Update {
  Index target;
  Index lower;
  Index upper;
  Index source;
  Index rows;
  Index inner;
  Index columns;
};

// Stored entries of the matrix and where they go among the values: `length`
// entries from `position` on, to `destination` on (a block's rows in one
// column of the matrix lie together in both).
struct Entry {
  Index position;
  Index destination;
  Index length;
  bool varying;  // entries that may change between factorisations
};

struct Analysis {
  // Block k holds the variables order[block_start[k]] .. order[block_start[k + 1] - 1],
  // blocks in elimination order.
  std::vector<Index> order;
  std::vector<Index> block_start;
  // The later neighbours of each block: for slot s in neighbour_start[k] ..
  // neighbour_start[k + 1], neighbour[s] is the neighbour, lower[s] the
  // offset of A_ik (rows of i, columns of k) and upper[s] that of A_ki.
  std::vector<Index> neighbour_start;
  std::vector<Index> neighbour;
  std::vector<Index> lower;
  std::vector<Index> upper;
  // Per slot: A_ik or A_ki receives updates, so that its entries are not the
  // matrix's own.
  std::vector<char> neighbour_updated;
  // The values of column k (its diagonal block, first, then its lower and
  // upper blocks) lie in column_start[k] .. column_start[k + 1], column-major.
  std::vector<Index> column_start;
  std::vector<Index> update_start;  // per column, into updates
  std::vector<Update> updates;
  std::vector<Index> entry_start;  // per column, into entries
  std::vector<Entry> entries;
  std::vector<char> covered;  // a column whose entries fill all its values
  std::int64_t entry_count = 0;
  std::vector<char> varying_entry;  // per stored entry
  // The varying entries in the order of the varying positions (that of the
  // caller's list of their values): the position, row and column of each;
  // and the rows and the columns that hold one, each once. What a
  // refactorisation's scales visit.
  std::vector<Index> varying_position;
  std::vector<Index> varying_row;
  std::vector<Index> varying_column;
  std::vector<Index> varying_rows;
  std::vector<Index> varying_columns;
  // Runs of consecutive varying entries in one row (the plan writes a row's
  // entries together): run r holds entries varying_run_start[r] ..
  // varying_run_start[r + 1] - 1.
  std::vector<Index> varying_run_start;

  // The kinds of columns (see block_lu.hpp).
  std::vector<char> varying;   // holds a varying entry
  std::vector<char> redone;    // a refactorisation redoes it: varying, or updated by a redone column
  std::vector<Index> static_start;  // redone columns updated by other columns too keep a static part here; else -1
  Index static_size = 0;
  Index largest_block = 0;

  Index block_count() const { return block_start.empty() ? 0 : static_cast<Index>(block_start.size()) - 1; }
  Index block_size(Index k) const {
    return block_start[static_cast<std::size_t>(k) + 1] - block_start[static_cast<std::size_t>(k)];
  }
  // The offset of block (a, b) among the values: in the column of the
  // earlier of the two, which has the other among its later neighbours.
  Index block_offset(Index a, Index b) const;
};

// Analyses the structure of `matrix`: the blocks (the variables of one bus,
// joined along a perfect matching so that every diagonal block is regular,
// and the pairs of variables in `joined` put in one block), their order (the
// groups that `varying_positions` never reach first where that costs no
// fill; null: every entry varies) and the layout of the values.
Refusal analyze(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const* varying_positions,
                std::vector<std::pair<Index, Index>> const& joined, Analysis& analysis);

}  // namespace blocks
