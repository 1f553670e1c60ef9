// The Newton solver's residuals, from the plan's residual program, against
// the tape's replay: at the flat start, at solutions, at shaken points and
// after parameter updates of every kind; and the cases left to the tape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "european_lv.hpp"
#include "every_family.hpp"
#include "grid.hpp"
#include "jacobian_checks.hpp"
#include "solvers/newton.hpp"

namespace {

// The tape's residuals at the solver's variables, with its parameters.
Eigen::VectorXd tape_residuals(AbstractNewton& solver) {
  // The scope is held for the whole replay and is keyed by the solver's library number; a
  // zero-order Forward evaluates the recorded function's values only, with no derivatives.
  cppad_threads::Scope const scope(solver.library_number());
  return solver.library_tape().Forward(0, solver.variables);
}

// Compares the solver's residuals with the tape's. Folding reorders sums, so
// each residual may differ by rounding against the size of the terms it
// sums: bounded here by sum_j |J_ij x_j| and the residual itself.
void expect_tape_residuals(AbstractNewton& solver, std::string const& what) {
  Eigen::VectorXd const planned = solver.forward();
  Eigen::VectorXd const reference = tape_residuals(solver);
  // The Jacobian is needed only to size the tolerance of each row, not to check derivatives.
  Eigen::SparseMatrix<double> const jacobian = solver.compute_jacobian();
  Eigen::VectorXd scale = reference.cwiseAbs();
  // The scale of row i is |r_i| + sum_j |J_ij x_j|; for example, entries 2 and -3 at x = (1, 4)
  // with r_i = 0.5 give 0.5 + 2 + 12 = 14.5.
  for (int j = 0; j < jacobian.outerSize(); ++j) {
    for (Eigen::SparseMatrix<double>::InnerIterator it(jacobian, j); it; ++it) {
      scale[it.row()] += std::abs(it.value() * solver.variables[j]);
    }
  }
  ASSERT_EQ(planned.size(), reference.size()) << what;
  int off = 0;
  for (Eigen::Index i = 0; i < reference.size(); ++i) {
    // The +1.0 keeps an absolute floor of 1e-13, so a row whose terms all vanish still tolerates
    // that much rounding instead of demanding exact equality.
    if (std::abs(planned[i] - reference[i]) <= 1e-13 * (scale[i] + 1.0)) continue;
    // Every mismatch is counted, but only the first five are reported, so that a wholesale failure
    // stays readable.
    if (++off <= 5) {
      ADD_FAILURE() << what << ": residual " << i << " is " << planned[i] << ", the tape's " << reference[i]
                    << " (scale " << scale[i] << ")";
    }
  }
  EXPECT_EQ(off, 0) << what;
}

}  // namespace

TEST(Residuals, EqualTheTapesOnABusbarOfManyFeeders) {
  // Both builds of the residual program, plain and optimised, are checked, each on a fresh grid
  // and solver.
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = hub_network(grid, 45, 11);
    Newton solver(network.get(), optimize);
    // This guards against the fixture shrinking, so the comparison stays on a large system.
    ASSERT_GT(solver.independents_size(), 3000);
    std::string const what = optimize ? "optimised" : "plain";
    expect_tape_residuals(solver, what + ", flat start");
    auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
    EXPECT_LE(error, 1e-8);
    // At least two iterations ensure that the solution point differs from the flat start and from
    // the first Newton step.
    EXPECT_GE(iterations, 2);
    expect_tape_residuals(solver, what + ", solution");
    shake(solver, 7);
    expect_tape_residuals(solver, what + ", shaken");
  }
}

TEST(Residuals, EqualTheTapesOnTheEuropeanLvFeeder) {
  Grid grid;
  auto network = european_lv::network(grid);
  Newton solver(network.get(), true);
  expect_tape_residuals(solver, "flat start");
  auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
  EXPECT_LE(error, 1e-8);
  expect_tape_residuals(solver, "solution");
  shake(solver, 5);
  expect_tape_residuals(solver, "shaken");
}

TEST(Residuals, EqualTheTapesOnEveryElementFamily) {
  for (bool optimize : {false, true}) {
    Grid grid;
    auto network = every_family(grid);
    Newton solver(network.get(), optimize);
    std::string const what = optimize ? "optimised" : "plain";
    expect_tape_residuals(solver, what + ", flat start");
    // The shakes build on each other because the solver persists, so each seed starts from the
    // previous shaken point.
    for (unsigned seed : {1u, 2u, 3u}) {
      shake(solver, seed);
      expect_tape_residuals(solver, what + ", shaken " + std::to_string(seed));
    }
  }
}

TEST(Residuals, FollowEveryKindOfParameterUpdate) {
  Grid grid;
  Bus* hub = grid.source(230.0);
  auto* source = static_cast<VoltageSource*>(grid.order.front());
  auto const z = impedance(0.05, true);
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  Bus* bus = grid.bus(4, 230.0);
  line->connect_side(*hub, same_ports(4), true);
  line->connect_side(*bus, same_ports(4), false);
  Complex const powers[3] = {Complex(3000.0, 500.0), Complex(2000.0, 0.0), Complex(1000.0, -300.0)};
  auto* load = grid.add<PowerLoad>(4, powers);
  bus->connect(*load, same_ports(4));
  auto network = grid.network();
  Newton solver(network.get(), false);
  // Solving first means each later update starts from a converged point.
  solver.solve_load_flow(20, 1e-9);
  expect_tape_residuals(solver, "solved");

  // Each update is pushed into the tape by the next solve; no iteration is
  // needed to compare the residuals at the new parameters.
  Complex const more[3] = {Complex(6000.0, 800.0), Complex(-2000.0, 100.0), Complex(0.0, 0.0)};
  load->update_powers(more);
  solver.solve_load_flow(0, 1e-9);
  expect_tape_residuals(solver, "load powers");
  auto const other_z = impedance(0.08, false);
  line->update_line_parameters(other_z.data());
  solver.solve_load_flow(0, 1e-9);
  expect_tape_residuals(solver, "line impedance");
  auto const voltages = phase_voltages(240.0);
  source->update_voltages(voltages.data());
  solver.solve_load_flow(0, 1e-9);
  expect_tape_residuals(solver, "source voltages");
  // A full solve at all three updated parameters must still converge and agree with the tape.
  auto const [iterations, error] = solver.solve_load_flow(20, 1e-9);
  EXPECT_LE(error, 1e-9);
  expect_tape_residuals(solver, "solved again");
}

TEST(Residuals, NotFiniteComeFromTheTape) {
  Grid grid;
  Bus* hub = grid.source(230.0);
  auto const z = impedance(0.05, true);
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  Bus* bus = grid.bus(4, 230.0);
  line->connect_side(*hub, same_ports(4), true);
  line->connect_side(*bus, same_ports(4), false);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  // NaN and infinite powers on two phases must reach the residuals by the same path as on the
  // tape.
  Complex const powers[3] = {Complex(nan, 0.0), Complex(inf, 1.0), Complex(1000.0, 0.0)};
  bus->connect(*grid.add<PowerLoad>(4, powers), same_ports(4));
  auto network = grid.network();
  Newton solver(network.get(), false);
  Eigen::VectorXd const planned = solver.forward();
  Eigen::VectorXd const reference = tape_residuals(solver);
  int non_finite = 0;
  for (Eigen::Index i = 0; i < reference.size(); ++i) {
    // NaN never equals itself, so NaN rows are matched by isnan; infinities and finite values must
    // match exactly.
    if (std::isnan(reference[i])) {
      EXPECT_TRUE(std::isnan(planned[i])) << i;
    } else {
      EXPECT_EQ(planned[i], reference[i]) << i;
    }
    non_finite += std::isfinite(reference[i]) ? 0 : 1;
  }
  // This makes sure the inputs really produced a non-finite residual, so that the loop above did
  // not pass with nothing to check.
  EXPECT_GT(non_finite, 0);
}
