#include "solvers/blocks/block_lu.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

#include "solvers/blocks/grouping.hpp"
#include "solvers/blocks/kernels.hpp"

using blocks::Index;
using blocks::kernels_for;

namespace {

// Fill beyond this multiple of the matrix's own entries is better left to a
// general sparse factorisation.
constexpr std::int64_t largest_fill_factor = 40;

}  // namespace

void BlockLU::clear() {
  *this = BlockLU();
}

bool BlockLU::analyze(Eigen::SparseMatrix<double> const& matrix, std::vector<std::int32_t> const* varying_positions) {
  clear();
  if (matrix.cols() == 0 || matrix.rows() != matrix.cols()) return false;
  blocks::Adjacency pattern;
  std::vector<Index> eliminated;
  if (!order_blocks(matrix, varying_positions, pattern, eliminated)) return false;
  eliminate_symbolically(pattern, eliminated);
  if (!lay_out_values(matrix.nonZeros())) {
    clear();
    return false;
  }
  list_updates();
  mark_varying_columns(list_entries(matrix, varying_positions), varying_positions);
  lay_out_static_parts();
  allocate_values();
  return true;
}

bool BlockLU::order_blocks(Eigen::SparseMatrix<double> const& matrix, std::vector<std::int32_t> const* varying_positions,
                           blocks::Adjacency& pattern, std::vector<Index>& eliminated) {
  auto const n = static_cast<Index>(matrix.cols());
  blocks::Adjacency const adjacency = blocks::symmetric_pattern(matrix);
  Index n_groups = 0;
  std::vector<Index> group = blocks::group_alike_variables(adjacency, n_groups);
  if (!blocks::join_matched_variables(matrix, group, n_groups)) return false;
  blocks::Groups const groups = blocks::list_groups(group, n_groups);
  pattern = blocks::group_pattern(adjacency, group, groups);
  std::vector<char> const varying_group = blocks::groups_holding(matrix, group, n_groups, varying_positions);
  if (!blocks::order_groups(pattern, varying_group, eliminated)) return false;

  // Blocks in elimination order, the variables of each in their own order.
  block_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  order_.reserve(static_cast<std::size_t>(n));
  for (Index k = 0; k < n_groups; ++k) {
    Index const g = eliminated[static_cast<std::size_t>(k)];
    for (Index m = groups.start[static_cast<std::size_t>(g)]; m < groups.start[static_cast<std::size_t>(g) + 1]; ++m) {
      order_.push_back(groups.members[static_cast<std::size_t>(m)]);
    }
    block_start_[static_cast<std::size_t>(k) + 1] = static_cast<Index>(order_.size());
  }
  return true;
}

void BlockLU::eliminate_symbolically(blocks::Adjacency const& pattern, std::vector<Index> const& eliminated) {
  // The later neighbours of each block, its own and those its eliminated
  // children pass on (the parent of a block is its first later neighbour).
  auto const n_groups = static_cast<Index>(eliminated.size());
  std::vector<Index> position(static_cast<std::size_t>(n_groups));
  for (Index k = 0; k < n_groups; ++k) position[static_cast<std::size_t>(eliminated[static_cast<std::size_t>(k)])] = k;
  neighbour_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  std::vector<std::vector<Index>> children(static_cast<std::size_t>(n_groups));
  std::vector<Index> mark(static_cast<std::size_t>(n_groups), -1);
  std::vector<Index> found;
  for (Index k = 0; k < n_groups; ++k) {
    found.clear();
    Index const g = eliminated[static_cast<std::size_t>(k)];
    for (Index const* it = pattern.begin(g); it != pattern.end(g); ++it) {
      Index const later = position[static_cast<std::size_t>(*it)];
      if (later > k && mark[static_cast<std::size_t>(later)] != k) {
        mark[static_cast<std::size_t>(later)] = k;
        found.push_back(later);
      }
    }
    for (Index const child : children[static_cast<std::size_t>(k)]) {
      for (Index s = neighbour_start_[static_cast<std::size_t>(child)]; s < neighbour_start_[static_cast<std::size_t>(child) + 1]; ++s) {
        Index const later = neighbour_[static_cast<std::size_t>(s)];
        if (later > k && mark[static_cast<std::size_t>(later)] != k) {
          mark[static_cast<std::size_t>(later)] = k;
          found.push_back(later);
        }
      }
    }
    std::vector<Index>().swap(children[static_cast<std::size_t>(k)]);
    std::sort(found.begin(), found.end());
    neighbour_.insert(neighbour_.end(), found.begin(), found.end());
    neighbour_start_[static_cast<std::size_t>(k) + 1] = static_cast<Index>(neighbour_.size());
    if (!found.empty()) children[static_cast<std::size_t>(found.front())].push_back(k);
  }
}

bool BlockLU::lay_out_values(std::int64_t entry_count) {
  // Column by column: each block's diagonal, then its lower and upper blocks
  // with every later neighbour.
  auto const n_blocks = block_count();
  column_start_.assign(static_cast<std::size_t>(n_blocks) + 1, 0);
  lower_.resize(neighbour_.size());
  upper_.resize(neighbour_.size());
  std::int64_t offset = 0;
  for (Index k = 0; k < n_blocks; ++k) {
    std::int64_t const b = block_size(k);
    column_start_[static_cast<std::size_t>(k)] = static_cast<Index>(offset);
    offset += b * b;
    for (Index s = neighbour_start_[static_cast<std::size_t>(k)]; s < neighbour_start_[static_cast<std::size_t>(k) + 1]; ++s) {
      std::int64_t const other = block_size(neighbour_[static_cast<std::size_t>(s)]);
      lower_[static_cast<std::size_t>(s)] = static_cast<Index>(offset);
      offset += other * b;
      upper_[static_cast<std::size_t>(s)] = static_cast<Index>(offset);
      offset += b * other;
    }
    if (offset > std::numeric_limits<Index>::max() || offset > largest_fill_factor * std::max<std::int64_t>(entry_count, 1)) {
      return false;
    }
  }
  column_start_[static_cast<std::size_t>(n_blocks)] = static_cast<Index>(offset);
  return true;
}

Index BlockLU::block_offset(Index a, Index b) const {
  if (a == b) return column_start_[static_cast<std::size_t>(a)];
  Index const k = std::min(a, b);
  Index const* first = neighbour_.data() + neighbour_start_[static_cast<std::size_t>(k)];
  Index const* last = neighbour_.data() + neighbour_start_[static_cast<std::size_t>(k) + 1];
  auto const slot = static_cast<std::size_t>(std::lower_bound(first, last, std::max(a, b)) - neighbour_.data());
  return a < b ? upper_[slot] : lower_[slot];
}

void BlockLU::list_updates() {
  // Listed by the column they land in (left-looking): eliminating c
  // subtracts A_ac U_cb from block (a, b) for every pair of its later
  // neighbours a, b.
  auto const n_groups = block_count();
  std::vector<Index> count(static_cast<std::size_t>(n_groups) + 1, 0);
  for (Index c = 0; c < n_groups; ++c) {
    for (Index s = neighbour_start_[static_cast<std::size_t>(c)]; s < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++s) {
      for (Index t = neighbour_start_[static_cast<std::size_t>(c)]; t < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++t) {
        Index const column = std::min(neighbour_[static_cast<std::size_t>(s)], neighbour_[static_cast<std::size_t>(t)]);
        ++count[static_cast<std::size_t>(column) + 1];
      }
    }
  }
  std::partial_sum(count.begin(), count.end(), count.begin());
  update_start_ = count;
  updates_.resize(static_cast<std::size_t>(count.back()));
  std::vector<Index> next(count.begin(), count.end() - 1);
  for (Index c = 0; c < n_groups; ++c) {
    Index const inner = block_size(c);
    for (Index s = neighbour_start_[static_cast<std::size_t>(c)]; s < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++s) {
      for (Index t = neighbour_start_[static_cast<std::size_t>(c)]; t < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++t) {
        Index const a = neighbour_[static_cast<std::size_t>(s)];
        Index const b = neighbour_[static_cast<std::size_t>(t)];
        Index const column = std::min(a, b);
        updates_[static_cast<std::size_t>(next[static_cast<std::size_t>(column)]++)] = {
            block_offset(a, b), lower_[static_cast<std::size_t>(s)], upper_[static_cast<std::size_t>(t)], c,
            block_size(a), inner, block_size(b)};
      }
    }
  }
}

std::vector<Index> BlockLU::list_entries(Eigen::SparseMatrix<double> const& matrix,
                                         std::vector<std::int32_t> const* varying_positions) {
  // Listed by column.
  auto const n = static_cast<Index>(matrix.cols());
  auto const n_groups = block_count();
  std::vector<Index> block_of(static_cast<std::size_t>(n));
  std::vector<Index> local(static_cast<std::size_t>(n));  // a variable's place in its block
  for (Index k = 0; k < n_groups; ++k) {
    for (Index p = block_start_[static_cast<std::size_t>(k)]; p < block_start_[static_cast<std::size_t>(k) + 1]; ++p) {
      block_of[static_cast<std::size_t>(order_[static_cast<std::size_t>(p)])] = k;
      local[static_cast<std::size_t>(order_[static_cast<std::size_t>(p)])] = p - block_start_[static_cast<std::size_t>(k)];
    }
  }
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  std::vector<Index> owner(static_cast<std::size_t>(matrix.nonZeros()));  // the column of every entry
  entry_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  for (Index j = 0; j < n; ++j) {
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      Index const column = std::min(block_of[static_cast<std::size_t>(inner[p])], block_of[static_cast<std::size_t>(j)]);
      owner[static_cast<std::size_t>(p)] = column;
      ++entry_start_[static_cast<std::size_t>(column) + 1];
    }
  }
  std::partial_sum(entry_start_.begin(), entry_start_.end(), entry_start_.begin());
  entries_.resize(static_cast<std::size_t>(matrix.nonZeros()));
  {
    std::vector<Index> next(entry_start_.begin(), entry_start_.end() - 1);
    for (Index j = 0; j < n; ++j) {
      Index const column_block = block_of[static_cast<std::size_t>(j)];
      Index const column = local[static_cast<std::size_t>(j)];
      for (int p = outer[j]; p < outer[j + 1]; ++p) {
        Index const row_block = block_of[static_cast<std::size_t>(inner[p])];
        Index const row = local[static_cast<std::size_t>(inner[p])];
        Index const destination = block_offset(row_block, column_block) + column * block_size(row_block) + row;
        entries_[static_cast<std::size_t>(next[static_cast<std::size_t>(owner[static_cast<std::size_t>(p)])]++)] = {
            p, destination, 1, varying_positions == nullptr};
      }
    }
  }
  // Entries that follow each other in the matrix and among the values become
  // one run, column by column.
  entry_count_ = matrix.nonZeros();
  if (varying_positions != nullptr) {
    std::vector<char> varying(static_cast<std::size_t>(entry_count_), 0);
    for (std::int32_t const p : *varying_positions) varying[static_cast<std::size_t>(p)] = 1;
    for (Entry& entry : entries_) entry.varying = varying[static_cast<std::size_t>(entry.position)];
  }
  covered_.assign(static_cast<std::size_t>(n_groups), 0);
  std::size_t kept = 0;
  for (Index k = 0; k < n_groups; ++k) {
    auto const first = static_cast<std::size_t>(entry_start_[static_cast<std::size_t>(k)]);
    auto const last = static_cast<std::size_t>(entry_start_[static_cast<std::size_t>(k) + 1]);
    entry_start_[static_cast<std::size_t>(k)] = static_cast<Index>(kept);
    for (std::size_t e = first; e < last; ++e) {
      Entry const entry = entries_[e];
      if (kept > static_cast<std::size_t>(entry_start_[static_cast<std::size_t>(k)])) {
        Entry& run = entries_[kept - 1];
        if (entry.position == run.position + run.length && entry.destination == run.destination + run.length &&
            entry.varying == run.varying) {
          ++run.length;
          continue;
        }
      }
      entries_[kept++] = entry;
    }
    covered_[static_cast<std::size_t>(k)] =
        static_cast<Index>(last - first) == column_start_[static_cast<std::size_t>(k) + 1] - column_start_[static_cast<std::size_t>(k)];
  }
  entry_start_[static_cast<std::size_t>(n_groups)] = static_cast<Index>(kept);
  entries_.resize(kept);
  entries_.shrink_to_fit();
  return owner;
}

void BlockLU::mark_varying_columns(std::vector<Index> const& column_of_entry,
                                   std::vector<std::int32_t> const* varying_positions) {
  varying_.assign(static_cast<std::size_t>(block_count()), varying_positions == nullptr);
  if (varying_positions != nullptr) {
    for (std::int32_t const p : *varying_positions) varying_[static_cast<std::size_t>(column_of_entry[static_cast<std::size_t>(p)])] = 1;
  }
}

void BlockLU::lay_out_static_parts() {
  auto const n_blocks = block_count();
  // The columns that a refactorisation may redo: those with varying entries
  // and those that receive updates from such columns.
  std::vector<char> can_vary(varying_.begin(), varying_.end());
  for (Index k = 0; k < n_blocks; ++k) {
    for (Index u = update_start_[static_cast<std::size_t>(k)]; u < update_start_[static_cast<std::size_t>(k) + 1]; ++u) {
      can_vary[static_cast<std::size_t>(k)] |= can_vary[static_cast<std::size_t>(updates_[static_cast<std::size_t>(u)].source)];
    }
  }
  static_start_.assign(static_cast<std::size_t>(n_blocks), -1);
  std::int64_t size = 0;
  for (Index k = 0; k < n_blocks; ++k) {
    if (!can_vary[static_cast<std::size_t>(k)]) continue;
    bool static_update = false;
    for (Index u = update_start_[static_cast<std::size_t>(k)]; u < update_start_[static_cast<std::size_t>(k) + 1]; ++u) {
      static_update = static_update || !can_vary[static_cast<std::size_t>(updates_[static_cast<std::size_t>(u)].source)];
    }
    if (!static_update) continue;
    static_start_[static_cast<std::size_t>(k)] = static_cast<Index>(size);
    size += column_start_[static_cast<std::size_t>(k) + 1] - column_start_[static_cast<std::size_t>(k)];
  }
  static_values_.assign(static_cast<std::size_t>(size), 0.0);
  // Static columns are those no refactorisation redoes.
  static_column_.assign(can_vary.size(), 0);
  for (std::size_t k = 0; k < can_vary.size(); ++k) static_column_[k] = !can_vary[k];
}

void BlockLU::allocate_values() {
  auto const n_groups = block_count();
  dirty_.assign(static_cast<std::size_t>(n_groups), 1);
  values_.assign(static_cast<std::size_t>(column_start_.back()), 0.0);
  std::size_t largest = 0;
  for (Index k = 0; k < n_groups; ++k) largest = std::max(largest, static_cast<std::size_t>(block_size(k)));
  scratch_.assign(largest * largest, 0.0);
  swaps_.assign(largest, 0);
  work_.assign(order_.size(), 0.0);
  complete_ = false;
}

bool BlockLU::factorize(Eigen::SparseMatrix<double> const& matrix, bool only_varying) {
  if (!analyzed() || matrix.nonZeros() != entry_count_) return false;
  bool const all = !only_varying || !complete_;
  complete_ = false;
  refactorized_ = 0;
  double const* given = matrix.valuePtr();
  auto const n_blocks = static_cast<Index>(block_start_.size() - 1);
  for (Index k = 0; k < n_blocks; ++k) {
    // A column is redone when its entries may have changed or a column it
    // receives updates from was redone; otherwise it holds what the last
    // factorisation left, which is what it would compute again.
    Update const* first_update = updates_.data() + update_start_[static_cast<std::size_t>(k)];
    Update const* last_update = updates_.data() + update_start_[static_cast<std::size_t>(k) + 1];
    bool dirty = all || varying_[static_cast<std::size_t>(k)];
    for (Update const* u = first_update; u != last_update && !dirty; ++u) dirty = dirty_[static_cast<std::size_t>(u->source)];
    dirty_[static_cast<std::size_t>(k)] = dirty;
    if (!dirty) continue;
    ++refactorized_;

    if (!factorize_column(k, given, all)) return false;
  }
  complete_ = true;
  return true;
}

bool BlockLU::factorize_column(Index k, double const* given, bool all) {
  double* values = values_.data();
  double* column = values + column_start_[static_cast<std::size_t>(k)];
  double* column_end = values + column_start_[static_cast<std::size_t>(k) + 1];
  Entry const* first_entry = entries_.data() + entry_start_[static_cast<std::size_t>(k)];
  Entry const* last_entry = entries_.data() + entry_start_[static_cast<std::size_t>(k) + 1];
  Update const* first_update = updates_.data() + update_start_[static_cast<std::size_t>(k)];
  Update const* last_update = updates_.data() + update_start_[static_cast<std::size_t>(k) + 1];
  auto const subtract = [&](Update const& u) {
    kernels_for(u.rows, u.inner, u.columns)
        .subtract_product(values + u.target, values + u.lower, values + u.upper, u.rows, u.inner, u.columns);
  };
  Index const kept = static_start_[static_cast<std::size_t>(k)];
  if (kept >= 0) {
    // The static part, made again only by a full factorisation: the
    // constant entries less the updates of the columns no refactorisation
    // redoes; then the varying entries and the other updates.
    double* static_part = static_values_.data() + kept;
    if (all) {
      std::fill(column, column_end, 0.0);
      for (Entry const* run = first_entry; run != last_entry; ++run) {
        if (!run->varying) std::copy(given + run->position, given + run->position + run->length, values + run->destination);
      }
      for (Update const* u = first_update; u != last_update; ++u) {
        if (static_column_[static_cast<std::size_t>(u->source)]) subtract(*u);
      }
      std::copy(column, column_end, static_part);
    } else {
      std::copy(static_part, static_part + (column_end - column), column);
    }
    for (Entry const* run = first_entry; run != last_entry; ++run) {
      if (!run->varying) continue;
      for (Index e = 0; e < run->length; ++e) values[run->destination + e] += given[run->position + e];
    }
    for (Update const* u = first_update; u != last_update; ++u) {
      if (!static_column_[static_cast<std::size_t>(u->source)]) subtract(*u);
    }
  } else {
    // Values that no entry sets start at 0 (fill, and the zeros of sparse blocks).
    if (!covered_[static_cast<std::size_t>(k)]) std::fill(column, column_end, 0.0);
    for (Entry const* run = first_entry; run != last_entry; ++run) {
      std::copy(given + run->position, given + run->position + run->length, values + run->destination);
    }
    // A_ab -= A_ac U_cb from every block c eliminated before.
    for (Update const* u = first_update; u != last_update; ++u) subtract(*u);
  }
  Index const b = block_start_[static_cast<std::size_t>(k) + 1] - block_start_[static_cast<std::size_t>(k)];
  if (!kernels_for(b).invert(column, b, swaps_.data())) return false;
  // U_kj = D_k^-1 A_kj.
  for (Index s = neighbour_start_[static_cast<std::size_t>(k)]; s < neighbour_start_[static_cast<std::size_t>(k) + 1]; ++s) {
    Index const j = neighbour_[static_cast<std::size_t>(s)];
    Index const width = block_start_[static_cast<std::size_t>(j) + 1] - block_start_[static_cast<std::size_t>(j)];
    kernels_for(b, b, width).apply_inverse(column, values + upper_[static_cast<std::size_t>(s)], b, width,
                                           scratch_.data());
  }
  return true;
}

void BlockLU::solve(Eigen::VectorXd& b) {
  auto const n = static_cast<Index>(order_.size());
  double* x = work_.data();
  for (Index p = 0; p < n; ++p) x[p] = b[order_[static_cast<std::size_t>(p)]];
  double const* values = values_.data();
  auto const n_blocks = static_cast<Index>(block_start_.size() - 1);
  // L D: each block solved by its diagonal, then pushed into its later neighbours.
  for (Index k = 0; k < n_blocks; ++k) {
    Index const start = block_start_[static_cast<std::size_t>(k)];
    Index const size = block_start_[static_cast<std::size_t>(k) + 1] - start;
    kernels_for(size).apply_inverse_vector(values + column_start_[static_cast<std::size_t>(k)], x + start, size,
                                           scratch_.data());
    for (Index s = neighbour_start_[static_cast<std::size_t>(k)]; s < neighbour_start_[static_cast<std::size_t>(k) + 1]; ++s) {
      Index const i = neighbour_[static_cast<std::size_t>(s)];
      Index const i_start = block_start_[static_cast<std::size_t>(i)];
      Index const rows = block_start_[static_cast<std::size_t>(i) + 1] - i_start;
      kernels_for(rows, size, size)
          .subtract_product_vector(x + i_start, values + lower_[static_cast<std::size_t>(s)], x + start, rows, size);
    }
  }
  // U, last block first.
  for (Index k = n_blocks; k-- > 0;) {
    Index const start = block_start_[static_cast<std::size_t>(k)];
    Index const size = block_start_[static_cast<std::size_t>(k) + 1] - start;
    for (Index s = neighbour_start_[static_cast<std::size_t>(k)]; s < neighbour_start_[static_cast<std::size_t>(k) + 1]; ++s) {
      Index const j = neighbour_[static_cast<std::size_t>(s)];
      Index const j_start = block_start_[static_cast<std::size_t>(j)];
      Index const columns = block_start_[static_cast<std::size_t>(j) + 1] - j_start;
      kernels_for(size, columns, columns)
          .subtract_product_vector(x + start, values + upper_[static_cast<std::size_t>(s)], x + j_start, size, columns);
    }
  }
  for (Index p = 0; p < n; ++p) b[order_[static_cast<std::size_t>(p)]] = x[p];
}
