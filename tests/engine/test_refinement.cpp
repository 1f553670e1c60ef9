// Iterative refinement with residuals in long double: what it converges to,
// what it accepts at the floor of a nearly singular matrix, and what it
// refuses. The factorisations are dense LUs of perturbed matrices, so that
// their error is known; the solutions are checked against long-double solves.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "solvers/refinement.hpp"

namespace {

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// A well-conditioned random matrix whose columns are scaled by 2^-10 to 2^10
// (volts beside amperes, admittances beside impedances).
Eigen::MatrixXd scaled_matrix(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-10, 10);
  Eigen::MatrixXd a(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a(i, j) = 0.3 * value(random);
    a(i, i) += 2.0;
  }
  for (int j = 0; j < n; ++j) a.col(j) *= std::ldexp(1.0, exponent(random));
  return a;
}

// The largest error relative to the largest variable.
double normwise_error(Eigen::VectorXd const& x, LongVector const& exact) {
  return static_cast<double>((x.cast<long double>() - exact).cwiseAbs().maxCoeff() / exact.cwiseAbs().maxCoeff());
}

}  // namespace

TEST(Refinement, ConvergesFromAnInaccurateFactorisation) {
  // Factorisations of J (1 + 1e-6 R), R random: each step gains about five
  // digits, and the solution ends accurate to rounding.
  for (unsigned seed = 1; seed <= 10; ++seed) {
    int const n = 12;
    Eigen::MatrixXd const j = scaled_matrix(n, seed);
    Eigen::MatrixXd const perturbation = Eigen::MatrixXd::Random(n, n) * 1e-6;
    Eigen::PartialPivLU<Eigen::MatrixXd> const factors(j + j * perturbation);
    Eigen::VectorXd const b = Eigen::VectorXd::Random(n);
    LongVector const exact = LongMatrix(j.cast<long double>()).partialPivLu().solve(b.cast<long double>());
    Eigen::SparseMatrix<double> const matrix = j.sparseView();
    Eigen::VectorXd x = factors.solve(b);
    ASSERT_GT(normwise_error(x, exact), 1e-8) << seed;
    Refinement refinement;
    refinement.analyze(matrix);
    auto const solve = [&](Eigen::VectorXd& r) {
      r = factors.solve(r).eval();
      return true;
    };
    EXPECT_TRUE(refinement.refine(matrix, b, x, solve, 4)) << seed;
    EXPECT_LE(normwise_error(x, exact), 1e-15) << seed;
  }
}

TEST(Refinement, RefusesAFactorisationThatCannotContract) {
  // F = J / 3: each correction is three times the error (J^-1 E = -2), and
  // the solution is left where the corrections stopped shrinking.
  int const n = 8;
  Eigen::MatrixXd const j = scaled_matrix(n, 3);
  Eigen::PartialPivLU<Eigen::MatrixXd> const factors(j / 3.0);
  Eigen::VectorXd const b = Eigen::VectorXd::Random(n);
  Eigen::SparseMatrix<double> const matrix = j.sparseView();
  Eigen::VectorXd x = factors.solve(b);
  Eigen::VectorXd const unrefined = x;
  Refinement refinement;
  auto const solve = [&](Eigen::VectorXd& r) {
    r = factors.solve(r).eval();
    return true;
  };
  EXPECT_FALSE(refinement.refine(matrix, b, x, solve, 4));
  // A failed solve, and one that gives values not finite, refuse too.
  x = unrefined;
  EXPECT_FALSE(refinement.refine(matrix, b, x, [](Eigen::VectorXd&) { return false; }, 4));
  x = unrefined;
  auto const not_finite = [](Eigen::VectorXd& r) {
    r.setConstant(std::nan(""));
    return true;
  };
  EXPECT_FALSE(refinement.refine(matrix, b, x, not_finite, 4));
}

TEST(Refinement, AcceptsTheFloorOfANearlySingularMatrix) {
  // Close to voltage collapse the Jacobian is nearly singular (here cond
  // 1e15): the corrections stall at cond 2^-64 of the solution, far above
  // double's rounding, on a solution that is backward stable. Accepted, and
  // no less accurate than the dense LU's own.
  int const n = 10;
  Eigen::MatrixXd j = scaled_matrix(n, 5);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(j, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::VectorXd sigma = svd.singularValues();
  sigma[n - 1] = sigma[0] * 1e-15;
  j = svd.matrixU() * sigma.asDiagonal() * svd.matrixV().transpose();
  Eigen::PartialPivLU<Eigen::MatrixXd> const factors(j);
  Eigen::VectorXd const b = Eigen::VectorXd::Random(n);
  LongVector const exact = LongMatrix(j.cast<long double>()).partialPivLu().solve(b.cast<long double>());
  Eigen::SparseMatrix<double> const matrix = j.sparseView();
  Eigen::VectorXd x = factors.solve(b);
  auto const normwise = [&](Eigen::VectorXd const& y) {
    return static_cast<double>((y.cast<long double>() - exact).cwiseAbs().maxCoeff() / exact.cwiseAbs().maxCoeff());
  };
  double const dense_error = normwise(x);
  Refinement refinement;
  auto const solve = [&](Eigen::VectorXd& r) {
    r = factors.solve(r).eval();
    return true;
  };
  EXPECT_TRUE(refinement.refine(matrix, b, x, solve, 4));
  EXPECT_LE(normwise(x), std::max(dense_error, 1e-15));
}
