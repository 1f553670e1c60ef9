#include "solvers/klu_solver.hpp"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

// KLU's 64-bit index interface is used so that no count overflows on large
// networks; Eigen's int indices are widened once per analysis.
struct KluSolver::State {
  klu_l_common common{};
  klu_l_symbolic* symbolic = nullptr;
  klu_l_numeric* numeric = nullptr;
  std::vector<SuiteSparse_long> outer;
  std::vector<SuiteSparse_long> inner;
  // Reciprocal condition estimate of the last full factorisation: a
  // refactorisation that falls far below it means the kept pivots no longer
  // suit the matrix, and a full factorisation chooses new ones.
  double reference_rcond = 0.0;
};

namespace {
// A refactorisation whose pivots degrade by more than this factor against the
// last full factorisation is redone with pivoting.
constexpr double pivot_degradation = 1e-3;
}  // namespace

KluSolver::KluSolver() : state_(new State) { klu_l_defaults(&state_->common); }

KluSolver::~KluSolver() {
  free_numeric();
  free_symbolic();
  delete state_;
}

void KluSolver::free_numeric() {
  if (state_->numeric != nullptr) klu_l_free_numeric(&state_->numeric, &state_->common);
  state_->numeric = nullptr;
}

void KluSolver::free_symbolic() {
  if (state_->symbolic != nullptr) klu_l_free_symbolic(&state_->symbolic, &state_->common);
  state_->symbolic = nullptr;
}

void KluSolver::analyze_pattern(Eigen::SparseMatrix<double> const& matrix) {
  free_numeric();
  free_symbolic();
  auto const n = static_cast<SuiteSparse_long>(matrix.cols());
  auto const nnz = static_cast<std::size_t>(matrix.nonZeros());
  int const* outer = matrix.outerIndexPtr();
  int const* inner = matrix.innerIndexPtr();
  state_->outer.assign(outer, outer + n + 1);
  state_->inner.assign(inner, inner + nnz);
  state_->symbolic = klu_l_analyze(n, state_->outer.data(), state_->inner.data(), &state_->common);
  if (state_->symbolic == nullptr && state_->common.status == KLU_OUT_OF_MEMORY) throw std::bad_alloc();
}

bool KluSolver::full_factorization(Eigen::SparseMatrix<double> const& matrix) {
  free_numeric();
  state_->numeric = klu_l_factor(state_->outer.data(), state_->inner.data(), const_cast<double*>(matrix.valuePtr()),
                                 state_->symbolic, &state_->common);
  if (state_->numeric == nullptr) {
    if (state_->common.status == KLU_OUT_OF_MEMORY) throw std::bad_alloc();
    return false;
  }
  if (!klu_l_rcond(state_->symbolic, state_->numeric, &state_->common)) return false;
  state_->reference_rcond = state_->common.rcond;
  return true;
}

bool KluSolver::factorize(Eigen::SparseMatrix<double> const& matrix) {
  if (state_->symbolic == nullptr) return false;
  if (state_->numeric == nullptr) return full_factorization(matrix);
  double* values = const_cast<double*>(matrix.valuePtr());
  bool const refactored = klu_l_refactor(state_->outer.data(), state_->inner.data(), values, state_->symbolic,
                                         state_->numeric, &state_->common) &&
                          state_->common.status == KLU_OK &&
                          klu_l_rcond(state_->symbolic, state_->numeric, &state_->common) &&
                          state_->common.rcond >= pivot_degradation * state_->reference_rcond;
  return refactored || full_factorization(matrix);
}

bool KluSolver::solve(Eigen::VectorXd& b) {
  if (state_->numeric == nullptr) return false;
  return klu_l_solve(state_->symbolic, state_->numeric, static_cast<SuiteSparse_long>(b.size()), 1, b.data(),
                     &state_->common) != 0 &&
         state_->common.status == KLU_OK;
}
