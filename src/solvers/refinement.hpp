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
// (||J^-1 E|| < 1/2) the steps converge to the solution, in every variable,
// to within the conditioning of J times 2^-64 (a dense LU with partial
// pivoting is as accurate on these Jacobians): a few steps from any
// backward-stable factorisation, whatever the scales. A correction that does not shrink to half the one before
// shows a factorisation too inaccurate to refine.

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

class Refinement {
 public:
  // Refines x, a solution of J x = b, with `solve` (which solves J d = r in
  // place by the factorisation), at most `max_steps` times, until a
  // correction comes within `converged` of max |x| (normwise: the variables
  // mix volts and amperes) or stops shrinking to half the one before. True
  // when the last correction applied was within `accepted` of max |x`;
  // false otherwise, or when a solve failed or gave values not finite.
  template <class Solve>
  bool refine(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b, Eigen::VectorXd& x,
              Solve&& solve, int max_steps);

  // Corrections within this share of max |x| end the refinement: 4 units of
  // rounding of x itself.
  static constexpr double converged = 0x1p-50;
  // Where the corrections stall, the last one applied estimates the error
  // left: a solution is accepted when it is within this share of max |x|.
  static constexpr double accepted = 0x1p-40;

 private:
  // correction_ := b - J x, accumulated in long double.
  void extended_residual(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b,
                         Eigen::VectorXd const& x);

  std::vector<long double> sums_;
  Eigen::VectorXd correction_;
};

template <class Solve>
bool Refinement::refine(Eigen::SparseMatrix<double> const& matrix, Eigen::VectorXd const& b, Eigen::VectorXd& x,
                        Solve&& solve, int max_steps) {
  double previous = std::numeric_limits<double>::infinity();
  for (int step = 0; step < max_steps; ++step) {
    extended_residual(matrix, b, x);
    if (!solve(correction_)) return false;
    double const size = correction_.cwiseAbs().maxCoeff();
    if (!std::isfinite(size)) return false;
    double const scale = x.cwiseAbs().maxCoeff();
    // Stalled: the corrections are at the floor that the residual's
    // rounding and the conditioning leave, or the factors cannot contract.
    if (size > 0.5 * previous) return previous <= accepted * scale;
    // A correction at the rounding of x is left out: adding it would only
    // perturb the last bits (and the potentials that a switch makes equal
    // would no longer be).
    if (size <= converged * scale) return true;
    x += correction_;
    previous = size;
  }
  return previous <= accepted * x.cwiseAbs().maxCoeff();
}
