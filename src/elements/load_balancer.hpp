#pragma once
// Load balancer: a three-phase shunt whose phase currents are a fixed linear
// function of the phase-to-neutral voltages.

#include "elements/load.hpp"

// Ports 0..2 are the phases, port 3 the neutral, which returns the sum of the
// phase currents. I = Y (V_abc - V_n), Y fixed at construction.
class LoadBalancer : public Load<LoadBalancer> {
 public:
  // Its inner currents are the three phase currents of the last plain evaluation.
  static constexpr LoadShape shape = LoadShape::kStar;

  LoadBalancer(Complex const& z2, Complex const& ym, double k);
  ~LoadBalancer() override;

  // Y row by row, real part then imaginary part of each entry: 18 reals.
  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.admittance_matrix);
  }

  using Load<LoadBalancer>::eval_currents;
  template <class S>
  void eval_currents();

  ADVariable<Eigen::MatrixXc> admittance_matrix;
  // [I | -1]: the phase-to-neutral voltages from the four potentials.
  Eigen::Matrix<double, 3, 4> phase_to_neutral;
};

extern template void LoadBalancer::eval_currents<Complex>();
extern template void LoadBalancer::eval_currents<ADComplex>();
