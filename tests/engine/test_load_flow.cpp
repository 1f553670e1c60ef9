// End to end: sources feeding loads, solved by Newton and by the sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/current_load.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// The convergence tolerance; solutions are compared with the looser 1e-8, or a per-call tolerance
// where given.
constexpr double kTolerance = 1e-9;
ComplexNear const expect_near(1e-8);

// The three laws in closed form, written independently of the engine.
Complex power_current(Complex const& s, Complex const& u) { return std::conj(s) / std::conj(u); }
// The current keeps the magnitude of c and a fixed angle relative to the voltage. For example, c =
// -3i (angle -90°) gives 3 A lagging u by a quarter turn.
Complex current_current(Complex const& c, Complex const& u) {
  return std::polar(std::abs(c), std::arg(u) + std::arg(c));
}
Complex admittance_current(Complex const& y, Complex const& u) { return y * u; }

// A star source with its neutral referenced, feeding one star load of each law
// at its own bus.
struct StarFeeder {
  // The members are declared in this order so that each vector exists before the element built
  // from its data().
  std::vector<Complex> voltages = positive_sequence(230.0);
  std::vector<Complex> powers = {Complex(1000.0, 300.0), Complex(2000.0, 0.0), Complex(500.0, -100.0)};
  std::vector<Complex> currents = {Complex(5.0, -1.0), Complex(0.0, -3.0), Complex(2.0, 0.0)};
  std::vector<Complex> admittances = {Complex(0.01, -0.005), Complex(0.02, 0.0), Complex(0.0, 0.01)};
  // The start is away from the solution, so the solvers must iterate to reach the source voltages.
  // The neutral starts at 0, where the reference holds it.
  std::vector<Complex> start = {Complex(220.0, 5.0), 225.0 * kA, 235.0 * kA* kA, Complex(0.0, 0.0)};

  VoltageSource source{4, voltages.data()};
  Bus bus{4, start.data()};
  PowerLoad power{4, powers.data()};
  CurrentLoad current{4, currents.data()};
  AdmittanceLoad admittance{4, admittances.data()};
  PotentialRef ref;
  // The network is built in the constructor, only after every element is connected to the bus.
  std::unique_ptr<ElectricalNetwork> network;

  StarFeeder() {
    bus.connect(source, same_ports(4));
    bus.connect(power, same_ports(4));
    bus.connect(current, same_ports(4));
    bus.connect(admittance, same_ports(4));
    bus.connect(ref, {{3, 0}});
    network =
        std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus, &power, &current, &admittance, &ref});
  }

  // With no line the bus sits at the source voltages; each load follows its
  // law there and the source delivers what the loads draw.
  void check_solution() const {
    auto const v = potentials_of(bus);
    for (int k = 0; k < 3; ++k) expect_near(v[k], voltages[k]);
    // Exactly zero, not merely near it, because node 3 is tied to the reference.
    EXPECT_EQ(v[3], Complex(0.0, 0.0));
    Complex delivered(0.0, 0.0);
    auto const source_currents = currents_of(source);
    for (int k = 0; k < 3; ++k) {
      Complex const p = power_current(powers[k], voltages[k]);
      Complex const c = current_current(currents[k], voltages[k]);
      Complex const y = admittance_current(admittances[k], voltages[k]);
      expect_near(power.ports[k].current, p);
      expect_near(current.ports[k].current, c);
      expect_near(admittance.ports[k].current, y);
      // The source supplies each phase with the sum of the three load currents, with its sign
      // reversed.
      expect_near(source_currents[k], -(p + c + y));
      delivered -= source_currents[k];
    }
    // The source's neutral port takes back whatever the phases deliver, so the source's four
    // currents sum to zero.
    expect_near(source_currents[3], delivered);
    expect_near(ref.get_current(), Complex(0.0, 0.0));
  }
};

// A delta source whose potentials a delta reference centres, feeding one
// delta load of each law.
struct DeltaFeeder {
  // Only two line voltages are given; the third is fixed by the closed loop, as check_solution
  // computes.
  std::vector<Complex> voltages = {Complex(400.0, 0.0), 400.0 * kA};
  std::vector<Complex> powers = {Complex(3000.0, 1000.0), Complex(1000.0, 0.0), Complex(2000.0, -500.0)};
  std::vector<Complex> currents = {Complex(4.0, -2.0), Complex(1.0, 0.0), Complex(0.0, 3.0)};
  std::vector<Complex> admittances = {Complex(0.005, 0.0), Complex(0.01, -0.01), Complex(0.0, 0.02)};
  // Three nodes and no neutral; the guess is off the solution so that every solver must move the
  // potentials.
  std::vector<Complex> start = {Complex(220.0, 120.0), Complex(-5.0, -230.0), Complex(-220.0, 110.0)};

  DeltaVoltageSource source{3, voltages.data()};
  Bus bus{3, start.data()};
  DeltaPowerLoad power{3, powers.data()};
  DeltaCurrentLoad current{3, currents.data()};
  DeltaAdmittanceLoad admittance{3, admittances.data()};
  DeltaPotentialRef ref{3};
  std::unique_ptr<ElectricalNetwork> network;

  DeltaFeeder() {
    for (Element* element : std::vector<Element*>{&source, &power, &current, &admittance, &ref}) {
      bus.connect(*element, same_ports(3));
    }
    network =
        std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus, &power, &current, &admittance, &ref});
  }

  // V0 - V1 = U0, V1 - V2 = U1 and V0 + V1 + V2 = 0, solved by hand.
  std::vector<Complex> expected_potentials() const {
    // For example, with U0 = 3 and U1 = 0 this gives V = (2, -1, -1): the differences are 3 and 0,
    // and the sum is 0.
    Complex const u0 = voltages[0];
    Complex const u1 = voltages[1];
    return {(2.0 * u0 + u1) / 3.0, (u1 - u0) / 3.0, -(u0 + 2.0 * u1) / 3.0};
  }

  void check_solution() const {
    auto const expected = expected_potentials();
    auto const v = potentials_of(bus);
    for (int k = 0; k < 3; ++k) expect_near(v[k], expected[k]);
    // The third line voltage closes the loop: U2 = -(U0 + U1).
    std::vector<Complex> const u = {voltages[0], voltages[1], -(voltages[0] + voltages[1])};
    std::vector<Complex> loads(3, Complex(0.0, 0.0));
    for (int k = 0; k < 3; ++k) {
      // Port k is where branch k starts and branch prev ends, so its current is the difference of
      // the two. For example, port 0 pairs branch 0 with branch 2.
      int const prev = (k + 2) % 3;
      Complex const p = power_current(powers[k], u[k]) - power_current(powers[prev], u[prev]);
      Complex const c = current_current(currents[k], u[k]) - current_current(currents[prev], u[prev]);
      Complex const y = admittance_current(admittances[k], u[k]) - admittance_current(admittances[prev], u[prev]);
      expect_near(power.ports[k].current, p);
      expect_near(current.ports[k].current, c);
      expect_near(admittance.ports[k].current, y);
      loads[k] = p + c + y;
    }
    auto const source_currents = currents_of(source);
    for (int k = 0; k < 3; ++k) expect_near(source_currents[k], -loads[k]);
    expect_near(ref.get_current(), Complex(0.0, 0.0));
  }
};

class LoadFlow : public ::testing::TestWithParam<SolverKind> {};

// At least one iteration is required, since the start guess is not the solution.
TEST_P(LoadFlow, StarSourceFeedsStarLoads) {
  StarFeeder feeder;
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_GE(iterations, 1);
  EXPECT_LT(iterations, 50);
  feeder.check_solution();
}

TEST_P(LoadFlow, DeltaSourceFeedsDeltaLoads) {
  DeltaFeeder feeder;
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  feeder.check_solution();
}

// Each network is solved once, then changed; the same solver objects must then converge on the new
// values.
TEST_P(LoadFlow, UpdatedParametersReachTheNextSolve) {
  StarFeeder star;
  DeltaFeeder delta;
  auto star_solver = GetParam().make(star.network.get());
  auto delta_solver = GetParam().make(delta.network.get());
  star_solver->solve_load_flow(50, kTolerance);
  delta_solver->solve_load_flow(50, kTolerance);

  // Changing these vectors alone changes only what check_solution expects. The update calls below
  // hand the new values to the elements.
  star.voltages = {Complex(240.0, 0.0), 235.0 * kA, Complex(0.0, 225.0)};
  star.powers = {Complex(500.0, 0.0), Complex(0.0, 800.0), Complex(-300.0, -300.0)};
  star.currents = {Complex(1.0, 1.0), Complex(2.0, 0.0), Complex(0.0, 5.0)};
  star.admittances = {Complex(0.05, 0.0), Complex(0.0, -0.02), Complex(0.01, 0.01)};
  star.source.update_voltages(star.voltages.data());
  star.power.update_powers(star.powers.data());
  star.current.update_currents(star.currents.data());
  star.admittance.update_admittances(star.admittances.data());
  // The delta's currents and admittances are left as they were, so only the source and the power
  // load change there.
  delta.voltages = {Complex(390.0, 20.0), Complex(-210.0, -330.0)};
  delta.powers = {Complex(100.0, 0.0), Complex(5000.0, 2000.0), Complex(0.0, -700.0)};
  delta.source.update_voltages(delta.voltages.data());
  delta.power.update_powers(delta.powers.data());

  auto const [star_iterations, star_error] = star_solver->solve_load_flow(50, kTolerance);
  auto const [delta_iterations, delta_error] = delta_solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(star_error, kTolerance);
  EXPECT_LE(delta_error, kTolerance);
  EXPECT_LT(star_iterations, 50);
  EXPECT_LT(delta_iterations, 50);
  star.check_solution();
  delta.check_solution();
}

INSTANTIATE_TEST_SUITE_P(AllSolvers, LoadFlow, ::testing::ValuesIn(all_solvers()),
                         [](auto const& info) { return info.param.name; });

// A star load whose neutral floats on a node of its own: only the Newton
// solvers place that node (no element of the sweep writes it).
class FloatingNeutral : public ::testing::TestWithParam<SolverKind> {};

TEST_P(FloatingNeutral, AdmittanceLoadNeutralSitsAtTheWeightedMean) {
  std::vector<Complex> const u = positive_sequence(230.0);
  std::vector<Complex> const y = {Complex(0.02, 0.0), Complex(0.0, -0.01), Complex(0.005, 0.005)};
  VoltageSource source(4, u.data());
  AdmittanceLoad load(4, y.data());
  PotentialRef ref;
  // The load's neutral is not wired; only the source's neutral is referenced, so the load's port 3
  // becomes its own node.
  source.connect(load, {{0, 0}, {1, 1}, {2, 2}});
  source.connect(ref, {{3, 0}});
  ElectricalNetwork network({&source, &load, &ref});
  auto solver = GetParam().make(&network);
  auto const [iterations, error] = solver->solve_load_flow(20, kTolerance);
  EXPECT_LE(error, kTolerance);
  // Linear equations: Newton lands on the solution in one step.
  EXPECT_EQ(iterations, 1);
  // sum Y_k (U_k - V_n) = 0.
  Complex const neutral = (y[0] * u[0] + y[1] * u[1] + y[2] * u[2]) / (y[0] + y[1] + y[2]);
  // The neutral is taken from the solver, not from a bus, since the node belongs to the load
  // alone.
  expect_near(load.get_port_potential(3), neutral);
  for (int k = 0; k < 3; ++k) expect_near(load.ports[k].current, y[k] * (u[k] - neutral));
}

TEST_P(FloatingNeutral, PowerLoadAbsorbsItsPowersWithNoNeutralCurrent) {
  std::vector<Complex> const u = positive_sequence(230.0);
  std::vector<Complex> const s = {Complex(1000.0, 300.0), Complex(3000.0, 0.0), Complex(500.0, 100.0)};
  // The power law needs a non-zero voltage from the start.
  std::vector<Complex> const start = {Complex(225.0, 0.0), 225.0 * kA, 225.0 * kA * kA, Complex(0.0, 0.0)};
  VoltageSource source(4, u.data());
  Bus bus(4, start.data());
  PowerLoad load(4, s.data());
  PotentialRef ref;
  bus.connect(source, same_ports(4));
  // The load's neutral is left off the bus, so it floats while the bus neutral stays referenced.
  bus.connect(load, {{0, 0}, {1, 1}, {2, 2}});
  bus.connect(ref, {{3, 0}});
  ElectricalNetwork network({&source, &bus, &load, &ref});
  auto solver = GetParam().make(&network);
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  auto const v = potentials_of(load);
  EXPECT_GT(std::abs(v[3]), 1.0);  // unbalanced: the neutral moves
  for (int k = 0; k < 3; ++k) {
    expect_near(v[k], u[k]);
    // Each phase absorbs its power across the phase-to-neutral voltage, measured at the floating
    // neutral.
    expect_near((v[k] - v[3]) * std::conj(load.ports[k].current), s[k], 1e-7);
  }
  // With the neutral floating and unwired, the load returns nothing through it.
  expect_near(load.ports[3].current, Complex(0.0, 0.0), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(NewtonSolvers, FloatingNeutral, ::testing::ValuesIn(newton_solvers()),
                         [](auto const& info) { return info.param.name; });

// Source (4 ports), bus (4 ports), star power load (4 ports), reference on node 3.
TEST(Numbering, WorkedExample) {
  std::vector<Complex> const u = {Complex(230.0, 0.0), Complex(-115.0, -199.0), Complex(-115.0, 199.0)};
  std::vector<Complex> const s = {Complex(1000.0, 100.0), Complex(2000.0, 200.0), Complex(3000.0, 300.0)};
  std::vector<Complex> const start = {Complex(225.0, 1.0), Complex(-110.0, -195.0), Complex(-118.0, 201.0),
                                      Complex(0.0, 0.0)};
  VoltageSource source(4, u.data());
  Bus bus(4, start.data());
  PowerLoad load(4, s.data());
  PotentialRef ref;
  bus.connect(source, same_ports(4));
  bus.connect(load, same_ports(4));
  bus.connect(ref, {{3, 0}});
  ElectricalNetwork network({&source, &bus, &load, &ref});
  // There is one connection per bus node, and they appear in the order of the source's ports.
  ASSERT_EQ(network.connections.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(network.connections[k].get(), source.ports[k].connection.get());

  // x holds the start potentials of the three unreferenced nodes (6 doubles), then 6 zeros for the
  // source currents. p holds the source voltages, then the load powers.
  auto const [x, p] = network.declare_variables();
  std::vector<double> expected_x;
  for (int k = 0; k < 3; ++k) {
    expected_x.push_back(start[k].real());
    expected_x.push_back(start[k].imag());
  }
  expected_x.insert(expected_x.end(), 6, 0.0);
  EXPECT_EQ(x, expected_x);
  std::vector<double> expected_p;
  for (auto const* values : {&u, &s}) {
    for (Complex const& v : *values) {
      expected_p.push_back(v.real());
      expected_p.push_back(v.imag());
    }
  }
  EXPECT_EQ(p, expected_p);

  Newton solver(&network, false);
  // There are 6 node doubles plus 6 source-current doubles; the referenced node 3 has no variable.
  ASSERT_EQ(solver.independents_size(), 12);
  ASSERT_EQ(solver.parameters.size(), 12);
  // Source currents J at positions 6..11; residuals: node balances J_k + a_k
  // at 0..5, then the source equations V_k - U_k at 6..11.
  std::vector<Complex> const j = {Complex(-1.0, 2.0), Complex(3.0, -4.0), Complex(0.5, 0.5)};
  std::vector<double> variables = expected_x;
  for (int k = 0; k < 3; ++k) {
    variables[6 + 2 * k] = j[k].real();
    variables[7 + 2 * k] = j[k].imag();
  }
  solver.set_variables(variables.data());
  Eigen::VectorXd const residuals = solver.forward();
  ASSERT_EQ(residuals.size(), 12);
  for (int k = 0; k < 3; ++k) {
    // At the start potentials, with the neutral at 0, the load draws conj(s)/conj(V) on each
    // phase, and this is added to J.
    Complex const balance = j[k] + std::conj(s[k]) / std::conj(start[k]);
    Complex const equation = start[k] - u[k];
    expect_near(Complex(residuals[2 * k], residuals[2 * k + 1]), balance);
    expect_near(Complex(residuals[6 + 2 * k], residuals[7 + 2 * k]), equation);
  }

  auto const [iterations, error] = solver.solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  auto const v = potentials_of(bus);
  Complex total(0.0, 0.0);
  for (int k = 0; k < 3; ++k) {
    expect_near(v[k], u[k]);
    // At the solution the bus sits at u, and each source phase supplies minus the load current
    // there.
    expect_near(source.ports[k].current, -std::conj(s[k]) / std::conj(u[k]));
  }
  for (auto const& port : source.ports) total += port.current;
  // The sum is taken over all four ports, so the neutral must return exactly minus the phase sum.
  expect_near(total, Complex(0.0, 0.0));
}

// The sweep must not stop on a pass whose load currents were computed from
// potentials that the same pass then moved.
TEST(Sweep, SourceMovingPotentialsDoesNotCountAsConverged) {
  Complex const u(230.0, 0.0);
  Complex const s(2300.0, 1150.0);
  Complex const start[2] = {Complex(200.0, 0.0), Complex(0.0, 0.0)};
  // A single phase and a neutral; the bus starts at 200 V, while the source holds 230 V.
  VoltageSource source(2, &u);
  Bus bus(2, start);
  PowerLoad load(2, &s);
  PotentialRef ref;
  bus.connect(source, same_ports(2));
  bus.connect(load, same_ports(2));
  bus.connect(ref, {{1, 0}});
  ElectricalNetwork network({&source, &bus, &load, &ref});

  BackwardForward solver(&network);
  // One pass alone: the source moved the bus from 200 V to 230 V.
  auto const [one, first_error] = solver.solve_load_flow(1, kTolerance);
  EXPECT_EQ(one, 1);
  // The error is the source's move of the bus, |230 - 200| = 30.
  EXPECT_DOUBLE_EQ(first_error, 30.0);
  // The currents of that pass came from the 200 V guess.
  expect_near(source.ports[0].current, -std::conj(s / start[0]));

  solver.reset_inputs();
  auto const [iterations, error] = solver.solve_load_flow(10, kTolerance);
  // Two passes are expected: one whose currents use the moved potentials, and one that finds
  // nothing moving, with an error of exactly 0.
  EXPECT_EQ(iterations, 2);
  EXPECT_EQ(error, 0.0);
  // s / u = (2300 + 1150i) / 230 = 10 + 5i, and its conjugate is the load current.
  Complex const a = std::conj(s / u);  // 10 - 5i
  expect_near(a, Complex(10.0, -5.0));
  expect_near(load.ports[0].current, a);
  expect_near(source.ports[0].current, -a);
  // The source's neutral port carries the load current back, so the two source ports cancel.
  expect_near(source.ports[1].current, a);
}

TEST(SolverLinks, EveryNewSolverStartsTheSourceCurrentsFromZero) {
  StarFeeder feeder;
  auto first = std::make_unique<Newton>(feeder.network.get(), false);
  first->solve_load_flow(50, kTolerance);
  std::vector<double> solved(static_cast<std::size_t>(first->independents_size()));
  first->get_variables(solved.data());
  // Node variables first (3 nodes), then the source's currents.
  ASSERT_EQ(solved.size(), 12u);
  // After solving, the first source-current variable is non-zero, so later zero readings cannot
  // pass by chance.
  EXPECT_NE(solved[6], 0.0);

  // Positions 6 to 11 are the source's currents, after the 6 node doubles.
  auto const check_fresh = [&](AbstractSolver const& solver) {
    std::vector<double> x(static_cast<std::size_t>(solver.independents_size()));
    solver.get_variables(x.data());
    for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(x[i], 0.0) << i;
  };
  // Built while the first still exists, then after it has gone.
  auto second = std::make_unique<Newton>(feeder.network.get(), false);
  check_fresh(*second);
  second.reset();
  first.reset();
  // Built after both earlier solvers are gone, it must still start at zero and reach the same
  // solution.
  Newton third(feeder.network.get(), false);
  check_fresh(third);
  auto const [iterations, error] = third.solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  feeder.check_solution();
}

}  // namespace
