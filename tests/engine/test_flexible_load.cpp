// Flexible loads, star and delta: currents and powers from the control laws,
// plain and taped, the network's collection and numbering of the flexible
// parameters, and load flows solved end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "control_reference.hpp"
#include "elements/bus.hpp"
#include "elements/control.hpp"
#include "elements/flexible_load.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"
#include "test_support.hpp"

namespace {

// ---- The control laws, written from their characteristics ----------------

using namespace control_reference;

// Settings around 400 V for the delta loads.
Numbers delta_numbers() {
  // The four voltage thresholds are given in increasing order, and the 8000 VA limit with a ±4000
  // var reactive range is about twice the default scale used by the star tests.
  Numbers n;
  n.set_voltages(380.0, 395.0, 410.0, 425.0);
  n.s_max = 8000.0;
  n.q_min = -4000.0;
  n.q_max = 4000.0;
  return n;
}

// A flexible parameter together with what it stands for.
struct Law {
  // The members are initialised in declaration order, so setting and numbers are already set when
  // make_parameter builds the engine's parameter from them. Moving parameter above them would hand
  // make_parameter unset values.
  Law(Setting setting_, Numbers numbers_)
      : setting(std::move(setting_)), numbers(numbers_), parameter(make_parameter(setting, numbers)) {}
  // Computes the expected power S' at voltage magnitude x for request s with control_reference. It
  // is independent of the engine's FlexibleParameter, so comparing the two checks the engine.
  Complex power(double x, Complex s) const { return reference_power(setting, numbers, x, s); }
  // conj(S' / U): the current of a phase at voltage u asking for s.
  Complex current(Complex u, Complex s) const { return std::conj(power(std::abs(u), s) / u); }
  // Keeps the reference numbers and the engine's parameter in step. Later expectations from
  // power() and current() then use the same limits the load now applies.
  void update(double s_max, double q_min, double q_max) {
    numbers.s_max = s_max;
    numbers.q_min = q_min;
    numbers.q_max = q_max;
    parameter->update_parameters(s_max, q_min, q_max);
  }

  Setting setting;
  Numbers numbers;
  // Owned here, while loads hold only the raw pointer. Every Law is therefore declared before the
  // loads that use it, so it is destroyed after them.
  std::unique_ptr<FlexibleParameter> parameter;
};

// ---- Helpers ---------------------------------------------------------------

ComplexNear const expect_near(1e-9);

// The taped port currents of a network's first element, recorded through the
// network's own numbering: node potentials are the independent variables,
// the element's powers and the flexible parameters the dynamic parameters.
// Every link is dropped afterwards, so the objects keep their values.
class NetworkTape {
 public:
  // Records a CppAD tape of the first element's port currents. The network's initial potentials
  // are the independent variables and its declared parameters are the dynamic parameters. Only
  // ports of network.elements.front() are taped, so each test puts the load first.
  explicit NetworkTape(ElectricalNetwork& network) : element_(*network.elements.front()) {
    auto [x0, p0] = network.declare_variables();
    // Assigning the maps copies the declared values into owned vectors. link_variables can then
    // point the network's objects into x_ and p_, which outlive x0 and p0.
    x_ = Eigen::Map<Eigen::VectorXd>(x0.data(), static_cast<Eigen::Index>(x0.size()));
    p_ = Eigen::Map<Eigen::VectorXd>(p0.data(), static_cast<Eigen::Index>(p0.size()));
    ADVector x_ad = x_.cast<ADouble>();
    ADVector p_ad = p_.cast<ADouble>();
    // Passing p_ad as dynamic parameters lets new_dynamic change the powers and limits later
    // without re-recording.
    CppAD::Independent(x_ad, p_ad);
    // Must come before eval_currents(true), so the taped evaluation reads the AD variables instead
    // of the plain values.
    network.link_variables(x_ad, x_, p_ad, p_);
    element_.eval_currents(true);
    // Two outputs per port, real part then imaginary part, because the tape's range is real.
    ADVector y(2 * static_cast<Eigen::Index>(element_.ports.size()));
    for (std::size_t k = 0; k < element_.ports.size(); ++k) {
      y[2 * k] = element_.ports[k].taped_current.real();
      y[2 * k + 1] = element_.ports[k].taped_current.imag();
    }
    fun_.Dependent(x_ad, y);
    // Unlinks by address range: the linked objects point into x_ and p_. This is the same range
    // check that FlexibleNumbering verifies through pointer().
    network.unlink_variables(x_.data(), x_.data() + x_.size());
    network.unlink_variables(p_.data(), p_.data() + p_.size());
  }

  // The taped currents at the values declared when recording.
  std::vector<Complex> currents() {
    // Sets the dynamic parameters to the declared values before the zero-order forward sweep. The
    // taped result can then be compared with a plain eval_currents at the same state.
    fun_.new_dynamic(p_);
    Eigen::VectorXd const y = fun_.Forward(0, x_);
    std::vector<Complex> out;
    // Pairs the outputs back into one complex current per port, in port order.
    for (Eigen::Index k = 0; k < y.size(); k += 2) out.emplace_back(y[k], y[k + 1]);
    return out;
  }

 private:
  // A reference into the network's first element, which must outlive the tape.
  Element& element_;
  Eigen::VectorXd x_;
  Eigen::VectorXd p_;
  CppAD::ADFun<double> fun_;
};

// Each Setting lists the P law, the Q law and the projection, in that order. Only kConstant leaves
// both powers at the request.
Setting const kConsumption{"p_max_u_consumption", "q_u", "euclidean"};
Setting const kProduction{"p_max_u_production", "constant", "keep_p"};
Setting const kReactive{"constant", "q_u", "keep_q"};
Setting const kConstant{"constant", "constant", "euclidean"};

}  // namespace

// ---- Star -------------------------------------------------------------------

TEST(StarFlexibleLoad, ConstantLawsDrawTheirPowers) {
  // With constant laws each phase draws conj(s_k / (v_k - v_n)). The neutral at 5-2j is off zero,
  // so phase voltages must be taken against it; phase 0 sees 225+3j.
  Law const law(kConstant, Numbers());
  std::vector<Complex> const s = {Complex(1000.0, 500.0), Complex(-300.0, 200.0), Complex(2500.0, 0.0)};
  // Four ports are three phases plus the neutral, so three parameters are needed, and one
  // parameter may fill all of them.
  FlexibleLoad load(4, s.data(), {law.parameter.get(), law.parameter.get(), law.parameter.get()});
  std::vector<Complex> const v = {Complex(230.0, 1.0), 228.0 * kA, 233.0 * kA * kA, Complex(5.0, -2.0)};
  set_potentials(load, v);
  load.eval_currents(false);
  auto const currents = currents_of(load);
  Complex sum(0.0, 0.0);
  for (int k = 0; k < 3; ++k) {
    expect_near(currents[k], std::conj(s[k] / (v[k] - v[3])));
    sum += currents[k];
  }
  // The neutral returns the phase currents: with nothing else on it, its current is minus their
  // sum.
  expect_near(currents[3], -sum);

  // Taping the same load through a network must reproduce the plain currents, neutral included.
  ElectricalNetwork network({&load});
  NetworkTape tape(network);
  auto const taped = tape.currents();
  for (int k = 0; k < 4; ++k) expect_near(taped[k], currents[k]);
}

// Each phase applies its law to its own voltage; one parameter may serve all.
TEST(StarFlexibleLoad, EachPhaseFollowsItsLawAtItsOwnVoltage) {
  std::vector<Complex> const s = {Complex(3000.0, 500.0), Complex(-3000.0, 500.0), Complex(2000.0, 1000.0)};
  Complex const neutral(3.0, -4.0);
  // 214 V, 247 V and 246 V across the phases: on the ramps of the laws.
  std::vector<Complex> const v = {neutral + 214.0, neutral + 247.0 * kA, neutral + 246.0 * kA * kA, neutral};
  Law const consumption(kConsumption, Numbers());
  Law const production(kProduction, Numbers());
  Law const reactive(kReactive, Numbers());
  struct Case {
    std::string name;
    std::vector<Law const*> laws;
  };
  // The same potentials are run with three different laws and with one law shared by all phases.
  for (Case const& c : std::vector<Case>{{"one law per phase", {&consumption, &production, &reactive}},
                                         {"one law for all", {&consumption, &consumption, &consumption}}}) {
    SCOPED_TRACE(c.name);
    FlexibleLoad load(4, s.data(),
                      {c.laws[0]->parameter.get(), c.laws[1]->parameter.get(), c.laws[2]->parameter.get()});
    set_potentials(load, v);
    load.eval_currents(false);
    auto const currents = currents_of(load);
    std::vector<Complex> powers(3);
    load.get_powers(powers.data());
    std::vector<Complex> inner(3);
    load.get_inner_currents(inner.data());
    Complex sum(0.0, 0.0);
    for (int k = 0; k < 3; ++k) {
      Complex const u = v[k] - neutral;
      // get_powers must report the controlled power S' from the reference at |u|, not the request
      // s.
      expect_near(powers[k], c.laws[k]->power(std::abs(u), s[k]));
      expect_near(currents[k], c.laws[k]->current(u, s[k]));
      // Ties the two outputs together: S' = u · conj(I) for each phase.
      expect_near(u * std::conj(currents[k]), powers[k]);
      // Exact equality: for a star load the inner current of a phase is its port current.
      EXPECT_EQ(inner[k], currents[k]);
      sum += currents[k];
    }
    expect_near(currents[3], -sum);
    // The laws do change the powers here.
    EXPECT_GT(std::abs(powers[0] - s[0]), 100.0);
    EXPECT_GT(std::abs(powers[1] - s[1]), 100.0);

    // Each case builds its own network and tape from the load constructed for it.
    ElectricalNetwork network({&load});
    NetworkTape tape(network);
    auto const taped = tape.currents();
    for (int k = 0; k < 4; ++k) expect_near(taped[k], currents[k]);
  }
}

// One port leaves no phase. nullptr powers and no parameters are accepted, and powers stays empty.
TEST(StarFlexibleLoad, OnePortLoadHasNoPhase) {
  FlexibleLoad load(1, nullptr, {});
  EXPECT_TRUE(load.powers.empty());
  std::vector<double> declared;
  load.declare_dynamic_variables(declared);
  EXPECT_TRUE(declared.empty());
  load.ports[0].current = Complex(7.0, 7.0);
  // The lone port's current is overwritten to zero rather than left at 7+7j.
  load.eval_currents(false);
  EXPECT_EQ(load.ports[0].current, Complex(0.0, 0.0));
  // get_powers and get_inner_currents write nothing for a load with no phase, so the first
  // sentinel stays at -1-1j.
  Complex sentinel[2] = {Complex(-1.0, -1.0), Complex(-1.0, -1.0)};
  load.get_powers(sentinel);
  load.get_inner_currents(sentinel);
  EXPECT_EQ(sentinel[0], Complex(-1.0, -1.0));
}

// ---- Delta ------------------------------------------------------------------

TEST(DeltaFlexibleLoad, BranchesFollowTheirLaws) {
  // A delta branch k runs from port k to port (k + 1) % 3 and has its own law. Branch 0 sees
  // 225+10j - (-163-10j) = 388+20j.
  Numbers const n = delta_numbers();
  Law const consumption(kConsumption, n);
  Law const production(kProduction, n);
  Law const reactive(kReactive, n);
  std::vector<Complex> const s = {Complex(6000.0, 1000.0), Complex(-5000.0, 0.0), Complex(3000.0, -2000.0)};
  // Branch voltages of about 388 V, 418 V and 402 V.
  std::vector<Complex> const v = {Complex(225.0, 10.0), Complex(-163.0, -10.0), Complex(40.0, 400.0)};
  DeltaFlexibleLoad load(3, s.data(),
                         {consumption.parameter.get(), production.parameter.get(), reactive.parameter.get()});
  std::vector<Law const*> const laws = {&consumption, &production, &reactive};
  set_potentials(load, v);
  load.eval_currents(false);

  std::vector<Complex> branch(3);
  std::vector<Complex> powers(3);
  for (int k = 0; k < 3; ++k) {
    Complex const u = v[k] - v[(k + 1) % 3];
    branch[k] = laws[k]->current(u, s[k]);
    powers[k] = laws[k]->power(std::abs(u), s[k]);
  }
  auto const currents = currents_of(load);
  // A port takes the branch leaving it minus the branch entering it: port 0 gets branch 0 minus
  // branch 2.
  expect_near(currents[0], branch[0] - branch[2]);
  expect_near(currents[1], branch[1] - branch[0]);
  expect_near(currents[2], branch[2] - branch[1]);
  // The three port currents of a delta load always cancel, since each branch current enters one
  // port and leaves another.
  expect_near(currents[0] + currents[1] + currents[2], Complex(0.0, 0.0));

  std::vector<Complex> inner(3);
  // For a delta load the inner currents are the branch currents, not the port currents.
  load.get_inner_currents(inner.data());
  std::vector<Complex> got_powers(3);
  load.get_powers(got_powers.data());
  for (int k = 0; k < 3; ++k) {
    expect_near(inner[k], branch[k]);
    expect_near(got_powers[k], powers[k]);
  }

  ElectricalNetwork network({&load});
  NetworkTape tape(network);
  auto const taped = tape.currents();
  // Only three ports here, with no neutral.
  for (int k = 0; k < 3; ++k) expect_near(taped[k], currents[k]);
}

// Moves the potentials after an evaluation without evaluating again. The inner currents and powers
// must follow the new branch voltages, while the port currents keep the last evaluated values
// exactly.
TEST(DeltaFlexibleLoad, InnerCurrentsAndPowersFollowThePresentPotentials) {
  Law const law(kConsumption, delta_numbers());
  std::vector<Complex> const s = {Complex(6000.0, 1000.0), Complex(5000.0, 0.0), Complex(3000.0, -2000.0)};
  DeltaFlexibleLoad load(3, s.data(), {law.parameter.get(), law.parameter.get(), law.parameter.get()});
  set_potentials(load, {Complex(225.0, 10.0), Complex(-163.0, -10.0), Complex(40.0, 400.0)});
  load.eval_currents(false);
  auto const before = currents_of(load);

  std::vector<Complex> const moved = {Complex(230.0, 0.0), Complex(-115.0, -199.0), Complex(-115.0, 199.0)};
  set_potentials(load, moved);
  std::vector<Complex> inner(3);
  load.get_inner_currents(inner.data());
  std::vector<Complex> powers(3);
  load.get_powers(powers.data());
  for (int k = 0; k < 3; ++k) {
    Complex const u = moved[k] - moved[(k + 1) % 3];
    expect_near(inner[k], law.current(u, s[k]));
    expect_near(powers[k], law.power(std::abs(u), s[k]));
  }
  // Exact equality: reading inner currents or powers does not write the port currents.
  EXPECT_EQ(currents_of(load), before);
}

TEST(DeltaFlexibleLoad, NoPortNoBranch) {
  // Zero ports are accepted for a delta load and give no branch. Both evaluation modes then run
  // without effect, and nothing is declared.
  DeltaFlexibleLoad load(0, nullptr, {});
  EXPECT_TRUE(load.powers.empty());
  load.eval_currents(false);
  load.eval_currents(true);
  std::vector<double> declared;
  load.declare_dynamic_variables(declared);
  EXPECT_TRUE(declared.empty());
}

// ---- Construction and failures ----------------------------------------------

TEST(FlexibleLoadConstruction, RefusesWhatItCouldNotRead) {
  // The star form needs at least one port and the delta form at least zero. The parameter count
  // must equal the phase count (ports minus one) for star or the branch count (ports) for delta,
  // and no entry may be null.
  Law const law(kConstant, Numbers());
  FlexibleParameter* const p = law.parameter.get();
  std::vector<Complex> const s(4, Complex(1.0, 0.0));
  EXPECT_THROW(FlexibleLoad(0, s.data(), {}), std::invalid_argument);
  EXPECT_THROW(DeltaFlexibleLoad(-1, s.data(), {}), std::invalid_argument);
  struct Case {
    bool delta;
    int n;
    std::vector<FlexibleParameter*> parameters;
  };
  // Four star ports need three parameters, so two or four are refused. Two star ports need one, so
  // none is refused. Three delta ports need three, so two are refused, as is a null third.
  for (Case const& c : std::vector<Case>{{false, 4, {p, p}},
                                         {false, 4, {p, p, p, p}},
                                         {false, 4, {p, nullptr, p}},
                                         {false, 2, {}},
                                         {true, 3, {p, p}},
                                         {true, 3, {p, p, nullptr}}}) {
    if (c.delta) {
      EXPECT_THROW(DeltaFlexibleLoad(c.n, s.data(), c.parameters), std::invalid_argument) << c.n;
    } else {
      EXPECT_THROW(FlexibleLoad(c.n, s.data(), c.parameters), std::invalid_argument) << c.n;
    }
  }
  try {
    // A constructor that does not throw reaches ADD_FAILURE. The message counts the parameters
    // given against the phases needed.
    FlexibleLoad(4, s.data(), {p, p});
    ADD_FAILURE();
  } catch (std::invalid_argument const& error) {
    EXPECT_EQ(std::string(error.what()),
              "A flexible load needs one flexible parameter per phase or branch: 2 given for 3");
  }
}

// A Q law in the P slot, or a P law in the Q slot, is accepted at construction. The failure
// appears at each evaluation, with a message naming P or Q.
TEST(FlexibleLoadFailures, BadPairingsFailEveryEvaluation) {
  Numbers const n;
  Law const good(kConsumption, n);
  Law const bad_p({"q_u", "constant", "euclidean"}, n);
  Law const bad_q({"constant", "p_max_u_production", "euclidean"}, n);
  std::vector<Complex> const s = {Complex(3000.0, 500.0), Complex(2000.0, 0.0), Complex(1000.0, 0.0)};
  std::vector<Complex> const v = {Complex(230.0, 0.0), 230.0 * kA, 230.0 * kA * kA, Complex(0.0, 0.0)};

  FlexibleLoad star(4, s.data(), {good.parameter.get(), bad_p.parameter.get(), good.parameter.get()});
  set_potentials(star, v);
  // Sentinels show which phases an aborted evaluation wrote.
  for (auto& port : star.ports) port.current = Complex(-1.0, -1.0);
  expect_runtime_error([&] { star.eval_currents(false); }, "Bad control type for P");
  // Phase 0 was written before phase 1 failed.
  expect_near(star.ports[0].current, good.current(v[0], s[0]));
  EXPECT_EQ(star.ports[1].current, Complex(-1.0, -1.0));
  // backward and get_powers go through the same laws, so they fail the same way.
  expect_runtime_error([&] { star.backward(); }, "Bad control type for P");
  std::vector<Complex> out(3);
  expect_runtime_error([&] { star.get_powers(out.data()); }, "Bad control type for P");

  // The bad Q law is on branch 2 here, so each delta evaluation reaches it after two good
  // branches.
  DeltaFlexibleLoad delta(3, s.data(), {good.parameter.get(), good.parameter.get(), bad_q.parameter.get()});
  set_potentials(delta, {v[0], v[1], v[2]});
  expect_runtime_error([&] { delta.eval_currents(false); }, "Bad control type for Q");
  expect_runtime_error([&] { delta.get_inner_currents(out.data()); }, "Bad control type for Q");
  expect_runtime_error([&] { delta.get_powers(out.data()); }, "Bad control type for Q");

  // A Newton solver fails while recording its tape.
  ElectricalNetwork network({&star});
  // Constructing a Newton solver records the tape, so the exception leaves the constructor. The
  // shared good parameter must not stay linked afterwards.
  expect_runtime_error([&] { Newton(&network, false); }, "Bad control type for P");
  EXPECT_FALSE(good.parameter->s_max.linked());
}

// ---- Collection and numbering by the network ----------------------------------

TEST(FlexibleNumbering, SharedParameterCountsOnce) {
  // The network gathers the flexible parameters into a set, so one object used by four phases of
  // two loads is listed once.
  Law const shared(kConsumption, Numbers());
  std::vector<Complex> const s1 = {Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0)};
  std::vector<Complex> const s2 = {Complex(7.0, 8.0)};
  FlexibleParameter* const p = shared.parameter.get();
  FlexibleLoad first(4, s1.data(), {p, p, p});
  FlexibleLoad second(2, s2.data(), {p});
  ElectricalNetwork network({&first, &second});
  EXPECT_EQ(network.flexible_parameters, (std::set<FlexibleParameter*>{p}));

  // The declared parameters are the loads' powers as real/imaginary pairs in element order, 1 to 6
  // then 7 and 8, followed by the shared parameter's s_max, q_min and q_max once. x has 2 reals
  // for each of the 6 unconnected ports.
  auto const [x, params] = network.declare_variables();
  EXPECT_EQ(x.size(), 12u);  // 6 nodes
  EXPECT_EQ(params, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 5000.0, -3000.0, 3000.0}));
}

TEST(FlexibleNumbering, ParametersFollowTheElementsInAddressOrder) {
  Law const a(kConsumption, Numbers());
  Law const b(kReactive, Numbers());
  // Gives b values distinct from a, so their positions in the vector can be told apart.
  b.parameter->update_parameters(100.0, 200.0, 300.0);
  std::vector<Complex> const s = {Complex(1.0, 2.0), Complex(3.0, 4.0), Complex(5.0, 6.0)};
  std::vector<Complex> const u = {Complex(230.0, 0.0)};
  // a is reached only through star and b through both star and delta. Their order in the vector
  // nevertheless follows address order, as a pointer set sorts them, not the order of first use.
  FlexibleLoad star(4, s.data(), {a.parameter.get(), b.parameter.get(), a.parameter.get()});
  DeltaFlexibleLoad delta(3, s.data(), {b.parameter.get(), b.parameter.get(), b.parameter.get()});
  PowerLoad plain(2, u.data());
  ElectricalNetwork network({&star, &plain, &delta});
  ASSERT_EQ(network.flexible_parameters.size(), 2u);

  FlexibleParameter* const low = std::min(a.parameter.get(), b.parameter.get());
  FlexibleParameter* const high = std::max(a.parameter.get(), b.parameter.get());
  // Fourteen power values come first: six from star, 230 and 0 from plain, and six from delta.
  // Each parameter then appends its own three limits, lower address first.
  std::vector<double> expected = {1, 2, 3, 4, 5, 6, 230, 0, 1, 2, 3, 4, 5, 6};
  for (FlexibleParameter const* parameter : {low, high}) parameter->declare_dynamic_variables(expected);
  auto const [x, params] = network.declare_variables();
  EXPECT_EQ(params, expected);
  ASSERT_EQ(params.size(), 20u);

  Eigen::VectorXd xs = Eigen::Map<Eigen::VectorXd const>(x.data(), static_cast<Eigen::Index>(x.size()));
  Eigen::VectorXd ps = Eigen::Map<Eigen::VectorXd const>(params.data(), 20);
  ADVector const x_ad = xs.cast<ADouble>();
  ADVector const p_ad = ps.cast<ADouble>();
  // After linking, each power and limit reads from its slot in ps. The pointers show star at 0,
  // plain at 6, delta at 8, low at 14 to 16 and high at 17 to 19.
  network.link_variables(x_ad, xs, p_ad, ps);
  EXPECT_EQ(star.powers[0].pointer(), ps.data());
  EXPECT_EQ(plain.powers[0].pointer(), ps.data() + 6);
  EXPECT_EQ(delta.powers[0].pointer(), ps.data() + 8);
  EXPECT_EQ(low->s_max.pointer(), ps.data() + 14);
  EXPECT_EQ(low->q_max.pointer(), ps.data() + 16);
  EXPECT_EQ(high->s_max.pointer(), ps.data() + 17);
  EXPECT_EQ(high->q_max.pointer(), ps.data() + 19);

  // Unlinking by the address range of ps frees powers and limits alike. b keeps 200 as its plain
  // value afterwards.
  network.unlink_variables(ps.data(), ps.data() + ps.size());
  network.unlink_variables(xs.data(), xs.data() + xs.size());
  for (FlexibleParameter const* parameter : {low, high}) {
    EXPECT_FALSE(parameter->s_max.linked());
    EXPECT_FALSE(parameter->q_min.linked());
    EXPECT_FALSE(parameter->q_max.linked());
  }
  EXPECT_FALSE(star.powers[2].linked());
  EXPECT_FALSE(delta.powers[2].linked());
  EXPECT_EQ(b.parameter->q_min.value(), 200.0);
}

TEST(FlexibleNumbering, SolverGoingAwayUnlinksTheParameters) {
  // One phase between the source's two ports, with bus port 1 referenced. The load gets a single
  // parameter.
  Law law(kConsumption, Numbers());
  std::vector<Complex> const s = {Complex(3000.0, 500.0)};
  std::vector<Complex> const u = {Complex(214.0, 0.0)};
  Complex const start[2] = {Complex(220.0, 0.0), Complex(0.0, 0.0)};
  VoltageSource source(2, u.data());
  Bus bus(2, start);
  FlexibleLoad load(2, s.data(), {law.parameter.get()});
  PotentialRef ref;
  bus.connect(source, same_ports(2));
  bus.connect(load, same_ports(2));
  bus.connect(ref, {{1, 0}});
  ElectricalNetwork network({&source, &bus, &load, &ref});
  {
    // The solver links the parameter for its lifetime. Law::update therefore reaches the solver's
    // parameter vector directly, where this network places s_max at index 4.
    Newton solver(&network, false);
    EXPECT_TRUE(law.parameter->s_max.linked());
    law.update(4000.0, -2000.0, 2000.0);
    EXPECT_EQ(solver.parameters[4], 4000.0);
    solver.solve_load_flow(20, 1e-9);
  }
  // Destroying the solver unlinks all three limits, each keeping its last linked value.
  EXPECT_FALSE(law.parameter->s_max.linked());
  EXPECT_FALSE(law.parameter->q_min.linked());
  EXPECT_FALSE(law.parameter->q_max.linked());
  EXPECT_EQ(law.parameter->s_max.value(), 4000.0);
  // With nothing linked, the update writes plain values. get_powers uses them at once, and a fresh
  // declare_variables puts them last.
  law.update(4500.0, -2500.0, 2500.0);
  std::vector<Complex> powers(1);
  load.get_powers(powers.data());
  expect_near(powers[0], law.power(214.0, s[0]));
  auto const [x, params] = network.declare_variables();
  EXPECT_EQ(std::vector<double>(params.end() - 3, params.end()), (std::vector<double>{4500.0, -2500.0, 2500.0}));
}

// ---- Load flows -----------------------------------------------------------------

namespace {

constexpr double kTolerance = 1e-9;

// A star source with its neutral referenced, a bus and a star flexible load
// with one law per phase. Without a line the bus sits at the source
// voltages, so each phase draws what its law gives at that voltage.
struct StarFeeder {
  // Declaration order matters: the laws and the vectors must exist before source, bus and load,
  // which read their pointers and data().
  Law consumption{kConsumption, Numbers()};
  Law production{kProduction, Numbers()};
  Law reactive{kReactive, Numbers()};
  std::vector<Law*> laws = {&consumption, &production, &reactive};
  std::vector<Complex> voltages = {Complex(214.0, 0.0), 247.0 * kA, 246.0 * kA* kA};
  std::vector<Complex> powers = {Complex(3000.0, 500.0), Complex(-3000.0, 500.0), Complex(2000.0, 1000.0)};
  std::vector<Complex> start = {Complex(220.0, 0.0), 225.0 * kA, 235.0 * kA* kA, Complex(0.0, 0.0)};

  VoltageSource source{4, voltages.data()};
  Bus bus{4, start.data()};
  FlexibleLoad load{
      4, powers.data(), {consumption.parameter.get(), production.parameter.get(), reactive.parameter.get()}};
  PotentialRef ref;
  std::unique_ptr<ElectricalNetwork> network;

  StarFeeder() {
    bus.connect(source, same_ports(4));
    bus.connect(load, same_ports(4));
    // The bus's fourth conductor is referenced, which fixes the neutral the phase voltages are
    // measured from.
    bus.connect(ref, {{3, 0}});
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus, &load, &ref});
  }

  // The bus must sit at the source voltages. The load and source currents must be the law's
  // current at those voltages with opposite signs, and get_powers must give S' at each |voltage|.
  void check_solution() const {
    auto const v = potentials_of(bus);
    auto const source_currents = currents_of(source);
    std::vector<Complex> got(3);
    load.get_powers(got.data());
    for (int k = 0; k < 3; ++k) {
      expect_near(v[k], voltages[k]);
      Complex const expected = laws[k]->current(voltages[k], powers[k]);
      expect_near(load.ports[k].current, expected, 1e-8);
      expect_near(source_currents[k], -expected, 1e-8);
      expect_near(got[k], laws[k]->power(std::abs(voltages[k]), powers[k]), 1e-8);
    }
  }
};

// A delta source centred by a delta reference, a bus and a delta flexible load.
struct DeltaFeeder {
  Numbers numbers = delta_numbers();
  Law consumption{kConsumption, numbers};
  Law production{kProduction, numbers};
  Law reactive{kReactive, numbers};
  std::vector<Law*> laws = {&consumption, &production, &reactive};
  // A delta source takes only two branch voltages. The third branch closes the loop as -(v0 + v1),
  // which check_solution assumes.
  std::vector<Complex> voltages = {Complex(388.0, 0.0), 418.0 * kA};
  std::vector<Complex> powers = {Complex(6000.0, 1000.0), Complex(-5000.0, 0.0), Complex(3000.0, -2000.0)};
  std::vector<Complex> start = {Complex(220.0, 120.0), Complex(-5.0, -230.0), Complex(-220.0, 110.0)};

  DeltaVoltageSource source{3, voltages.data()};
  Bus bus{3, start.data()};
  DeltaFlexibleLoad load{
      3, powers.data(), {consumption.parameter.get(), production.parameter.get(), reactive.parameter.get()}};
  // The delta reference fixes the otherwise floating common mode; check_solution expects the three
  // potentials to sum to zero.
  DeltaPotentialRef ref{3};
  std::unique_ptr<ElectricalNetwork> network;

  DeltaFeeder() {
    // All three elements share the bus's three conductors one to one.
    for (Element* element : std::vector<Element*>{&source, &load, &ref}) bus.connect(*element, same_ports(3));
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus, &load, &ref});
  }

  void check_solution() const {
    std::vector<Complex> const u = {voltages[0], voltages[1], -(voltages[0] + voltages[1])};
    auto const v = potentials_of(bus);
    // Branch k of the bus, from conductor k to (k + 1) % 3, must carry the source's branch
    // voltage.
    for (int k = 0; k < 3; ++k) expect_near(v[k] - v[(k + 1) % 3], u[k]);
    expect_near(v[0] + v[1] + v[2], Complex(0.0, 0.0), 1e-8);
    std::vector<Complex> branch(3);
    for (int k = 0; k < 3; ++k) branch[k] = laws[k]->current(u[k], powers[k]);
    auto const source_currents = currents_of(source);
    std::vector<Complex> got(3);
    load.get_powers(got.data());
    for (int k = 0; k < 3; ++k) {
      // Port k takes branch k minus branch (k + 2) % 3, the branch ending at k.
      Complex const port = branch[k] - branch[(k + 2) % 3];
      expect_near(load.ports[k].current, port, 1e-8);
      expect_near(source_currents[k], -port, 1e-8);
      expect_near(got[k], laws[k]->power(std::abs(u[k]), powers[k]), 1e-8);
    }
  }
};

}  // namespace

class FlexibleLoadFlow : public ::testing::TestWithParam<SolverKind> {};

TEST_P(FlexibleLoadFlow, StarLoadDrawsWhatItsLawsGive) {
  StarFeeder feeder;
  // Each SolverKind builds its own solver on the network. The load flow must converge within 50
  // iterations to the tolerance.
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  feeder.check_solution();
}

TEST_P(FlexibleLoadFlow, DeltaLoadDrawsWhatItsLawsGive) {
  DeltaFeeder feeder;
  auto solver = GetParam().make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  feeder.check_solution();
}

// Both solvers are reused after their first solve. New requests are pushed with update_powers, and
// new limits with Law::update, which also keeps the reference in step for check_solution.
TEST_P(FlexibleLoadFlow, UpdatesReachTheNextSolve) {
  StarFeeder star;
  DeltaFeeder delta;
  auto star_solver = GetParam().make(star.network.get());
  auto delta_solver = GetParam().make(delta.network.get());
  star_solver->solve_load_flow(50, kTolerance);
  delta_solver->solve_load_flow(50, kTolerance);

  star.powers = {Complex(2500.0, -500.0), Complex(-4000.0, 1000.0), Complex(3000.0, 0.0)};
  star.load.update_powers(star.powers.data());
  star.consumption.update(4000.0, -2000.0, 2500.0);
  star.production.update(6000.0, -3000.0, 3000.0);
  star.reactive.update(3500.0, -1500.0, 1000.0);
  delta.powers = {Complex(7000.0, 0.0), Complex(-2000.0, 500.0), Complex(1000.0, 3000.0)};
  delta.load.update_powers(delta.powers.data());
  // Only the delta consumption law changes its limits; the other two delta laws keep
  // delta_numbers.
  delta.consumption.update(9000.0, -5000.0, 5000.0);

  auto const [star_iterations, star_error] = star_solver->solve_load_flow(50, kTolerance);
  auto const [delta_iterations, delta_error] = delta_solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(star_error, kTolerance);
  EXPECT_LE(delta_error, kTolerance);
  EXPECT_LT(star_iterations, 50);
  EXPECT_LT(delta_iterations, 50);
  star.check_solution();
  delta.check_solution();
}

// Test names take the solver's own name.
INSTANTIATE_TEST_SUITE_P(AllSolvers, FlexibleLoadFlow, ::testing::ValuesIn(all_solvers()),
                         [](auto const& info) { return info.param.name; });

// The load's neutral floats on a node of its own: the phase voltages, and so
// the controlled powers, depend on where the neutral settles, which only the
// Newton solvers find.
class FlexibleFloatingNeutral : public ::testing::TestWithParam<SolverKind> {};

TEST_P(FlexibleFloatingNeutral, NeutralSettlesWhereThePhaseCurrentsCancel) {
  // Gentler laws than usual: full Newton steps then stay within reach of the
  // neutral's solution.
  Numbers n;
  // Only alpha differs from the defaults; the comment above gives the reason for choosing 20.
  n.set_alpha(20.0);
  Law consumption(kConsumption, n);
  Law reactive(kReactive, n);
  std::vector<Law const*> const laws = {&consumption, &reactive, &consumption};
  std::vector<Complex> const u = {Complex(218.0, 0.0), 243.0 * kA, 230.0 * kA * kA};
  std::vector<Complex> const s = {Complex(3000.0, 500.0), Complex(2000.0, 1000.0), Complex(2500.0, 0.0)};
  std::vector<Complex> const start = {Complex(225.0, 0.0), 240.0 * kA, 235.0 * kA * kA, Complex(0.0, 0.0)};
  VoltageSource source(4, u.data());
  Bus bus(4, start.data());
  // The two consumption phases share one parameter, and the reactive law sits on phase 1.
  FlexibleLoad load(4, s.data(), {consumption.parameter.get(), reactive.parameter.get(), consumption.parameter.get()});
  PotentialRef ref;
  bus.connect(source, same_ports(4));
  // Only the phase conductors are joined. The load's port 3 is left on a node of its own, so its
  // neutral is found by the solve.
  bus.connect(load, {{0, 0}, {1, 1}, {2, 2}});
  bus.connect(ref, {{3, 0}});
  ElectricalNetwork network({&source, &bus, &load, &ref});
  auto solver = GetParam().make(&network);
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);

  // A neutral more than 1 V from zero shows the imbalance moved it, so the phase voltages differ
  // from the source's.
  Complex const neutral = load.get_port_potential(3);
  EXPECT_GT(std::abs(neutral), 1.0);
  Complex sum(0.0, 0.0);
  for (int k = 0; k < 3; ++k) {
    // Each phase current follows its law at the source voltage less the solved neutral.
    Complex const expected = laws[k]->current(u[k] - neutral, s[k]);
    expect_near(load.ports[k].current, expected, 1e-8);
    sum += expected;
  }
  // Nothing else reaches the neutral node.
  EXPECT_LT(std::abs(sum), 1e-7);
  EXPECT_LT(std::abs(load.ports[3].current), 1e-7);
}

// Only the two Newton variants are run, per the comment on the class.
INSTANTIATE_TEST_SUITE_P(NewtonSolvers, FlexibleFloatingNeutral, ::testing::Values(kNewton, kNewtonGoldstein),
                         [](auto const& info) { return info.param.name; });

// ---- A flexible load behind a line ----------------------------------------------
//
// A single-phase source holds 232 V at bus 1, whose second conductor is the
// referenced neutral; a line of impedance z feeds bus 2, where the load
// draws conj(S'(|V2|) / V2). At the solution the line current (V1 - V2) / z
// equals that current, S' being the characteristic at the solved voltage.

namespace {

Complex const kLineImpedance(0.05, 0.02);

struct LineFeeder {
  // voltage and request are declared before source and load, whose constructors take their
  // addresses. The load reads request again on every update.
  Complex voltage{232.0, 0.0};
  Complex request;
  Law law;
  Complex const start1[2] = {Complex(225.0, 0.0), Complex(0.0, 0.0)};
  Complex const start2 = Complex(220.0, 0.0);
  VoltageSource source{2, &voltage};
  Bus bus1{2, start1};
  SimplifiedLine line{1, &kLineImpedance};
  Bus bus2{1, &start2};
  FlexibleLoad load;
  PotentialRef ref;
  std::unique_ptr<ElectricalNetwork> network;

  LineFeeder(Setting const& setting, Numbers const& numbers, Complex s)
      : request(s), law(setting, numbers), load(2, &request, {law.parameter.get()}) {
    wire_single_phase_feeder(source, ref, bus1, line, bus2, load);
    network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&source, &bus1, &line, &bus2, &load, &ref});
  }

  void update(Complex s) {
    // The member is written first, then update_powers hands the load its address.
    request = s;
    load.update_powers(&request);
  }

  // The solved state obeys Kirchhoff's law at both buses and the law at
  // the solved voltage; returns the power drawn.
  Complex check_solution(double tolerance) const {
    // drawn is recomputed from the reference at the solved |V2|, so a wrong law or a wrong voltage
    // would both show up.
    Complex const v2 = bus2.get_port_potential(0);
    Complex const drawn = law.power(std::abs(v2), request);
    Complex const current = std::conj(drawn / v2);
    expect_near((voltage - v2) / kLineImpedance, current, tolerance);
    expect_near(load.ports[0].current, current, tolerance);
    expect_near(load.ports[1].current, -current, tolerance);
    // The source supplies the line current at its first port, with the sign opposite to the
    // load's.
    expect_near(source.ports[0].current, -current, tolerance);
    std::vector<Complex> powers(1);
    load.get_powers(powers.data());
    expect_near(powers[0], drawn, tolerance);
    return drawn;
  }
};

struct OverLimitCase {
  std::string name;
  Setting setting;
  Complex request;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(OverLimitCase const& c, std::ostream* os) { *os << c.name; }

}  // namespace

class FlexibleOverLimit : public ::testing::TestWithParam<std::tuple<SolverKind, OverLimitCase>> {};

// Requests beyond the apparent-power limit are brought back onto it: the load
// still draws about S, in the direction its projection keeps.
TEST_P(FlexibleOverLimit, LoadDrawsTheLimit) {
  // Each case is run with each solver through Combine.
  auto const& [kind, c] = GetParam();
  Numbers const n = distinct_numbers();
  LineFeeder feeder(c.setting, n, c.request);
  auto solver = kind.make(feeder.network.get());
  auto const [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  Complex const drawn = feeder.check_solution(1e-7);
  // Within the smoothing margin of the projection: beyond the limit, the
  // part that a projection keeps is bounded by 1 + 1 / alpha times S.
  EXPECT_GT(std::abs(drawn), 0.999 * n.s_max);
  EXPECT_LT(std::abs(drawn), (1.0 + 1.5 / n.projection_alpha) * n.s_max);
  // keep_p must end with the reactive part below 1 var, and keep_q with the active part below 1 W.
  if (c.setting.projection == "keep_p") EXPECT_LT(std::abs(drawn.imag()), 1.0);
  if (c.setting.projection == "keep_q") EXPECT_LT(std::abs(drawn.real()), 1.0);
}

// The requests lie beyond the limit in different quadrants: 8000+4000j and -8500-1000j with the
// euclidean projection, 6000+1500j with keep_p, and 1000-7000j with keep_q.
INSTANTIATE_TEST_SUITE_P(
    AllSolvers, FlexibleOverLimit,
    ::testing::Combine(
        ::testing::ValuesIn(all_solvers()),
        ::testing::Values(
            // 1.8 S: with alpha = 1000 the scaling factor used to overflow and the load vanished.
            OverLimitCase{"Euclidean", {"constant", "q_u", "euclidean"}, Complex(8000.0, 4000.0)},
            OverLimitCase{"EuclideanProduction", {"p_max_u_production", "q_u", "euclidean"}, Complex(-8500.0, -1000.0)},
            // The consumption law gives 6000 W > S at this voltage.
            OverLimitCase{"KeepP", {"p_max_u_consumption", "constant", "keep_p"}, Complex(6000.0, 1500.0)},
            OverLimitCase{"KeepQ", {"constant", "q_u", "keep_q"}, Complex(1000.0, -7000.0)})),
    [](auto const& info) { return std::get<0>(info.param).name + std::get<1>(info.param).name; });

// The branches of the laws are conditional expressions, some on the power
// parameters: the solver's Jacobian follows the parameters given to the tape
// as the library's dense Jacobian does, before and after a sign change.
TEST(FlexibleJacobian, ConditionalBranchesFollowTheParameters) {
  // Each Setting puts a different law or projection behind the conditionals, and the same request
  // is used for all.
  Numbers const n = distinct_numbers();
  for (Setting const& setting : {Setting{"constant", "q_u", "keep_q"}, Setting{"p_max_u_consumption", "q_u", "keep_p"},
                                 Setting{"p_max_u_production", "constant", "euclidean"}}) {
    SCOPED_TRACE(setting.p_law + " " + setting.q_law + " " + setting.projection);
    LineFeeder feeder(setting, n, Complex(6000.0, 4500.0));
    Newton solver(feeder.network.get(), false);
    // compute_jacobian is compared with CppAD's dense Jacobian of the library tape at the solver's
    // variables. The dense result is row-major, entry (i, j) at i * size + j. The tolerance scales
    // with the largest entry, but never below 1.
    auto const expect_library_values = [&solver](std::string const& what) {
      Eigen::MatrixXd const jacobian(solver.compute_jacobian());
      auto const size = solver.variables.size();
      Eigen::VectorXd const dense = solver.library_tape().Jacobian(solver.variables);
      double const scale = std::max(1.0, dense.cwiseAbs().maxCoeff());
      for (Eigen::Index i = 0; i < size; ++i) {
        for (Eigen::Index j = 0; j < size; ++j) EXPECT_NEAR(jacobian(i, j), dense[i * size + j], 1e-12 * scale) << what;
      }
    };
    expect_library_values("start");
    solver.solve_load_flow(50, kTolerance);
    expect_library_values("solved");
    // Flipping both signs of the request moves the conditionals onto their other branches through
    // the parameters alone.
    feeder.update(Complex(-6000.0, -4500.0));
    // Called with zero allowed iterations ahead of the third comparison; the full solve follows
    // after that comparison.
    solver.solve_load_flow(0, kTolerance);
    expect_library_values("sign changed");
    auto const [iterations, error] = solver.solve_load_flow(50, kTolerance);
    EXPECT_LE(error, kTolerance);
    feeder.check_solution(1e-7);
  }
}

class FlexibleKeepQ : public ::testing::TestWithParam<SolverKind> {};

// The keep_q sign follows the request: after an update that changes the sign
// of the requested active power, the next solve produces, and its potentials
// and currents satisfy Kirchhoff's law at the load.
TEST_P(FlexibleKeepQ, SolveFollowsTheUpdatedSign) {
  Numbers const n = distinct_numbers();
  // Starts from a request with positive active power, and the solved active power must stay above
  // 1000 W.
  LineFeeder feeder({"constant", "q_u", "keep_q"}, n, Complex(2000.0, 4000.0));
  auto solver = GetParam().make(feeder.network.get());
  auto [iterations, error] = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_GT(feeder.check_solution(1e-7).real(), 1000.0);

  // The same solver then solves with the active part negated, and the drawn active power must
  // follow below -1000 W.
  feeder.update(Complex(-2000.0, 4000.0));
  std::tie(iterations, error) = solver->solve_load_flow(50, kTolerance);
  EXPECT_LE(error, kTolerance);
  EXPECT_LT(iterations, 50);
  EXPECT_LT(feeder.check_solution(1e-7).real(), -1000.0);
}

INSTANTIATE_TEST_SUITE_P(AllSolvers, FlexibleKeepQ, ::testing::ValuesIn(all_solvers()),
                         [](auto const& info) { return info.param.name; });
