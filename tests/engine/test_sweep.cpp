// Solver base and backward-forward sweep: construction, stopping rule,
// access to the variables, failures, and what a destroyed solver leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "fake_elements.hpp"
#include "network/network.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// Expected errors in the stopping-rule table; these are checked with std::isnan, because NaN never
// compares equal under EXPECT_EQ.
double const not_a_number = std::numeric_limits<double>::quiet_NaN();

// Copies all of the solver's variables, sized by independents_size(), so that a test can compare
// them in one check.
std::vector<double> variables_of(AbstractSolver const& solver) {
  std::vector<double> out(static_cast<std::size_t>(solver.independents_size()));
  solver.get_variables(out.data());
  return out;
}

}  // namespace

// A bus of 2 ports, a delta reference on both, an element with an unknown and
// two parameters on bus port 1. Variables: V0 (0, 1), V1 (2, 3), the delta
// current (4, 5), the element's unknown (6, 7); parameters: power, factor.
class SweepSolver : public testing::Test {
 protected:
  // The starting values are chosen so that each variable slot holds its index plus one: the bus
  // potentials give 1 to 4, the delta current update below gives 5 and 6, and the element gives 7
  // and 8. The parameters 9, 10 and 11 are the element's power and factor.
  SweepSolver() : bus(2, std::vector<Complex>{{1, 2}, {3, 4}}.data()), delta(2), element({0, 0}, {7, 8}, {9, 10}, 11) {
    bus.connect(delta, {{0, 0}, {1, 1}});
    bus.connect(element, {{1, 0}});
    // Set before the network and any solver exist, so each solver reads 5, 6 as the delta
    // current's starting value.
    delta.current.update({5, 6});
    // Built only after every connection is made, from raw pointers to the members above.
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&bus, &delta, &element});
  }

  Bus bus;
  DeltaPotentialRef delta;
  fakes::WithVariables element;
  // Declared last, so it is destroyed before the elements that it points to.
  std::unique_ptr<ElectricalNetwork> network;
};

// A new solver copies every stored value into its own vectors and links the potentials and
// parameters to that storage, as the two pointer checks show.
TEST_F(SweepSolver, StartsFromTheDeclaredValues) {
  BackwardForward const solver(network.get());
  EXPECT_EQ(solver.network, network.get());
  EXPECT_EQ(solver.independents_size(), 8);
  EXPECT_EQ(variables_of(solver), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(solver.inputs, solver.variables);
  // The power's real and imaginary parts come first, then the factor at index 2.
  Eigen::VectorXd expected_parameters(3);
  expected_parameters << 9, 10, 11;
  EXPECT_EQ(solver.parameters, expected_parameters);
  EXPECT_EQ(bus.ports[0].connection->potential.pointer(), solver.variables.data());
  EXPECT_EQ(element.factor.pointer(), solver.parameters.data() + 2);
}

// set_variables writes through the links into the elements. reset_inputs rewinds only the
// variables, to their construction values, and it keeps the same buffer.
TEST_F(SweepSolver, SetVariablesShowsInPotentialsAndResetInputsRestores) {
  BackwardForward solver(network.get());
  std::vector<double> const values{-1, -2, -3, -4, -5, -6, -7, -8};
  solver.set_variables(values.data());
  EXPECT_EQ(variables_of(solver), values);
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{-1, -2}, {-3, -4}}));
  EXPECT_EQ(delta.current.value(), Complex(-5, -6));
  EXPECT_EQ(element.unknown.value(), Complex(-7, -8));

  // The parameter snapshot below is taken after this update, so the check after reset_inputs shows
  // that the parameters keep 90, 100 rather than returning to 9, 10.
  element.power.update({90, 100});
  Eigen::VectorXd const parameters = solver.parameters;
  double const* const storage = solver.variables.data();
  solver.reset_inputs();
  EXPECT_EQ(variables_of(solver), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{1, 2}, {3, 4}}));
  // Because the buffer is overwritten in place, the links made at construction still point at live
  // storage.
  EXPECT_EQ(solver.variables.data(), storage);
  EXPECT_EQ(solver.parameters, parameters);
  EXPECT_EQ(element.power.value(), Complex(90, 100));
}

// Elements outside the solver's network stay unlinked and keep reading their own stored values.
TEST_F(SweepSolver, UnlinkedVariablesOfAnotherNetworkKeepTheirStoredValues) {
  Complex const p(42, 0);
  Bus other(1, &p);
  DeltaPotentialRef other_delta(1);
  other_delta.current.update({3, 3});
  BackwardForward const solver(network.get());
  EXPECT_FALSE(other.ports[0].connection->potential.linked());
  EXPECT_EQ(other.get_port_potential(0), p);
  EXPECT_EQ(other_delta.current.value(), Complex(3, 3));
}

// At least one sweep always runs, even with a limit of 0 or below. The loop stops when the change
// is at most the tolerance, when the limit is reached, or as soon as the change is NaN. For
// example, with tolerance 0.2, the changes 0.5 and 0.25 continue and 0.125 stops at sweep 3.
TEST(SweepStoppingRule, SweepsUntilTheChangeIsSmallOrTheLimitIsReached) {
  struct Case {
    char const* name;
    std::vector<double> changes;
    int max_iterations;
    double tolerance;
    int sweeps;
    double error;
  };
  std::vector<Case> const cases{
      {"no iteration allowed", {0.5, 0.25}, 0, 0.0, 1, 0.5},
      {"negative limit", {0.5, 0.25}, -3, 0.0, 1, 0.5},
      {"tolerance above the first change", {0.5, 0.25}, 10, 1.0, 1, 0.5},
      {"change equal to the tolerance stops", {0.5, 0.25}, 10, 0.25, 2, 0.25},
      {"converges at the third sweep", {0.5, 0.25, 0.125, 0.0625}, 10, 0.2, 3, 0.125},
      {"limit reached", {0.5, 0.25, 0.125}, 2, 0.0, 2, 0.25},
      {"exact zero with zero tolerance", {0.5, 0.0, 0.5}, 10, 0.0, 2, 0.0},
      {"NaN ends the loop", {0.5, not_a_number, 0.1}, 10, 0.0, 2, not_a_number},
      {"NaN at the first sweep", {not_a_number, 0.0}, 10, 1.0, 1, not_a_number},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh element and solver for each case, so that the call counts start from zero.
    fakes::Scripted element("e", nullptr, c.changes);
    ElectricalNetwork network({&element});
    BackwardForward solver(&network);
    auto const [sweeps, error] = solver.solve_load_flow(c.max_iterations, c.tolerance);
    EXPECT_EQ(sweeps, c.sweeps);
    if (std::isnan(c.error)) {
      EXPECT_TRUE(std::isnan(error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(element.backward_calls, c.sweeps);
    EXPECT_EQ(element.forward_calls, c.sweeps);
  }
}

// Backward passes visit the elements in reverse list order (b, then a), and forward passes visit
// them in list order. Element a reports 1.0 at the first sweep, which is above the tolerance 0.5,
// so a second sweep runs.
TEST(SweepPasses, EachSweepIsABackwardPassThenAForwardPass) {
  std::vector<std::string> log;
  fakes::Scripted a("a", &log, {1.0, 0.0});
  fakes::Scripted b("b", &log, {0.0});
  ElectricalNetwork network({&a, &b});
  BackwardForward solver(&network);
  EXPECT_EQ(solver.solve_load_flow(10, 0.5), std::make_pair(2, 0.0));
  EXPECT_EQ(log, (std::vector<std::string>{"b.backward", "a.backward", "a.forward", "b.forward", "b.backward",
                                           "a.backward", "a.forward", "b.forward"}));
}

// With a limit of 1, the sweep shifts the potentials so that they sum to zero: 1, 2 and 6 have
// mean 3 and become -2, -1 and 3. Each potential moves by 3, and the reported change is 9.0.
TEST(SweepPasses, DeltaReferenceSweepConvergesAtTheSecondSweep) {
  Bus bus(3, std::vector<Complex>{{1, 0}, {2, 0}, {6, 0}}.data());
  DeltaPotentialRef delta(3);
  bus.connect(delta, {{0, 0}, {1, 1}, {2, 2}});
  ElectricalNetwork network({&bus, &delta});
  BackwardForward solver(&network);

  auto const first = solver.solve_load_flow(1, 0.0);
  EXPECT_EQ(first, std::make_pair(1, 9.0));
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{-2, 0}, {-1, 0}, {3, 0}}));
  // The forward step wrote the solver's variables, delta current last.
  EXPECT_EQ(variables_of(solver), (std::vector<double>{-2, 0, -1, 0, 3, 0, 0, 0}));

  // Already at the solution, so one sweep reports no change.
  EXPECT_EQ(solver.solve_load_flow(10, 0.0), std::make_pair(1, 0.0));
  // This restores 1, 2 and 6. The first sweep shifts them again, and a second sweep is needed to
  // see a zero change.
  solver.reset_inputs();
  EXPECT_EQ(solver.solve_load_flow(10, 0.0), std::make_pair(2, 0.0));
}

// The bus, the ground and the potential reference all end with zero port currents, whatever they
// held before, and one sweep reports no change.
TEST(SweepPasses, ConnectionPointsEndWithZeroCurrents) {
  Bus bus(2);
  Ground ground;
  PotentialRef ref;
  bus.connect(ground, {{1, 0}});
  ground.connect(ref, {{0, 0}});
  bus.ports[0].current = {1, 1};
  ground.ports[0].current = {2, 2};
  ref.ports[0].current = {3, 3};
  ElectricalNetwork network({&bus, &ground, &ref});
  BackwardForward solver(&network);
  EXPECT_EQ(solver.solve_load_flow(5, 0.0), std::make_pair(1, 0.0));
  for (Element const* element : network.elements) {
    for (auto const& port : element->ports) EXPECT_EQ(port.current, Complex(0, 0));
  }
}

// With zero variables, null buffers are accepted, and a solve still performs one sweep.
TEST(SweepPasses, NetworkWithoutVariables) {
  PotentialRef ref;
  ElectricalNetwork network({&ref});
  BackwardForward solver(&network);
  EXPECT_EQ(solver.independents_size(), 0);
  solver.get_variables(nullptr);
  solver.set_variables(nullptr);
  solver.reset_inputs();
  EXPECT_EQ(solver.solve_load_flow(3, 0.0), std::make_pair(1, 0.0));
}

TEST(SweepFailures, ElementWithoutBackwardStepThrows) {
  fakes::NoSweep missing;
  Bus bus(1);
  missing.connect(bus, {{0, 0}});
  // A nonzero current, so that the check after the throw shows the bus's backward step ran before
  // the failure.
  bus.ports[0].current = {1, 1};
  ElectricalNetwork network({&missing, &bus});
  BackwardForward solver(&network);
  try {
    solver.solve_load_flow(10, 1e-6);
    FAIL() << "no exception";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "2 No backward-forward method has been defined for this element");
  }
  // The bus comes later in the list, so its backward step already ran.
  EXPECT_EQ(bus.ports[0].current, Complex(0, 0));
}

// Destroying the solver unlinks every value but leaves the last solver values stored. Writing
// directly into the parameters counts too: parameters[0] is the power's real part, giving (90,
// 10), and parameters[2] is the factor.
TEST_F(SweepSolver, DestroyedSolverLeavesTheLastValuesReadable) {
  auto solver = std::make_unique<BackwardForward>(network.get());
  std::vector<double> const values{-1, -2, -3, -4, -5, -6, -7, -8};
  solver->set_variables(values.data());
  solver->parameters[0] = 90;
  solver->parameters[2] = 12;
  solver.reset();

  Connection const& node0 = *bus.ports[0].connection;
  Connection const& node1 = *bus.ports[1].connection;
  EXPECT_FALSE(node0.potential.linked());
  EXPECT_FALSE(node1.potential.linked());
  EXPECT_FALSE(delta.current.linked());
  EXPECT_FALSE(element.unknown.linked());
  EXPECT_FALSE(element.power.linked());
  EXPECT_FALSE(element.factor.linked());
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{-1, -2}, {-3, -4}}));
  EXPECT_EQ(node0.potential.stored(), Complex(-1, -2));
  EXPECT_EQ(delta.current.value(), Complex(-5, -6));
  EXPECT_EQ(element.unknown.value(), Complex(-7, -8));
  EXPECT_EQ(element.power.value(), Complex(90, 10));
  EXPECT_EQ(element.factor.value(), 12);

  // Parameter updates and new potentials only change the stored values now.
  element.power.update({1, 1});
  // Now unlinked, so this changes only the stored value that a later solver will read.
  delta.current.update({2, 2});
  Complex const later[] = {{20, 0}, {30, 0}};
  bus.initialize_potentials(later);
  EXPECT_EQ(element.power.value(), Complex(1, 1));
  EXPECT_EQ(potentials_of(bus), std::vector<Complex>(later, later + 2));

  // A new solver starts from what is stored.
  BackwardForward const next(network.get());
  // The potentials come from initialize_potentials, the delta current from its update, and the
  // unknown keeps the destroyed solver's -7, -8.
  EXPECT_EQ(variables_of(next), (std::vector<double>{20, 0, 30, 0, 2, 2, -7, -8}));
}

// With two solvers on one network, the later one holds the links, and destroying the earlier one
// does not remove them.
TEST_F(SweepSolver, DestroyingAnEarlierSolverKeepsTheLinksOfTheLaterOne) {
  auto first = std::make_unique<BackwardForward>(network.get());
  BackwardForward second(network.get());
  std::vector<double> const before{-1, -2, -3, -4, -5, -6, -7, -8};
  first->set_variables(before.data());  // no longer seen by the network
  first.reset();

  EXPECT_TRUE(bus.ports[0].connection->potential.linked());
  EXPECT_TRUE(delta.current.linked());
  EXPECT_TRUE(element.power.linked());
  std::vector<double> const values{10, 20, 30, 40, 50, 60, 70, 80};
  second.set_variables(values.data());
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{10, 20}, {30, 40}}));
  EXPECT_EQ(delta.current.value(), Complex(50, 60));
  EXPECT_EQ(element.unknown.value(), Complex(70, 80));
  // Still linked, so the update lands directly in the later solver's parameter storage.
  element.factor.update(-1);
  EXPECT_EQ(second.parameters[2], -1);
}

TEST_F(SweepSolver, DestroyingTheLaterSolverFirstLeavesItsValues) {
  auto first = std::make_unique<BackwardForward>(network.get());
  auto second = std::make_unique<BackwardForward>(network.get());
  std::vector<double> const values{10, 20, 30, 40, 50, 60, 70, 80};
  second->set_variables(values.data());
  second.reset();
  std::vector<double> const other{-1, -2, -3, -4, -5, -6, -7, -8};
  // The later solver already took the links, so these writes and this solver's destruction leave
  // the values that the later solver left.
  first->set_variables(other.data());
  first.reset();
  EXPECT_EQ(potentials_of(bus), (std::vector<Complex>{{10, 20}, {30, 40}}));
  EXPECT_EQ(delta.current.value(), Complex(50, 60));
  EXPECT_EQ(element.unknown.value(), Complex(70, 80));
}
