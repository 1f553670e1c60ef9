// The load balancer: its admittance matrix, its currents (plain and taped),
// its parameters, and load flows with it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "elements/bus.hpp"
#include "elements/load_balancer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// Shared comparator for complex values. The constructor argument is the default tolerance of
// 1e-10; the load-flow tests below pass a looser 1e-9 as a third argument.
ComplexNear const expect_near(1e-10);

// M = (d - o) I + o J, with J the matrix of ones, has the inverse
// I / (d - o) - o J / ((d - o) (d + 2 o)).
struct ClosedForm {
  // d and o are the diagonal and off-diagonal entries of M. Worked case z2 = 1, ym = 1, k = 1: d =
  // 1 + 2 = 3, o = -1, so diagonal_part = 1/4 and ones_part = 1/(4 * 1) = 1/4. That gives Y(i,i) =
  // 0.5 and Y(i,j) = 0.25, the values the first test asserts.
  ClosedForm(Complex z2, Complex ym, double k) {
    Complex const d = z2 + (1.0 + 1.0 / (k * k)) / ym;
    Complex const o = -1.0 / (k * ym);
    diagonal_part = 1.0 / (d - o);
    ones_part = -o / ((d - o) * (d + 2.0 * o));
  }
  // Only the identity term depends on whether i equals j; the ones term is added to every entry.
  Complex y(int i, int j) const { return (i == j ? diagonal_part : Complex(0.0, 0.0)) + ones_part; }
  // Y (V_abc - V_n).
  std::vector<Complex> currents(std::vector<Complex> const& v) const {
    // v holds three phase potentials and the neutral at v[3]. Only the three phase currents are
    // produced; callers derive the neutral current as minus their sum.
    std::vector<Complex> out(3, Complex(0.0, 0.0));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) out[i] += y(i, j) * (v[j] - v[3]);
    }
    return out;
  }

  Complex diagonal_part;
  Complex ones_part;
};

struct Case {
  Complex z2;
  Complex ym;
  double k;
};

// The first case is the unit balancer whose matrix is checked by hand. The others use complex
// impedances and ratios k above and below 1, so that no symmetry of the unit case hides an error.
std::vector<Case> const kCases = {
    {Complex(1.0, 0.0), Complex(1.0, 0.0), 1.0},
    {Complex(0.1, 0.3), Complex(1e-3, -2e-3), 2.0},
    {Complex(2.0, -1.0), Complex(0.0, 0.5), 0.7},
};

}  // namespace

// The unit balancer is checked against the literal entries. Each case is then checked against the
// closed-form inverse, entry by entry.
TEST(LoadBalancerMatrix, IsTheInverseOfTheBalancingImpedances) {
  LoadBalancer const unit(Complex(1.0, 0.0), Complex(1.0, 0.0), 1.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) expect_near(unit.admittance_matrix.value()(i, j), i == j ? 0.5 : 0.25);
  }
  for (Case const& c : kCases) {
    LoadBalancer const balancer(c.z2, c.ym, c.k);
    ClosedForm const expected(c.z2, c.ym, c.k);
    Eigen::MatrixXcd const y = balancer.admittance_matrix.value();
    ASSERT_EQ(y.rows(), 3);
    ASSERT_EQ(y.cols(), 3);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) expect_near(y(i, j), expected.y(i, j));
    }
  }
}

TEST(LoadBalancerMatrix, SingularImpedancesGiveNonFiniteAdmittances) {
  // z2 = 0 and k = 1: every row of M sums to zero.
  LoadBalancer const balancer(Complex(0.0, 0.0), Complex(1.0, 0.0), 1.0);
  // Here d = 2/ym and o = -1/ym, so d + 2o = 0 and the closed form divides by zero. The test
  // requires only that some entry is non-finite, not which one.
  EXPECT_FALSE(balancer.admittance_matrix.value().allFinite());
}

TEST(LoadBalancerCurrents, UnitBalancerOnOnePhase) {
  LoadBalancer balancer(Complex(1.0, 0.0), Complex(1.0, 0.0), 1.0);
  set_potentials(balancer, {Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)});
  balancer.eval_currents(false);
  auto const currents = currents_of(balancer);
  // With V = (1, 0, 0, 0) the phase currents are column 0 of Y: 0.5, 0.25, 0.25. The neutral port
  // returns their sum, -1.
  expect_near(currents[0], 0.5);
  expect_near(currents[1], 0.25);
  expect_near(currents[2], 0.25);
  expect_near(currents[3], -1.0);
}

TEST(LoadBalancerCurrents, PhaseCurrentsFollowThePhaseToNeutralVoltages) {
  // The neutral sits away from zero, at 4 - 3i, so the check fails if the balancer uses raw
  // potentials instead of phase-to-neutral differences.
  std::vector<Complex> const v = {Complex(231.0, 2.0), 225.0 * kA, 236.0 * kA * kA, Complex(4.0, -3.0)};
  for (Case const& c : kCases) {
    LoadBalancer balancer(c.z2, c.ym, c.k);
    set_potentials(balancer, v);
    // Evaluated through backward() rather than eval_currents(false); the same closed-form currents
    // are expected either way.
    balancer.backward();
    auto const expected = ClosedForm(c.z2, c.ym, c.k).currents(v);
    auto const currents = currents_of(balancer);
    for (int i = 0; i < 3; ++i) expect_near(currents[i], expected[i]);
    expect_near(currents[3], -(expected[0] + expected[1] + expected[2]));
    expect_near(currents[0] + currents[1] + currents[2] + currents[3], Complex(0.0, 0.0));
    Complex inner[3];
    balancer.get_inner_currents(inner);
    // Compared with EXPECT_EQ, so the inner currents must be the very same numbers as the port
    // currents, not merely close.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inner[i], currents[i]);

    // Recorded: the same currents at the same potentials and parameters.
    ElementRecording recording(balancer);
    Eigen::MatrixXcd const y = balancer.admittance_matrix.value();
    // The tape takes the matrix as nine complex parameters, row by row. This is the same order
    // that declare_dynamic_variables uses, as a later test checks.
    std::vector<Complex> parameters;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) parameters.push_back(y(i, j));
    }
    auto const taped = recording.evaluate(v, {}, parameters).first;
    for (int i = 0; i < 4; ++i) expect_near(taped[i], currents[i]);
  }
}

TEST(LoadBalancerCurrents, ReferencedNeutralReadsZero) {
  LoadBalancer balancer(Complex(0.1, 0.3), Complex(1e-3, -2e-3), 2.0);
  PotentialRef ref;
  balancer.connect(ref, {{3, 0}});
  // The neutral node's stored potential is not what the balancer reads.
  balancer.ports[3].connection->potential.update(Complex(50.0, 50.0));
  std::vector<Complex> const v = {Complex(231.0, 2.0), 225.0 * kA, 236.0 * kA * kA};
  set_potentials(balancer, v);
  balancer.eval_currents(false);
  // Because the neutral is referenced, the expected currents use 0 for it rather than the 50 + 50i
  // stored above.
  auto const expected = ClosedForm(Complex(0.1, 0.3), Complex(1e-3, -2e-3), 2.0).currents({v[0], v[1], v[2], 0.0});
  for (int i = 0; i < 3; ++i) expect_near(balancer.ports[i].current, expected[i]);

  // On the tape too: the reference node is no variable.
  ElementRecording recording(balancer);
  Eigen::MatrixXcd const y = balancer.admittance_matrix.value();
  std::vector<Complex> parameters;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) parameters.push_back(y(i, j));
  }
  // Only the three phase potentials are passed as variables; the referenced neutral contributes
  // none.
  auto const taped = recording.evaluate(v, {}, parameters).first;
  for (int i = 0; i < 3; ++i) expect_near(taped[i], expected[i]);
}

// Recorded before its matrix was ever linked, the balancer takes its stored
// matrix as constants of the tape.
TEST(LoadBalancerCurrents, UnlinkedMatrixIsRecordedAsConstants) {
  Case const& c = kCases[2];
  LoadBalancer balancer(c.z2, c.ym, c.k);
  std::vector<Complex> const v = {Complex(231.0, 2.0), 225.0 * kA, 236.0 * kA * kA, Complex(4.0, -3.0)};
  set_potentials(balancer, v);
  std::vector<double> x0;
  // Each of the four ports appends the real and imaginary parts of its potential, giving the 8
  // doubles mapped below.
  for (auto const& port : balancer.ports) port.connection->declare_independent_variables(x0);
  Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd>(x0.data(), 8);
  ADVector x_ad = x.cast<ADouble>();
  // Recording starts here; every AD operation until the ADFun is built becomes part of the tape.
  CppAD::Independent(x_ad);
  int index = 0;
  for (auto& port : balancer.ports) port.connection->link_independent_variables(x_ad, x, index);
  // The taped evaluation runs with no dynamic parameters linked, so the matrix can only enter the
  // tape as constants.
  balancer.eval_currents(true);
  ADVector y(6);
  for (int i = 0; i < 3; ++i) {
    y[2 * i] = balancer.ports[i].taped_current.real();
    y[2 * i + 1] = balancer.ports[i].taped_current.imag();
  }
  CppAD::ADFun<double> fun(x_ad, y);
  // The tape is closed at this point, so the ports are detached from x's storage before x is
  // reused for the replay.
  for (auto& port : balancer.ports) port.connection->potential.unlink_from(x.data(), x.data() + x.size());

  // A zero-order replay at the recording point must reproduce the closed-form currents. That holds
  // only if the stored matrix went onto the tape.
  Eigen::VectorXd const out = fun.Forward(0, x);
  auto const expected = ClosedForm(c.z2, c.ym, c.k).currents(v);
  for (int i = 0; i < 3; ++i) expect_near(Complex(out[2 * i], out[2 * i + 1]), expected[i]);
}

TEST(LoadBalancerParameters, DeclaresTheMatrixRowByRow) {
  Case const& c = kCases[2];
  LoadBalancer balancer(c.z2, c.ym, c.k);
  ClosedForm const expected(c.z2, c.ym, c.k);
  // The leading 7.0 stands for entries declared before the balancer's; the balancer must append
  // after it and leave it in place.
  std::vector<double> declared = {7.0};
  balancer.declare_dynamic_variables(declared);
  ASSERT_EQ(declared.size(), 19u);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Entry (i, j) starts at 1 + 2(3i + j). For example, (2, 1) sits at 1 + 14 = 15, and the
      // last entry ends at 18, so the size is 19.
      std::size_t const at = 1 + 2 * (3 * i + j);
      expect_near(Complex(declared[at], declared[at + 1]), expected.y(i, j));
    }
  }

  Eigen::VectorXd values = Eigen::Map<Eigen::VectorXd>(declared.data(), 19);
  ADVector const taped = values.cast<ADouble>();
  // Linking starts past the leading entry and must advance the index over exactly the 18 doubles
  // that the balancer declared.
  int index = 1;
  balancer.link_dynamic_variables(taped, values, index);
  EXPECT_EQ(index, 19);
  EXPECT_EQ(balancer.admittance_matrix.pointer(), values.data() + 1);
  // Linked: the plain evaluation reads the solver's numbers.
  values[1] = 0.0;
  values[2] = 0.0;
  std::vector<Complex> const v = {Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)};
  set_potentials(balancer, v);
  balancer.eval_currents(false);
  expect_near(balancer.ports[0].current, Complex(0.0, 0.0));
  expect_near(balancer.ports[1].current, expected.y(1, 0));

  // After unlinking, the matrix keeps the last linked values: the zero written to (0,0) remains,
  // but zeroing the buffer afterwards leaves (2,2) untouched.
  balancer.unlink_variables(values.data(), values.data() + values.size());
  EXPECT_FALSE(balancer.admittance_matrix.linked());
  values.setZero();
  EXPECT_EQ(balancer.admittance_matrix.value()(0, 0), Complex(0.0, 0.0));
  expect_near(balancer.admittance_matrix.value()(2, 2), expected.y(2, 2));
}

// ---- Load flows -----------------------------------------------------------------

namespace {

// The convergence tolerance for the load flows; the currents are compared with the looser 1e-9.
constexpr double kTolerance = 1e-9;

}  // namespace

class LoadBalancerFlow : public ::testing::TestWithParam<SolverKind> {};

// Source, bus, balancer and a reference on the neutral: the balancer sees
// the source voltages.
TEST_P(LoadBalancerFlow, DrawsYTimesTheSourceVoltages) {
  Case const& c = kCases[1];
  std::vector<Complex> const u = {Complex(230.0, 0.0), 228.0 * kA, 233.0 * kA * kA};
  std::vector<Complex> const start = {Complex(220.0, 0.0), 225.0 * kA, 235.0 * kA * kA, Complex(0.0, 0.0)};
  VoltageSource source(4, u.data());
  Bus bus(4, start.data());
  LoadBalancer balancer(c.z2, c.ym, c.k);
  PotentialRef ref;
  bus.connect(source, same_ports(4));
  bus.connect(balancer, same_ports(4));
  bus.connect(ref, {{3, 0}});
  ElectricalNetwork network({&source, &bus, &balancer, &ref});
  auto solver = GetParam().make(&network);
  // The parameters are the source's three voltages (6 doubles) followed by the balancer's 9
  // complex matrix entries (18 doubles).
  ASSERT_EQ(solver->parameters.size(), 6 + 18);
  ClosedForm const expected_y(c.z2, c.ym, c.k);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The balancer's block starts after the source's 6 doubles and follows the same row-by-row
      // layout as above.
      Eigen::Index const at = 6 + 2 * (3 * i + j);
      expect_near(Complex(solver->parameters[at], solver->parameters[at + 1]), expected_y.y(i, j));
    }
  }

  auto const [iterations, error] = solver->solve_load_flow(20, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 20);
  // The neutral is referenced, so the balancer sees each source voltage against 0.
  auto const expected = expected_y.currents({u[0], u[1], u[2], 0.0});
  auto const source_currents = currents_of(source);
  for (int i = 0; i < 3; ++i) {
    expect_near(balancer.ports[i].current, expected[i], 1e-9);
    expect_near(source_currents[i], -expected[i], 1e-9);
  }
  expect_near(balancer.ports[3].current, -(expected[0] + expected[1] + expected[2]), 1e-9);
}

// Newton, the Goldstein-optimised Newton and the backward-forward sweep all handle the referenced
// neutral; each instance is named after its solver kind.
INSTANTIATE_TEST_SUITE_P(AllSolvers, LoadBalancerFlow,
                         ::testing::Values(kNewton, kNewtonGoldsteinOptimized, kBackwardForward),
                         [](auto const& info) { return info.param.name; });

// The balancer's neutral floats: the phase currents must cancel there, so
// sum_ij Y_ij (u_j - V_n) = 0 fixes V_n = (sum_ij Y_ij u_j) / (sum_ij Y_ij).
TEST(LoadBalancerFloatingNeutral, NeutralSettlesAtTheWeightedMean) {
  for (Case const& c : kCases) {
    std::vector<Complex> const u = {Complex(230.0, 0.0), 200.0 * kA, 245.0 * kA * kA};
    VoltageSource source(4, u.data());
    LoadBalancer balancer(c.z2, c.ym, c.k);
    PotentialRef ref;
    // Only the three phases reach the balancer; its port 3 ties to nothing, so its potential
    // becomes a variable of the flow.
    source.connect(balancer, {{0, 0}, {1, 1}, {2, 2}});
    source.connect(ref, {{3, 0}});
    ElectricalNetwork network({&source, &balancer, &ref});
    Newton solver(&network, false);
    auto const [iterations, error] = solver.solve_load_flow(20, kTolerance);
    EXPECT_LE(error, kTolerance);
    EXPECT_EQ(iterations, 1);  // linear equations
    ClosedForm const y(c.z2, c.ym, c.k);
    Complex weighted(0.0, 0.0);
    Complex total(0.0, 0.0);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        weighted += y.y(i, j) * u[j];
        total += y.y(i, j);
      }
    }
    // For the unit case every column of Y sums to 1 and the total is 3, so the neutral is the
    // plain mean (u0 + u1 + u2) / 3.
    Complex const neutral = weighted / total;
    expect_near(balancer.get_port_potential(3), neutral, 1e-9);
    auto const expected = y.currents({u[0], u[1], u[2], neutral});
    for (int i = 0; i < 3; ++i) expect_near(balancer.ports[i].current, expected[i], 1e-9);
  }
}
