// Buses, grounds and the two potential references.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "fake_elements.hpp"
#include "network/network.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// Overwrites every port's plain current and taped current with separate values, so a test can tell
// which of the two a later call reset.
void set_currents(Element& element, Complex plain, Complex taped) {
  for (auto& port : element.ports) {
    port.current = plain;
    port.taped_current = ADComplex(taped.real(), taped.imag());
  }
}

}  // namespace

// A bus built with potentials reads them back in port order, and one built from a count alone
// starts at zero; a lone ground has one port whose node is not marked as a reference.
TEST(BusAndGround, ConstructionSetsTheInitialPotentials) {
  Complex const potentials[] = {{230, 0}, {-115, -199}, {-115, 199}};
  Bus const bus(3, potentials);
  EXPECT_EQ(potentials_of(bus), std::vector<Complex>(potentials, potentials + 3));
  Bus const zero(2);
  EXPECT_EQ(potentials_of(zero), std::vector<Complex>(2, Complex(0, 0)));
  Ground const ground;
  ASSERT_EQ(ground.ports.size(), 1u);
  EXPECT_FALSE(ground.ports[0].connection->reference);
}

// For each of the three elements, eval_currents(false) zeroes only the plain currents and
// eval_currents(true) only the taped ones; backward zeroes the plain currents again, and forward
// reports a change of 0.
TEST(BusAndGround, ReferencesAndConnectionPointsDrawNoCurrent) {
  Bus bus(2);
  Ground ground;
  PotentialRef ref;
  for (Element* element : {static_cast<Element*>(&bus), static_cast<Element*>(&ground), static_cast<Element*>(&ref)}) {
    set_currents(*element, {1, 1}, {2, 2});
    element->eval_currents(false);
    for (auto const& port : element->ports) {
      EXPECT_EQ(port.current, Complex(0, 0));
      EXPECT_EQ(value_of(port.taped_current), Complex(2, 2));
    }
    set_currents(*element, {1, 1}, {2, 2});
    element->eval_currents(true);
    for (auto const& port : element->ports) {
      EXPECT_EQ(port.current, Complex(1, 1));
      EXPECT_EQ(value_of(port.taped_current), Complex(0, 0));
    }
    element->backward();
    for (auto const& port : element->ports) EXPECT_EQ(port.current, Complex(0, 0));
    EXPECT_EQ(element->forward(), 0.0);
  }
}

TEST(BusInitializePotentials, WithoutSolverSetsTheStoredPotentials) {
  Bus bus(2);
  Complex const potentials[] = {{1, 2}, {3, 4}};
  bus.initialize_potentials(potentials);
  EXPECT_EQ(bus.ports[0].connection->potential.stored(), potentials[0]);
  EXPECT_EQ(bus.ports[1].connection->potential.stored(), potentials[1]);
  EXPECT_EQ(potentials_of(bus), std::vector<Complex>(potentials, potentials + 2));
}

// Ports 0 and 2 share one node after connect_ports, and the potentials are written in port order,
// so the node keeps 3 from port 2 and port 0 reads 3 as well.
TEST(BusInitializePotentials, SharedNodeKeepsTheLaterPort) {
  Bus bus(3);
  int const joined[] = {0, 2};
  bus.connect_ports(joined, 2);
  Complex const potentials[] = {{1, 0}, {2, 0}, {3, 0}};
  bus.initialize_potentials(potentials);
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{3, 0}, {2, 0}, {3, 0}}));
}

// Bus port 1 sits on the reference's node: initialize_potentials still stores 5+5i there, but
// reading that port gives zero.
TEST(BusInitializePotentials, ReferenceNodeStoresTheValueButReadsZero) {
  Bus bus(2);
  PotentialRef ref;
  bus.connect(ref, {{1, 0}});
  Complex const potentials[] = {{1, 0}, {5, 5}};
  bus.initialize_potentials(potentials);
  EXPECT_EQ(bus.ports[1].connection->potential.stored(), Complex(5, 5));
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{1, 0}, {0, 0}}));
}

// With a solver built on the network, initialize_potentials writes the real and imaginary parts,
// port by port, into solver.variables (5, 6, 7, 8), while solver.inputs keep the construction
// values that reset_inputs later restores.
TEST(BusInitializePotentials, WithSolverWritesTheSolverVectorButNotItsInputs) {
  Complex const initial[] = {{1, 2}, {3, 4}};
  Bus bus(2, initial);
  ElectricalNetwork network({&bus});
  BackwardForward solver(&network);
  Eigen::VectorXd const at_construction = solver.inputs;

  Complex const later[] = {{5, 6}, {7, 8}};
  bus.initialize_potentials(later);
  EXPECT_EQ(potentials_of(bus), std::vector<Complex>(later, later + 2));
  Eigen::VectorXd expected(4);
  expected << 5, 6, 7, 8;
  EXPECT_EQ(solver.variables, expected);
  EXPECT_EQ(solver.inputs, at_construction);

  solver.reset_inputs();
  EXPECT_EQ(potentials_of(bus), std::vector<Complex>(initial, initial + 2));
}

// Both directions of connect must give the same result: the bus's port 1 reads zero, and only the
// other node, with its initial 1+2i, declares unknowns (1, 2).
TEST(PotentialRefTest, ConnectedNodeReadsZeroAndLosesItsUnknowns) {
  for (bool ref_calls : {true, false}) {
    SCOPED_TRACE(ref_calls ? "reference node survives" : "bus node survives");
    Complex const initial[] = {{1, 2}, {3, 4}};
    Bus bus(2, initial);
    PotentialRef ref;
    if (ref_calls) {
      ref.connect(bus, {{0, 1}});
    } else {
      bus.connect(ref, {{1, 0}});
    }
    EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{1, 2}, {0, 0}}));

    ElectricalNetwork network({&bus, &ref});
    EXPECT_EQ(network.connections.size(), 2u);
    EXPECT_EQ(network.declare_variables().first, (std::vector<double>{1, 2}));
  }
}

// All four elements share one node, so after backward each reference's get_current sums the
// currents at that node: (1+2i) + (3-i) = 4+i. The node is a reference, so the network declares no
// variables.
TEST(PotentialRefTest, GetCurrentIsTheSumOfCurrentsAtItsNode) {
  Bus bus(1);
  fakes::LinearLoad load({{1, 0}});
  PotentialRef first;
  PotentialRef second;
  bus.connect(load, {{0, 0}});
  first.connect(bus, {{0, 0}});
  bus.connect(second, {{0, 0}});
  bus.ports[0].current = {1, 2};
  load.ports[0].current = {3, -1};
  first.backward();
  second.backward();

  EXPECT_EQ(first.ports[0].connection, second.ports[0].connection);
  EXPECT_EQ(first.get_current(), Complex(4, 1));
  EXPECT_EQ(second.get_current(), Complex(4, 1));

  ElectricalNetwork network({&bus, &load, &first, &second});
  EXPECT_EQ(network.connections.size(), 1u);
  EXPECT_TRUE(network.declare_variables().first.empty());
}

// forward on a plain reference writes zero into its node's stored potential, which the bus then
// reads.
TEST(PotentialRefTest, ForwardClearsTheStoredPotential) {
  Complex const p(5, 5);
  Bus bus(1, &p);
  PotentialRef ref;
  bus.connect(ref, {{0, 0}});
  ASSERT_EQ(ref.ports[0].connection->potential.stored(), p);
  EXPECT_EQ(ref.forward(), 0.0);
  EXPECT_EQ(ref.ports[0].connection->potential.stored(), Complex(0, 0));
  EXPECT_EQ(bus.get_port_potential(0), Complex(0, 0));
}

// A delta reference needs at least one port; zero and negative counts are both refused.
TEST(DeltaPotentialRefTest, RefusesZeroOrNegativePortCounts) {
  EXPECT_THROW(DeltaPotentialRef(0), std::invalid_argument);
  EXPECT_THROW(DeltaPotentialRef(-2), std::invalid_argument);
  EXPECT_NO_THROW(DeltaPotentialRef(1));
}

// forward subtracts the mean so that the potentials sum to zero, and returns the larger of |Re|
// and |Im| of the sum. For example, 1, 2, 6 sum to 9 with mean 3, giving -2, -1, 3 and a change of
// 9.
TEST(DeltaPotentialRefTest, ForwardShiftsThePotentialsToAZeroSum) {
  struct Case {
    std::vector<Complex> before;
    std::vector<Complex> after;
    double change;
  };
  std::vector<Case> const cases{
      {{{1, 0}, {2, 0}, {6, 0}}, {{-2, 0}, {-1, 0}, {3, 0}}, 9.0},
      // Already summing to zero: nothing moves.
      {{{1, 1}, {-1, 2}, {0, -3}}, {{1, 1}, {-1, 2}, {0, -3}}, 0.0},
      // Sum 1 + 6i: the imaginary part is the larger one; mean (1 + 6i) / 3.
      {{{0, 3}, {0, 1}, {1, 2}}, {{-1.0 / 3, 1}, {-1.0 / 3, -1}, {2.0 / 3, 0}}, 6.0},
      // Sum -3: the change is an absolute value.
      {{{-4, 0}, {1, 0}, {0, 0}}, {{-3, 0}, {2, 0}, {1, 0}}, 3.0},
      {{{2, -2}}, {{0, 0}}, 2.0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with change " << c.change);
    DeltaPotentialRef ref(static_cast<int>(c.before.size()));
    for (std::size_t k = 0; k < c.before.size(); ++k) ref.ports[k].connection->write_potential(c.before[k]);
    EXPECT_DOUBLE_EQ(ref.forward(), c.change);
    auto const after = potentials_of(ref);
    for (std::size_t k = 0; k < after.size(); ++k) {
      EXPECT_NEAR(after[k].real(), c.after[k].real(), 1e-12) << k;
      EXPECT_NEAR(after[k].imag(), c.after[k].imag(), 1e-12) << k;
    }
  }
}

// A NaN in either part of the sum must reach the sweep, which would otherwise
// stop on the finite other part while the potentials are no longer numbers.
TEST(DeltaPotentialRefTest, ForwardReportsANaNPartOfTheSum) {
  // Whichever part of the first potential is NaN, forward must return NaN.
  double const nan = std::numeric_limits<double>::quiet_NaN();
  for (Complex const odd : {Complex(1, nan), Complex(nan, 1), Complex(nan, nan)}) {
    SCOPED_TRACE(testing::Message() << odd);
    DeltaPotentialRef ref(3);
    ref.ports[0].connection->write_potential(odd);
    ref.ports[1].connection->write_potential({5, 0});
    ref.ports[2].connection->write_potential({0, -2});
    EXPECT_TRUE(std::isnan(ref.forward()));
  }
}

// The reference port counts as 0 in the sum: 0 + 3 + 6 = 9, mean 3, so the ports read 0, 0, 3. The
// reference node's stored value is still shifted, to -3, while it reads zero.
TEST(DeltaPotentialRefTest, ForwardCountsAReferencePortAsZero) {
  DeltaPotentialRef ref(3);
  PotentialRef zero;
  ref.ports[0].connection->write_potential({4, 0});
  ref.connect(zero, {{0, 0}});
  ref.ports[1].connection->write_potential({3, 0});
  ref.ports[2].connection->write_potential({6, 0});
  EXPECT_EQ(ref.forward(), 9.0);
  EXPECT_EQ(potentials_of(ref), (std::vector<Complex>{{0, 0}, {0, 0}, {3, 0}}));
  EXPECT_EQ(ref.ports[0].connection->potential.stored(), Complex(-3, 0));
}

// The current unknown declares two zeros, its real and imaginary parts. eval_currents(false) puts
// it on port 0 alone, and backward then clears it and every port current.
TEST(DeltaPotentialRefTest, CurrentUnknownIsInjectedAtPortZero) {
  DeltaPotentialRef ref(3);
  std::vector<double> declared;
  ref.declare_independent_variables(declared);
  EXPECT_EQ(declared, (std::vector<double>{0, 0}));

  ref.current.update({2, -1});
  set_currents(ref, {9, 9}, {9, 9});
  ref.eval_currents(false);
  EXPECT_EQ(ref.get_current(), Complex(2, -1));
  EXPECT_EQ(ref.ports[1].current, Complex(0, 0));
  EXPECT_EQ(ref.ports[2].current, Complex(0, 0));

  ref.backward();
  EXPECT_EQ(ref.get_current(), Complex(0, 0));
  for (auto const& port : ref.ports) EXPECT_EQ(port.current, Complex(0, 0));
}

TEST(DeltaPotentialRefTest, TapedCurrentAndEquationFollowTheVariables) {
  // Ports 0 and 1 on ordinary nodes, port 2 on a reference node. Variables:
  // the two node potentials, then the current unknown.
  DeltaPotentialRef ref(3);
  PotentialRef zero;
  ref.connect(zero, {{2, 0}});
  Eigen::VectorXd values = Eigen::VectorXd::Zero(6);
  ADVector x = values.cast<ADouble>();
  CppAD::Independent(x);
  int index = 0;
  ref.ports[0].connection->link_independent_variables(x, values, index);
  ref.ports[1].connection->link_independent_variables(x, values, index);
  ref.ports[2].connection->link_independent_variables(x, values, index);
  // Variables: V0 at 0 and 1, V1 at 2 and 3, nothing for the reference port, then the current
  // unknown at 4 and 5, six in all.
  ref.link_independent_variables(x, values, index);
  EXPECT_EQ(index, 6);
  ref.eval_currents(true);
  // Entries 0 and 1 take the two residuals from add_internal_equations; entries 2 to 7 hold the
  // taped currents of ports 0, 1 and 2.
  ADVector y = ADVector::Constant(8, ADouble(0.0));
  int residual = 0;
  ref.add_internal_equations(y, residual);
  EXPECT_EQ(residual, 2);
  y[2] = ref.ports[0].taped_current.real();
  y[3] = ref.ports[0].taped_current.imag();
  y[4] = ref.ports[1].taped_current.real();
  y[5] = ref.ports[1].taped_current.imag();
  y[6] = ref.ports[2].taped_current.real();
  y[7] = ref.ports[2].taped_current.imag();
  CppAD::ADFun<double> f;
  f.Dependent(x, y);
  // Equation: V0 + V1 (the reference port adds 0); port 0 carries the unknown.
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, 2, 3, 4, 7, 8}), (std::vector<double>{4, 6, 7, 8, 0, 0, 0, 0}));
  // V0 = -1 and V1 = 0.5+5i sum to -0.5+5i, and port 0 carries 1-i.
  EXPECT_EQ(f.Forward(0, std::vector<double>{-1, 0, 0.5, 5, 1, -1}), (std::vector<double>{-0.5, 5, 1, -1, 0, 0, 0, 0}));
}
