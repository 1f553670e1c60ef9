#pragma once
// Control laws of flexible loads: the power a phase actually draws as a
// smooth function of the voltage across it and of the power it asks for.

#include <cstdint>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "elements/variable_list.hpp"

// One law for the active or the reactive power. No field is validated: the
// ordering u_min < u_down < u_up < u_max is the caller's business.
class Control {
 public:
  enum Type : std::int32_t { kConstant = 0, kQU = 1, kPMaxUProduction = 2, kPMaxUConsumption = 3 };

  // t is one of "constant", "q_u", "p_max_u_production", "p_max_u_consumption".
  Control(std::string const& t, double u_min, double u_down, double u_up, double u_max, double alpha, double epsilon);

  std::int32_t type;
  double u_min;
  double u_down;
  double u_up;
  double u_max;
  double alpha;
  double epsilon;
};

// How a controlled power is brought back within the apparent-power limit.
class Projection {
 public:
  enum Type : std::int32_t { kEuclidean = 0, kKeepP = 1, kKeepQ = 2 };

  // t is one of "euclidean", "keep_p", "keep_q".
  Projection(std::string const& t, double alpha, double epsilon);

  std::int32_t type;
  double alpha;
  double epsilon;
};

// Two laws, a projection and three limits, shared by any number of phases
// and loads. The limits are dynamic parameters of a solver's tape; the laws
// and the projection are recorded as constants.
class FlexibleParameter {
 public:
  FlexibleParameter(Control const& control_p, Control const& control_q, Projection const& projection, double s_max,
                    double q_min, double q_max);
  // Loads and networks hold its address, and a copy would keep links that
  // no network knows about.
  FlexibleParameter(FlexibleParameter const&) = delete;
  FlexibleParameter& operator=(FlexibleParameter const&) = delete;

  // s_max, q_min, q_max: three reals.
  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.s_max, self.q_min, self.q_max);
  }
  void declare_dynamic_variables(std::vector<double>& values) const;
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index);
  // Drops the links into [begin, end), keeping the values; called by the
  // network when the solver owning that storage goes away.
  void unlink_variables(double const* begin, double const* end);
  void update_parameters(double s_max, double q_min, double q_max);

  // The power drawn at voltage magnitude x when s_th is asked for, plain
  // (T = Complex) or taped (T = ADComplex).
  template <class T>
  T compute_power(typename T::value_type x, T s_th) const;

  Control control_p;
  Control control_q;
  Projection projection;
  ADVariable<double> s_max;
  ADVariable<double> q_min;
  ADVariable<double> q_max;
};

extern template Complex FlexibleParameter::compute_power<Complex>(double, Complex) const;
extern template ADComplex FlexibleParameter::compute_power<ADComplex>(ADouble, ADComplex) const;
