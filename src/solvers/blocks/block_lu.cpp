#include "solvers/blocks/block_lu.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "common/disjoint_sets.hpp"

using blocks::Index;

namespace {

// No join makes a block of more variables than this: a dense block of
// hundreds costs more to invert than KLU's whole factorisation, and joins
// that follow one another along a trunk grow one (a trunk of 100 laterals,
// each behind a closed switch, grew a block of 1,565 variables and took 5 s
// to solve once); the blocks left untrusted are checked instead. On the
// seeded step tests 64 joins what an unbounded size joined.
constexpr Index largest_joined_block = 64;

}  // namespace

void BlockLU::clear() { *this = BlockLU(); }

blocks::Refusal BlockLU::analyze(Eigen::SparseMatrix<double> const& matrix,
                                 std::vector<std::int32_t> const* varying_positions) {
  clear();
  varying_known_ = varying_positions != nullptr;
  blocks::Refusal const refusal = blocks::analyze(matrix, varying_positions, joined_, analysis_);
  if (refusal == blocks::Refusal::none) factors_.allocate(analysis_);
  return refusal;
}

bool BlockLU::factorize(Eigen::SparseMatrix<double> const& matrix, double const* varying_values) {
  return analyzed() && factors_.factorize(analysis_, matrix, varying_values);
}

bool BlockLU::refactorize(Eigen::SparseMatrix<double> const& matrix, double const* varying_values) {
  if (!analyzed()) return false;
  bool const done = factors_.refactorize(analysis_, matrix, varying_values);
#ifndef NDEBUG
  // The invariant of a refactorisation: a full factorisation of the same
  // matrix gives the same factors, bit for bit.
  if (done) {
    blocks::Factors full = factors_;
    bool const same = full.factorize(analysis_, matrix, varying_values) && full.values() == factors_.values();
    assert(same && "a refactorisation must give the factors of a full factorisation");
  }
#endif
  return done;
}

void BlockLU::solve(Eigen::VectorXd& b) { factors_.solve(analysis_, b); }

double BlockLU::growth() const {
  double largest = analyzed() && factors_.complete() ? 0.0 : std::numeric_limits<double>::infinity();
  for (Index k = 0; k < analysis_.block_count(); ++k) largest = std::max(largest, factors_.growth(k));
  return largest;
}

bool BlockLU::trusted() const {
  if (!complete()) return false;
  for (Index k = 0; k < analysis_.block_count(); ++k) {
    if (!factors_.trusted(k)) return false;
  }
  return true;
}

std::int32_t BlockLU::untrusted_blocks() const {
  std::int32_t count = 0;
  for (Index k = 0; k < analysis_.block_count(); ++k) count += !factors_.trusted(k);
  return count;
}

bool BlockLU::join_untrusted_blocks(Eigen::SparseMatrix<double> const& matrix) {
  if (!analyzed()) return false;
  std::vector<std::pair<Index, Index>> joined = joined_;
  auto const n_blocks = analysis_.block_count();
  DisjointSets groups(static_cast<std::size_t>(n_blocks));
  std::vector<Index> sizes(static_cast<std::size_t>(n_blocks));  // of each group, at its root
  for (Index k = 0; k < n_blocks; ++k) sizes[static_cast<std::size_t>(k)] = analysis_.block_size(k);
  // After a failed pivot, the blocks up to the first that failed: as the
  // elimination reached them.
  Index const last = factors_.first_failure() >= 0 ? factors_.first_failure() + 1 : n_blocks;
  for (Index k = 0; k < last; ++k) {
    Index const partner = factors_.worst_neighbour(k);
    if (factors_.trusted(k) || partner < 0) continue;
    Index const a = groups.find(k);
    Index const b = groups.find(partner);
    Index const size = sizes[static_cast<std::size_t>(a)] + sizes[static_cast<std::size_t>(b)];
    if (a == b || size > largest_joined_block) continue;
    sizes[static_cast<std::size_t>(groups.join(a, b).first)] = size;
    joined.emplace_back(analysis_.order[static_cast<std::size_t>(analysis_.block_start[static_cast<std::size_t>(k)])],
                        analysis_.order[static_cast<std::size_t>(analysis_.block_start[static_cast<std::size_t>(partner)])]);
  }
  if (joined.size() == joined_.size()) return false;
  blocks::Analysis analysis;
  // The analysis keeps the varying positions (all of them when none were known).
  if (blocks::analyze(matrix, varying_known_ ? &analysis_.varying_position : nullptr, joined, analysis) !=
      blocks::Refusal::none) {
    return false;
  }
  analysis_ = std::move(analysis);
  joined_ = std::move(joined);
  factors_ = blocks::Factors();
  factors_.allocate(analysis_);
  return true;
}

std::vector<std::int32_t> BlockLU::block_variables(std::int32_t k) const {
  auto const first = analysis_.order.begin() + analysis_.block_start[static_cast<std::size_t>(k)];
  auto const last = analysis_.order.begin() + analysis_.block_start[static_cast<std::size_t>(k) + 1];
  return {first, last};
}
