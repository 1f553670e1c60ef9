#include "elements/power_load.hpp"

namespace {

// a = conj(S / U). On the tape the quotient is a product with the reciprocal
// of U written out, so that no library division with branches is recorded.
template <class S>
S power_law(S const& power, S const& voltage) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    ADouble const d = voltage.real() * voltage.real() + voltage.imag() * voltage.imag();
    ADouble const w_re = voltage.real() / d;
    ADouble const w_im = -voltage.imag() / d;
    ADouble const p_re = power.real() * w_re - power.imag() * w_im;
    ADouble const p_im = power.imag() * w_re + power.real() * w_im;
    return ADComplex(p_re, -p_im);
  } else {
    Complex const quotient = power / voltage;
    return Complex(quotient.real(), -quotient.imag());
  }
}

}  // namespace

PowerLoad::PowerLoad(int n, Complex const* values) : AbstractPowerLoad<PowerLoad>(non_negative_port_count(n)) {
  powers = make_records(values, n - 1);
}

PowerLoad::~PowerLoad() = default;

template <class S>
void PowerLoad::eval_currents() {
  eval_star<S>([this](std::size_t k, S const& voltage) { return power_law(record_as<S>(powers[k]), voltage); });
}

void PowerLoad::get_inner_currents(Complex* out) const { star_inner_currents(out); }

DeltaPowerLoad::DeltaPowerLoad(int n, Complex const* values)
    : AbstractPowerLoad<DeltaPowerLoad>(non_negative_port_count(n)) {
  powers = make_records(values, n);
}

DeltaPowerLoad::~DeltaPowerLoad() = default;

template <class S>
S DeltaPowerLoad::compute_current(unsigned long k) const {
  return power_law(record_as<S>(powers[k]), branch_voltage<S>(k));
}

template <class S>
void DeltaPowerLoad::eval_currents() {
  eval_delta<S>();
}

void DeltaPowerLoad::get_inner_currents(Complex* out) const { delta_inner_currents(out); }

template void PowerLoad::eval_currents<Complex>();
template void PowerLoad::eval_currents<ADComplex>();
template void DeltaPowerLoad::eval_currents<Complex>();
template void DeltaPowerLoad::eval_currents<ADComplex>();
template Complex DeltaPowerLoad::compute_current<Complex>(unsigned long) const;
template ADComplex DeltaPowerLoad::compute_current<ADComplex>(unsigned long) const;
