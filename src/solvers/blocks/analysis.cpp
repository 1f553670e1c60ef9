#include "solvers/blocks/analysis.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

namespace blocks {

namespace {

// Fill beyond this multiple of the matrix's own entries is better left to a
// general sparse factorisation.
constexpr std::int64_t largest_fill_factor = 40;

std::size_t at(Index k) { return static_cast<std::size_t>(k); }

// Groups the variables into blocks and orders them (order, block_start);
// `pattern` receives the groups' pattern and `eliminated` the group of every
// block.
Refusal order_blocks(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const* varying_positions,
                     std::vector<std::pair<Index, Index>> const& joined, Analysis& a, Adjacency& pattern,
                     std::vector<Index>& eliminated) {
  auto const n = static_cast<Index>(matrix.cols());
  Adjacency const adjacency = symmetric_pattern(matrix);
  Index n_groups = 0;
  std::vector<Index> group = group_alike_variables(adjacency, n_groups);
  if (!join_matched_variables(matrix, group, n_groups)) return Refusal::structurally_singular;
  join_variables(joined, group, n_groups);
  Groups const groups = list_groups(group, n_groups);
  pattern = group_pattern(adjacency, group, groups);
  std::vector<char> const varying_group = groups_holding(matrix, group, n_groups, varying_positions);
  if (!order_groups(pattern, varying_group, eliminated)) return Refusal::structurally_singular;

  // Blocks in elimination order, the variables of each in their own order.
  a.block_start.assign(at(n_groups) + 1, 0);
  a.order.reserve(at(n));
  for (Index k = 0; k < n_groups; ++k) {
    Index const g = eliminated[at(k)];
    for (Index m = groups.start[at(g)]; m < groups.start[at(g) + 1]; ++m) a.order.push_back(groups.members[at(m)]);
    a.block_start[at(k) + 1] = static_cast<Index>(a.order.size());
    a.largest_block = std::max(a.largest_block, a.block_size(k));
  }
  return Refusal::none;
}

// The later neighbours of every block (neighbour_start, neighbour): its own
// and those its eliminated children pass on (the parent of a block is its
// first later neighbour).
void eliminate_symbolically(Adjacency const& pattern, std::vector<Index> const& eliminated, Analysis& a) {
  auto const n_groups = static_cast<Index>(eliminated.size());
  std::vector<Index> position(at(n_groups));
  for (Index k = 0; k < n_groups; ++k) position[at(eliminated[at(k)])] = k;
  a.neighbour_start.assign(at(n_groups) + 1, 0);
  std::vector<std::vector<Index>> children(at(n_groups));
  std::vector<Index> mark(at(n_groups), -1);
  std::vector<Index> found;
  auto const add = [&](Index later, Index k) {
    if (later > k && mark[at(later)] != k) {
      mark[at(later)] = k;
      found.push_back(later);
    }
  };
  for (Index k = 0; k < n_groups; ++k) {
    found.clear();
    Index const g = eliminated[at(k)];
    for (Index const* it = pattern.begin(g); it != pattern.end(g); ++it) add(position[at(*it)], k);
    for (Index const child : children[at(k)]) {
      for (Index s = a.neighbour_start[at(child)]; s < a.neighbour_start[at(child) + 1]; ++s) add(a.neighbour[at(s)], k);
    }
    std::vector<Index>().swap(children[at(k)]);
    std::sort(found.begin(), found.end());
    a.neighbour.insert(a.neighbour.end(), found.begin(), found.end());
    a.neighbour_start[at(k) + 1] = static_cast<Index>(a.neighbour.size());
    if (!found.empty()) children[at(found.front())].push_back(k);
  }
}

// Where the values of every block go (column_start, lower, upper), column by
// column: each block's diagonal, then its lower and upper blocks with every
// later neighbour. False when they would fill in too much for a matrix of
// `entry_count` stored entries.
bool lay_out_values(std::int64_t entry_count, Analysis& a) {
  auto const n_blocks = a.block_count();
  a.column_start.assign(at(n_blocks) + 1, 0);
  a.lower.resize(a.neighbour.size());
  a.upper.resize(a.neighbour.size());
  std::int64_t offset = 0;
  for (Index k = 0; k < n_blocks; ++k) {
    std::int64_t const b = a.block_size(k);
    a.column_start[at(k)] = static_cast<Index>(offset);
    offset += b * b;
    for (Index s = a.neighbour_start[at(k)]; s < a.neighbour_start[at(k) + 1]; ++s) {
      std::int64_t const other = a.block_size(a.neighbour[at(s)]);
      a.lower[at(s)] = static_cast<Index>(offset);
      offset += other * b;
      a.upper[at(s)] = static_cast<Index>(offset);
      offset += b * other;
    }
    if (offset > std::numeric_limits<Index>::max() || offset > largest_fill_factor * std::max<std::int64_t>(entry_count, 1)) {
      return false;
    }
  }
  a.column_start[at(n_blocks)] = static_cast<Index>(offset);
  return true;
}

// What the elimination of each block subtracts from later columns
// (update_start, updates), listed by the column they land in (left-looking):
// eliminating c subtracts A_ac U_cb from block (a, b) for every pair of its
// later neighbours a, b.
void list_updates(Analysis& a) {
  auto const n_blocks = a.block_count();
  std::vector<Index> count(at(n_blocks) + 1, 0);
  for (Index c = 0; c < n_blocks; ++c) {
    for (Index s = a.neighbour_start[at(c)]; s < a.neighbour_start[at(c) + 1]; ++s) {
      for (Index t = a.neighbour_start[at(c)]; t < a.neighbour_start[at(c) + 1]; ++t) {
        ++count[at(std::min(a.neighbour[at(s)], a.neighbour[at(t)])) + 1];
      }
    }
  }
  std::partial_sum(count.begin(), count.end(), count.begin());
  a.update_start = count;
  a.updates.resize(at(count.back()));
  std::vector<Index> next(count.begin(), count.end() - 1);
  for (Index c = 0; c < n_blocks; ++c) {
    Index const inner = a.block_size(c);
    for (Index s = a.neighbour_start[at(c)]; s < a.neighbour_start[at(c) + 1]; ++s) {
      for (Index t = a.neighbour_start[at(c)]; t < a.neighbour_start[at(c) + 1]; ++t) {
        Index const i = a.neighbour[at(s)];
        Index const j = a.neighbour[at(t)];
        a.updates[at(next[at(std::min(i, j))]++)] = {a.block_offset(i, j), a.lower[at(s)], a.upper[at(t)], c,
                                                     a.block_size(i), inner, a.block_size(j)};
      }
    }
  }
  std::vector<char> targeted(at(a.column_start.back()), 0);
  for (Update const& u : a.updates) targeted[at(u.target)] = 1;
  a.neighbour_updated.resize(a.neighbour.size());
  for (std::size_t s = 0; s < a.neighbour.size(); ++s) {
    a.neighbour_updated[s] = static_cast<char>(targeted[at(a.lower[s])] || targeted[at(a.upper[s])]);
  }
}

// The varying entries in the caller's order, with their rows and columns,
// and the rows and columns that hold them.
void list_varying_entries(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const* varying_positions,
                          Analysis& a) {
  auto const n = static_cast<Index>(matrix.cols());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  std::vector<Index> column_of(at(static_cast<Index>(matrix.nonZeros())));
  for (Index j = 0; j < n; ++j) {
    for (int p = outer[j]; p < outer[j + 1]; ++p) column_of[at(p)] = j;
  }
  if (varying_positions != nullptr) {
    a.varying_position = *varying_positions;
  } else {
    a.varying_position.resize(column_of.size());
    std::iota(a.varying_position.begin(), a.varying_position.end(), 0);
  }
  std::vector<char> row_varies(at(n), 0);
  std::vector<char> column_varies(at(n), 0);
  for (Index const p : a.varying_position) {
    a.varying_row.push_back(inner[p]);
    a.varying_column.push_back(column_of[at(p)]);
    row_varies[at(inner[p])] = 1;
    column_varies[at(column_of[at(p)])] = 1;
  }
  for (std::size_t k = 0; k < a.varying_row.size(); ++k) {
    if (k == 0 || a.varying_row[k] != a.varying_row[k - 1]) a.varying_run_start.push_back(static_cast<Index>(k));
  }
  a.varying_run_start.push_back(static_cast<Index>(a.varying_row.size()));
  for (Index v = 0; v < n; ++v) {
    if (row_varies[at(v)]) a.varying_rows.push_back(v);
    if (column_varies[at(v)]) a.varying_columns.push_back(v);
  }
}

// Where every stored entry goes (entry_start, entries, by column; runs of
// entries that follow each other in the matrix and among the values become
// one), and the columns that hold varying entries.
void list_entries(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const* varying_positions, Analysis& a) {
  auto const n = static_cast<Index>(matrix.cols());
  auto const n_blocks = a.block_count();
  std::vector<Index> block_of(at(n));
  std::vector<Index> local(at(n));  // a variable's place in its block
  for (Index k = 0; k < n_blocks; ++k) {
    for (Index p = a.block_start[at(k)]; p < a.block_start[at(k) + 1]; ++p) {
      block_of[at(a.order[at(p)])] = k;
      local[at(a.order[at(p)])] = p - a.block_start[at(k)];
    }
  }
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  a.entry_count = matrix.nonZeros();
  std::vector<Index> owner(at(static_cast<Index>(a.entry_count)));  // the block column of every entry
  a.entry_start.assign(at(n_blocks) + 1, 0);
  for (Index j = 0; j < n; ++j) {
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      Index const column = std::min(block_of[at(inner[p])], block_of[at(j)]);
      owner[at(p)] = column;
      ++a.entry_start[at(column) + 1];
    }
  }
  std::partial_sum(a.entry_start.begin(), a.entry_start.end(), a.entry_start.begin());
  std::vector<char>& varying_entry = a.varying_entry;
  varying_entry.assign(owner.size(), varying_positions == nullptr);
  if (varying_positions != nullptr) {
    for (Index const p : *varying_positions) varying_entry[at(p)] = 1;
  }
  a.entries.resize(owner.size());
  {
    std::vector<Index> next(a.entry_start.begin(), a.entry_start.end() - 1);
    for (Index j = 0; j < n; ++j) {
      Index const column_block = block_of[at(j)];
      // A column's rows come by blocks (a bus's variables are numbered
      // together): one search for the offset of each.
      Index row_block = -1;
      Index offset = 0;
      for (int p = outer[j]; p < outer[j + 1]; ++p) {
        if (block_of[at(inner[p])] != row_block) {
          row_block = block_of[at(inner[p])];
          offset = a.block_offset(row_block, column_block);
        }
        Index const destination = offset + local[at(j)] * a.block_size(row_block) + local[at(inner[p])];
        a.entries[at(next[at(owner[at(p)])]++)] = {p, destination, 1, varying_entry[at(p)] != 0};
      }
    }
  }
  a.varying.assign(at(n_blocks), 0);
  for (std::size_t p = 0; p < owner.size(); ++p) {
    if (varying_entry[p]) a.varying[at(owner[p])] = 1;
  }
  list_varying_entries(matrix, varying_positions, a);
  a.covered.assign(at(n_blocks), 0);
  std::size_t kept = 0;
  for (Index k = 0; k < n_blocks; ++k) {
    auto const first = at(a.entry_start[at(k)]);
    auto const last = at(a.entry_start[at(k) + 1]);
    a.entry_start[at(k)] = static_cast<Index>(kept);
    for (std::size_t e = first; e < last; ++e) {
      Entry const entry = a.entries[e];
      if (kept > at(a.entry_start[at(k)])) {
        Entry& run = a.entries[kept - 1];
        if (entry.position == run.position + run.length && entry.destination == run.destination + run.length &&
            entry.varying == run.varying) {
          ++run.length;
          continue;
        }
      }
      a.entries[kept++] = entry;
    }
    a.covered[at(k)] = static_cast<Index>(last - first) == a.column_start[at(k) + 1] - a.column_start[at(k)];
  }
  a.entry_start[at(n_blocks)] = static_cast<Index>(kept);
  a.entries.resize(kept);
  a.entries.shrink_to_fit();
}

// The columns a refactorisation redoes, and those of them that keep a static part.
void lay_out_static_parts(Analysis& a) {
  auto const n_blocks = a.block_count();
  a.redone.assign(a.varying.begin(), a.varying.end());
  for (Index k = 0; k < n_blocks; ++k) {
    for (Index u = a.update_start[at(k)]; u < a.update_start[at(k) + 1]; ++u) {
      a.redone[at(k)] |= a.redone[at(a.updates[at(u)].source)];
    }
  }
  a.static_start.assign(at(n_blocks), -1);
  std::int64_t size = 0;
  for (Index k = 0; k < n_blocks; ++k) {
    if (!a.redone[at(k)]) continue;
    bool static_update = false;
    for (Index u = a.update_start[at(k)]; u < a.update_start[at(k) + 1]; ++u) {
      static_update = static_update || !a.redone[at(a.updates[at(u)].source)];
    }
    if (!static_update) continue;
    a.static_start[at(k)] = static_cast<Index>(size);
    size += a.column_start[at(k) + 1] - a.column_start[at(k)];
  }
  a.static_size = static_cast<Index>(size);
}

}  // namespace

Index Analysis::block_offset(Index a, Index b) const {
  if (a == b) return column_start[at(a)];
  Index const k = std::min(a, b);
  Index const* first = neighbour.data() + neighbour_start[at(k)];
  Index const* last = neighbour.data() + neighbour_start[at(k) + 1];
  auto const slot = static_cast<std::size_t>(std::lower_bound(first, last, std::max(a, b)) - neighbour.data());
  return a < b ? upper[slot] : lower[slot];
}

Refusal analyze(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const* varying_positions,
                std::vector<std::pair<Index, Index>> const& joined, Analysis& analysis) {
  analysis = Analysis();
  if (matrix.cols() == 0 || matrix.rows() != matrix.cols()) return Refusal::structurally_singular;
  Analysis a;
  Adjacency pattern;
  std::vector<Index> eliminated;
  if (Refusal const refusal = order_blocks(matrix, varying_positions, joined, a, pattern, eliminated);
      refusal != Refusal::none) {
    return refusal;
  }
  eliminate_symbolically(pattern, eliminated, a);
  if (!lay_out_values(matrix.nonZeros(), a)) return Refusal::too_much_fill;
  list_updates(a);
  list_entries(matrix, varying_positions, a);
  lay_out_static_parts(a);
  analysis = std::move(a);
  return Refusal::none;
}

}  // namespace blocks
