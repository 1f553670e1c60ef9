#pragma once
// The numeric part of the factorisation by blocks: the factors of the last
// factorisation, what a refactorisation starts from, and how far the
// factors can be trusted (see block_lu.hpp).

#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "solvers/blocks/analysis.hpp"

namespace blocks {

// The largest growth (see block_lu.hpp) of a factorisation that is trusted
// without a check of its solutions. Measured on feeders with switches and
// nearly cancelling bus admittances, the error of a step grows about as the
// square of the growth times the rounding unit: at 100, about 1e-12 of the
// step. The C++ benchmarks' feeder reaches 7, the busbar of 45 feeders 14,
// the European LV feeder 95.
constexpr double trusted_growth = 100.0;

// The largest conditioning max |D~_k| max |D~_k^-1| of a trusted block's
// scaled diagonal block. On 5,900 Jacobians of networks with switches in
// series with micro-ohm coupled lines, transformers of 1e-7 ohm leakage and
// nano-ohm cables, factorised by blocks without joins, those whose blocks
// all stayed within trusted_growth and 100 had a normwise backward error
// (in the equilibrated matrix) below 110 rounding units, and no step beyond
// 100 times a dense LU's error; within trusted_growth alone, backward errors
// reached 2.7e6 units. Real feeders stay below 3 (the European LV feeder,
// the busbar of 45 feeders).
constexpr double trusted_conditioning = 100.0;

class Factors {
 public:
  // Sizes everything for `analysis`; no factorisation is kept.
  void allocate(Analysis const& analysis);
  // Factorises every block column of `matrix`; false when a diagonal block
  // has a zero, tiny or non-finite pivot (the factorisation is then not
  // complete; the blocks that no failed block reaches through updates are
  // still factorised and measured, the others left at growth 0). `varying_values`: the values of the varying entries in the
  // order of the analysis's varying positions, or null (they are then read
  // from the matrix).
  bool factorize(Analysis const& analysis, Eigen::SparseMatrix<double> const& matrix,
                 double const* varying_values = nullptr);
  // The same factors from the varying entries alone: the other entries must
  // be those of the last factorisation, which must be complete.
  bool refactorize(Analysis const& analysis, Eigen::SparseMatrix<double> const& matrix,
                   double const* varying_values = nullptr);
  // Solves J x = b in place with the last complete factorisation.
  void solve(Analysis const& analysis, Eigen::VectorXd& b);

  bool complete() const { return complete_; }
  // The blocks that the last factorisation factorised.
  Index redone_blocks() const { return redone_; }
  // The growth of block k in its last factorisation (infinite when its
  // pivots failed; 0 for a block without later neighbours), and the
  // conditioning of its scaled diagonal block (infinite when its pivots failed).
  double growth(Index k) const { return growth_[static_cast<std::size_t>(k)]; }
  // The later neighbour of block k with its largest multiplier (or, when its
  // pivots failed, its largest scaled entries), -1 for none.
  double conditioning(Index k) const { return conditioning_[static_cast<std::size_t>(k)]; }
  // Block k's last factorisation is within trusted_growth and trusted_conditioning.
  bool trusted(Index k) const { return growth(k) <= trusted_growth && conditioning(k) <= trusted_conditioning; }
  Index worst_neighbour(Index k) const { return worst_[static_cast<std::size_t>(k)]; }
  // The first block whose pivots failed in the last factorisation, -1 for none.
  Index first_failure() const { return first_failure_; }
  // The values of the factors, for the check that a refactorisation equals a
  // full factorisation.
  std::vector<double> const& values() const { return values_; }

 private:
  bool factorize_columns(Analysis const& analysis, Eigen::SparseMatrix<double> const& matrix,
                         double const* varying_values, bool all);
  // Factorises column k (its values start from what its entries and the
  // earlier columns give); false on a pivot that fails.
  bool factorize_column(Analysis const& analysis, Index k, double const* given, bool all);
  // The scales of the rows and columns: from every entry, or the kept
  // scales of the entries that do not vary and the varying entries.
  bool scale(Analysis const& analysis, Eigen::SparseMatrix<double> const& matrix, double const* varying_values,
             bool all);
  // Whether the scales stay, by the bounds and witnesses alone (see scale).
  bool within_bounds(double const* varying_values) const;
  // Whether the scales stay, from the largest magnitude of every varying row
  // and column.
  bool keeps_scales(Analysis const& a, double const* varying_values);
  // The witnesses of the varying rows and columns for these values.
  void learn_witnesses(Analysis const& a, double const* varying_values);
  // growth_[k] and worst_[k] from block column k: its factors when
  // `inverted`, else (a failed pivot) the entries as they stood.
  void measure_growth(Analysis const& analysis, Index k, bool inverted);

  std::vector<double> values_;
  std::vector<double> static_values_;  // the static parts (see Analysis::static_start)
  std::vector<char> dirty_;            // a column factorised again by the last factorisation
  std::vector<char> tainted_;          // a failed column, or one that a failed column reaches
  Index first_failure_ = -1;
  std::vector<double> growth_;
  std::vector<double> conditioning_;
  std::vector<double> diagonal_largest_;  // max |R_k^-1 D_k C_k^-1| of each block
  std::vector<double> largest_;         // each row's largest magnitude
  std::vector<double> column_largest_;  // each column's, in the matrix with rows scaled
  std::vector<Index> worst_;
  // Row and column scales by variable; those of the entries that do not
  // vary, kept from the last full factorisation.
  std::vector<double> row_scale_;
  std::vector<double> column_scale_;
  std::vector<double> row_constant_;
  std::vector<double> column_constant_;
  std::vector<double> row_inverse_;  // 1 / row_scale_
  std::vector<double> scratch_;      // one block's product
  // The scales and their inverses in elimination order, where a block's are
  // consecutive.
  std::vector<double> ordered_row_scale_;
  std::vector<double> ordered_column_scale_;
  std::vector<double> ordered_row_inverse_;
  std::vector<double> ordered_column_inverse_;
  std::vector<double> block_scales_;  // the column factors of a block's inversion, as its rows swap
  std::vector<double> gathered_;  // the varying values, gathered when the caller gives none
  // Per varying entry, r_i min(1, c_j) of its row and column: while the
  // scales stay, every varying entry lies below its bound.
  std::vector<double> entry_bound_;
  // The entries that keep each varying row and column at half its scale or
  // more (where its constant part does not), with their floors, by entry;
  // witnessed_: every such row and column has one.
  std::vector<Index> witness_entry_;
  std::vector<double> witness_floor_;
  std::vector<double> entry_floor_;  // work space of learn_witnesses
  std::vector<Index> row_witness_;
  std::vector<Index> column_witness_;
  bool witnessed_ = false;
  std::vector<Index> swaps_;         // row swaps of one block's inversion
  std::vector<double> work_;         // the permuted right-hand side
  bool complete_ = false;
  Index redone_ = 0;
};

}  // namespace blocks
