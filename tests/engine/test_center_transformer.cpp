// Centre-tapped transformer: currents of the two LV half windings, test
// computations, the missing sweep step, and split-phase load flows.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/center_transformer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

constexpr double kTolerance = 1e-9;

ComplexNear const expect_near(1e-9);

// ---------------------------------------------------------------------------
// Port currents

TEST(CenterTransformer, PortsFormAnHvAndAnLvSide) {
  CenterTransformer t(Complex(1.0, 0.0), Complex(0.0, 0.0), 1.0);
  ASSERT_EQ(t.ports.size(), 5u);
  ASSERT_EQ(t.side1.size(), 2u);
  ASSERT_EQ(t.side2.size(), 3u);
  EXPECT_EQ(t.side1[1], &t.ports[1]);
  EXPECT_EQ(t.side2[0], &t.ports[2]);
  EXPECT_EQ(t.side2[2], &t.ports[4]);
  EXPECT_EQ(t.k.value(), Complex(1.0, 0.0));
}

TEST(CenterTransformer, WorkedExample) {
  // Ratio 0.1: each half winding has 100 V at 2000 V on the HV side and
  // 0.1 ohm. End a sits at 95 V: 5 V drop, 50 A out of end a; end b at no
  // load. The HV side carries 50 A x 100 V / 2000 V.
  CenterTransformer t(Complex(0.2, 0.0), Complex(0.0, 0.0), 0.1);
  set_potentials(
      t, {Complex(1000.0, 0.0), Complex(-1000.0, 0.0), Complex(95.0, 0.0), Complex(-100.0, 0.0), Complex(0.0, 0.0)});
  t.eval_currents(false);
  expect_near(t.ports[0].current, Complex(2.5, 0.0));
  expect_near(t.ports[1].current, Complex(-2.5, 0.0));
  expect_near(t.ports[2].current, Complex(-50.0, 0.0));
  expect_near(t.ports[3].current, Complex(0.0, 0.0));
  expect_near(t.ports[4].current, Complex(50.0, 0.0));
}

struct EvalCase {
  std::string name;
  Complex z2, ym, k;  // a k with an imaginary part is given by an update
  std::vector<Complex> potentials;
};

void PrintTo(EvalCase const& c, std::ostream* os) { *os << c.name; }

class CenterTransformerCurrents : public ::testing::TestWithParam<EvalCase> {
 protected:
  // The transformer of the case; the evaluation uses Re(k) only.
  std::unique_ptr<CenterTransformer> make() const {
    EvalCase const& c = GetParam();
    auto t = std::make_unique<CenterTransformer>(c.z2, c.ym, c.k.real());
    if (c.k.imag() != 0.0) t->update_transformer_parameters(c.z2, c.ym, c.k);
    return t;
  }
};

// Each half winding sees half the real ratio times the HV voltage plus the
// drop across z2 / 2; the tap returns both end currents; and the complex
// power taken is what the two halves of z2 and ym absorb.
TEST_P(CenterTransformerCurrents, ObeyTheHalfWindingLaws) {
  EvalCase const& c = GetParam();
  auto const t = make();
  set_potentials(*t, c.potentials);
  t->eval_currents(false);
  double const half = 0.5 * c.k.real();
  Complex const zh = 0.5 * c.z2;
  Complex const u1 = c.potentials[0] - c.potentials[1];
  Complex const ia = t->ports[2].current;
  Complex const ib = t->ports[3].current;
  expect_near(c.potentials[2] - c.potentials[4], half * u1 + zh * ia);
  expect_near(c.potentials[3] - c.potentials[4], -half * u1 + zh * ib);
  expect_near(t->ports[4].current, -ia - ib);
  expect_near(t->ports[1].current, -t->ports[0].current);
  Complex absorbed(0.0, 0.0);
  for (int p = 0; p < 5; ++p) absorbed += c.potentials[p] * std::conj(t->ports[p].current);
  expect_near(absorbed, zh * (std::norm(ia) + std::norm(ib)) + std::conj(c.ym) * std::norm(u1));
}

TEST_P(CenterTransformerCurrents, NoLoadLeavesOnlyTheMagnetisingCurrent) {
  EvalCase const& c = GetParam();
  auto const t = make();
  std::vector<Complex> v = c.potentials;
  Complex const u1 = v[0] - v[1];
  v[2] = v[4] + 0.5 * c.k.real() * u1;
  v[3] = v[4] - 0.5 * c.k.real() * u1;
  set_potentials(*t, v);
  t->eval_currents(false);
  for (int p = 2; p < 5; ++p) expect_near(t->ports[p].current, Complex(0.0, 0.0));
  expect_near(t->ports[0].current, c.ym * u1);
  expect_near(v[2] - v[3], c.k.real() * u1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CenterTransformerCurrents,
                         ::testing::Values(EvalCase{"Loaded",
                                                    Complex(0.02, 0.04),
                                                    Complex(1e-6, -3e-6),
                                                    Complex(0.023, 0.0),
                                                    {Complex(10000.0, 0.0), Complex(-10000.0, 0.0),
                                                     Complex(225.0, -5.0), Complex(-228.0, 3.0), Complex(1.0, 0.5)}},
                                           EvalCase{"NegativeRatio",
                                                    Complex(0.5, 0.1),
                                                    Complex(0.0, 0.0),
                                                    Complex(-0.5, 0.0),
                                                    {Complex(200.0, 30.0), Complex(10.0, 0.0), Complex(-40.0, -10.0),
                                                     Complex(60.0, 5.0), Complex(2.0, -2.0)}},
                                           EvalCase{"UpdatedComplexRatio",
                                                    Complex(0.1, 0.3),
                                                    Complex(0.01, 0.02),
                                                    Complex(0.2, 0.7),
                                                    {Complex(100.0, 0.0), Complex(0.0, 0.0), Complex(12.0, 1.0),
                                                     Complex(-9.0, 0.0), Complex(0.0, 0.0)}}),
                         [](auto const& info) { return info.param.name; });

TEST(CenterTransformer, BalancedHalvesReturnNothingThroughTheTap) {
  // Equal loads on both halves at no drop asymmetry: Va - Vn = -(Vb - Vn).
  CenterTransformer t(Complex(0.02, 0.04), Complex(0.0, 0.0), 0.023);
  set_potentials(t, {Complex(10000.0, 0.0), Complex(-10000.0, 0.0), Complex(220.0, -4.0), Complex(-220.0, 4.0),
                     Complex(0.0, 0.0)});
  t.eval_currents(false);
  expect_near(t.ports[2].current, -t.ports[3].current);
  expect_near(t.ports[4].current, Complex(0.0, 0.0));
  EXPECT_GT(std::abs(t.ports[2].current), 1.0);
}

TEST(CenterTransformer, ALoadOnOneHalfReturnsThroughTheTap) {
  CenterTransformer t(Complex(0.02, 0.04), Complex(0.0, 0.0), 0.023);
  // End b at its no-load voltage -230 V, end a loaded.
  set_potentials(t, {Complex(10000.0, 0.0), Complex(-10000.0, 0.0), Complex(220.0, -4.0), Complex(-230.0, 0.0),
                     Complex(0.0, 0.0)});
  t.eval_currents(false);
  expect_near(t.ports[3].current, Complex(0.0, 0.0));
  expect_near(t.ports[4].current, -t.ports[2].current);
  // (220 - 4j - 230) / 0.01 + 0.02j
  expect_near(t.ports[2].current, Complex(-10.0, -4.0) / Complex(0.01, 0.02));
}

// ---------------------------------------------------------------------------
// Test computations

class CenterTransformerOpenCircuit : public ::testing::TestWithParam<double> {};

// |Re k| = ulv / uhv: the halves of the LV winding sit at their no-load
// voltages, so only the magnetising current flows.
TEST_P(CenterTransformerOpenCircuit, MeasuresTheMagnetisingBranch) {
  double const k = GetParam();
  double const uhv = 20000.0;
  double const ulv = uhv * std::abs(k);
  double const sn = 50e3;
  Complex const ym(4e-7, -2e-6);
  CenterTransformer t(Complex(0.03, 0.05), ym, k);
  auto const [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
  expect_near(t.get_port_potential(0), Complex(uhv / 2.0, 0.0));
  expect_near(t.get_port_potential(1), Complex(-uhv / 2.0, 0.0));
  Complex const lv_a = k > 0.0 ? Complex(ulv / 2.0, 0.0) : Complex(-ulv / 2.0, 0.0);
  expect_near(t.get_port_potential(2), lv_a);
  expect_near(t.get_port_potential(3), -lv_a);
  EXPECT_EQ(t.get_port_potential(4), Complex(0.0, 0.0));
  for (int p = 2; p < 5; ++p) expect_near(t.ports[p].current, Complex(0.0, 0.0));
  expect_near(t.ports[0].current, ym * uhv);
  EXPECT_NEAR(p0, ym.real() * uhv * uhv, 1e-9 * uhv * uhv * std::abs(ym));
  EXPECT_NEAR(i0, std::abs(ym) * uhv * uhv / sn, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Ratios, CenterTransformerOpenCircuit, ::testing::Values(0.023, -0.023, 1.0));

// An update may give k an imaginary part: the test turns the LV potentials
// by its angle while the evaluation keeps using Re(k).
TEST(CenterTransformer, OpenCircuitWithAnUpdatedComplexRatio) {
  double const uhv = 20000.0;
  double const ulv = 460.0;
  Complex const z2(0.03, 0.05);
  Complex const k = std::polar(0.023, M_PI / 6.0);
  CenterTransformer t(z2, Complex(0.0, 0.0), 0.023);
  t.update_transformer_parameters(z2, Complex(0.0, 0.0), k);
  auto const [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, 1e5);
  Complex const lv_a = std::polar(ulv / 2.0, M_PI / 6.0);
  expect_near(t.get_port_potential(2), lv_a);
  expect_near(t.get_port_potential(3), -lv_a);
  double const half = 0.5 * k.real();
  Complex const ia = (lv_a - half * uhv) / (0.5 * z2);
  expect_near(t.ports[2].current, ia, 1e-8);
  expect_near(t.ports[3].current, -ia, 1e-8);
  expect_near(t.ports[0].current, -half * (2.0 * ia), 1e-8);
  // Off its no-load voltages the LV side drives current back into the HV
  // side: the "losses" read at the HV side come out negative.
  double const hv_power = (uhv * std::conj(-half * (2.0 * ia))).real();
  EXPECT_LT(hv_power, 0.0);
  EXPECT_NEAR(p0, hv_power, 1e-9 * std::abs(hv_power));
  EXPECT_NEAR(i0, std::abs(half * 2.0 * ia) / (1e5 / uhv), 1e-9 * i0);
}

struct ShortCircuitCase {
  std::string name;
  Complex z2, ym;
  double k;
};

void PrintTo(ShortCircuitCase const& c, std::ostream* os) { *os << c.name; }

class CenterTransformerShortCircuit : public ::testing::TestWithParam<ShortCircuitCase> {};

// vsc = |z2| sn / ulv^2, as for a plain single-phase transformer. With the LV
// side shorted each half winding drives (k/2) U1 / (z2/2), so the HV side
// takes k^2 U1 / z2 (plus ym U1): losses k^2 U1^2 Re(z2) / |z2|^2 + Re(ym) U1^2.
TEST_P(CenterTransformerShortCircuit, MeasuresTheSeriesImpedance) {
  ShortCircuitCase const& c = GetParam();
  double const uhv = 20000.0;
  double const ulv = 460.0;
  double const sn = 50e3;
  CenterTransformer t(c.z2, c.ym, c.k);
  auto const [psc, vsc] = t.compute_short_circuit_parameters(uhv, ulv, sn);
  double const expected_vsc = std::abs(c.z2) * sn / (ulv * ulv);
  EXPECT_NEAR(vsc, expected_vsc, 1e-14 * expected_vsc);
  double const u1 = uhv * expected_vsc;
  double const expected_psc = c.k * c.k * u1 * u1 * c.z2.real() / std::norm(c.z2) + c.ym.real() * u1 * u1;
  EXPECT_NEAR(psc, expected_psc, 1e-9 * expected_psc);
  expect_near(t.get_port_potential(0), Complex(u1 / 2.0, 0.0));
  expect_near(t.get_port_potential(1), Complex(-u1 / 2.0, 0.0));
  for (int p = 2; p < 5; ++p) EXPECT_EQ(t.get_port_potential(p), Complex(0.0, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Impedances, CenterTransformerShortCircuit,
                         ::testing::Values(ShortCircuitCase{"Resistive", Complex(0.05, 0.0), Complex(0.0, 0.0), 0.023},
                                           ShortCircuitCase{"Inductive", Complex(0.03, 0.05), Complex(0.0, 0.0), 0.023},
                                           ShortCircuitCase{"WithMagnetising", Complex(0.03, 0.05),
                                                            Complex(4e-7, -2e-6), -0.023}),
                         [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// No sweep step

TEST(CenterTransformer, HasNoBackwardStep) {
  CenterTransformer t(Complex(0.02, 0.04), Complex(0.0, 0.0), 0.023);
  try {
    t.backward();
    FAIL() << "backward did not throw";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for transformers yet.");
  }
  EXPECT_EQ(t.forward(), 0.0);
}

// ---------------------------------------------------------------------------
// Split-phase load flows: source -> HV bus -> transformer -> LV bus (a, b, n)
// -> star load on the two halves, with HV end b and the tap held at zero.

template <class LoadType>
struct SplitPhaseFeeder {
  Complex u;
  Complex z2, ym;
  double k;
  std::vector<Complex> parameters;
  std::vector<Complex> hv_start, lv_start;
  VoltageSource source;
  Bus hv;
  CenterTransformer transformer;
  Bus lv;
  LoadType load;
  PotentialRef hv_ref;
  PotentialRef tap_ref;
  std::unique_ptr<ElectricalNetwork> network;

  SplitPhaseFeeder(Complex u_, Complex z2_, Complex ym_, double k_, std::vector<Complex> parameters_)
      : u(u_),
        z2(z2_),
        ym(ym_),
        k(k_),
        parameters(std::move(parameters_)),
        hv_start{u_, Complex(0.0, 0.0)},
        lv_start{0.5 * k_ * u_, -0.5 * k_ * u_, Complex(0.0, 0.0)},
        source(2, &u),
        hv(2, hv_start.data()),
        transformer(z2_, ym_, k_),
        lv(3, lv_start.data()),
        load(3, parameters.data()) {
    hv.connect(source, {{0, 0}, {1, 1}});
    transformer.connect_side(hv, {{0, 0}, {1, 1}}, true);
    transformer.connect_side(lv, {{0, 0}, {1, 1}, {2, 2}}, false);
    lv.connect(load, {{0, 0}, {1, 1}, {2, 2}});
    hv.connect(hv_ref, {{1, 0}});
    lv.connect(tap_ref, {{2, 0}});
    network = std::make_unique<ElectricalNetwork>(
        std::vector<Element*>{&source, &hv, &transformer, &lv, &load, &hv_ref, &tap_ref});
  }

  // Checks the solution given the end voltages found independently.
  void check(Complex const& va, Complex const& vb, Complex const& la, Complex const& lb) const {
    expect_near(lv.get_port_potential(0), va, 1e-8);
    expect_near(lv.get_port_potential(1), vb, 1e-8);
    EXPECT_EQ(lv.get_port_potential(2), Complex(0.0, 0.0));
    expect_near(load.ports[0].current, la, 1e-8);
    expect_near(load.ports[1].current, lb, 1e-8);
    expect_near(transformer.ports[2].current, -la, 1e-8);
    expect_near(transformer.ports[3].current, -lb, 1e-8);
    expect_near(transformer.ports[4].current, la + lb, 1e-8);
    Complex const delivered = -u * std::conj(source.ports[0].current);
    Complex const expected = va * std::conj(la) + vb * std::conj(lb) + 0.5 * z2 * (std::norm(la) + std::norm(lb)) +
                             std::conj(ym) * std::norm(u);
    expect_near(delivered, expected, 1e-8);
  }
};

class CenterTransformerLoadFlow : public ::testing::TestWithParam<SolverKind> {};

TEST_P(CenterTransformerLoadFlow, AdmittanceLoadsInClosedForm) {
  std::vector<Complex> const y = {Complex(0.5, -0.2), Complex(0.1, 0.0)};
  SplitPhaseFeeder<AdmittanceLoad> feeder(Complex(20000.0, 0.0), Complex(0.03, 0.05), Complex(4e-7, -2e-6), 0.023, y);
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  // Each half: V = +-(k/2) U - (z2/2) Y V.
  Complex const zh = 0.5 * feeder.z2;
  Complex const va = 0.5 * feeder.k * feeder.u / (1.0 + zh * y[0]);
  Complex const vb = -0.5 * feeder.k * feeder.u / (1.0 + zh * y[1]);
  feeder.check(va, vb, y[0] * va, y[1] * vb);
}

// V = e - zh conj(S / V) on each half, by fixed-point iteration.
Complex half_voltage(Complex const& e, Complex const& zh, Complex const& s) {
  Complex v = e;
  for (int i = 0; i < 200; ++i) v = e - zh * std::conj(s / v);
  return v;
}

TEST_P(CenterTransformerLoadFlow, PowerLoadsAndAnUpdate) {
  std::vector<Complex> const s = {Complex(5000.0, 1000.0), Complex(1500.0, -300.0)};
  SplitPhaseFeeder<PowerLoad> feeder(Complex(20000.0, 0.0), Complex(0.03, 0.05), Complex(4e-7, -2e-6), 0.023, s);
  auto solver = GetParam().make(feeder.network.get());
  auto check = [&]() {
    Complex const zh = 0.5 * feeder.z2;
    Complex const e = 0.5 * feeder.k * feeder.u;
    Complex const va = half_voltage(e, zh, s[0]);
    Complex const vb = half_voltage(-e, zh, s[1]);
    feeder.check(va, vb, std::conj(s[0] / va), std::conj(s[1] / vb));
  };
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  check();

  feeder.z2 = Complex(0.06, 0.02);
  feeder.ym = Complex(0.0, -5e-6);
  feeder.k = 0.0235;
  feeder.transformer.update_transformer_parameters(feeder.z2, feeder.ym, Complex(feeder.k, 0.0));
  auto const [again, again_error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(again_error, kTolerance);
  EXPECT_LT(again, 50);
  check();
}

INSTANTIATE_TEST_SUITE_P(NewtonSolvers, CenterTransformerLoadFlow, ::testing::ValuesIn(newton_solvers()),
                         [](auto const& info) { return info.param.name; });

TEST(CenterTransformerSweep, FailsAtTheFirstBackwardPass) {
  std::vector<Complex> const y = {Complex(0.5, -0.2), Complex(0.1, 0.0)};
  SplitPhaseFeeder<AdmittanceLoad> feeder(Complex(20000.0, 0.0), Complex(0.03, 0.05), Complex(0.0, 0.0), 0.023, y);
  BackwardForward solver(feeder.network.get());
  try {
    solver.solve_load_flow(10, kTolerance);
    FAIL() << "the sweep did not throw";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for transformers yet.");
  }
}

}  // namespace
