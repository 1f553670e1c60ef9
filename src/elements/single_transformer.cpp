/*
 * A single-phase transformer is modelled from the HV voltage u1 and the LV voltage u2. The LV
 * current is i2 = (u2 - k u1) / z2 and the HV current is i1 = ym u1 - conj(k) i2, and the two ends
 * of each winding carry opposite currents. In the sweep, backward takes i2 as the current
 * balancing LV end a and derives i1 from u1. Forward then sets LV end a from u1, i2 and LV end b.
 * The two test methods write fixed potentials and run the plain evaluation.
 */
#include "elements/single_transformer.hpp"

#include <cmath>
#include <complex>

#include "elements/sweep_step.hpp"

SingleTransformer::SingleTransformer(Complex const& z2_, Complex const& ym_, Complex k_)
    : Transformer<SingleTransformer>(2, 2, z2_, ym_, k_) {}

SingleTransformer::~SingleTransformer() = default;

template <class S>
void SingleTransformer::eval_currents() {
  S const z2_ = read_as<S>(z2);
  S const ym_ = read_as<S>(ym);
  S const k_ = read_as<S>(k);
  S const u1 = ports[0].potential<S>() - ports[1].potential<S>();
  S const u2 = ports[2].potential<S>() - ports[3].potential<S>();
  // The reciprocal keeps the taped path in written-out real operations instead of a library
  // complex division.
  S const i2 = (u2 - k_ * u1) * reciprocal(z2_);
  S const i1 = ym_ * u1 - std::conj(k_) * i2;
  ports[0].current_of<S>() = i1;
  ports[1].current_of<S>() = -i1;
  ports[2].current_of<S>() = i2;
  ports[3].current_of<S>() = -i2;
}

void SingleTransformer::backward() {
  Complex const i2 = balancing_current(ports[2]);
  ports[2].current = i2;
  ports[3].current = -i2;
  Complex const u1 = ports[0].potential<Complex>() - ports[1].potential<Complex>();
  // The same law as eval_currents, with i2 taken from the LV network instead of from u2.
  ports[0].current = ym.value() * u1 - std::conj(k.value()) * i2;
  ports[1].current = -ports[0].current;
}

double SingleTransformer::forward() {
  Complex const u1 = ports[0].potential<Complex>() - ports[1].potential<Complex>();
  // This inverts i2 = (u2 - k u1) / z2 to u2 = k u1 + z2 i2, then adds LV end b's potential to get
  // the potential of end a.
  Complex const updated = k.value() * u1 + z2.value() * ports[2].current + ports[3].potential<Complex>();
  Connection& node = *ports[2].connection;
  Complex const change = updated - node.read_potential();
  node.write_potential(updated);
  return larger_part(change);
}

void SingleTransformer::describe_sweep(SweepDescription& steps) const {
  steps.mark(0, 2, sweep_role::read);
  steps.mark(2, sweep_role::balanced | sweep_role::set);
  steps.mark(3, sweep_role::read);
}

std::pair<double, double> SingleTransformer::compute_open_circuit_parameters(double uhv, double ulv, double sn) {
  Complex const ratio = k.value();
  // Example: k = j gives theta = pi/2, so LV end a is written at j ulv.
  double const theta = std::atan2(ratio.imag(), ratio.real());
  write_test_potential(side1[0], Complex(uhv, 0.0 * uhv));
  write_test_potential(side1[1], Complex(0.0, 0.0));
  write_test_potential(side2[0], ulv * Complex(std::cos(theta), std::sin(theta)));
  write_test_potential(side2[1], Complex(0.0, 0.0));
  eval_currents<Complex>();
  // Example: sn = 100 and uhv = 10 give 10; an HV current of 0.5 then returns 0.05.
  double const rated_current = sn / uhv;
  return {hv_power(), std::abs(side1[0]->current) / rated_current};
}

std::pair<double, double> SingleTransformer::compute_short_circuit_parameters(double uhv, double ulv, double sn) {
  // Example: |z2| = 0.01, sn = 1000 and ulv = 10 give vsc = 0.1, so the HV test voltage is 0.1
  // uhv.
  double const vsc = (std::abs(z2.value()) * sn) / (ulv * ulv);
  double const voltage = uhv * vsc;
  write_test_potential(side1[0], Complex(voltage, 0.0 * voltage));
  write_test_potential(side1[1], Complex(0.0, 0.0));
  write_test_potential(side2[0], Complex(0.0, 0.0));
  write_test_potential(side2[1], Complex(0.0, 0.0));
  eval_currents<Complex>();
  return {hv_power(), vsc};
}

template void SingleTransformer::eval_currents<Complex>();
template void SingleTransformer::eval_currents<ADComplex>();
