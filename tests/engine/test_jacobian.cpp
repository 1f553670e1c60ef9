// The Newton Jacobian from the plan of the tape's operations, against the
// library's forward mode over coloured columns (the method it replaces) and
// the library's dense Jacobian, on hub networks, every element family and
// every operation the plan differentiates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/center_transformer.hpp"
#include "elements/control.hpp"
#include "elements/current_load.hpp"
#include "elements/flexible_load.hpp"
#include "elements/load_balancer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/shunt_line.hpp"
#include "elements/simplified_line.hpp"
#include "elements/single_transformer.hpp"
#include "elements/switch.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "grid.hpp"
#include "every_family.hpp"
#include "jacobian_checks.hpp"
#include "test_support.hpp"

namespace {

int largest_row(Sparse const& matrix) {
  Eigen::VectorXi count = Eigen::VectorXi::Zero(matrix.rows());
  for (Eigen::Index k = 0; k < matrix.nonZeros(); ++k) ++count[matrix.innerIndexPtr()[k]];
  return count.maxCoeff();
}

}  // namespace

TEST(JacobianPlan, HubFeedersMatchTheLibrary) {
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = hub_network(grid, 45, 11);
    Newton solver(network.get(), optimize);
    ASSERT_GT(solver.independents_size(), 3000);
    std::string const what = optimize ? "optimised" : "plain";
    int const zeros = expect_library_jacobian(solver, what + ", flat start");
    EXPECT_TRUE(solver.uses_jacobian_plan());
    // The source bus's rows need more colours than one group of directions.
    EXPECT_GT(largest_row(solver.compute_jacobian()), 300);
    EXPECT_GT(zeros, 0);  // lines without mutual terms
    auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
    EXPECT_LE(error, 1e-8);
    EXPECT_GE(iterations, 2);
    expect_library_jacobian(solver, what + ", solution");
    shake(solver, 7);
    expect_library_jacobian(solver, what + ", shaken");
  }
}

TEST(JacobianPlan, HubFeedersMatchTheDenseJacobian) {
  Grid grid;
  auto network = hub_network(grid, 36, 2);
  Newton solver(network.get(), false);
  EXPECT_GT(largest_row(solver.compute_jacobian()), 240);
  expect_dense_jacobian(solver, "flat start");
  shake(solver, 3);
  expect_dense_jacobian(solver, "shaken");
  EXPECT_TRUE(solver.uses_jacobian_plan());
}

TEST(JacobianPlan, EveryElementFamilyMatchesTheLibrary) {
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = every_family(grid);
    Newton solver(network.get(), optimize);
    std::string const what = optimize ? "optimised" : "plain";
    expect_library_jacobian(solver, what + ", flat start");
    EXPECT_TRUE(solver.uses_jacobian_plan());
    expect_dense_jacobian(solver, what + ", flat start");
    for (unsigned seed : {1u, 2u, 3u}) {
      shake(solver, seed);
      expect_library_jacobian(solver, what + ", shaken " + std::to_string(seed));
    }
    EXPECT_TRUE(solver.uses_jacobian_plan());
  }
}

TEST(JacobianPlan, EveryOperationMatchesTheDenseJacobian) {
  // Every operation the plan differentiates, on variables, parameters and
  // mixtures, with conditional expressions of every comparison; x5 enters no
  // equation (a column without entries) and x0 - x0 gives a stored zero.
  auto const equations = [](auto const& x, auto const& p, auto& r) {
    using CppAD::CondExpEq;
    using CppAD::CondExpGe;
    using CppAD::CondExpGt;
    using CppAD::CondExpLe;
    using CppAD::CondExpLt;
    r[0] = exp(x[0] * p[0]) + log(x[1] * x[1] + 1.0) - sqrt(x[2] * x[2] + p[1]) + tanh(x[3] / p[2]);
    r[1] = sin(x[0]) * cos(x[1]) + abs(x[2] - 0.3) + pow(x[3] * x[3] + 1.0, 1.5) + pow(p[0], x[1]) +
           pow(x[2] * x[2] + 2.0, x[0]);
    r[2] = x[0] / x[1] + p[1] / x[2] - x[3] / p[0] + sinh(x[4]) - cosh(x[0]) + atan(x[1]) + (x[0] - x[0]);
    r[3] = CondExpLt(x[0], x[1], x[2] * x[2], x[3]) + CondExpLe(x[1], p[0], x[0], 2.0 * x[4]) +
           CondExpEq(x[2], x[2], x[3] * x[4], x[0]) + CondExpGt(x[3], x[0], exp(x[1]), x[2]) +
           CondExpGe(p[2], x[4], x[0] * p[1], x[1] * x[1]);
    r[4] = sign(x[0]) * x[1] + expm1(x[2] * 0.1) + log1p(x[3] * x[3]) + erf(x[4]) + asinh(x[0]) + 3.0 * x[1] - p[2];
    r[5] = x[0] + x[1] + x[2] + x[3] + x[4] - p[0] * x[0] - p[1] * x[1] - x[2] / p[2];
  };
  for (bool optimize : {false, true}) {
    EquationElement element({0.7, 1.3, -0.4, 0.9, 0.2, 5.0}, {0.5, 2.0, 4.0}, equations);
    ElectricalNetwork network({&element});
    Newton solver(&network, optimize);
    std::string const what = optimize ? "optimised" : "plain";
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
      if (seed != 0) shake(solver, seed);
      expect_library_jacobian(solver, what + ", point " + std::to_string(seed));
      expect_dense_jacobian(solver, what + ", point " + std::to_string(seed));
      EXPECT_TRUE(solver.uses_jacobian_plan()) << what;
    }
    Eigen::MatrixXd const jacobian = Eigen::MatrixXd(solver.compute_jacobian());
    EXPECT_EQ(jacobian.col(5).cwiseAbs().sum(), 0.0);
  }
}

TEST(JacobianPlan, FollowsTheParametersLastGivenToTheTape) {
  Grid grid;
  auto network = hub_network(grid, 3, 4);
  Newton solver(network.get(), false);
  expect_library_jacobian(solver, "recorded parameters");
  auto* line = dynamic_cast<SimplifiedLine*>(network->elements[3]);
  auto* load = dynamic_cast<PowerLoad*>(network->elements[5]);
  ASSERT_NE(line, nullptr);
  ASSERT_NE(load, nullptr);
  Sparse const before = solver.compute_jacobian();
  // Updates reach the tape at the next solve only.
  auto const z = impedance(0.2, true);
  line->update_line_parameters(z.data());
  Complex const power[1] = {Complex(2500.0, -800.0)};
  load->update_powers(power);
  Sparse const unchanged = solver.compute_jacobian();
  EXPECT_EQ((Eigen::MatrixXd(unchanged) - Eigen::MatrixXd(before)).cwiseAbs().maxCoeff(), 0.0);
  solver.solve_load_flow(0, 1e-8);
  expect_library_jacobian(solver, "new line and load");
  EXPECT_GT((Eigen::MatrixXd(solver.compute_jacobian()) - Eigen::MatrixXd(before)).cwiseAbs().maxCoeff(), 1.0);
  // A load alone: the constant part stays, the load's entries follow.
  Complex const other[1] = {Complex(-900.0, 300.0)};
  load->update_powers(other);
  solver.solve_load_flow(0, 1e-8);
  expect_library_jacobian(solver, "new load");
  shake(solver, 5);
  expect_library_jacobian(solver, "new load, shaken");
}

TEST(JacobianPlan, NonFiniteValuesAreTheLibrarys) {
  // log(x0) at x0 = 0 is -inf and its derivative +inf; x0 x1 with x1 = inf
  // gives NaN where the library multiplies an infinity by zero.
  EquationElement element({1.0, 2.0}, {1.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = log(x[0]) + x[1] * p[0];
    r[1] = x[0] * x[1] - 2.0;
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  expect_library_jacobian(solver, "finite");
  EXPECT_TRUE(solver.uses_jacobian_plan());
  double const infinity = std::numeric_limits<double>::infinity();
  for (auto const& point :
       {std::vector<double>{0.0, 2.0}, std::vector<double>{1.0, infinity}, std::vector<double>{-1.0, std::nan("")}}) {
    solver.set_variables(point.data());
    expect_library_jacobian(solver, "non-finite");
    EXPECT_FALSE(solver.uses_jacobian_plan());
  }
  double const back[2] = {3.0, 0.5};
  solver.set_variables(back);
  expect_library_jacobian(solver, "finite again");
  EXPECT_TRUE(solver.uses_jacobian_plan());
}
