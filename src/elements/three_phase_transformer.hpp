#pragma once
// Three-phase two-winding transformer described by its vector group: the HV
// coupling ("D" or "Y"), the LV coupling ("d", "y" or "z") and the clock
// number, the lag of the LV side in steps of 30 degrees.

#include <string>
#include <utility>

#include "elements/transformer.hpp"

// Ports: HV phases a, b, c (then the neutral for "Y"), LV phases a, b, c
// (then the neutral for "y" and "z"). z2, ym and the real ratio k are per
// winding.
class ThreePhaseTransformer : public Transformer<ThreePhaseTransformer> {
 public:
  // Throws std::runtime_error for an unknown winding (the HV letter is checked
  // first), then std::invalid_argument when n1 or n2 does not fit its winding
  // or when the windings cannot turn the LV side by clock x 30 degrees (clock
  // outside 0..11 included), all before any port is made.
  ThreePhaseTransformer(int n1, int n2, std::string const& whv, std::string const& wlv, Complex const& z2,
                        Complex const& ym, double k, int clock);
  ~ThreePhaseTransformer() override;

  using Transformer<ThreePhaseTransformer>::eval_currents;
  template <class S>
  void eval_currents();

  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;

  // HV winding currents -> HV phase port currents.
  Eigen::Matrix3d hv_current_matrix;
  // HV port potentials -> HV winding voltages (3 by n1).
  Eigen::MatrixXd hv_voltage_matrix;
  // LV winding currents -> LV phase port currents.
  Eigen::Matrix3d lv_current_matrix;
  // HV winding voltages inducing each LV winding voltage.
  Eigen::Matrix3d voltage_coupling;
  // LV port potentials -> LV winding voltages (3 by n2).
  Eigen::MatrixXd lv_voltage_matrix;
  // LV winding currents reflected into each HV winding.
  Eigen::Matrix3d current_coupling;
  // -1 for clocks 4 to 8: the LV winding is reversed.
  double polarity;
  int clock;
  std::string whv;
  std::string wlv;
};

extern template void ThreePhaseTransformer::eval_currents<Complex>();
extern template void ThreePhaseTransformer::eval_currents<ADComplex>();
