/*
 * Builds the Jacobian's compressed column structure and writes its constant values.
 * lay_out_structure gathers each equation's constant entries and variable-part entries into
 * per-row lists by a counting sort, keeps a column once per row, then scatters the rows column by
 * column so each column's rows ascend. place_entries must run on the matrix that lay_out_structure
 * built, since it looks entries up by row and column within those columns. It also records, in
 * call order, the position, grad slot and constant part of every entry that has a variable part.
 */
#include "solvers/jacobian/structure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "solvers/sparse_position.hpp"

namespace jacobian {

namespace {

// Calls f(row, slot) for every slot of the variable part of each equation.
template <class F>
void for_variable_parts(NodeKinds const& kinds, VariableParts const& parts, F const& f) {
  // Only tainted nodes have a variable part. A node that is the result of two equations yields its
  // slots once for each row.
  for (auto const& [node, row] : kinds.equations_of_node) {
    if (!kinds.has(node, tainted)) continue;
    auto const [slot, size] = parts.of_node.at(node);
    for (std::int32_t e = 0; e < size; ++e) f(row, slot + e);
  }
}

// Every entry by row, a counting sort: row r's columns are
// columns[start[r]] to columns[start[r + 1] - 1], in the order met.
struct RowLists {
  std::vector<std::int32_t> start;
  std::vector<std::int32_t> columns;
};

RowLists entries_by_row(std::size_t rows, NodeKinds const& kinds, Layout const& layout, VariableParts const& parts) {
  RowLists lists;
  lists.start.assign(rows + 1, 0);
  // Counts go into start[row + 1] so that the prefix sum below turns them into each row's first
  // index. For example, rows with 2 and 1 entries give start = 0, 2, 3.
  for (auto const& entry : layout.constant_entries) ++lists.start[static_cast<std::size_t>(entry.first) + 1];
  for_variable_parts(kinds, parts, [&](std::int32_t row, std::int32_t) { ++lists.start[static_cast<std::size_t>(row) + 1]; });
  for (std::size_t r = 0; r < rows; ++r) lists.start[r + 1] += lists.start[r];
  lists.columns.resize(static_cast<std::size_t>(lists.start[rows]));
  // next is each row's write cursor. Constant entries are put before variable parts, so in each
  // row the constant columns come first.
  std::vector<std::int32_t> next(lists.start.begin(), lists.start.end() - 1);
  auto const put = [&](std::int32_t row, std::int32_t column) {
    lists.columns[static_cast<std::size_t>(next[static_cast<std::size_t>(row)]++)] = column;
  };
  for (auto const& [row, column] : layout.constant_entries) put(row, column);
  for_variable_parts(kinds, parts, [&](std::int32_t row, std::int32_t slot) { put(row, parts.variable_of(slot)); });
  return lists;
}

// Keeps each column once per row (a variable met in both the constant and
// the variable part of an equation is one entry); counts the entries of each
// column into outer[column + 1].
void drop_repeats(std::size_t n, RowLists& lists, std::vector<int>& outer) {
  std::size_t const rows = lists.start.size() - 1;
  std::vector<std::int32_t> seen(n, -1);
  std::size_t kept = 0;
  std::int32_t begin = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // end is read before start[r + 1] is overwritten on the next pass, and begin keeps the old
    // boundary. Writing at kept never overtakes k, so the compaction works in place.
    std::int32_t const end = lists.start[r + 1];
    lists.start[r] = static_cast<std::int32_t>(kept);
    for (std::int32_t k = begin; k < end; ++k) {
      std::int32_t const column = lists.columns[static_cast<std::size_t>(k)];
      // Stamping seen with the row number marks a column already kept in this row, and no clearing
      // is needed between rows.
      if (seen[static_cast<std::size_t>(column)] == static_cast<std::int32_t>(r)) continue;
      seen[static_cast<std::size_t>(column)] = static_cast<std::int32_t>(r);
      lists.columns[kept++] = column;
      ++outer[static_cast<std::size_t>(column) + 1];
    }
    begin = end;
  }
  lists.start[rows] = static_cast<std::int32_t>(kept);
  lists.columns.resize(kept);
}

}  // namespace

bool lay_out_structure(Graph const& graph, NodeKinds const& kinds, Layout const& layout, VariableParts const& parts,
                       Eigen::SparseMatrix<double>& jacobian) {
  auto const n = static_cast<std::size_t>(graph.n_variable);
  std::size_t const rows = graph.dependents.size();
  RowLists lists = entries_by_row(rows, kinds, layout, parts);
  std::vector<int> outer(n + 1, 0);
  drop_repeats(n, lists, outer);
  // The matrix's index arrays are int, so it cannot hold more entries than int's maximum.
  if (lists.columns.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;

  // Compressed columns; taking the rows in order keeps them ascending in each.
  for (std::size_t j = 0; j < n; ++j) outer[j + 1] += outer[j];
  jacobian = Eigen::SparseMatrix<double>(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  jacobian.resizeNonZeros(static_cast<Eigen::Index>(lists.columns.size()));
  std::copy(outer.begin(), outer.end(), jacobian.outerIndexPtr());
  int* inner = jacobian.innerIndexPtr();
  std::vector<int> next(outer.begin(), outer.end() - 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::int32_t k = lists.start[r]; k < lists.start[r + 1]; ++k) {
      inner[next[static_cast<std::size_t>(lists.columns[static_cast<std::size_t>(k)])]++] = static_cast<int>(r);
    }
  }
  return true;
}

bool place_entries(NodeKinds const& kinds, Layout const& layout, VariableParts const& parts, Program& program,
                   WorkingState& state, Eigen::SparseMatrix<double>& jacobian) {
  double* values = jacobian.valuePtr();
  std::fill(values, values + jacobian.nonZeros(), 0.0);
  bool finite = true;
  for (std::size_t k = 0; k < layout.constant_entries.size(); ++k) {
    auto const [row, column] = layout.constant_entries[k];
    values[position_in(jacobian, row, column)] = layout.constant_values[k];
    finite = finite && std::isfinite(layout.constant_values[k]);
  }
  // This runs after the constant entries are written, so output_constant reads the constant part
  // at that position, or 0 where there is none. For example, a constant 2.5 at (1, 3), with row 1
  // also having a variable part in column 3, records 2.5.
  for_variable_parts(kinds, parts, [&](std::int32_t row, std::int32_t slot) {
    std::int32_t const position = position_in(jacobian, row, parts.variable_of(slot));
    program.output_position.push_back(position);
    program.output_source.push_back(slot);
    state.output_constant.push_back(values[position]);
  });
  return finite;
}

}  // namespace jacobian
