#pragma once
// Iterative refinement with residuals in extended precision:
//
//   r_k = b - J x_k          (products and sums in long double),
//   x_{k+1} = x_k + F^-1 r_k,
//
// where F^-1 is the solve of a factorisation F of J. With E = F - J, the
// error of x_{k+1} is J^-1 E times that of x_k, plus the rounding of x
// itself and J^-1 times the rounding of r_k. Computed in double, r_k carries
// errors of u |J| |x| (u = 2^-53), so refinement ends at a small backward
// error but leaves the variables with small scales (the potentials across a
// nano-ohm cable, a switch's currents) to the conditioning of J. In long
// double (2^-64 on x86-64) the residual's rounding falls 2,000 times lower,
// and while the factorisation is accurate enough to contract the error
// (||J^-1 E|| < 1/2, in the largest variable) the steps converge to the
// solution to within the conditioning of J times 2^-64, where the factors
// alone err by up to cond(J) 2^-53 (a dense LU with partial pivoting, on
// these Jacobians, errs like the refined solution).
//
// A correction that does not shrink to half the one before shows either the
// floor (cond(J) 2^-64, which lies above double's rounding on a Jacobian
// close to singular, near voltage collapse) or a factorisation too
// inaccurate to contract. At the floor the solution is backward stable: its
// componentwise backward error
//
//   omega = max_i |b - J x|_i / (|J| |x| + |b|)_i
//
// is a few units of double's rounding, as a dense LU's; it is accepted. A
// factorisation that cannot contract leaves omega far above.

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

class Refinement {
 public:
  // Learns the rows of the matrix's structure (done again by refine when the
  // structure's size changed, or after forget_structure).
  void analyze(Eigen::SparseMatrix<double> const& matrix);
  // The structure changed: the next refine learns it (most structures are
  // never refined, and keep no copy of their rows).
  void forget_structure() {
    row_start_.clear();
    row_column_.clear();
    row_entry_.clear();
  }

  // Refines x, a solution of J x = b, with `solve` (which solves J d = r in
  // place by the factorisation), at most `max_steps` times, until a
  // correction comes within `converged` of max |x| (normwise: the variables
  // mix volts and amperes), a correction within `squared` is applied, or
  // the corrections stop shrinking to half the one before. True when it
  // converged, or when x ends within `accepted` of max |x| of the last
  // correction applied or within `stable` in omega; false otherwise, or
  // when a solve failed or gave values not finite.
  template <class Solve>
  bool refine(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b, Eigen::VectorXd& x,
              Solve&& solve, int max_steps);

  // Corrections within this share of max |x| end the refinement: 4 units of
  // rounding of x itself.
  static constexpr double converged = 0x1p-50;
  // A solve that errs by a share e of max |x| computes its correction with
  // that same relative error: the error left after it is about e^2 (the
  // next correction would show it). Within this share, below rounding.
  static constexpr double squared = 0x1p-30;
  // Where the corrections stall, the last one applied estimates the error
  // left: a solution is accepted when it is within this share of max |x|,
  static constexpr double accepted = 0x1p-40;
  // or when its omega is within this (8 units of rounding).
  static constexpr double stable = 0x1p-50;

 private:
  // residual_ := b - J x, accumulated in long double row by row, in a
  // register (80-bit stores are slow).
  void extended_residual(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                         Eigen::VectorXd const& x);
  // Whether x, whose residual_ is computed, is within `stable` in omega.
  bool backward_stable(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                       Eigen::VectorXd const& x);
  // After corrections that stalled, the last of size `applied`.
  bool acceptable(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b, Eigen::VectorXd const& x,
                  double applied);

  // The matrix's entries by rows: row i's are row_entry_[row_start_[i] ..
  // row_start_[i + 1]), positions among its values, in columns row_column_.
  std::vector<int> row_start_;
  std::vector<int> row_column_;
  std::vector<int> row_entry_;
  Eigen::VectorXd residual_;
  Eigen::VectorXd correction_;
};

template <class Solve>
bool Refinement::refine(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b, Eigen::VectorXd& x,
                        Solve&& solve, int max_steps) {
  if (row_start_.size() != static_cast<std::size_t>(matrix.rows()) + 1 ||
      row_entry_.size() != static_cast<std::size_t>(matrix.nonZeros())) {
    analyze(matrix);
  }
  double previous = std::numeric_limits<double>::infinity();
  for (int step = 0; step < max_steps; ++step) {
    extended_residual(matrix, b, x);
    correction_ = residual_;
    if (!solve(correction_)) return false;
    double const size = correction_.cwiseAbs().maxCoeff();
    if (!std::isfinite(size)) return false;
    double const scale = x.cwiseAbs().maxCoeff();
    if (size > 0.5 * previous) return acceptable(matrix, b, x, previous);
    // A correction at the rounding of x is left out: adding it would only
    // perturb the last bits (and the potentials that a switch makes equal
    // would no longer be).
    if (size <= converged * scale) return true;
    x += correction_;
    if (size <= squared * scale) return true;
    previous = size;
  }
  extended_residual(matrix, b, x);
  return acceptable(matrix, b, x, previous);
}
