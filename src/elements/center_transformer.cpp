/*
 * Evaluates the port currents of the centre-tapped transformer and runs its open- and
 * short-circuit tests. eval_currents turns the HV voltage u1 into an emf of half the ratio on each
 * LV half. It drives each half's current through half of z2 and returns the magnetising current
 * plus the reflected LV currents on the HV side. Each test writes potentials on the ports,
 * evaluates in Complex and returns the HV power with one further figure.
 */
#include "elements/center_transformer.hpp"

#include <cmath>
#include <complex>

CenterTransformer::CenterTransformer(Complex const& z2_, Complex const& ym_, double k_)
    : Transformer<CenterTransformer>(2, 3, z2_, ym_, Complex(k_, 0.0)) {}

CenterTransformer::~CenterTransformer() = default;

template <class S>
void CenterTransformer::eval_currents() {
  S const ym_ = read_as<S>(ym);
  auto const half_ratio = read_as<S>(k).real() * 0.5;
  // Admittance of one half winding: 1 / (z2 / 2).
  S const yh = reciprocal(scaled(0.5, read_as<S>(z2)));
  S const u1 = ports[0].potential<S>() - ports[1].potential<S>();
  S const va = ports[2].potential<S>();
  S const vb = ports[3].potential<S>();
  S const vn = ports[4].potential<S>();
  // Half a is driven to vn + emf and half b to vn - emf, so ends a and b are in antiphase about
  // the tap.
  S const emf = scaled(half_ratio, u1);
  S const ia = (va - (emf + vn)) * yh;
  S const ib = (vb - (vn - emf)) * yh;
  // The reflected current is half the ratio times ia - ib. For ia = 1, ib = -1 and k = 2, that
  // subtracts 2 from ym·u1.
  S const i1 = ym_ * u1 - scaled(half_ratio, ia - ib);
  ports[0].current_of<S>() = i1;
  ports[1].current_of<S>() = -i1;
  ports[2].current_of<S>() = ia;
  ports[3].current_of<S>() = ib;
  // The tap current closes the loop, so the five port currents sum to zero.
  ports[4].current_of<S>() = -ia - ib;
}

std::pair<double, double> CenterTransformer::compute_open_circuit_parameters(double uhv, double ulv, double sn) {
  Complex const ratio = k.value();
  double const theta = std::atan2(ratio.imag(), ratio.real());
  double const half_hv = 0.5 * uhv;
  // The HV ends are set to ±uhv/2 and the LV ends to ±ulv/2 at the phase of k, with the tap at 0.
  Complex const lv_a = 0.5 * ulv * Complex(std::cos(theta), std::sin(theta));
  write_test_potential(side1[0], Complex(half_hv, 0.0));
  write_test_potential(side1[1], Complex(-half_hv, 0.0));
  write_test_potential(side2[0], lv_a);
  write_test_potential(side2[1], -lv_a);
  write_test_potential(side2[2], Complex(0.0, 0.0));
  eval_currents<Complex>();
  // The second value is the no-load current per unit of the rated HV current sn/uhv.
  double const rated_current = sn / uhv;
  return {hv_power(), std::abs(side1[0]->current) / rated_current};
}

std::pair<double, double> CenterTransformer::compute_short_circuit_parameters(double uhv, double ulv, double sn) {
  // For |z2| = 0.1, sn = 10000 and ulv = 230, vsc = 1000 / 52900 ≈ 0.0189.
  double const vsc = (std::abs(z2.value()) * sn) / (ulv * ulv);
  double const half_hv = (uhv * vsc) * 0.5;
  write_test_potential(side1[0], Complex(half_hv, 0.0));
  write_test_potential(side1[1], Complex(-half_hv, 0.0));
  // The HV ends are driven at ±uhv·vsc/2 while every LV port is held at 0.
  for (Port* port : side2) write_test_potential(port, Complex(0.0, 0.0));
  eval_currents<Complex>();
  return {hv_power(), vsc};
}

template void CenterTransformer::eval_currents<Complex>();
template void CenterTransformer::eval_currents<ADComplex>();
