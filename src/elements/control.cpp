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

// `yes` when left > right, else `no` (also when either is NaN). On the tape
// a conditional expression, so that later evaluations follow their own values.
template <class R>
R when_greater(R const& left, R const& right, R const& yes, R const& no) {
  if constexpr (std::is_same_v<R, ADouble>) {
    return CppAD::CondExpGt(left, right, yes, no);
  } else {
    return left > right ? yes : no;
  }
}

// `yes` when left >= right, else `no` (also when either is NaN).
template <class R>
R when_not_less(R const& left, R const& right, R const& yes, R const& no) {
  if constexpr (std::is_same_v<R, ADouble>) {
    return CppAD::CondExpGe(left, right, yes, no);
  } else {
    return left >= right ? yes : no;
  }
}

// |z|; on the tape a conditional expression that takes the same branch as
// the comparisons with 0 below, so that every piece sees one side of 0.
template <class R>
R magnitude(R const& z) {
  return when_greater<R>(z, R(0.0), z, -z);
}

// ln(1 + e^-|z|), the part of a softplus term that cannot overflow.
template <class R>
R softplus_tail(R const& z) {
  using std::exp;
  using std::log1p;
  return log1p(exp(-magnitude(z)));
}

// ln((1 + e^a) / (1 + e^b)): the difference of two softplus terms that rounds
// the corners of the piecewise-linear characteristics. Each term is split as
// max(z, 0) + ln(1 + e^-|z|), so no exponential overflows; `difference` is
// a - b formed by the caller without cancellation, used when both are positive.
template <class R>
R log_ratio(R const& a, R const& b, R const& difference) {
  R const zero(0.0);
  R const head = when_greater(a, zero, when_greater(b, zero, difference, a), when_greater(b, zero, R(-b), zero));
  return head + (softplus_tail(a) - softplus_tail(b));
}

// l / (alpha (eps e^(-w/eps) + w)): the share of a ramp of length w covered,
// l being the rounded ramp; the eps term keeps the denominator away from zero
// when w reaches 0. For w < 0 numerator and denominator are both multiplied
// by e^(w/eps), so that no exponential overflows (the share then tends to 0).
template <class R>
R ramp_share(R const& l, R const& w, double alpha, double epsilon) {
  using std::exp;
  R const decay = exp(-magnitude(w) / epsilon);
  R const one(1.0);
  R const scale = when_greater(w, R(0.0), one, decay);
  R const lift = when_greater(w, R(0.0), decay, one);
  return (l * scale) / (alpha * (epsilon * lift + w * scale));
}

// sqrt(g + eps e^(-g/eps)) for g >= 0: stays away from a zero argument, where
// the square root has no derivative. Its slope is 0 at g = 0, so below 0 it
// continues as the constant sqrt(eps) with a continuous derivative.
template <class R>
R smooth_sqrt(R const& g, double epsilon) {
  using std::exp;
  using std::sqrt;
  R const room = when_greater(g, R(0.0), g, R(0.0));
  return sqrt(room + epsilon * exp(-room / epsilon));
}

// Beyond this magnitude a relative power is scaled down or capped before it
// is squared, so that its square stays finite.
constexpr double kLargeRatio = 1e150;

// A smooth min(u^2, 1 - v^2), the room that the unit circle leaves for u when
// v is kept: the mean of the two weighted by e^(-0.15 alpha x), written as
// min + |d| e / (1 + e) with e = e^(-0.15 alpha |d|), d their difference,
// so that no weight overflows.
template <class R>
R smooth_room(R const& u, R const& v, double alpha) {
  using std::exp;
  double const c = -0.15 * alpha;
  R const capped = when_greater(magnitude(u), R(kLargeRatio), R(kLargeRatio), u);
  R const u2 = capped * capped;
  R const room = 1.0 - v * v;
  R const d = u2 - room;
  R const spread = magnitude(d);
  R const e = exp(c * spread);
  return when_greater(d, R(0.0), room, u2) + spread * e / (1.0 + e);
}

// The kept component of a projection: unchanged within the limit (|u| <= 1);
// beyond it, 1 + (1 - e^(-alpha (|u| - 1))) / alpha with the sign of u, which
// joins it with a continuous slope and stays below 1 + 1 / alpha.
template <class R>
R within_limit(R const& u, double alpha) {
  using std::expm1;
  R const size = magnitude(u);
  R const excess = when_greater(size, R(1.0), R(size - 1.0), R(0.0));
  R const bounded = 1.0 - expm1(-alpha * excess) / alpha;
  return when_greater(size, R(1.0), when_greater(u, R(0.0), bounded, R(-bounded)), u);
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
  parameter_list(*this).declare(values);
}

void FlexibleParameter::link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  parameter_list(*this).link(taped, values, index);
}

void FlexibleParameter::unlink_variables(double const* begin, double const* end) {
  parameter_list(*this).unlink(begin, end);
}

void FlexibleParameter::update_parameters(double s_max_, double q_min_, double q_max_) {
  s_max.update(s_max_);
  q_min.update(q_min_);
  q_max.update(q_max_);
}

template <class T>
T FlexibleParameter::compute_power(typename T::value_type x, T s_th) const {
  using R = typename T::value_type;
  using std::tanh;

  R const p_th = s_th.real();
  R const q_th = s_th.imag();
  R const zero(0.0);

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
      R const s = read_as<R>(s_max);
      // The cut starts at tau, between u_up (P = -S) and u_max (P = 0).
      R const tau = ((p_th / s + 1.0) * (c.u_max - c.u_up) + c.u_up) / c.u_max;
      R const v = x / c.u_max;
      R const l = log_ratio<R>(a * (v - 1.0), a * (v - tau), a * (tau - 1.0));
      p_law = (ramp_share<R>(l, 1.0 - tau, a, c.epsilon) + 1.0) * p_th;
      break;
    }
    case Control::kPMaxUConsumption: {
      Control const& c = control_p;
      double const a = c.alpha;
      R const s = read_as<R>(s_max);
      // Full consumption from tau on, between u_min (P = 0) and u_down (P = S).
      R const tau = (c.u_down - (1.0 - p_th / s) * (c.u_down - c.u_min)) / c.u_min;
      R const v = x / c.u_min;
      R const l = log_ratio<R>(a * (v - tau), a * (v - 1.0), a * (1.0 - tau));
      R const consumed = -ramp_share<R>(l, tau - 1.0, a, c.epsilon) * p_th;
      // The law cuts consumption only: a producing request passes unchanged.
      p_law = when_not_less(p_th, zero, consumed, p_th);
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
      R const l1 = log_ratio<R>(a * (v - a2), a * (v - a1), R(a * (a1 - a2)));
      R const l2 = log_ratio<R>(a * (v - a3), a * (v - 1.0), R(a * (1.0 - a3)));
      R const k1 = l1 / (a * (a1 - a2)) - 1.0;
      R const k2 = l2 / (a * (1.0 - a3));
      q_law = (read_as<R>(q_max) - q_th) * k2 + ((q_th - read_as<R>(q_min)) * k1 + q_th);
      break;
    }
    default:
      throw std::runtime_error(messages::bad_control_type_q);
  }

  // Projection onto the disc of radius S, in powers relative to S.
  R const s = read_as<R>(s_max);
  R p = p_law / s;
  R q = q_law / s;
  double const a = projection.alpha;
  double const eps = projection.epsilon;
  switch (projection.type) {
    case Projection::kEuclidean: {
      // Far outside the disc only the direction matters: scaling both parts
      // down keeps their squares finite.
      R const size_p = magnitude(p);
      R const size_q = magnitude(q);
      R const larger = when_greater(size_p, size_q, size_p, size_q);
      R const scale = when_greater(larger, R(kLargeRatio), R(kLargeRatio / larger), R(1.0));
      p = p * scale;
      q = q * scale;
      R const r2 = p * p + q * q;
      R const r = smooth_sqrt<R>(r2, eps);
      // A smooth max(1, r): 1 + ln(1 + e^z) / alpha with z = alpha (r - 1),
      // written as max(r, 1) + ln(1 + e^-|z|) / alpha.
      R const z = a * (r - 1.0);
      R const f = when_greater(z, zero, r, R(1.0)) + softplus_tail(z) / a;
      p = p / f;
      q = q / f;
      break;
    }
    case Projection::kKeepP:
      p = within_limit<R>(p, a);
      q = tanh(a * q) * smooth_sqrt<R>(smooth_room<R>(q, p, a), eps);
      break;
    case Projection::kKeepQ: {
      // The sign comes from the requested power, not from the controlled
      // one; a NaN request counts as negative. On the tape a conditional
      // expression, so that a later update of the request changes it.
      R const sign = when_not_less(p_th, zero, R(1.0), R(-1.0));
      q = within_limit<R>(q, a);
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
