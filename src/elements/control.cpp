#include "elements/control.hpp"

#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "common/messages.hpp"

namespace {

Control::Type control_type(std::string const& t) {
  if (t == "constant") return Control::kConstant;
  if (t == "q_u") return Control::kQU;
  if (t == "p_max_u_production") return Control::kPMaxUProduction;
  if (t == "p_max_u_consumption") return Control::kPMaxUConsumption;
  throw std::runtime_error(t + messages::bad_control_type_name);
}

Projection::Type projection_type(std::string const& t) {
  if (t == "euclidean") return Projection::kEuclidean;
  if (t == "keep_p") return Projection::kKeepP;
  if (t == "keep_q") return Projection::kKeepQ;
  throw std::runtime_error(t + messages::bad_projection_type_name);
}

// A limit as the scalar type of an evaluation sees it.
template <class R>
R limit_as(ADVariable<double> const& limit) {
  if constexpr (std::is_same_v<R, ADouble>) {
    return limit.taped();
  } else {
    return limit.value();
  }
}

// ln((1 + e^a) / (1 + e^b)): the difference of two softplus terms that rounds
// the corners of the piecewise-linear characteristics.
template <class R>
R log_ratio(R const& a, R const& b) {
  using std::exp;
  using std::log;
  return log((1.0 + exp(a)) / (1.0 + exp(b)));
}

// sqrt(g + eps e^(-g/eps)): stays away from a zero argument, where the
// square root has no derivative.
template <class R>
R smooth_sqrt(R const& g, double epsilon) {
  using std::exp;
  using std::sqrt;
  return sqrt(g + epsilon * exp(-g / epsilon));
}

// (u^2 w1 + (1 - v^2) w2) / (w1 + w2): a smooth min(u^2, 1 - v^2), the
// room that the unit circle leaves for u when v is kept.
template <class R>
R smooth_room(R const& u, R const& v, double alpha) {
  using std::exp;
  double const c = -0.15 * alpha;
  R const u2 = u * u;
  R const room = 1.0 - v * v;
  R const w1 = exp(c * u2);
  R const w2 = exp(c * room);
  return (u2 * w1 + room * w2) / (w1 + w2);
}

}  // namespace

Control::Control(std::string const& t, double u_min_, double u_down_, double u_up_, double u_max_, double alpha_,
                 double epsilon_)
    : type(control_type(t)),
      u_min(u_min_),
      u_down(u_down_),
      u_up(u_up_),
      u_max(u_max_),
      alpha(alpha_),
      epsilon(epsilon_) {}

Projection::Projection(std::string const& t, double alpha_, double epsilon_)
    : type(projection_type(t)), alpha(alpha_), epsilon(epsilon_) {}

FlexibleParameter::FlexibleParameter(Control const& control_p_, Control const& control_q_,
                                     Projection const& projection_, double s_max_, double q_min_, double q_max_)
    : control_p(control_p_),
      control_q(control_q_),
      projection(projection_),
      s_max(s_max_),
      q_min(q_min_),
      q_max(q_max_) {}

void FlexibleParameter::declare_dynamic_variables(std::vector<double>& values) const {
  s_max.declare(values);
  q_min.declare(values);
  q_max.declare(values);
}

void FlexibleParameter::link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  s_max.link(taped, values, index);
  q_min.link(taped, values, index);
  q_max.link(taped, values, index);
}

void FlexibleParameter::unlink_variables(double const* begin, double const* end) {
  s_max.unlink_from(begin, end);
  q_min.unlink_from(begin, end);
  q_max.unlink_from(begin, end);
}

void FlexibleParameter::update_parameters(double s_max_, double q_min_, double q_max_) {
  s_max.update(s_max_);
  q_min.update(q_min_);
  q_max.update(q_max_);
}

template <class T>
T FlexibleParameter::compute_power(typename T::value_type x, T s_th) const {
  using R = typename T::value_type;
  using std::exp;
  using std::log;
  using std::sqrt;
  using std::tanh;

  R const p_th = s_th.real();
  R const q_th = s_th.imag();

  // Active power.
  R p_law;
  switch (control_p.type) {
    case Control::kConstant:
      // Nothing to control: the limit is not even read.
      if (control_q.type == Control::kConstant) return s_th;
      p_law = p_th;
      break;
    case Control::kPMaxUProduction: {
      Control const& c = control_p;
      double const a = c.alpha;
      double const eps = c.epsilon;
      R const s = limit_as<R>(s_max);
      // The cut starts at tau, between u_up (P = -S) and u_max (P = 0).
      R const tau = ((p_th / s + 1.0) * (c.u_max - c.u_up) + c.u_up) / c.u_max;
      R const v = x / c.u_max;
      R const l = log_ratio<R>(a * (v - 1.0), a * (v - tau));
      // The eps term keeps the slope finite when tau reaches 1.
      R const d = a * (eps * exp(-(1.0 - tau) / eps) + 1.0 - tau);
      p_law = (l / d + 1.0) * p_th;
      break;
    }
    case Control::kPMaxUConsumption: {
      Control const& c = control_p;
      double const a = c.alpha;
      double const eps = c.epsilon;
      R const s = limit_as<R>(s_max);
      // Full consumption from tau on, between u_min (P = 0) and u_down (P = S).
      R const tau = (c.u_down - (1.0 - p_th / s) * (c.u_down - c.u_min)) / c.u_min;
      R const v = x / c.u_min;
      R const l = log_ratio<R>(a * (v - tau), a * (v - 1.0));
      R const d = -a * (eps * exp(-(tau - 1.0) / eps) + tau - 1.0);
      p_law = (l / d) * p_th;
      break;
    }
    default:
      throw std::runtime_error(messages::bad_control_type_p);
  }

  // Reactive power.
  R q_law;
  switch (control_q.type) {
    case Control::kConstant:
      q_law = q_th;
      break;
    case Control::kQU: {
      Control const& c = control_q;
      double const a = c.alpha;
      R const v = x / c.u_max;
      double const a1 = c.u_min / c.u_max;
      double const a2 = c.u_down / c.u_max;
      double const a3 = c.u_up / c.u_max;
      // k1 goes from -1 below a1 to 0 above a2; k2 from 0 below a3 to 1 above 1.
      R const l1 = log_ratio<R>(a * (v - a2), a * (v - a1));
      R const l2 = log_ratio<R>(a * (v - a3), a * (v - 1.0));
      R const k1 = l1 / (a * (a1 - a2)) - 1.0;
      R const k2 = l2 / (a * (1.0 - a3));
      q_law = (limit_as<R>(q_max) - q_th) * k2 + ((q_th - limit_as<R>(q_min)) * k1 + q_th);
      break;
    }
    default:
      throw std::runtime_error(messages::bad_control_type_q);
  }

  // Projection onto the disc of radius S, in powers relative to S.
  R const s = limit_as<R>(s_max);
  R p = p_law / s;
  R q = q_law / s;
  double const a = projection.alpha;
  double const eps = projection.epsilon;
  switch (projection.type) {
    case Projection::kEuclidean: {
      R const r2 = p * p + q * q;
      R const r = sqrt(r2 + eps * exp(-r2 / eps));
      // A smooth max(1, r).
      R const f = 1.0 + log(1.0 + exp(a * (r - 1.0))) / a;
      p = p / f;
      q = q / f;
      break;
    }
    case Projection::kKeepP:
      q = tanh(a * q) * smooth_sqrt<R>(smooth_room<R>(q, p, a), eps);
      break;
    case Projection::kKeepQ: {
      // The sign comes from the requested power and is fixed when a tape is
      // recorded; a NaN request counts as negative.
      double const sign = p_th >= 0.0 ? 1.0 : -1.0;
      p = sign * smooth_sqrt<R>(smooth_room<R>(p, q, a), eps);
      break;
    }
    default:
      throw std::runtime_error(std::to_string(projection.type) + messages::bad_projection_type_name);
  }
  return T(p * s, q * s);
}

template Complex FlexibleParameter::compute_power<Complex>(double, Complex) const;
template ADComplex FlexibleParameter::compute_power<ADComplex>(ADouble, ADComplex) const;
