// Network assembly: node collection, numbering of variables and parameters,
// recorded equations, the two sweep passes and the mapping of positions back
// to elements.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "fake_elements.hpp"
#include "network/network.hpp"

namespace {

std::vector<Connection const*> nodes_of(ElectricalNetwork const& network) {
  std::vector<Connection const*> out;
  for (auto const& node : network.connections) out.push_back(node.get());
  return out;
}

Connection const* node(Element const& element, int k) {
  return element.ports[static_cast<std::size_t>(k)].connection.get();
}

double const not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(NetworkNodes, CollectedInOrderOfFirstReach) {
  Bus a(2);
  Bus b(2);
  a.connect(b, {{1, 0}});
  {
    ElectricalNetwork const network({&a, &b});
    EXPECT_EQ(nodes_of(network), (std::vector<Connection const*>{node(a, 0), node(a, 1), node(b, 1)}));
  }
  {
    ElectricalNetwork const network({&b, &a});
    EXPECT_EQ(nodes_of(network), (std::vector<Connection const*>{node(b, 0), node(b, 1), node(a, 0)}));
  }
}

TEST(NetworkNodes, NodeReachedByManyPortsIsListedOnce) {
  Bus a(2);
  Bus b(1);
  Ground ground;
  int const both[] = {0, 1};
  a.connect_ports(both, 2);
  a.connect(b, {{0, 0}});
  ground.connect(a, {{0, 1}});
  ElectricalNetwork const network({&a, &b, &ground});
  EXPECT_EQ(nodes_of(network), std::vector<Connection const*>{node(a, 0)});
  EXPECT_EQ(network.elements, (std::vector<Element*>{&a, &b, &ground}));
  EXPECT_TRUE(network.flexible_parameters.empty());
}

// Elements: bus (2 ports), w1 on bus port 0, a reference on bus port 1, a
// delta reference on both bus ports, w2 on a node of its own.
class NetworkNumbering : public testing::Test {
 protected:
  NetworkNumbering()
      : bus(2, std::vector<Complex>{{1, 2}, {50, 50}}.data()),
        w1({0, 0}, {5, 6}, {7, 8}, 9),
        delta(2),
        w2({17, 18}, {12, 13}, {14, 15}, 16) {
    bus.connect(w1, {{0, 0}});
    bus.connect(ref, {{1, 0}});
    bus.connect(delta, {{0, 0}, {1, 1}});
    delta.current.update({10, 11});
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&bus, &w1, &ref, &delta, &w2});
  }

  Bus bus;
  fakes::WithVariables w1;
  PotentialRef ref;
  DeltaPotentialRef delta;
  fakes::WithVariables w2;
  std::unique_ptr<ElectricalNetwork> network;
};

TEST_F(NetworkNumbering, NodesThenElementUnknownsAndElementParameters) {
  ASSERT_EQ(nodes_of(*network), (std::vector<Connection const*>{node(bus, 0), node(bus, 1), node(w2, 0)}));
  auto const [variables, parameters] = network->declare_variables();
  // bus node 0, (bus node 1 is a reference), w2's node, then w1, delta, w2 unknowns.
  EXPECT_EQ(variables, (std::vector<double>{1, 2, 17, 18, 5, 6, 10, 11, 12, 13}));
  EXPECT_EQ(parameters, (std::vector<double>{7, 8, 9, 14, 15, 16}));
}

TEST_F(NetworkNumbering, LinkingPlacesEveryoneAtItsPosition) {
  auto const declared = network->declare_variables();
  Eigen::VectorXd variables =
      Eigen::Map<Eigen::VectorXd const>(declared.first.data(), static_cast<Eigen::Index>(declared.first.size()));
  Eigen::VectorXd parameters =
      Eigen::Map<Eigen::VectorXd const>(declared.second.data(), static_cast<Eigen::Index>(declared.second.size()));
  ADVector const taped_variables = variables.cast<ADouble>();
  ADVector const taped_parameters = parameters.cast<ADouble>();
  network->link_variables(taped_variables, variables, taped_parameters, parameters);

  double const* x = variables.data();
  double const* p = parameters.data();
  EXPECT_EQ(node(bus, 0)->potential.pointer(), x + 0);
  EXPECT_FALSE(node(bus, 1)->potential.linked());
  EXPECT_EQ(node(w2, 0)->potential.pointer(), x + 2);
  EXPECT_EQ(w1.unknown.pointer(), x + 4);
  EXPECT_EQ(delta.current.pointer(), x + 6);
  EXPECT_EQ(w2.unknown.pointer(), x + 8);
  EXPECT_EQ(w1.power.pointer(), p + 0);
  EXPECT_EQ(w1.factor.pointer(), p + 2);
  EXPECT_EQ(w2.power.pointer(), p + 3);
  EXPECT_EQ(w2.factor.pointer(), p + 5);

  // The reads now follow the vectors.
  variables[9] = -13;
  parameters[5] = 32;
  EXPECT_EQ(w2.unknown.value(), Complex(12, -13));
  EXPECT_EQ(w2.factor.value(), 32);
}

TEST(NetworkEquations, ResidualsAreNodeBalancesThenElementEquations) {
  // Bus of 3 ports; a delta reference on ports 0 and 1; a load drawing
  // (1, 2i, 3) times the potential on the three ports; a reference on port 2.
  // Variables: V0 (0, 1), V1 (2, 3), delta current I (4, 5).
  Bus bus(3);
  DeltaPotentialRef delta(2);
  fakes::LinearLoad load({{1, 0}, {0, 2}, {3, 0}});
  PotentialRef ref;
  bus.connect(delta, {{0, 0}, {1, 1}});
  bus.connect(load, {{0, 0}, {1, 1}, {2, 2}});
  bus.connect(ref, {{2, 0}});
  ElectricalNetwork const network({&bus, &delta, &load, &ref});

  Eigen::VectorXd variables = Eigen::VectorXd::Zero(6);
  Eigen::VectorXd parameters(0);
  ADVector x = variables.cast<ADouble>();
  ADVector const p(0);
  CppAD::Independent(x);
  network.link_variables(x, variables, p, parameters);
  ADVector y(6);
  network.add_equations(y);
  CppAD::ADFun<double> f;
  f.Dependent(x, y);

  // At V0 = 1 + 2i, V1 = 3 + 4i, I = 5 + 6i:
  //   node 0: I + V0 = 6 + 8i; node 1: 2i V1 = -8 + 6i; delta: V0 + V1 = 4 + 6i.
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, 2, 3, 4, 5, 6}), (std::vector<double>{6, 8, -8, 6, 4, 6}));
  // At V0 = -1, V1 = 0.5i, I = 2 - i: node 0: 1 - i; node 1: -1; delta: -1 + 0.5i.
  EXPECT_EQ(f.Forward(0, std::vector<double>{-1, 0, 0, 0.5, 2, -1}), (std::vector<double>{1, -1, -1, 0, -1, 0.5}));
}

TEST(NetworkEquations, PlainEvaluationSetsEveryElementsCurrents) {
  Complex const potentials[] = {{1, 1}, {2, 0}};
  Bus bus(2, potentials);
  fakes::LinearLoad load({{0, 1}, {3, 0}});
  bus.connect(load, {{0, 0}, {1, 1}});
  bus.ports[0].current = {9, 9};
  ElectricalNetwork const network({&bus, &load});
  network.eval_currents();
  EXPECT_EQ(bus.ports[0].current, Complex(0, 0));
  EXPECT_EQ(load.ports[0].current, Complex(-1, 1));
  EXPECT_EQ(load.ports[1].current, Complex(6, 0));
}

TEST(NetworkSweep, BackwardRunsLastToFirstAndForwardFirstToLast) {
  std::vector<std::string> log;
  fakes::Scripted a("a", &log);
  fakes::Scripted b("b", &log);
  fakes::Scripted c("c", &log);
  ElectricalNetwork network({&a, &b, &c});
  network.backward();
  EXPECT_EQ(log, (std::vector<std::string>{"c.backward", "b.backward", "a.backward"}));
  log.clear();
  network.forward();
  EXPECT_EQ(log, (std::vector<std::string>{"a.forward", "b.forward", "c.forward"}));
}

TEST(NetworkSweep, ForwardReturnsTheLargestChangeOrNaN) {
  struct Case {
    std::vector<double> changes;
    double expected;
  };
  std::vector<Case> const cases{
      {{0.1, 0.3, 0.2}, 0.3},
      {{0.0, 0.0}, 0.0},
      {{-1.0, -2.0}, 0.0},  // the largest value starts from 0
      {{}, 0.0},
      {{0.1, not_a_number, 0.5}, not_a_number},
      {{not_a_number, 0.5}, not_a_number},
      {{0.5, not_a_number}, not_a_number},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "case expecting " << c.expected);
    std::vector<std::unique_ptr<fakes::Scripted>> owned;
    std::vector<Element*> elements;
    for (double change : c.changes) {
      owned.push_back(std::make_unique<fakes::Scripted>("e", nullptr, std::vector<double>{change}));
      elements.push_back(owned.back().get());
    }
    ElectricalNetwork network(elements);
    double const result = network.forward();
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
    for (auto const& element : owned) EXPECT_EQ(element->forward_calls, 1);
  }
}

TEST(NetworkSweep, ConnectionPointsAndReferencesChangeNothing) {
  Bus bus(2, std::vector<Complex>{{1, 0}, {2, 0}}.data());
  Ground ground;
  PotentialRef ref;
  bus.connect(ground, {{1, 0}});
  ground.connect(ref, {{0, 0}});
  ElectricalNetwork network({&bus, &ground, &ref});
  EXPECT_EQ(network.forward(), 0.0);
}

// Elements: x (2 ports), bus (2 ports), delta (1 port). x port 0 and bus
// port 0 share node A, x port 1 is node B, bus port 1 and delta share node C.
// Variables: A 0-1, B 2-3, C 4-5, delta current 6-7.
class DetectElements : public testing::Test {
 protected:
  DetectElements() : x(2), bus(2), delta(1) {
    x.connect(bus, {{0, 0}});
    bus.connect(delta, {{1, 0}});
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&x, &bus, &delta});
  }
  Bus x;
  Bus bus;
  DeltaPotentialRef delta;
  std::unique_ptr<ElectricalNetwork> network;
};

TEST_F(DetectElements, MapsPositionsToTheElementsBehindThem) {
  struct Case {
    std::vector<long> positions;
    std::vector<int> expected;
  };
  std::vector<Case> const cases{
      {{}, {}},   {{0}, {0}}, {{0, 1}, {0}},  // both positions of one node: its first port's element, once
      {{4}, {1}}, {{5}, {1}}, {{6}, {2}},    {{7}, {2}}, {{1, 5, 6}, {0, 1, 2}}, {{2, 3, 6, 7}, {0, 2}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.positions));
    EXPECT_EQ(network->detect_elements(c.positions), c.expected);
  }
}

TEST_F(DetectElements, NodeWithoutPortsGivesNothing) {
  x.ports[1].disconnect();
  EXPECT_TRUE(network->detect_elements({2}).empty());
  EXPECT_EQ(network->detect_elements({2, 3, 4}), std::vector<int>{1});
}

TEST(DetectElementsWithReference, ReferenceNodeOwnsNoPosition) {
  // Nodes: the reference (no variables), x at 0-1, y at 2-3; delta current at 4-5.
  PotentialRef ref;
  Bus x(1);
  Bus y(1);
  DeltaPotentialRef delta(1);
  y.connect(delta, {{0, 0}});
  ElectricalNetwork const network({&ref, &x, &y, &delta});
  struct Case {
    std::vector<long> positions;
    std::vector<int> expected;
  };
  std::vector<Case> const cases{
      {{0}, {1}}, {{1}, {1}}, {{2}, {2}}, {{3}, {2}}, {{4}, {3}}, {{1, 3, 5}, {1, 2, 3}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.positions));
    EXPECT_EQ(network.detect_elements(c.positions), c.expected);
  }
}

TEST(DetectElementsNan, ElementsWithNanTapedCurrentsAreReportedInsteadOfTheFirstPort) {
  struct Case {
    bool first_nan;
    bool second_nan;
    bool imaginary;
    std::vector<int> expected;
  };
  std::vector<Case> const cases{
      {false, false, false, {0}}, {true, false, false, {1}},   {true, false, true, {1}},
      {false, true, true, {2}},   {true, true, false, {1, 2}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_nan << c.second_nan << c.imaginary);
    // One node listing the bus port first, then the two test elements.
    Bus bus(1);
    std::unique_ptr<Element> first;
    std::unique_ptr<Element> second;
    if (c.first_nan) {
      first = std::make_unique<fakes::NanCurrent>(1, c.imaginary);
    } else {
      first = std::make_unique<fakes::LinearLoad>(std::vector<Complex>{{1, 0}});
    }
    if (c.second_nan) {
      second = std::make_unique<fakes::NanCurrent>(1, c.imaginary);
    } else {
      second = std::make_unique<fakes::LinearLoad>(std::vector<Complex>{{1, 0}});
    }
    bus.connect(*first, {{0, 0}});
    bus.connect(*second, {{0, 0}});
    ElectricalNetwork const network({&bus, first.get(), second.get()});

    Eigen::VectorXd variables(2);
    variables << 1, 1;
    Eigen::VectorXd parameters(0);
    ADVector x = variables.cast<ADouble>();
    CppAD::Independent(x);
    network.link_variables(x, variables, ADVector(0), parameters);
    ADVector y(2);
    network.add_equations(y);
    ADouble::abort_recording();

    EXPECT_EQ(network.detect_elements({0, 1}), c.expected);
  }
}

TEST(DetectElementsNan, ElementOutsideTheListIsSkipped) {
  // The node's first port belongs to an element that the network does not list.
  Bus outsider(1);
  Bus bus(1);
  outsider.connect(bus, {{0, 0}});
  ElectricalNetwork const network({&bus});
  EXPECT_TRUE(network.detect_elements({0}).empty());
}
