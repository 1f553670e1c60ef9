// The sweep refuses networks with a node that no forward step sets (such a
// node would keep its starting potential while the sweep reports
// convergence); the Newton solver solves the same networks, and networks
// whose every fed node is set still sweep as before. A loop through earth is
// not refused: the sweep runs and reports that it does not converge.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/simplified_line.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "grid.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

ComplexNear const expect_near(1e-9);

std::string const unset_node =
    "2 No backward-forward method has been defined for networks with a node whose potential no element sets, such "
    "as a neutral earthed through an impedance or a floating star point";

// A single-phase feeder: a 230 V source at b1, 0.5 ohm per conductor to b2, a
// 10 ohm load at b2 and b2's neutral earthed through 10 ohm. b1's neutral is
// earthed through `earth_b1` ohm, or held at 0 V when that is 0.
struct SinglePhaseFeeder {
  explicit SinglePhaseFeeder(double earth_b1) {
    Complex const u(230.0, 0.0);
    Complex const z_line[4] = {Complex(0.5, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.5, 0.0)};
    Complex const load_y(0.1, 0.0);
    Complex const earth_b2(0.1, 0.0);
    auto* source = grid.add<VoltageSource>(2, &u);
    b1 = grid.add<Bus>(2, std::vector<Complex>{u, Complex(0.0, 0.0)}.data());
    b1->connect(*source, same_ports(2));
    if (earth_b1 == 0.0) {
      b1->connect(*grid.add<PotentialRef>(), {{1, 0}});
    } else {
      earth(b1, Complex(1.0 / earth_b1, 0.0));
    }
    auto* line = grid.add<SimplifiedLine>(2, z_line);
    b2 = grid.add<Bus>(2, std::vector<Complex>{u, Complex(0.0, 0.0)}.data());
    line->connect_side(*b1, same_ports(2), true);
    line->connect_side(*b2, same_ports(2), false);
    b2->connect(*grid.add<AdmittanceLoad>(2, &load_y), same_ports(2));
    earth(b2, earth_b2);
  }

  // An admittance from the bus's neutral to a potential reference.
  void earth(Bus* bus, Complex y) {
    auto* load = grid.add<AdmittanceLoad>(2, &y);
    bus->connect(*load, {{1, 0}});
    load->connect(*grid.add<PotentialRef>(), {{1, 0}});
  }

  Grid grid;
  Bus* b1 = nullptr;
  Bus* b2 = nullptr;
};

// The feeder's potentials by nodal analysis: b1.n, b2.a, b2.n from the current
// balances of those nodes, b1.a = b1.n + 230 (b1.n = 0 and its balance
// dropped when solidly earthed).
std::vector<Complex> feeder_potentials(double earth_b1) {
  double const g_line = 2.0;
  double const g_load = 0.1;
  double const g_earth2 = 0.1;
  double const u = 230.0;
  Eigen::Matrix3d a;
  Eigen::Vector3d b;
  // b2.a: g_line (b1.n + u - b2.a) = g_load (b2.a - b2.n)
  a.row(0) << g_line, -(g_line + g_load), g_load;
  b[0] = -g_line * u;
  // b2.n: g_load (b2.a - b2.n) = g_line (b2.n - b1.n) + g_earth2 b2.n
  a.row(1) << g_line, g_load, -(g_load + g_line + g_earth2);
  b[1] = 0.0;
  if (earth_b1 == 0.0) {
    Eigen::Vector2d const x = a.block<2, 2>(0, 1).partialPivLu().solve(b.head<2>());
    return {Complex(u, 0.0), Complex(0.0, 0.0), Complex(x[0], 0.0), Complex(x[1], 0.0)};
  }
  // b1.n: what returns through the line and the earth enters the source:
  // g_line (b2.n - b1.n) - b1.n / earth_b1 = g_line (b1.n + u - b2.a)
  a.row(2) << -(2.0 * g_line + 1.0 / earth_b1), g_line, g_line;
  b[2] = g_line * u;
  Eigen::Vector3d const x = a.partialPivLu().solve(b);
  return {Complex(x[0] + u, 0.0), Complex(x[0], 0.0), Complex(x[1], 0.0), Complex(x[2], 0.0)};
}

std::vector<Complex> potentials(SinglePhaseFeeder const& feeder) {
  auto out = potentials_of(*feeder.b1);
  auto const b2 = potentials_of(*feeder.b2);
  out.insert(out.end(), b2.begin(), b2.end());
  return out;
}

void expect_potentials(std::vector<Complex> const& actual, std::vector<Complex> const& expected, double tol) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    SCOPED_TRACE(k);
    expect_near(actual[k], expected[k], tol);
  }
}

std::string sweep_message(ElectricalNetwork& network) {
  return message_of([&] { BackwardForward(&network).solve_load_flow(50, 1e-9); });
}

TEST(SweepCoverage, HandCalculationOfTheFeeder) {
  // The figure the validation engineer worked out by hand.
  EXPECT_NEAR(feeder_potentials(1.0)[1].real(), -0.9109, 5e-5);
}

// The neutral at the source is earthed through 1 ohm: no forward step sets it.
TEST(SweepCoverage, NeutralEarthedThroughAnImpedanceIsRefused) {
  SinglePhaseFeeder feeder(1.0);
  auto network = feeder.grid.network();
  // The source's port 1, its neutral, is the first to reach the node.
  EXPECT_EQ(sweep_message(*network), unset_node + " (port 1 of element 0).");

  // The Newton solver solves the same network.
  SinglePhaseFeeder again(1.0);
  auto newton_network = again.grid.network();
  Newton newton(newton_network.get(), true);
  auto const [iterations, residual] = newton.solve_load_flow(20, 1e-10);
  EXPECT_LE(residual, 1e-10);
  expect_potentials(potentials(again), feeder_potentials(1.0), 1e-9);
}

// Refused at every solve, never reported as converged.
TEST(SweepCoverage, RefusedAgainAtTheNextSolve) {
  SinglePhaseFeeder feeder(1.0);
  auto network = feeder.grid.network();
  BackwardForward solver(network.get());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THROW(solver.solve_load_flow(50, 1e-9), std::runtime_error);
  }
}

// A three-phase star load whose star point is connected to nothing.
TEST(SweepCoverage, FloatingStarPointIsRefused) {
  Grid grid;
  Bus* bus = grid.source(230.0);
  Complex const y[3] = {Complex(0.1, 0.0), Complex(0.05, -0.01), Complex(0.02, 0.0)};
  auto* load = grid.add<AdmittanceLoad>(4, y);
  bus->connect(*load, {{0, 0}, {1, 1}, {2, 2}});
  auto network = grid.network();
  // Elements: source 0, bus 1, reference 2, load 3; the star point is its port 3.
  EXPECT_EQ(sweep_message(*network), unset_node + " (port 3 of element 3).");

  // The Newton solver finds the star point where the phase currents cancel.
  Newton newton(network.get(), true);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).second, 1e-10);
  auto const u = phase_voltages(230.0);
  Complex const star = (y[0] * u[0] + y[1] * u[1] + y[2] * u[2]) / (y[0] + y[1] + y[2]);
  expect_near(load->get_port_potential(3), star);
}

// With b1's neutral held at 0 V every node is set: the sweep converges to the
// nodal solution, as it always did.
TEST(SweepCoverage, SolidlyEarthedNeutralStillSweeps) {
  SinglePhaseFeeder feeder(0.0);
  auto network = feeder.grid.network();
  BackwardForward solver(network.get());
  auto const [sweeps, change] = solver.solve_load_flow(100, 1e-10);
  EXPECT_LT(sweeps, 100);
  EXPECT_LE(change, 1e-10);
  expect_potentials(potentials(feeder), feeder_potentials(0.0), 1e-8);
  // Again from the solution: the check ran once, the solve goes on as usual.
  EXPECT_EQ(solver.solve_load_flow(100, 1e-10).first, 1);
}

// b2's neutral earthed through a line of 10 ohm to a potential reference
// instead of a load, with b1's neutral held at 0 V: a loop through earth. The
// sweep is not refused; it leaves the earthing line's current at zero and
// does not converge, and says so. Newton solves it as the nodal model does.
TEST(SweepCoverage, LoopThroughEarthRunsWithoutConverging) {
  auto build = [](Grid& grid) {
    Complex const u(230.0, 0.0);
    Complex const z_line[4] = {Complex(0.5, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.5, 0.0)};
    Complex const load_y(0.1, 0.0);
    Complex const z_earth(10.0, 0.0);
    auto* source = grid.add<VoltageSource>(2, &u);
    Bus* b1 = grid.add<Bus>(2, std::vector<Complex>{u, Complex(0.0, 0.0)}.data());
    b1->connect(*source, same_ports(2));
    b1->connect(*grid.add<PotentialRef>(), {{1, 0}});
    auto* line = grid.add<SimplifiedLine>(2, z_line);
    Bus* b2 = grid.add<Bus>(2, std::vector<Complex>{u, Complex(0.0, 0.0)}.data());
    line->connect_side(*b1, same_ports(2), true);
    line->connect_side(*b2, same_ports(2), false);
    b2->connect(*grid.add<AdmittanceLoad>(2, &load_y), same_ports(2));
    auto* earth = grid.add<SimplifiedLine>(1, &z_earth);
    earth->connect_side(*b2, {{0, 1}}, true);
    earth->connect_side(*grid.add<PotentialRef>(), {{0, 0}}, false);
    return std::make_pair(b2, earth);
  };
  {
    Grid grid;
    auto const [b2, earth] = build(grid);
    auto network = grid.network();
    BackwardForward sweep(network.get());
    auto const [sweeps, change] = sweep.solve_load_flow(50, 1e-9);
    EXPECT_EQ(sweeps, 50);
    EXPECT_GT(change, 1e-3);
    EXPECT_EQ(earth->get_port_current(0), Complex(0.0, 0.0));
  }
  Grid grid;
  auto const [b2, earth] = build(grid);
  auto network = grid.network();
  Newton newton(network.get(), true);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).second, 1e-10);
  auto const expected = feeder_potentials(0.0);
  expect_potentials(potentials_of(*b2), {expected[2], expected[3]}, 1e-9);
  expect_near(earth->get_port_current(0), expected[3] / 10.0);
}

// Nodes that no element ties are left as they are: the far side of an open
// switch, a bus port that nothing else uses.
TEST(SweepCoverage, NodesThatNothingTiesStillSweep) {
  Grid grid;
  Bus* bus = grid.source(230.0);
  auto* open = grid.add<OpenSwitch>(4);
  Bus* island = grid.bus(5, 230.0);
  open->connect_side(*bus, same_ports(4), true);
  open->connect_side(*island, same_ports(4), false);
  auto network = grid.network();
  auto const before = potentials_of(*island);
  BackwardForward solver(network.get());
  EXPECT_EQ(solver.solve_load_flow(10, 1e-9).second, 0.0);
  EXPECT_EQ(potentials_of(*island), before);
}

// Behind the open switch, admittances from each phase to an earthed neutral:
// a section that no source feeds, at 0 V. No forward step sets its phases,
// and the sweep would leave them at 230 V, drawing current from nowhere: it
// refuses. The Newton solver puts them at 0 V.
TEST(SweepCoverage, SourcelessEarthedSectionIsRefused) {
  for (bool newton : {false, true}) {
    Grid grid;
    Bus* bus = grid.source(230.0);
    auto* open = grid.add<OpenSwitch>(4);
    Bus* island = grid.bus(4, 230.0);
    open->connect_side(*bus, same_ports(4), true);
    open->connect_side(*island, same_ports(4), false);
    Complex const y[3] = {Complex(0.1, 0.0), Complex(0.05, 0.0), Complex(0.02, 0.0)};
    island->connect(*grid.add<AdmittanceLoad>(4, y), same_ports(4));
    island->connect(*grid.add<PotentialRef>(), {{3, 0}});
    auto network = grid.network();
    if (!newton) {
      // The open switch (element 3) reaches the phases first.
      EXPECT_EQ(sweep_message(*network), unset_node + " (port 4 of element 3).");
      continue;
    }
    Newton solver(network.get(), false);
    EXPECT_LE(solver.solve_load_flow(10, 1e-9).second, 1e-9);
    for (int k = 0; k < 4; ++k) EXPECT_LT(std::abs(island->get_port_potential(k)), 1e-9);
  }
}

}  // namespace
