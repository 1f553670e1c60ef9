#pragma once
// The control laws of flexible loads as their characteristics describe them:
// a ramp between two knees, each knee rounded by a softplus term, then the
// projection onto the apparent-power disc. Written apart from the engine, in
// long double (whose exponent range holds e^z up to z = 11356, where the
// engine's doubles stop at 709), so that its results can be checked against it.

#include <cmath>
#include <complex>
#include <memory>
#include <string>

#include "elements/control.hpp"

namespace control_reference {

using Real = long double;

// ln(1 + e^z).
inline Real softplus(Real z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

// Share of a ramp from `from` to `to` covered at v, rounded with steepness a.
inline Real rounded_ramp(Real v, Real from, Real to, Real a, Real length) {
  return (softplus(a * (v - from)) - softplus(a * (v - to))) / (a * length);
}

// The four voltages and the smoothing of one law.
struct Curve {
  double u_min = 210.0;
  double u_down = 220.0;
  double u_up = 240.0;
  double u_max = 250.0;
  double alpha = 100.0;
  double epsilon = 1e-8;
};

struct Setting {
  std::string p_law;
  std::string q_law;
  std::string projection;
};

struct Numbers {
  Curve p;  // the active-power law
  Curve q;  // the reactive-power law
  double projection_alpha = 100.0;
  double projection_epsilon = 1e-8;
  double s_max = 5000.0;
  double q_min = -3000.0;
  double q_max = 3000.0;

  // The same steepness for both laws and the projection.
  void set_alpha(double alpha) {
    p.alpha = alpha;
    q.alpha = alpha;
    projection_alpha = alpha;
  }
  // The same voltages for both laws.
  void set_voltages(double u_min, double u_down, double u_up, double u_max) {
    for (Curve* c : {&p, &q}) {
      c->u_min = u_min;
      c->u_down = u_down;
      c->u_up = u_up;
      c->u_max = u_max;
    }
  }
};

// The square root lifted away from 0 by eps e^(-g/eps); flat at sqrt(eps)
// below 0, where that term has its minimum.
inline Real lifted_sqrt(Real g, Real e) { return g > 0 ? std::sqrt(g + e * std::exp(-g / e)) : std::sqrt(e); }

// The mean of two values weighted by e^(-0.15 b x): a smooth minimum.
inline Real soft_min(Real first, Real second, Real b) {
  Real const w1 = std::exp(-0.15L * b * first);
  Real const w2 = std::exp(-0.15L * b * second);
  return (first * w1 + second * w2) / (w1 + w2);
}

// The kept part of a projection: itself within the limit; beyond it
// 1 + (1 - e^(-b (|u| - 1))) / b with the sign of u, at most 1 + 1/b.
inline Real kept_within(Real u, Real b) {
  Real const size = std::fabs(u);
  if (size <= 1) return u;
  Real const bounded = 1 + (1 - std::exp(-b * (size - 1))) / b;
  return u > 0 ? bounded : -bounded;
}

// The controlled active power, before the projection.
inline Real active_power(Setting const& setting, Numbers const& n, Real x, Real p_th) {
  Curve const& c = n.p;
  Real const a = c.alpha;
  Real const eps = c.epsilon;
  if (setting.p_law == "p_max_u_production") {
    // From P at the knee to 0 at u_max; a consuming request has its knee
    // beyond u_max: the length's eps term grows without bound and P stays.
    Real const v = x / c.u_max;
    Real const knee = ((p_th / n.s_max + 1) * (Real(c.u_max) - c.u_up) + c.u_up) / c.u_max;
    Real const length = eps * std::exp(-(1 - knee) / eps) + (1 - knee);
    return p_th * (1 - rounded_ramp(v, knee, 1, a, length));
  }
  if (setting.p_law == "p_max_u_consumption") {
    // From 0 at u_min to P at the knee; production is not cut.
    if (p_th < 0) return p_th;
    Real const v = x / c.u_min;
    Real const knee = (c.u_down - (1 - p_th / n.s_max) * (Real(c.u_down) - c.u_min)) / c.u_min;
    Real const length = eps * std::exp(-(knee - 1) / eps) + (knee - 1);
    return p_th * rounded_ramp(v, 1, knee, a, length);
  }
  return p_th;
}

// The controlled reactive power, before the projection.
inline Real reactive_power(Setting const& setting, Numbers const& n, Real x, Real q_th) {
  if (setting.q_law != "q_u") return q_th;
  Curve const& c = n.q;
  Real const v = x / c.u_max;
  Real const a1 = Real(c.u_min) / c.u_max;
  Real const a2 = Real(c.u_down) / c.u_max;
  Real const a3 = Real(c.u_up) / c.u_max;
  return n.q_min + (q_th - n.q_min) * rounded_ramp(v, a1, a2, c.alpha, a2 - a1) +
         (n.q_max - q_th) * rounded_ramp(v, a3, 1, c.alpha, 1 - a3);
}

inline Complex reference_power(Setting const& setting, Numbers const& n, double x, Complex s) {
  if (setting.p_law == "constant" && setting.q_law == "constant") return s;
  Real pr = active_power(setting, n, x, s.real()) / n.s_max;
  Real qr = reactive_power(setting, n, x, s.imag()) / n.s_max;
  Real const b = n.projection_alpha;
  Real const e = n.projection_epsilon;
  if (setting.projection == "euclidean") {
    Real const radius = lifted_sqrt(pr * pr + qr * qr, e);
    Real const shrink = 1 + softplus(b * (radius - 1)) / b;
    pr /= shrink;
    qr /= shrink;
  } else if (setting.projection == "keep_p") {
    pr = kept_within(pr, b);
    qr = std::tanh(b * qr) * lifted_sqrt(soft_min(qr * qr, 1 - pr * pr, b), e);
  } else {
    Real const sign = s.real() >= 0.0 ? 1 : -1;
    qr = kept_within(qr, b);
    pr = sign * lifted_sqrt(soft_min(pr * pr, 1 - qr * qr, b), e);
  }
  return {static_cast<double>(pr * n.s_max), static_cast<double>(qr * n.s_max)};
}

// Settings that differ between the two laws and the projection, so that a
// law reading another's fields shows.
inline Numbers distinct_numbers() {
  Numbers n;
  n.p = {205.0, 221.0, 238.0, 252.0, 200.0, 1e-7};
  n.q = {212.0, 224.0, 236.0, 248.0, 300.0, 1e-6};
  n.projection_alpha = 1000.0;
  n.projection_epsilon = 1e-9;
  return n;
}

inline std::unique_ptr<FlexibleParameter> make_parameter(Setting const& setting, Numbers const& n) {
  Control const p(setting.p_law, n.p.u_min, n.p.u_down, n.p.u_up, n.p.u_max, n.p.alpha, n.p.epsilon);
  Control const q(setting.q_law, n.q.u_min, n.q.u_down, n.q.u_up, n.q.u_max, n.q.alpha, n.q.epsilon);
  Projection const projection(setting.projection, n.projection_alpha, n.projection_epsilon);
  return std::make_unique<FlexibleParameter>(p, q, projection, n.s_max, n.q_min, n.q_max);
}

}  // namespace control_reference
