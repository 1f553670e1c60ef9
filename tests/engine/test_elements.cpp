// Ports and nodes: construction, merging, the reference flag, the read and
// write rules of potentials, current balances, disconnecting and destroying.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "fake_elements.hpp"
#include "test_support.hpp"

namespace {

// Copies the port list of the node that port k sits on, so tests can compare both membership and
// order with EXPECT_EQ. It reads through the port's connection pointer, so k must be a valid
// index.
std::vector<Port const*> node_ports(Element const& element, int k) {
  auto const& list = element.ports[static_cast<std::size_t>(k)].connection->ports;
  return {list.begin(), list.end()};
}

// Returns the port's address. Node port lists hold these same addresses, so the result compares
// directly against node_ports.
Port const* port(Element const& element, int k) { return &element.ports[static_cast<std::size_t>(k)]; }

// Returns the raw node pointer without taking a share, so comparing two results shows whether two
// ports sit on one node.
Connection* node(Element const& element, int k) { return element.ports[static_cast<std::size_t>(k)].connection.get(); }

}  // namespace

// A fresh bus gives each port a separate node. That node holds the given potential, is unlinked
// and is not a reference, and the port's plain and taped currents are zero.
TEST(ElementConstruction, EveryPortStartsOnANodeOfItsOwn) {
  Complex const potentials[] = {{1, 2}, {3, 4}, {5, 6}};
  // Port k's node stores potentials[k]; for example, port 2 stores (5, 6).
  Bus bus(3, potentials);
  ASSERT_EQ(bus.ports.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(node_ports(bus, k), std::vector<Port const*>{port(bus, k)});
    EXPECT_EQ(bus.ports[k].element, &bus);
    EXPECT_EQ(bus.ports[k].current, Complex(0, 0));
    EXPECT_EQ(value_of(bus.ports[k].taped_current), Complex(0, 0));
    EXPECT_EQ(node(bus, k)->potential.stored(), potentials[k]);
    EXPECT_FALSE(node(bus, k)->potential.linked());
    EXPECT_FALSE(node(bus, k)->reference);
  }
  // All three pairs are compared, because a shared node could appear between any two of the ports.
  EXPECT_NE(node(bus, 0), node(bus, 1));
  EXPECT_NE(node(bus, 1), node(bus, 2));
  EXPECT_NE(node(bus, 0), node(bus, 2));

  // Without a potential array the stored potential is zero, as port 1 shows.
  Bus const plain(2);
  EXPECT_EQ(plain.get_port_potential(1), Complex(0, 0));
  // A zero-port bus is accepted and simply has no ports.
  Bus const empty(0);
  EXPECT_TRUE(empty.ports.empty());
}

// A negative count must raise std::length_error instead of producing an element.
TEST(ElementConstruction, NegativePortCountFails) { EXPECT_THROW(Bus(-1), std::length_error); }

// The element whose connect is called keeps its node, and the other port moves into it. The
// survivor's stored potential wins, and the caller's port is listed first.
TEST(Connect, CalledElementsNodeSurvivesAndListsItsPortFirst) {
  struct Case {
    bool a_calls;
    Complex expected_potential;
  };
  Complex const pa(1, 1);
  Complex const pb(2, 2);
  // When a calls, a's port reads (1, 1). When b calls, a's port reads b's (2, 2), which shows a's
  // node was absorbed.
  for (auto const& c : {Case{true, pa}, Case{false, pb}}) {
    SCOPED_TRACE(c.a_calls ? "a.connect(b)" : "b.connect(a)");
    Bus a(1, &pa);
    Bus b(1, &pb);
    // The survivor is captured before the merge, because afterwards the absorbed node is no longer
    // reachable through either port.
    Connection* const survivor = c.a_calls ? node(a, 0) : node(b, 0);
    if (c.a_calls) {
      a.connect(b, {{0, 0}});
    } else {
      b.connect(a, {{0, 0}});
    }
    EXPECT_EQ(node(a, 0), survivor);
    EXPECT_EQ(node(b, 0), survivor);
    EXPECT_EQ(a.get_port_potential(0), c.expected_potential);
    auto const expected_order =
        c.a_calls ? std::vector<Port const*>{port(a, 0), port(b, 0)} : std::vector<Port const*>{port(b, 0), port(a, 0)};
    EXPECT_EQ(node_ports(a, 0), expected_order);
  }
}

// Pairs are (own port, other port). Here a0 joins b2 and a2 joins b0, and each keeps a's
// potential, 1 and 3.
TEST(Connect, PairsJoinTheNamedPortsOnly) {
  Complex const pa[] = {{1, 0}, {2, 0}, {3, 0}};
  Complex const pb[] = {{10, 0}, {20, 0}, {30, 0}};
  Bus a(3, pa);
  Bus b(3, pb);
  a.connect(b, {{0, 2}, {2, 0}});
  EXPECT_EQ(node(a, 0), node(b, 2));
  EXPECT_EQ(node(a, 2), node(b, 0));
  EXPECT_EQ(node_ports(a, 0), (std::vector<Port const*>{port(a, 0), port(b, 2)}));
  EXPECT_EQ(node_ports(a, 2), (std::vector<Port const*>{port(a, 2), port(b, 0)}));
  EXPECT_EQ(a.get_port_potential(0), Complex(1, 0));
  EXPECT_EQ(a.get_port_potential(2), Complex(3, 0));
  // Ports named in no pair stay alone.
  EXPECT_EQ(node_ports(a, 1), std::vector<Port const*>{port(a, 1)});
  EXPECT_EQ(node_ports(b, 1), std::vector<Port const*>{port(b, 1)});
}

// All listed ports merge into the first index's node. With {2, 0, 3}, ports 0 and 3 join port 2's
// node, which keeps 12, and the list reads 2, 0, 3.
TEST(Connect, ConnectPortsMergesIntoTheFirstIndex) {
  Complex const potentials[] = {{10, 0}, {11, 0}, {12, 0}, {13, 0}};
  Bus bus(4, potentials);
  int const indices[] = {2, 0, 3};
  bus.connect_ports(indices, 3);
  EXPECT_EQ(node(bus, 0), node(bus, 2));
  EXPECT_EQ(node(bus, 3), node(bus, 2));
  EXPECT_EQ(node_ports(bus, 2), (std::vector<Port const*>{port(bus, 2), port(bus, 0), port(bus, 3)}));
  EXPECT_EQ(bus.get_port_potential(0), Complex(12, 0));
  EXPECT_EQ(node_ports(bus, 1), std::vector<Port const*>{port(bus, 1)});
}

// An empty pair list, a zero count with nullptr, and a single index each leave every port alone on
// its own node.
TEST(Connect, EmptyRequestsChangeNothing) {
  Bus a(2);
  Bus b(2);
  int const one[] = {1};
  a.connect(b, {});
  a.connect_ports(nullptr, 0);
  a.connect_ports(one, 1);
  for (Element const* element : {static_cast<Element const*>(&a), static_cast<Element const*>(&b)}) {
    for (int k = 0; k < 2; ++k) EXPECT_EQ(node_ports(*element, k), std::vector<Port const*>{port(*element, k)});
  }
  EXPECT_NE(node(a, 0), node(a, 1));
}

// b's two ports already share a node when a absorbs it, so they arrive together in b's order. c's
// port is then appended, giving a0, b0, b1, c0.
TEST(Connect, MergesIntoOneNodeKeepTheOrderOfArrival) {
  Bus a(1);
  Bus b(2);
  Bus c(1);
  int const both[] = {0, 1};
  b.connect_ports(both, 2);
  a.connect(b, {{0, 0}});
  a.connect(c, {{0, 0}});
  EXPECT_EQ(node_ports(a, 0), (std::vector<Port const*>{port(a, 0), port(b, 0), port(b, 1), port(c, 0)}));
  EXPECT_EQ(node(c, 0), node(a, 0));
  EXPECT_EQ(node(b, 1), node(a, 0));
}

// Once a0, b0 and b1 share a node, repeated merges in either direction, or through connect_ports,
// must not replace, reorder or duplicate anything. The potential stays a's (1, 0).
TEST(Connect, PortsThatAlreadyShareANodeChangeNothing) {
  Complex const pa(1, 0);
  Bus a(1, &pa);
  Complex const pb[] = {{2, 0}, {0, 0}};
  Bus b(2, pb);
  // The second pair joins b1 to the node that a0 already shares with b0.
  a.connect(b, {{0, 0}, {0, 1}});
  Connection* const shared = node(a, 0);
  auto const before = node_ports(a, 0);
  ASSERT_EQ(before, (std::vector<Port const*>{port(a, 0), port(b, 0), port(b, 1)}));

  int const indices[] = {1, 0};
  a.connect(b, {{0, 1}, {0, 0}});
  b.connect(a, {{1, 0}});
  b.connect_ports(indices, 2);

  EXPECT_EQ(node(a, 0), shared);
  EXPECT_EQ(node(b, 0), shared);
  EXPECT_EQ(node(b, 1), shared);
  EXPECT_EQ(node_ports(a, 0), before);
  EXPECT_EQ(a.get_port_potential(0), pa);
}

// The reference flag must end up on the surviving node, whether the reference's node receives the
// other node or is absorbed by it. The flag must also survive any later merge.
TEST(Connect, ReferenceFlagSurvivesMergesInBothDirections) {
  for (bool reference_receives : {true, false}) {
    SCOPED_TRACE(reference_receives ? "reference node receives" : "reference node is absorbed");
    Complex const p(5, 5);
    Bus bus(1, &p);
    PotentialRef ref;
    if (reference_receives) {
      ref.connect(bus, {{0, 0}});
    } else {
      bus.connect(ref, {{0, 0}});
    }
    EXPECT_TRUE(node(bus, 0)->reference);
    // A reference node reads zero even though the bus stored (5, 5).
    EXPECT_EQ(bus.get_port_potential(0), Complex(0, 0));

    // A further merge in either direction keeps the flag.
    Bus receiver(1);
    receiver.connect(bus, {{0, 0}});
    EXPECT_TRUE(node(receiver, 0)->reference);
    Bus absorbed(1);
    bus.connect(absorbed, {{0, 0}});
    EXPECT_TRUE(node(absorbed, 0)->reference);
  }
  // Two ordinary nodes stay ordinary.
  Bus a(1);
  Bus b(1);
  a.connect(b, {{0, 0}});
  // Merging alone never sets the flag.
  EXPECT_FALSE(node(a, 0)->reference);
}

// Without solver links, both get_potentials and get_port_potential return the stored values.
TEST(Potential, UnlinkedNodeReadsItsStoredPotential) {
  Complex const p(3, 4);
  Bus bus(2, std::vector<Complex>{p, {-1, 7}}.data());
  Complex out[2];
  bus.get_potentials(2, out);
  EXPECT_EQ(out[0], p);
  EXPECT_EQ(out[1], Complex(-1, 7));
  EXPECT_EQ(bus.get_port_potential(0), p);
}

// Linking at index 2 takes two slots, the real part at 2 and the imaginary part at 3, and advances
// index to 4. The node then reads directly from the memory of values.
TEST(Potential, LinkedNodeReadsAndWritesTheSolverVector) {
  Complex const p(3, 4);
  Bus bus(1, &p);
  Connection& n = *node(bus, 0);
  Eigen::VectorXd values(5);
  values << 0, 0, 7, 8, 0;
  ADVector const taped = values.cast<ADouble>();
  int index = 2;
  n.link_independent_variables(taped, values, index);
  EXPECT_EQ(index, 4);
  EXPECT_TRUE(n.potential.linked());
  EXPECT_EQ(n.potential.pointer(), values.data() + 2);

  EXPECT_EQ(bus.get_port_potential(0), Complex(7, 8));
  EXPECT_EQ(value_of(n.taped_potential()), Complex(7, 8));
  // Editing values[3] changes what the port reads, giving (7, -1), while the stored (3, 4) stays
  // untouched.
  values[3] = -1;
  EXPECT_EQ(bus.get_port_potential(0), Complex(7, -1));
  EXPECT_EQ(n.potential.stored(), p);

  // Writing updates both the stored value and linked slots 2 and 3. Neighbouring entries 1 and 4
  // stay at zero.
  n.write_potential({5, 6});
  EXPECT_EQ(n.potential.stored(), Complex(5, 6));
  EXPECT_EQ(values[2], 5);
  EXPECT_EQ(values[3], 6);
  EXPECT_EQ(values[1], 0);
  EXPECT_EQ(values[4], 0);
}

// A reference node keeps its stored potential but reads zero through every accessor. It declares
// no variables, takes no slot on link and writes no balance, so index stays 1 and every entry
// keeps the value 1.
TEST(Potential, ReferenceNodeReadsZeroAndHasNoVariableOrBalance) {
  Complex const p(3, 4);
  Bus bus(1, &p);
  PotentialRef ref;
  bus.connect(ref, {{0, 0}});
  Connection& n = *node(bus, 0);
  EXPECT_EQ(n.potential.stored(), p);
  EXPECT_EQ(bus.get_port_potential(0), Complex(0, 0));
  // out starts at (9, 9), so reading zero proves the call wrote to it.
  Complex out(9, 9);
  bus.get_potentials(1, &out);
  EXPECT_EQ(out, Complex(0, 0));
  EXPECT_EQ(value_of(bus.ports[0].potential<ADComplex>()), Complex(0, 0));

  std::vector<double> declared;
  n.declare_independent_variables(declared);
  EXPECT_TRUE(declared.empty());

  Eigen::VectorXd values = Eigen::VectorXd::Constant(4, 1.0);
  ADVector residuals = values.cast<ADouble>();
  int index = 1;
  n.link_independent_variables(residuals, values, index);
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(n.potential.linked());
  n.add_kirchhoff_equation(residuals, index);
  EXPECT_EQ(index, 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(CppAD::Value(residuals[k]), 1.0);
}

// Declaring appends the real part, then the imaginary part, after the existing entries: 99, then 3
// and -4.
TEST(Potential, OrdinaryNodeDeclaresItsStoredPotential) {
  Complex const p(3, -4);
  Bus bus(1, &p);
  std::vector<double> declared{99};
  node(bus, 0)->declare_independent_variables(declared);
  EXPECT_EQ(declared, (std::vector<double>{99, 3, -4}));
}

// The node's two potential slots become the tape's independent variables, and the recorded balance
// is replayed at other points.
TEST(Balance, KirchhoffEquationSumsTheTapedCurrentsOfTheListedPorts) {
  // A bus (no current) and two loads drawing 2 V and i V share one node, so
  // the balance is (2 + i) V, recorded as a function of the node's variables.
  Bus bus(1);
  fakes::LinearLoad two({{2, 0}});
  fakes::LinearLoad imaginary({{0, 1}});
  bus.connect(two, {{0, 0}});
  bus.connect(imaginary, {{0, 0}});

  Eigen::VectorXd values(2);
  values << 1, 2;
  ADVector x = values.cast<ADouble>();
  // Independent must run before linking and evaluating, so that every operation on x is recorded.
  CppAD::Independent(x);
  int index = 0;
  node(bus, 0)->link_independent_variables(x, values, index);
  // Each element evaluates its taped currents before the balance sums those of the node's listed
  // ports.
  bus.eval_currents(true);
  two.eval_currents(true);
  imaginary.eval_currents(true);
  ADVector y = ADVector::Constant(4, ADouble(0.0));
  // Starting at 1, the balance fills slots 1 and 2 (real, imaginary) and leaves index at 3. Slots
  // 0 and 3 stay zero.
  int residual_index = 1;
  node(bus, 0)->add_kirchhoff_equation(y, residual_index);
  EXPECT_EQ(residual_index, 3);
  CppAD::ADFun<double> f;
  f.Dependent(x, y);

  // (2 + i)(1 + 2i) = 5i and (2 + i)(3 - i) = 7 + i.
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, 2}), (std::vector<double>{0, 0, 5, 0}));
  EXPECT_EQ(f.Forward(0, std::vector<double>{3, -1}), (std::vector<double>{0, 7, 1, 0}));
}

// The plain currents add up as (1 + i) + (2 - 3i) + 0.5 = 3.5 - 2i. A lone port with zero current
// sums to zero.
TEST(Balance, SumCurrentsAddsThePlainCurrentsOfTheListedPorts) {
  Bus a(1);
  Bus b(1);
  Bus c(1);
  a.connect(b, {{0, 0}});
  a.connect(c, {{0, 0}});
  a.ports[0].current = {1, 1};
  b.ports[0].current = {2, -3};
  c.ports[0].current = {0.5, 0};
  EXPECT_EQ(node(a, 0)->sum_currents(), Complex(3.5, -2));
  Bus alone(1);
  EXPECT_EQ(node(alone, 0)->sum_currents(), Complex(0, 0));
}

// The real part goes to the slot at index and the imaginary part to the next slot, so index moves
// from 2 to 4.
TEST(Balance, AddDependentVariableWritesRealThenImaginary) {
  ADVector residuals = ADVector::Constant(5, ADouble(0.0));
  int index = 2;
  Element::add_dependent_variable(residuals, index, ADComplex(7, -8));
  EXPECT_EQ(index, 4);
  std::vector<double> const expected{0, 0, 7, -8, 0};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(CppAD::Value(residuals[k]), expected[k]) << k;
}

// Disconnecting removes b's ports from the node lists but leaves their node share. b still reads
// a's (3, 0), while the sum counts only a's (1, 0).
TEST(Disconnect, PortsLeaveTheListButStillReadTheNode) {
  Complex const p(3, 0);
  Bus a(2, std::vector<Complex>{p, {0, 0}}.data());
  Bus b(2);
  a.connect(b, {{0, 0}, {1, 1}});
  a.ports[0].current = {1, 0};
  b.ports[0].current = {0, 2};
  Connection* const shared = node(a, 0);

  b.disconnect();
  EXPECT_EQ(node_ports(a, 0), std::vector<Port const*>{port(a, 0)});
  EXPECT_EQ(node_ports(a, 1), std::vector<Port const*>{port(a, 1)});
  EXPECT_EQ(shared->sum_currents(), Complex(1, 0));
  EXPECT_EQ(node(b, 0), shared);
  EXPECT_EQ(b.get_port_potential(0), p);

  // The balance no longer counts the disconnected port either.
  fakes::LinearLoad load({{1, 0}});
  // Connecting and then disconnecting the load returns a0's list to a0 alone.
  a.connect(load, {{0, 0}});
  load.disconnect();
  EXPECT_EQ(node_ports(a, 0), std::vector<Port const*>{port(a, 0)});
}

// Whichever node survived the merge, destroying b removes its port, so only a's port and current
// (1, 0) remain. The potential is that of the surviving node: pb when b received.
TEST(ElementLifetime, DestroyedElementLeavesTheNodesItShared) {
  for (bool destroyed_receives : {false, true}) {
    SCOPED_TRACE(destroyed_receives ? "destroyed element's node survived" : "kept element's node survived");
    Complex const pa(1, 0);
    Complex const pb(2, 0);
    Bus a(1, &pa);
    auto b = std::make_unique<Bus>(1, &pb);
    if (destroyed_receives) {
      b->connect(a, {{0, 0}});
    } else {
      a.connect(*b, {{0, 0}});
    }
    a.ports[0].current = {1, 0};
    b->ports[0].current = {5, 5};
    // Destroys b while a still shares the node.
    b.reset();

    EXPECT_EQ(node_ports(a, 0), std::vector<Port const*>{port(a, 0)});
    EXPECT_EQ(node(a, 0)->sum_currents(), Complex(1, 0));
    EXPECT_EQ(a.get_port_potential(0), destroyed_receives ? pb : pa);
  }
}

TEST(ElementLifetime, AbsorbedNodeListsNoPortAfterTheMerge) {
  // ref's disconnected port keeps the old node alive after b's node moves into a's;
  // destroying b must not leave that old node pointing at b's port.
  Bus a(1);
  auto b = std::make_unique<Bus>(1);
  PotentialRef ref;
  b->connect(ref, {{0, 0}});
  ref.disconnect();
  // This extra share keeps the absorbed node alive through the merge, so its port list can still
  // be inspected.
  std::shared_ptr<Connection> const old_node = b->ports[0].connection;
  a.connect(*b, {{0, 0}});
  EXPECT_TRUE(old_node->ports.empty());
  EXPECT_EQ(node_ports(a, 0), (std::vector<Port const*>{port(a, 0), port(*b, 0)}));
  b.reset();
  // After b is gone, reading ref's current through the old node yields zero.
  EXPECT_EQ(ref.get_current(), Complex(0, 0));
}

// A node expires once no port shares it. The absorbed node dies at the merge, and the kept node
// lives on through b's port after a is destroyed.
TEST(ElementLifetime, NodesDieWithTheirLastShare) {
  auto a = std::make_unique<Bus>(1);
  Bus b(1);
  std::weak_ptr<Connection> const absorbed = b.ports[0].connection;
  std::weak_ptr<Connection> const kept = a->ports[0].connection;
  a->connect(b, {{0, 0}});
  EXPECT_TRUE(absorbed.expired());
  EXPECT_FALSE(kept.expired());
  a.reset();
  EXPECT_FALSE(kept.expired());  // b's port still shares it
  EXPECT_EQ(node_ports(b, 0), std::vector<Port const*>{port(b, 0)});
}

// Destroying the reference element removes its port from the node but leaves the flag on the node
// that the bus still holds.
TEST(ElementLifetime, DestroyedReferenceKeepsTheNodeAReference) {
  Bus bus(1);
  auto ref = std::make_unique<PotentialRef>();
  ref->connect(bus, {{0, 0}});
  ref.reset();
  EXPECT_TRUE(node(bus, 0)->reference);
  EXPECT_EQ(node_ports(bus, 0), std::vector<Port const*>{port(bus, 0)});
}
