// Star and delta voltage sources: unknowns, equations and sweep steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// Complex comparisons made through this helper accept differences up to 1e-9, so results built
// from sums or divisions need not match bit for bit.
ComplexNear const expect_near(1e-9);

using Recording = ElementRecording;

// Three phase voltages. A source with n ports holds n - 1 voltages, so the four-port sources below
// use all three and smaller ones use a prefix.
std::vector<Complex> const kVoltages = {Complex(230.0, 0.0), Complex(-115.0, -199.2), Complex(-115.0, 199.2)};

template <class Source>
class SourceKinds : public ::testing::Test {};
using Sources = ::testing::Types<VoltageSource, DeltaVoltageSource>;
// Every TYPED_TEST below runs once for the star source and once for the delta source.
TYPED_TEST_SUITE(SourceKinds, Sources);

TYPED_TEST(SourceKinds, CountsAndOrderOfVariablesAndParameters) {
  // Four ports give three voltages and three unknown currents.
  TypeParam source(4, kVoltages.data());
  std::vector<double> unknowns{5.0};
  // Declaring appends after the existing 5.0 rather than replacing it: three complex currents add
  // six doubles, each starting at 0.
  source.declare_independent_variables(unknowns);
  EXPECT_EQ(unknowns, std::vector<double>({5.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  std::vector<double> parameters;
  source.declare_dynamic_variables(parameters);
  EXPECT_EQ(parameters, flatten(kVoltages));

  Eigen::VectorXd x = Eigen::VectorXd::Zero(10);
  Eigen::VectorXd p = Eigen::VectorXd::Zero(10);
  ADVector const x_ad = x.cast<ADouble>();
  ADVector const p_ad = p.cast<ADouble>();
  // Linking starts at the given index and moves it past the slots used: six doubles for the
  // currents (4 to 10) and six for the voltages (2 to 8).
  int xi = 4;
  int pi = 2;
  source.link_independent_variables(x_ad, x, xi);
  source.link_dynamic_variables(p_ad, p, pi);
  EXPECT_EQ(xi, 10);
  EXPECT_EQ(pi, 8);
  EXPECT_EQ(source.currents[0].pointer(), x.data() + 4);
  EXPECT_EQ(source.voltages[0].pointer(), p.data() + 2);

  // The update writes the solver's parameters; the current records never change.
  std::vector<Complex> const updated = {Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0)};
  // Once linked, the update lands in p[2..8), the slots the source was linked to.
  source.update_voltages(updated.data());
  EXPECT_EQ(std::vector<double>(p.data() + 2, p.data() + 8), flatten(updated));
  // With current k at x[4 + 2k], x[4] is the real part of current 0, and x[9] = x[4 + 2*2 + 1] is
  // the imaginary part of current 2.
  x[4] = 11.0;
  x[9] = -7.0;
  std::vector<double> again;
  // Declaring again ignores the values written into the solver's vector and still gives zeros.
  source.declare_independent_variables(again);
  EXPECT_EQ(again, std::vector<double>(6, 0.0));

  // Unlinking keeps the voltages but not the currents a solver found, so
  // that a later solver starts them from 0 again.
  EXPECT_EQ(source.currents[0].value(), Complex(11.0, 0.0));
  EXPECT_EQ(source.currents[2].value(), Complex(0.0, -7.0));
  // Each range is unlinked separately: the first releases the currents tied to x, the second the
  // voltages tied to p.
  source.unlink_variables(x.data(), x.data() + x.size());
  source.unlink_variables(p.data(), p.data() + p.size());
  EXPECT_FALSE(source.currents[0].linked());
  EXPECT_FALSE(source.voltages[2].linked());
  EXPECT_EQ(source.voltages[2].value(), updated[2]);
  EXPECT_EQ(source.currents[0].value(), Complex(0.0, 0.0));
  std::vector<double> after;
  source.declare_independent_variables(after);
  EXPECT_EQ(after, std::vector<double>(6, 0.0));
}

TYPED_TEST(SourceKinds, NeedsAtLeastOnePort) {
  // Zero ports is rejected in the constructor, for both kinds.
  EXPECT_THROW(TypeParam(0, kVoltages.data()), std::invalid_argument);
  EXPECT_EQ(message_of([] { TypeParam(0, kVoltages.data()); }),
            "A voltage source needs at least one port (n >= 1): it holds n - 1 voltages between its n ports.");
}

TYPED_TEST(SourceKinds, OnePortHasNothingAndDrawsNothing) {
  // One port means zero voltages, so a null voltage pointer is accepted here.
  TypeParam source(1, nullptr);
  std::vector<double> values;
  source.declare_independent_variables(values);
  source.declare_dynamic_variables(values);
  EXPECT_TRUE(values.empty());
  ADVector residuals(2);
  int index = 0;
  // No voltages means no internal equations, so the residual index stays at 0.
  source.add_internal_equations(residuals, index);
  EXPECT_EQ(index, 0);
  source.ports[0].current = Complex(5.0, 5.0);
  // eval_currents writes +0 over the stale current, as the sign-bit check shows.
  source.eval_currents(false);
  EXPECT_EQ(source.ports[0].current, Complex(0.0, 0.0));
  EXPECT_FALSE(std::signbit(source.ports[0].current.real()));
  // backward instead gives -0 in both parts.
  source.backward();
  EXPECT_EQ(source.ports[0].current, Complex(0.0, 0.0));
  EXPECT_TRUE(std::signbit(source.ports[0].current.real()));
  EXPECT_TRUE(std::signbit(source.ports[0].current.imag()));
  source.ports[0].connection->write_potential(Complex(1.0, 1.0));
  // forward has no voltage to impose, so it reports no change and leaves the written potential
  // alone.
  EXPECT_EQ(source.forward(), 0.0);
  EXPECT_EQ(source.get_port_potential(0), Complex(1.0, 1.0));
}

TYPED_TEST(SourceKinds, EvaluationCarriesTheUnknownsAndReturnsTheirSumOnTheLastPort) {
  TypeParam source(4, kVoltages.data());
  std::vector<Complex> const j = {Complex(1.0, -2.0), Complex(0.5, 3.0), Complex(-4.0, 0.25)};
  // The last port returns the others' total so the source's currents sum to zero. Here the sum is
  // (-2.5, 1.25), so last is (2.5, -1.25).
  Complex const last = -(j[0] + j[1] + j[2]);

  // Plain: through the solver's vector once linked.
  Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd const>(flatten(j).data(), 6);
  ADVector const x_ad = x.cast<ADouble>();
  int index = 0;
  source.link_independent_variables(x_ad, x, index);
  source.eval_currents(false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source.ports[i].current, j[i]);
  expect_near(source.ports[3].current, last);
  source.unlink_variables(x.data(), x.data() + x.size());

  // Taped: the unknowns are the tape's independent variables.
  Recording recording(source);
  std::vector<Complex> const nodes(4, Complex(0.0, 0.0));
  auto const [currents, residuals] = recording.evaluate(nodes, j, kVoltages);
  for (int i = 0; i < 3; ++i) expect_near(currents[i], j[i]);
  expect_near(currents[3], last);
}

TEST(VoltageSourceEquations, StarAndDeltaResiduals) {
  std::vector<Complex> const v = {Complex(231.0, 1.0), Complex(-114.0, -200.0), Complex(-116.0, 198.0),
                                  Complex(0.5, -0.5)};
  std::vector<Complex> const j(3, Complex(0.0, 0.0));

  VoltageSource star(4, kVoltages.data());
  Recording star_recording(star);
  // Both counts are six: three complex equations, each written as a real and an imaginary
  // residual.
  EXPECT_EQ(star_recording.equations(), 6u);
  EXPECT_EQ(star_recording.written(), 6u);
  auto const star_residuals = star_recording.evaluate(v, j, kVoltages).second;
  ASSERT_EQ(star_residuals.size(), 3u);
  // Star: each phase port is measured against the last (neutral) port.
  for (int i = 0; i < 3; ++i) expect_near(star_residuals[i], (v[i] - v[3]) - kVoltages[i]);

  DeltaVoltageSource delta(4, kVoltages.data());
  Recording delta_recording(delta);
  EXPECT_EQ(delta_recording.written(), 6u);
  auto const delta_residuals = delta_recording.evaluate(v, j, kVoltages).second;
  ASSERT_EQ(delta_residuals.size(), 3u);
  // Delta: each voltage sits between neighbouring ports i and i + 1, so no neutral is involved.
  for (int i = 0; i < 3; ++i) expect_near(delta_residuals[i], (v[i] - v[i + 1]) - kVoltages[i]);

  // The voltages are dynamic parameters: new values need no new recording.
  std::vector<Complex> const other = {Complex(1.0, 0.0), Complex(0.0, 1.0), Complex(2.0, 2.0)};
  // Only the parameter values change; the same tape is evaluated again.
  auto const updated = delta_recording.evaluate(v, j, other).second;
  for (int i = 0; i < 3; ++i) expect_near(updated[i], (v[i] - v[i + 1]) - other[i]);
}

TEST(VoltageSourceEquations, ReferencedNeutralReadsZeroOnTheTape) {
  VoltageSource source(2, kVoltages.data());
  // The stored 40+40j would show up in the residual if the tape read it.
  source.ports[1].connection->write_potential(Complex(40.0, 40.0));
  PotentialRef ref;
  // Connecting port 1 to a potential reference takes it out of the tape inputs, so only one node
  // potential is passed below and the neutral counts as zero.
  source.connect(ref, {{1, 0}});
  Recording recording(source);
  EXPECT_EQ(recording.equations(), 2u);
  auto const residuals = recording.evaluate({Complex(200.0, 5.0)}, {Complex(0.0, 0.0)}, {kVoltages[0]}).second;
  expect_near(residuals[0], Complex(200.0, 5.0) - kVoltages[0]);
}

TEST(VoltageSourceBackward, SinglePhaseSourceFeedsALoad) {
  VoltageSource source(2, kVoltages.data());
  Complex const s(1000.0, 300.0);
  PowerLoad load(2, &s);
  source.connect(load, {{0, 0}, {1, 1}});
  set_potentials(source, {Complex(230.0, 10.0), Complex(1.0, -1.0)});
  load.backward();
  source.backward();
  // The voltage across the source is v0 - v1 = (230 - 1, 10 + 1).
  Complex const u = Complex(229.0, 11.0);
  // a is the load current conj(s) / conj(u). The source carries -a at port 0 and a at port 1.
  Complex const a = std::conj(s) / std::conj(u);
  expect_near(source.ports[0].current, -a);
  expect_near(source.ports[1].current, a);
  auto const v = potentials_of(source);
  // The source's total v·conj(i) is -s, so it supplies exactly the power the load takes.
  Complex const source_power = v[0] * std::conj(source.ports[0].current) + v[1] * std::conj(source.ports[1].current);
  expect_near(source_power, -s);
}

TEST(VoltageSourceBackward, StarBalancesPhaseNodesAndDeltaClosesOnPortZero) {
  for (bool const delta : {false, true}) {
    std::unique_ptr<Element> source;
    if (delta) {
      source = std::make_unique<DeltaVoltageSource>(3, kVoltages.data());
    } else {
      source = std::make_unique<VoltageSource>(3, kVoltages.data());
    }
    Bus bus(3);
    source->connect(bus, {{0, 0}, {1, 1}, {2, 2}});
    // Other ports at the nodes carry fixed currents c_0, c_1, c_2.
    std::vector<Complex> const c = {Complex(1.0, 2.0), Complex(-3.0, 0.5), Complex(0.25, -1.0)};
    for (int k = 0; k < 3; ++k) bus.ports[k].current = c[k];
    // Setting 99 first shows that backward overwrites every port current rather than adding to it.
    for (auto& port : source->ports) port.current = Complex(99.0, 99.0);
    source->backward();
    std::vector<Complex> currents(3);
    // currents is filled from all three source ports in port order.
    source->get_currents(3, currents.data());
    if (delta) {
      expect_near(currents[1], -c[1]);
      expect_near(currents[2], -c[2]);
      // Delta: ports 1 and 2 cancel their nodes and port 0 closes the loop, e.g. c1 + c2 = (-2.75,
      // -0.5).
      expect_near(currents[0], c[1] + c[2]);
    } else {
      expect_near(currents[0], -c[0]);
      expect_near(currents[1], -c[1]);
      // Star: phase ports 0 and 1 cancel their nodes, and the neutral port 2 takes c0 + c1 = (-2,
      // 2.5).
      expect_near(currents[2], c[0] + c[1]);
    }
    expect_near(currents[0] + currents[1] + currents[2], Complex(0.0, 0.0));
  }
}

TEST(VoltageSourceBackward, LonePhaseNodeGivesNegativeZero) {
  VoltageSource source(2, kVoltages.data());
  // Nothing else is connected at the phase node, so port 0 cancels a zero current and ends up -0.
  source.backward();
  EXPECT_TRUE(std::signbit(source.ports[0].current.real()));
  EXPECT_TRUE(std::signbit(source.ports[0].current.imag()));
}

TEST(VoltageSourceForward, StarWithReferencedNeutralWritesExactVoltages) {
  VoltageSource source(4, kVoltages.data());
  PotentialRef ref;
  // Referencing the neutral pins port 3 at 0.
  source.connect(ref, {{3, 0}});
  std::vector<Complex> const before = {Complex(225.0, 0.0), Complex(-115.0, -199.2), Complex(0.0, 0.0)};
  set_potentials(source, before);
  double const change = source.forward();
  auto const v = potentials_of(source);
  // With the neutral at exactly 0, forward writes each phase voltage exactly, so equality holds
  // without tolerance.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], kVoltages[i]);
  EXPECT_EQ(v[3], Complex(0.0, 0.0));
  // Largest move: phase 2, from 0 to its full voltage.
  EXPECT_DOUBLE_EQ(change, std::abs(kVoltages[2]));
  // Already there: nothing moves.
  EXPECT_EQ(source.forward(), 0.0);
}

// A three-port star uses port 2 as its unreferenced neutral, which forward reads and does not
// move.
TEST(VoltageSourceForward, StarFollowsAFloatingNeutral) {
  VoltageSource source(3, kVoltages.data());
  Complex const neutral(3.0, -4.0);
  set_potentials(source, {Complex(0.0, 0.0), Complex(0.0, 0.0), neutral});
  double const change = source.forward();
  auto const v = potentials_of(source);
  expect_near(v[0], neutral + kVoltages[0]);
  expect_near(v[1], neutral + kVoltages[1]);
  EXPECT_EQ(v[2], neutral);
  // Both phases start at 0, so each moves by the size of its new potential.
  EXPECT_DOUBLE_EQ(change, std::max(std::abs(neutral + kVoltages[0]), std::abs(neutral + kVoltages[1])));
}

TEST(VoltageSourceForward, DeltaChainsFromPortZero) {
  DeltaVoltageSource source(3, kVoltages.data());
  Complex const anchor(100.0, 50.0);
  set_potentials(source, {anchor, Complex(1.0, 0.0), Complex(0.0, 0.0)});
  double const change = source.forward();
  auto const v = potentials_of(source);
  // Port 0 keeps its potential and the chain is built from it: v[i+1] = v[i] - V[i].
  EXPECT_EQ(v[0], anchor);
  expect_near(v[1], anchor - kVoltages[0]);
  expect_near(v[2], anchor - kVoltages[0] - kVoltages[1]);
  // Port 1 started at 1 and port 2 at 0; the larger move is reported.
  EXPECT_DOUBLE_EQ(change, std::max(std::abs(v[1] - Complex(1.0, 0.0)), std::abs(v[2])));
  EXPECT_EQ(source.forward(), 0.0);
}

TEST(VoltageSourceForward, ReferencedTargetIsWrittenButDoesNotMove) {
  DeltaVoltageSource source(2, kVoltages.data());
  set_potentials(source, {Complex(10.0, 0.0), Complex(0.0, 0.0)});
  PotentialRef ref;
  source.connect(ref, {{1, 0}});
  // The referenced port stays at 0 and counts as no move.
  EXPECT_EQ(source.forward(), 0.0);
  EXPECT_EQ(source.get_port_potential(1), Complex(0.0, 0.0));
  // Its stored potential still receives 10 - 230 = (-220, 0), the value forward computed for it.
  EXPECT_EQ(source.ports[1].connection->potential.stored(), Complex(10.0, 0.0) - kVoltages[0]);
}

TEST(VoltageSourceForward, WritesIntoALinkedSolver) {
  VoltageSource source(2, kVoltages.data());
  Complex const y(0.01, 0.0);
  AdmittanceLoad load(2, &y);
  PotentialRef ref;
  source.connect(load, {{0, 0}, {1, 1}});
  source.connect(ref, {{1, 0}});
  // The reference pins port 1 of both source and load, leaving one free node at port 0.
  ElectricalNetwork network({&source, &load, &ref});
  BackwardForward solver(&network);
  ASSERT_EQ(solver.independents_size(), 4);  // one node, one source current
  source.forward();
  std::vector<double> x(4);
  solver.get_variables(x.data());
  // forward writes through the solver's link: with port 1 referenced, the free node's slots x[0]
  // and x[1] hold V0 itself.
  EXPECT_EQ(x[0], kVoltages[0].real());
  EXPECT_EQ(x[1], kVoltages[0].imag());
}

}  // namespace
