#include "solvers/blocks/factors.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "solvers/blocks/kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blocks {

namespace {

std::size_t at(Index k) { return static_cast<std::size_t>(k); }

// The scale of a row or column whose largest magnitude is `largest`: the
// power of two just above it, so that scaling is exact and a scale changes
// only when its largest entry crosses a power of two. A row or column without
// a nonzero entry (which no pivot survives anyway) keeps 1; the exponent is
// bounded so that the product of a row's and a column's scales stays normal.
double power_of_two_above(double largest) {
  // From the exponent bits rather than by frexp and ldexp, calls to the
  // library for every varying row and column: a finite x > 0 of biased
  // exponent e lies in [2^(e-1023), 2^(e-1022)), so the scale is
  // 2^(e-1022), of biased exponent e + 1.
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &largest, sizeof bits);
  auto const biased = static_cast<std::int64_t>(bits >> 52) + 1;
  bits = static_cast<std::uint64_t>(std::clamp<std::int64_t>(biased, 1023 - 500, 1023 + 500)) << 52;
  double scale = 0.0;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

// Copies a run of a matrix's entries: most are a block's rows in one column,
// a few values long, where a call to memmove costs more than the copy.
inline void copy_run(double const* __restrict from, Index length, double* __restrict to) {
  Index e = 0;
  for (; e + 4 <= length; e += 4) {
    to[e] = from[e];
    to[e + 1] = from[e + 1];
    to[e + 2] = from[e + 2];
    to[e + 3] = from[e + 3];
  }
  for (; e < length; ++e) to[e] = from[e];
}

// Whether `scale` is still the scale of a row or column whose largest
// magnitude is now `largest`: two comparisons for the common case, where
// `largest` stays in [scale / 2, scale).
inline bool keeps_scale(double largest, double scale) {
  return (largest < scale && largest >= 0.5 * scale) || power_of_two_above(largest) == scale;
}

}  // namespace

void Factors::allocate(Analysis const& a) {
  auto const n_blocks = a.block_count();
  auto const n = a.order.size();
  values_.assign(at(a.column_start.empty() ? 0 : a.column_start.back()), 0.0);
  static_values_.assign(at(a.static_size), 0.0);
  dirty_.assign(at(n_blocks), 1);
  tainted_.assign(at(n_blocks), 0);
  first_failure_ = -1;
  growth_.assign(at(n_blocks), 0.0);
  conditioning_.assign(at(n_blocks), 0.0);
  diagonal_largest_.assign(at(n_blocks), 0.0);
  largest_.assign(n, 0.0);
  column_largest_.assign(n, 0.0);
  worst_.assign(at(n_blocks), -1);
  row_scale_.assign(n, 1.0);
  column_scale_.assign(n, 1.0);
  row_inverse_.assign(n, 1.0);
  row_constant_.assign(n, 0.0);
  column_constant_.assign(n, 0.0);
  auto const largest = at(a.largest_block);
  scratch_.assign(largest * largest, 0.0);
  block_scales_.assign(largest, 0.0);
  ordered_row_scale_.assign(n, 1.0);
  ordered_column_scale_.assign(n, 1.0);
  ordered_row_inverse_.assign(n, 1.0);
  ordered_column_inverse_.assign(n, 1.0);
  gathered_.assign(a.varying_position.size(), 0.0);
  entry_bound_.assign(a.varying_position.size(), 0.0);
  row_witness_.assign(n, -1);
  column_witness_.assign(n, -1);
  entry_floor_.assign(a.varying_position.size(), 0.0);
  witness_entry_.clear();
  witness_floor_.clear();
  witnessed_ = false;
  swaps_.assign(largest, 0);
  work_.assign(n, 0.0);
  complete_ = false;
  redone_ = 0;
}

bool Factors::factorize(Analysis const& a, Eigen::SparseMatrix<double> const& matrix, double const* varying_values) {
  return factorize_columns(a, matrix, varying_values, true);
}

bool Factors::refactorize(Analysis const& a, Eigen::SparseMatrix<double> const& matrix,
                          double const* varying_values) {
  return factorize_columns(a, matrix, varying_values, !complete_);
}

bool Factors::scale(Analysis const& a, Eigen::SparseMatrix<double> const& matrix, double const* varying_values,
                    bool all) {
  // Rows first (the largest magnitude of each), then the columns of the
  // matrix with its rows so scaled, each to a power of two: the scaled
  // matrix has entries below 1 and one of at least 1/2 in every row and
  // column, whatever the units of its rows (currents, voltages) and columns
  // (potentials, currents). The entries that do not vary are scanned by a
  // full factorisation only (row_constant_, column_constant_); a
  // refactorisation visits the varying entries, and keeps the scales only
  // when none changes: a column's constant part was measured with the rows'
  // scales of then, and every block it does not redo keeps factors and a
  // growth measured with the scales of then. Scales are kept by variable,
  // so that the matrix is read in its own order and its rows' scales nearly
  // so (a column's rows are its bus's and its neighbours').
  //
  // A scale s stays while the largest magnitude L of its row or column stays
  // in [s / 2, s). The upper side holds when every varying entry a_ij lies
  // below r_i min(1, c_j) (its row's scale, and its column's times its
  // row's: |a_ij| / r_i < c_j), the constant parts being below already. The
  // lower side holds where the constant part reaches s / 2, or else where
  // one varying entry, the row's or column's witness, still does: the
  // largest at the last full factorisation. So a refactorisation compares
  // each varying value with its bound, in the order of the values, and each
  // witness with its floor; only when one of them fails does it compute
  // every varying row's and column's largest magnitude, which decides.
  double const* given = matrix.valuePtr();
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  auto const n = static_cast<Index>(matrix.cols());
  if (all) {
    std::fill(row_constant_.begin(), row_constant_.end(), 0.0);
    for (Index j = 0; j < n; ++j) {
      for (int p = outer[j]; p < outer[j + 1]; ++p) {
        if (!a.varying_entry[at(p)]) row_constant_[at(inner[p])] = std::max(row_constant_[at(inner[p])], std::abs(given[p]));
      }
    }
  }
  // The varying values in the caller's order: together when the caller gives
  // them so (they lie apart among the matrix's values), each entry's row and
  // column near those of the entries around it.
  auto const count = a.varying_position.size();
  if (varying_values == nullptr) {
    for (std::size_t k = 0; k < count; ++k) gathered_[k] = given[a.varying_position[k]];
    varying_values = gathered_.data();
  }
  if (!all) {
    if (within_bounds(varying_values)) return true;
    if (!keeps_scales(a, varying_values)) return false;
    // Kept, though a witness fell below its floor: new witnesses.
    learn_witnesses(a, varying_values);
    return true;
  }
  std::copy(row_constant_.begin(), row_constant_.end(), largest_.begin());
  for (std::size_t k = 0; k < count; ++k) {
    double& row = largest_[at(a.varying_row[k])];
    row = std::max(row, std::abs(varying_values[k]));
  }
  for (Index v = 0; v < n; ++v) {
    row_scale_[at(v)] = power_of_two_above(largest_[at(v)]);
    row_inverse_[at(v)] = 1.0 / row_scale_[at(v)];
  }
  for (Index j = 0; j < n; ++j) {
    double largest = 0.0;
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      if (!a.varying_entry[at(p)]) largest = std::max(largest, std::abs(given[p]) * row_inverse_[at(inner[p])]);
    }
    column_constant_[at(j)] = largest;
  }
  std::copy(column_constant_.begin(), column_constant_.end(), column_largest_.begin());
  for (std::size_t k = 0; k < count; ++k) {
    double& column = column_largest_[at(a.varying_column[k])];
    column = std::max(column, std::abs(varying_values[k]) * row_inverse_[at(a.varying_row[k])]);
  }
  for (Index j = 0; j < n; ++j) {
    column_scale_[at(j)] = power_of_two_above(column_largest_[at(j)]);
  }
  // The same in elimination order, where a block's are consecutive.
  for (Index p = 0; p < n; ++p) {
    auto const v = at(a.order[at(p)]);
    ordered_row_inverse_[at(p)] = row_inverse_[v];
    ordered_column_inverse_[at(p)] = 1.0 / column_scale_[v];
    ordered_row_scale_[at(p)] = row_scale_[v];
    ordered_column_scale_[at(p)] = column_scale_[v];
  }
  for (std::size_t k = 0; k < count; ++k) {
    entry_bound_[k] = row_scale_[at(a.varying_row[k])] * std::min(1.0, column_scale_[at(a.varying_column[k])]);
  }
  learn_witnesses(a, varying_values);
  return true;
}

bool Factors::within_bounds(double const* varying_values) const {
  // Every varying entry below its bound (one comparison each, in the order
  // of the values: no row or column is visited), and every witness at its
  // floor.
  if (!witnessed_) return false;
  std::size_t const count = entry_bound_.size();
  double const* bound = entry_bound_.data();
  int outside = 0;
  std::size_t k = 0;
#if defined(__SSE2__)
  // By SSE2 pairs (a magnitude not below its bound, or not a number, sets
  // its lane), two pairs at a time: compilers leave this loop scalar.
  __m128d const sign = _mm_set1_pd(-0.0);
  __m128d outside_pairs = _mm_setzero_pd();
  __m128d outside_next = _mm_setzero_pd();
  for (; k + 4 <= count; k += 4) {
    __m128d const first = _mm_andnot_pd(sign, _mm_loadu_pd(varying_values + k));
    __m128d const second = _mm_andnot_pd(sign, _mm_loadu_pd(varying_values + k + 2));
    outside_pairs = _mm_or_pd(outside_pairs, _mm_cmpnlt_pd(first, _mm_loadu_pd(bound + k)));
    outside_next = _mm_or_pd(outside_next, _mm_cmpnlt_pd(second, _mm_loadu_pd(bound + k + 2)));
  }
  outside = _mm_movemask_pd(_mm_or_pd(outside_pairs, outside_next));
#endif
  for (; k < count; ++k) outside |= !(std::abs(varying_values[k]) < bound[k]);
  std::size_t const witnesses = witness_entry_.size();
  for (std::size_t w = 0; w < witnesses; ++w) {
    outside |= !(std::abs(varying_values[witness_entry_[w]]) >= witness_floor_[w]);
  }
  return outside == 0;
}

bool Factors::keeps_scales(Analysis const& a, double const* varying_values) {
  // The largest magnitude of every varying row and column, from their
  // constant parts (measured with the rows' scales of then, which are those
  // of now if no row's changes) and the varying entries, read once for their
  // rows' and their columns' maxima together, by runs of one row (its
  // maximum and its scale kept in registers).
  for (Index const row : a.varying_rows) largest_[at(row)] = row_constant_[at(row)];
  for (Index const column : a.varying_columns) column_largest_[at(column)] = column_constant_[at(column)];
  auto const runs = a.varying_run_start.size() - 1;
  for (std::size_t r = 0; r < runs; ++r) {
    auto const first = at(a.varying_run_start[r]);
    auto const last = at(a.varying_run_start[r + 1]);
    double& row = largest_[at(a.varying_row[first])];
    double const row_inverse = row_inverse_[at(a.varying_row[first])];
    double row_max = row;
    for (std::size_t k = first; k < last; ++k) {
      double const magnitude = std::abs(varying_values[k]);
      row_max = std::max(row_max, magnitude);
      double& column = column_largest_[at(a.varying_column[k])];
      column = std::max(column, magnitude * row_inverse);
    }
    row = row_max;
  }
  for (Index const row : a.varying_rows) {
    if (!keeps_scale(largest_[at(row)], row_scale_[at(row)])) return false;
  }
  for (Index const column : a.varying_columns) {
    if (!keeps_scale(column_largest_[at(column)], column_scale_[at(column)])) return false;
  }
  return true;
}

void Factors::learn_witnesses(Analysis const& a, double const* varying_values) {
  // The largest varying entry of each varying row and column (in the
  // column, scaled by its row), where the constant part does not already
  // reach half the scale.
  for (Index const row : a.varying_rows) {
    largest_[at(row)] = 0.0;
    row_witness_[at(row)] = -1;
  }
  for (Index const column : a.varying_columns) {
    column_largest_[at(column)] = 0.0;
    column_witness_[at(column)] = -1;
  }
  auto const count = static_cast<Index>(a.varying_position.size());
  for (Index k = 0; k < count; ++k) {
    auto const row = at(a.varying_row[at(k)]);
    auto const column = at(a.varying_column[at(k)]);
    double const magnitude = std::abs(varying_values[k]);
    if (magnitude > largest_[row]) {
      largest_[row] = magnitude;
      row_witness_[row] = k;
    }
    if (magnitude * row_inverse_[row] > column_largest_[column]) {
      column_largest_[column] = magnitude * row_inverse_[row];
      column_witness_[column] = k;
    }
  }
  // Each witness's floor by entry (the highest where an entry witnesses both
  // its row and its column), then in the order of the values.
  std::fill(entry_floor_.begin(), entry_floor_.end(), 0.0);
  witnessed_ = true;
  auto const witness = [&](Index k, double floor) {
    if (k < 0 || !(std::abs(varying_values[k]) >= floor)) {
      witnessed_ = false;  // a row or column of zeros: the full check serves
      return;
    }
    entry_floor_[at(k)] = std::max(entry_floor_[at(k)], floor);
  };
  for (Index const row : a.varying_rows) {
    double const floor = 0.5 * row_scale_[at(row)];
    if (row_constant_[at(row)] < floor) witness(row_witness_[at(row)], floor);
  }
  for (Index const column : a.varying_columns) {
    double const floor = 0.5 * column_scale_[at(column)];
    if (column_constant_[at(column)] >= floor) continue;
    Index const k = column_witness_[at(column)];
    witness(k, k < 0 ? floor : floor * row_scale_[at(a.varying_row[at(k)])]);
  }
  witness_entry_.clear();
  witness_floor_.clear();
  for (Index k = 0; k < count; ++k) {
    if (entry_floor_[at(k)] == 0.0) continue;
    witness_entry_.push_back(k);
    witness_floor_.push_back(entry_floor_[at(k)]);
  }
}

bool Factors::factorize_columns(Analysis const& a, Eigen::SparseMatrix<double> const& matrix,
                                double const* varying_values, bool all) {
  if (matrix.nonZeros() != a.entry_count) return false;
  complete_ = false;
  redone_ = 0;
  // New scales make every block's pivots and growth those of other scales: all are redone.
  if (!scale(a, matrix, varying_values, all)) {
    all = true;
    scale(a, matrix, varying_values, all);
  }
  if (all) std::fill(growth_.begin(), growth_.end(), 0.0);
  double const* given = matrix.valuePtr();
  auto const n_blocks = a.block_count();
  first_failure_ = -1;
  for (Index k = 0; k < n_blocks; ++k) {
    // A column is redone when its entries may have changed or a column it
    // receives updates from was redone; otherwise it holds what the last
    // factorisation left, which is what it would compute again.
    bool dirty = all || a.varying[at(k)];
    for (Index u = a.update_start[at(k)]; u < a.update_start[at(k) + 1] && !dirty; ++u) {
      dirty = dirty_[at(a.updates[at(u)].source)];
    }
    bool tainted = false;
    for (Index u = a.update_start[at(k)]; u < a.update_start[at(k) + 1] && first_failure_ >= 0 && !tainted; ++u) {
      tainted = tainted_[at(a.updates[at(u)].source)];
    }
    dirty_[at(k)] = dirty;
    tainted_[at(k)] = tainted;
    if (!dirty) continue;
    if (tainted) {
      // Updated through a block whose pivots failed: neither factorised nor
      // measured (its figures would be those of a wrong matrix).
      growth_[at(k)] = 0.0;
      conditioning_[at(k)] = 0.0;
      worst_[at(k)] = -1;
      continue;
    }
    ++redone_;
    bool const inverted = factorize_column(a, k, given, all);
    measure_growth(a, k, inverted);
    if (!inverted) {
      // Not complete; the blocks that the failed one does not reach go on,
      // so that the caller sees how many fail of themselves (a trunk of
      // laterals, each behind a closed switch, fails in every lateral).
      if (first_failure_ < 0) first_failure_ = k;
      tainted_[at(k)] = 1;
    }
  }
  complete_ = first_failure_ < 0;
  return complete_;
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
        if (!run->varying) copy_run(given + run->position, run->length, values + run->destination);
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
      copy_run(given + run->position, run->length, values + run->destination);
    }
    // A_ab -= A_ac U_cb from every block c eliminated before.
    for (Update const* u = first_update; u != last_update; ++u) subtract(*u);
  }
  // The pivots are chosen by their size in the scaled matrix, as if the
  // block were inverted as R_k^-1 D_k C_k^-1 (a column of nano-ohm
  // admittances does not outweigh the unit entries of a switch's equations).
  Index const b = a.block_size(k);
  Index const start = a.block_start[at(k)];
  if (!kernels_for(b).invert(column, b, ordered_row_inverse_.data() + start, ordered_column_inverse_.data() + start,
                             swaps_.data(), block_scales_.data(), diagonal_largest_[at(k)])) {
    return false;
  }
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
  // Bounded multipliers bound that growth. They do not bound the error of
  // D~_k^-1 itself, which every solve applies: a block that holds most of a
  // section can be ill-conditioned with multipliers of 1 to 3, and its
  // inverse then carries an error of about u cond(D~_k) into every later
  // block. Its conditioning
  //   max |D~_k| max |D~_k^-1|
  // is the second figure of trust. The neighbour with the largest multiplier
  // is where pivoting between blocks would have found the pivot: the block
  // to join with.
  Index const first = a.neighbour_start[at(k)];
  Index const last = a.neighbour_start[at(k) + 1];
  growth_[at(k)] = inverted ? 0.0 : std::numeric_limits<double>::infinity();
  conditioning_[at(k)] = std::numeric_limits<double>::infinity();
  worst_[at(k)] = -1;
  Index const b = a.block_size(k);
  // The scales of block k's rows and columns, and of each neighbour's: in
  // elimination order, a block's are consecutive.
  Index const start_k = a.block_start[at(k)];
  double const* rows_k = ordered_row_scale_.data() + start_k;
  double const* columns_k = ordered_column_scale_.data() + start_k;
  double const* row_inverse_k = ordered_row_inverse_.data() + start_k;
  double const* column_inverse_k = ordered_column_inverse_.data() + start_k;
  double const* inverse = values_.data() + a.column_start[at(k)];
  // |L~_jk| <= b max |D~_k^-1| max |A~_jk|: the exact multipliers only where
  // that bound does not already show them small. A block whose pivots failed
  // has no multipliers: its entries as they stood rank its neighbours.
  double const inverse_largest =
      inverted ? kernels_for(b).largest_scaled(inverse, b, b, columns_k, rows_k) : 1.0;
  if (inverted) conditioning_[at(k)] = diagonal_largest_[at(k)] * inverse_largest;
  if (first == last) return;
  // A neighbour block that no update reaches holds the matrix's own entries,
  // at most 1 once scaled: then U~_kj = D~_k^-1 A~_kj and L~_jk = A~_jk
  // D~_k^-1 are within b max |D~_k^-1|. Where that bound is within trust and
  // the conditioning too, the block is trusted whichever neighbour holds the
  // largest multiplier, and those neighbours are not read (in a radial
  // network, most blocks): its growth is recorded as the bound.
  double const bound = static_cast<double>(b) * inverse_largest;
  bool const bounded = inverted && bound <= trusted_growth && conditioning_[at(k)] <= trusted_conditioning;
  double const* upper_factor = inverted ? columns_k : row_inverse_k;
  double worst = -1.0;

  for (Index s = first; s < last; ++s) {
    Index const j = a.neighbour[at(s)];
    if (bounded && !a.neighbour_updated[at(s)]) {
      if (bound > worst) {
        worst = bound;
        worst_[at(k)] = j;
      }
      growth_[at(k)] = std::max(growth_[at(k)], bound);
      continue;
    }
    Index const width = a.block_size(j);
    double const* row_inverse_j = ordered_row_inverse_.data() + a.block_start[at(j)];
    double const* column_inverse_j = ordered_column_inverse_.data() + a.block_start[at(j)];
    double const* upper = values_.data() + a.upper[at(s)];  // U_kj (A_kj if not inverted), b x width
    double const* lower = values_.data() + a.lower[at(s)];  // A_jk, width x b
    double const upper_growth = kernels_for(b).largest_scaled(upper, b, width, upper_factor, column_inverse_j);
    double lower_growth = static_cast<double>(b) * inverse_largest *
                          kernels_for(width).largest_scaled(lower, width, b, row_inverse_j, column_inverse_k);
    if (inverted && lower_growth > trusted_growth) {
      // L_jk = A_jk D_k^-1, by the product kernel into the work space.
      double* product = scratch_.data();
      std::fill(product, product + width * b, 0.0);
      kernels_for(width, b, b).subtract_product(product, lower, inverse, width, b, b);
      lower_growth = kernels_for(width).largest_scaled(product, width, b, row_inverse_j, rows_k);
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
  if (conditioning_[at(k)] != conditioning_[at(k)]) conditioning_[at(k)] = std::numeric_limits<double>::infinity();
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
