#include "solvers/klu_solver.hpp"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

// KLU's int interface takes the matrix's own index arrays, so the structure
// is not copied (a Jacobian's entry count fits an int, as Eigen's does).
struct KluSolver::State {
  klu_common common{};
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  // Reciprocal condition estimate of the last full factorisation: a
  // refactorisation that falls far below it means the kept pivots no longer
  // suit the matrix, and a full factorisation chooses new ones.
  double reference_rcond = 0.0;
};

namespace {
// A pivot is taken off the diagonal when the diagonal entry is below this
// share of the largest in its column (KLU's default, 1e-3, favours sparsity):
// a growth of at most 10 per step, where 1000 gave Newton steps 2,500 times
// less accurate than a dense LU's on a feeder of nano-ohm cables beside
// switches.
constexpr double partial_pivoting_threshold = 0.1;
// A refactorisation whose pivots degrade by more than this factor against the
// last full factorisation is redone with pivoting.
constexpr double pivot_degradation = 1e-3;
}  // namespace

KluSolver::KluSolver() : state_(new State) {
  klu_defaults(&state_->common);
  state_->common.tol = partial_pivoting_threshold;
}

KluSolver::~KluSolver() {
  free_numeric();
  free_symbolic();
  delete state_;
}

void KluSolver::free_numeric() {
  if (state_->numeric != nullptr) klu_free_numeric(&state_->numeric, &state_->common);
  state_->numeric = nullptr;
}

void KluSolver::free_symbolic() {
  if (state_->symbolic != nullptr) klu_free_symbolic(&state_->symbolic, &state_->common);
  state_->symbolic = nullptr;
}

void KluSolver::analyze_pattern(Eigen::SparseMatrix<double> const& matrix) {
  free_numeric();
  free_symbolic();
  state_->symbolic = klu_analyze(static_cast<int>(matrix.cols()), const_cast<int*>(matrix.outerIndexPtr()),
                                 const_cast<int*>(matrix.innerIndexPtr()), &state_->common);
  if (state_->symbolic == nullptr && state_->common.status == KLU_OUT_OF_MEMORY) throw std::bad_alloc();
}

bool KluSolver::full_factorization(Eigen::SparseMatrix<double> const& matrix) {
  free_numeric();
  state_->numeric = klu_factor(const_cast<int*>(matrix.outerIndexPtr()), const_cast<int*>(matrix.innerIndexPtr()),
                               const_cast<double*>(matrix.valuePtr()), state_->symbolic, &state_->common);
  if (state_->numeric == nullptr) {
    if (state_->common.status == KLU_OUT_OF_MEMORY) throw std::bad_alloc();
    return false;
  }
  if (!klu_rcond(state_->symbolic, state_->numeric, &state_->common)) return false;
  state_->reference_rcond = state_->common.rcond;
  return true;
}

bool KluSolver::factorize(Eigen::SparseMatrix<double> const& matrix) {
  if (state_->symbolic == nullptr) return false;
  if (state_->numeric == nullptr) return full_factorization(matrix);
  double* values = const_cast<double*>(matrix.valuePtr());
  bool const refactored =
      klu_refactor(const_cast<int*>(matrix.outerIndexPtr()), const_cast<int*>(matrix.innerIndexPtr()), values,
                   state_->symbolic, state_->numeric, &state_->common) &&
      state_->common.status == KLU_OK && klu_rcond(state_->symbolic, state_->numeric, &state_->common) &&
      state_->common.rcond >= pivot_degradation * state_->reference_rcond;
  return refactored || full_factorization(matrix);
}

bool KluSolver::solve(Eigen::VectorXd& b) {
  if (state_->numeric == nullptr) return false;
  return klu_solve(state_->symbolic, state_->numeric, static_cast<int>(b.size()), 1, b.data(), &state_->common) != 0 &&
         state_->common.status == KLU_OK;
}
