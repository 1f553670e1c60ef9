#include "solvers/blocks/factors.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "solvers/blocks/kernels.hpp"

namespace blocks {

namespace {

std::size_t at(Index k) { return static_cast<std::size_t>(k); }

// A scale of 0 (a row or column without a nonzero entry, which no pivot
// survives anyway) is taken as 1, so that nothing divides by it.
double usable(double scale) { return scale > 0.0 ? scale : 1.0; }

// max |m(p, q)| row_factor[p] column_factor[q] over a column-major rows x
// columns block: each row's maximum over the columns kept apart (the rows of
// a column are contiguous, so this vectorises), then one short reduction; the
// common numbers of rows are fixed at compile time, as in the kernels. The
// maxima may drop a NaN, which cannot arise unseen: the Jacobian is finite, a
// diagonal block with a NaN fails its inversion, and an overflow shows as an
// infinite multiplier before any infinity meets another.
template <int B>
double largest_scaled(double const* __restrict m, Index columns, double const* __restrict row_factor,
                      double const* __restrict column_factor) {
#if defined(__SSE2__)
  // Pairs of rows in SSE2 registers (every x86-64 has them): compilers leave
  // this loop of maxima scalar.
  static_assert(B % 2 == 0, "pairs of rows");
  __m128d largest[B / 2];
  for (int i = 0; i < B / 2; ++i) largest[i] = _mm_setzero_pd();
  __m128d const sign = _mm_set1_pd(-0.0);
  for (Index q = 0; q < columns; ++q) {
    __m128d const factor = _mm_set1_pd(column_factor[q]);
    for (int i = 0; i < B / 2; ++i) {
      __m128d const x = _mm_mul_pd(_mm_andnot_pd(sign, _mm_loadu_pd(m + q * B + 2 * i)), factor);
      largest[i] = _mm_max_pd(largest[i], x);
    }
  }
  __m128d result = _mm_setzero_pd();
  for (int i = 0; i < B / 2; ++i) result = _mm_max_pd(result, _mm_mul_pd(largest[i], _mm_loadu_pd(row_factor + 2 * i)));
  return std::max(_mm_cvtsd_f64(result), _mm_cvtsd_f64(_mm_unpackhi_pd(result, result)));
#else
  double largest[B] = {};
  for (Index q = 0; q < columns; ++q) {
    for (int p = 0; p < B; ++p) largest[p] = std::max(largest[p], std::abs(m[q * B + p]) * column_factor[q]);
  }
  double result = 0.0;
  for (int p = 0; p < B; ++p) result = std::max(result, largest[p] * row_factor[p]);
  return result;
#endif
}

double largest_scaled_any(double const* m, Index rows, Index columns, double const* row_factor,
                          double const* column_factor) {
  double result = 0.0;
  for (Index q = 0; q < columns; ++q) {
    for (Index p = 0; p < rows; ++p) result = std::max(result, std::abs(m[q * rows + p]) * row_factor[p] * column_factor[q]);
  }
  return result;
}

double largest_scaled(double const* m, Index rows, Index columns, double const* row_factor,
                      double const* column_factor) {
  switch (rows) {
    case 2:
      return largest_scaled<2>(m, columns, row_factor, column_factor);
    case 4:
      return largest_scaled<4>(m, columns, row_factor, column_factor);
    case 6:
      return largest_scaled<6>(m, columns, row_factor, column_factor);
    case 8:
      return largest_scaled<8>(m, columns, row_factor, column_factor);
    default:
      return largest_scaled_any(m, rows, columns, row_factor, column_factor);
  }
}
}  // namespace

void Factors::allocate(Analysis const& a) {
  auto const n_blocks = a.block_count();
  auto const n = a.order.size();
  values_.assign(at(a.column_start.empty() ? 0 : a.column_start.back()), 0.0);
  static_values_.assign(at(a.static_size), 0.0);
  dirty_.assign(at(n_blocks), 1);
  growth_.assign(at(n_blocks), 0.0);
  worst_.assign(at(n_blocks), -1);
  row_scale_.assign(n, 1.0);
  column_scale_.assign(n, 1.0);
  row_inverse_.assign(n, 1.0);
  column_inverse_.assign(n, 1.0);
  row_constant_.assign(n, 0.0);
  column_constant_.assign(n, 0.0);
  auto const largest = at(a.largest_block);
  scratch_.assign(largest * largest, 0.0);
  swaps_.assign(largest, 0);
  work_.assign(n, 0.0);
  complete_ = false;
  redone_ = 0;
}

bool Factors::factorize(Analysis const& a, Eigen::SparseMatrix<double> const& matrix) {
  return factorize_columns(a, matrix, true);
}

bool Factors::refactorize(Analysis const& a, Eigen::SparseMatrix<double> const& matrix) {
  return factorize_columns(a, matrix, !complete_);
}

void Factors::scale(Analysis const& a, Eigen::SparseMatrix<double> const& matrix, bool all) {
  // Rows first (the largest magnitude of each), then the columns of the
  // matrix with its rows so scaled: the scaled matrix has entries of at most
  // 1 and a 1 in every row and column, whatever the units of its rows
  // (currents, voltages) and columns (potentials, currents). The entries that
  // do not vary are scanned by a full factorisation only; a refactorisation
  // visits the rows and columns of the varying entries, each once.
  double const* given = matrix.valuePtr();
  if (all) {
    std::fill(row_constant_.begin(), row_constant_.end(), 0.0);
    for (Entry const& run : a.entries) {
      if (run.varying) continue;
      for (Index e = 0; e < run.length; ++e) {
        double& row = row_constant_[at(a.row_place[at(run.position + e)])];
        row = std::max(row, std::abs(given[run.position + e]));
      }
    }
    for (std::size_t p = 0; p < row_scale_.size(); ++p) {
      row_scale_[p] = usable(row_constant_[p]);
      row_inverse_[p] = 1.0 / row_scale_[p];
    }
  }
  // The rows' maxima gathered column by column: the values are read in
  // their own order, and only the rows' scales are read at random.
  for (Index const row : a.varying_rows) row_scale_[at(row)] = row_constant_[at(row)];
  for (VaryingRun const& run : a.varying_runs) {
    double* rows = row_scale_.data() + run.row;
    double const* values = given + run.position;
    for (Index e = 0; e < run.length; ++e) rows[e] = std::max(rows[e], std::abs(values[e]));
  }
  for (Index const row : a.varying_rows) {
    row_scale_[at(row)] = usable(row_scale_[at(row)]);
    row_inverse_[at(row)] = 1.0 / row_scale_[at(row)];
  }
  if (all) {
    std::fill(column_constant_.begin(), column_constant_.end(), 0.0);
    int const* outer = matrix.outerIndexPtr();
    for (Index j = 0; j < static_cast<Index>(matrix.cols()); ++j) {
      double& column = column_constant_[at(a.place[at(j)])];
      for (int p = outer[j]; p < outer[j + 1]; ++p) {
        if (a.varying_entry[at(p)]) continue;
        column = std::max(column, std::abs(given[p]) * row_inverse_[at(a.row_place[at(p)])]);
      }
    }
    for (std::size_t p = 0; p < column_scale_.size(); ++p) {
      column_scale_[p] = usable(column_constant_[p]);
      column_inverse_[p] = 1.0 / column_scale_[p];
    }
  }
  for (VaryingColumn const& column : a.varying_columns) {
    double largest = column_constant_[at(column.place)];
    for (Index r = column.begin; r < column.end; ++r) {
      VaryingRun const& run = a.varying_runs[at(r)];
      double const* inverse = row_inverse_.data() + run.row;
      double const* values = given + run.position;
      for (Index e = 0; e < run.length; ++e) largest = std::max(largest, std::abs(values[e]) * inverse[e]);
    }
    column_scale_[at(column.place)] = usable(largest);
    column_inverse_[at(column.place)] = 1.0 / column_scale_[at(column.place)];
  }
}

bool Factors::factorize_columns(Analysis const& a, Eigen::SparseMatrix<double> const& matrix, bool all) {
  if (matrix.nonZeros() != a.entry_count) return false;
  complete_ = false;
  redone_ = 0;
  scale(a, matrix, all);
  if (all) std::fill(growth_.begin(), growth_.end(), 0.0);
  double const* given = matrix.valuePtr();
  auto const n_blocks = a.block_count();
  for (Index k = 0; k < n_blocks; ++k) {
    // A column is redone when its entries may have changed or a column it
    // receives updates from was redone; otherwise it holds what the last
    // factorisation left, which is what it would compute again.
    bool dirty = all || a.varying[at(k)];
    for (Index u = a.update_start[at(k)]; u < a.update_start[at(k) + 1] && !dirty; ++u) {
      dirty = dirty_[at(a.updates[at(u)].source)];
    }
    dirty_[at(k)] = dirty;
    if (!dirty) continue;
    ++redone_;
    bool const inverted = factorize_column(a, k, given, all);
    measure_growth(a, k, inverted);
    if (!inverted) return false;
  }
  complete_ = true;
  return true;
}

bool Factors::factorize_column(Analysis const& a, Index k, double const* given, bool all) {
  double* values = values_.data();
  double* column = values + a.column_start[at(k)];
  double* column_end = values + a.column_start[at(k) + 1];
  Entry const* first_entry = a.entries.data() + a.entry_start[at(k)];
  Entry const* last_entry = a.entries.data() + a.entry_start[at(k) + 1];
  Update const* first_update = a.updates.data() + a.update_start[at(k)];
  Update const* last_update = a.updates.data() + a.update_start[at(k) + 1];
  auto const subtract = [&](Update const& u) {
    kernels_for(u.rows, u.inner, u.columns)
        .subtract_product(values + u.target, values + u.lower, values + u.upper, u.rows, u.inner, u.columns);
  };
  Index const kept = a.static_start[at(k)];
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
        if (!a.redone[at(u->source)]) subtract(*u);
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
      if (a.redone[at(u->source)]) subtract(*u);
    }
  } else {
    // Values that no entry sets start at 0 (fill, and the zeros of sparse blocks).
    if (!a.covered[at(k)]) std::fill(column, column_end, 0.0);
    for (Entry const* run = first_entry; run != last_entry; ++run) {
      std::copy(given + run->position, given + run->position + run->length, values + run->destination);
    }
    // A_ab -= A_ac U_cb from every block c eliminated before.
    for (Update const* u = first_update; u != last_update; ++u) subtract(*u);
  }
  Index const b = a.block_size(k);
  if (!kernels_for(b).invert(column, b, swaps_.data())) return false;
  // U_kj = D_k^-1 A_kj.
  for (Index s = a.neighbour_start[at(k)]; s < a.neighbour_start[at(k) + 1]; ++s) {
    Index const width = a.block_size(a.neighbour[at(s)]);
    kernels_for(b, b, width).apply_inverse(column, values + a.upper[at(s)], b, width, scratch_.data());
  }
  return true;
}

void Factors::measure_growth(Analysis const& a, Index k, bool inverted) {
  // In the scaled matrix (see scale), the multipliers of block k are
  //   U~_kj = C_k D_k^-1 A_kj C_j^-1   and   L~_ik = R_i^-1 A_ik D_k^-1 R_k,
  // and what its elimination subtracts from block (i, j) is L~_ik D~_k U~_kj.
  // Bounded multipliers bound that growth, and with it the backward error of
  // the factorisation; an ill-conditioned diagonal block shows as large
  // multipliers too (its inverse is large against its neighbours). The
  // neighbour with the largest multiplier is where pivoting between blocks
  // would have found the pivot: the block to join with.
  Index const first = a.neighbour_start[at(k)];
  Index const last = a.neighbour_start[at(k) + 1];
  growth_[at(k)] = inverted ? 0.0 : std::numeric_limits<double>::infinity();
  worst_[at(k)] = -1;
  if (first == last) return;
  Index const b = a.block_size(k);
  Index const start = a.block_start[at(k)];
  double const* rows_k = row_scale_.data() + start;
  double const* columns_k = column_scale_.data() + start;
  double const* inverse = values_.data() + a.column_start[at(k)];
  // |L~_jk| <= b max |D~_k^-1| max |A~_jk|: the exact multipliers only where
  // that bound does not already show them small. A block whose pivots failed
  // has no multipliers: its entries as they stood rank its neighbours.
  double const inverse_largest =
      inverted ? largest_scaled(inverse, b, b, columns_k, rows_k) : 1.0;
  double const* upper_factor = inverted ? columns_k : row_inverse_.data() + start;
  double worst = -1.0;
  for (Index s = first; s < last; ++s) {
    Index const j = a.neighbour[at(s)];
    Index const width = a.block_size(j);
    Index const start_j = a.block_start[at(j)];
    double const* upper = values_.data() + a.upper[at(s)];  // U_kj (A_kj if not inverted), b x width
    double const* lower = values_.data() + a.lower[at(s)];  // A_jk, width x b
    double const upper_growth =
        largest_scaled(upper, b, width, upper_factor, column_inverse_.data() + start_j);
    double lower_growth = static_cast<double>(b) * inverse_largest *
                          largest_scaled(lower, width, b, row_inverse_.data() + start_j,
                                         column_inverse_.data() + start);
    if (inverted && lower_growth > trusted_growth) {
      // L_jk = A_jk D_k^-1, by the product kernel into the work space.
      double* product = scratch_.data();
      std::fill(product, product + width * b, 0.0);
      kernels_for(width, b, b).subtract_product(product, lower, inverse, width, b, b);
      lower_growth = largest_scaled(product, width, b, row_inverse_.data() + start_j, rows_k);
    }
    double const neighbour_growth = std::max(upper_growth, lower_growth);
    if (neighbour_growth > worst) {
      worst = neighbour_growth;
      worst_[at(k)] = j;
    }
    if (inverted) growth_[at(k)] = std::max(growth_[at(k)], neighbour_growth);
  }
  // A NaN growth is no trust.
  if (growth_[at(k)] != growth_[at(k)]) growth_[at(k)] = std::numeric_limits<double>::infinity();
}

void Factors::solve(Analysis const& a, Eigen::VectorXd& b) {
  auto const n = static_cast<Index>(a.order.size());
  double* x = work_.data();
  for (Index p = 0; p < n; ++p) x[p] = b[a.order[at(p)]];
  double const* values = values_.data();
  auto const n_blocks = a.block_count();
  // L D: each block solved by its diagonal, then pushed into its later neighbours.
  for (Index k = 0; k < n_blocks; ++k) {
    Index const start = a.block_start[at(k)];
    Index const size = a.block_size(k);
    kernels_for(size).apply_inverse_vector(values + a.column_start[at(k)], x + start, size, scratch_.data());
    for (Index s = a.neighbour_start[at(k)]; s < a.neighbour_start[at(k) + 1]; ++s) {
      Index const i = a.neighbour[at(s)];
      kernels_for(a.block_size(i), size, size)
          .subtract_product_vector(x + a.block_start[at(i)], values + a.lower[at(s)], x + start, a.block_size(i), size);
    }
  }
  // U, last block first.
  for (Index k = n_blocks; k-- > 0;) {
    Index const start = a.block_start[at(k)];
    Index const size = a.block_size(k);
    for (Index s = a.neighbour_start[at(k)]; s < a.neighbour_start[at(k) + 1]; ++s) {
      Index const j = a.neighbour[at(s)];
      Index const columns = a.block_size(j);
      kernels_for(size, columns, columns)
          .subtract_product_vector(x + start, values + a.upper[at(s)], x + a.block_start[at(j)], size, columns);
    }
  }
  for (Index p = 0; p < n; ++p) b[a.order[at(p)]] = x[p];
}

}  // namespace blocks
