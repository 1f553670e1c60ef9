#pragma once
// Where an entry sits among the stored values of a compressed column-major
// sparse matrix.

#include <algorithm>
#include <cstdint>

#include <Eigen/SparseCore>

// The position of entry (row, column) among the stored values of `matrix`,
// which holds that entry (the rows of each column ascending).
inline std::int32_t position_in(Eigen::SparseMatrix<double> const& matrix, std::int32_t row, std::int32_t column) {
  int const* inner = matrix.innerIndexPtr();
  int const* begin = inner + matrix.outerIndexPtr()[column];
  int const* end = inner + matrix.outerIndexPtr()[column + 1];
  return static_cast<std::int32_t>(std::lower_bound(begin, end, row) - inner);
}
