// Single-phase transformer: currents, sweep steps, test computations,
// parameters, and load flows through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/single_transformer.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

constexpr double kTolerance = 1e-9;

ComplexNear const expect_near(1e-9);

// The two doubles of the solver's vector behind a linked node.
Complex solver_value(Connection const& node) {
  double const* p = node.potential.pointer();
  return Complex(p[0], p[1]);
}

// ---------------------------------------------------------------------------
// Port currents

TEST(SingleTransformer, PortsFormAnHvAndAnLvSide) {
  SingleTransformer t(Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(1.0, 0.0));
  ASSERT_EQ(t.ports.size(), 4u);
  ASSERT_EQ(t.side1.size(), 2u);
  ASSERT_EQ(t.side2.size(), 2u);
  EXPECT_EQ(t.side1[0], &t.ports[0]);
  EXPECT_EQ(t.side1[1], &t.ports[1]);
  EXPECT_EQ(t.side2[0], &t.ports[2]);
  EXPECT_EQ(t.side2[1], &t.ports[3]);
}

TEST(SingleTransformer, WorkedExample) {
  // 2:1 ratio, 2 ohm on the LV side, 0.01 S magnetising: HV winding at 100 V,
  // LV winding at 40 V. The ideal LV voltage is 50 V, so 10 V drop across
  // 2 ohm: 5 A flows out of LV end a (-5 A enters it). The HV side takes the
  // magnetising 1 A plus the reflected 5 A / 2.
  SingleTransformer t(Complex(2.0, 0.0), Complex(0.01, 0.0), Complex(0.5, 0.0));
  set_potentials(t, {Complex(130.0, 0.0), Complex(30.0, 0.0), Complex(45.0, 0.0), Complex(5.0, 0.0)});
  t.eval_currents(false);
  expect_near(t.ports[0].current, Complex(3.5, 0.0));
  expect_near(t.ports[1].current, Complex(-3.5, 0.0));
  expect_near(t.ports[2].current, Complex(-5.0, 0.0));
  expect_near(t.ports[3].current, Complex(5.0, 0.0));
}

struct EvalCase {
  Complex z2, ym, k;
  std::vector<Complex> potentials;
};

class SingleTransformerCurrents : public ::testing::TestWithParam<EvalCase> {};

// Physical laws rather than the evaluation's formulas: the LV winding sees k
// times the HV voltage plus the drop across z2; each winding's ends carry
// opposite currents; and the complex power taken by the transformer is what
// z2 and ym absorb.
TEST_P(SingleTransformerCurrents, ObeyTheWindingLaws) {
  EvalCase const& c = GetParam();
  SingleTransformer t(c.z2, c.ym, c.k);
  set_potentials(t, c.potentials);
  t.eval_currents(false);
  Complex const u1 = c.potentials[0] - c.potentials[1];
  Complex const u2 = c.potentials[2] - c.potentials[3];
  Complex const i1 = t.ports[0].current;
  Complex const i2 = t.ports[2].current;
  expect_near(u2, c.k * u1 + c.z2 * i2);
  expect_near(t.ports[1].current, -i1);
  expect_near(t.ports[3].current, -i2);
  Complex absorbed(0.0, 0.0);
  for (int p = 0; p < 4; ++p) absorbed += c.potentials[p] * std::conj(t.ports[p].current);
  expect_near(absorbed, c.z2 * std::norm(i2) + std::conj(c.ym) * std::norm(u1), 1e-9);
}

TEST_P(SingleTransformerCurrents, NoLoadLeavesOnlyTheMagnetisingCurrent) {
  EvalCase c = GetParam();
  Complex const u1 = c.potentials[0] - c.potentials[1];
  c.potentials[2] = c.potentials[3] + c.k * u1;
  SingleTransformer t(c.z2, c.ym, c.k);
  set_potentials(t, c.potentials);
  t.eval_currents(false);
  expect_near(t.ports[2].current, Complex(0.0, 0.0));
  expect_near(t.ports[3].current, Complex(0.0, 0.0));
  expect_near(t.ports[0].current, c.ym * u1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleTransformerCurrents,
    ::testing::Values(EvalCase{Complex(0.1, 0.3),
                               Complex(1e-4, -2e-4),
                               Complex(0.05, 0.0),
                               {Complex(20000.0, 0.0), Complex(0.0, 0.0), Complex(990.0, -20.0), Complex(0.0, 0.0)}},
                      EvalCase{Complex(0.02, 0.05),
                               Complex(0.0, 0.0),
                               std::polar(0.1, M_PI / 6.0),
                               {Complex(230.0, 10.0), Complex(-3.0, 4.0), Complex(21.0, 8.0), Complex(1.0, -1.0)}},
                      EvalCase{Complex(1.0, -0.5),
                               Complex(0.02, 0.01),
                               Complex(-2.0, 0.0),
                               {Complex(100.0, 0.0), Complex(50.0, 50.0), Complex(-90.0, 95.0), Complex(5.0, 5.0)}}));

// The taped instance records the same laws: linked to constant taped copies,
// its taped currents hold the values worked out by hand.
TEST(SingleTransformer, TapedCurrentsMatchTheWorkedExample) {
  Complex const start[2] = {Complex(0.0, 0.0), Complex(0.0, 0.0)};
  Bus hv(2, start);
  Bus lv(2, start);
  SingleTransformer t(Complex(2.0, 0.0), Complex(0.01, 0.0), Complex(0.5, 0.0));
  t.connect_side(hv, {{0, 0}, {1, 1}}, true);
  t.connect_side(lv, {{0, 0}, {1, 1}}, false);
  set_potentials(t, {Complex(130.0, 0.0), Complex(30.0, 0.0), Complex(45.0, 0.0), Complex(5.0, 0.0)});
  ElectricalNetwork network({&hv, &t, &lv});
  BackwardForward solver(&network);  // links every value as a constant of the taped type
  t.eval_currents(true);
  std::vector<Complex> const expected = {Complex(3.5, 0.0), Complex(-3.5, 0.0), Complex(-5.0, 0.0), Complex(5.0, 0.0)};
  for (int p = 0; p < 4; ++p) {
    ADComplex const& taped = t.ports[p].taped_current;
    expect_near(Complex(CppAD::Value(taped.real()), CppAD::Value(taped.imag())), expected[p]);
  }
}

// ---------------------------------------------------------------------------
// Sweep steps

TEST(SingleTransformer, BackwardTakesTheLvCurrentFromTheLvNetwork) {
  Complex const ym(0.01, -0.02);
  Complex const k(0.5, 0.1);
  SingleTransformer t(Complex(1.0, 1.0), ym, k);
  Bus downstream(1);
  t.connect_side(downstream, {{0, 0}}, false);
  downstream.ports[0].current = Complex(3.0, -2.0);  // drawn by the LV network
  set_potentials(t, {Complex(100.0, 10.0), Complex(-5.0, 0.0), Complex(1.0, 0.0), Complex(0.0, 0.0)});
  t.backward();
  Complex const i2(-3.0, 2.0);
  expect_near(t.ports[2].current, i2);
  expect_near(t.ports[3].current, -i2);
  // Ampere-turn balance plus magnetising current, from the HV voltage.
  Complex const i1 = ym * Complex(105.0, 10.0) - std::conj(k) * i2;
  expect_near(t.ports[0].current, i1);
  expect_near(t.ports[1].current, -i1);
}

TEST(SingleTransformer, BackwardWithNothingElseAtLvEndADrawsNothing) {
  SingleTransformer t(Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(2.0, 0.0));
  t.ports[2].current = Complex(7.0, 7.0);
  set_potentials(t, {Complex(100.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)});
  t.backward();
  EXPECT_EQ(t.ports[2].current, Complex(0.0, 0.0));
  EXPECT_EQ(t.ports[3].current, Complex(0.0, 0.0));
  EXPECT_EQ(t.ports[0].current, Complex(0.0, 0.0));
}

struct ForwardCase {
  std::string name;
  Complex u1;     // HV winding voltage
  Complex old;    // LV end a before the step
  double change;  // reported
};

void PrintTo(ForwardCase const& c, std::ostream* os) { *os << c.name; }

class SingleTransformerForward : public ::testing::TestWithParam<ForwardCase> {};

// k = 1 and no LV current: LV end a moves to V_LVb + U1; the step reports the
// larger of the absolute changes of the real and imaginary parts.
TEST_P(SingleTransformerForward, ReportsTheLargerPartOfTheChange) {
  ForwardCase const& c = GetParam();
  Complex const lv_b(2.0, -1.0);
  SingleTransformer t(Complex(0.3, 0.4), Complex(0.0, 0.0), Complex(1.0, 0.0));
  set_potentials(t, {c.u1 + Complex(10.0, 0.0), Complex(10.0, 0.0), lv_b + c.old, lv_b});
  EXPECT_EQ(t.forward(), c.change);
  expect_near(t.get_port_potential(2), lv_b + c.u1);
  EXPECT_EQ(t.get_port_potential(3), lv_b);
}

INSTANTIATE_TEST_SUITE_P(Changes, SingleTransformerForward,
                         ::testing::Values(ForwardCase{"ImaginaryLarger", Complex(3.0, 4.0), Complex(0.0, 0.0), 4.0},
                                           ForwardCase{"RealLarger", Complex(-4.0, 3.0), Complex(0.0, 0.0), 4.0},
                                           ForwardCase{"Tie", Complex(5.0, -5.0), Complex(0.0, 0.0), 5.0},
                                           ForwardCase{"FromOld", Complex(10.0, 1.0), Complex(9.0, 3.0), 2.0},
                                           ForwardCase{"NoChange", Complex(1.0, 1.0), Complex(1.0, 1.0), 0.0}),
                         [](auto const& info) { return info.param.name; });

TEST(SingleTransformer, ForwardAddsTheDropOfTheLvCurrent) {
  Complex const z2(0.5, 0.2);
  Complex const k(0.1, -0.05);
  SingleTransformer t(z2, Complex(0.0, 0.0), k);
  set_potentials(t, {Complex(230.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(1.0, 0.0)});
  t.ports[2].current = Complex(-10.0, 4.0);
  t.forward();
  expect_near(t.get_port_potential(2), k * 230.0 + z2 * Complex(-10.0, 4.0) + 1.0);
}

// A NaN in either part must reach the sweep even when the other part is finite.
TEST(SingleTransformer, ForwardReportsNaNChanges) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  for (Complex const current : {Complex(0.0, nan), Complex(nan, 0.0)}) {
    SingleTransformer t(Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(1.0, 0.0));
    set_potentials(t, {Complex(100.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)});
    t.ports[2].current = current;
    EXPECT_TRUE(std::isnan(t.forward())) << current;
  }
}

// ---------------------------------------------------------------------------
// Test computations

struct OpenCircuitCase {
  std::string name;
  Complex k;
  Complex ym;
};

void PrintTo(OpenCircuitCase const& c, std::ostream* os) { *os << c.name; }

class SingleTransformerOpenCircuit : public ::testing::TestWithParam<OpenCircuitCase> {};

// |k| = ulv / uhv: the LV test voltage, turned by the angle of k, is exactly
// the no-load voltage, so only the magnetising current flows.
TEST_P(SingleTransformerOpenCircuit, MeasuresTheMagnetisingBranch) {
  OpenCircuitCase const& c = GetParam();
  double const uhv = 20000.0;
  double const ulv = uhv * std::abs(c.k);
  double const sn = 160e3;
  SingleTransformer t(Complex(0.01, 0.03), c.ym, c.k);
  auto const [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
  EXPECT_NEAR(p0, c.ym.real() * uhv * uhv, 1e-9 * std::max(1.0, std::abs(c.ym) * uhv * uhv));
  EXPECT_NEAR(i0, std::abs(c.ym) * uhv * uhv / sn, 1e-12);
  expect_near(t.get_port_potential(0), Complex(uhv, 0.0));
  EXPECT_EQ(t.get_port_potential(1), Complex(0.0, 0.0));
  expect_near(t.get_port_potential(2), std::polar(ulv, std::arg(c.k)));
  EXPECT_EQ(t.get_port_potential(3), Complex(0.0, 0.0));
  expect_near(t.ports[2].current, Complex(0.0, 0.0), 1e-9);
  expect_near(t.ports[0].current, c.ym * uhv, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Ratios, SingleTransformerOpenCircuit,
                         ::testing::Values(OpenCircuitCase{"Real", Complex(0.02, 0.0), Complex(2e-7, -1.5e-6)},
                                           OpenCircuitCase{"Turned", std::polar(0.02, M_PI / 6.0),
                                                           Complex(2e-7, -1.5e-6)},
                                           OpenCircuitCase{"Negative", Complex(-0.02, 0.0), Complex(1e-7, -1e-6)},
                                           OpenCircuitCase{"Imaginary", Complex(0.0, 0.02), Complex(1e-7, 0.0)},
                                           OpenCircuitCase{"NoMagnetising", Complex(0.02, 0.0), Complex(0.0, 0.0)}),
                         [](auto const& info) { return info.param.name; });

TEST(SingleTransformer, OpenCircuitOfANegativeRatioTurnsTheLvSideByHalfATurn) {
  SingleTransformer t(Complex(0.01, 0.0), Complex(0.0, 0.0), Complex(-0.5, 0.0));
  t.compute_open_circuit_parameters(400.0, 200.0, 1000.0);
  expect_near(t.get_port_potential(2), Complex(-200.0, 0.0));
}

struct ShortCircuitCase {
  std::string name;
  Complex z2, ym, k;
};

void PrintTo(ShortCircuitCase const& c, std::ostream* os) { *os << c.name; }

class SingleTransformerShortCircuit : public ::testing::TestWithParam<ShortCircuitCase> {};

// vsc = |z2| sn / ulv^2; the HV winding at uhv vsc with the LV winding shorted
// drives I2 = -k U1 / z2, reflected as |k|^2 U1 / z2: the losses are
// |k|^2 U1^2 Re(z2) / |z2|^2 in z2 plus Re(ym) U1^2 in ym.
TEST_P(SingleTransformerShortCircuit, MeasuresTheSeriesImpedance) {
  ShortCircuitCase const& c = GetParam();
  double const uhv = 20000.0;
  double const ulv = 400.0;
  double const sn = 250e3;
  SingleTransformer t(c.z2, c.ym, c.k);
  auto const [psc, vsc] = t.compute_short_circuit_parameters(uhv, ulv, sn);
  double const expected_vsc = std::abs(c.z2) * sn / (ulv * ulv);
  EXPECT_NEAR(vsc, expected_vsc, 1e-14 * expected_vsc);
  double const u1 = uhv * expected_vsc;
  double const expected_psc = std::norm(c.k) * u1 * u1 * c.z2.real() / std::norm(c.z2) + c.ym.real() * u1 * u1;
  EXPECT_NEAR(psc, expected_psc, 1e-9 * expected_psc);
  expect_near(t.get_port_potential(0), Complex(u1, 0.0));
  for (int p = 1; p < 4; ++p) EXPECT_EQ(t.get_port_potential(p), Complex(0.0, 0.0));
}

INSTANTIATE_TEST_SUITE_P(
    Impedances, SingleTransformerShortCircuit,
    ::testing::Values(
        ShortCircuitCase{"Resistive", Complex(0.0256, 0.0), Complex(0.0, 0.0), Complex(0.02, 0.0)},
        ShortCircuitCase{"Inductive", Complex(0.01, 0.025), Complex(0.0, 0.0), Complex(0.02, 0.0)},
        ShortCircuitCase{"TurnedRatio", Complex(0.01, 0.025), Complex(0.0, 0.0), std::polar(0.02, -M_PI / 3.0)},
        ShortCircuitCase{"WithMagnetising", Complex(0.01, 0.025), Complex(3e-7, -2e-6), Complex(0.02, 0.0)}),
    [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Parameters

TEST(SingleTransformer, DeclaresItsSixParametersInOrder) {
  SingleTransformer t(Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0));
  std::vector<double> values = {-1.0};
  t.declare_dynamic_variables(values);
  EXPECT_EQ(values, (std::vector<double>{-1.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  std::vector<double> unknowns;
  t.declare_independent_variables(unknowns);
  EXPECT_TRUE(unknowns.empty());
}

TEST(SingleTransformer, LinksUpdatesAndUnlinksItsParameters) {
  SingleTransformer t(Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0));
  Eigen::VectorXd values = Eigen::VectorXd::Zero(9);
  for (int i = 0; i < 6; ++i) values[i + 2] = 10.0 + i;
  ADVector const taped = values.cast<ADouble>();
  int index = 2;
  t.link_dynamic_variables(taped, values, index);
  EXPECT_EQ(index, 8);
  EXPECT_EQ(t.z2.value(), Complex(10.0, 11.0));
  EXPECT_EQ(t.ym.value(), Complex(12.0, 13.0));
  EXPECT_EQ(t.k.value(), Complex(14.0, 15.0));

  t.update_transformer_parameters(Complex(-1.0, -2.0), Complex(-3.0, -4.0), Complex(-5.0, -6.0));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i + 2], -(i + 1.0));
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[8], 0.0);
  EXPECT_EQ(t.k.stored(), Complex(-5.0, -6.0));

  values[6] = 7.0;  // the solver moves Re k
  t.unlink_variables(values.data(), values.data() + values.size());
  EXPECT_FALSE(t.z2.linked());
  EXPECT_FALSE(t.ym.linked());
  EXPECT_FALSE(t.k.linked());
  EXPECT_EQ(t.k.value(), Complex(7.0, -6.0));
  t.update_transformer_parameters(Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(2.0, 0.0));
  EXPECT_EQ(values[6], 7.0);
  EXPECT_EQ(t.k.value(), Complex(2.0, 0.0));
}

TEST(SingleTransformer, UnlinkLeavesLinksIntoOtherStorage) {
  SingleTransformer t(Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0));
  Eigen::VectorXd values = Eigen::VectorXd::Zero(6);
  ADVector const taped = values.cast<ADouble>();
  int index = 0;
  t.link_dynamic_variables(taped, values, index);
  Eigen::VectorXd other(3);
  t.unlink_variables(other.data(), other.data() + other.size());
  EXPECT_TRUE(t.z2.linked());
  EXPECT_TRUE(t.k.linked());
}

// ---------------------------------------------------------------------------
// Load flows: source -> HV bus -> transformer -> LV bus -> load, with the HV
// end b and the LV end b held at zero.

template <class LoadType>
struct Feeder {
  Complex u;
  Complex z2, ym, k;
  Complex parameter;
  std::vector<Complex> hv_start, lv_start;
  VoltageSource source;
  Bus hv;
  SingleTransformer transformer;
  Bus lv;
  LoadType load;
  PotentialRef hv_ref;
  PotentialRef lv_ref;
  std::unique_ptr<ElectricalNetwork> network;

  Feeder(Complex u_, Complex z2_, Complex ym_, Complex k_, Complex parameter_)
      : u(u_),
        z2(z2_),
        ym(ym_),
        k(k_),
        parameter(parameter_),
        hv_start{u_, Complex(0.0, 0.0)},
        lv_start{k_ * u_, Complex(0.0, 0.0)},
        source(2, &u),
        hv(2, hv_start.data()),
        transformer(z2_, ym_, k_),
        lv(2, lv_start.data()),
        load(2, &parameter) {
    hv.connect(source, {{0, 0}, {1, 1}});
    transformer.connect_side(hv, {{0, 0}, {1, 1}}, true);
    transformer.connect_side(lv, {{0, 0}, {1, 1}}, false);
    lv.connect(load, {{0, 0}, {1, 1}});
    hv.connect(hv_ref, {{1, 0}});
    lv.connect(lv_ref, {{1, 0}});
    network = std::make_unique<ElectricalNetwork>(
        std::vector<Element*>{&source, &hv, &transformer, &lv, &load, &hv_ref, &lv_ref});
  }

  // Checks the solution given the LV voltage found independently: the load
  // law there, the winding currents, and the power the source delivers as
  // the load's plus what z2 and ym absorb.
  void check(Complex const& v2, Complex const& load_current) const {
    expect_near(lv.get_port_potential(0), v2, 1e-8);
    EXPECT_EQ(lv.get_port_potential(1), Complex(0.0, 0.0));
    expect_near(hv.get_port_potential(0), u, 1e-8);
    expect_near(load.ports[0].current, load_current, 1e-8);
    Complex const i2 = -load_current;
    expect_near(transformer.ports[2].current, i2, 1e-8);
    expect_near(transformer.ports[3].current, -i2, 1e-8);
    Complex const delivered = -u * std::conj(source.ports[0].current);
    Complex const expected = v2 * std::conj(load_current) + z2 * std::norm(i2) + std::conj(ym) * std::norm(u);
    expect_near(delivered, expected, 1e-8);
    expect_near(transformer.ports[0].current, -source.ports[0].current, 1e-8);
  }
};

class SingleTransformerLoadFlow : public ::testing::TestWithParam<SolverKind> {};

TEST_P(SingleTransformerLoadFlow, AdmittanceLoadInClosedForm) {
  Complex const y(0.8, -0.3);
  Feeder<AdmittanceLoad> feeder(Complex(20000.0, 0.0), Complex(0.012, 0.035), Complex(2e-7, -1.5e-6),
                                Complex(0.0115, 0.0), y);
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  // V2 = k U - z2 Y V2.
  Complex const v2 = feeder.k * feeder.u / (1.0 + feeder.z2 * y);
  feeder.check(v2, y * v2);
}

// The LV voltage of a constant-power load solves V2 = k U - z2 conj(S / V2),
// found here by fixed-point iteration.
Complex power_load_voltage(Complex const& kU, Complex const& z2, Complex const& s) {
  Complex v = kU;
  for (int i = 0; i < 200; ++i) v = kU - z2 * std::conj(s / v);
  return v;
}

TEST_P(SingleTransformerLoadFlow, PowerLoadWithATurnedRatio) {
  Complex const s(30000.0, 12000.0);
  Feeder<PowerLoad> feeder(Complex(20000.0, 0.0), Complex(0.012, 0.035), Complex(2e-7, -1.5e-6),
                           std::polar(0.0115, -M_PI / 6.0), s);
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  Complex const v2 = power_load_voltage(feeder.k * feeder.u, feeder.z2, s);
  feeder.check(v2, std::conj(s / v2));
}

TEST_P(SingleTransformerLoadFlow, UpdatedParametersReachTheNextSolve) {
  Complex const s(30000.0, 12000.0);
  Feeder<PowerLoad> feeder(Complex(20000.0, 0.0), Complex(0.012, 0.035), Complex(2e-7, -1.5e-6), Complex(0.0115, 0.0),
                           s);
  auto solver = GetParam().make(feeder.network.get());
  solver->solve_load_flow(50, kTolerance);

  feeder.z2 = Complex(0.02, 0.05);
  feeder.ym = Complex(0.0, -3e-6);
  feeder.k = std::polar(0.012, M_PI / 6.0);
  feeder.transformer.update_transformer_parameters(feeder.z2, feeder.ym, feeder.k);
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  Complex const v2 = power_load_voltage(feeder.k * feeder.u, feeder.z2, s);
  feeder.check(v2, std::conj(s / v2));
}

INSTANTIATE_TEST_SUITE_P(AllSolvers, SingleTransformerLoadFlow, ::testing::ValuesIn(all_solvers()),
                         [](auto const& info) { return info.param.name; });

TEST(SingleTransformerSolver, UpdateWritesThroughToTheSolverParameters) {
  Feeder<AdmittanceLoad> feeder(Complex(230.0, 0.0), Complex(0.1, 0.2), Complex(0.0, 0.0), Complex(0.5, 0.0),
                                Complex(0.1, 0.0));
  Newton solver(feeder.network.get(), false);
  // Parameters: the source voltage (2 doubles), then z2, ym and k.
  ASSERT_EQ(solver.parameters.size(), 2 + 6 + 2);
  feeder.transformer.update_transformer_parameters(Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(solver.parameters[2 + i], i + 1.0);
}

TEST(SingleTransformerSolver, ParametersKeepTheirValuesWhenTheSolverGoes) {
  Feeder<AdmittanceLoad> feeder(Complex(230.0, 0.0), Complex(0.1, 0.2), Complex(0.0, 0.0), Complex(0.5, 0.0),
                                Complex(0.1, 0.0));
  {
    Newton solver(feeder.network.get(), false);
    feeder.transformer.update_transformer_parameters(Complex(0.3, 0.4), Complex(1e-3, 0.0), Complex(0.25, 0.0));
    EXPECT_TRUE(feeder.transformer.z2.linked());
  }
  EXPECT_FALSE(feeder.transformer.z2.linked());
  EXPECT_FALSE(feeder.transformer.ym.linked());
  EXPECT_FALSE(feeder.transformer.k.linked());
  EXPECT_EQ(feeder.transformer.z2.value(), Complex(0.3, 0.4));
  EXPECT_EQ(feeder.transformer.ym.value(), Complex(1e-3, 0.0));
  EXPECT_EQ(feeder.transformer.k.value(), Complex(0.25, 0.0));
  // Neither an update nor a test touches the freed vectors.
  feeder.transformer.update_transformer_parameters(Complex(0.1, 0.2), Complex(0.0, 0.0), Complex(0.5, 0.0));
  feeder.transformer.compute_open_circuit_parameters(230.0, 115.0, 1000.0);
  // A new solver starts from the stored values.
  Newton again(feeder.network.get(), false);
  EXPECT_EQ(again.parameters[2], 0.1);
  EXPECT_EQ(again.parameters[3], 0.2);
  EXPECT_EQ(again.parameters[6], 0.5);
}

// The tests write their potentials into the solver's variables too, and the
// next solve starts from them.
TEST(SingleTransformerSolver, TestsLeaveTheirPotentialsInTheSolver) {
  Complex const y(0.1, 0.0);
  Feeder<AdmittanceLoad> feeder(Complex(230.0, 0.0), Complex(0.1, 0.2), Complex(1e-4, 0.0), Complex(0.5, 0.0), y);
  Newton solver(feeder.network.get(), false);
  solver.solve_load_flow(50, kTolerance);

  feeder.transformer.compute_open_circuit_parameters(240.0, 110.0, 1000.0);
  Connection const& hv_a = *feeder.transformer.ports[0].connection;
  Connection const& lv_a = *feeder.transformer.ports[2].connection;
  EXPECT_EQ(solver_value(hv_a), Complex(240.0, 0.0));
  EXPECT_EQ(solver_value(lv_a), Complex(110.0, 0.0));
  EXPECT_EQ(hv_a.potential.stored(), Complex(240.0, 0.0));
  EXPECT_EQ(feeder.lv.get_port_potential(0), Complex(110.0, 0.0));

  auto const [psc, vsc] = feeder.transformer.compute_short_circuit_parameters(240.0, 110.0, 1000.0);
  EXPECT_GT(psc, 0.0);
  expect_near(solver_value(hv_a), Complex(240.0 * vsc, 0.0));
  EXPECT_EQ(solver_value(lv_a), Complex(0.0, 0.0));

  // Linear network: one Newton step from the test potentials back to the solution.
  auto const [iterations, error] = solver.solve_load_flow(50, kTolerance);
  EXPECT_EQ(iterations, 1);
  EXPECT_LE(error, kTolerance);
  Complex const v2 = feeder.k * feeder.u / (1.0 + feeder.z2 * y);
  feeder.check(v2, y * v2);
}

}  // namespace
