// Control laws, projections and flexible parameters: names, the smoothed
// characteristics (plain and taped), the pairing failures, and the three
// limits as dynamic parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_reference.hpp"
#include "elements/control.hpp"
#include "test_support.hpp"

namespace {

using namespace control_reference;

void expect_near(Complex const& actual, Complex const& expected, double tol) {
  EXPECT_NEAR(actual.real(), expected.real(), tol) << "actual " << actual << " expected " << expected;
  EXPECT_NEAR(actual.imag(), expected.imag(), tol) << "actual " << actual << " expected " << expected;
}

// compute_power recorded on a tape: x is the independent variable; the
// requested power and the three limits are dynamic parameters, in the order
// (Re s_th, Im s_th, s_max, q_min, q_max). The parameter is unlinked again
// once the tape is recorded.
class PowerTape {
 public:
  PowerTape(FlexibleParameter& parameter, double x, Complex s_th) {
    Eigen::VectorXd xs(1);
    xs << x;
    std::vector<double> p0 = {s_th.real(), s_th.imag()};
    parameter.declare_dynamic_variables(p0);
    Eigen::VectorXd ps = Eigen::Map<Eigen::VectorXd>(p0.data(), static_cast<Eigen::Index>(p0.size()));
    ADVector x_ad = xs.cast<ADouble>();
    ADVector p_ad = ps.cast<ADouble>();
    CppAD::Independent(x_ad, p_ad);
    int index = 2;
    parameter.link_dynamic_variables(p_ad, ps, index);
    ADComplex const power = parameter.compute_power<ADComplex>(x_ad[0], ADComplex(p_ad[0], p_ad[1]));
    ADVector y(2);
    y << power.real(), power.imag();
    fun_.Dependent(x_ad, y);
    fun_.check_for_nan(false);
    parameter.unlink_variables(ps.data(), ps.data() + ps.size());
  }

  Complex power(double x, Complex s_th, Numbers const& n) {
    fun_.new_dynamic(std::vector<double>{s_th.real(), s_th.imag(), n.s_max, n.q_min, n.q_max});
    auto const y = fun_.Forward(0, std::vector<double>{x});
    return {y[0], y[1]};
  }

  // d(power)/dx.
  Complex slope(double x) {
    auto const j = fun_.Jacobian(std::vector<double>{x});
    return {j[0], j[1]};
  }

 private:
  CppAD::ADFun<double> fun_;
};

}  // namespace

TEST(ControlNames, EveryNameSetsItsType) {
  struct Case {
    std::string name;
    std::int32_t type;
  };
  for (Case const& c :
       std::vector<Case>{{"constant", 0}, {"q_u", 1}, {"p_max_u_production", 2}, {"p_max_u_consumption", 3}}) {
    Control const control(c.name, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
    EXPECT_EQ(control.type, c.type) << c.name;
    EXPECT_EQ(control.u_min, 1.0);
    EXPECT_EQ(control.u_down, 2.0);
    EXPECT_EQ(control.u_up, 3.0);
    EXPECT_EQ(control.u_max, 4.0);
    EXPECT_EQ(control.alpha, 5.0);
    EXPECT_EQ(control.epsilon, 6.0);
  }
  for (Case const& c : std::vector<Case>{{"euclidean", 0}, {"keep_p", 1}, {"keep_q", 2}}) {
    Projection const projection(c.name, 7.0, 8.0);
    EXPECT_EQ(projection.type, c.type) << c.name;
    EXPECT_EQ(projection.alpha, 7.0);
    EXPECT_EQ(projection.epsilon, 8.0);
  }
}

TEST(ControlNames, OtherNamesAreRefusedWithTheName) {
  for (std::string const name : {"Constant", "", "q_U", "constant ", "euclidean", "p_max_u"}) {
    expect_runtime_error([&] { Control(name, 0, 0, 0, 0, 0, 0); }, name + " is a bad control type name");
  }
  for (std::string const name : {"Euclidean", "", "keep-p", "keep_q\n", "constant"}) {
    expect_runtime_error([&] { Projection(name, 0, 0); }, name + " is a bad projection type name");
  }
}

TEST(ComputePower, TwoConstantLawsGiveTheRequestBitForBit) {
  Numbers n;
  n.s_max = 0.0;  // not read
  double const nan = std::numeric_limits<double>::quiet_NaN();
  for (std::string const projection : {"euclidean", "keep_p", "keep_q"}) {
    auto const parameter = make_parameter({"constant", "constant", projection}, n);
    for (Complex const s : {Complex(4000.0, -1000.0), Complex(-0.0, 1e300), Complex(nan, 0.1)}) {
      Complex const out = parameter->compute_power<Complex>(230.0, s);
      EXPECT_EQ(std::memcmp(&out, &s, sizeof(Complex)), 0) << projection << " " << s;
    }
  }
}

// Values worked out to four significant digits for the usual settings.
TEST(ComputePower, UsualSettingsGiveTheWorkedValues) {
  struct Case {
    Setting setting;
    double x;
    Complex s_th;
    Complex expected;
  };
  Numbers const n;
  for (Case const& c : std::vector<Case>{
           {{"p_max_u_consumption", "constant", "euclidean"}, 215.0, {4000.0, 0.0}, {2367.0, 0.0}},
           {{"p_max_u_production", "constant", "euclidean"}, 245.0, {-4000.0, 0.0}, {-2330.0, 0.0}},
           {{"constant", "q_u", "keep_p"}, 215.0, {4000.0, 1000.0}, {4000.0, -1032.0}},
       }) {
    auto const parameter = make_parameter(c.setting, n);
    expect_near(parameter->compute_power<Complex>(c.x, c.s_th), c.expected, 0.5);
  }
}

// Steep laws follow their piecewise-linear characteristics away from the knees.
TEST(ComputePower, SteepLawsFollowTheirCharacteristics) {
  struct Case {
    Setting setting;
    double x;
    Complex s_th;
    Complex expected;
  };
  Numbers n;
  n.set_alpha(1000.0);
  // Production of 4000 W (S = 5000 W) is cut from 242 V down to 0 at 250 V;
  // consumption of 4000 W grows from 0 at 210 V to full at 218 V; the reactive
  // power goes from q_min (-3000) below 210 V to Q at 220 V, stays there up to
  // 240 V and reaches q_max (3000) at 250 V.
  for (Case const& c : std::vector<Case>{
           {{"p_max_u_production", "constant", "euclidean"}, 230.0, {-4000.0, 0.0}, {-4000.0, 0.0}},
           {{"p_max_u_production", "constant", "euclidean"}, 246.0, {-4000.0, 0.0}, {-2000.0, 0.0}},
           {{"p_max_u_production", "constant", "euclidean"}, 260.0, {-4000.0, 0.0}, {0.0, 0.0}},
           {{"p_max_u_production", "constant", "euclidean"}, 255.0, {3000.0, 0.0}, {3000.0, 0.0}},
           {{"p_max_u_consumption", "constant", "euclidean"}, 200.0, {4000.0, 0.0}, {0.0, 0.0}},
           {{"p_max_u_consumption", "constant", "euclidean"}, 214.0, {4000.0, 0.0}, {2000.0, 0.0}},
           {{"p_max_u_consumption", "constant", "euclidean"}, 230.0, {4000.0, 0.0}, {4000.0, 0.0}},
           {{"constant", "q_u", "euclidean"}, 200.0, {0.0, 1000.0}, {0.0, -3000.0}},
           {{"constant", "q_u", "euclidean"}, 215.0, {0.0, 1000.0}, {0.0, -1000.0}},
           {{"constant", "q_u", "euclidean"}, 230.0, {0.0, 1000.0}, {0.0, 1000.0}},
           {{"constant", "q_u", "euclidean"}, 245.0, {0.0, 1000.0}, {0.0, 2000.0}},
           {{"constant", "q_u", "euclidean"}, 260.0, {0.0, 1000.0}, {0.0, 3000.0}},
           // Projections at 230 V, where q_u keeps Q: outside the circle of
           // 5000 VA the point goes back onto it, inside it stays.
           {{"constant", "q_u", "euclidean"},
            230.0,
            {4000.0, 4000.0},
            {2500.0 * std::sqrt(2.0), 2500.0 * std::sqrt(2.0)}},
           {{"constant", "q_u", "euclidean"}, 230.0, {3000.0, -1000.0}, {3000.0, -1000.0}},
           {{"constant", "q_u", "keep_p"}, 230.0, {4000.0, 4000.0}, {4000.0, 3000.0}},
           {{"constant", "q_u", "keep_p"}, 230.0, {4000.0, -4000.0}, {4000.0, -3000.0}},
           {{"constant", "q_u", "keep_p"}, 230.0, {3000.0, -1000.0}, {3000.0, -1000.0}},
           {{"constant", "q_u", "keep_q"}, 230.0, {4000.0, 4000.0}, {3000.0, 4000.0}},
           {{"constant", "q_u", "keep_q"}, 230.0, {-4000.0, 4000.0}, {-3000.0, 4000.0}},
           {{"constant", "q_u", "keep_q"}, 230.0, {-3000.0, 1000.0}, {-3000.0, 1000.0}},
       }) {
    auto const parameter = make_parameter(c.setting, n);
    expect_near(parameter->compute_power<Complex>(c.x, c.s_th), c.expected, 1e-3);
  }
}

std::vector<Setting> controlled_settings() {
  return {
      {"p_max_u_production", "constant", "euclidean"},
      {"p_max_u_consumption", "constant", "keep_p"},
      {"constant", "q_u", "keep_q"},
      {"p_max_u_production", "q_u", "keep_p"},
      {"p_max_u_consumption", "q_u", "euclidean"},
      {"p_max_u_production", "q_u", "keep_q"},
  };
}

std::vector<Complex> const kRequests = {Complex(4000.0, 1500.0), Complex(-4500.0, -800.0), Complex(1000.0, -2500.0),
                                        Complex(-200.0, 3500.0)};
std::vector<double> const kMagnitudes = {195.0, 209.0, 212.5, 218.0, 221.0, 230.0, 239.0, 242.0, 246.5, 251.0, 265.0};

// The smoothed laws across every region, at the usual steepness.
TEST(ComputePower, MatchesTheRoundedCharacteristics) {
  Numbers const n;
  for (Setting const& setting : controlled_settings()) {
    auto const parameter = make_parameter(setting, n);
    for (Complex const s : kRequests) {
      for (double const x : kMagnitudes) {
        SCOPED_TRACE(setting.p_law + " " + setting.q_law + " " + setting.projection + " x=" + std::to_string(x));
        expect_near(parameter->compute_power<Complex>(x, s), reference_power(setting, n, x, s), 1e-8 * n.s_max);
      }
    }
  }
}

TEST(ComputePower, ActiveLawAppliedToQIsRefused) {
  Numbers const n;
  for (std::string const q_law : {"constant", "q_u", "p_max_u_production", "p_max_u_consumption"}) {
    auto const parameter = make_parameter({"q_u", q_law, "euclidean"}, n);
    expect_runtime_error([&] { parameter->compute_power<Complex>(230.0, Complex(1000.0, 0.0)); },
                         "Bad control type for P");
  }
  for (std::string const p_law : {"constant", "p_max_u_production", "p_max_u_consumption"}) {
    for (std::string const q_law : {"p_max_u_production", "p_max_u_consumption"}) {
      auto const parameter = make_parameter({p_law, q_law, "keep_p"}, n);
      expect_runtime_error([&] { parameter->compute_power<Complex>(230.0, Complex(1000.0, 0.0)); },
                           "Bad control type for Q");
    }
  }
}

TEST(ComputePower, KeepQTakesItsSignFromTheRequestedActivePower) {
  Numbers const n;
  auto const parameter = make_parameter({"constant", "q_u", "keep_q"}, n);
  // 230 V: the reactive law keeps Q, so only the projection acts.
  EXPECT_GT(parameter->compute_power<Complex>(230.0, Complex(0.0, 1000.0)).real(), 0.0);
  EXPECT_GT(parameter->compute_power<Complex>(230.0, Complex(-0.0, 1000.0)).real(), 0.0);
  EXPECT_LT(parameter->compute_power<Complex>(230.0, Complex(-1.0, 1000.0)).real(), 0.0);
  EXPECT_LT(parameter->compute_power<Complex>(230.0, Complex(-3000.0, 1000.0)).real(), 0.0);
}

TEST(ComputePower, ConstantActiveLawStillProjects) {
  Numbers n;
  n.set_alpha(1000.0);
  auto const parameter = make_parameter({"constant", "q_u", "euclidean"}, n);
  // 4800 W and 1000 var; at 200 V the reactive power becomes -3000 var and
  // the point leaves the circle of 5000 VA, so P shrinks too.
  Complex const low = parameter->compute_power<Complex>(200.0, Complex(4800.0, 1000.0));
  double const scale = std::hypot(4800.0, -3000.0) / n.s_max;
  expect_near(low, Complex(4800.0 / scale, -3000.0 / scale), 1e-2);
  EXPECT_LT(low.real(), 4800.0);
}

// The taped instance computes the same numbers and gives the slope of the
// plain one, for every setting and region.
TEST(ComputePowerTaped, SameValuesAndSlopesAsThePlainInstance) {
  Numbers const n;
  for (Setting const& setting : controlled_settings()) {
    auto const parameter = make_parameter(setting, n);
    PowerTape tape(*parameter, 230.0, kRequests[0]);
    for (Complex const s : kRequests) {
      for (double const x : kMagnitudes) {
        SCOPED_TRACE(setting.p_law + " " + setting.q_law + " " + setting.projection + " x=" + std::to_string(x));
        Complex const plain = parameter->compute_power<Complex>(x, s);
        Complex const taped = tape.power(x, s, n);
        expect_near(taped, plain, 1e-9 * n.s_max);
        double const h = 1e-4;
        Complex const difference =
            (parameter->compute_power<Complex>(x + h, s) - parameter->compute_power<Complex>(x - h, s)) / (2.0 * h);
        expect_near(tape.slope(x), difference, 1e-4 * (1.0 + std::abs(difference)));
      }
    }
  }
}

// The sign of the kept part follows the request given to the tape, whatever
// the request was when the tape was recorded.
TEST(ComputePowerTaped, KeepQSignFollowsThePresentRequest) {
  Numbers const n;
  Setting const setting{"constant", "q_u", "keep_q"};
  auto const parameter = make_parameter(setting, n);
  Complex const produce(-2000.0, 4000.0);
  Complex const consume(2000.0, 4000.0);
  Complex const produced = reference_power(setting, n, 230.0, produce);
  Complex const consumed = reference_power(setting, n, 230.0, consume);
  EXPECT_LT(produced.real(), -1000.0);
  EXPECT_GT(consumed.real(), 1000.0);
  expect_near(parameter->compute_power<Complex>(230.0, produce), produced, 1e-6);
  expect_near(parameter->compute_power<Complex>(230.0, consume), consumed, 1e-6);
  for (Complex const recorded : {consume, produce, Complex(0.0, 4000.0)}) {
    SCOPED_TRACE(recorded.real());
    PowerTape tape(*parameter, 230.0, recorded);
    expect_near(tape.power(230.0, consume, n), consumed, 1e-6);
    expect_near(tape.power(230.0, produce, n), produced, 1e-6);
    // Zero counts as consumption.
    EXPECT_GT(tape.power(230.0, Complex(0.0, 1000.0), n).real(), 0.0);
  }
}

// ---- Requests beyond the limit, far voltages ---------------------------------

namespace {

std::string name_of(Setting const& setting) { return setting.p_law + " " + setting.q_law + " " + setting.projection; }

std::vector<std::string> const kProjections = {"euclidean", "keep_p", "keep_q"};

// Requests of the given multiples of S at angles all around the circle.
std::vector<Complex> requests_of(double s_max, std::vector<double> const& multiples) {
  std::vector<Complex> out;
  for (double const m : multiples) {
    for (double const degrees : {0.0, 35.0, 90.0, 160.0, 180.0, 215.0, 270.0, 330.0}) {
      out.push_back(std::polar(m * s_max, degrees * M_PI / 180.0));
    }
  }
  return out;
}

// The plain and the taped instance against the reference, and the taped
// slope against central differences of the plain instance.
void check_instances(FlexibleParameter& parameter, PowerTape& tape, Setting const& setting, Numbers const& n, double x,
                     Complex s, bool slopes = true) {
  SCOPED_TRACE(name_of(setting) + " x=" + std::to_string(x) + " s=(" + std::to_string(s.real()) + ", " +
               std::to_string(s.imag()) + ")");
  Complex const plain = parameter.compute_power<Complex>(x, s);
  ASSERT_TRUE(std::isfinite(plain.real()) && std::isfinite(plain.imag())) << plain;
  expect_near(plain, reference_power(setting, n, x, s), 1e-9 * n.s_max);
  Complex const taped = tape.power(x, s, n);
  expect_near(taped, plain, 1e-9 * n.s_max);
  Complex const slope = tape.slope(x);
  ASSERT_TRUE(std::isfinite(slope.real()) && std::isfinite(slope.imag())) << slope;
  if (!slopes) return;
  // Small steps: where a part has almost no room left the slope is steep.
  double const h = 1e-7 * std::max(1.0, x);
  Complex const difference =
      (parameter.compute_power<Complex>(x + h, s) - parameter.compute_power<Complex>(x - h, s)) / (2.0 * h);
  expect_near(slope, difference, 1e-3 * (1.0 + std::abs(difference)));
}

}  // namespace

// Requests at 0.5, 1.2, 2 and 10 times S under every projection: finite in
// both instances, as the reference gives them, and brought back to the disc
// (within the smoothing margin of a kept part, 1 / alpha).
TEST(ComputePowerLimit, EveryProjectionBringsRequestsBackToTheLimit) {
  Numbers const n = distinct_numbers();
  double const margin = 1.5 / n.projection_alpha;
  for (std::string const& projection : kProjections) {
    for (Setting const& setting :
         {Setting{"constant", "q_u", projection}, Setting{"p_max_u_production", "q_u", projection},
          Setting{"p_max_u_consumption", "constant", projection}}) {
      auto const parameter = make_parameter(setting, n);
      PowerTape tape(*parameter, 230.0, Complex(1000.0, 1000.0));
      for (Complex const s : requests_of(n.s_max, {0.5, 1.2, 2.0, 10.0})) {
        for (double const x : {200.0, 230.0, 245.0}) {
          check_instances(*parameter, tape, setting, n, x, s);
          Complex const out = parameter->compute_power<Complex>(x, s);
          EXPECT_LE(std::abs(out), (projection == "euclidean" ? 1.0 + 1e-12 : 1.0 + margin) * n.s_max)
              << name_of(setting) << " " << s;
          // The reactive law keeps Q at 230 V: nothing but the projection acts.
          if (setting.p_law == "constant" && x == 230.0 && std::abs(s) > 1.1 * n.s_max) {
            EXPECT_GT(std::abs(out), 0.999 * n.s_max) << name_of(setting) << " " << s;
          }
        }
      }
    }
  }
}

// The cases that used to overflow, by hand: with alpha = 1000 a request of
// 1.8 S is scaled onto the circle (it used to vanish); a kept part beyond S
// is bounded by 1 + 1/alpha and the other part drops to nothing.
TEST(ComputePowerLimit, WorkedOverLimitCases) {
  Numbers n;
  n.set_alpha(1000.0);
  struct Case {
    std::string projection;
    Complex request;
    Complex expected;
  };
  double const s = n.s_max;
  double const kept = (1.0 + 1.0 / 1000.0) * s;
  for (Case const& c : std::vector<Case>{
           {"euclidean", Complex(0.0, 1.8 * s), Complex(0.0, s)},
           {"euclidean", Complex(-1.8 * s * 0.6, 1.8 * s * 0.8), Complex(-0.6 * s, 0.8 * s)},
           {"euclidean", Complex(1e300, -1e300), Complex(s / std::sqrt(2.0), -s / std::sqrt(2.0))},
           {"keep_p", Complex(1.5 * s, 0.3 * s), Complex(kept, 0.0)},
           {"keep_p", Complex(-10.0 * s, -2.0 * s), Complex(-kept, 0.0)},
           {"keep_p", Complex(0.6 * s, -1e300), Complex(0.6 * s, -0.8 * s)},
           {"keep_q", Complex(0.3 * s, -1.5 * s), Complex(0.0, -kept)},
           {"keep_q", Complex(-1e300, 0.6 * s), Complex(-0.8 * s, 0.6 * s)},
       }) {
    Setting const setting{"constant", "q_u", c.projection};
    auto const parameter = make_parameter(setting, n);
    Complex const out = parameter->compute_power<Complex>(230.0, c.request);
    SCOPED_TRACE(c.projection);
    // sqrt(eps) S (0.5 VA) remains of a part with no room left.
    expect_near(out, c.expected, 0.6);
    PowerTape tape(*parameter, 230.0, Complex(100.0, 100.0));
    expect_near(tape.power(230.0, c.request, n), out, 1e-9 * s);
  }
}

// A consumption law leaves a producing request as it is, at every voltage;
// a production law leaves a consuming request as it is.
TEST(ComputePowerLimit, LawsLeaveTheOtherDirectionAlone) {
  Numbers const n = distinct_numbers();
  struct Case {
    std::string law;
    Complex request;
  };
  for (Case const& c : std::vector<Case>{{"p_max_u_consumption", Complex(-3000.0, 0.0)},
                                         {"p_max_u_consumption", Complex(-1e-3, 400.0)},
                                         {"p_max_u_consumption", Complex(-4500.0, -900.0)},
                                         {"p_max_u_production", Complex(3000.0, 0.0)},
                                         {"p_max_u_production", Complex(4500.0, -900.0)}}) {
    for (std::string const& projection : kProjections) {
      Setting const setting{c.law, "constant", projection};
      auto const parameter = make_parameter(setting, n);
      PowerTape tape(*parameter, 230.0, Complex(2000.0, 0.0));
      for (double const x : {0.0, 100.0, 205.0, 209.0, 215.0, 221.0, 230.0, 245.0, 252.0, 300.0, 1e4}) {
        check_instances(*parameter, tape, setting, n, x, c.request, x > 0.0);
        Complex const out = parameter->compute_power<Complex>(x, c.request);
        if (projection == "euclidean") {
          EXPECT_DOUBLE_EQ(out.real(), c.request.real()) << c.law << " " << x;
        } else {
          // A part smaller than sqrt(eps) S is lifted to that size.
          double const lift = std::sqrt(n.projection_epsilon) * n.s_max;
          EXPECT_NEAR(out.real(), c.request.real(), 1e-3 + lift) << c.law << " " << projection << " " << x;
        }
      }
    }
  }
}

// Voltages far outside the band, where the rounding terms of the laws used to
// overflow (with alpha = 1000 from 1.71 u_max on): the reference up to 1e6 V,
// the limits of the characteristics beyond.
TEST(ComputePowerLimit, VoltagesFarOutsideTheBand) {
  Numbers n = distinct_numbers();
  n.p.alpha = 1000.0;
  n.q.alpha = 1000.0;
  std::vector<Setting> const settings = {
      {"p_max_u_production", "q_u", "euclidean"},
      {"p_max_u_consumption", "q_u", "keep_p"},
      {"p_max_u_production", "constant", "keep_q"},
      {"p_max_u_consumption", "q_u", "keep_q"},
  };
  std::vector<Complex> const requests = {Complex(-3000.0, 1000.0), Complex(3000.0, -1000.0), Complex(-4500.0, 0.0)};
  for (Setting const& setting : settings) {
    auto const parameter = make_parameter(setting, n);
    PowerTape tape(*parameter, 230.0, requests[0]);
    for (Complex const s : requests) {
      for (double const x : {0.0, 1e-3, 1.0, 100.0, 430.0, 454.0, 1000.0, 1e4, 1e6}) {
        check_instances(*parameter, tape, setting, n, x, s, x >= 1.0);
      }
      // Far above the band production is cut, consumption is full and the
      // reactive power is q_max; at 0 V the reverse, and q_min. The
      // projection then acts on these powers as it does at 230 V, where the
      // reactive law keeps Q; a part with no room keeps sqrt(eps) S (0.16 VA).
      Complex const low(setting.p_law == "p_max_u_production" || s.real() < 0.0 ? s.real() : 0.0,
                        setting.q_law == "q_u" ? n.q_min : s.imag());
      Complex const high(setting.p_law == "p_max_u_consumption" || s.real() > 0.0 ? s.real() : 0.0,
                         setting.q_law == "q_u" ? n.q_max : s.imag());
      Setting const projected{"constant", "q_u", setting.projection};
      for (double const x : {1e12, 1e100, 1e300}) {
        Complex const expected = reference_power(projected, n, 230.0, high);
        expect_near(parameter->compute_power<Complex>(x, s), expected, 0.5);
        expect_near(tape.power(x, s, n), expected, 0.5);
      }
      expect_near(parameter->compute_power<Complex>(0.0, s), reference_power(projected, n, 230.0, low), 0.5);
    }
  }
}

// Each law reads its own fields and the projection its own: settings that
// differ between them, across every region.
TEST(ComputePowerLimit, EachLawReadsItsOwnSettings) {
  Numbers const n = distinct_numbers();
  for (Setting const& setting : controlled_settings()) {
    auto const parameter = make_parameter(setting, n);
    PowerTape tape(*parameter, 230.0, kRequests[0]);
    for (Complex const s : kRequests) {
      for (double const x : {198.0, 207.0, 213.0, 218.0, 222.0, 226.0, 230.0, 237.0, 240.0, 246.0, 250.0, 262.0}) {
        check_instances(*parameter, tape, setting, n, x, s);
      }
    }
  }
  // Swapping the two curves changes the results.
  Numbers swapped = n;
  std::swap(swapped.p, swapped.q);
  Setting const setting{"p_max_u_consumption", "q_u", "euclidean"};
  auto const parameter = make_parameter(setting, n);
  auto const other = make_parameter(setting, swapped);
  Complex const s(3000.0, 1000.0);
  EXPECT_GT(std::abs(parameter->compute_power<Complex>(214.0, s) - other->compute_power<Complex>(214.0, s)), 100.0);
}

// The slope of the taped instance is continuous in x, also where a
// controlled power crosses the limit: refining the grid ten times shrinks
// the largest jump between neighbouring slopes about ten times, which a
// jump in the slope would not allow.
TEST(ComputePowerLimit, SlopeIsContinuousAcrossTheLimit) {
  Numbers n;
  n.p = {205.0, 221.0, 238.0, 252.0, 50.0, 1e-3};
  n.q = {212.0, 224.0, 236.0, 248.0, 40.0, 1e-3};
  n.projection_alpha = 30.0;
  n.projection_epsilon = 1e-2;
  struct Case {
    Setting setting;
    Complex request;
  };
  for (Case const& c : std::vector<Case>{
           {{"p_max_u_consumption", "constant", "keep_p"}, Complex(7500.0, 1000.0)},
           {{"p_max_u_production", "q_u", "keep_p"}, Complex(-7500.0, -500.0)},
           {{"constant", "q_u", "keep_q"}, Complex(-1000.0, 7500.0)},
           {{"p_max_u_consumption", "q_u", "euclidean"}, Complex(7000.0, 6000.0)},
       }) {
    SCOPED_TRACE(name_of(c.setting));
    auto const parameter = make_parameter(c.setting, n);
    PowerTape tape(*parameter, 230.0, c.request);
    tape.power(230.0, c.request, n);
    auto const largest_jump = [&](int points) {
      double const from = 195.0;
      double const to = 265.0;
      double largest = 0.0;
      Complex previous = tape.slope(from);
      for (int k = 1; k <= points; ++k) {
        Complex const slope = tape.slope(from + (to - from) * k / points);
        largest = std::max(largest, std::abs(slope - previous));
        previous = slope;
      }
      return largest;
    };
    double const coarse = largest_jump(2000);
    double const fine = largest_jump(20000);
    EXPECT_TRUE(std::isfinite(coarse));
    EXPECT_LT(fine, 0.2 * coarse) << coarse << " " << fine;
    // The request does cross the limit on the way.
    EXPECT_LT(std::abs(parameter->compute_power<Complex>(195.0, c.request) -
                       parameter->compute_power<Complex>(265.0, c.request)),
              3.0 * n.s_max);
  }
}

TEST(ComputePowerTaped, PairingFailsWhileRecording) {
  Numbers const n;
  auto const parameter = make_parameter({"q_u", "constant", "keep_p"}, n);
  EXPECT_THROW(PowerTape(*parameter, 230.0, Complex(100.0, 0.0)), std::runtime_error);
  // The failed recording is still open on this thread; close it.
  ADouble::abort_recording();
  auto const other = make_parameter({"constant", "p_max_u_consumption", "keep_p"}, n);
  EXPECT_THROW(PowerTape(*other, 230.0, Complex(100.0, 0.0)), std::runtime_error);
  ADouble::abort_recording();
}

TEST(FlexibleParameterLimits, DeclaredLinkedUpdatedAndUnlinked) {
  Numbers n;
  auto const parameter = make_parameter({"constant", "q_u", "euclidean"}, n);
  std::vector<double> declared = {-1.0};
  parameter->declare_dynamic_variables(declared);
  EXPECT_EQ(declared, (std::vector<double>{-1.0, 5000.0, -3000.0, 3000.0}));

  // Unlinked: an update changes only the stored values, which the next
  // declaration reports.
  parameter->update_parameters(4000.0, -2000.0, 2500.0);
  declared.clear();
  parameter->declare_dynamic_variables(declared);
  EXPECT_EQ(declared, (std::vector<double>{4000.0, -2000.0, 2500.0}));

  Eigen::VectorXd values = Eigen::VectorXd::Constant(6, 0.0);
  values.segment(2, 3) << 4000.0, -2000.0, 2500.0;
  ADVector const taped = values.cast<ADouble>();
  int index = 2;
  parameter->link_dynamic_variables(taped, values, index);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(parameter->s_max.pointer(), values.data() + 2);
  EXPECT_EQ(parameter->q_min.pointer(), values.data() + 3);
  EXPECT_EQ(parameter->q_max.pointer(), values.data() + 4);

  // Linked: reads follow the solver's vector, updates write into it.
  values[2] = 10000.0;
  n.s_max = 10000.0;
  n.q_min = -2000.0;
  n.q_max = 2500.0;
  Setting const setting{"constant", "q_u", "euclidean"};
  expect_near(parameter->compute_power<Complex>(245.0, Complex(3000.0, 500.0)),
              reference_power(setting, n, 245.0, Complex(3000.0, 500.0)), 1e-6);
  parameter->update_parameters(6000.0, -1000.0, 1500.0);
  EXPECT_EQ(values[2], 6000.0);
  EXPECT_EQ(values[3], -1000.0);
  EXPECT_EQ(values[4], 1500.0);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[5], 0.0);

  // Unlinking keeps the last values and cuts the tie with the vector.
  parameter->unlink_variables(values.data(), values.data() + values.size());
  EXPECT_FALSE(parameter->s_max.linked());
  EXPECT_FALSE(parameter->q_min.linked());
  EXPECT_FALSE(parameter->q_max.linked());
  values.setZero();
  EXPECT_EQ(parameter->s_max.value(), 6000.0);
  EXPECT_EQ(parameter->q_min.value(), -1000.0);
  EXPECT_EQ(parameter->q_max.value(), 1500.0);
  parameter->update_parameters(1.0, 2.0, 3.0);
  EXPECT_TRUE(values.isZero(0.0));
}

TEST(FlexibleParameterLimits, LawsAreCopiedAtConstruction) {
  Numbers const n;
  auto control = std::make_unique<Control>("p_max_u_consumption", n.p.u_min, n.p.u_down, n.p.u_up, n.p.u_max, n.p.alpha,
                                           n.p.epsilon);
  auto constant = std::make_unique<Control>("constant", 0, 0, 0, 0, 0, 0);
  auto projection = std::make_unique<Projection>("euclidean", n.projection_alpha, n.projection_epsilon);
  FlexibleParameter const parameter(*control, *constant, *projection, n.s_max, n.q_min, n.q_max);
  control.reset();
  constant.reset();
  projection.reset();
  Setting const setting{"p_max_u_consumption", "constant", "euclidean"};
  expect_near(parameter.compute_power<Complex>(214.0, Complex(4000.0, 300.0)),
              reference_power(setting, n, 214.0, Complex(4000.0, 300.0)), 1e-6);
}
