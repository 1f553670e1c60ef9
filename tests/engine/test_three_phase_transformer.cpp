// Three-phase transformer: winding letters and clock numbers, currents,
// test computations, the missing sweep step, and load flows over every
// vector group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

constexpr double kTolerance = 1e-9;
double const kSqrt3 = std::sqrt(3.0);
ComplexNear const expect_near(1e-9);

int ports_of(std::string const& winding) { return winding == "D" || winding == "d" ? 3 : 4; }

// A vector group and what it means physically, worked out from the winding
// connections: at no load the LV phase voltage (star equivalent for a delta)
// is `turns` x kr times the HV phase voltage, lagging it by clock x 30
// degrees; `series` turns z2 into the star-equivalent series impedance.
struct Group {
  std::string whv, wlv;
  int clock;
  double turns;
  double series;
};

std::string name_of(Group const& g) { return g.whv + g.wlv + std::to_string(g.clock); }
void PrintTo(Group const& g, std::ostream* os) { *os << name_of(g); }

std::vector<Group> all_groups() {
  double const yy = 1.0, dy = kSqrt3, yd = 1.0 / kSqrt3, dz = 3.0;
  std::vector<Group> groups;
  for (int clock : {0, 6}) groups.push_back({"Y", "y", clock, yy, 1.0});
  for (int clock : {0, 2, 4, 6, 8, 10}) groups.push_back({"D", "d", clock, yy, 1.0 / 3.0});
  for (int clock : {1, 5, 7, 11}) groups.push_back({"D", "y", clock, dy, 1.0});
  for (int clock : {1, 5, 7, 11}) groups.push_back({"Y", "d", clock, yd, 1.0 / 3.0});
  for (int clock : {1, 5, 7, 11}) groups.push_back({"Y", "z", clock, dy, 1.0});
  for (int clock : {0, 2, 4, 6, 8, 10}) groups.push_back({"D", "z", clock, dz, 1.0});
  return groups;
}

std::unique_ptr<ThreePhaseTransformer> make(Group const& g, Complex z2, Complex ym, double k) {
  return std::make_unique<ThreePhaseTransformer>(ports_of(g.whv), ports_of(g.wlv), g.whv, g.wlv, z2, ym, k, g.clock);
}

Complex lag(int clock) { return std::polar(1.0, -clock * M_PI / 6.0); }

// ---------------------------------------------------------------------------
// Construction

TEST(ThreePhaseTransformer, PortsFollowTheWindings) {
  ThreePhaseTransformer t(3, 4, "D", "y", Complex(0.01, 0.02), Complex(0.0, 0.0), 0.02, 11);
  EXPECT_EQ(t.ports.size(), 7u);
  EXPECT_EQ(t.side1.size(), 3u);
  EXPECT_EQ(t.side2.size(), 4u);
  EXPECT_EQ(t.side2[0], &t.ports[3]);
  EXPECT_EQ(t.whv, "D");
  EXPECT_EQ(t.wlv, "y");
  EXPECT_EQ(t.clock, 11);
  EXPECT_EQ(t.k.value(), Complex(0.02, 0.0));
  EXPECT_EQ(t.hv_voltage_matrix.rows(), 3);
  EXPECT_EQ(t.hv_voltage_matrix.cols(), 3);
  EXPECT_EQ(t.lv_voltage_matrix.cols(), 4);
}

struct BadWindings {
  int n1, n2;
  std::string whv, wlv;
  std::string message;
};

void PrintTo(BadWindings const& c, std::ostream* os) { *os << '"' << c.whv << "\" \"" << c.wlv << '"'; }

class ThreePhaseTransformerBadWindings : public ::testing::TestWithParam<BadWindings> {};

TEST_P(ThreePhaseTransformerBadWindings, AreRefusedWithTheGivenText) {
  BadWindings const& c = GetParam();
  auto const build = [&]() {
    ThreePhaseTransformer t(c.n1, c.n2, c.whv, c.wlv, Complex(0.01, 0.02), Complex(0.0, 0.0), 0.02, 11);
  };
  EXPECT_THROW(build(), std::runtime_error);
  EXPECT_EQ(message_of(build), c.message);
}

INSTANTIATE_TEST_SUITE_P(Letters, ThreePhaseTransformerBadWindings,
                         ::testing::Values(BadWindings{3, 4, "Dd", "y", "Bad HV winding: Dd"},
                                           BadWindings{3, 4, "d", "y", "Bad HV winding: d"},
                                           BadWindings{4, 4, "y", "y", "Bad HV winding: y"},
                                           BadWindings{4, 4, "", "y", "Bad HV winding: "},
                                           BadWindings{4, 4, "YN", "y", "Bad HV winding: YN"},
                                           BadWindings{3, 4, "D", "", "Bad LV winding: "},
                                           BadWindings{3, 4, "D", "Y", "Bad LV winding: Y"},
                                           BadWindings{3, 3, "D", "D", "Bad LV winding: D"},
                                           BadWindings{3, 4, "D", "yn", "Bad LV winding: yn"},
                                           BadWindings{4, 4, "Y", "x", "Bad LV winding: x"},
                                           // The HV letter is examined first.
                                           BadWindings{4, 4, "X", "Y", "Bad HV winding: X"}));

struct BadPorts {
  int n1, n2;
  std::string whv, wlv;
  std::string message;
};

void PrintTo(BadPorts const& c, std::ostream* os) { *os << c.whv << c.n1 << c.wlv << c.n2; }

class ThreePhaseTransformerBadPorts : public ::testing::TestWithParam<BadPorts> {};

// A side whose port count does not fit its winding could not be evaluated.
TEST_P(ThreePhaseTransformerBadPorts, AreRefused) {
  BadPorts const& c = GetParam();
  auto const build = [&]() {
    ThreePhaseTransformer t(c.n1, c.n2, c.whv, c.wlv, Complex(0.01, 0.02), Complex(0.0, 0.0), 0.02, 11);
  };
  EXPECT_THROW(build(), std::invalid_argument);
  EXPECT_EQ(message_of(build), c.message);
}

INSTANTIATE_TEST_SUITE_P(Counts, ThreePhaseTransformerBadPorts,
                         ::testing::Values(BadPorts{4, 4, "D", "y", "The HV winding D needs 3 ports: 4 given"},
                                           BadPorts{3, 4, "Y", "y", "The HV winding Y needs 4 ports: 3 given"},
                                           BadPorts{3, 4, "D", "d", "The LV winding d needs 3 ports: 4 given"},
                                           BadPorts{4, 3, "Y", "z", "The LV winding z needs 4 ports: 3 given"},
                                           BadPorts{4, 2, "Y", "y", "The LV winding y needs 4 ports: 2 given"}));

// Clocks 4 to 8 reverse the LV winding.
TEST(ThreePhaseTransformer, PolarityByClock) {
  for (Group const& g : all_groups()) {
    auto const t = make(g, Complex(0.01, 0.0), Complex(0.0, 0.0), 1.0);
    double const expected = g.clock >= 4 && g.clock <= 8 ? -1.0 : 1.0;
    EXPECT_EQ(t->polarity, expected) << name_of(g);
    if (g.wlv == "y") EXPECT_EQ(t->voltage_coupling, expected * Eigen::Matrix3d::Identity()) << name_of(g);
    if (g.wlv != "d") EXPECT_EQ(t->lv_current_matrix, expected * Eigen::Matrix3d::Identity()) << name_of(g);
  }
  EXPECT_EQ(make(Group{"Y", "y", 0}, 0.01, 0.0, 1.0)->current_coupling, -Eigen::Matrix3d::Identity());
}

TEST(ThreePhaseTransformer, DeltaHvWindingByClock) {
  auto const hv_matrix = [](std::string const& wlv, int clock) {
    auto const t = make(Group{"D", wlv, clock}, Complex(0.01, 0.0), Complex(0.0, 0.0), 1.0);
    return Eigen::MatrixXd(t->hv_voltage_matrix);
  };
  Eigen::MatrixXd a_minus_b(3, 3);  // rows Va - Vb, Vb - Vc, Vc - Va
  a_minus_b << 1, -1, 0, 0, 1, -1, -1, 0, 1;
  Eigen::MatrixXd a_minus_c(3, 3);  // rows Va - Vc, Vb - Va, Vc - Vb
  a_minus_c << 1, 0, -1, -1, 1, 0, 0, -1, 1;
  for (int clock : {5, 11}) EXPECT_EQ(hv_matrix("y", clock), a_minus_b) << clock;
  for (int clock : {1, 7}) EXPECT_EQ(hv_matrix("y", clock), a_minus_c) << clock;
  for (int clock : {0, 4, 6, 10}) EXPECT_EQ(hv_matrix("d", clock), a_minus_b) << clock;
  for (int clock : {2, 8}) EXPECT_EQ(hv_matrix("d", clock), a_minus_c) << clock;
  EXPECT_EQ(hv_matrix("y", 5), hv_matrix("y", 11));
  EXPECT_NE(hv_matrix("y", 1), hv_matrix("y", 11));
}

// Every winding pair with every clock: accepted exactly for the groups that
// it realises (all_groups, worked out from the connections; the no-load and
// open-circuit tests below show that each turns the LV side by clock x 30
// degrees), refused with the windings and the clock named otherwise.
TEST(ThreePhaseTransformer, ClocksOutsideTheWindingsAreRefused) {
  std::vector<Group> const groups = all_groups();
  std::vector<std::pair<std::string, std::string>> const pairs = {{"Y", "y"}, {"D", "d"}, {"D", "y"},
                                                                  {"Y", "d"}, {"Y", "z"}, {"D", "z"}};
  std::vector<int> clocks = {std::numeric_limits<int>::min(), -13, -12, -1, 12, 13, 24,
                             std::numeric_limits<int>::max()};
  for (int clock = 0; clock <= 11; ++clock) clocks.push_back(clock);
  for (auto const& [whv, wlv] : pairs) {
    std::string possible;
    for (Group const& g : groups) {
      if (g.whv == whv && g.wlv == wlv) possible += (possible.empty() ? "" : ", ") + std::to_string(g.clock);
    }
    for (int clock : clocks) {
      Group const g{whv, wlv, clock};
      bool const listed = std::any_of(groups.begin(), groups.end(), [&](Group const& other) {
        return other.whv == whv && other.wlv == wlv && other.clock == clock;
      });
      if (listed) {
        EXPECT_NO_THROW(make(g, Complex(0.01, 0.02), Complex(0.0, 0.0), 1.0)) << name_of(g);
        continue;
      }
      EXPECT_THROW(make(g, Complex(0.01, 0.02), Complex(0.0, 0.0), 1.0), std::invalid_argument) << name_of(g);
      EXPECT_EQ(message_of([&] { make(g, Complex(0.01, 0.02), Complex(0.0, 0.0), 1.0); }),
                "Clock " + std::to_string(clock) + " is not possible for the windings " + whv + " and " + wlv +
                    ": their clocks are " + possible);
    }
  }
}

// The port counts are checked before any port is made: twenty million ports
// are refused at once, not after they have been built.
TEST(ThreePhaseTransformer, PortCountsAreCheckedFirst) {
  for (int n : {20000000, std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(message_of([&] { ThreePhaseTransformer(n, 4, "Y", "y", 0.01, 0.0, 1.0, 0); }),
              "The HV winding Y needs 4 ports: " + std::to_string(n) + " given");
    EXPECT_EQ(message_of([&] { ThreePhaseTransformer(3, n, "D", "z", 0.01, 0.0, 1.0, 0); }),
              "The LV winding z needs 4 ports: " + std::to_string(n) + " given");
  }
  // A winding letter is still examined first, and the ports before the clock.
  EXPECT_EQ(message_of([] { ThreePhaseTransformer(20000000, 4, "X", "y", 0.01, 0.0, 1.0, 0); }), "Bad HV winding: X");
  EXPECT_EQ(message_of([] { ThreePhaseTransformer(4, 20000000, "Y", "y", 0.01, 0.0, 1.0, 5); }),
            "The LV winding y needs 4 ports: 20000000 given");
}

// ---------------------------------------------------------------------------
// Port currents

TEST(ThreePhaseTransformer, WorkedExampleYy0WithOnePhaseShorted) {
  // Ratio 0.5, 2 ohm per LV winding: phase a at 100 V on the HV side drives
  // (0.5 x 100 V) / 2 ohm = 25 A out of LV phase a, 12.5 A into HV phase a;
  // both return through the neutrals.
  ThreePhaseTransformer t(4, 4, "Y", "y", Complex(2.0, 0.0), Complex(0.0, 0.0), 0.5, 0);
  std::vector<Complex> v(8, Complex(0.0, 0.0));
  v[0] = Complex(100.0, 0.0);
  set_potentials(t, v);
  t.eval_currents(false);
  std::vector<Complex> const expected = {12.5, 0.0, 0.0, -12.5, -25.0, 0.0, 0.0, 25.0};
  for (int p = 0; p < 8; ++p) expect_near(t.ports[p].current, expected[p]);
}

TEST(ThreePhaseTransformer, WorkedExampleDyn11WithLvShorted) {
  // Unit ratio and 1 ohm. HV: Va = 100 V, Vb = Vc = 0, so the HV windings
  // a-b and c-a see +100 V and -100 V. The LV windings on those limbs (LV
  // phases a and c) are shorted and carry 100 A; HV line a takes both delta
  // winding currents: 100 - (-100).
  ThreePhaseTransformer t(3, 4, "D", "y", Complex(1.0, 0.0), Complex(0.0, 0.0), 1.0, 11);
  std::vector<Complex> v(7, Complex(0.0, 0.0));
  v[0] = Complex(100.0, 0.0);
  set_potentials(t, v);
  t.eval_currents(false);
  std::vector<Complex> const expected = {200.0, -100.0, -100.0, -100.0, 0.0, 100.0, 0.0};
  for (int p = 0; p < 7; ++p) expect_near(t.ports[p].current, expected[p]);
}

class ThreePhaseTransformerGroups : public ::testing::TestWithParam<Group> {};

// LV potentials at the no-load voltages that the vector group defines: no LV
// current flows and the HV side takes only the magnetising current, ym times
// the phase voltage on a star, 3 ym times it on a delta (two windings per line).
TEST_P(ThreePhaseTransformerGroups, NoLoadVoltagesFollowTheClock) {
  Group const& g = GetParam();
  double const kr = 0.04;
  Complex const ym(2e-5, -6e-5);
  auto const t = make(g, Complex(0.01, 0.03), ym, kr);
  Complex const hv_neutral(7.0, 3.0);
  Complex const lv_neutral(-2.0, 1.0);  // any common offset of the LV side
  auto const hv = positive_sequence(Complex(11547.0, 0.0));
  auto const lv = positive_sequence(g.turns * kr * lag(g.clock) * hv[0]);
  std::vector<Complex> v;
  for (Complex const& x : hv) v.push_back(x + hv_neutral);
  if (g.whv == "Y") v.push_back(hv_neutral);
  for (Complex const& x : lv) v.push_back(x + lv_neutral);
  if (g.wlv != "d") v.push_back(lv_neutral);
  set_potentials(*t, v);
  t->eval_currents(false);
  for (auto const* port : t->side2) expect_near(port->current, Complex(0.0, 0.0), 1e-8);
  double const factor = g.whv == "D" ? 3.0 : 1.0;
  for (int p = 0; p < 3; ++p) expect_near(t->side1[p]->current, factor * ym * hv[p], 1e-9);
  if (g.whv == "Y") expect_near(t->side1[3]->current, Complex(0.0, 0.0), 1e-9);
}

// With any unbalanced potentials, the complex power taken equals what z2
// absorbs in each LV winding plus what ym absorbs on each HV winding voltage;
// a star or zigzag LV winding carries its phase currents, and every neutral
// returns minus the sum of its phase currents.
TEST_P(ThreePhaseTransformerGroups, PowerBalanceWithUnbalancedPotentials) {
  Group const& g = GetParam();
  Complex const z2(0.02, 0.05);
  Complex const ym(1e-3, -4e-3);
  auto const t = make(g, z2, ym, 0.3);
  std::vector<Complex> const hv = {Complex(230.0, 10.0), Complex(-100.0, -190.0), Complex(-120.0, 205.0),
                                   Complex(4.0, -3.0)};
  std::vector<Complex> const lv = {Complex(69.0, -30.0), Complex(-50.0, -55.0), Complex(-12.0, 71.0),
                                   Complex(1.0, 2.0)};
  std::vector<Complex> v(hv.begin(), hv.begin() + ports_of(g.whv));
  v.insert(v.end(), lv.begin(), lv.begin() + ports_of(g.wlv));
  set_potentials(*t, v);
  t->eval_currents(false);

  for (auto const* side : {&t->side1, &t->side2}) {
    if (side->size() == 4) {
      expect_near((*side)[3]->current, -((*side)[0]->current + (*side)[1]->current + (*side)[2]->current));
    }
  }
  if (g.wlv == "d") {
    // Delta: the line currents sum to zero, the winding currents are not seen.
    expect_near(t->side2[0]->current + t->side2[1]->current + t->side2[2]->current, Complex(0.0, 0.0));
    return;
  }
  double hv_windings = 0.0;
  if (g.whv == "Y") {
    for (int p = 0; p < 3; ++p) hv_windings += std::norm(hv[p] - hv[3]);
  } else {
    for (int p = 0; p < 3; ++p) hv_windings += std::norm(hv[p] - hv[(p + 1) % 3]);
  }
  double lv_windings = 0.0;
  for (int p = 0; p < 3; ++p) lv_windings += std::norm(t->side2[p]->current);
  Complex absorbed(0.0, 0.0);
  for (std::size_t p = 0; p < v.size(); ++p) absorbed += v[p] * std::conj(t->ports[p].current);
  expect_near(absorbed, z2 * lv_windings + std::conj(ym) * hv_windings, 1e-9);
}

// The open-circuit test applies rated voltages turned by the clock; with the
// ratio matched to them, no LV current flows and the losses are those of ym.
TEST_P(ThreePhaseTransformerGroups, OpenCircuitMeasuresTheMagnetisingBranch) {
  Group const& g = GetParam();
  double const uhv = 20000.0;
  double const ulv = 400.0;
  double const sn = 250e3;
  Complex const ym(2e-7, -1.2e-6);
  double const kr = ulv / uhv / g.turns;
  auto const t = make(g, Complex(0.01, 0.03), ym, kr);
  auto const [p0, i0] = t->compute_open_circuit_parameters(uhv, ulv, sn);

  auto const hv = positive_sequence(Complex(uhv / kSqrt3, 0.0));
  auto const lv = positive_sequence(ulv / kSqrt3 * lag(g.clock));
  for (int p = 0; p < 3; ++p) {
    expect_near(t->side1[p]->connection->read_potential(), hv[p]);
    expect_near(t->side2[p]->connection->read_potential(), lv[p]);
  }
  for (auto const* side : {&t->side1, &t->side2}) {
    if (side->size() == 4) EXPECT_EQ((*side)[3]->connection->read_potential(), Complex(0.0, 0.0));
  }
  for (auto const* port : t->side2) expect_near(port->current, Complex(0.0, 0.0), 1e-9);
  // Sum of |U1|^2: three phase voltages on a star, three line voltages on a delta.
  double const windings = g.whv == "Y" ? uhv * uhv : 3.0 * uhv * uhv;
  EXPECT_NEAR(p0, ym.real() * windings, 1e-9 * std::abs(ym) * windings);
  double const line_current = (g.whv == "Y" ? 1.0 : 3.0) * std::abs(ym) * uhv / kSqrt3;
  EXPECT_NEAR(i0, line_current / (sn / (kSqrt3 * uhv)), 1e-12);
}

// Shorted LV side fed at vsc times the rated voltage: vsc uses the
// star-equivalent impedance; the losses are those of z2 in the three LV
// windings, each carrying kr times its induced voltage over z2.
TEST_P(ThreePhaseTransformerGroups, ShortCircuitMeasuresTheSeriesImpedance) {
  Group const& g = GetParam();
  double const uhv = 20000.0;
  double const ulv = 400.0;
  double const sn = 250e3;
  double const kr = ulv / uhv / g.turns;
  Complex const z2(0.01, 0.03);
  auto const t = make(g, z2, Complex(0.0, 0.0), kr);
  auto const [psc, vsc] = t->compute_short_circuit_parameters(uhv, ulv, sn);
  double const expected_vsc = g.series * std::abs(z2) * sn / (ulv * ulv);
  EXPECT_NEAR(vsc, expected_vsc, 1e-14 * expected_vsc);
  // HV winding voltage: the line voltage on a delta, the phase voltage on a star.
  double const u1 = g.whv == "D" ? uhv * vsc : uhv * vsc / kSqrt3;
  // Induced LV winding voltage: a zigzag winding adds two limbs at 120 degrees.
  double const induced = (g.wlv == "z" ? kSqrt3 : 1.0) * kr * u1;
  double const expected_psc = 3.0 * induced * induced * z2.real() / std::norm(z2);
  EXPECT_NEAR(psc, expected_psc, 1e-9 * expected_psc);
  // Per unit, the losses at the short-circuit voltage are those of the
  // star-equivalent resistance at rated current.
  double const rated_current = sn / (kSqrt3 * ulv);
  EXPECT_NEAR(psc, 3.0 * g.series * z2.real() * rated_current * rated_current, 1e-9 * psc);
  for (auto const* port : t->side2) EXPECT_EQ(port->connection->read_potential(), Complex(0.0, 0.0));
}

INSTANTIATE_TEST_SUITE_P(VectorGroups, ThreePhaseTransformerGroups, ::testing::ValuesIn(all_groups()),
                         [](auto const& info) { return name_of(info.param); });

TEST(ThreePhaseTransformer, ShortCircuitVoltageOfADeltaLvWindingIsAThird) {
  Complex const z2(0.01, 0.03);
  ThreePhaseTransformer star(4, 4, "Y", "y", z2, Complex(0.0, 0.0), 0.02, 0);
  ThreePhaseTransformer delta(4, 3, "Y", "d", z2, Complex(0.0, 0.0), 0.02, 11);
  double const vsc_star = star.compute_short_circuit_parameters(20000.0, 400.0, 250e3).second;
  double const vsc_delta = delta.compute_short_circuit_parameters(20000.0, 400.0, 250e3).second;
  EXPECT_NEAR(vsc_delta, vsc_star / 3.0, 1e-15);
}

// ---------------------------------------------------------------------------
// No sweep step

TEST(ThreePhaseTransformer, HasNoBackwardStep) {
  ThreePhaseTransformer t(3, 4, "D", "y", Complex(0.01, 0.02), Complex(0.0, 0.0), 0.02, 11);
  EXPECT_EQ(message_of([&]() { t.backward(); }), "2 No backward-forward method has been defined for transformers yet.");
  EXPECT_EQ(t.forward(), 0.0);
}

// ---------------------------------------------------------------------------
// Load flows: star source -> HV bus -> transformer -> LV bus -> load. The
// source neutral is held at zero; a star LV side has its neutral held at
// zero, a delta LV side its potentials centred by a delta reference.

struct Feeder {
  Group group;
  std::vector<Complex> u;
  std::vector<Complex> hv_start, lv_start;
  VoltageSource source;
  PotentialRef source_ref;
  Bus hv;
  ThreePhaseTransformer transformer;
  Bus lv;
  std::unique_ptr<Element> load;
  std::unique_ptr<Element> lv_ref;
  std::unique_ptr<ElectricalNetwork> network;

  Feeder(Group const& g, std::vector<Complex> const& voltages, Complex z2, Complex ym, double kr)
      : group(g),
        u(voltages),
        hv_start(starting(voltages, ports_of(g.whv), 1.0)),
        lv_start(starting(voltages, ports_of(g.wlv), g.turns * kr * lag(g.clock))),
        source(4, u.data()),
        hv(ports_of(g.whv), hv_start.data()),
        transformer(ports_of(g.whv), ports_of(g.wlv), g.whv, g.wlv, z2, ym, kr, g.clock),
        lv(ports_of(g.wlv), lv_start.data()) {}

  static std::vector<Complex> starting(std::vector<Complex> const& u, int n, Complex const& factor) {
    std::vector<Complex> out;
    for (int p = 0; p < 3; ++p) out.push_back(factor * u[p]);
    if (n == 4) out.push_back(Complex(0.0, 0.0));
    return out;
  }

  static std::vector<std::pair<int, int>> same_ports(int n) {
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < n; ++k) pairs.emplace_back(k, k);
    return pairs;
  }

  // Connects everything once the load is chosen.
  void build() {
    int const n1 = ports_of(group.whv);
    int const n2 = ports_of(group.wlv);
    hv.connect(source, same_ports(n1));
    source.connect(source_ref, {{3, 0}});
    transformer.connect_side(hv, same_ports(n1), true);
    transformer.connect_side(lv, same_ports(n2), false);
    lv.connect(*load, same_ports(n2));
    if (n2 == 4) {
      lv_ref = std::make_unique<PotentialRef>();
      lv.connect(*lv_ref, {{3, 0}});
    } else {
      lv_ref = std::make_unique<DeltaPotentialRef>(3);
      lv.connect(*lv_ref, same_ports(3));
    }
    network = std::make_unique<ElectricalNetwork>(
        std::vector<Element*>{&source, &source_ref, &hv, &transformer, &lv, load.get(), lv_ref.get()});
  }
};

// Balanced admittance load: per phase of the star equivalent,
// V2 = turns kr e^(-j clock 30) V1 / (1 + z_eq Y), and the HV phases share
// the power of the load, of z2 and of ym equally.
void check_balanced(Feeder const& f, Complex z2, Complex ym, double kr, Complex y_star) {
  Group const& g = f.group;
  Complex const z_eq = g.series * z2;
  Complex const v2 = g.turns * kr * lag(g.clock) * f.u[0] / (1.0 + z_eq * y_star);
  auto const lv = positive_sequence(v2);
  Complex const line = y_star * v2;
  double const windings = (g.whv == "D" ? 9.0 : 3.0) * std::norm(f.u[0]);
  Complex const total = 3.0 * v2 * std::conj(line) + 3.0 * z_eq * std::norm(line) + std::conj(ym) * windings;
  for (int p = 0; p < 3; ++p) {
    expect_near(f.lv.get_port_potential(p), lv[p], 1e-8);
    expect_near(f.transformer.side2[p]->current, -line * std::pow(kA, p), 1e-8);
    Complex const hv_current = std::conj(total / 3.0 / f.u[p]);
    expect_near(f.transformer.side1[p]->current, hv_current, 1e-8);
    expect_near(f.source.ports[p].current, -hv_current, 1e-8);
  }
  if (g.whv == "Y") expect_near(f.transformer.side1[3]->current, Complex(0.0, 0.0), 1e-8);
  if (g.wlv != "d") {
    EXPECT_EQ(f.lv.get_port_potential(3), Complex(0.0, 0.0));
    expect_near(f.transformer.side2[3]->current, Complex(0.0, 0.0), 1e-8);
  }
}

class ThreePhaseTransformerLoadFlow : public ::testing::TestWithParam<Group> {};

TEST_P(ThreePhaseTransformerLoadFlow, BalancedAdmittanceLoad) {
  Group const& g = GetParam();
  Complex const z2(0.012, 0.04);
  Complex const ym(2e-7, -1.2e-6);
  double const kr = 400.0 / 20000.0 / g.turns;
  Complex const y_star(8.0, -3.0);
  Feeder f(g, positive_sequence(Complex(11547.0, 0.0)), z2, ym, kr);
  if (g.wlv == "d") {
    std::vector<Complex> const y(3, y_star / 3.0);
    f.load = std::make_unique<DeltaAdmittanceLoad>(3, y.data());
  } else {
    std::vector<Complex> const y(3, y_star);
    f.load = std::make_unique<AdmittanceLoad>(4, y.data());
  }
  f.build();
  Newton solver(f.network.get(), false);
  auto const [iterations, error] = solver.solve_load_flow(20, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 20);
  check_balanced(f, z2, ym, kr, y_star);
}

INSTANTIATE_TEST_SUITE_P(VectorGroups, ThreePhaseTransformerLoadFlow, ::testing::ValuesIn(all_groups()),
                         [](auto const& info) { return name_of(info.param); });

class ThreePhaseTransformerSolvers : public ::testing::TestWithParam<SolverKind> {};

// Dyn11 with unbalanced constant-power loads. Each LV phase sits on the limb
// of one HV delta winding (a on a-b, b on b-c, c on c-a):
//   V_LVp - V_LVn = kr (V_HVp - V_HVp+1) + z2 J_p, J_p the current into LV phase p,
// and each HV delta winding carries ym times its voltage minus kr J_p, the
// HV line current being the difference of the two windings at that line.
TEST_P(ThreePhaseTransformerSolvers, UnbalancedDyn11) {
  Complex const z2(0.012, 0.04);
  Complex const ym(2e-7, -1.2e-6);
  double const kr = 400.0 / 20000.0 / kSqrt3;
  Group const g{"D", "y", 11, kSqrt3, 1.0};
  std::vector<Complex> const s = {Complex(60e3, 20e3), Complex(15e3, 0.0), Complex(35e3, -5e3)};
  Feeder f(g, positive_sequence(Complex(11547.0, 0.0)), z2, ym, kr);
  f.load = std::make_unique<PowerLoad>(4, s.data());
  f.build();
  auto solver = GetParam().make(f.network.get());
  auto check = [&](double ratio, Complex series, Complex magnetising) {
    auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
    EXPECT_LE(error, kTolerance);
    EXPECT_LT(iterations, 50);
    std::vector<Complex> j(3), winding(3);
    for (int p = 0; p < 3; ++p) {
      Complex const v = f.lv.get_port_potential(p);
      j[p] = f.transformer.side2[p]->current;
      expect_near(j[p], -std::conj(s[p] / v), 1e-8);  // the load's power at its voltage
      Complex const u1 = f.u[p] - f.u[(p + 1) % 3];
      expect_near(v, ratio * u1 + series * j[p], 1e-8);
      winding[p] = magnetising * u1 - ratio * j[p];
    }
    for (int p = 0; p < 3; ++p) {
      expect_near(f.transformer.side1[p]->current, winding[p] - winding[(p + 2) % 3], 1e-8);
    }
    EXPECT_EQ(f.lv.get_port_potential(3), Complex(0.0, 0.0));
    expect_near(f.transformer.side2[3]->current, -(j[0] + j[1] + j[2]), 1e-8);
    EXPECT_GT(std::abs(j[0] + j[1] + j[2]), 1.0);  // unbalanced: the LV neutral carries current
  };
  check(kr, z2, ym);

  // New parameters reach the same tape.
  Complex const z2_new(0.02, 0.03);
  Complex const ym_new(0.0, -2e-6);
  double const kr_new = 1.02 * kr;
  f.transformer.update_transformer_parameters(z2_new, ym_new, Complex(kr_new, 0.0));
  check(kr_new, z2_new, ym_new);
}

INSTANTIATE_TEST_SUITE_P(NewtonSolvers, ThreePhaseTransformerSolvers, ::testing::ValuesIn(newton_solvers()),
                         [](auto const& info) { return info.param.name; });

TEST(ThreePhaseTransformerSolver, TestsLeaveTheirPotentialsInTheSolver) {
  Group const g{"D", "y", 11, kSqrt3, 1.0};
  double const kr = 400.0 / 20000.0 / kSqrt3;
  std::vector<Complex> const y(3, Complex(8.0, -3.0));
  Feeder f(g, positive_sequence(Complex(11547.0, 0.0)), Complex(0.012, 0.04), Complex(2e-7, -1.2e-6), kr);
  f.load = std::make_unique<AdmittanceLoad>(4, y.data());
  f.build();
  Newton solver(f.network.get(), false);
  solver.solve_load_flow(20, kTolerance);

  f.transformer.compute_open_circuit_parameters(20000.0, 400.0, 250e3);
  for (auto const* side : {&f.transformer.side1, &f.transformer.side2}) {
    for (Port const* port : *side) {
      Connection const& node = *port->connection;
      if (node.reference) continue;
      double const* p = node.potential.pointer();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(Complex(p[0], p[1]), node.potential.stored());
    }
  }
  expect_near(f.lv.get_port_potential(0), std::polar(400.0 / kSqrt3, M_PI / 6.0));
  EXPECT_EQ(f.hv.get_port_potential(0), Complex(20000.0 / kSqrt3, 0.0));

  // The source puts the HV side back; the next solve starts from the test values.
  auto const [iterations, error] = solver.solve_load_flow(20, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 20);
  check_balanced(f, Complex(0.012, 0.04), Complex(2e-7, -1.2e-6), kr, Complex(8.0, -3.0));
}

TEST(ThreePhaseTransformerSweep, FailsAtTheFirstBackwardPass) {
  Group const g{"D", "y", 11, kSqrt3, 1.0};
  std::vector<Complex> const y(3, Complex(8.0, -3.0));
  Feeder f(g, positive_sequence(Complex(11547.0, 0.0)), Complex(0.012, 0.04), Complex(0.0, 0.0), 0.01);
  f.load = std::make_unique<AdmittanceLoad>(4, y.data());
  f.build();
  BackwardForward solver(f.network.get());
  EXPECT_EQ(message_of([&]() { solver.solve_load_flow(10, kTolerance); }),
            "2 No backward-forward method has been defined for transformers yet.");
}

}  // namespace
