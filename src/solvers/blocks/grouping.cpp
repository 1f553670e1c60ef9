/*
 * Builds the structure analysis of a square sparse matrix held column by column, for a
 * factorisation by blocks. symmetric_pattern turns the matrix into a graph of its off-diagonal
 * entries in both directions. group_alike_variables gives a number to each variable so that
 * variables with the same closed neighbourhood share a group. join_matched_variables or
 * join_variables can then merge groups, and list_groups turns the group numbers into member lists.
 * group_pattern collapses the graph onto the groups, and order_groups gives their elimination
 * order. The group vector and n_groups are passed from step to step, and group_pattern needs a
 * Groups built from the same group vector.
 */
#include "solvers/blocks/grouping.hpp"

#include <amd.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

namespace blocks {

// Row indices are used to index arrays of n + 1 entries, so no row index may reach n. outer[n] is
// read as the number of stored entries, so the matrix must be compressed.
Adjacency symmetric_pattern(Eigen::SparseMatrix<double> const& matrix) {
  auto const n = static_cast<Index>(matrix.cols());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  // The rows of each column are sorted; the columns of each row, found by
  // walking the columns in order, come sorted too. Each vertex's neighbours
  // are the merge of the two lists, without itself and without repeats.
  std::vector<Index> row_start(static_cast<std::size_t>(n) + 1, 0);
  // This is a counting sort to the transpose. row_start[r + 1] counts the entries of row r, and
  // the prefix sum turns the counts into offsets. For example, n = 3 with entries in rows 0, 2 and
  // 2 gives counts [0,1,0,2], which become [0,1,1,3].
  for (int p = 0; p < outer[n]; ++p) ++row_start[static_cast<std::size_t>(inner[p]) + 1];
  std::partial_sum(row_start.begin(), row_start.end(), row_start.begin());
  std::vector<Index> row_columns(static_cast<std::size_t>(outer[n]));
  {
    // next is a write cursor for each row. Columns are visited in rising order, so each row's
    // column list comes out sorted.
    std::vector<Index> next(row_start.begin(), row_start.end() - 1);
    for (Index j = 0; j < n; ++j) {
      for (int p = outer[j]; p < outer[j + 1]; ++p) row_columns[static_cast<std::size_t>(next[inner[p]]++)] = j;
    }
  }
  Adjacency adjacency;
  adjacency.start.assign(static_cast<std::size_t>(n) + 1, 0);
  adjacency.list.reserve(static_cast<std::size_t>(outer[n]) * 2);
  for (Index v = 0; v < n; ++v) {
    int const* a = inner + outer[v];
    int const* a_end = inner + outer[v + 1];
    Index const* b = row_columns.data() + row_start[static_cast<std::size_t>(v)];
    Index const* b_end = row_columns.data() + row_start[static_cast<std::size_t>(v) + 1];
    // Both lists are sorted, so a value found in both arrives twice in a row, and comparing with
    // last drops the second one. For example, column v holding rows {1,3} and row v holding
    // columns {1,2} gives 1, 2, 3.
    Index last = -1;
    while (a != a_end || b != b_end) {
      // The smaller head is taken. When both heads are equal, both pointers advance below, so an
      // entry that appears in both directions is emitted once.
      Index const next = (b == b_end || (a != a_end && *a <= *b)) ? *a : *b;
      if (a != a_end && *a == next) ++a;
      if (b != b_end && *b == next) ++b;
      if (next == v || next == last) continue;
      adjacency.list.push_back(next);
      last = next;
    }
    // start[0] stays 0 from the assign above. Each list comes out sorted, which the binary_search
    // in same_closed_neighbourhood relies on.
    adjacency.start[static_cast<std::size_t>(v) + 1] = static_cast<Index>(adjacency.list.size());
  }
  return adjacency;
}

namespace {

// Spreads an index over 64 bits, so that a sum of mixed values gives a hash of a set that does not
// depend on order.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Whether u and v have the same neighbours, each counting itself as one.
bool same_closed_neighbourhood(Adjacency const& adjacency, Index u, Index v) {
  // Closed neighbourhoods of equal size need equal degrees. u must list v, because v is in its own
  // closed neighbourhood.
  if (adjacency.degree(u) != adjacency.degree(v)) return false;
  if (!std::binary_search(adjacency.begin(u), adjacency.end(u), v)) return false;
  // adj(u) + u == adj(v) + v: walk both, skipping v in adj(u) and u in adj(v).
  Index const* a = adjacency.begin(u);
  Index const* b = adjacency.begin(v);
  // For example, adj(u) = {v,5} and adj(v) = {u,5}: v and u are skipped, then 5 equals 5, both
  // lists end, and the result is true.
  while (true) {
    if (a != adjacency.end(u) && *a == v) ++a;
    if (b != adjacency.end(v) && *b == u) ++b;
    bool const a_done = a == adjacency.end(u);
    bool const b_done = b == adjacency.end(v);
    if (a_done || b_done) return a_done && b_done;
    if (*a != *b) return false;
    ++a;
    ++b;
  }
}

}  // namespace

std::vector<Index> group_alike_variables(Adjacency const& adjacency, Index& n_groups) {
  auto const n = static_cast<Index>(adjacency.start.size() - 1);
  std::vector<std::pair<std::uint64_t, Index>> keyed(static_cast<std::size_t>(n));
  for (Index v = 0; v < n; ++v) {
    // v's own mix plus the sum over its neighbours gives equal hashes for equal closed
    // neighbourhoods. Collisions are settled by the exact comparison below.
    std::uint64_t hash = mix(static_cast<std::uint64_t>(v));
    for (Index const* it = adjacency.begin(v); it != adjacency.end(v); ++it) hash += mix(static_cast<std::uint64_t>(*it));
    keyed[static_cast<std::size_t>(v)] = {hash, v};
  }
  // Sorting by (hash, index) brings equal hashes next to each other, so each variable is compared
  // only with the representatives of its own hash run. Group numbers follow this sorted order, not
  // variable order.
  std::sort(keyed.begin(), keyed.end());
  std::vector<Index> group(static_cast<std::size_t>(n), -1);
  std::vector<Index> representatives;  // of the groups of the present hash
  n_groups = 0;
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    if (k == 0 || keyed[k].first != keyed[k - 1].first) representatives.clear();
    Index const v = keyed[k].second;
    for (Index const r : representatives) {
      if (same_closed_neighbourhood(adjacency, r, v)) {
        group[static_cast<std::size_t>(v)] = group[static_cast<std::size_t>(r)];
        break;
      }
    }
    if (group[static_cast<std::size_t>(v)] < 0) {
      // A variable that matches no representative opens a new group. This keeps the numbers dense,
      // from 0 to n_groups - 1.
      group[static_cast<std::size_t>(v)] = n_groups++;
      representatives.push_back(v);
    }
  }
  return group;
}

// Every group value must lie in [0, n_groups). This is again a counting sort, and each group's
// members come out in rising variable order.
Groups list_groups(std::vector<Index> const& group, Index n_groups) {
  Groups groups;
  groups.start.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  for (Index const g : group) ++groups.start[static_cast<std::size_t>(g) + 1];
  std::partial_sum(groups.start.begin(), groups.start.end(), groups.start.begin());
  groups.members.resize(group.size());
  std::vector<Index> next(groups.start.begin(), groups.start.end() - 1);
  for (std::size_t v = 0; v < group.size(); ++v) {
    groups.members[static_cast<std::size_t>(next[static_cast<std::size_t>(group[v])]++)] = static_cast<Index>(v);
  }
  return groups;
}

bool join_matched_variables(Eigen::SparseMatrix<double> const& matrix, std::vector<Index>& group, Index& n_groups) {
  auto const n = static_cast<Index>(matrix.cols());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  std::vector<Index> row_of(static_cast<std::size_t>(n), -1);  // per column
  std::vector<Index> column_of(static_cast<std::size_t>(n), -1);  // per row
  for (Index c = 0; c < n; ++c) {
    // The binary_search relies on the row indices of each column being sorted. Each diagonal entry
    // is matched first, before any search runs.
    if (std::binary_search(inner + outer[c], inner + outer[c + 1], c)) {
      row_of[static_cast<std::size_t>(c)] = c;
      column_of[static_cast<std::size_t>(c)] = c;
    }
  }
  // Breadth first from each unmatched column over columns, through the rows
  // they hold and the columns those rows are matched to.
  std::vector<Index> seen(static_cast<std::size_t>(n), -1);    // per row: the search that reached it
  std::vector<Index> parent(static_cast<std::size_t>(n), -1);  // per row: the column it was reached from
  std::vector<Index> queue;
  // Each search stamps seen with its own start, so seen never needs clearing between searches.
  for (Index start = 0; start < n; ++start) {
    if (row_of[static_cast<std::size_t>(start)] >= 0) continue;
    queue.assign(1, start);
    Index free_row = -1;
    for (std::size_t head = 0; head < queue.size() && free_row < 0; ++head) {
      Index const c = queue[head];
      for (int p = outer[c]; p < outer[c + 1]; ++p) {
        Index const r = inner[p];
        if (seen[static_cast<std::size_t>(r)] == start) continue;
        seen[static_cast<std::size_t>(r)] = start;
        parent[static_cast<std::size_t>(r)] = c;
        if (column_of[static_cast<std::size_t>(r)] < 0) {
          free_row = r;
          break;
        }
        // A matched row leads the search on to the column that currently holds it.
        queue.push_back(column_of[static_cast<std::size_t>(r)]);
      }
    }
    // If no free row can be reached, there is no perfect matching. group and n_groups are still
    // unchanged at this point.
    if (free_row < 0) return false;
    // Flip the path back to the start.
    for (Index r = free_row; r >= 0;) {
      Index const c = parent[static_cast<std::size_t>(r)];
      Index const previous = row_of[static_cast<std::size_t>(c)];
      row_of[static_cast<std::size_t>(c)] = r;
      column_of[static_cast<std::size_t>(r)] = c;
      r = c == start ? -1 : previous;
    }
  }
  // Groups joined along the matching.
  std::vector<std::pair<Index, Index>> pairs(static_cast<std::size_t>(n));
  // Every column now has a row. Each row index is treated as the index of a variable, which
  // assumes the matrix is square.
  for (Index c = 0; c < n; ++c) pairs[static_cast<std::size_t>(c)] = {c, row_of[static_cast<std::size_t>(c)]};
  join_variables(pairs, group, n_groups);
  return true;
}

void join_variables(std::vector<std::pair<Index, Index>> const& pairs, std::vector<Index>& group, Index& n_groups) {
  // With no pairs there is nothing to merge, and the numbering stays as it is.
  if (pairs.empty()) return;
  // Union-find over the groups, each root the smallest of its set.
  std::vector<Index> root(static_cast<std::size_t>(n_groups));
  std::iota(root.begin(), root.end(), 0);
  auto const find = [&](Index g) {
    while (root[static_cast<std::size_t>(g)] != g) {
      // Path halving: each step points g at its grandparent, which shortens later finds.
      root[static_cast<std::size_t>(g)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(g)])];
      g = root[static_cast<std::size_t>(g)];
    }
    return g;
  };
  for (auto const& [u, v] : pairs) {
    Index const a = find(group[static_cast<std::size_t>(u)]);
    Index const b = find(group[static_cast<std::size_t>(v)]);
    // The smaller root wins, so each root is the smallest group number in its set.
    if (a != b) root[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
  }
  std::vector<Index> renumber(static_cast<std::size_t>(n_groups), -1);
  Index count = 0;
  for (Index g = 0; g < n_groups; ++g) {
    // Roots are renumbered in rising order. For example, with n_groups = 4 and one pair joining
    // groups 1 and 3, the result is count = 3, and group 3 maps to 1.
    if (find(g) == g) renumber[static_cast<std::size_t>(g)] = count++;
  }
  for (Index& g : group) g = renumber[static_cast<std::size_t>(find(g))];
  n_groups = count;
}

std::vector<char> groups_holding(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const& group,
                                 Index n_groups, std::vector<Index> const* positions) {
  // A null positions marks every group. Otherwise every group starts unmarked.
  std::vector<char> holding(static_cast<std::size_t>(n_groups), positions == nullptr);
  if (positions == nullptr) return holding;
  auto const n = static_cast<Index>(matrix.cols());
  // Compressed storage keeps only a row index for each stored position, so this table recovers
  // each position's column.
  std::vector<Index> column_of(static_cast<std::size_t>(matrix.nonZeros()));
  for (Index j = 0; j < n; ++j) {
    for (int p = matrix.outerIndexPtr()[j]; p < matrix.outerIndexPtr()[j + 1]; ++p) column_of[static_cast<std::size_t>(p)] = j;
  }
  for (Index const p : *positions) {
    // Both the row's group and the column's group are marked, with the row index taken as a
    // variable index.
    holding[static_cast<std::size_t>(group[static_cast<std::size_t>(matrix.innerIndexPtr()[p])])] = 1;
    holding[static_cast<std::size_t>(group[static_cast<std::size_t>(column_of[static_cast<std::size_t>(p)])])] = 1;
  }
  return holding;
}

Adjacency group_pattern(Adjacency const& adjacency, std::vector<Index> const& group, Groups const& groups) {
  auto const n_groups = static_cast<Index>(groups.start.size() - 1);
  Adjacency result;
  result.start.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  std::vector<Index> mark(static_cast<std::size_t>(n_groups), -1);
  for (Index g = 0; g < n_groups; ++g) {
    for (Index k = groups.start[static_cast<std::size_t>(g)]; k < groups.start[static_cast<std::size_t>(g) + 1]; ++k) {
      Index const v = groups.members[static_cast<std::size_t>(k)];
      for (Index const* it = adjacency.begin(v); it != adjacency.end(v); ++it) {
        Index const h = group[static_cast<std::size_t>(*it)];
        // mark is stamped with g, so it needs no reset between groups. h == g drops links inside a
        // group.
        if (h == g || mark[static_cast<std::size_t>(h)] == g) continue;
        mark[static_cast<std::size_t>(h)] = g;
        result.list.push_back(h);
      }
    }
    result.start[static_cast<std::size_t>(g) + 1] = static_cast<Index>(result.list.size());
    // Only the slice appended for g is sorted, so each list is sorted like the ones
    // symmetric_pattern gives.
    std::sort(result.list.begin() + result.start[static_cast<std::size_t>(g)], result.list.end());
  }
  return result;
}

bool order_groups(Adjacency const& pattern, std::vector<char> const& varying, std::vector<Index>& eliminated) {
  auto const n_groups = static_cast<Index>(pattern.start.size() - 1);
  std::vector<std::vector<Index>> neighbours(static_cast<std::size_t>(n_groups));
  for (Index g = 0; g < n_groups; ++g) neighbours[static_cast<std::size_t>(g)].assign(pattern.begin(g), pattern.end(g));
  std::vector<char> done(static_cast<std::size_t>(n_groups), 0);
  // Degree is counted on the reduced graph, which shrinks and gains links as groups are folded.
  auto const foldable = [&](Index g) {
    return !varying[static_cast<std::size_t>(g)] && !done[static_cast<std::size_t>(g)] &&
           neighbours[static_cast<std::size_t>(g)].size() <= 2;
  };
  auto const unlink = [&](Index from, Index g) {
    auto& list = neighbours[static_cast<std::size_t>(from)];
    list.erase(std::remove(list.begin(), list.end(), g), list.end());
  };
  auto const link = [&](Index a, Index b) {
    auto& list = neighbours[static_cast<std::size_t>(a)];
    if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
  };
  eliminated.clear();
  std::vector<Index> queue;
  for (Index g = 0; g < n_groups; ++g) {
    if (foldable(g)) queue.push_back(g);
  }
  // The queue is used as a stack and may hold stale or repeated entries. foldable is checked again
  // on each pop, so each group is eliminated at most once.
  while (!queue.empty()) {
    Index const g = queue.back();
    queue.pop_back();
    if (!foldable(g)) continue;
    done[static_cast<std::size_t>(g)] = 1;
    eliminated.push_back(g);
    std::vector<Index> const around = std::move(neighbours[static_cast<std::size_t>(g)]);
    for (Index const a : around) unlink(a, g);
    // A group with two neighbours joins them. For example, the chain a-g-b becomes a-b. With one
    // neighbour or none, g is simply removed.
    if (around.size() == 2) {
      link(around[0], around[1]);
      link(around[1], around[0]);
    }
    // A neighbour that has just lost g may now have two neighbours or fewer.
    for (Index const a : around) {
      if (foldable(a)) queue.push_back(a);
    }
  }
  // The rest, renumbered, by minimum degree on what is left of the pattern.
  std::vector<Index> rest;
  std::vector<Index> number(static_cast<std::size_t>(n_groups), -1);
  for (Index g = 0; g < n_groups; ++g) {
    if (done[static_cast<std::size_t>(g)]) continue;
    // The groups that remain are renumbered from 0 to n_rest - 1 for AMD. Eliminated groups were
    // unlinked, so no remaining list refers to them.
    number[static_cast<std::size_t>(g)] = static_cast<Index>(rest.size());
    rest.push_back(g);
  }
  auto const n_rest = static_cast<Index>(rest.size());
  std::vector<Index> ap(1, 0);
  std::vector<Index> ai;
  for (Index const g : rest) {
    auto list = neighbours[static_cast<std::size_t>(g)];
    for (Index& a : list) a = number[static_cast<std::size_t>(a)];
    // Lists changed by link are no longer in order, so each list is sorted again after
    // renumbering.
    std::sort(list.begin(), list.end());
    ai.insert(ai.end(), list.begin(), list.end());
    ap.push_back(static_cast<Index>(ai.size()));
  }
  if (ai.empty()) ai.push_back(0);  // AMD wants a valid pointer
  std::vector<Index> order(static_cast<std::size_t>(n_rest));
  if (n_rest > 0) {
    // No control or info arrays are passed, so AMD uses its defaults. order[k] is the k-th
    // remaining index to eliminate.
    int const status = amd_order(n_rest, ap.data(), ai.data(), order.data(), nullptr, nullptr);
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) return false;
  }
  // The final order is the folded groups in folding order, then the AMD order of the rest.
  for (Index const k : order) eliminated.push_back(rest[static_cast<std::size_t>(k)]);
  return true;
}

}  // namespace blocks
