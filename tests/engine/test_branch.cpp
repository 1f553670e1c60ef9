// Branch base: the two sides, connecting a side, and the side getters.

#include <gtest/gtest.h>

#include <vector>

#include "elements/branch.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "test_support.hpp"

namespace {

// A concrete branch whose current evaluation does nothing, so the tests exercise only what the
// Branch base does with sides, connections and potentials.
class TestBranch : public Branch {
 public:
  using Branch::Branch;
  void eval_currents(bool) override {}
};

// Pointers to `count` consecutive ports starting at `first`, which is what a side is expected to
// hold; for example, port_range(branch, 2, 3) gives ports 2, 3 and 4.
std::vector<Port*> port_range(Element& element, int first, int count) {
  std::vector<Port*> out;
  for (int k = first; k < first + count; ++k) out.push_back(&element.ports[static_cast<std::size_t>(k)]);
  return out;
}

// Copies the ports that share this port's connection into a vector, so a node's membership and
// order can be compared with EXPECT_EQ.
std::vector<Port const*> node_ports(Port const* port) {
  auto const& list = port->connection->ports;
  return {list.begin(), list.end()};
}

}  // namespace

TEST(BranchSides, SidesFollowPortOrder) {
  struct Case {
    int n1, n2, n3;
  };
  // The third count adds ports that belong to neither side, and {0, 2, 0} checks that an empty
  // first side still leaves side 2 starting at port 0.
  for (auto const& c : {Case{2, 2, 0}, Case{3, 3, 1}, Case{1, 3, 0}, Case{0, 2, 0}}) {
    SCOPED_TRACE(testing::Message() << c.n1 << "," << c.n2 << "," << c.n3);
    TestBranch branch(c.n1, c.n2, c.n3);
    ASSERT_EQ(branch.ports.size(), static_cast<std::size_t>(c.n1 + c.n2 + c.n3));
    EXPECT_EQ(branch.side1, port_range(branch, 0, c.n1));
    EXPECT_EQ(branch.side2, port_range(branch, c.n1, c.n2));
  }
  // With two counts there is no third group: 2 + 3 gives five ports, and side 2 starts at index 2.
  TestBranch two_sides(2, 3);
  EXPECT_EQ(two_sides.ports.size(), 5u);
  EXPECT_EQ(two_sides.side2, port_range(two_sides, 2, 3));
}

TEST(BranchConnectSide, OtherElementsNodeSurvives) {
  for (bool beginning : {true, false}) {
    SCOPED_TRACE(beginning ? "side 1" : "side 2");
    Complex const bus_potentials[] = {{10, 0}, {20, 0}, {30, 0}};
    Bus bus(3, bus_potentials);
    TestBranch branch(2, 2);
    // Marks every branch node with -1 - 1j, so the bus's 30 V on the merged node shows that the
    // bus's node was kept rather than the branch's.
    for (auto& p : branch.ports) p.connection->write_potential({-1, -1});
    Port* const side_port = beginning ? branch.side1[0] : branch.side2[0];
    Connection* const survivor = bus.ports[2].connection.get();

    // Each pair is (side index, other element's port index), so {0, 2} joins the first port of the
    // chosen side to bus port 2.
    branch.connect_side(bus, {{0, 2}}, beginning);
    EXPECT_EQ(side_port->connection.get(), survivor);
    EXPECT_EQ(side_port->connection->read_potential(), Complex(30, 0));
    // The kept node lists the bus port first, with the side port appended after it.
    EXPECT_EQ(node_ports(side_port), (std::vector<Port const*>{&bus.ports[2], side_port}));
    // The other side is untouched.
    Port* const other_side = beginning ? branch.side2[0] : branch.side1[0];
    EXPECT_EQ(node_ports(other_side), std::vector<Port const*>{other_side});
  }
}

TEST(BranchConnectSide, PairsIndexTheSideAndTheOtherElement) {
  Bus bus(2);
  TestBranch branch(2, 2);
  // The pairs cross over: side 2's port 0 joins bus port 1, and its port 1 joins bus port 0.
  branch.connect_side(bus, {{0, 1}, {1, 0}}, false);
  EXPECT_EQ(branch.side2[0]->connection, bus.ports[1].connection);
  EXPECT_EQ(branch.side2[1]->connection, bus.ports[0].connection);
  EXPECT_EQ(node_ports(branch.side1[0]), std::vector<Port const*>{branch.side1[0]});
  EXPECT_EQ(node_ports(branch.side1[1]), std::vector<Port const*>{branch.side1[1]});
}

TEST(BranchConnectSide, ReferenceFlagSurvivesEitherWay) {
  {
    SCOPED_TRACE("reference on the surviving node");
    PotentialRef ref;
    TestBranch branch(1, 1);
    branch.connect_side(ref, {{0, 0}}, true);
    EXPECT_TRUE(branch.side1[0]->connection->reference);
  }
  {
    SCOPED_TRACE("reference on the absorbed side node");
    Complex const p(4, 4);
    Bus bus(1, &p);
    PotentialRef ref;
    TestBranch branch(1, 1);
    // The pair {0, 1} indexes the branch's port 1, which with one port per side is side2[0].
    ref.connect(branch, {{0, 1}});
    ASSERT_TRUE(branch.side2[0]->connection->reference);
    branch.connect_side(bus, {{0, 0}}, false);
    EXPECT_EQ(branch.side2[0]->connection, bus.ports[0].connection);
    EXPECT_TRUE(bus.ports[0].connection->reference);
    // The bus was built at 4 + 4j, but once its node becomes a reference, its potential reads
    // zero.
    EXPECT_EQ(bus.get_port_potential(0), Complex(0, 0));
  }
}

TEST(BranchGetters, SidePotentialsReadSideOneOrElseSideTwo) {
  TestBranch branch(2, 2, 1);
  Complex const potentials[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (std::size_t k = 0; k < 5; ++k) branch.ports[k].connection->write_potential(potentials[k]);

  Eigen::VectorXcd side1(2);
  side1 << potentials[0], potentials[1];
  Eigen::VectorXcd side2(2);
  side2 << potentials[2], potentials[3];
  EXPECT_EQ(branch.side_potentials<Complex>(1), side1);
  // Side 1 is the only value that selects side 1; 2, 0, 3 and -1 all fall through to side 2, and
  // port 4 of the third group is never read.
  for (int side : {2, 0, 3, -1}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(branch.side_potentials<Complex>(side), side2);
  }

  Complex out1[2];
  Complex out2[2];
  branch.get_side_potentials(2, 2, out1, out2);
  EXPECT_EQ(out1[0], potentials[0]);
  EXPECT_EQ(out1[1], potentials[1]);
  EXPECT_EQ(out2[0], potentials[2]);
  EXPECT_EQ(out2[1], potentials[3]);
}

TEST(BranchGetters, TapedSidePotentialsAreTheLinkedNodeVariables) {
  TestBranch branch(1, 2);
  Eigen::VectorXd values(6);
  values << 1, -1, 2, -2, 3, -3;
  ADVector const taped = values.cast<ADouble>();
  int index = 0;
  // Each connection takes two consecutive entries, real then imaginary, so three ports advance the
  // index from 0 to 6.
  for (auto& p : branch.ports) p.connection->link_independent_variables(taped, values, index);
  ASSERT_EQ(index, 6);

  auto const s1 = branch.side_potentials<ADComplex>(1);
  auto const s2 = branch.side_potentials<ADComplex>(2);
  ASSERT_EQ(s1.size(), 1);
  ASSERT_EQ(s2.size(), 2);
  EXPECT_EQ(value_of(s1[0]), Complex(1, -1));
  EXPECT_EQ(value_of(s2[0]), Complex(2, -2));
  EXPECT_EQ(value_of(s2[1]), Complex(3, -3));
  // The plain read follows the solver vector.
  values[5] = 7;
  EXPECT_EQ(branch.side_potentials<Complex>(2)[1], Complex(3, 7));
}

TEST(BranchGetters, SidePortOnAReferenceNodeReadsZero) {
  TestBranch branch(2, 1);
  // The 9 + 9j written here must not show once the port joins the reference, in the plain, AD and
  // array reads alike.
  branch.side1[1]->connection->write_potential({9, 9});
  PotentialRef ref;
  branch.connect_side(ref, {{1, 0}}, true);
  Complex out1[2];
  Complex out2[1];
  branch.get_side_potentials(2, 1, out1, out2);
  EXPECT_EQ(out1[1], Complex(0, 0));
  EXPECT_EQ(branch.side_potentials<Complex>(1)[1], Complex(0, 0));
  EXPECT_EQ(value_of(branch.side_potentials<ADComplex>(1)[1]), Complex(0, 0));
}

TEST(BranchGetters, ZeroCountWritesNothingForThatSide) {
  TestBranch branch(2, 2);
  Complex const currents[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  for (std::size_t k = 0; k < 4; ++k) branch.ports[k].current = currents[k];
  Complex const untouched(-7, -7);

  Complex out1[2] = {untouched, untouched};
  Complex out2[2] = {untouched, untouched};
  branch.get_side_currents(0, 2, out1, out2);
  EXPECT_EQ(out1[0], untouched);
  EXPECT_EQ(out1[1], untouched);
  EXPECT_EQ(out2[0], currents[2]);
  EXPECT_EQ(out2[1], currents[3]);

  Complex in1[2] = {untouched, untouched};
  Complex in2[2] = {untouched, untouched};
  // A count of -1 writes nothing, just as 0 does, while side 1 is still copied.
  branch.get_side_currents(2, -1, in1, in2);
  EXPECT_EQ(in1[0], currents[0]);
  EXPECT_EQ(in1[1], currents[1]);
  EXPECT_EQ(in2[0], untouched);

  Complex p1[1] = {untouched};
  Complex p2[1] = {untouched};
  branch.get_side_potentials(0, 0, p1, p2);
  EXPECT_EQ(p1[0], untouched);
  EXPECT_EQ(p2[0], untouched);
}
