// Series-impedance line: current law, parameters, updates and sweep steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/simplified_line.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

using Matrix = Eigen::MatrixXcd;
using Vector = Eigen::VectorXcd;

ComplexNear const expect_near(1e-10);

// Writes v1 into the side-1 nodes and v2 into the side-2 nodes through each port's connection,
// conductor by conductor; a vector shorter than the conductor count leaves the remaining nodes as
// they were.
void set_side(SimplifiedLine& line, std::vector<Complex> const& v1, std::vector<Complex> const& v2) {
  for (std::size_t k = 0; k < v1.size(); ++k) line.side1[k]->connection->write_potential(v1[k]);
  for (std::size_t k = 0; k < v2.size(); ++k) line.side2[k]->connection->write_potential(v2[k]);
}

// One parameter set: n conductors, z with the n*n impedance entries in the order matrix_of reads
// them, and v1 and v2 with n potentials each for side 1 and side 2.
struct LineCase {
  std::string name;
  int n;
  std::vector<Complex> z;
  std::vector<Complex> v1;
  std::vector<Complex> v2;
};

// Four cases: one conductor, a two-conductor line whose equal side potentials must give zero
// current, a symmetric three-conductor line, and an unsymmetric four-conductor line.
std::vector<LineCase> line_cases() {
  return {
      {"OneConductor", 1, {Complex(1.0, 2.0)}, {Complex(230.0, 0.0)}, {Complex(225.0, -3.0)}},
      {"EqualPotentials",
       2,
       {Complex(0.2, 0.4), Complex(0.05, 0.1), Complex(0.05, 0.1), Complex(0.3, 0.5)},
       {Complex(230.0, 1.0), Complex(-115.0, 199.0)},
       {Complex(230.0, 1.0), Complex(-115.0, 199.0)}},
      {"ThreeCoupled",
       3,
       {Complex(0.25, 0.6), Complex(0.05, 0.2), Complex(0.04, 0.18), Complex(0.05, 0.2), Complex(0.27, 0.61),
        Complex(0.05, 0.21), Complex(0.04, 0.18), Complex(0.05, 0.21), Complex(0.24, 0.58)},
       {Complex(230.0, 0.0), Complex(-115.0, -199.2), Complex(-115.0, 199.2)},
       {Complex(227.0, -2.0), Complex(-113.5, -197.0), Complex(-114.0, 196.5)}},
      // Not symmetric: row and column order both show in the currents.
      {"FourUnsymmetric",
       4,
       {Complex(0.3, 0.7), Complex(0.1, 0.0), Complex(0.0, 0.2), Complex(0.05, 0.05), Complex(0.02, 0.1),
        Complex(0.4, 0.6), Complex(0.1, 0.1), Complex(0.0, 0.3), Complex(0.07, 0.0), Complex(0.0, 0.15),
        Complex(0.5, 0.9), Complex(0.1, 0.2), Complex(0.01, 0.04), Complex(0.03, 0.0), Complex(0.2, 0.1),
        Complex(0.6, 0.8)},
       {Complex(230.0, 0.0), Complex(-115.0, -199.2), Complex(-115.0, 199.2), Complex(0.0, 0.0)},
       {Complex(225.0, -4.0), Complex(-112.0, -195.0), Complex(-117.0, 195.0), Complex(1.5, -0.5)}},
  };
}

class LineLaw : public ::testing::TestWithParam<LineCase> {};

// I1 = Z^-1 (V1 - V2), solved independently; I2 = -I1 exactly.
TEST_P(LineLaw, PlainCurrentsSolveTheImpedanceLaw) {
  auto const& c = GetParam();
  // The constructor reads n*n entries from the pointer, so z must hold at least that many.
  SimplifiedLine line(c.n, c.z.data());
  set_side(line, c.v1, c.v2);
  line.eval_currents(false);
  // The expected currents come from a full-pivot LU solve on Z itself, not from the line's stored
  // Y, so a wrong inversion inside the line would show.
  Vector const expected = matrix_of(c.n, c.z).fullPivLu().solve(vector_of(c.v1) - vector_of(c.v2));
  for (int k = 0; k < c.n; ++k) {
    expect_near(line.side1[k]->current, expected[k]);
    // Exact equality: side 2 must carry the negation of side 1 bit for bit, not a separately
    // rounded value.
    EXPECT_EQ(line.side2[k]->current, -line.side1[k]->current);
    // The plain evaluation leaves the taped currents alone.
    EXPECT_EQ(CppAD::Value(line.side1[k]->taped_current.real()), 0.0);
  }
}

// The taped currents read Y as dynamic parameters: a new Y reaches the same
// recording.
TEST_P(LineLaw, TapedCurrentsFollowTheParameterVector) {
  auto const& c = GetParam();
  SimplifiedLine line(c.n, c.z.data());
  // A marker current of 7+7j on every port shows whether recording overwrites the plain currents;
  // the next check expects the marker to survive.
  for (auto& port : line.ports) port.current = Complex(7.0, 7.0);
  ElementRecording recording(line);
  for (auto const& port : line.ports) EXPECT_EQ(port.current, Complex(7.0, 7.0));

  // Node potentials go side 1 first, then side 2, matching the port order where ports 0..n-1 are
  // side 1 and n..2n-1 are side 2.
  std::vector<Complex> nodes = c.v1;
  nodes.insert(nodes.end(), c.v2.begin(), c.v2.end());
  Matrix const z = matrix_of(c.n, c.z);
  // A second impedance, doubled and shifted on the diagonal, so currents taken from a Y frozen
  // into the recording would miss it.
  Matrix const other_z = 2.0 * z + Matrix::Identity(c.n, c.n) * Complex(0.1, -0.05);
  for (Matrix const& impedance : {z, other_z}) {
    Matrix const y = impedance.fullPivLu().inverse();
    // Y is passed row-major as the parameter argument of the same recording; the
    // independent-variable list is empty because the line declares none.
    auto const currents = recording.evaluate(nodes, {}, row_major(y)).first;
    Vector const expected = impedance.fullPivLu().solve(vector_of(c.v1) - vector_of(c.v2));
    for (int k = 0; k < c.n; ++k) {
      expect_near(currents[k], expected[k]);
      // Side-2 currents sit n places after side 1 in the result.
      expect_near(currents[c.n + k], -expected[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineLaw, ::testing::ValuesIn(line_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(SimplifiedLineShape, PortsAndSides) {
  // Case 2 is the three-conductor symmetric case, so six ports are expected.
  auto const c = line_cases()[2];
  SimplifiedLine line(3, c.z.data());
  ASSERT_EQ(line.ports.size(), 6u);
  for (int k = 0; k < 3; ++k) {
    // side1 and side2 hold pointers into ports, not copies, so they must stay valid as long as
    // ports is not resized.
    EXPECT_EQ(line.side1[k], &line.ports[k]);
    EXPECT_EQ(line.side2[k], &line.ports[3 + k]);
  }
}

TEST(SimplifiedLineShape, NoConductorAndNegativeCountsAreRefused) {
  Complex const z(1.0, 1.0);
  try {
    // Zero conductors throws before the impedance pointer is used; the exact message is part of
    // the contract.
    SimplifiedLine line(0, &z);
    FAIL() << "no exception";
  } catch (std::invalid_argument const& error) {
    EXPECT_STREQ(error.what(), "A line needs at least one conductor.");
  }
  // Negative counts are refused with the same exception type; the message is not checked here.
  EXPECT_THROW(SimplifiedLine(-1, &z), std::invalid_argument);
}

// An all-zero impedance is not rejected at construction: inverting it leaves non-finite entries in
// Y instead of throwing.
TEST(SimplifiedLineShape, SingularImpedanceIsAcceptedWithNonFiniteAdmittance) {
  std::vector<Complex> const zeros(4, Complex(0.0, 0.0));
  SimplifiedLine line(2, zeros.data());
  Matrix const y = line.y.value();
  EXPECT_FALSE(y.allFinite());
}

// Declares 2n^2 doubles, row by row, real part first; links as many; no
// unknowns and no equations of its own.
TEST(SimplifiedLineVariables, DeclareAndLinkCountsAndOrder) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  SimplifiedLine line(2, z.data());
  Matrix const expected = matrix_of(2, z).fullPivLu().inverse();

  std::vector<double> independents;
  line.declare_independent_variables(independents);
  EXPECT_TRUE(independents.empty());
  // A leading -1 shows that declaring appends after existing entries: 1 + 2*2*2 = 9 values.
  std::vector<double> parameters = {-1.0};
  line.declare_dynamic_variables(parameters);
  ASSERT_EQ(parameters.size(), 9u);
  auto const flat = flatten_rows(expected);
  // The parameter block starts after the sentinel, hence the offset of one.
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(parameters[i + 1], flat[i], 1e-12) << i;

  // Link behind three other values.
  Eigen::VectorXd values = Eigen::VectorXd::Constant(13, 5.0);
  ADVector const taped = values.cast<ADouble>();
  // Starting at 3 puts the line's block behind three unrelated values, so the index arithmetic is
  // exercised.
  int index = 3;
  line.link_independent_variables(taped, values, index);
  // The line has no unknowns, so linking them consumes nothing.
  EXPECT_EQ(index, 3);
  line.link_dynamic_variables(taped, values, index);
  // Linking the parameters advances the index by 2n^2 = 8.
  EXPECT_EQ(index, 11);
  EXPECT_TRUE(line.y.linked());
  // Y now reads the solver's vector in place from offset 3 rather than holding a copy.
  EXPECT_EQ(line.y.pointer(), values.data() + 3);
  // Entry 5 of the block is Im Y(1, 0).
  values[3 + 5] = 42.0;
  // A write into the vector shows up in Y without any update call.
  EXPECT_EQ(line.y.value()(1, 0).imag(), 42.0);
  // Every entry of the vector was 5.0, so Y(0,0) reads 5+5j: the linked value replaces the inverse
  // computed at construction.
  EXPECT_EQ(line.y.value()(0, 0), Complex(5.0, 5.0));

  ADVector residuals = ADVector::Constant(4, ADouble(0.0));
  int equations = 0;
  // The line adds no internal equations, so the counter stays 0 and the residuals are untouched.
  line.add_internal_equations(residuals, equations);
  EXPECT_EQ(equations, 0);
  // Drops every link that points into values before that vector goes out of scope.
  line.unlink_variables(values.data(), values.data() + values.size());
}

// In a network: node variables only, then the line's parameters after those
// of the elements before it.
TEST(SimplifiedLineVariables, NetworkCounts) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  std::vector<Complex> const start = {Complex(1.0, 0.0), Complex(2.0, 0.0)};
  Bus up(2, start.data());
  Bus down(2);
  SimplifiedLine line(2, z.data());
  line.connect_side(up, {{0, 0}, {1, 1}}, true);
  line.connect_side(down, {{0, 0}, {1, 1}}, false);
  // Element order decides variable order: up's nodes, then down's; the line only adds parameters.
  ElectricalNetwork network({&up, &line, &down});
  auto const [x, p] = network.declare_variables();
  // The up bus starts at 1 and 2 volts, the down bus at zero, giving four complex potentials as
  // eight doubles.
  EXPECT_EQ(x, (std::vector<double>{1.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(p.size(), 8u);
}

TEST(SimplifiedLineUpdate, UnlinkedUpdateChangesOnlyTheStoredValue) {
  auto const c = line_cases()[2];
  SimplifiedLine line(3, c.z.data());
  Matrix const before = line.y.value();
  // Updating with the same impedance must leave Y bit for bit unchanged.
  line.update_line_parameters(c.z.data());
  EXPECT_EQ(line.y.value(), before);

  std::vector<Complex> doubled;
  for (Complex const& v : c.z) doubled.push_back(2.0 * v);
  // Doubling every impedance entry halves Y; without a link only the stored value changes.
  line.update_line_parameters(doubled.data());
  EXPECT_FALSE(line.y.linked());
  Matrix const expected = matrix_of(3, doubled).fullPivLu().inverse();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) expect_near(line.y.value()(i, j), expected(i, j));
  }
}

TEST(SimplifiedLineUpdate, LinkedUpdateWritesExactlyItsBlock) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  std::vector<Complex> const z2 = {Complex(3.0, 1.0), Complex(0.0, 0.5), Complex(0.25, 0.0), Complex(1.0, 4.0)};
  SimplifiedLine line(2, z.data());
  // Every slot starts at -7 so any write outside the line's block would show.
  Eigen::VectorXd values = Eigen::VectorXd::Constant(12, -7.0);
  ADVector const taped = values.cast<ADouble>();
  int index = 2;
  line.link_dynamic_variables(taped, values, index);
  line.update_line_parameters(z2.data());
  auto const flat = flatten_rows(matrix_of(2, z2).fullPivLu().inverse());
  for (int i = 0; i < 12; ++i) {
    // The line's block covers offsets 2 to 9; slots 0, 1, 10 and 11 must keep -7.
    if (i < 2 || i >= 10) {
      EXPECT_EQ(values[i], -7.0) << i;
    } else {
      EXPECT_NEAR(values[i], flat[static_cast<std::size_t>(i - 2)], 1e-12) << i;
    }
  }
  // A linked update also refreshes the stored copy, so value and stored agree.
  EXPECT_EQ(line.y.stored(), line.y.value());
  line.unlink_variables(values.data(), values.data() + values.size());
}

// A solver that goes drops its link and leaves its last value behind.
TEST(SimplifiedLineUpdate, DestroyedSolverLeavesTheValue) {
  std::vector<Complex> const z = {Complex(1.0, 2.0)};
  Complex const start(1.0, 0.0);
  Bus up(1, &start);
  Bus down(1, &start);
  SimplifiedLine line(1, z.data());
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  ElectricalNetwork network({&up, &line, &down});
  // Building the solver links the line's parameters into its vector.
  auto solver = std::make_unique<BackwardForward>(&network);
  ASSERT_TRUE(line.y.linked());
  // The line is the only element with parameters here, so slots 0 and 1 are Re and Im of Y(0,0).
  solver->parameters[0] = 0.5;
  solver->parameters[1] = -0.25;
  // Destroying the solver unlinks the line and keeps the last linked value as the stored one.
  solver.reset();
  EXPECT_FALSE(line.y.linked());
  EXPECT_EQ(line.y.value()(0, 0), Complex(0.5, -0.25));
  // Updates now reach only the stored value.
  line.update_line_parameters(z.data());
  expect_near(line.y.value()(0, 0), 1.0 / z[0]);
}

// Side 2 takes what its nodes draw; side 1 returns it.
TEST(SimplifiedLineSweep, BackwardBalancesDownstreamNodes) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  SimplifiedLine line(2, z.data());
  Bus load(2);
  // Only side-2 conductor 0 shares a node with the load bus; conductor 1 keeps a node of its own.
  line.connect_side(load, {{0, 0}}, false);
  std::vector<Complex> const drawn = {Complex(3.0, -1.0), Complex(0.5, 0.5)};
  load.ports[0].current = drawn[0];
  load.ports[1].current = drawn[1];  // not on the line's nodes
  // A stale current on the unconnected conductor must be replaced by backward, not kept.
  line.side2[1]->current = Complex(9.0, 9.0);
  // Backward sets each side-2 current to the negation of what the other ports on its node carry,
  // then sets side 1 to the opposite.
  line.backward();
  EXPECT_EQ(line.side2[0]->current, -drawn[0]);
  // A node with no other port draws nothing.
  EXPECT_EQ(line.side2[1]->current, Complex(0.0, 0.0));
  EXPECT_EQ(line.side1[0]->current, drawn[0]);
  EXPECT_EQ(line.side1[1]->current, Complex(0.0, 0.0));
}

TEST(SimplifiedLineSweep, SharedDownstreamNodeSeesTheEarlierPort) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  SimplifiedLine line(2, z.data());
  Bus load(1);
  // Both side-2 conductors land on the same load node, so each sees the other's current.
  line.connect_side(load, {{0, 0}, {1, 0}}, false);
  Complex const c(2.0, 1.0);
  Complex const q(-0.5, 4.0);
  load.ports[0].current = c;
  // q is a stale side-2 current left on conductor 1.
  line.side2[1]->current = q;
  line.backward();
  // Port 0 sees c and the old q; port 1 then sees c and port 0's new value.
  EXPECT_EQ(line.side2[0]->current, -(c + q));
  expect_near(line.side2[1]->current, q);
  EXPECT_EQ(line.side1[0]->current, c + q);
}

// V2 = V1 - Z I1; the change is the largest complex modulus.
TEST(SimplifiedLineSweep, ForwardWritesDownstreamPotentials) {
  auto const c = line_cases()[2];
  SimplifiedLine line(3, c.z.data());
  std::vector<Complex> const i1 = {Complex(10.0, -3.0), Complex(-4.0, -8.0), Complex(-6.0, 9.0)};
  for (int k = 0; k < 3; ++k) line.side1[k]->current = i1[k];
  // Target V2 = V1 - Z I1 with Z from the three-conductor case.
  Vector const target = vector_of(c.v1) - matrix_of(3, c.z) * vector_of(i1);
  // Old potentials off the target by 3 + 4j, 1 and 2j.
  std::vector<Complex> const offsets = {Complex(3.0, 4.0), Complex(1.0, 0.0), Complex(0.0, 2.0)};
  std::vector<Complex> old;
  for (int k = 0; k < 3; ++k) old.push_back(target[k] - offsets[k]);
  set_side(line, c.v1, old);
  double const change = line.forward();
  EXPECT_NEAR(change, 5.0, 1e-9);
  for (int k = 0; k < 3; ++k) expect_near(line.get_port_potential(3 + k), target[k]);
  // A second pass from the potentials just written finds nothing left to move.
  EXPECT_NEAR(line.forward(), 0.0, 1e-9);
}

TEST(SimplifiedLineSweep, BackwardThenForwardFeedsALoad) {
  Complex const z(0.5, 1.0);
  SimplifiedLine line(1, &z);
  Bus source(1);
  Bus load(1);
  line.connect_side(source, {{0, 0}}, true);
  line.connect_side(load, {{0, 0}}, false);
  source.ports[0].connection->write_potential(Complex(230.0, 0.0));
  Complex const drawn(4.0, -2.0);
  load.ports[0].current = drawn;
  line.backward();
  // With z = 0.5+1j and 4-2j drawn, z times drawn is 4+3j, so the load node ends at 226-3j.
  line.forward();
  EXPECT_EQ(line.side2[0]->current, -drawn);
  expect_near(load.get_port_potential(0), Complex(230.0, 0.0) - z * drawn);
}

// A referenced downstream node keeps reading 0, so the line reports the
// whole new potential as its change on every pass.
TEST(SimplifiedLineSweep, ReferencedDownstreamNodeReportsTheNewPotential) {
  Complex const z(0.5, 1.0);
  SimplifiedLine line(1, &z);
  PotentialRef ref;
  line.connect_side(ref, {{0, 0}}, false);
  // With no current, the new downstream potential is 3+4j, modulus 5, while the reference node
  // keeps reading 0.
  line.side1[0]->connection->write_potential(Complex(3.0, 4.0));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_NEAR(line.forward(), 5.0, 1e-12);
    EXPECT_EQ(line.get_port_potential(1), Complex(0.0, 0.0));
  }
}

// A NaN change on any conductor makes the whole change NaN.
TEST(SimplifiedLineSweep, NonFiniteChangeIsReported) {
  std::vector<Complex> const z = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.0, 0.25), Complex(2.0, 1.0)};
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Both positions are tried because taking a maximum can drop a NaN depending on which operand
  // comes first.
  for (int conductor : {0, 1}) {
    SimplifiedLine line(2, z.data());
    line.side1[conductor]->connection->write_potential(Complex(1.0, nan));
    // The other conductor would move a lot.
    line.side1[1 - conductor]->connection->write_potential(Complex(100.0, 0.0));
    EXPECT_TRUE(std::isnan(line.forward())) << conductor;
  }
}

TEST(SimplifiedLineSweep, ForwardWritesIntoALinkedSolver) {
  Complex const z(0.5, 1.0);
  Complex const start(230.0, 0.0);
  Bus up(1, &start);
  Bus down(1);
  SimplifiedLine line(1, &z);
  line.connect_side(up, {{0, 0}}, true);
  line.connect_side(down, {{0, 0}}, false);
  ElectricalNetwork network({&up, &line, &down});
  // The solver links node potentials to its variables, so forward must write through to them.
  BackwardForward solver(&network);
  line.side1[0]->current = Complex(2.0, 0.0);
  line.forward();
  std::vector<double> x(4);
  // Up's node is doubles 0 and 1, down's node 2 and 3; the expected value is 230 - (0.5+1j)*2 =
  // 229-2j.
  solver.get_variables(x.data());
  Complex const expected = start - z * Complex(2.0, 0.0);
  EXPECT_NEAR(x[2], expected.real(), 1e-12);
  EXPECT_NEAR(x[3], expected.imag(), 1e-12);
}

}  // namespace

namespace {

// The forward step inverts Y only when it changes; every way of changing it
// must reach the next step: an update before linking, an update through the
// link, a write straight into the solver's parameter vector, the unlinking
// when the solver goes.
TEST(SimplifiedLineSweep, ForwardFollowsEveryChangeOfTheAdmittance) {
  std::vector<Complex> const z1 = {Complex(1.0, 2.0), Complex(0.5, 0.0), Complex(0.5, 0.0), Complex(2.0, 1.0)};
  std::vector<Complex> const z2 = {Complex(3.0, 1.0), Complex(0.25, 0.5), Complex(0.25, 0.5), Complex(1.0, 4.0)};
  std::vector<Complex> const z3 = {Complex(0.5, 0.5), Complex(0.0, 0.1), Complex(0.0, 0.1), Complex(0.75, 0.0)};
  std::vector<Complex> const v1 = {Complex(230.0, 0.0), Complex(-115.0, -199.0)};
  std::vector<Complex> const i1 = {Complex(10.0, -3.0), Complex(-4.0, 8.0)};
  Bus up(2, v1.data());
  Bus down(2);
  SimplifiedLine line(2, z1.data());
  line.connect_side(up, same_ports(2), true);
  line.connect_side(down, same_ports(2), false);
  // Sets the same side-1 currents each time, runs one forward step and checks the down bus against
  // V1 - Z I1 for the Z expected at that point.
  auto const expect_forward_with = [&](std::vector<Complex> const& z, char const* when) {
    SCOPED_TRACE(when);
    for (int k = 0; k < 2; ++k) line.side1[k]->current = i1[k];
    line.forward();
    Vector const target = vector_of(v1) - matrix_of(2, z) * vector_of(i1);
    for (int k = 0; k < 2; ++k) expect_near(down.get_port_potential(k), target[k]);
  };

  expect_forward_with(z1, "as built");
  // A second step with nothing changed must reuse the same inverse and give the same result.
  expect_forward_with(z1, "again");
  line.update_line_parameters(z2.data());
  expect_forward_with(z2, "updated before linking");

  // The network and solver are built after the update, so linking must start from the updated Y.
  ElectricalNetwork network({&up, &line, &down});
  auto solver = std::make_unique<BackwardForward>(&network);
  expect_forward_with(z2, "linked");
  line.update_line_parameters(z3.data());
  expect_forward_with(z3, "updated through the link");
  std::vector<double> const y1 = flatten_rows(matrix_of(2, z1).inverse());
  // Writing the inverse of z1 straight into the solver's vector bypasses update_line_parameters;
  // forward must still notice the new Y.
  std::copy(y1.begin(), y1.end(), solver->parameters.data());
  expect_forward_with(z1, "written into the solver's parameters");
  // Changing only Y(0,0) to 0.25; the expected Z is the inverse of the whole Y read back from the
  // solver's eight doubles.
  solver->parameters[0] = 1.0 / 4.0;
  solver->parameters[1] = 0.0;
  std::vector<double> flat(solver->parameters.data(), solver->parameters.data() + 8);
  Matrix y(2, 2);
  y << Complex(flat[0], flat[1]), Complex(flat[2], flat[3]), Complex(flat[4], flat[5]), Complex(flat[6], flat[7]);
  Matrix const z_of_y = y.inverse();
  std::vector<Complex> const z4 = row_major(z_of_y);
  expect_forward_with(z4, "one entry written into the solver's parameters");
  // After the solver goes, the kept values must still drive forward.
  solver.reset();
  expect_forward_with(z4, "solver gone, last values kept");
  // A new solver links from the stored values, so the expected Z stays z4.
  BackwardForward next(&network);
  expect_forward_with(z4, "linked to a new solver");
}

// The change is the modulus even where its square would overflow.
TEST(SimplifiedLineSweep, ChangeOfHugePotentialsStaysFinite) {
  Complex const z(1.0, 0.0);
  SimplifiedLine line(1, &z);
  // The modulus is 5e200, but its square, 2.5e401, exceeds the largest double, so the change must
  // not be formed from the squared modulus.
  line.side1[0]->connection->write_potential(Complex(3e200, 4e200));
  EXPECT_DOUBLE_EQ(line.forward(), 5e200);
}

}  // namespace
