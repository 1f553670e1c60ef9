// Comparisons that meet a NaN: the graph form of a conditional expression
// may take the other branch than the tape, so the solver's Jacobian must
// then be the library's. Small equation systems, and flexible loads whose
// requested active power is NaN under the "keep_q" projection (whose sign
// counts a NaN request as negative, through a comparison on the tape).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "elements/control.hpp"
#include "elements/flexible_load.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "fixtures.hpp"
#include "grid.hpp"
#include "jacobian_checks.hpp"
#include "test_support.hpp"

namespace {

double const kNan = std::numeric_limits<double>::quiet_NaN();
double constexpr kTolerance = 1e-8;

// Newton's iteration with the library's dense Jacobian and a dense LU, from
// the solver's variables (which it leaves alone): the steps taken and the
// point reached.
std::pair<int, Eigen::VectorXd> dense_newton(AbstractNewton& solver, int max_iterations) {
  cppad_threads::Scope const scope(solver.library_number());
  CppAD::ADFun<double>& tape = solver.library_tape();
  Eigen::VectorXd x = solver.variables;
  Eigen::Index const n = x.size();
  Eigen::VectorXd y = tape.Forward(0, x);
  int iterations = 0;
  while ((y.hasNaN() || y.cwiseAbs().maxCoeff() > kTolerance) && iterations < max_iterations) {
    Eigen::VectorXd const flat = tape.Jacobian(x);
    Eigen::MatrixXd const jacobian = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> const>(
        flat.data(), n, n);
    x -= jacobian.fullPivLu().solve(y);
    y = tape.Forward(0, x);
    ++iterations;
  }
  return {iterations, x};
}

// The solver's Jacobian is the library's dense one before and after the
// solve, and the solve takes the steps of Newton's iteration with that
// Jacobian to the same point.
void expect_solved_as_with_the_dense_jacobian(AbstractNewton& solver, std::string const& what) {
  std::vector<double> residuals(static_cast<std::size_t>(solver.independents_size()));
  solver.get_residuals(residuals.data());
  for (double r : residuals) ASSERT_TRUE(std::isfinite(r)) << what << ": the residuals are finite";
  expect_dense_jacobian(solver, what + ", start");
  EXPECT_FALSE(solver.uses_jacobian_plan()) << what;
  auto const [dense_iterations, dense_point] = dense_newton(solver, 50);
  ASSERT_LT(dense_iterations, 50) << what << ": Newton with the dense Jacobian converges";
  auto const [iterations, error] = solver.solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance) << what;
  EXPECT_EQ(iterations, dense_iterations) << what;
  EXPECT_LE((solver.variables - dense_point).cwiseAbs().maxCoeff(), 1e-6) << what;
  expect_dense_jacobian(solver, what + ", solution");
}

// ---- Flexible loads asking for a NaN active power ---------------------------

enum class Wiring { single_phase, star, delta };

struct NanRequestCase {
  std::string name;
  Wiring wiring;
  double line_scale;  // of the series impedance of both lines
  double reactive;    // the reactive power asked with the NaN active power
};

void PrintTo(NanRequestCase const& c, std::ostream* os) { *os << c.name; }

// Source, line, bus with a three-phase constant-power load and the flexible
// load (constant active power, reactive power by voltage, "keep_q"), line,
// bus with another constant-power load.
std::unique_ptr<ElectricalNetwork> nan_request_network(Grid& grid, NanRequestCase const& c) {
  Bus* source = grid.source(230.0);
  auto const z = impedance(c.line_scale, true);
  Bus* near = grid.bus(4, 230.0);
  auto* first = grid.add<SimplifiedLine>(4, z.data());
  first->connect_side(*source, same_ports(4), true);
  first->connect_side(*near, same_ports(4), false);
  Bus* far = grid.bus(4, 230.0);
  auto* second = grid.add<SimplifiedLine>(4, z.data());
  second->connect_side(*near, same_ports(4), true);
  second->connect_side(*far, same_ports(4), false);
  Complex const three[3] = {Complex(1500.0, 300.0), Complex(1200.0, -100.0), Complex(900.0, 200.0)};
  near->connect(*grid.add<PowerLoad>(4, three), same_ports(4));
  far->connect(*grid.add<PowerLoad>(4, three), same_ports(4));

  bool const delta = c.wiring == Wiring::delta;
  double const u = delta ? 400.0 : 230.0;  // the voltage the laws see
  Control const constant("constant", 0.0, 0.0, 0.0, 0.0, 100.0, 1e-4);
  Control const q_u("q_u", 0.92 * u, 0.96 * u, 1.04 * u, 1.08 * u, 120.0, 2e-4);
  FlexibleParameter* law = grid.parameter(constant, q_u, Projection("keep_q", 180.0, 5e-4), 5000.0);
  Complex const nan_request(kNan, c.reactive);
  Complex const requests[3] = {Complex(2000.0, 500.0), nan_request, Complex(-1500.0, 400.0)};
  std::vector<FlexibleParameter*> const laws(3, law);
  switch (c.wiring) {
    case Wiring::single_phase:
      near->connect(*grid.add<FlexibleLoad>(2, &nan_request, std::vector<FlexibleParameter*>{law}), {{0, 0}, {3, 1}});
      break;
    case Wiring::star:
      near->connect(*grid.add<FlexibleLoad>(4, requests, laws), same_ports(4));
      break;
    case Wiring::delta:
      near->connect(*grid.add<DeltaFlexibleLoad>(3, requests, laws), same_ports(3));
      break;
  }
  return grid.network();
}

std::vector<NanRequestCase> nan_request_cases() {
  std::vector<NanRequestCase> cases;
  for (auto const& [wiring, name] : {std::pair{Wiring::single_phase, "SinglePhase"}, std::pair{Wiring::star, "Star"},
                                     std::pair{Wiring::delta, "Delta"}}) {
    for (double scale : {0.2, 1.0, 3.0}) {
      for (double reactive : {1500.0, -2500.0}) {
        cases.push_back({std::string(name) + "_Z" + std::to_string(static_cast<int>(scale * 10.0)) +
                             (reactive > 0.0 ? "_Q" : "_MinusQ"),
                         wiring, scale, reactive});
      }
    }
  }
  return cases;
}

class NanRequest : public ::testing::TestWithParam<NanRequestCase> {};

}  // namespace

TEST_P(NanRequest, JacobianAndNewtonAreTheLibrarys) {
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = nan_request_network(grid, GetParam());
    Newton solver(network.get(), optimize);
    expect_solved_as_with_the_dense_jacobian(solver, optimize ? "optimised" : "plain");
  }
}

INSTANTIATE_TEST_SUITE_P(KeepQ, NanRequest, ::testing::ValuesIn(nan_request_cases()),
                         [](auto const& info) { return info.param.name; });

// ---- Small systems ----------------------------------------------------------

// A comparison of a NaN parameter: the tape takes the false branch, the
// graph's form of "greater or equal" the true one. While the parameter is a
// number, the plan serves.
TEST(NanComparison, OfAParameterLeavesTheJacobianToTheLibrary) {
  EquationElement element({0.7, 2.5}, {kNan}, [](auto const& x, auto const& p, auto& r) {
    r[0] = CppAD::CondExpGe(p[0], ADouble(0.0), x[0] * x[1], 3.0 * x[0] * x[1]) - 6.0;
    r[1] = x[1] * x[1] - 4.0;
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  expect_solved_as_with_the_dense_jacobian(solver, "NaN parameter");
  element.parameters[0].update(1.0);
  solver.solve_load_flow(0, kTolerance);
  expect_dense_jacobian(solver, "parameter 1");
  EXPECT_TRUE(solver.uses_jacobian_plan());
  element.parameters[0].update(kNan);
  solver.solve_load_flow(0, kTolerance);
  expect_dense_jacobian(solver, "NaN again");
  EXPECT_FALSE(solver.uses_jacobian_plan());
}

// A comparison of a variable that is NaN at the current point; every
// coefficient of the plan is finite there, the comparison alone is not.
TEST(NanComparison, OfAVariableLeavesTheJacobianToTheLibrary) {
  EquationElement element({1.5, kNan}, {}, [](auto const& x, auto const&, auto& r) {
    r[0] = CppAD::CondExpGe(x[1], ADouble(0.0), x[0] * x[0], 3.0 * x[0] * x[0]) - 2.0;
    r[1] = x[1] - 1.0;
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  // Checked builds of the library would stop at the NaN residual.
  solver.library_tape().check_for_nan(false);
  expect_dense_jacobian(solver, "NaN variable");
  EXPECT_FALSE(solver.uses_jacobian_plan());
  double const point[2] = {1.5, 1.0};
  solver.set_variables(point);
  expect_dense_jacobian(solver, "number");
  EXPECT_TRUE(solver.uses_jacobian_plan());
}
