// Closed and open switches: unknowns, equations, currents and sweep steps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

constexpr double kTolerance = 1e-9;

ComplexNear const expect_near(1e-9);

// Source phase voltages; `check` expects both buses to reach them on phases 0 to 2, with the
// neutral at 0.
std::vector<Complex> const kVoltages = positive_sequence(230.0);

// A three-conductor switch has 6 ports and one current per conductor. Declaring appends two zeros
// per current (real and imaginary) after the existing 8.0, and adds no dynamic variables.
TEST(SwitchVariables, DeclareAndLinkOneCurrentPerConductor) {
  Switch closed(3);
  ASSERT_EQ(closed.ports.size(), 6u);
  ASSERT_EQ(closed.currents.size(), 3u);
  std::vector<double> values = {8.0};
  closed.declare_independent_variables(values);
  EXPECT_EQ(values, (std::vector<double>{8.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  std::vector<double> parameters;
  closed.declare_dynamic_variables(parameters);
  EXPECT_TRUE(parameters.empty());

  // The two leading zeros make linking start at index 2, so x is [0, 0, 1, -2, 0.5, 3, -4, 0.25].
  std::vector<Complex> const j = {Complex(1.0, -2.0), Complex(0.5, 3.0), Complex(-4.0, 0.25)};
  auto flat = flatten(j);
  flat.insert(flat.begin(), 2, 0.0);
  Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd>(flat.data(), static_cast<Eigen::Index>(flat.size()));
  ADVector const x_ad = x.cast<ADouble>();
  int index = 2;
  // Each current takes two doubles, so the index moves from 2 to 8. Current k points at its real
  // part, x.data() + 2 + 2k.
  closed.link_independent_variables(x_ad, x, index);
  EXPECT_EQ(index, 8);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(closed.currents[k].pointer(), x.data() + 2 + 2 * k);
  int parameter_index = 0;
  // With no dynamic variables, the parameter index stays 0.
  closed.link_dynamic_variables(x_ad, x, parameter_index);
  EXPECT_EQ(parameter_index, 0);

  // The plain evaluation reads the solver's values.
  closed.eval_currents(false);
  // Side 1 receives each current and side 2 its negative, so every conductor carries the current
  // straight through.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(closed.side1[k]->current, j[k]);
    EXPECT_EQ(closed.side2[k]->current, -j[k]);
  }
  // The next evaluation reads 10 instead of 1. The records read through their pointers into x
  // instead of keeping a copy.
  x[2] = 10.0;
  closed.eval_currents(false);
  EXPECT_EQ(closed.side1[0]->current, Complex(10.0, -2.0));

  // Unlinking returns the records to 0.
  closed.unlink_variables(x.data(), x.data() + x.size());
  for (auto const& current : closed.currents) {
    EXPECT_FALSE(current.linked());
    EXPECT_EQ(current.value(), Complex(0.0, 0.0));
  }
}

// On the tape: the currents are the unknowns, the equations V1 - V2.
TEST(SwitchEquations, TapedCurrentsAndEquations) {
  // One conductor gives 2 equations and two give 4, so each conductor contributes two, as many as
  // are written.
  Switch closed(2);
  ElementRecording recording(closed);
  EXPECT_EQ(recording.equations(), 4u);
  EXPECT_EQ(recording.written(), 4u);
  std::vector<Complex> const v = {Complex(230.0, 1.0), Complex(-115.0, 199.0), Complex(229.0, -2.0),
                                  Complex(-114.0, 197.5)};
  std::vector<Complex> const j = {Complex(3.0, -1.0), Complex(-2.0, 0.5)};
  // v lists side 1's potentials and then side 2's. For conductor 0, the residual is (230 + 1j) -
  // (229 - 2j) = 1 + 3j.
  auto const [currents, residuals] = recording.evaluate(v, j, {});
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(currents[k], j[k]);
    EXPECT_EQ(currents[2 + k], -j[k]);
    EXPECT_EQ(residuals[k], v[k] - v[2 + k]);
  }
}

TEST(SwitchEquations, ReferencedEndReadsZeroOnTheTape) {
  Switch closed(1);
  // The 40 + 40j written here is hidden once the reference is attached. Only the free end's
  // potential is passed in, so the residual is 12 - 5j minus 0.
  closed.side2[0]->connection->write_potential(Complex(40.0, 40.0));
  PotentialRef ref;
  closed.connect_side(ref, {{0, 0}}, false);
  ElementRecording recording(closed);
  EXPECT_EQ(recording.equations(), 2u);
  auto const residuals = recording.evaluate({Complex(12.0, -5.0)}, {Complex(0.0, 0.0)}, {}).second;
  EXPECT_EQ(residuals[0], Complex(12.0, -5.0));
}

// An open switch has ports on both sides but no unknowns and no equations.
TEST(OpenSwitch, CarriesNoCurrentInEitherEvaluation) {
  OpenSwitch open(2);
  ASSERT_EQ(open.ports.size(), 4u);
  std::vector<double> values;
  open.declare_independent_variables(values);
  open.declare_dynamic_variables(values);
  EXPECT_TRUE(values.empty());

  // Recording leaves the preset 5 + 5j on the ports, yet the taped currents and the plain
  // evaluation both give 0.
  for (auto& port : open.ports) port.current = Complex(5.0, 5.0);
  ElementRecording recording(open);
  EXPECT_EQ(recording.equations(), 0u);
  EXPECT_EQ(recording.written(), 0u);
  for (auto const& port : open.ports) EXPECT_EQ(port.current, Complex(5.0, 5.0));
  std::vector<Complex> const v = {Complex(230.0, 0.0), Complex(1.0, 1.0), Complex(-3.0, 0.0), Complex(0.0, 7.0)};
  for (Complex const& current : recording.evaluate(v, {}, {}).first) EXPECT_EQ(current, Complex(0.0, 0.0));

  open.eval_currents(false);
  for (auto const& port : open.ports) EXPECT_EQ(port.current, Complex(0.0, 0.0));
}

// Backward zeroes the switch's own ports only. Forward reports no change and leaves the downstream
// bus at its starting potentials, although 230 V sits upstream.
TEST(OpenSwitch, SweepDescriptionLeaveBothSidesAlone) {
  OpenSwitch open(2);
  Bus down(2);
  open.connect_side(down, same_ports(2), false);
  down.ports[0].current = Complex(3.0, 3.0);
  for (auto& port : open.ports) port.current = Complex(5.0, 5.0);
  std::vector<Complex> const before = {Complex(1.0, 2.0), Complex(3.0, 4.0)};
  down.initialize_potentials(before.data());
  open.side1[0]->connection->write_potential(Complex(230.0, 0.0));
  open.backward();
  for (auto const& port : open.ports) EXPECT_EQ(port.current, Complex(0.0, 0.0));
  EXPECT_EQ(open.forward(), 0.0);
  EXPECT_EQ(down.get_port_potential(0), before[0]);
  EXPECT_EQ(down.get_port_potential(1), before[1]);
}

TEST(SwitchSweep, BackwardPassesTheDownstreamCurrentsUp) {
  Switch closed(2);
  Bus down(1);
  // Both conductors end on one node: the second sees the first's new value.
  closed.connect_side(down, {{0, 0}, {1, 0}}, false);
  // Worked through with c = 2 + 1j and q = -0.5 + 4j. Side 2 conductor 0 takes -(c + q) = -1.5 -
  // 5j from the node's other ports. Conductor 1 then sees c plus that value and gets back q, up to
  // rounding, which is why the comparison is approximate.
  Complex const c(2.0, 1.0);
  Complex const q(-0.5, 4.0);
  down.ports[0].current = c;
  closed.side2[1]->current = q;
  closed.backward();
  EXPECT_EQ(closed.side2[0]->current, -(c + q));
  expect_near(closed.side2[1]->current, q);
  EXPECT_EQ(closed.side1[0]->current, c + q);
  EXPECT_EQ(closed.side1[1]->current, -closed.side2[1]->current);
  // The unknowns are not touched by the sweep.
  for (auto const& current : closed.currents) EXPECT_EQ(current.value(), Complex(0.0, 0.0));
}

// The copy onto the downstream nodes counts as a change until they stop
// moving; a referenced node reads 0 and never moves.
TEST(SwitchSweep, ForwardCopiesUpstreamPotentials) {
  // Conductor 2's downstream end is referenced, so it keeps 0 although 7 V lies upstream.
  Switch closed(3);
  PotentialRef ref;
  closed.connect_side(ref, {{2, 0}}, false);
  std::vector<Complex> const up = {Complex(230.0, 0.0), Complex(-115.0, -199.0), Complex(7.0, 0.0)};
  std::vector<Complex> const down = {Complex(227.0, 4.0), Complex(-115.0, -199.0), Complex(0.0, 0.0)};
  for (int k = 0; k < 3; ++k) {
    closed.side1[k]->connection->write_potential(up[k]);
    closed.side2[k]->connection->write_potential(down[k]);
  }
  // Conductor 0 moves by |230 - (227 + 4j)| = |3 - 4j| = 5, and conductor 1 not at all. The second
  // pass finds nothing left to copy and returns 0.
  EXPECT_DOUBLE_EQ(closed.forward(), 5.0);
  EXPECT_EQ(closed.get_port_potential(3), up[0]);
  EXPECT_EQ(closed.get_port_potential(4), up[1]);
  EXPECT_EQ(closed.get_port_potential(5), Complex(0.0, 0.0));
  EXPECT_EQ(closed.forward(), 0.0);

  // A NaN upstream potential shows up as a NaN change, which stops any tolerance test from
  // passing.
  closed.side1[1]->connection->write_potential(Complex(std::numeric_limits<double>::quiet_NaN(), 0.0));
  EXPECT_TRUE(std::isnan(closed.forward()));
}

// Source -> bus A -> closed switch -> bus B -> star admittance load; the
// source neutral is referenced.
struct SwitchedFeeder {
  std::vector<Complex> admittances = {Complex(0.02, -0.01), Complex(0.01, 0.0), Complex(0.0, 0.015)};
  // Both starting vectors differ from the source voltages, so a solver has to move both buses.
  std::vector<Complex> start_a = {Complex(220.0, 3.0), 220.0 * kA, 225.0 * kA* kA, Complex(0.0, 0.0)};
  std::vector<Complex> start_b = {Complex(200.0, -5.0), 210.0 * kA, 215.0 * kA* kA, Complex(1.0, 1.0)};
  VoltageSource source{4, kVoltages.data()};
  Bus bus_a{4, start_a.data()};
  Switch closed{4};
  Bus bus_b{4, start_b.data()};
  AdmittanceLoad load{4, admittances.data()};
  PotentialRef ref;
  // The network stores the addresses of the members, so a feeder is used where it was built and is
  // never copied.
  std::unique_ptr<ElectricalNetwork> network;

  SwitchedFeeder() {
    // The switch's first side sits on bus A and its second on bus B. The reference fixes bus A's
    // port 3, the source neutral.
    bus_a.connect(source, same_ports(4));
    closed.connect_side(bus_a, same_ports(4), true);
    closed.connect_side(bus_b, same_ports(4), false);
    bus_b.connect(load, same_ports(4));
    bus_a.connect(ref, {{3, 0}});
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus_a, &closed, &bus_b, &load, &ref});
  }

  // An ideal switch: bus B sits at the source voltages, the neutral at 0.
  void check() const {
    for (int k = 0; k < 4; ++k) {
      Complex const expected = k < 3 ? kVoltages[k] : Complex(0.0, 0.0);
      expect_near(bus_a.get_port_potential(k), expected);
      expect_near(bus_b.get_port_potential(k), expected);
    }
    Complex neutral(0.0, 0.0);
    for (int k = 0; k < 3; ++k) {
      // With the neutral at 0, each load phase draws y_k V_k. The switch's neutral conductor
      // returns minus the sum of these.
      Complex const drawn = admittances[k] * kVoltages[k];
      expect_near(closed.side1[k]->current, drawn);
      neutral -= drawn;
    }
    expect_near(closed.side1[3]->current, neutral);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(closed.side2[k]->current, -closed.side1[k]->current);
  }
};

class SwitchedFeederSolve : public ::testing::TestWithParam<SolverKind> {};

TEST_P(SwitchedFeederSolve, ClosedSwitchJoinsTheBuses) {
  SwitchedFeeder feeder;
  auto solver = GetParam().make(feeder.network.get());
  // Nodes: 3 upstream phases (the source neutral is referenced) and 4
  // downstream conductors, then the source's 3 and the switch's 4 currents.
  EXPECT_EQ(solver->independents_size(), 2 * (7 + 3 + 4));
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  feeder.check();
}

// Each instance is named by its solver kind's name.
INSTANTIATE_TEST_SUITE_P(AllSolvers, SwitchedFeederSolve,
                         ::testing::Values(kNewton, kNewtonGoldsteinOptimized, kBackwardForward),
                         [](auto const& info) { return info.param.name; });

// The solved currents are the switch's unknowns; a later solver starts them
// from 0 again, whether the first is still there or gone.
TEST(SwitchLinks, EveryNewSolverStartsTheCurrentsFromZero) {
  SwitchedFeeder feeder;
  auto first = std::make_unique<Newton>(feeder.network.get(), false);
  first->solve_load_flow(50, kTolerance);
  // After solving, each unknown current equals the side 1 current it produced. Conductor 0 is
  // nonzero, so the resets below are observable.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(feeder.closed.currents[k].value(), feeder.closed.side1[k]->current);
  EXPECT_NE(feeder.closed.currents[0].value(), Complex(0.0, 0.0));

  // The switch's 4 currents are the last 8 doubles of the solver's variables, following the layout
  // counted in the feeder solve test.
  auto const switch_slots = [](AbstractSolver const& solver) {
    std::vector<double> x(static_cast<std::size_t>(solver.independents_size()));
    solver.get_variables(x.data());
    return std::vector<double>(x.end() - 8, x.end());
  };
  auto second = std::make_unique<Newton>(feeder.network.get(), false);
  // Building a second solver while the first lives still starts the switch currents at 0.
  EXPECT_EQ(switch_slots(*second), std::vector<double>(8, 0.0));
  second.reset();
  first.reset();
  // Once both solvers are gone, the records read 0 again. A third solver then starts from 0 and
  // still converges.
  for (auto const& current : feeder.closed.currents) EXPECT_EQ(current.value(), Complex(0.0, 0.0));
  Newton third(feeder.network.get(), false);
  EXPECT_EQ(switch_slots(third), std::vector<double>(8, 0.0));
  auto const [iterations, error] = third.solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  feeder.check();
}

// Bus B starts off the source voltage: the first pass computes the load's
// current there, so the sweep must not stop after it even though the source
// node did not move.
TEST(SwitchLinks, SweepDoesNotStopOnTheFirstCopy) {
  // The load draws conj(s / u) = conj(10 + 5j) = 10 - 5j at 230 V.
  Complex const u(230.0, 0.0);
  Complex const s(2300.0, 1150.0);
  std::vector<Complex> const start_a = {u, Complex(0.0, 0.0)};
  std::vector<Complex> const start_b = {Complex(200.0, 0.0), Complex(0.0, 0.0)};
  VoltageSource source(2, &u);
  Bus bus_a(2, start_a.data());
  Switch closed(2);
  Bus bus_b(2, start_b.data());
  PowerLoad load(2, &s);
  PotentialRef ref;
  bus_a.connect(source, same_ports(2));
  closed.connect_side(bus_a, same_ports(2), true);
  closed.connect_side(bus_b, same_ports(2), false);
  bus_b.connect(load, same_ports(2));
  bus_a.connect(ref, {{1, 0}});
  ElectricalNetwork network({&source, &bus_a, &closed, &bus_b, &load, &ref});
  BackwardForward solver(&network);
  auto const [iterations, error] = solver.solve_load_flow(10, kTolerance);
  // Two passes: the first moves bus B from 200 V to 230 V and computes the load current, and the
  // second finds nothing changed.
  EXPECT_EQ(iterations, 2);
  EXPECT_EQ(error, 0.0);
  Complex const drawn = std::conj(s / u);
  expect_near(load.ports[0].current, drawn);
  expect_near(source.ports[0].current, -drawn);
}

// Open switch between two buses fed by sources of their own: the sweep
// carries nothing across it, each side takes its own source's voltage and
// the first source delivers nothing. (A load side without a source of its
// own is refused before any sweep: see test_parts.cpp.)
TEST(SwitchLinks, SweepAcrossAnOpenSwitch) {
  // Each side has its own source and reference, so bus B is held at u_b however the open switch
  // behaves.
  Complex const u(230.0, 0.0);
  Complex const u_b(225.0, 10.0);
  Complex const y(0.01, 0.0);
  std::vector<Complex> const start_b = {Complex(100.0, 5.0), Complex(0.0, 0.0)};
  VoltageSource source(2, &u);
  Bus bus_a(2);
  OpenSwitch open(2);
  VoltageSource source_b(2, &u_b);
  Bus bus_b(2, start_b.data());
  AdmittanceLoad load(2, &y);
  PotentialRef ref;
  PotentialRef ref_b;
  bus_a.connect(source, same_ports(2));
  open.connect_side(bus_a, same_ports(2), true);
  open.connect_side(bus_b, same_ports(2), false);
  bus_b.connect(source_b, same_ports(2));
  bus_b.connect(load, same_ports(2));
  bus_a.connect(ref, {{1, 0}});
  bus_b.connect(ref_b, {{1, 0}});
  ElectricalNetwork network({&source, &bus_a, &open, &source_b, &bus_b, &load, &ref, &ref_b});
  BackwardForward solver(&network);
  auto const [iterations, error] = solver.solve_load_flow(10, kTolerance);
  // The error is exactly 0 after two passes: nothing crosses the switch and both buses are fixed
  // by their sources.
  EXPECT_EQ(iterations, 2);
  EXPECT_EQ(error, 0.0);
  EXPECT_EQ(bus_b.get_port_potential(0), u_b);
  EXPECT_EQ(bus_a.get_port_potential(0), u);
  EXPECT_EQ(source.ports[0].current, Complex(0.0, 0.0));
  // With y = 0.01, the load takes 0.01 (225 + 10j) = 2.25 + 0.1j from source B alone.
  expect_near(load.ports[0].current, y * u_b);
  expect_near(source_b.ports[0].current, -y * u_b);
}

}  // namespace
