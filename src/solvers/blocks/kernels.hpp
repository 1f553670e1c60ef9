#pragma once
// Dense kernels on column-major blocks. The common block sizes are fixed at
// compile time, so that the loops unroll and vectorise; B = 0 is any size.
// The kernels are instantiated where they are called: the file that calls
// them is compiled with -O3.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blocks {

using Index = std::int32_t;

// A pivot smaller than this fraction of the largest entry of its diagonal
// block makes the factorisation by blocks give up: without pivoting between
// blocks, it could not be trusted.
constexpr double smallest_pivot = 1e-13;

template <int B>
struct Size {
  static constexpr Index of(Index) { return B; }
};
template <>
struct Size<0> {
  static Index of(Index b) { return b; }
};

// Replaces a b x b block D by its inverse by Gauss-Jordan elimination, with
// its pivots chosen in the scaled block D~ = diag(row_factor) D
// diag(column_factor); false on a pivot that is zero, tiny against the
// scaled block or not finite. `largest` receives max |D~|; `factor` is work
// space of b values.
//
// The block is column-major, so its rows as stored are the columns of the
// matrix: the elimination works on the transpose, row by contiguous row,
// with partial pivoting (the transpose's inverse is the inverse's
// transpose). The candidates of step c are the entries (c, r), r >= c, of
// the working block, whose scaled values are those of the unscaled ones
// times column_factor[r] (and one common row factor): the factors are powers
// of two, so comparing unscaled values times factors chooses exactly the
// pivots of an elimination of D~, and the unscaled elimination gives that
// elimination's inverse, scaled back, bit for bit (barring underflow).
template <int B>
bool invert(double* __restrict a, Index size, double const* __restrict row_factor,
            double const* __restrict column_factor, Index* __restrict swaps, double* __restrict factor,
            double& largest) {
  Index const b = Size<B>::of(size);
  // The largest scaled magnitude by four running maxima, which overlap where
  // one would wait on the last; an entry that is not finite refuses the block.
  double maxima[4] = {0.0, 0.0, 0.0, 0.0};
  bool not_a_number = false;
  for (Index q = 0; q < b; ++q) {
    double const* aq = a + q * b;
    double const factor = column_factor[q];
    Index p = 0;
    for (; p + 4 <= b; p += 4) {
      for (Index m = 0; m < 4; ++m) {
        double const x = std::abs(aq[p + m]) * (row_factor[p + m] * factor);
        maxima[m] = x > maxima[m] ? x : maxima[m];
        not_a_number |= x != x;
      }
    }
    for (; p < b; ++p) {
      double const x = std::abs(aq[p]) * (row_factor[p] * factor);
      maxima[0] = x > maxima[0] ? x : maxima[0];
      not_a_number |= x != x;
    }
  }
  largest = std::max(std::max(maxima[0], maxima[1]), std::max(maxima[2], maxima[3]));
  if (not_a_number || !std::isfinite(largest)) return false;
  // The column factors follow the rows of the working block as they swap.
  for (Index r = 0; r < b; ++r) factor[r] = column_factor[r];
  for (Index c = 0; c < b; ++c) {
    Index p = c;
    double pivot_size = std::abs(a[c * b + c]) * factor[c];
    for (Index r = c + 1; r < b; ++r) {
      double const size_r = std::abs(a[r * b + c]) * factor[r];
      if (size_r > pivot_size) {
        p = r;
        pivot_size = size_r;
      }
    }
    if (!(pivot_size * row_factor[c] > smallest_pivot * largest)) return false;
    swaps[c] = p;
    if (p != c) {
      std::swap_ranges(a + c * b, a + c * b + b, a + p * b);
      std::swap(factor[c], factor[p]);
    }
    double* __restrict pivot_row = a + c * b;
    double const inverse = 1.0 / pivot_row[c];
    pivot_row[c] = 1.0;
    for (Index m = 0; m < b; ++m) pivot_row[m] *= inverse;
    // Rows are distinct: no row aliases the pivot row.
    for (Index r = 0; r < b; ++r) {
      if (r == c) continue;
      double* __restrict row = a + r * b;
      double const multiplier = row[c];
      row[c] = 0.0;
      for (Index m = 0; m < b; ++m) row[m] -= multiplier * pivot_row[m];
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

// max |m(p, q)| row_factor[p] column_factor[q] over a rows x columns block:
// each row's maximum over the columns kept apart (the rows of a column are
// contiguous), then one short reduction. The maxima may drop a NaN, which
// cannot arise unseen in a factorisation: the Jacobian is finite, a diagonal
// block with a NaN fails its inversion, and an overflow shows as an infinite
// multiplier before any infinity meets another.
template <int B>
double largest_scaled(double const* __restrict m, Index n_rows, Index columns, double const* __restrict row_factor,
                      double const* __restrict column_factor) {
#if defined(__SSE2__)
  if constexpr (B > 0 && B % 2 == 0) {
    // Pairs of rows in SSE2 registers (every x86-64 has them): compilers
    // leave this loop of maxima scalar.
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
  }
#endif
  Index const rows = Size<B>::of(n_rows);
  double result = 0.0;
  for (Index q = 0; q < columns; ++q) {
    for (Index p = 0; p < rows; ++p) {
      result = std::max(result, std::abs(m[q * rows + p]) * row_factor[p] * column_factor[q]);
    }
  }
  return result;
}

// The kernels of one block size, chosen once per block.
struct Kernels {
  bool (*invert)(double*, Index, double const*, double const*, Index*, double*, double&);
  void (*subtract_product)(double*, double const*, double const*, Index, Index, Index);
  void (*apply_inverse)(double const*, double*, Index, Index, double*);
  void (*subtract_product_vector)(double*, double const*, double const*, Index, Index);
  void (*apply_inverse_vector)(double const*, double*, Index, double*);
  // Over blocks of this many rows.
  double (*largest_scaled)(double const*, Index, Index, double const*, double const*);
};

template <int B>
constexpr Kernels kernels_of() {
  return {&invert<B>,         &subtract_product<B>,     &apply_inverse<B>, &subtract_product_vector<B>,
          &apply_inverse_vector<B>, &largest_scaled<B>};
}

// Fixed sizes for blocks whose partners have their size too.
inline Kernels const& kernels_for(Index size) {
  static constexpr Kernels fixed[] = {kernels_of<0>(), kernels_of<0>(), kernels_of<2>(), kernels_of<0>(),
                                      kernels_of<4>(), kernels_of<0>(), kernels_of<6>(), kernels_of<0>(),
                                      kernels_of<8>()};
  return size >= 0 && size <= 8 ? fixed[size] : fixed[0];
}

// The kernels for a product of blocks of these sizes; any size unless all three agree.
inline Kernels const& kernels_for(Index rows, Index inner, Index columns) {
  return rows == inner && inner == columns ? kernels_for(rows) : kernels_for(0);
}

}  // namespace blocks
