#pragma once
// The structure analysis of the factorisation by blocks: which variables
// form a block, and in which order the blocks are eliminated.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

namespace blocks {

using Index = std::int32_t;

// The pattern of J + J^T without its diagonal, as sorted adjacency lists.
struct Adjacency {
  std::vector<Index> start;
  std::vector<Index> list;

  Index degree(Index v) const { return start[v + 1] - start[v]; }
  Index const* begin(Index v) const { return list.data() + start[v]; }
  Index const* end(Index v) const { return list.data() + start[v + 1]; }
};

Adjacency symmetric_pattern(Eigen::SparseMatrix<double> const& matrix);

// Groups of variables with the same closed neighbourhood: the variables of
// one bus. Returns the group of every variable; groups numbered from 0.
std::vector<Index> group_alike_variables(Adjacency const& adjacency, Index& n_groups);

// The members of every group, as lists.
struct Groups {
  std::vector<Index> start;
  std::vector<Index> members;
};

Groups list_groups(std::vector<Index> const& group, Index n_groups);

// Joins the groups so that each has a regular diagonal block. A perfect
// matching of columns to rows is found, each variable matched to its own row
// wherever it has a diagonal entry (every potential), the rest (the unknown
// currents of sources, switches and delta references, whose equations do not
// hold them) by the shortest augmenting paths; a variable and the variable of
// the row it is matched to then share a group, so that every group's
// diagonal block holds a matching of its own. False when the matrix is
// structurally singular.
bool join_matched_variables(Eigen::SparseMatrix<double> const& matrix, std::vector<Index>& group, Index& n_groups);

// Puts the two variables of every pair in one group; groups renumbered from 0.
void join_variables(std::vector<std::pair<Index, Index>> const& pairs, std::vector<Index>& group, Index& n_groups);

// The groups whose rows or columns hold one of the stored entries at
// `positions` (positions among the matrix's values; null: all entries).
std::vector<char> groups_holding(Eigen::SparseMatrix<double> const& matrix, std::vector<Index> const& group,
                                 Index n_groups, std::vector<Index> const* positions);

// The groups' own pattern: which groups meet in an entry, as AMD wants it.
Adjacency group_pattern(Adjacency const& adjacency, std::vector<Index> const& group, Groups const& groups);

// The elimination order of the groups. Groups whose entries never change
// and that have at most two neighbours left are eliminated first, leaves
// and chains folded into their neighbours without fill (a chain's two ends
// become neighbours): their factors, and what they pass on, stay valid while
// only the varying entries change. The rest (the varying groups, and the
// branch points between them) follows by approximate minimum degree, on the
// pattern the first part leaves. Without varying groups this is minimum
// degree alone.
bool order_groups(Adjacency const& pattern, std::vector<char> const& varying, std::vector<Index>& eliminated);

}  // namespace blocks
