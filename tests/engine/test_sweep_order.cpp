// The sweep needs the elements listed from the feeding side outwards: it
// refuses, at its first sweep, an order in which a step would read a value
// that the same pass has not yet computed, and a meshed network, which no
// order can sweep. Every other order solves as before, within 1e-6 V of
// the Newton solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "grid.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

ComplexNear const expect_near(1e-6);

std::string const order_refused = "2 No backward-forward method has been defined for elements in this order: ";
std::string const mesh_refused = "2 No backward-forward method has been defined for meshed networks: ";

bool starts_with(std::string const& text, std::string const& prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<Element*> in_order(std::vector<Element*> const& elements, std::vector<std::size_t> const& order) {
  std::vector<Element*> out;
  for (std::size_t i : order) out.push_back(elements[i]);
  return out;
}

// Where each index of `order` stands in it.
std::vector<std::size_t> positions_in(std::vector<std::size_t> const& order) {
  std::vector<std::size_t> position(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
  return position;
}

// ---- The one-line feeder ------------------------------------------------------

Complex const kSource(230.0, 0.0);
Complex const kLineImpedance(0.5, 0.2);
Complex const kLoadPower(10e3, 2e3);
double const kTolerance = 1e-9;

// A 230 V source, one line of 0.5 + 0.2j ohm and a 10 kW + 2 kvar load,
// two-port buses whose neutrals share one potential reference.
struct OneLineFeeder {
  OneLineFeeder()
      : source(2, &kSource),
        b1(2, std::vector<Complex>{kSource, 0.0}.data()),
        line(1, &kLineImpedance),
        b2(2, std::vector<Complex>{kSource, 0.0}.data()),
        load(2, &kLoadPower) {
    b1.connect(source, same_ports(2));
    b1.connect(ref, {{1, 0}});
    line.connect_side(b1, {{0, 0}}, true);
    line.connect_side(b2, {{0, 0}}, false);
    b2.connect(load, same_ports(2));
    b2.connect(ref, {{1, 0}});
  }

  // Source, b1, line, b2, load, reference: feeding first.
  std::vector<Element*> elements() { return {&source, &b1, &line, &b2, &load, &ref}; }

  VoltageSource source;
  Bus b1;
  SimplifiedLine line;
  Bus b2;
  PowerLoad load;
  PotentialRef ref;
};

// The sweep on this feeder, written as its scalar recurrence: the load draws
// conj(S / V2), the line passes it on, and V2 = 230 - z I. Returns the number
// of sweeps and the final V2.
std::pair<int, Complex> scalar_sweep(int max_sweeps, double tolerance) {
  Complex v2 = kSource;
  int sweeps = 0;
  double change = 0.0;
  do {
    ++sweeps;
    Complex const current = std::conj(kLoadPower / v2);
    Complex const next = kSource - kLineImpedance * current;
    change = std::abs(next - v2);
    v2 = next;
  } while (change > tolerance && sweeps < max_sweeps);
  return {sweeps, v2};
}

TEST(SweepOrder, TheScalarModelOfTheFeederAgreesWithNewton) {
  auto const [sweeps, v2] = scalar_sweep(100, 1e-13);
  EXPECT_LT(sweeps, 100);
  // The load bus as the issue reports it from Newton.
  EXPECT_NEAR(v2.real(), 203.35, 5e-3);
  EXPECT_NEAR(v2.imag(), -4.35, 5e-3);
  OneLineFeeder feeder;
  ElectricalNetwork network(feeder.elements());
  Newton newton(&network, true);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).second, 1e-10);
  expect_near(feeder.b2.get_port_potential(0), v2, 1e-9);
}

// Every order of the six elements: refused exactly when the line comes
// before the source or after the load (buses and the reference may stand
// anywhere), and otherwise the sweeps and potentials of the scalar model,
// which agrees with Newton.
TEST(SweepOrder, OneLineFeederInEveryOrder) {
  auto const [model_sweeps, model_v2] = scalar_sweep(100, kTolerance);
  std::vector<std::size_t> order(6);
  std::iota(order.begin(), order.end(), 0);
  int refused = 0;
  int solved = 0;
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    OneLineFeeder feeder;
    ElectricalNetwork network(in_order(feeder.elements(), order));
    BackwardForward sweep(&network);
    auto const position = positions_in(order);
    bool const feeding_first = position[0] < position[2] && position[2] < position[4];
    std::pair<int, double> result(0, 0.0);
    std::string const message = message_of([&] { result = sweep.solve_load_flow(100, kTolerance); });
    if (!feeding_first) {
      ++refused;
      EXPECT_TRUE(starts_with(message, order_refused)) << message;
      continue;
    }
    ++solved;
    EXPECT_EQ(message, "<no exception>");
    auto const [sweeps, change] = result;
    EXPECT_EQ(sweeps, model_sweeps);
    EXPECT_LE(change, kTolerance);
    expect_near(feeder.b2.get_port_potential(0), model_v2, 1e-9);
    expect_near(feeder.b1.get_port_potential(0), kSource, 1e-9);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(refused, 600);
  EXPECT_EQ(solved, 120);
}

// The order of the report: listed load first, the sweep once returned its
// start point as converged, (1, 0.0) with the load bus at 230 V.
TEST(SweepOrder, ReversedFeederNamesTheLineAndTheLoad) {
  OneLineFeeder feeder;
  auto elements = feeder.elements();
  std::reverse(elements.begin(), elements.end());  // ref, load, b2, line, b1, source
  ElectricalNetwork network(elements);
  BackwardForward sweep(&network);
  std::string const expected =
      order_refused +
      "element 3 balances the node of its port 1 before element 1, listed before it, has set its current there. List "
      "the elements from the feeding side outwards.";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    expect_runtime_error([&] { sweep.solve_load_flow(100, kTolerance); }, expected);
  }
}

// An element whose forward step copies the potential of port 0 onto the
// node of port 1 without balancing that node: with it a potential can be
// out of order while every current is in order.
class PotentialCopy : public Element {
 public:
  PotentialCopy() : Element(2) {}
  void eval_currents(bool) override {}
  void backward() override { clear_currents<Complex>(); }
  double forward() override {
    Connection& target = *ports[1].connection;
    double const change = std::abs(ports[0].potential<Complex>() - target.read_potential());
    target.write_potential(ports[0].potential<Complex>());
    return change;
  }
  void describe_sweep(SweepDescription& steps) const override {
    steps.mark(0, sweep_role::read);
    steps.mark(1, sweep_role::set);
  }
};

TEST(SweepOrder, PotentialReadBeforeItIsSetNamesTheReader) {
  auto solve = [](bool copy_first) {
    VoltageSource source(2, &kSource);
    Bus b1(2, std::vector<Complex>{kSource, 0.0}.data());
    PotentialCopy copy;
    SimplifiedLine line(1, &kLineImpedance);
    Bus b2(2, std::vector<Complex>{kSource, 0.0}.data());
    PowerLoad load(2, &kLoadPower);
    PotentialRef ref;
    b1.connect(source, same_ports(2));
    b1.connect(ref, {{1, 0}});
    b1.connect(copy, {{0, 0}});
    line.connect_side(copy, {{0, 1}}, true);
    line.connect_side(b2, {{0, 0}}, false);
    b2.connect(load, same_ports(2));
    b2.connect(ref, {{1, 0}});
    std::vector<Element*> elements{&source, &b1, &ref, &copy, &line, &b2, &load};
    if (!copy_first) std::swap(elements[3], elements[4]);
    ElectricalNetwork network(elements);
    BackwardForward sweep(&network);
    std::string const message = message_of([&] { sweep.solve_load_flow(100, kTolerance); });
    return std::make_pair(message, b2.get_port_potential(0));
  };
  auto const [refused, unused] = solve(false);
  EXPECT_EQ(refused, order_refused +
                         "element 3 reads the potential of its port 0 before element 4, listed after it, has set it. "
                         "List the elements from the feeding side outwards.");
  auto const [accepted, v2] = solve(true);
  EXPECT_EQ(accepted, "<no exception>");
  expect_near(v2, scalar_sweep(100, kTolerance).second, 1e-9);
}

// ---- A chain of a dozen sections ------------------------------------------------

constexpr int kSections = 12;

// A source bus with its neutral held at 0 V, then twelve four-wire sections,
// each a line, its far bus and an unbalanced three-phase load.
struct Chain {
  Chain() {
    buses.push_back(grid.source(230.0));
    std::vector<Complex> const z = impedance(0.1, true);
    for (int k = 0; k < kSections; ++k) {
      auto* line = grid.add<SimplifiedLine>(4, z.data());
      Bus* bus = grid.bus(4, 230.0);
      line->connect_side(*buses.back(), same_ports(4), true);
      line->connect_side(*bus, same_ports(4), false);
      Complex const powers[3] = {Complex(3000.0 + 100.0 * k, 500.0), Complex(2000.0, -200.0),
                                 Complex(1000.0, 300.0 + 20.0 * k)};
      bus->connect(*grid.add<PowerLoad>(4, powers), same_ports(4));
      buses.push_back(bus);
    }
  }

  std::vector<Complex> potentials() const {
    std::vector<Complex> out;
    for (Bus const* bus : buses) {
      auto const v = potentials_of(*bus);
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }

  Grid grid;
  std::vector<Bus*> buses;
};

// Indices in the chain's list: source 0, source bus 1, reference 2, then
// section k's line, bus and load at 3 + 3k, 4 + 3k, 5 + 3k.
std::size_t line_of(int k) { return static_cast<std::size_t>(3 + 3 * k); }
std::size_t load_of(int k) { return static_cast<std::size_t>(5 + 3 * k); }

// The chain is fed first when the source comes before the first line, every
// line before the next one and before its own load.
bool fed_first(std::vector<std::size_t> const& order) {
  auto const position = positions_in(order);
  std::size_t upstream = position[0];
  for (int k = 0; k < kSections; ++k) {
    std::size_t const line = position[line_of(k)];
    if (line < upstream || position[load_of(k)] < line) return false;
    upstream = line;
  }
  return true;
}

std::vector<Complex> newton_chain() {
  Chain chain;
  auto network = chain.grid.network();
  Newton newton(network.get(), true);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).second, 1e-10);
  return chain.potentials();
}

struct ChainOrder {
  std::string name;
  std::vector<std::size_t> order;
};

std::vector<ChainOrder> chain_orders() {
  std::size_t const count = 3 + 3 * kSections;
  std::vector<std::size_t> natural(count);
  std::iota(natural.begin(), natural.end(), 0);
  std::vector<ChainOrder> out{{"natural", natural}};

  // Buses and references first, then the source, the lines and the loads:
  // still fed first.
  std::vector<std::size_t> buses_first{1, 2};
  for (int k = 0; k < kSections; ++k) buses_first.push_back(line_of(k) + 1);
  buses_first.push_back(0);
  for (int k = 0; k < kSections; ++k) buses_first.push_back(line_of(k));
  for (int k = 0; k < kSections; ++k) buses_first.push_back(load_of(k));
  out.push_back({"buses first", buses_first});

  out.push_back({"reversed", {natural.rbegin(), natural.rend()}});

  // The lines in reverse order, every other element in its place.
  std::vector<std::size_t> lines_reversed = natural;
  for (int k = 0; k < kSections; ++k) lines_reversed[line_of(k)] = line_of(kSections - 1 - k);
  out.push_back({"lines reversed", lines_reversed});

  std::mt19937 random(20240611);
  for (int s = 0; s < 6; ++s) {
    std::vector<std::size_t> shuffled = natural;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    out.push_back({"shuffled " + std::to_string(s), shuffled});
  }
  return out;
}

TEST(SweepOrder, ChainInManyOrders) {
  std::vector<Complex> const newton = newton_chain();
  int natural_sweeps = 0;
  for (auto const& [name, order] : chain_orders()) {
    SCOPED_TRACE(name);
    Chain chain;
    ElectricalNetwork network(in_order(chain.grid.order, order));
    BackwardForward sweep(&network);
    std::pair<int, double> result(0, 0.0);
    std::string const message = message_of([&] { result = sweep.solve_load_flow(200, 1e-10); });
    if (!fed_first(order)) {
      EXPECT_TRUE(starts_with(message, order_refused)) << message;
      continue;
    }
    ASSERT_EQ(message, "<no exception>");
    auto const [sweeps, change] = result;
    EXPECT_LE(change, 1e-10);
    // Every order that feeds first makes the same passes.
    if (natural_sweeps == 0) natural_sweeps = sweeps;
    EXPECT_EQ(sweeps, natural_sweeps);
    auto const potentials = chain.potentials();
    ASSERT_EQ(potentials.size(), newton.size());
    for (std::size_t k = 0; k < potentials.size(); ++k) {
      SCOPED_TRACE(k);
      expect_near(potentials[k], newton[k], 1e-6);
    }
  }
  EXPECT_GT(natural_sweeps, 1);
  // The cases above hold both kinds.
  auto const orders = chain_orders();
  EXPECT_TRUE(fed_first(orders[0].order));
  EXPECT_TRUE(fed_first(orders[1].order));
  EXPECT_FALSE(fed_first(orders[2].order));
  EXPECT_FALSE(fed_first(orders[3].order));
}

// ---- Meshed networks ------------------------------------------------------------

// Two lines in parallel between the same buses: each line's backward step
// would take the other's current from the previous sweep, in any order.
TEST(SweepOrder, ParallelLinesAreRefusedInEveryOrderAndNewtonSolvesThem) {
  Complex const z_first(0.5, 0.2);
  Complex const z_second(1.0, 0.3);
  auto build = [&](Grid& grid) {
    Complex const u = kSource;
    auto* source = grid.add<VoltageSource>(2, &u);
    Bus* b1 = grid.add<Bus>(2, std::vector<Complex>{u, 0.0}.data());
    auto* first = grid.add<SimplifiedLine>(1, &z_first);
    auto* second = grid.add<SimplifiedLine>(1, &z_second);
    Bus* b2 = grid.add<Bus>(2, std::vector<Complex>{u, 0.0}.data());
    auto* load = grid.add<PowerLoad>(2, &kLoadPower);
    auto* ref = grid.add<PotentialRef>();
    b1->connect(*source, same_ports(2));
    b1->connect(*ref, {{1, 0}});
    for (auto* line : {first, second}) {
      line->connect_side(*b1, {{0, 0}}, true);
      line->connect_side(*b2, {{0, 0}}, false);
    }
    b2->connect(*load, same_ports(2));
    b2->connect(*ref, {{1, 0}});
    return b2;
  };
  for (auto const& order : std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4, 5, 6}, {0, 1, 3, 2, 4, 5, 6}}) {
    Grid grid;
    build(grid);
    ElectricalNetwork network(in_order(grid.order, order));
    std::string const message = message_of([&] { BackwardForward(&network).solve_load_flow(100, kTolerance); });
    EXPECT_EQ(message, mesh_refused + "elements 2 and 3 both feed the node of port 1 of element 3.");
  }
  // Newton: the two lines in parallel are one line of z1 z2 / (z1 + z2).
  Grid grid;
  Bus* b2 = build(grid);
  auto network = grid.network();
  Newton newton(network.get(), true);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).second, 1e-10);
  Complex const z = z_first * z_second / (z_first + z_second);
  Complex v2 = kSource;
  for (int k = 0; k < 100; ++k) v2 = kSource - z * std::conj(kLoadPower / v2);
  expect_near(b2->get_port_potential(0), v2, 1e-9);
}

}  // namespace
