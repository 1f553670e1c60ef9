// Constant-power, -current and -admittance loads, star and delta.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/current_load.hpp"
#include "elements/flexible_load.hpp"
#include "elements/load_balancer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace {

// Default tolerance for complex comparisons; the port-sum check passes a tighter bound of its own.
ComplexNear const expect_near(1e-9);

// Taped port currents of a load for the given node potentials and parameters.
class Recording {
 public:
  // Recording is made once from the element as it stands, and its evaluate can later be given
  // other potentials and parameters.
  explicit Recording(Element& element) : recording_(element) {}
  std::vector<Complex> currents(std::vector<Complex> const& node_potentials, std::vector<Complex> const& params) {
    // The middle argument is passed empty, and only the first member of the returned pair, the
    // port currents, is kept.
    return recording_.evaluate(node_potentials, {}, params).first;
  }

 private:
  ElementRecording recording_;
};

// Branch (delta) or phase (star) voltages from port potentials.
std::vector<Complex> voltages_of(std::vector<Complex> const& v, bool delta) {
  // Delta gives one branch per port, v_k - v_(k+1), and the last wraps to port 0, so 3 ports give
  // v0-v1, v1-v2, v2-v0. Star gives n - 1 phase voltages, each against the last port as neutral.
  std::vector<Complex> u;
  if (delta) {
    for (std::size_t k = 0; k < v.size(); ++k) u.push_back(v[k] - v[(k + 1) % v.size()]);
  } else {
    for (std::size_t k = 0; k + 1 < v.size(); ++k) u.push_back(v[k] - v.back());
  }
  return u;
}

// Port currents from phase or branch currents, by the shape's wiring.
std::vector<Complex> port_currents_of(std::vector<Complex> const& a, bool delta) {
  std::vector<Complex> out;
  if (delta) {
    // Port j is the start of branch j and the end of branch j-1, so it carries a_j - a_(j-1). The
    // index adds a.size() before subtracting so the unsigned value never wraps: port 0 gets a_0 -
    // a_2.
    for (std::size_t j = 0; j < a.size(); ++j) out.push_back(a[j] - a[(j + a.size() - 1) % a.size()]);
  } else {
    // Star ports carry the phase currents unchanged, and the neutral, appended last, returns minus
    // their sum, so all port currents add to zero.
    Complex neutral(0.0, 0.0);
    for (Complex const& ak : a) {
      out.push_back(ak);
      neutral -= ak;
    }
    out.push_back(neutral);
  }
  return out;
}

// What the inner currents of a law must be at zero voltage: non-finite for the power and current
// laws, and exactly zero for the admittance law.
enum class AtZero { NonFinite, Zero };

struct LawCase {
  std::string name;
  // Selects the wiring used by voltages_of and port_currents_of, and the port count in
  // LoadLaw::ports.
  bool delta;
  // Builds a load from a port count and a pointer to its complex parameters.
  std::function<std::unique_ptr<LoadBase>(int, Complex const*)> make;
  // Calls the law's own update method for star or delta.
  std::function<void(LoadBase&, Complex const*)> update;
  // Expected branch or phase current, in a form other than the engine's.
  std::function<Complex(Complex const& parameter, Complex const& voltage)> expected;
  // Complex power U conj(a) that the law makes the phase absorb.
  std::function<Complex(Complex const& parameter, Complex const& voltage)> absorbed;
  // Chooses which checks ZeroVoltage runs.
  AtZero at_zero;
};

// Lets GoogleTest print only the case name when it reports a parameter.
void PrintTo(LawCase const& law, std::ostream* os) { *os << law.name; }

// a = conj(S) / conj(U), so U conj(a) = S, which is exactly power_absorbed.
Complex power_expected(Complex const& s, Complex const& u) { return std::conj(s) / std::conj(u); }
Complex power_absorbed(Complex const& s, Complex const&) { return s; }
Complex current_expected(Complex const& c, Complex const& u) {
  // The magnitude is |c| and the angle is that of the voltage shifted by arg(c). For example, c =
  // 10 at U = 230i gives 10i, which the worked example checks.
  return std::polar(std::abs(c), std::arg(u) + std::arg(c));
}
// U conj(a) = |U| e^(i arg U) |c| e^(-i(arg U + arg c)) = |U| conj(c).
Complex current_absorbed(Complex const& c, Complex const& u) { return std::abs(u) * std::conj(c); }
Complex admittance_expected(Complex const& y, Complex const& u) {
  // The product Y U written out by real and imaginary parts, so it is not the engine's own complex
  // multiply.
  return {y.real() * u.real() - y.imag() * u.imag(), y.real() * u.imag() + y.imag() * u.real()};
}
// U conj(Y U) = |U|^2 conj(Y).
Complex admittance_absorbed(Complex const& y, Complex const& u) { return std::norm(u) * std::conj(y); }

template <class L>
std::function<std::unique_ptr<LoadBase>(int, Complex const*)> maker() {
  // One factory per load type, so each law case can build its load from the same (count, values)
  // signature.
  return [](int n, Complex const* values) { return std::make_unique<L>(n, values); };
}

std::vector<LawCase> law_cases() {
  // Exactly one cast succeeds for a load of this law; the other gives null and its call is
  // skipped.
  auto const powers = [](LoadBase& load, Complex const* values) {
    if (auto* star = dynamic_cast<PowerLoad*>(&load)) star->update_powers(values);
    if (auto* delta = dynamic_cast<DeltaPowerLoad*>(&load)) delta->update_powers(values);
  };
  auto const currents = [](LoadBase& load, Complex const* values) {
    if (auto* star = dynamic_cast<CurrentLoad*>(&load)) star->update_currents(values);
    if (auto* delta = dynamic_cast<DeltaCurrentLoad*>(&load)) delta->update_currents(values);
  };
  auto const admittances = [](LoadBase& load, Complex const* values) {
    if (auto* star = dynamic_cast<AdmittanceLoad*>(&load)) star->update_admittances(values);
    if (auto* delta = dynamic_cast<DeltaAdmittanceLoad*>(&load)) delta->update_admittances(values);
  };
  // Six cases: each of the three laws, star and delta.
  return {
      {"PowerLoad", false, maker<PowerLoad>(), powers, power_expected, power_absorbed, AtZero::NonFinite},
      {"DeltaPowerLoad", true, maker<DeltaPowerLoad>(), powers, power_expected, power_absorbed, AtZero::NonFinite},
      {"CurrentLoad", false, maker<CurrentLoad>(), currents, current_expected, current_absorbed, AtZero::NonFinite},
      {"DeltaCurrentLoad", true, maker<DeltaCurrentLoad>(), currents, current_expected, current_absorbed,
       AtZero::NonFinite},
      {"AdmittanceLoad", false, maker<AdmittanceLoad>(), admittances, admittance_expected, admittance_absorbed,
       AtZero::Zero},
      {"DeltaAdmittanceLoad", true, maker<DeltaAdmittanceLoad>(), admittances, admittance_expected, admittance_absorbed,
       AtZero::Zero},
  };
}

// Four ports: three phases around 230 V and a slightly displaced neutral.
std::vector<Complex> const kPotentials = {230.0, 231.0 * kA, 229.0 * kA* kA, Complex(2.0, -1.0)};
// Differs from kPotentials in every port, so a tape that only replayed its recording point would
// fail.
std::vector<Complex> const kOtherPotentials = {Complex(225.0, 10.0), 228.0 * kA, 232.0 * kA* kA, Complex(-3.0, 0.5)};
// Four values are given, but the tests use only the first three, one per record.
std::vector<Complex> const kParameters = {Complex(1000.0, 500.0), Complex(-300.0, 200.0), Complex(40.0, -700.0),
                                          Complex(150.0, 150.0)};
std::vector<Complex> const kOtherParameters = {Complex(800.0, -100.0), Complex(20.0, 600.0), Complex(-50.0, -50.0),
                                               Complex(300.0, 0.0)};

class LoadLaw : public ::testing::TestWithParam<LawCase> {
 protected:
  // Star loads use all four ports (three phases and a neutral); delta loads
  // use the three phase ports.
  int ports() const { return GetParam().delta ? 3 : 4; }
  // Delta loads drop the fourth (neutral) entry.
  std::vector<Complex> potentials(std::vector<Complex> const& all) const {
    return {all.begin(), all.begin() + ports()};
  }
  // Three records either way: three phases or three branches.
  std::size_t records() const { return 3; }
  // Reference inner currents: the case's expected law applied to each phase or branch voltage of
  // v.
  std::vector<Complex> expected_inner(std::vector<Complex> const& v, std::vector<Complex> const& params) const {
    auto const u = voltages_of(v, GetParam().delta);
    std::vector<Complex> a;
    for (std::size_t k = 0; k < u.size(); ++k) a.push_back(GetParam().expected(params[k], u[k]));
    return a;
  }
};

// Checks the plain path: inner currents against both the power identity and the expected current,
// then port currents against port_currents_of, then current balance.
TEST_P(LoadLaw, PlainEvaluationFollowsTheLaw) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  auto const v = potentials(kPotentials);
  set_potentials(*load, v);
  load->eval_currents(false);

  std::vector<Complex> inner(records());
  load->get_inner_currents(inner.data());
  auto const u = voltages_of(v, param.delta);
  for (std::size_t k = 0; k < u.size(); ++k) {
    // The absorbed power identity, independent of how a_k is formed.
    expect_near(u[k] * std::conj(inner[k]), param.absorbed(kParameters[k], u[k]));
    expect_near(inner[k], param.expected(kParameters[k], u[k]));
  }
  auto const currents = currents_of(*load);
  auto const expected = port_currents_of(inner, param.delta);
  Complex sum(0.0, 0.0);
  for (std::size_t j = 0; j < currents.size(); ++j) {
    expect_near(currents[j], expected[j]);
    sum += currents[j];
  }
  // Star: the neutral returns the phase currents; delta: the ports balance.
  expect_near(sum, Complex(0.0, 0.0), 1e-12);
}

// Records once at kPotentials, then replays the tape at the recorded point and at a different
// point with different parameters.
TEST_P(LoadLaw, TapedEvaluationFollowsTheLawAtAnyPointAndParameter) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  set_potentials(*load, potentials(kPotentials));
  Recording recording(*load);
  std::vector<Complex> const params(kParameters.begin(), kParameters.begin() + 3);
  std::vector<Complex> const other_params(kOtherParameters.begin(), kOtherParameters.begin() + 3);
  // The second pair changes both potentials and parameters, so the tape must take both as inputs.
  for (auto const& [all, p] : {std::pair{kPotentials, params}, std::pair{kOtherPotentials, other_params}}) {
    auto const v = potentials(all);
    auto const taped = recording.currents(v, p);
    auto const expected = port_currents_of(expected_inner(v, p), param.delta);
    ASSERT_EQ(taped.size(), expected.size());
    for (std::size_t j = 0; j < taped.size(); ++j) expect_near(taped[j], expected[j]);
  }
}

// At zero voltage, the plain evaluation must not throw, and both paths must give the result that
// at_zero names for the law.
TEST_P(LoadLaw, ZeroVoltage) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  std::vector<Complex> const zeros(static_cast<std::size_t>(ports()), Complex(0.0, 0.0));
  set_potentials(*load, zeros);
  // For the power and current laws, the plain path yields non-finite values rather than an
  // exception.
  EXPECT_NO_THROW(load->eval_currents(false));
  std::vector<Complex> inner(records());
  load->get_inner_currents(inner.data());
  // The tape is recorded at the all-zero potentials set just above.
  Recording recording(*load);
  std::vector<Complex> const params(kParameters.begin(), kParameters.begin() + 3);
  auto const taped = recording.currents(zeros, params);
  // taped holds port currents; only the first three are compared with the inner currents'
  // behaviour.
  for (std::size_t k = 0; k < inner.size(); ++k) {
    if (param.at_zero == AtZero::Zero) {
      EXPECT_EQ(inner[k], Complex(0.0, 0.0));
      EXPECT_EQ(taped[k].real(), 0.0);
      EXPECT_EQ(taped[k].imag(), 0.0);
    } else {
      EXPECT_FALSE(std::isfinite(inner[k].real())) << k;
      EXPECT_FALSE(std::isfinite(inner[k].imag())) << k;
      // The taped path must give NaN specifically, while the plain path may give any non-finite
      // value.
      EXPECT_TRUE(std::isnan(taped[k].real())) << k;
      EXPECT_TRUE(std::isnan(taped[k].imag())) << k;
    }
  }
}

// Each record contributes one complex parameter, as two doubles (real, then imaginary), and there
// are no independent variables.
TEST_P(LoadLaw, DeclaresAndLinksOneComplexParameterPerRecord) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  // The leading -1.0 shows declare_dynamic_variables appends to the vector instead of replacing
  // it.
  std::vector<double> declared{-1.0};  // appended after what is there
  load->declare_dynamic_variables(declared);
  std::vector<double> expected{-1.0};
  for (std::size_t k = 0; k < records(); ++k) {
    expected.push_back(kParameters[k].real());
    expected.push_back(kParameters[k].imag());
  }
  EXPECT_EQ(declared, expected);
  std::vector<double> independent;
  load->declare_independent_variables(independent);
  EXPECT_TRUE(independent.empty());

  // Two leading slots that belong to no one, then two per record.
  Eigen::VectorXd values = Eigen::VectorXd::Zero(2 + 2 * static_cast<Eigen::Index>(records()));
  ADVector taped = values.cast<ADouble>();
  // Linking starts at slot 2 and must advance the index by two per record, ending at 8 for three
  // records.
  int index = 2;
  load->link_dynamic_variables(taped, values, index);
  EXPECT_EQ(index, 2 + 2 * static_cast<int>(records()));
  int unknowns = 0;
  load->link_independent_variables(taped, values, unknowns);
  EXPECT_EQ(unknowns, 0);

  // Linked: the plain evaluation reads the solver's numbers.
  for (std::size_t k = 0; k < records(); ++k) {
    // Writes go into the linked vector only. If the load still used its own copies, the currents
    // below would follow kParameters.
    values[2 + 2 * static_cast<Eigen::Index>(k)] = kOtherParameters[k].real();
    values[3 + 2 * static_cast<Eigen::Index>(k)] = kOtherParameters[k].imag();
  }
  auto const v = potentials(kPotentials);
  set_potentials(*load, v);
  load->eval_currents(false);
  // All four kOtherParameters are passed, but expected_inner reads only one per voltage, so three.
  auto const expected_currents =
      port_currents_of(expected_inner(v, {kOtherParameters.begin(), kOtherParameters.end()}), param.delta);
  auto const currents = currents_of(*load);
  for (std::size_t j = 0; j < currents.size(); ++j) expect_near(currents[j], expected_currents[j]);

  // Unlinking keeps the last values read.
  load->unlink_variables(values.data(), values.data() + values.size());
  values.setZero();
  std::vector<double> after;
  // after starts empty, so record k sits at 2k and 2k+1 without the offset used above.
  load->declare_dynamic_variables(after);
  for (std::size_t k = 0; k < records(); ++k) {
    EXPECT_EQ(after[2 * k], kOtherParameters[k].real());
    EXPECT_EQ(after[2 * k + 1], kOtherParameters[k].imag());
  }
}

TEST_P(LoadLaw, UpdateWritesThroughAndShowsInInnerCurrents) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  auto const v = potentials(kPotentials);
  set_potentials(*load, v);
  // Zero-filled, so the linked parameters read as zero until an update writes them.
  Eigen::VectorXd values = Eigen::VectorXd::Zero(2 * static_cast<Eigen::Index>(records()));
  ADVector const taped = values.cast<ADouble>();
  int index = 0;
  load->link_dynamic_variables(taped, values, index);
  // The solver's vector holds stale numbers until the update writes them.
  load->eval_currents(false);

  // An update must write into the solver's linked vector, not only into the load.
  param.update(*load, kOtherParameters.data());
  for (std::size_t k = 0; k < records(); ++k) {
    EXPECT_EQ(values[2 * static_cast<Eigen::Index>(k)], kOtherParameters[k].real());
    EXPECT_EQ(values[2 * static_cast<Eigen::Index>(k) + 1], kOtherParameters[k].imag());
  }
  std::vector<Complex> inner(records());
  load->get_inner_currents(inner.data());
  auto const updated = expected_inner(v, {kOtherParameters.begin(), kOtherParameters.end()});
  if (param.delta) {
    // Computed now from the present potentials and parameters.
    for (std::size_t k = 0; k < inner.size(); ++k) expect_near(inner[k], updated[k]);
  } else {
    // The currents of the last evaluation, made with zero parameters.
    for (std::size_t k = 0; k < inner.size(); ++k) EXPECT_EQ(inner[k], Complex(0.0, 0.0));
    // Evaluating again reads the updated linked values and gives the new currents.
    load->eval_currents(false);
    load->get_inner_currents(inner.data());
    for (std::size_t k = 0; k < inner.size(); ++k) expect_near(inner[k], updated[k]);
  }
  // Restores the load's own parameter copies before values goes out of scope.
  load->unlink_variables(values.data(), values.data() + values.size());
}

TEST_P(LoadLaw, BackwardIsThePlainEvaluationAndForwardDoesNothing) {
  auto const& param = GetParam();
  auto load = param.make(ports(), kParameters.data());
  auto const v = potentials(kPotentials);
  set_potentials(*load, v);
  // Sentinel taped currents: backward must leave them untouched.
  for (auto& port : load->ports) port.taped_current = ADComplex(7.0, 7.0);
  load->backward();
  auto const expected = port_currents_of(expected_inner(v, kParameters), param.delta);
  auto const currents = currents_of(*load);
  for (std::size_t j = 0; j < currents.size(); ++j) {
    expect_near(currents[j], expected[j]);
    // Shows that backward wrote only the plain currents.
    EXPECT_EQ(CppAD::Value(load->ports[j].taped_current.real()), 7.0);
  }
  // forward returns 0.0 and leaves currents unchanged, and the potentials read back are the ones
  // that were set.
  EXPECT_EQ(load->forward(), 0.0);
  EXPECT_EQ(currents_of(*load), currents);
  std::vector<Complex> after(v.size());
  load->get_potentials(static_cast<int>(after.size()), after.data());
  EXPECT_EQ(after, v);
}

// Each case's name becomes the test suffix, so names must stay valid GoogleTest identifiers, with
// no spaces.
INSTANTIATE_TEST_SUITE_P(AllLaws, LoadLaw, ::testing::ValuesIn(law_cases()),
                         [](auto const& info) { return info.param.name; });

// Hand-worked values of the three laws.
TEST(LoadValues, WorkedExamples) {
  // Two ports: one phase and a neutral at 0, so U = 230 and a = conj(S) / 230 = (1000 - 500i) /
  // 230, about 4.348 - 2.174i.
  Complex const s(1000.0, 500.0);
  PowerLoad power(2, &s);
  set_potentials(power, {230.0, 0.0});
  power.eval_currents(false);
  expect_near(power.ports[0].current, Complex(1000.0 / 230.0, -500.0 / 230.0));
  // The neutral returns the phase current.
  expect_near(power.ports[1].current, -Complex(1000.0 / 230.0, -500.0 / 230.0));
  EXPECT_NEAR(power.ports[0].current.real(), 4.348, 1e-3);
  EXPECT_NEAR(power.ports[0].current.imag(), -2.174, 1e-3);

  struct Case {
    Complex c;
    Complex expected;
  };
  // At U = 230i, c = 10 keeps the voltage angle and gives 10i; c = -10i shifts it by -90 degrees
  // and gives 10.
  for (auto const& [c, expected] : {Case{{10.0, 0.0}, {0.0, 10.0}}, Case{{0.0, -10.0}, {10.0, 0.0}}}) {
    CurrentLoad load(2, &c);
    set_potentials(load, {Complex(0.0, 230.0), 0.0});
    load.eval_currents(false);
    expect_near(load.ports[0].current, expected);
  }

  // Same admittance on every branch: port k gets Y (U_k - U_(k-1)).
  std::vector<Complex> const y(3, Complex(0.02, -0.01));
  DeltaAdmittanceLoad delta(3, y.data());
  std::vector<Complex> const v = {Complex(400.0, 0.0), Complex(-200.0, -346.0), Complex(-200.0, 346.0)};
  set_potentials(delta, v);
  delta.eval_currents(false);
  Complex const u[3] = {v[0] - v[1], v[1] - v[2], v[2] - v[0]};
  // (k + 2) % 3 is k - 1 modulo 3, so port 0 gets Y (u_0 - u_2).
  for (int k = 0; k < 3; ++k) expect_near(delta.ports[k].current, y[0] * (u[k] - u[(k + 2) % 3]));
}

TEST(LoadShapes, DeltaPortCurrentsFromBranchCurrents) {
  std::vector<Complex> const y = {Complex(1.0, 0.0), Complex(0.0, 2.0), Complex(3.0, -1.0)};
  DeltaAdmittanceLoad load(3, y.data());
  // Branch voltages 1, 2i and -1-2i give a_0 = 1, a_1 = -4, a_2 = -5-5i.
  set_potentials(load, {Complex(0.0, 0.0), Complex(-1.0, 0.0), Complex(-1.0, -2.0)});
  load.eval_currents(false);
  Complex const a0(1.0, 0.0), a1(-4.0, 0.0), a2(-5.0, -5.0);
  // Port 0 starts branch 0 and ends branch 2: 1 - (-5 - 5i) = 6 + 5i.
  expect_near(load.ports[0].current, a0 - a2);
  expect_near(load.ports[1].current, a1 - a0);
  expect_near(load.ports[2].current, a2 - a1);
}

TEST(LoadShapes, ReferencedNeutralReadsZero) {
  // Worked values: 0.5 * 10 = 5; 0.5i * 10i = -5; (1 + i)(-10) = -10 - 10i; the neutral returns 10
  // + 10i.
  std::vector<Complex> const y = {Complex(0.5, 0.0), Complex(0.0, 0.5), Complex(1.0, 1.0)};
  AdmittanceLoad load(4, y.data());
  set_potentials(load, {Complex(10.0, 0.0), Complex(0.0, 10.0), Complex(-10.0, 0.0), Complex(50.0, 50.0)});
  PotentialRef ref;
  // Connects port 3 to the reference, so its own 50 + 50i is not what the load uses as the neutral
  // potential.
  load.connect(ref, {{3, 0}});
  ASSERT_TRUE(load.ports[3].connection->reference);
  load.eval_currents(false);
  // These values hold only if the phase voltages are the raw potentials, that is, if the neutral
  // counts as zero.
  expect_near(load.ports[0].current, Complex(5.0, 0.0));
  expect_near(load.ports[1].current, Complex(-5.0, 0.0));
  expect_near(load.ports[2].current, Complex(-10.0, -10.0));
  expect_near(load.ports[3].current, Complex(10.0, 10.0));
}

TEST(LoadShapes, StarLoadOfOnePortHasNoRecordsAndNoCurrent) {
  // A star load with one port has only the neutral and no phases, so it is built here with no
  // parameters at all.
  PowerLoad power(1, nullptr);
  CurrentLoad current(1, nullptr);
  AdmittanceLoad admittance(1, nullptr);
  for (LoadBase* load : std::vector<LoadBase*>{&power, &current, &admittance}) {
    std::vector<double> declared;
    load->declare_dynamic_variables(declared);
    EXPECT_TRUE(declared.empty());
    load->ports[0].connection->write_potential(Complex(3.0, 4.0));
    // A nonzero current is planted first, so the check shows eval_currents actively writes zero.
    load->ports[0].current = Complex(9.0, 9.0);
    load->eval_currents(false);
    EXPECT_EQ(load->ports[0].current, Complex(0.0, 0.0));
    load->ports[0].current = Complex(9.0, 9.0);
    load->backward();
    EXPECT_EQ(load->ports[0].current, Complex(0.0, 0.0));
    Recording recording(*load);
    // The tape also gives zero, with an empty parameter list.
    EXPECT_EQ(recording.currents({Complex(1.0, 1.0)}, {})[0], Complex(0.0, 0.0));
  }
}

// The count that callers size their buffers by: one inner current per star
// phase or delta branch, and exactly that many written.
TEST(LoadShapes, InnerCurrentCountIsOnePerPhaseOrBranch) {
  // Four values cover the most records any case below builds, four for a four-port delta.
  std::vector<Complex> const values(4, Complex(1.0, 0.5));
  Control const constant("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0);
  FlexibleParameter parameter(constant, constant, Projection("euclidean", 1.0, 1.0), 1e4, -1e4, 1e4);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<LoadBase>(int)> make;
    bool delta;
  };
  std::vector<Case> const cases{
      {"power", [&](int n) { return std::make_unique<PowerLoad>(n, values.data()); }, false},
      {"current", [&](int n) { return std::make_unique<CurrentLoad>(n, values.data()); }, false},
      {"admittance", [&](int n) { return std::make_unique<AdmittanceLoad>(n, values.data()); }, false},
      {"flexible",
       [&](int n) {
         // Star flexible loads take one parameter pointer per phase, n - 1; delta flexible loads
         // take one per branch, n.
         return std::make_unique<FlexibleLoad>(n, values.data(),
                                               std::vector<FlexibleParameter*>(static_cast<std::size_t>(n - 1),
                                                                               &parameter));
       },
       false},
      {"delta power", [&](int n) { return std::make_unique<DeltaPowerLoad>(n, values.data()); }, true},
      {"delta current", [&](int n) { return std::make_unique<DeltaCurrentLoad>(n, values.data()); }, true},
      {"delta admittance", [&](int n) { return std::make_unique<DeltaAdmittanceLoad>(n, values.data()); }, true},
      {"delta flexible",
       [&](int n) {
         return std::make_unique<DeltaFlexibleLoad>(
             n, values.data(), std::vector<FlexibleParameter*>(static_cast<std::size_t>(n), &parameter));
       },
       true},
  };
  // Fills one slot past the expected count, to catch a write beyond inner_current_count.
  Complex const sentinel(-7.0, 7.0);
  for (auto const& c : cases) {
    // Star starts at one port, because zero ports throws (see PortCountLimits); delta is tried
    // with zero ports too.
    for (int n = c.delta ? 0 : 1; n <= 4; ++n) {
      SCOPED_TRACE(testing::Message() << c.name << " of " << n << " ports");
      auto const load = c.make(n);
      // Distinct potentials, 230, 231 and so on, so no voltage is zero.
      for (int k = 0; k < n; ++k) load->ports[static_cast<std::size_t>(k)].connection->write_potential(230.0 + k);
      load->eval_currents(false);
      // Star: n - 1 phases; delta: n branches.
      std::size_t const expected = static_cast<std::size_t>(c.delta ? n : n - 1);
      EXPECT_EQ(load->inner_current_count(), expected);
      std::vector<Complex> out(expected + 1, sentinel);
      load->get_inner_currents(out.data());
      for (std::size_t k = 0; k < expected; ++k) EXPECT_NE(out[k], sentinel) << k;
      EXPECT_EQ(out[expected], sentinel);
    }
  }
  LoadBalancer balancer(Complex(0.01, 0.05), Complex(1e-4, -1e-3), 1.0);
  // The balancer reports three inner currents.
  EXPECT_EQ(balancer.inner_current_count(), 3u);
}

TEST(LoadShapes, PortCountLimits) {
  Complex const values[1] = {Complex(1.0, 0.0)};
  // Star constructors must throw std::invalid_argument with exactly this text when given zero
  // ports.
  std::string const no_neutral = "A star load needs at least one port (n >= 1): its n - 1 phases, then the neutral.";
  EXPECT_THROW(PowerLoad(0, values), std::invalid_argument);
  EXPECT_EQ(message_of([&] { PowerLoad(0, values); }), no_neutral);
  EXPECT_EQ(message_of([&] { CurrentLoad(0, values); }), no_neutral);
  EXPECT_EQ(message_of([&] { AdmittanceLoad(0, values); }), no_neutral);

  // Delta loads accept zero ports: they have no ports, declare nothing, and every evaluation path
  // runs without throwing.
  DeltaPowerLoad power(0, values);
  DeltaCurrentLoad current(0, values);
  DeltaAdmittanceLoad admittance(0, values);
  for (LoadBase* load : std::vector<LoadBase*>{&power, &current, &admittance}) {
    EXPECT_TRUE(load->ports.empty());
    std::vector<double> declared;
    load->declare_dynamic_variables(declared);
    EXPECT_TRUE(declared.empty());
    EXPECT_NO_THROW(load->eval_currents(false));
    // Both values of the eval_currents flag are exercised, not only the false used elsewhere.
    EXPECT_NO_THROW(load->eval_currents(true));
    EXPECT_NO_THROW(load->backward());
  }
}

}  // namespace
