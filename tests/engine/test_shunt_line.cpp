// Line with series impedance and shunt admittance: derived parameters, pi-model
// currents, parameter layout and updates, sweep steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/shunt_line.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

using Matrix = Eigen::MatrixXcd;
using Vector = Eigen::VectorXcd;

// Callers pass their own tolerance as the third argument where they need a looser bound.
ComplexNear const expect_near(1e-10);

void expect_matrix_near(Matrix const& actual, Matrix const& expected, std::string const& what, double tol = 1e-10) {
  // A shape mismatch stops the comparison before any out-of-range entry is read; SCOPED_TRACE
  // labels each failing entry with its row and column.
  ASSERT_EQ(actual.rows(), expected.rows()) << what;
  ASSERT_EQ(actual.cols(), expected.cols()) << what;
  for (Eigen::Index i = 0; i < actual.rows(); ++i) {
    for (Eigen::Index j = 0; j < actual.cols(); ++j) {
      SCOPED_TRACE(what + "(" + std::to_string(i) + ", " + std::to_string(j) + ")");
      expect_near(actual(i, j), expected(i, j), tol);
    }
  }
}

// n is the number of conductors; y and z each hold n*n values in row-major order.
struct PiCase {
  std::string name;
  int n;
  std::vector<Complex> y;
  std::vector<Complex> z;
};

// Other tests pick cases by index (0 single conductor, 1 no shunt, 2 three symmetric, 3 two
// unsymmetric), so the order matters.
std::vector<PiCase> pi_cases() {
  return {
      {"OneConductor", 1, {Complex(0.0, 0.5)}, {Complex(1.0, 2.0)}},
      {"NoShunt",
       2,
       {Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)},
       {Complex(0.2, 0.4), Complex(0.05, 0.1), Complex(0.05, 0.1), Complex(0.3, 0.5)}},
      {"ThreeSymmetric",
       3,
       {Complex(0.0, 3e-4), Complex(0.0, -1e-4), Complex(0.0, -0.5e-4), Complex(0.0, -1e-4), Complex(0.0, 3.2e-4),
        Complex(0.0, -1e-4), Complex(0.0, -0.5e-4), Complex(0.0, -1e-4), Complex(0.0, 2.9e-4)},
       {Complex(0.25, 0.6), Complex(0.05, 0.2), Complex(0.04, 0.18), Complex(0.05, 0.2), Complex(0.27, 0.61),
        Complex(0.05, 0.21), Complex(0.04, 0.18), Complex(0.05, 0.21), Complex(0.24, 0.58)}},
      // Neither matrix symmetric: rows and columns cannot be mistaken.
      {"TwoUnsymmetric",
       2,
       {Complex(0.01, 0.3), Complex(0.0, -0.1), Complex(0.02, -0.05), Complex(0.0, 0.4)},
       {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)}},
  };
}

// The pi circuit written out: half of Y at each end against the ground port.
struct PiModel {
  Matrix y;
  Matrix z;
  Matrix z_inverse;

  // The inverse is taken by full-pivot LU; a singular z gives a non-finite z_inverse.
  explicit PiModel(PiCase const& c)
      : y(matrix_of(c.n, c.y)), z(matrix_of(c.n, c.z)), z_inverse(matrix_of(c.n, c.z).fullPivLu().inverse()) {}

  Vector ones() const { return Vector::Ones(y.rows()); }
  // This is the series current through Z plus half the shunt current to ground; for a single
  // conductor with y = 0.5i, z = 1+2i, v1 = 1, v2 = 0.9 and vg = 0, it gives (0.2-0.4i)(0.1) +
  // 0.25i = 0.02+0.21i.
  Vector side1(Vector const& v1, Vector const& v2, Complex vg) const {
    return z_inverse * (v1 - v2) + 0.5 * y * (v1 - vg * ones());
  }
  // With the same single-conductor numbers, this gives -(0.02-0.04i) + 0.25i*0.9 = -0.02+0.265i.
  Vector side2(Vector const& v1, Vector const& v2, Complex vg) const {
    return z_inverse * (v2 - v1) + 0.5 * y * (v2 - vg * ones());
  }
  // The ground port returns every current that the two shunt halves draw.
  Complex ground(Vector const& v1, Vector const& v2, Complex vg) const {
    // For the single-conductor example this is -0.25i - 0.225i = -0.475i, the negated sum of the
    // two shunt halves.
    return -(0.5 * y * (v1 - vg * ones())).sum() - (0.5 * y * (v2 - vg * ones())).sum();
  }
};

// Potentials go through each port's connection: side-one conductors first, then side two, then the
// ground port.
void set_potentials(ShuntLine& line, Vector const& v1, Vector const& v2, Complex vg) {
  for (int k = 0; k < line.n; ++k) {
    line.side1[k]->connection->write_potential(v1[k]);
    line.side2[k]->connection->write_potential(v2[k]);
  }
  line.ground_port->connection->write_potential(vg);
}

// The sweep takes the ground port at zero potential: hold it there.
void reference_ground(ShuntLine const& line, PotentialRef const& ground) { ground.connect(line, {{0, 2 * line.n}}); }

Vector test_potentials(int n, double scale) {
  Vector v(n);
  // Each conductor has magnitude 230*scale at phases 0, -120 and -240 degrees, plus a small offset
  // that grows with k, so no two conductors are exactly balanced.
  for (int k = 0; k < n; ++k) v[k] = std::polar(230.0 * scale, -2.0 * M_PI * k / 3.0) + Complex(0.3 * k, -0.1);
  return v;
}

std::vector<double> declared(Element const& element) {
  std::vector<double> values;
  element.declare_dynamic_variables(values);
  return values;
}

// Declared parameters paired up as complex values.
std::vector<Complex> declared_complex(Element const& element) {
  auto const values = declared(element);
  std::vector<Complex> out;
  // Adjacent doubles form (real, imag) pairs; an odd trailing value would be dropped.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) out.emplace_back(values[i], values[i + 1]);
  return out;
}

class PiLine : public ::testing::TestWithParam<PiCase> {};

// The stored blocks match the closed forms of the pi circuit.
TEST_P(PiLine, DerivedParametersMatchTheClosedForms) {
  auto const& c = GetParam();
  ShuntLine line(c.n, c.y.data(), c.z.data());
  PiModel const m(c);
  Matrix const identity = Matrix::Identity(c.n, c.n);
  // These are the ABCD blocks of a pi circuit: A = I + ZY/2, B = Z, C = Y + YZY/4, D = I + YZ/2.
  expect_matrix_near(line.chain_a, identity + m.z * m.y / 2.0, "A");
  expect_matrix_near(line.chain_b, m.z, "B");
  expect_matrix_near(line.chain_c, m.y + m.y * m.z * m.y / 4.0, "C");
  expect_matrix_near(line.chain_d, identity + m.y * m.z / 2.0, "D");
  // The scalar caches must hold exactly the (0,0) entries, so they are compared with equality
  // rather than a tolerance.
  EXPECT_EQ(line.chain_a00, line.chain_a(0, 0));
  EXPECT_EQ(line.chain_b00, line.chain_b(0, 0));
  EXPECT_EQ(line.chain_c00, line.chain_c(0, 0));
  EXPECT_EQ(line.chain_d00, line.chain_d(0, 0));

  expect_matrix_near(line.y11.value(), m.z_inverse + m.y / 2.0, "y11");
  expect_matrix_near(line.y22.value(), m.z_inverse + m.y / 2.0, "y22");
  expect_matrix_near(line.y12.value(), -m.z_inverse, "y12");
  expect_matrix_near(line.y21.value(), -m.z_inverse, "y21");
  // The side-to-ground terms use row sums of Y, while the ground port uses column sums; the two
  // differ only when Y is unsymmetric.
  Matrix const row_halves = -0.5 * m.y * m.ones();
  Matrix const column_halves = -0.5 * m.y.transpose() * m.ones();
  expect_matrix_near(line.y1g.value(), row_halves, "y1g");
  expect_matrix_near(line.y2g.value(), row_halves, "y2g");
  expect_matrix_near(line.yg.value(), column_halves, "yg");
}

TEST_P(PiLine, PlainCurrentsFollowThePiCircuit) {
  auto const& c = GetParam();
  ShuntLine line(c.n, c.y.data(), c.z.data());
  PiModel const m(c);
  Vector const v1 = test_potentials(c.n, 1.0);
  Vector const v2 = test_potentials(c.n, 0.97);
  // A non-zero ground potential exercises the vg terms, which vanish when vg is 0.
  for (Complex const vg : {Complex(0.0, 0.0), Complex(2.0, -1.5)}) {
    set_potentials(line, v1, v2, vg);
    line.eval_currents(false);
    Vector const i1 = m.side1(v1, v2, vg);
    Vector const i2 = m.side2(v1, v2, vg);
    Complex total(0.0, 0.0);
    for (int k = 0; k < c.n; ++k) {
      expect_near(line.side1[k]->current, i1[k], 1e-9);
      expect_near(line.side2[k]->current, i2[k], 1e-9);
      total += line.side1[k]->current + line.side2[k]->current;
    }
    expect_near(line.ground_port->current, m.ground(v1, v2, vg), 1e-9);
    // Charge is conserved for any Y.
    total += line.ground_port->current;
    expect_near(total, Complex(0.0, 0.0), 1e-9);
    // Plain evaluation leaves the taped ground current at zero.
    EXPECT_EQ(CppAD::Value(line.ground_port->taped_current.real()), 0.0);
  }
}

// The seven blocks are dynamic parameters: another line's values reach the
// same recording.
TEST_P(PiLine, TapedCurrentsFollowTheParameterVector) {
  auto const& c = GetParam();
  ShuntLine line(c.n, c.y.data(), c.z.data());
  // The ports are preloaded with 7+7i to show that recording leaves the port currents untouched.
  for (auto& port : line.ports) port.current = Complex(7.0, 7.0);
  ElementRecording recording(line);
  for (auto const& port : line.ports) EXPECT_EQ(port.current, Complex(7.0, 7.0));

  PiCase other = c;
  // The other line has scaled and shifted parameters; if its declared values, fed into the first
  // line's recording, give its own pi currents, the blocks are read from the parameter vector and
  // not baked into the tape.
  for (auto& v : other.y) v = 2.0 * v + Complex(0.0, 1e-3);
  for (auto& v : other.z) v *= Complex(1.5, 0.5);
  ShuntLine const other_line(other.n, other.y.data(), other.z.data());

  Vector const v1 = test_potentials(c.n, 1.0);
  Vector const v2 = test_potentials(c.n, 0.95);
  Complex const vg(1.0, 0.5);
  // Node values follow the port order: v1, then v2, then the ground potential, which is 2n+1
  // values in all.
  std::vector<Complex> nodes(v1.data(), v1.data() + c.n);
  nodes.insert(nodes.end(), v2.data(), v2.data() + c.n);
  nodes.push_back(vg);
  for (PiCase const* pair : {&c, static_cast<PiCase const*>(&other)}) {
    PiModel const m(*pair);
    // No independent variables are passed; only the declared parameters change between the two
    // passes.
    auto const currents = recording.evaluate(nodes, {}, declared_complex(pair == &c ? line : other_line)).first;
    Vector const i1 = m.side1(v1, v2, vg);
    Vector const i2 = m.side2(v1, v2, vg);
    for (int k = 0; k < c.n; ++k) {
      expect_near(currents[k], i1[k], 1e-9);
      expect_near(currents[c.n + k], i2[k], 1e-9);
    }
    expect_near(currents[2 * c.n], m.ground(v1, v2, vg), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PiLine, ::testing::ValuesIn(pi_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(ShuntLineMatrices, SingleConductorWorkedExample) {
  Complex const y(0.0, 0.5);
  Complex const z(1.0, 2.0);
  ShuntLine line(1, &y, &z);
  // A = 1 + (1+2i)(0.5i)/2 = 1 + (-1+0.5i)/2 = 0.5+0.25i.
  expect_near(line.chain_a00, Complex(0.5, 0.25));
  expect_near(line.chain_d00, Complex(0.5, 0.25));
  expect_near(line.chain_b00, Complex(1.0, 2.0));
  // C = 0.5i + (0.5i)^2(1+2i)/4 = 0.5i - 0.0625 - 0.125i.
  expect_near(line.chain_c00, Complex(-0.0625, 0.375));
  // y11 = 1/(1+2i) + 0.25i = 0.2-0.4i + 0.25i.
  expect_near(line.y11.value()(0, 0), Complex(0.2, -0.15));
  expect_near(line.y22.value()(0, 0), Complex(0.2, -0.15));
  expect_near(line.y12.value()(0, 0), Complex(-0.2, 0.4));
  expect_near(line.y21.value()(0, 0), Complex(-0.2, 0.4));
  expect_near(line.yg.value()[0], Complex(0.0, -0.25));
  expect_near(line.y1g.value()(0, 0), Complex(0.0, -0.25));
  expect_near(line.y2g.value()(0, 0), Complex(0.0, -0.25));

  // V1 = 1, V2 = 0.9, ground at 0.
  set_potentials(line, Vector::Constant(1, 1.0), Vector::Constant(1, 0.9), 0.0);
  line.eval_currents(false);
  expect_near(line.ports[0].current, Complex(0.02, 0.21));
  expect_near(line.ports[1].current, Complex(-0.02, 0.265));
  expect_near(line.ports[2].current, Complex(0.0, -0.475));
}

TEST(ShuntLineMatrices, NoShuntGivesExactIdentityChainsAndNoGroundTerms) {
  // With Y exactly zero, every shunt term vanishes exactly, so equality is required rather than
  // closeness.
  auto const c = pi_cases()[1];
  ShuntLine line(c.n, c.y.data(), c.z.data());
  EXPECT_EQ(line.chain_a, Matrix::Identity(2, 2));
  EXPECT_EQ(line.chain_d, Matrix::Identity(2, 2));
  EXPECT_EQ(line.chain_c, Matrix::Zero(2, 2));
  EXPECT_EQ(line.yg.value(), Vector::Zero(2));
  EXPECT_EQ(line.y1g.value(), Matrix::Zero(2, 1));
  EXPECT_EQ(line.y2g.value(), Matrix::Zero(2, 1));
  // The ground port never carries current.
  set_potentials(line, test_potentials(2, 1.0), test_potentials(2, 0.9), Complex(5.0, 5.0));
  line.eval_currents(false);
  EXPECT_EQ(line.ground_port->current, Complex(0.0, 0.0));
}

// Y = (p, q; r, s) row-major: the side terms take the row sums, the ground
// port the column sums.
TEST(ShuntLineMatrices, RowMajorInputAndGroundCoefficients) {
  Complex const p(1.0, 2.0);
  Complex const q(0.5, -1.0);
  Complex const r(-0.25, 3.0);
  Complex const s(2.0, 0.0);
  std::vector<Complex> const y = {p, q, r, s};
  // With Z the identity, Z^-1 has zero off-diagonals, so the off-diagonals of y11 are exactly
  // those of Y/2 and show whether the input was read by rows.
  std::vector<Complex> const z = {Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(1.0, 0.0)};
  ShuntLine line(2, y.data(), z.data());
  expect_near(line.y11.value()(0, 1), q / 2.0);
  expect_near(line.y11.value()(1, 0), r / 2.0);
  expect_near(line.y1g.value()(0, 0), -(p + q) / 2.0);
  expect_near(line.y1g.value()(1, 0), -(r + s) / 2.0);
  expect_near(line.yg.value()[0], -(p + r) / 2.0);
  expect_near(line.yg.value()[1], -(q + s) / 2.0);
}

// All ports at one potential: the ground bracket is exactly zero.
TEST(ShuntLineMatrices, CommonPotentialDrawsNothing) {
  auto const c = pi_cases()[2];
  ShuntLine line(c.n, c.y.data(), c.z.data());
  Complex const common(120.0, -35.0);
  set_potentials(line, Vector::Constant(3, common), Vector::Constant(3, common), common);
  // Every potential difference is zero, so the ground current must be exactly zero and the side
  // currents zero up to rounding.
  line.eval_currents(false);
  EXPECT_EQ(line.ground_port->current, Complex(0.0, 0.0));
  for (int k = 0; k < 6; ++k) expect_near(line.ports[k].current, Complex(0.0, 0.0), 1e-9);
}

TEST(ShuntLineShape, PortsSidesAndGround) {
  auto const c = pi_cases()[2];
  ShuntLine line(3, c.y.data(), c.z.data());
  // 2n+1 ports: n on side one, n on side two, then ground.
  ASSERT_EQ(line.ports.size(), 7u);
  EXPECT_EQ(line.n, 3);
  EXPECT_EQ(line.ground_port, &line.ports[6]);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(line.side1[k], &line.ports[k]);
    EXPECT_EQ(line.side2[k], &line.ports[3 + k]);
  }
}

TEST(ShuntLineShape, NoConductorIsRefusedAndSingularImpedanceAccepted) {
  Complex const one(1.0, 0.0);
  // Zero and negative conductor counts are both refused.
  EXPECT_THROW(ShuntLine(0, &one, &one), std::invalid_argument);
  EXPECT_THROW(ShuntLine(-2, &one, &one), std::invalid_argument);
  std::vector<Complex> const zeros(4, Complex(0.0, 0.0));
  std::vector<Complex> const y = {Complex(0.0, 1e-4), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 1e-4)};
  // An all-zero Z is accepted at construction, and its inverse leaves y11 non-finite.
  ShuntLine line(2, y.data(), zeros.data());
  EXPECT_FALSE(line.y11.value().allFinite());
}

// 8n^2 + 6n doubles in the order y11, y12, y21, y22, yg, y2g, y1g.
TEST(ShuntLineVariables, DeclareAndLinkCountsAndOrder) {
  // Four complex n*n blocks give 8n^2 doubles and three complex n-vectors give 6n: 14 for n=1,
  // 72+18=90 for n=3, 128+24=152 for n=4.
  for (auto const [n, count] : std::vector<std::pair<int, std::size_t>>{{1, 14}, {3, 90}, {4, 152}}) {
    std::vector<Complex> y(static_cast<std::size_t>(n * n), Complex(0.0, 0.0));
    std::vector<Complex> z(static_cast<std::size_t>(n * n), Complex(0.0, 0.0));
    for (int k = 0; k < n; ++k) {
      y[static_cast<std::size_t>(k * n + k)] = Complex(0.0, 1e-4);
      z[static_cast<std::size_t>(k * n + k)] = Complex(0.1, 0.3);
    }
    ShuntLine line(n, y.data(), z.data());
    std::vector<double> independents;
    line.declare_independent_variables(independents);
    EXPECT_TRUE(independents.empty());
    std::size_t const width = count;
    EXPECT_EQ(declared(line).size(), width) << n;

    // The vector has three spare slots and linking starts at index 1, so the block sits strictly
    // inside it.
    Eigen::VectorXd values = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(width + 3), 1.0);
    ADVector const taped = values.cast<ADouble>();
    int index = 1;
    line.link_independent_variables(taped, values, index);
    // The line has no independent variables, so linking them leaves the index unchanged.
    EXPECT_EQ(index, 1);
    line.link_dynamic_variables(taped, values, index);
    EXPECT_EQ(index, static_cast<int>(width) + 1) << n;
    ADVector residuals(2);
    int equations = 0;
    // The line adds no internal equations, so the count stays at zero.
    line.add_internal_equations(residuals, equations);
    EXPECT_EQ(equations, 0);
    line.unlink_variables(values.data(), values.data() + values.size());
  }

  // The unsymmetric case makes a transposed or row-swapped block show up in the order check.
  auto const c = pi_cases()[3];
  ShuntLine line(c.n, c.y.data(), c.z.data());
  PiModel const m(c);
  std::vector<double> expected;
  auto const append = [&expected](Matrix const& block) {
    auto const flat = flatten_rows(block);
    expected.insert(expected.end(), flat.begin(), flat.end());
  };
  Matrix const rows = -0.5 * m.y * m.ones();
  append(m.z_inverse + m.y / 2.0);
  append(-m.z_inverse);
  append(-m.z_inverse);
  append(m.z_inverse + m.y / 2.0);
  // yg uses the column sums of Y, the same as Y^T times ones.
  append(-0.5 * m.y.transpose() * m.ones());
  append(rows);
  append(rows);
  auto const values = declared(line);
  ASSERT_EQ(values.size(), expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-10) << i;
}

TEST(ShuntLineUpdate, SameArraysReproduceEveryValue) {
  auto const c = pi_cases()[3];
  ShuntLine line(c.n, c.y.data(), c.z.data());
  auto const before = declared(line);
  Matrix const a = line.chain_a;
  line.update_line_parameters(c.y.data(), c.z.data());
  // Rebuilding from the same arrays must reproduce every declared double bit for bit.
  EXPECT_EQ(declared(line), before);
  EXPECT_EQ(line.chain_a, a);
}

// Linked: exactly the element's block of the solver vector changes, and the
// chain matrices follow at once.
TEST(ShuntLineUpdate, LinkedUpdateWritesExactlyItsBlock) {
  auto const c = pi_cases()[2];
  ShuntLine line(c.n, c.y.data(), c.z.data());
  // 90 doubles for n=3; with start index 2 the block occupies slots 2 to 91, and slots 0, 1, 92
  // and 93 must keep their -3 sentinel.
  int const width = 90;
  Eigen::VectorXd values = Eigen::VectorXd::Constant(width + 4, -3.0);
  ADVector const taped = values.cast<ADouble>();
  int index = 2;
  line.link_dynamic_variables(taped, values, index);

  PiCase updated = c;
  for (auto& v : updated.y) v *= 2.0;
  for (auto& v : updated.z) v *= Complex(0.5, 0.5);
  line.update_line_parameters(updated.y.data(), updated.z.data());
  ShuntLine const fresh(updated.n, updated.y.data(), updated.z.data());
  auto const expected = declared(fresh);
  for (int i = 0; i < width + 4; ++i) {
    if (i < 2 || i >= width + 2) {
      EXPECT_EQ(values[i], -3.0) << i;
    } else {
      EXPECT_EQ(values[i], expected[static_cast<std::size_t>(i - 2)]) << i;
    }
  }
  EXPECT_EQ(line.chain_b, fresh.chain_b);
  EXPECT_EQ(line.chain_c, fresh.chain_c);
  EXPECT_EQ(line.chain_c00, fresh.chain_c00);
  line.unlink_variables(values.data(), values.data() + values.size());
  // After unlinking, the element keeps the updated values as its own.
  EXPECT_EQ(declared(line), expected);
}

TEST(ShuntLineUpdate, DestroyedSolverLeavesTheValues) {
  auto const c = pi_cases()[0];
  Complex const start(1.0, 0.0);
  Bus up(1, &start);
  Bus down(1, &start);
  PotentialRef ground;
  ShuntLine line(1, c.y.data(), c.z.data());
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  ground.connect(line, {{0, 2}});
  ElectricalNetwork network({&up, &line, &down, &ground});
  auto solver = std::make_unique<BackwardForward>(&network);
  // With n=1 there are seven blocks of two doubles in the order y11, y12, y21, y22, yg, y2g, y1g,
  // so slot 12 is the real part of y1g.
  ASSERT_EQ(solver->parameters.size(), 14);
  ASSERT_TRUE(line.y11.linked());
  ASSERT_TRUE(line.y1g.linked());
  solver->parameters[12] = 4.0;  // Re y1g
  // Destroying the solver unlinks the blocks, and the value written through the solver's vector
  // stays in the element.
  solver.reset();
  EXPECT_FALSE(line.y11.linked());
  EXPECT_FALSE(line.y1g.linked());
  EXPECT_EQ(line.y1g.value()(0, 0).real(), 4.0);
}

// The worked single-conductor example through both sweep steps.
TEST(ShuntLineSweep, SingleConductorWorkedExample) {
  Complex const y(0.0, 0.5);
  Complex const z(1.0, 2.0);
  ShuntLine line(1, &y, &z);
  Bus up(1);
  Bus down(1);
  PotentialRef ground;
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  reference_ground(line, ground);

  up.ports[0].connection->write_potential(Complex(1.0, 0.0));
  line.side1[0]->current = Complex(0.02, 0.21);
  // V2 = A V1 - B I1 = (0.5+0.25i) - (1+2i)(0.02+0.21i) = (0.5+0.25i) - (-0.4+0.25i) = 0.9.
  line.forward();
  expect_near(down.get_port_potential(0), Complex(0.9, 0.0));

  down.ports[0].connection->write_potential(Complex(0.9, 0.0));
  // The downstream bus port passes on what a load would draw.
  down.ports[0].current = Complex(0.02, -0.265);
  // The backward step sets side two to the negative of the downstream port's current, then derives
  // side one and ground from V2, matching the plain evaluation.
  line.backward();
  expect_near(line.side2[0]->current, Complex(-0.02, 0.265));
  expect_near(line.side1[0]->current, Complex(0.02, 0.21));
  expect_near(line.ground_port->current, Complex(0.0, -0.475));
}

// One conductor: the larger change of the parts; more: the complex modulus.
TEST(ShuntLineSweep, ForwardChangeMeasure) {
  for (int n : {1, 2}) {
    auto const c = n == 1 ? pi_cases()[0] : pi_cases()[3];
    PiModel const m(c);
    ShuntLine line(n, c.y.data(), c.z.data());
    Vector const v1 = test_potentials(n, 1.0);
    Vector i1(n);
    for (int k = 0; k < n; ++k) i1[k] = Complex(3.0 - k, 1.0 + k);
    // target is the forward result A V1 - Z I1; old is offset from it by 3+4i (and by 1+1i on a
    // second conductor).
    Matrix const a = Matrix::Identity(n, n) + m.z * m.y / 2.0;
    Vector const target = a * v1 - m.z * i1;
    Vector old = target;
    old[0] -= Complex(3.0, 4.0);
    if (n == 2) old[1] -= Complex(1.0, 1.0);
    set_potentials(line, v1, old, 0.0);
    for (int k = 0; k < n; ++k) line.side1[k]->current = i1[k];
    // For one conductor the change is max(3, 4) = 4; for two it is the larger modulus, 5 against
    // sqrt(2).
    EXPECT_NEAR(line.forward(), n == 1 ? 4.0 : 5.0, 1e-9) << n;
    for (int k = 0; k < n; ++k) expect_near(line.side2[k]->connection->read_potential(), target[k], 1e-9);
    // A second forward pass lands on the same target, so the change is zero.
    EXPECT_NEAR(line.forward(), 0.0, 1e-9);
  }
}

// No other port downstream: the line draws only its shunt current, C V2.
TEST(ShuntLineSweep, OpenEndDrawsTheShuntCurrent) {
  for (int n : {1, 3}) {
    auto const c = n == 1 ? pi_cases()[0] : pi_cases()[2];
    PiModel const m(c);
    ShuntLine line(n, c.y.data(), c.z.data());
    PotentialRef ground;
    reference_ground(line, ground);
    Vector const v2 = test_potentials(n, 1.0);
    set_potentials(line, v2, v2, 0.0);
    // The preloaded 8+8i values must all be overwritten: side two becomes zero, side one C V2, and
    // ground takes their negated sum.
    for (auto& port : line.ports) port.current = Complex(8.0, 8.0);
    line.backward();
    Vector const expected = (m.y + m.y * m.z * m.y / 4.0) * v2;
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(line.side2[k]->current, Complex(0.0, 0.0));
      expect_near(line.side1[k]->current, expected[k], 1e-9);
    }
    expect_near(line.ground_port->current, -expected.sum(), 1e-9);
  }
}

// At a converged point the sweep's currents are those of the evaluation with
// the ground at zero, for symmetric and unsymmetric Y alike.
TEST(ShuntLineSweep, ConvergedSweepAgreesWithTheEvaluation) {
  for (auto const& c : {pi_cases()[0], pi_cases()[2], pi_cases()[3]}) {
    SCOPED_TRACE(c.name);
    ShuntLine line(c.n, c.y.data(), c.z.data());
    Bus down(c.n);
    PotentialRef ground;
    reference_ground(line, ground);
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < c.n; ++k) pairs.emplace_back(k, k);
    line.connect_side(down, pairs, false);
    Vector const v1 = test_potentials(c.n, 1.0);
    Vector const v2 = test_potentials(c.n, 0.96);
    set_potentials(line, v1, v2, 0.0);
    line.eval_currents(false);
    std::vector<Complex> evaluated;
    for (auto const& port : line.ports) evaluated.push_back(port.current);
    // The downstream bus ports take the negative of the evaluated side-two currents, as a load at
    // the converged point would.
    for (int k = 0; k < c.n; ++k) down.ports[k].current = -evaluated[static_cast<std::size_t>(c.n + k)];
    // Clearing the currents ensures that backward alone reproduces all 2n+1 evaluated values.
    for (auto& port : line.ports) port.current = Complex(0.0, 0.0);
    line.backward();
    for (std::size_t k = 0; k < evaluated.size(); ++k) expect_near(line.ports[k].current, evaluated[k], 1e-9);
    EXPECT_NEAR(line.forward(), 0.0, 1e-9);
  }
}

// A single conductor on referenced nodes reads them as zero and keeps going.
TEST(ShuntLineSweep, SingleConductorOnReferencedNodes) {
  Complex const y(0.0, 0.5);
  Complex const z(1.0, 2.0);
  ShuntLine line(1, &y, &z);
  PotentialRef up;
  PotentialRef down;
  PotentialRef ground;
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  reference_ground(line, ground);
  line.side1[0]->current = Complex(1.0, -2.0);
  // Both nodes read as zero, so V2 = -(1+2i)(1-2i) = -5, and the change is max(5, 0) = 5.
  Complex const v2 = -z * Complex(1.0, -2.0);  // 0 - b I1
  EXPECT_NEAR(line.forward(), std::max(std::abs(v2.real()), std::abs(v2.imag())), 1e-12);
  // The referenced node keeps zero potential despite the computed -5.
  EXPECT_EQ(line.get_port_potential(1), Complex(0.0, 0.0));
  line.backward();
  EXPECT_EQ(line.side2[0]->current, Complex(0.0, 0.0));
  EXPECT_EQ(line.side1[0]->current, Complex(0.0, 0.0));
}

// The sweep takes the ground port at zero potential. A ground port on a node
// that no potential reference holds (alone, or earthed through an
// impedance) is refused at the first backward pass rather than reported as
// converged; Newton solves the earthed network, whose ground node does move.
TEST(ShuntLineSweep, GroundOffTheReferenceIsRefused) {
  enum class Ground { alone, earthed, referenced };
  // Only the referenced layout may be swept; the other two must raise the error, and the earthed
  // one is then solved by Newton instead.
  for (Ground const layout : {Ground::alone, Ground::earthed, Ground::referenced}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Complex const y(0.0, 5e-3);
    Complex const z(0.5, 1.0);
    Complex const u(230.0, 0.0);
    Complex const load_admittance(0.05, -0.01);
    Complex const earth_admittance(0.05, 0.0);
    Complex const start1[2] = {Complex(230.0, 0.0), Complex(0.0, 0.0)};
    Complex const start2(225.0, 0.0);
    VoltageSource source(2, &u);
    PotentialRef ref;
    Bus bus1(2, start1);
    ShuntLine line(1, &y, &z);
    Bus bus2(1, &start2);
    AdmittanceLoad load(2, &load_admittance);
    AdmittanceLoad earthing(2, &earth_admittance);
    PotentialRef ground;
    wire_single_phase_feeder(source, ref, bus1, line, bus2, load);
    std::vector<Element*> elements = {&source, &ref, &bus1, &line, &bus2, &load};
    if (layout == Ground::earthed) {
      // The earthing load joins the line's ground port to bus1's second port through the earth
      // admittance.
      line.connect(earthing, {{2, 0}});
      bus1.connect(earthing, {{1, 1}});
      elements.push_back(&earthing);
    } else if (layout == Ground::referenced) {
      reference_ground(line, ground);
      elements.push_back(&ground);
    }
    ElectricalNetwork network(elements);
    BackwardForward sweep(&network);
    if (layout == Ground::referenced) {
      auto const [sweeps, change] = sweep.solve_load_flow(100, 1e-10);
      EXPECT_LE(change, 1e-10);
      continue;
    }
    expect_runtime_error([&] { sweep.solve_load_flow(100, 1e-10); },
                         "2 No backward-forward method has been defined for shunt lines whose ground port is not on a "
                         "potential reference.");
    if (layout == Ground::earthed) {
      Newton newton(&network, false);
      auto const [iterations, error] = newton.solve_load_flow(20, 1e-10);
      EXPECT_LE(error, 1e-10);
      // Under Newton the earthed ground node settles well away from zero, which the sweep's fixed
      // zero ground could not represent.
      EXPECT_GT(std::abs(line.get_port_potential(2)), 0.1);
    }
  }
}

// Before any solver, and once linked, the single conductor reads and writes
// through its nodes.
TEST(ShuntLineSweep, SingleConductorWritesIntoALinkedSolver) {
  Complex const y(0.0, 0.5);
  Complex const z(1.0, 2.0);
  Complex const start(1.0, 0.0);
  Bus up(1, &start);
  Bus down(1);
  PotentialRef ground;
  ShuntLine line(1, &y, &z);
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  ground.connect(line, {{0, 2}});
  ElectricalNetwork network({&up, &line, &down, &ground});
  BackwardForward solver(&network);
  line.side1[0]->current = Complex(0.02, 0.21);
  // With the worked example's numbers, forward writes V2 = 0.9 straight into the linked solver
  // vector.
  line.forward();
  std::vector<double> x(4);
  solver.get_variables(x.data());
  // The solver vector holds the upstream bus's real and imaginary parts in slots 0 and 1 and the
  // downstream bus's in slots 2 and 3.
  EXPECT_NEAR(x[2], 0.9, 1e-12);
  EXPECT_NEAR(x[3], 0.0, 1e-12);
}

// A NaN in either part, or on any conductor, makes the change NaN.
TEST(ShuntLineSweep, NonFiniteChangeIsReported) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  Complex const y(0.0, 0.5);
  Complex const z(1.0, 2.0);
  for (Complex const bad : {Complex(nan, 0.0), Complex(0.0, nan)}) {
    ShuntLine line(1, &y, &z);
    line.side2[0]->connection->write_potential(bad);
    line.side1[0]->connection->write_potential(Complex(100.0, 0.0));
    EXPECT_TRUE(std::isnan(line.forward())) << bad;
  }
  auto const c = pi_cases()[3];
  ShuntLine line(2, c.y.data(), c.z.data());
  // A NaN on the second conductor alone makes the whole change NaN.
  line.side2[1]->connection->write_potential(Complex(0.0, nan));
  line.side1[0]->connection->write_potential(Complex(100.0, 0.0));
  EXPECT_TRUE(std::isnan(line.forward()));
}

}  // namespace
