#include "solvers/block_lu.hpp"

#include <amd.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

namespace {

using Index = std::int32_t;

// A pivot smaller than this fraction of the largest entry of its diagonal
// block makes the factorisation by blocks give up: without pivoting between
// blocks, it could not be trusted.
constexpr double smallest_pivot = 1e-13;

// Fill beyond this multiple of the matrix's own entries is better left to a
// general sparse factorisation.
constexpr std::int64_t largest_fill_factor = 40;

// The pattern of J + J^T without its diagonal, as sorted adjacency lists.
struct Adjacency {
  std::vector<Index> start;
  std::vector<Index> list;

  Index degree(Index v) const { return start[v + 1] - start[v]; }
  Index const* begin(Index v) const { return list.data() + start[v]; }
  Index const* end(Index v) const { return list.data() + start[v + 1]; }
};

Adjacency symmetric_pattern(Eigen::SparseMatrix<double> const& matrix) {
  auto const n = static_cast<Index>(matrix.cols());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  // The rows of each column are sorted; the columns of each row, found by
  // walking the columns in order, come sorted too. Each vertex's neighbours
  // are the merge of the two lists, without itself and without repeats.
  std::vector<Index> row_start(static_cast<std::size_t>(n) + 1, 0);
  for (int p = 0; p < outer[n]; ++p) ++row_start[static_cast<std::size_t>(inner[p]) + 1];
  std::partial_sum(row_start.begin(), row_start.end(), row_start.begin());
  std::vector<Index> row_columns(static_cast<std::size_t>(outer[n]));
  {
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
    Index last = -1;
    while (a != a_end || b != b_end) {
      Index const next = (b == b_end || (a != a_end && *a <= *b)) ? *a : *b;
      if (a != a_end && *a == next) ++a;
      if (b != b_end && *b == next) ++b;
      if (next == v || next == last) continue;
      adjacency.list.push_back(next);
      last = next;
    }
    adjacency.start[static_cast<std::size_t>(v) + 1] = static_cast<Index>(adjacency.list.size());
  }
  return adjacency;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Whether u and v have the same neighbours, each counting itself as one.
bool same_closed_neighbourhood(Adjacency const& adjacency, Index u, Index v) {
  if (adjacency.degree(u) != adjacency.degree(v)) return false;
  if (!std::binary_search(adjacency.begin(u), adjacency.end(u), v)) return false;
  // adj(u) + u == adj(v) + v: walk both, skipping v in adj(u) and u in adj(v).
  Index const* a = adjacency.begin(u);
  Index const* b = adjacency.begin(v);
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

// Groups of variables with the same closed neighbourhood: the variables of
// one bus. Returns the group of every variable; groups numbered from 0.
std::vector<Index> group_alike_variables(Adjacency const& adjacency, Index& n_groups) {
  auto const n = static_cast<Index>(adjacency.start.size() - 1);
  std::vector<std::pair<std::uint64_t, Index>> keyed(static_cast<std::size_t>(n));
  for (Index v = 0; v < n; ++v) {
    std::uint64_t hash = mix(static_cast<std::uint64_t>(v));
    for (Index const* it = adjacency.begin(v); it != adjacency.end(v); ++it) hash += mix(static_cast<std::uint64_t>(*it));
    keyed[static_cast<std::size_t>(v)] = {hash, v};
  }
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
      group[static_cast<std::size_t>(v)] = n_groups++;
      representatives.push_back(v);
    }
  }
  return group;
}

// The members of every group, as lists.
struct Groups {
  std::vector<Index> start;
  std::vector<Index> members;
};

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

// Joins the groups so that each has a regular diagonal block. A perfect
// matching of columns to rows is found, each variable matched to its own row
// wherever it has a diagonal entry (every potential), the rest (the unknown
// currents of sources, switches and delta references, whose equations do not
// hold them) by the shortest augmenting paths; a variable and the variable of
// the row it is matched to then share a group, so that every group's
// diagonal block holds a matching of its own. False when the matrix is
// structurally singular.
bool join_matched_variables(Eigen::SparseMatrix<double> const& matrix, std::vector<Index>& group, Index& n_groups) {
  auto const n = static_cast<Index>(matrix.cols());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  std::vector<Index> row_of(static_cast<std::size_t>(n), -1);  // per column
  std::vector<Index> column_of(static_cast<std::size_t>(n), -1);  // per row
  for (Index c = 0; c < n; ++c) {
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
        queue.push_back(column_of[static_cast<std::size_t>(r)]);
      }
    }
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
  // Groups joined along the matching, by union-find.
  std::vector<Index> root(static_cast<std::size_t>(n_groups));
  std::iota(root.begin(), root.end(), 0);
  auto const find = [&](Index g) {
    while (root[static_cast<std::size_t>(g)] != g) {
      root[static_cast<std::size_t>(g)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(g)])];
      g = root[static_cast<std::size_t>(g)];
    }
    return g;
  };
  for (Index c = 0; c < n; ++c) {
    Index const a = find(group[static_cast<std::size_t>(c)]);
    Index const b = find(group[static_cast<std::size_t>(row_of[static_cast<std::size_t>(c)])]);
    if (a != b) root[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
  }
  std::vector<Index> renumber(static_cast<std::size_t>(n_groups), -1);
  Index count = 0;
  for (Index g = 0; g < n_groups; ++g) {
    if (find(g) == g) renumber[static_cast<std::size_t>(g)] = count++;
  }
  for (Index& g : group) g = renumber[static_cast<std::size_t>(find(g))];
  n_groups = count;
  return true;
}

// The groups' own pattern: which groups meet in an entry, as AMD wants it.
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
        if (h == g || mark[static_cast<std::size_t>(h)] == g) continue;
        mark[static_cast<std::size_t>(h)] = g;
        result.list.push_back(h);
      }
    }
    result.start[static_cast<std::size_t>(g) + 1] = static_cast<Index>(result.list.size());
    std::sort(result.list.begin() + result.start[static_cast<std::size_t>(g)], result.list.end());
  }
  return result;
}

// The elimination order of the groups. Groups whose entries never change
// and that have at most two neighbours left are eliminated first, leaves
// and chains folded into their neighbours without fill (a chain's two ends
// become neighbours): their factors, and what they pass on, stay valid while
// only the varying entries change. The rest (the varying groups, and the
// branch points between them) follows by approximate minimum degree, on the
// pattern the first part leaves. Without varying groups this is minimum
// degree alone.
bool order_groups(Adjacency const& pattern, std::vector<char> const& varying, std::vector<Index>& eliminated) {
  auto const n_groups = static_cast<Index>(pattern.start.size() - 1);
  std::vector<std::vector<Index>> neighbours(static_cast<std::size_t>(n_groups));
  for (Index g = 0; g < n_groups; ++g) neighbours[static_cast<std::size_t>(g)].assign(pattern.begin(g), pattern.end(g));
  std::vector<char> done(static_cast<std::size_t>(n_groups), 0);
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
  while (!queue.empty()) {
    Index const g = queue.back();
    queue.pop_back();
    if (!foldable(g)) continue;
    done[static_cast<std::size_t>(g)] = 1;
    eliminated.push_back(g);
    std::vector<Index> const around = std::move(neighbours[static_cast<std::size_t>(g)]);
    for (Index const a : around) unlink(a, g);
    if (around.size() == 2) {
      link(around[0], around[1]);
      link(around[1], around[0]);
    }
    for (Index const a : around) {
      if (foldable(a)) queue.push_back(a);
    }
  }
  // The rest, renumbered, by minimum degree on what is left of the pattern.
  std::vector<Index> rest;
  std::vector<Index> number(static_cast<std::size_t>(n_groups), -1);
  for (Index g = 0; g < n_groups; ++g) {
    if (done[static_cast<std::size_t>(g)]) continue;
    number[static_cast<std::size_t>(g)] = static_cast<Index>(rest.size());
    rest.push_back(g);
  }
  auto const n_rest = static_cast<Index>(rest.size());
  std::vector<Index> ap(1, 0);
  std::vector<Index> ai;
  for (Index const g : rest) {
    auto list = neighbours[static_cast<std::size_t>(g)];
    for (Index& a : list) a = number[static_cast<std::size_t>(a)];
    std::sort(list.begin(), list.end());
    ai.insert(ai.end(), list.begin(), list.end());
    ap.push_back(static_cast<Index>(ai.size()));
  }
  if (ai.empty()) ai.push_back(0);  // AMD wants a valid pointer
  std::vector<Index> order(static_cast<std::size_t>(n_rest));
  if (n_rest > 0) {
    int const status = amd_order(n_rest, ap.data(), ai.data(), order.data(), nullptr, nullptr);
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) return false;
  }
  for (Index const k : order) eliminated.push_back(rest[static_cast<std::size_t>(k)]);
  return true;
}

// Dense kernels on column-major blocks. The common block sizes are fixed at
// compile time, so that the loops unroll and vectorise; B = 0 is any size.

template <int B>
struct Size {
  static constexpr Index of(Index) { return B; }
};
template <>
struct Size<0> {
  static Index of(Index b) { return b; }
};

// Replaces a b x b block by its inverse by Gauss-Jordan elimination; false on
// a pivot that is zero, tiny against the block or not finite. The block is
// column-major, so its rows as stored are the columns of the matrix: the
// elimination works on the transpose, row by contiguous row, with partial
// pivoting (the transpose's inverse is the inverse's transpose).
template <int B>
bool invert(double* __restrict a, Index size, Index* __restrict swaps) {
  Index const b = Size<B>::of(size);
  double largest = 0.0;
  for (Index k = 0; k < b * b; ++k) largest = std::max(largest, std::abs(a[k]));
  if (!std::isfinite(largest)) return false;
  double const floor = smallest_pivot * largest;
  for (Index c = 0; c < b; ++c) {
    Index p = c;
    for (Index r = c + 1; r < b; ++r) {
      if (std::abs(a[r * b + c]) > std::abs(a[p * b + c])) p = r;
    }
    if (!(std::abs(a[p * b + c]) > floor)) return false;
    swaps[c] = p;
    double* pivot_row = a + c * b;
    if (p != c) std::swap_ranges(pivot_row, pivot_row + b, a + p * b);
    double const inverse = 1.0 / pivot_row[c];
    pivot_row[c] = 1.0;
    for (Index k = 0; k < b; ++k) pivot_row[k] *= inverse;
    for (Index r = 0; r < b; ++r) {
      if (r == c) continue;
      double* row = a + r * b;
      double const factor = row[c];
      row[c] = 0.0;
      for (Index k = 0; k < b; ++k) row[k] -= factor * pivot_row[k];
    }
  }
  for (Index c = b; c-- > 0;) {
    if (swaps[c] == c) continue;
    for (Index r = 0; r < b; ++r) std::swap(a[r * b + c], a[r * b + swaps[c]]);
  }
  return true;
}

// c -= a * b, with a (rows x inner), b (inner x columns), c (rows x columns).
template <int B>
void subtract_product(double* __restrict c, double const* __restrict a, double const* __restrict b, Index n_rows,
                      Index n_inner, Index n_columns) {
  Index const rows = Size<B>::of(n_rows);
  Index const inner = Size<B>::of(n_inner);
  Index const columns = Size<B>::of(n_columns);
  for (Index j = 0; j < columns; ++j) {
    double* cj = c + j * rows;
    for (Index m = 0; m < inner; ++m) {
      double const w = b[m + j * inner];
      double const* am = a + m * rows;
      for (Index r = 0; r < rows; ++r) cj[r] -= am[r] * w;
    }
  }
}

// b := inverse * b, for b of size x columns; `scratch` holds size * columns values.
template <int B>
void apply_inverse(double const* __restrict inverse, double* __restrict b, Index n_size, Index n_columns,
                   double* __restrict scratch) {
  Index const size = Size<B>::of(n_size);
  Index const columns = Size<B>::of(n_columns);
  for (Index j = 0; j < columns; ++j) {
    double* sj = scratch + j * size;
    for (Index r = 0; r < size; ++r) sj[r] = 0.0;
    for (Index m = 0; m < size; ++m) {
      double const w = b[m + j * size];
      double const* am = inverse + m * size;
      for (Index r = 0; r < size; ++r) sj[r] += am[r] * w;
    }
  }
  std::copy(scratch, scratch + size * columns, b);
}

// y -= a * x for a (rows x columns) and vectors.
template <int B>
void subtract_product_vector(double* __restrict y, double const* __restrict a, double const* __restrict x,
                             Index n_rows, Index n_columns) {
  Index const rows = Size<B>::of(n_rows);
  Index const columns = Size<B>::of(n_columns);
  for (Index j = 0; j < columns; ++j) {
    double const w = x[j];
    double const* aj = a + j * rows;
    for (Index r = 0; r < rows; ++r) y[r] -= aj[r] * w;
  }
}

// y := inverse * y; `scratch` holds size values.
template <int B>
void apply_inverse_vector(double const* __restrict inverse, double* __restrict y, Index n_size,
                          double* __restrict scratch) {
  Index const size = Size<B>::of(n_size);
  for (Index r = 0; r < size; ++r) scratch[r] = 0.0;
  for (Index j = 0; j < size; ++j) {
    double const w = y[j];
    double const* aj = inverse + j * size;
    for (Index r = 0; r < size; ++r) scratch[r] += aj[r] * w;
  }
  for (Index r = 0; r < size; ++r) y[r] = scratch[r];
}

// The kernels of one block size, chosen once per block.
struct Kernels {
  bool (*invert)(double*, Index, Index*);
  void (*subtract_product)(double*, double const*, double const*, Index, Index, Index);
  void (*apply_inverse)(double const*, double*, Index, Index, double*);
  void (*subtract_product_vector)(double*, double const*, double const*, Index, Index);
  void (*apply_inverse_vector)(double const*, double*, Index, double*);
};

template <int B>
constexpr Kernels kernels_of() {
  return {&invert<B>, &subtract_product<B>, &apply_inverse<B>, &subtract_product_vector<B>, &apply_inverse_vector<B>};
}

// Fixed sizes for blocks whose partners have their size too.
Kernels const& kernels_for(Index size) {
  static constexpr Kernels fixed[] = {kernels_of<0>(), kernels_of<0>(), kernels_of<2>(), kernels_of<0>(),
                                      kernels_of<4>(), kernels_of<0>(), kernels_of<6>(), kernels_of<0>(),
                                      kernels_of<8>()};
  return size >= 0 && size <= 8 ? fixed[size] : fixed[0];
}

Kernels const& any_size = kernels_for(0);

// The kernels for a product of blocks of these sizes.
Kernels const& kernels_for(Index rows, Index inner, Index columns) {
  return rows == inner && inner == columns ? kernels_for(rows) : any_size;
}

}  // namespace

void BlockLU::clear() {
  *this = BlockLU();
}

bool BlockLU::analyze(Eigen::SparseMatrix<double> const& matrix, std::vector<std::int32_t> const* varying_positions) {
  clear();
  auto const n = static_cast<Index>(matrix.cols());
  if (n == 0 || matrix.rows() != matrix.cols()) return false;
  Adjacency const adjacency = symmetric_pattern(matrix);
  Index n_groups = 0;
  std::vector<Index> group = group_alike_variables(adjacency, n_groups);
  if (!join_matched_variables(matrix, group, n_groups)) return false;
  Groups const groups = list_groups(group, n_groups);
  Adjacency const pattern = group_pattern(adjacency, group, groups);

  std::vector<char> varying_group(static_cast<std::size_t>(n_groups), varying_positions == nullptr);
  if (varying_positions != nullptr) {
    std::vector<Index> column_of(static_cast<std::size_t>(matrix.nonZeros()));
    for (Index j = 0; j < n; ++j) {
      for (int p = matrix.outerIndexPtr()[j]; p < matrix.outerIndexPtr()[j + 1]; ++p) column_of[static_cast<std::size_t>(p)] = j;
    }
    for (std::int32_t const p : *varying_positions) {
      varying_group[static_cast<std::size_t>(group[static_cast<std::size_t>(matrix.innerIndexPtr()[p])])] = 1;
      varying_group[static_cast<std::size_t>(group[static_cast<std::size_t>(column_of[static_cast<std::size_t>(p)])])] = 1;
    }
  }
  std::vector<Index> eliminated;
  if (!order_groups(pattern, varying_group, eliminated)) return false;
  std::vector<Index> position(static_cast<std::size_t>(n_groups));
  for (Index k = 0; k < n_groups; ++k) position[static_cast<std::size_t>(eliminated[static_cast<std::size_t>(k)])] = k;

  // Blocks in elimination order, the variables of each in their own order.
  block_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  order_.reserve(static_cast<std::size_t>(n));
  std::vector<Index> local(static_cast<std::size_t>(n));  // a variable's place in its block
  for (Index k = 0; k < n_groups; ++k) {
    Index const g = eliminated[static_cast<std::size_t>(k)];
    for (Index m = groups.start[static_cast<std::size_t>(g)]; m < groups.start[static_cast<std::size_t>(g) + 1]; ++m) {
      Index const v = groups.members[static_cast<std::size_t>(m)];
      local[static_cast<std::size_t>(v)] = static_cast<Index>(order_.size()) - block_start_[static_cast<std::size_t>(k)];
      order_.push_back(v);
    }
    block_start_[static_cast<std::size_t>(k) + 1] = static_cast<Index>(order_.size());
  }
  auto const size_of = [&](Index k) {
    return block_start_[static_cast<std::size_t>(k) + 1] - block_start_[static_cast<std::size_t>(k)];
  };

  // Symbolic elimination: the later neighbours of each block, its own and
  // those its eliminated children pass on (the parent of a block is its
  // first later neighbour).
  neighbour_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  {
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

  // Layout of the values, column by column: each block's diagonal, then its
  // lower and upper blocks with every later neighbour.
  column_start_.assign(static_cast<std::size_t>(n_groups) + 1, 0);
  lower_.resize(neighbour_.size());
  upper_.resize(neighbour_.size());
  std::int64_t offset = 0;
  for (Index k = 0; k < n_groups; ++k) {
    std::int64_t const b = size_of(k);
    column_start_[static_cast<std::size_t>(k)] = static_cast<Index>(offset);
    offset += b * b;
    for (Index s = neighbour_start_[static_cast<std::size_t>(k)]; s < neighbour_start_[static_cast<std::size_t>(k) + 1]; ++s) {
      std::int64_t const other = size_of(neighbour_[static_cast<std::size_t>(s)]);
      lower_[static_cast<std::size_t>(s)] = static_cast<Index>(offset);
      offset += other * b;
      upper_[static_cast<std::size_t>(s)] = static_cast<Index>(offset);
      offset += b * other;
    }
    if (offset > std::numeric_limits<Index>::max() || offset > largest_fill_factor * std::max<std::int64_t>(matrix.nonZeros(), 1)) {
      clear();
      return false;
    }
  }
  column_start_[static_cast<std::size_t>(n_groups)] = static_cast<Index>(offset);

  // The block (a, b) among the later neighbours of a block: in the column of
  // the earlier of the two.
  auto const slot_of = [&](Index k, Index neighbour) {
    Index const* first = neighbour_.data() + neighbour_start_[static_cast<std::size_t>(k)];
    Index const* last = neighbour_.data() + neighbour_start_[static_cast<std::size_t>(k) + 1];
    return static_cast<std::size_t>(std::lower_bound(first, last, neighbour) - neighbour_.data());
  };
  auto const block_offset = [&](Index a, Index b) {
    if (a == b) return column_start_[static_cast<std::size_t>(a)];
    return a < b ? upper_[slot_of(a, b)] : lower_[slot_of(b, a)];
  };

  // What the elimination of each block subtracts from later columns, listed
  // by the column it lands in (left-looking): eliminating c subtracts
  // A_ac U_cb from block (a, b) for every pair of its later neighbours a, b.
  {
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
      Index const inner = size_of(c);
      for (Index s = neighbour_start_[static_cast<std::size_t>(c)]; s < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++s) {
        for (Index t = neighbour_start_[static_cast<std::size_t>(c)]; t < neighbour_start_[static_cast<std::size_t>(c) + 1]; ++t) {
          Index const a = neighbour_[static_cast<std::size_t>(s)];
          Index const b = neighbour_[static_cast<std::size_t>(t)];
          Index const column = std::min(a, b);
          updates_[static_cast<std::size_t>(next[static_cast<std::size_t>(column)]++)] = {
              block_offset(a, b), lower_[static_cast<std::size_t>(s)], upper_[static_cast<std::size_t>(t)], c,
              size_of(a), inner, size_of(b)};
        }
      }
    }
  }

  // Where every stored entry of the matrix goes, listed by column.
  std::vector<Index> block_of(static_cast<std::size_t>(n));
  for (Index k = 0; k < n_groups; ++k) {
    for (Index p = block_start_[static_cast<std::size_t>(k)]; p < block_start_[static_cast<std::size_t>(k) + 1]; ++p) {
      block_of[static_cast<std::size_t>(order_[static_cast<std::size_t>(p)])] = k;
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
        Index const destination = block_offset(row_block, column_block) + column * size_of(row_block) + row;
        entries_[static_cast<std::size_t>(next[static_cast<std::size_t>(owner[static_cast<std::size_t>(p)])]++)] = {p, destination};
      }
    }
  }
  varying_.assign(static_cast<std::size_t>(n_groups), varying_positions == nullptr);
  if (varying_positions != nullptr) {
    for (std::int32_t const p : *varying_positions) varying_[static_cast<std::size_t>(owner[static_cast<std::size_t>(p)])] = 1;
  }
  dirty_.assign(static_cast<std::size_t>(n_groups), 1);
  values_.assign(static_cast<std::size_t>(offset), 0.0);
  std::size_t largest = 0;
  for (Index k = 0; k < n_groups; ++k) largest = std::max(largest, static_cast<std::size_t>(size_of(k)));
  scratch_.assign(largest * largest, 0.0);
  swaps_.assign(largest, 0);
  work_.assign(static_cast<std::size_t>(n), 0.0);
  complete_ = false;
  return true;
}

bool BlockLU::factorize(Eigen::SparseMatrix<double> const& matrix, bool only_varying) {
  if (!analyzed() || static_cast<std::size_t>(matrix.nonZeros()) != entries_.size()) return false;
  bool const all = !only_varying || !complete_;
  complete_ = false;
  refactorized_ = 0;
  double* values = values_.data();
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

    double* column = values + column_start_[static_cast<std::size_t>(k)];
    std::fill(column, values + column_start_[static_cast<std::size_t>(k) + 1], 0.0);
    for (Index e = entry_start_[static_cast<std::size_t>(k)]; e < entry_start_[static_cast<std::size_t>(k) + 1]; ++e) {
      values[entries_[static_cast<std::size_t>(e)].destination] = given[entries_[static_cast<std::size_t>(e)].position];
    }
    // A_ab -= A_ac U_cb from every block c eliminated before.
    for (Update const* u = first_update; u != last_update; ++u) {
      kernels_for(u->rows, u->inner, u->columns)
          .subtract_product(values + u->target, values + u->lower, values + u->upper, u->rows, u->inner, u->columns);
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
  }
  complete_ = true;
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
