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
#include "jacobian_checks.hpp"
#include "test_support.hpp"

namespace {

// Counts the stored entries of each row by tallying the inner index of every stored entry, which
// is the row in column-major storage, and returns the largest count. Explicit zeros are stored
// entries too, so they are counted.
int largest_row(Sparse const& matrix) {
  Eigen::VectorXi count = Eigen::VectorXi::Zero(matrix.rows());
  for (Eigen::Index k = 0; k < matrix.nonZeros(); ++k) ++count[matrix.innerIndexPtr()[k]];
  return count.maxCoeff();
}

// One feeder with an element of every family and every law of the flexible
// loads.
std::unique_ptr<ElectricalNetwork> every_family(Grid& grid) {
  // The feeder from hub runs through a line, a shunt line, a closed switch and an open switch. The
  // transformers hang off a separate 11 kV bus that has its own source.
  Bus* hub = grid.source(230.0);
  auto const z = impedance(1.0, true);
  std::vector<Complex> y_shunt(16, Complex(0.0, -1e-4));
  // The 4 by 4 shunt admittance is stored flat. k*5 for k = 0..3 gives indices 0, 5, 10 and 15,
  // the diagonal, which gets a conductance; every other entry keeps the -1e-4 j susceptance.
  for (int k = 0; k < 4; ++k) y_shunt[static_cast<std::size_t>(k * 5)] = Complex(1e-5, 6e-4);

  Bus* b1 = grid.bus(4, 230.0);
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  line->connect_side(*hub, same_ports(4), true);
  line->connect_side(*b1, same_ports(4), false);

  Bus* b2 = grid.bus(4, 230.0);
  auto* shunt = grid.add<ShuntLine>(4, y_shunt.data(), z.data());
  shunt->connect_side(*b1, same_ports(4), true);
  shunt->connect_side(*b2, same_ports(4), false);
  auto* ground = grid.add<Ground>();
  ground->connect(*shunt, {{0, 8}});
  ground->connect(*grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.1, 0.0)}.data()), {{0, 1}});
  b2->connect(*grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.1, 0.0)}.data()), {{3, 0}});
  ground->connect(*grid.add<Ground>(), {{0, 0}});
  // The admittance between the neutral of b2 and the ground closes the loop.
  {
    auto* earthing = grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.5, 0.0)}.data());
    b2->connect(*earthing, {{3, 1}});
    ground->connect(*earthing, {{0, 0}});
  }

  Bus* b3 = grid.bus(4, 230.0);
  auto* closed = grid.add<Switch>(4);
  closed->connect_side(*b2, same_ports(4), true);
  closed->connect_side(*b3, same_ports(4), false);
  Bus* b4 = grid.bus(4, 230.0);
  // b4 is reached only through the open switch, and each of its four ports gets its own potential
  // reference below.
  auto* open = grid.add<OpenSwitch>(4);
  open->connect_side(*b3, same_ports(4), true);
  open->connect_side(*b4, same_ports(4), false);
  b4->connect(*grid.add<PotentialRef>(), {{0, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{1, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{2, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{3, 0}});

  // Each array holds three values, which serve both the star loads on four ports and the delta
  // loads on three ports.
  Complex const s3[3] = {Complex(800.0, 200.0), Complex(600.0, -100.0), Complex(700.0, 50.0)};
  Complex const i3[3] = {Complex(2.0, -0.5), Complex(1.5, 0.2), Complex(-1.0, 1.0)};
  Complex const y3[3] = {Complex(0.01, -0.002), Complex(0.02, 0.0), Complex(0.015, 0.001)};
  b3->connect(*grid.add<PowerLoad>(4, s3), same_ports(4));
  b3->connect(*grid.add<DeltaPowerLoad>(3, s3), same_ports(3));
  b3->connect(*grid.add<CurrentLoad>(4, i3), same_ports(4));
  b3->connect(*grid.add<DeltaCurrentLoad>(3, i3), same_ports(3));
  b3->connect(*grid.add<AdmittanceLoad>(4, y3), same_ports(4));
  b3->connect(*grid.add<DeltaAdmittanceLoad>(3, y3), same_ports(3));
  b3->connect(*grid.add<LoadBalancer>(Complex(0.02, 0.05), Complex(1e-5, -1e-4), 1.0), same_ports(4));

  // Flexible loads: every control, every projection, and parameters shared.
  Control const constant("constant", 0.0, 0.0, 0.0, 0.0, 100.0, 1e-4);
  Control const production("p_max_u_production", 0.0, 0.0, 240.0, 250.0, 200.0, 1e-4);
  Control const consumption("p_max_u_consumption", 210.0, 215.0, 0.0, 0.0, 150.0, 1e-3);
  Control const q_u("q_u", 210.0, 220.0, 240.0, 250.0, 120.0, 2e-4);
  // Each of these parameters is used by both flexible loads, on different phases, because the
  // delta load takes them in a rotated order. One parameter therefore feeds entries in several
  // rows.
  FlexibleParameter* euclidean = grid.parameter(production, q_u, Projection("euclidean", 300.0, 1e-3), 2000.0);
  FlexibleParameter* keep_p = grid.parameter(consumption, q_u, Projection("keep_p", 250.0, 2e-3), 1500.0);
  FlexibleParameter* keep_q = grid.parameter(constant, q_u, Projection("keep_q", 180.0, 5e-4), 1800.0);
  // The first request has negative active power and the other two positive.
  Complex const flexible[3] = {Complex(-1200.0, 300.0), Complex(900.0, -200.0), Complex(1000.0, 100.0)};
  b3->connect(*grid.add<FlexibleLoad>(4, flexible, std::vector<FlexibleParameter*>{euclidean, keep_p, keep_q}),
              same_ports(4));
  b3->connect(*grid.add<DeltaFlexibleLoad>(3, flexible, std::vector<FlexibleParameter*>{keep_q, euclidean, keep_p}),
              same_ports(3));

  // Transformers: three-phase Dyn11 with a delta reference on its HV side,
  // single-phase and centre-tapped ones feeding split-phase loads.
  Bus* mv = grid.bus(3, 11000.0);
  auto const mv_voltages = phase_voltages(11000.0);
  // The source is given two line-to-line voltages, phase 0 to 1 and phase 1 to 2, for its three
  // ports.
  auto* mv_source = grid.add<DeltaVoltageSource>(
      3, std::vector<Complex>{mv_voltages[0] - mv_voltages[1], mv_voltages[1] - mv_voltages[2]}.data());
  mv->connect(*mv_source, same_ports(3));
  mv->connect(*grid.add<DeltaPotentialRef>(3), same_ports(3));
  Bus* lv = grid.bus(4, 230.0);
  // The ratio 230 * sqrt(3) / 11000 is about 398.4 / 11000, roughly 0.0362, which takes the 11 kV
  // line voltage to a 230 V phase voltage on the wye side.
  auto* dyn11 = grid.add<ThreePhaseTransformer>(3, 4, "D", "y", Complex(0.01, 0.03), Complex(1e-6, -2e-5),
                                                230.0 * std::sqrt(3.0) / 11000.0, 11);
  dyn11->connect_side(*mv, same_ports(3), true);
  dyn11->connect_side(*lv, same_ports(4), false);
  lv->connect(*grid.add<PotentialRef>(), {{3, 0}});
  lv->connect(*grid.add<PowerLoad>(4, s3), same_ports(4));

  Bus* single = grid.bus(2, 230.0);
  auto* single_transformer = grid.add<SingleTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5), Complex(0.5, 0.0));
  // Its primary sits across phase 0 and the neutral (port 3) of lv. Port 1 of the secondary is
  // referenced just below.
  single_transformer->connect_side(*lv, {{0, 0}, {1, 3}}, true);
  single_transformer->connect_side(*single, same_ports(2), false);
  single->connect(*grid.add<PotentialRef>(), {{1, 0}});
  single->connect(*grid.add<PowerLoad>(2, s3), same_ports(2));

  Bus* split = grid.bus(3, 120.0);
  auto* centre = grid.add<CenterTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5), 0.5);
  // The centre-tapped transformer sits across phase 1 and the neutral of lv. Port 2 of split is
  // referenced, and each half load runs from an outer port to it.
  centre->connect_side(*lv, {{0, 1}, {1, 3}}, true);
  centre->connect_side(*split, same_ports(3), false);
  split->connect(*grid.add<PotentialRef>(), {{2, 0}});
  Complex const half[1] = {Complex(400.0, 100.0)};
  split->connect(*grid.add<PowerLoad>(2, half), {{0, 0}, {2, 1}});
  split->connect(*grid.add<PowerLoad>(2, half), {{1, 0}, {2, 1}});
  return grid.network();
}

}  // namespace

TEST(JacobianPlan, HubFeedersMatchTheLibrary) {
  // The recorded tape and its optimised form must both give the library's Jacobian through the
  // plan.
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = hub_network(grid, 45, 11);
    Newton solver(network.get(), optimize);
    // The network must be large enough that a row needs many colours; the ASSERT ends the test
    // otherwise.
    ASSERT_GT(solver.independents_size(), 3000);
    std::string const what = optimize ? "optimised" : "plain";
    // expect_library_jacobian returns a count, which must be positive here, as the note on its
    // check below says.
    int const zeros = expect_library_jacobian(solver, what + ", flat start");
    EXPECT_TRUE(solver.uses_jacobian_plan());
    // The source bus's rows need more colours than one group of directions.
    EXPECT_GT(largest_row(solver.compute_jacobian()), 300);
    EXPECT_GT(zeros, 0);  // lines without mutual terms
    // Newton gets 20 iterations to reach 1e-8. At least two steps are required, so the next
    // comparison is at a point other than the flat start.
    auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
    EXPECT_LE(error, 1e-8);
    EXPECT_GE(iterations, 2);
    expect_library_jacobian(solver, what + ", solution");
    // The Jacobians are compared again at a point moved by shake with seed 7, away from the
    // solution.
    shake(solver, 7);
    expect_library_jacobian(solver, what + ", shaken");
  }
}

TEST(JacobianPlan, HubFeedersMatchTheDenseJacobian) {
  Grid grid;
  auto network = hub_network(grid, 36, 2);
  Newton solver(network.get(), false);
  // On this network the source rows still hold more than 240 entries, while the comparison is
  // against the library's dense Jacobian.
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
    // Each family goes through both comparisons: the library's forward mode and its dense
    // Jacobian.
    expect_library_jacobian(solver, what + ", flat start");
    EXPECT_TRUE(solver.uses_jacobian_plan());
    expect_dense_jacobian(solver, what + ", flat start");
    // The three seeds give three more points after the flat start, and the plan must still be in
    // use after all of them.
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
    // There are six variables and three parameters. The sixth variable, 5.0, appears in no
    // residual, and the six residuals make the system square.
    EquationElement element({0.7, 1.3, -0.4, 0.9, 0.2, 5.0}, {0.5, 2.0, 4.0}, equations);
    ElectricalNetwork network({&element});
    Newton solver(&network, optimize);
    std::string const what = optimize ? "optimised" : "plain";
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
      // Seed 0 leaves the recorded point as it is.
      if (seed != 0) shake(solver, seed);
      expect_library_jacobian(solver, what + ", point " + std::to_string(seed));
      expect_dense_jacobian(solver, what + ", point " + std::to_string(seed));
      EXPECT_TRUE(solver.uses_jacobian_plan()) << what;
    }
    Eigen::MatrixXd const jacobian = Eigen::MatrixXd(solver.compute_jacobian());
    // Column 5 belongs to x5, so every entry in it is exactly zero.
    EXPECT_EQ(jacobian.col(5).cwiseAbs().sum(), 0.0);
  }
}

TEST(JacobianPlan, FollowsTheParametersLastGivenToTheTape) {
  Grid grid;
  auto network = hub_network(grid, 3, 4);
  Newton solver(network.get(), false);
  expect_library_jacobian(solver, "recorded parameters");
  // Indices 3 and 5 must hold a line and a power load in the network hub_network builds. The
  // ASSERTs stop the test if either cast gives null.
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
  // Exact equality: the new line and load must leave the Jacobian untouched until a solve.
  EXPECT_EQ((Eigen::MatrixXd(unchanged) - Eigen::MatrixXd(before)).cwiseAbs().maxCoeff(), 0.0);
  // A solve capped at zero iterations serves here only to hand the new parameters to the tape.
  solver.solve_load_flow(0, 1e-8);
  expect_library_jacobian(solver, "new line and load");
  // The new impedance and power must move some entry by more than 1.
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
  // The points are x0 = 0 for the log, x1 = inf, and x1 = NaN with x0 = -1, where log is also NaN.
  for (auto const& point :
       {std::vector<double>{0.0, 2.0}, std::vector<double>{1.0, infinity}, std::vector<double>{-1.0, std::nan("")}}) {
    solver.set_variables(point.data());
    expect_library_jacobian(solver, "non-finite");
    // At each non-finite point the plan stands aside and the library's Jacobian is used.
    EXPECT_FALSE(solver.uses_jacobian_plan());
  }
  double const back[2] = {3.0, 0.5};
  solver.set_variables(back);
  // Back at a finite point the plan is used again, so the fallback lasts only while values are
  // non-finite.
  expect_library_jacobian(solver, "finite again");
  EXPECT_TRUE(solver.uses_jacobian_plan());
}
