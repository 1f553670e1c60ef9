#include "elements/current_load.hpp"

#include <cmath>

namespace {

// a = c U / |U|: the record fixes the magnitude of the current and its angle
// relative to the voltage. The magnitude is recorded on the tape as a square
// root of the written-out squares rather than through the library's abs.
template <class S>
S current_law(S const& current, S const& voltage) {
  auto const magnitude = [&voltage] {
    if constexpr (std::is_same_v<S, ADComplex>) {
      return CppAD::sqrt(voltage.real() * voltage.real() + voltage.imag() * voltage.imag());
    } else {
      return std::abs(voltage);
    }
  }();
  S const product = current * voltage;
  return S(product.real() / magnitude, product.imag() / magnitude);
}

}  // namespace

CurrentLoad::CurrentLoad(int n, Complex const* values) : AbstractCurrentLoad<CurrentLoad>(non_negative_port_count(n)) {
  currents = make_records(values, n - 1);
}

CurrentLoad::~CurrentLoad() = default;

template <class S>
void CurrentLoad::eval_currents() {
  eval_star<S>([this](std::size_t k, S const& voltage) { return current_law(record_as<S>(currents[k]), voltage); });
}

void CurrentLoad::get_inner_currents(Complex* out) const { star_inner_currents(out); }

DeltaCurrentLoad::DeltaCurrentLoad(int n, Complex const* values)
    : AbstractCurrentLoad<DeltaCurrentLoad>(non_negative_port_count(n)) {
  currents = make_records(values, n);
}

DeltaCurrentLoad::~DeltaCurrentLoad() = default;

template <class S>
S DeltaCurrentLoad::compute_current(unsigned long k) const {
  return current_law(record_as<S>(currents[k]), branch_voltage<S>(k));
}

template <class S>
void DeltaCurrentLoad::eval_currents() {
  eval_delta<S>();
}

void DeltaCurrentLoad::get_inner_currents(Complex* out) const { delta_inner_currents(out); }

template void CurrentLoad::eval_currents<Complex>();
template void CurrentLoad::eval_currents<ADComplex>();
template void DeltaCurrentLoad::eval_currents<Complex>();
template void DeltaCurrentLoad::eval_currents<ADComplex>();
template Complex DeltaCurrentLoad::compute_current<Complex>(unsigned long) const;
template ADComplex DeltaCurrentLoad::compute_current<ADComplex>(unsigned long) const;
