// End to end: a source feeding a load through a line (and a closed switch),
// solved by the Newton solvers and by the sweep, against the feeder's own
// equations solved independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/shunt_line.hpp"
#include "elements/simplified_line.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

using Matrix = Eigen::MatrixXcd;
using Vector = Eigen::VectorXcd;

constexpr double kTolerance = 1e-10;

ComplexNear const expect_near(1e-8);

// Four-conductor impedances (three phases and a neutral) and shunt admittances.
Matrix feeder_impedance(int n) {
  Matrix z(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      z(i, j) = i == j ? Complex(0.12 + 0.01 * i, 0.35 + 0.02 * i) : Complex(0.04, 0.15 - 0.01 * (i + j));
    }
  }
  return z;
}

Matrix feeder_shunt(int n) {
  Matrix y(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) y(i, j) = i == j ? Complex(0.0, 2e-3 + 1e-4 * i) : Complex(0.0, -4e-4);
  }
  return y;
}

enum class LineKind { simplified, shunt };

struct FeederCase {
  std::string name;
  LineKind kind;
  bool with_switch;
  int conductors;  // 4: three phases and neutral; 1: one phase, neutral referenced at both ends
};

struct FeederParam {
  FeederCase feeder;
  SolverKind solver;
};

void PrintTo(FeederParam const& param, std::ostream* os) { *os << param.feeder.name << "_" << param.solver.name; }

std::vector<FeederCase> all_feeders() {
  return {
      {"SimplifiedLine", LineKind::simplified, false, 4},
      {"ShuntLine", LineKind::shunt, false, 4},
      {"SwitchThenSimplifiedLine", LineKind::simplified, true, 4},
      {"SwitchThenShuntLine", LineKind::shunt, true, 4},
      {"SinglePhaseSimplifiedLine", LineKind::simplified, false, 1},
      {"SinglePhaseShuntLine", LineKind::shunt, false, 1},
  };
}

std::vector<FeederParam> all_params() {
  std::vector<FeederParam> out;
  for (auto const& feeder : all_feeders()) {
    for (auto const& solver : all_solvers()) out.push_back({feeder, solver});
  }
  return out;
}

// Source (neutral referenced) -> bus 1 -> [switch -> bus S ->] line -> bus 2
// -> star load. With one conductor the line carries the phase and the load's
// neutral sits on the source's referenced neutral. The list puts each branch
// after the elements upstream of it, so the sweep feeds it first.
struct Feeder {
  FeederCase layout;
  int ports;  // of the source and the load
  int n;      // line conductors
  std::vector<Complex> voltages;
  std::vector<Complex> admittances;
  std::vector<Complex> powers;
  Matrix z;
  Matrix y;

  std::unique_ptr<VoltageSource> source;
  std::unique_ptr<Bus> bus1;
  std::unique_ptr<Switch> closed;
  std::unique_ptr<Bus> bus_s;
  std::unique_ptr<Element> line;
  std::unique_ptr<Bus> bus2;
  std::unique_ptr<Element> load;
  PotentialRef ref;
  Ground ground;
  PotentialRef ground_ref;
  std::unique_ptr<ElectricalNetwork> network;

  // An admittance load when `powers` is empty, else a power load.
  explicit Feeder(FeederCase const& layout_, std::vector<Complex> powers_ = {})
      : layout(layout_), ports(layout_.conductors == 4 ? 4 : 2), n(layout_.conductors), powers(std::move(powers_)) {
    voltages = positive_sequence(230.0);
    voltages.resize(static_cast<std::size_t>(ports - 1));
    admittances = {Complex(0.04, -0.01), Complex(0.02, 0.0), Complex(0.01, 0.03)};
    admittances.resize(static_cast<std::size_t>(ports - 1));
    z = feeder_impedance(n);
    y = feeder_shunt(n);

    // Starting potentials away from the solution.
    std::vector<Complex> start = {Complex(220.0, 3.0), 225.0 * kA, 226.0 * kA * kA, Complex(0.0, 0.0)};
    std::vector<Complex> start_down = {Complex(210.0, -3.0), 212.0 * kA, 214.0 * kA * kA, Complex(0.5, 0.5)};
    if (ports == 2) {
      start = {start[0], Complex(0.0, 0.0)};
      start_down = {start_down[0], Complex(0.0, 0.0)};
    }
    std::vector<Element*> elements;
    source = std::make_unique<VoltageSource>(ports, voltages.data());
    bus1 = std::make_unique<Bus>(ports, start.data());
    bus1->connect(*source, same_ports(ports));
    bus1->connect(ref, {{ports - 1, 0}});
    elements = {source.get(), bus1.get()};
    Bus* upstream = bus1.get();
    if (layout.with_switch) {
      closed = std::make_unique<Switch>(ports);
      bus_s = std::make_unique<Bus>(ports, start_down.data());
      closed->connect_side(*bus1, same_ports(ports), true);
      closed->connect_side(*bus_s, same_ports(ports), false);
      elements.push_back(closed.get());
      elements.push_back(bus_s.get());
      upstream = bus_s.get();
    }
    auto const z_flat = row_major(z);
    auto const y_flat = row_major(y);
    Branch* branch = nullptr;
    if (layout.kind == LineKind::simplified) {
      auto made = std::make_unique<SimplifiedLine>(n, z_flat.data());
      branch = made.get();
      line = std::move(made);
    } else {
      auto made = std::make_unique<ShuntLine>(n, y_flat.data(), z_flat.data());
      branch = made.get();
      line = std::move(made);
    }
    bus2 = std::make_unique<Bus>(n, start_down.data());
    branch->connect_side(*upstream, same_ports(n), true);
    branch->connect_side(*bus2, same_ports(n), false);
    if (powers.empty()) {
      load = std::make_unique<AdmittanceLoad>(ports, admittances.data());
    } else {
      load = std::make_unique<PowerLoad>(ports, powers.data());
    }
    bus2->connect(*load, same_ports(n));
    if (n == 1) bus1->connect(*load, {{1, 1}});
    elements.insert(elements.end(), {line.get(), bus2.get(), load.get(), &ref});
    if (layout.kind == LineKind::shunt) {
      ground.connect(*line, {{0, 2 * n}});
      ground.connect(ground_ref, {{0, 0}});
      elements.push_back(&ground);
      elements.push_back(&ground_ref);
    }
    network = std::make_unique<ElectricalNetwork>(elements);
  }

  Branch& branch() const { return static_cast<Branch&>(*line); }

  Vector upstream_potentials() const {
    Vector v1 = Vector::Zero(n);
    for (int k = 0; k < std::min(n, ports - 1); ++k) v1[k] = voltages[static_cast<std::size_t>(k)];
    return v1;
  }

  // Nodal admittance of the star load seen from the line's downstream nodes.
  Matrix load_matrix() const {
    Matrix l = Matrix::Zero(n, n);
    for (int k = 0; k < ports - 1; ++k) {
      Complex const a = admittances[static_cast<std::size_t>(k)];
      l(k, k) += a;
      if (n == 4) {
        l(k, 3) -= a;
        l(3, k) -= a;
        l(3, 3) += a;
      }
    }
    return l;
  }

  // Line's side-2 current: Z^-1 (V2 - V1) plus the downstream shunt half
  // (ground at 0). With the load: (Z^-1 + Y/2 + L) V2 = Z^-1 V1.
  Vector expected_downstream() const {
    Matrix const z_inverse = z.fullPivLu().inverse();
    Matrix system = z_inverse + load_matrix();
    if (layout.kind == LineKind::shunt) system += y / 2.0;
    return system.fullPivLu().solve(z_inverse * upstream_potentials());
  }

  Vector expected_side1(Vector const& v2) const {
    Vector const v1 = upstream_potentials();
    Vector i1 = z.fullPivLu().solve(v1 - v2);
    if (layout.kind == LineKind::shunt) i1 += y / 2.0 * v1;
    return i1;
  }

  Vector downstream() const {
    Vector v(n);
    for (int k = 0; k < n; ++k) v[k] = bus2->get_port_potential(k);
    return v;
  }

  void check_linear_solution() const {
    Vector const v2 = expected_downstream();
    Vector const i1 = expected_side1(v2);
    for (int k = 0; k < n; ++k) {
      expect_near(bus2->get_port_potential(k), v2[k]);
      expect_near(branch().side1[k]->current, i1[k]);
    }
    // Each load phase draws its admittance times its voltage.
    Complex const neutral = n == 4 ? v2[3] : Complex(0.0, 0.0);
    for (int k = 0; k < ports - 1; ++k) {
      expect_near(load->ports[k].current, admittances[static_cast<std::size_t>(k)] * (v2[k] - neutral));
      expect_near(source->ports[k].current, -i1[k]);
    }
    if (layout.with_switch) {
      for (int k = 0; k < ports; ++k) {
        expect_near(bus_s->get_port_potential(k), bus1->get_port_potential(k));
        expect_near(closed->side1[k]->current, k < n ? i1[k] : Complex(0.0, 0.0));
      }
    }
  }

  void update(Matrix const& new_z, Matrix const& new_y, std::vector<Complex> const& new_admittances) {
    z = new_z;
    y = new_y;
    admittances = new_admittances;
    auto const z_flat = row_major(z);
    auto const y_flat = row_major(y);
    if (layout.kind == LineKind::simplified) {
      static_cast<SimplifiedLine&>(*line).update_line_parameters(z_flat.data());
    } else {
      static_cast<ShuntLine&>(*line).update_line_parameters(y_flat.data(), z_flat.data());
    }
    static_cast<AdmittanceLoad&>(*load).update_admittances(admittances.data());
  }
};

class FeederSolve : public ::testing::TestWithParam<FeederParam> {};

TEST_P(FeederSolve, AdmittanceLoadMatchesTheDirectSolution) {
  Feeder feeder(GetParam().feeder);
  auto solver = GetParam().solver.make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(100, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_GE(iterations, 1);
  EXPECT_LT(iterations, 100);
  feeder.check_linear_solution();
}

// New line matrices and load admittances reach the same solver: the Newton
// solvers keep their tape, the sweep reads the new values.
TEST_P(FeederSolve, UpdatesBetweenTwoSolvesOnTheSameSolver) {
  Feeder feeder(GetParam().feeder);
  auto solver = GetParam().solver.make(feeder.network.get());
  solver->solve_load_flow(100, kTolerance);
  auto const* newton = dynamic_cast<AbstractNewton const*>(solver.get());
  std::size_t const operators = newton != nullptr ? newton->library_tape().size_op() : 0;

  Matrix const new_z = 1.8 * feeder.z + Matrix::Identity(feeder.n, feeder.n) * Complex(0.05, 0.0);
  Matrix const new_y = 0.5 * feeder.y;
  std::vector<Complex> new_admittances = {Complex(0.05, 0.02), Complex(0.01, -0.01), Complex(0.03, 0.0)};
  new_admittances.resize(feeder.admittances.size());
  feeder.update(new_z, new_y, new_admittances);

  auto const [iterations, error] = solver->solve_load_flow(100, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 100);
  if (newton != nullptr) EXPECT_EQ(newton->library_tape().size_op(), operators);
  feeder.check_linear_solution();
}

INSTANTIATE_TEST_SUITE_P(Feeders, FeederSolve, ::testing::ValuesIn(all_params()),
                         [](auto const& info) { return info.param.feeder.name + "_" + info.param.solver.name; });

// Constant-power loads make the feeder non-linear: Newton and the sweep must
// agree, and the result must satisfy the line's and the load's laws.
class PowerFeeder : public ::testing::TestWithParam<FeederCase> {};

TEST_P(PowerFeeder, NewtonAndSweepAgreeAndObeyTheLaws) {
  std::vector<Complex> powers = {Complex(8000.0, 2000.0), Complex(5000.0, 0.0), Complex(3000.0, -1000.0)};
  powers.resize(GetParam().conductors == 4 ? 3 : 1);
  Feeder by_newton(GetParam(), powers);
  Feeder by_sweep(GetParam(), powers);
  Newton newton(by_newton.network.get(), false);
  BackwardForward sweep(by_sweep.network.get());
  auto const [newton_iterations, newton_error] = newton.solve_load_flow(50, kTolerance);
  auto const [sweep_iterations, sweep_error] = sweep.solve_load_flow(200, kTolerance);
  EXPECT_LE(newton_error, kTolerance);
  EXPECT_LE(sweep_error, kTolerance);
  EXPECT_LT(newton_iterations, 50);
  EXPECT_LT(sweep_iterations, 200);

  for (Feeder const* feeder : {&by_newton, &by_sweep}) {
    Vector const v1 = feeder->upstream_potentials();
    Vector const v2 = feeder->downstream();
    int const n = feeder->n;
    Vector drawn = Vector::Zero(n);  // currents into the load at the line's downstream nodes
    for (int k = 0; k < n; ++k) drawn[k] = feeder->load->ports[k].current;
    Complex const neutral = n == 4 ? v2[3] : Complex(0.0, 0.0);
    for (int k = 0; k < feeder->ports - 1; ++k) {
      expect_near((v2[k] - neutral) * std::conj(drawn[k]), powers[static_cast<std::size_t>(k)], 1e-7);
    }
    // Series current through Z: what the load draws plus the downstream shunt half.
    Vector series = drawn;
    if (feeder->layout.kind == LineKind::shunt) series += feeder->y / 2.0 * v2;
    Vector const drop = feeder->z * series;
    for (int k = 0; k < n; ++k) expect_near(v1[k] - v2[k], drop[k], 1e-7);
  }
  for (int k = 0; k < by_newton.n; ++k) {
    expect_near(by_sweep.bus2->get_port_potential(k), by_newton.bus2->get_port_potential(k), 1e-7);
  }
}

// A sweep solver that no longer holds the links (a later solver took them and
// is gone) still solves through the nodes' stored values.
TEST(FeederLinks, SweepAfterALaterSolverIsGone) {
  for (auto const& layout : all_feeders()) {
    SCOPED_TRACE(layout.name);
    Feeder feeder(layout);
    BackwardForward sweep(feeder.network.get());
    std::make_unique<Newton>(feeder.network.get(), false).reset();
    auto const [iterations, error] = sweep.solve_load_flow(100, kTolerance);
    EXPECT_LE(error, kTolerance);
    EXPECT_LT(iterations, 100);
    feeder.check_linear_solution();
  }
}

INSTANTIATE_TEST_SUITE_P(Feeders, PowerFeeder, ::testing::ValuesIn(all_feeders()),
                         [](auto const& info) { return info.param.name; });

}  // namespace
