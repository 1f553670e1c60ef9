#pragma once
// The control laws of flexible loads as their characteristics describe them:
// a ramp between two knees, each knee rounded by a softplus term, then the
// projection onto the apparent-power disc. Written apart from the engine so
// that its results can be checked against it.

#include <cmath>
#include <complex>
#include <memory>
#include <string>

#include "elements/control.hpp"

namespace control_reference {

inline double softplus(double z) { return std::log1p(std::exp(z)); }

// Share of a ramp from `from` to `to` covered at v, rounded with steepness a.
inline double rounded_ramp(double v, double from, double to, double a, double length) {
  return (softplus(a * (v - from)) - softplus(a * (v - to))) / (a * length);
}

struct Setting {
  std::string p_law;
  std::string q_law;
  std::string projection;
};

struct Numbers {
  double u_min = 210.0;
  double u_down = 220.0;
  double u_up = 240.0;
  double u_max = 250.0;
  double alpha = 100.0;
  double epsilon = 1e-8;
  double projection_alpha = 100.0;
  double projection_epsilon = 1e-8;
  double s_max = 5000.0;
  double q_min = -3000.0;
  double q_max = 3000.0;
};

inline Complex reference_power(Setting const& setting, Numbers const& n, double x, Complex s) {
  double const p_th = s.real();
  double const q_th = s.imag();
  if (setting.p_law == "constant" && setting.q_law == "constant") return s;
  double const a = n.alpha;
  double const eps = n.epsilon;

  double p = p_th;
  if (setting.p_law == "p_max_u_production") {
    double const v = x / n.u_max;
    double const knee = ((p_th / n.s_max + 1.0) * (n.u_max - n.u_up) + n.u_up) / n.u_max;
    double const length = eps * std::exp(-(1.0 - knee) / eps) + (1.0 - knee);
    p = p_th * (1.0 - rounded_ramp(v, knee, 1.0, a, length));
  } else if (setting.p_law == "p_max_u_consumption") {
    double const v = x / n.u_min;
    double const knee = (n.u_down - (1.0 - p_th / n.s_max) * (n.u_down - n.u_min)) / n.u_min;
    double const length = eps * std::exp(-(knee - 1.0) / eps) + (knee - 1.0);
    p = p_th * rounded_ramp(v, 1.0, knee, a, length);
  }

  double q = q_th;
  if (setting.q_law == "q_u") {
    double const v = x / n.u_max;
    double const a1 = n.u_min / n.u_max;
    double const a2 = n.u_down / n.u_max;
    double const a3 = n.u_up / n.u_max;
    q = n.q_min + (q_th - n.q_min) * rounded_ramp(v, a1, a2, a, a2 - a1) +
        (n.q_max - q_th) * rounded_ramp(v, a3, 1.0, a, 1.0 - a3);
  }

  double pr = p / n.s_max;
  double qr = q / n.s_max;
  double const b = n.projection_alpha;
  double const e = n.projection_epsilon;
  auto const lifted_sqrt = [e](double g) { return std::sqrt(g + e * std::exp(-g / e)); };
  auto const soft_min = [b](double first, double second) {
    double const w1 = std::exp(-0.15 * b * first);
    double const w2 = std::exp(-0.15 * b * second);
    return (first * w1 + second * w2) / (w1 + w2);
  };
  if (setting.projection == "euclidean") {
    double const radius = lifted_sqrt(pr * pr + qr * qr);
    double const shrink = 1.0 + softplus(b * (radius - 1.0)) / b;
    pr /= shrink;
    qr /= shrink;
  } else if (setting.projection == "keep_p") {
    qr = std::tanh(b * qr) * lifted_sqrt(soft_min(qr * qr, 1.0 - pr * pr));
  } else {
    double const sign = p_th >= 0.0 ? 1.0 : -1.0;
    pr = sign * lifted_sqrt(soft_min(pr * pr, 1.0 - qr * qr));
  }
  return {pr * n.s_max, qr * n.s_max};
}

inline std::unique_ptr<FlexibleParameter> make_parameter(Setting const& setting, Numbers const& n) {
  Control const p(setting.p_law, n.u_min, n.u_down, n.u_up, n.u_max, n.alpha, n.epsilon);
  Control const q(setting.q_law, n.u_min, n.u_down, n.u_up, n.u_max, n.alpha, n.epsilon);
  Projection const projection(setting.projection, n.projection_alpha, n.projection_epsilon);
  return std::make_unique<FlexibleParameter>(p, q, projection, n.s_max, n.q_min, n.q_max);
}

}  // namespace control_reference
