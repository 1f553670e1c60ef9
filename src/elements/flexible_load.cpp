#include "elements/flexible_load.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "common/messages.hpp"

namespace {

// |U|; on the tape as a square root, so that no library code with branches
// on taped values is recorded.
template <class S>
typename S::value_type magnitude(S const& voltage) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    return CppAD::sqrt(voltage.real() * voltage.real() + voltage.imag() * voltage.imag());
  } else {
    return std::abs(voltage);
  }
}

// conj(S / U); on the tape as a product with the reciprocal of U.
template <class S>
S current_from_power(S const& power, S const& voltage) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    ADouble const d = voltage.real() * voltage.real() + voltage.imag() * voltage.imag();
    ADComplex const w(voltage.real() / d, -voltage.imag() / d);
    ADComplex const p = CppAD::operator*(power, w);
    return ADComplex(p.real(), -p.imag());
  } else {
    return std::conj(power / voltage);
  }
}

// Every phase reads its parameter by index and through the pointer, so a
// short list or a missing parameter is refused here rather than read later.
void check_parameters(std::vector<FlexibleParameter*> const& parameters, std::size_t count) {
  if (parameters.size() != count) {
    throw std::invalid_argument(fmt::format(messages::flexible_parameters_count, parameters.size(), count));
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (parameters[k] == nullptr) throw std::invalid_argument(fmt::format(messages::flexible_parameter_missing, k));
  }
}

}  // namespace

FlexibleLoad::FlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<FlexibleLoad>(non_negative_port_count(n)) {
  powers = make_records(values, n - 1);
  check_parameters(parameters_, powers.size());
  parameters = std::move(parameters_);
}

FlexibleLoad::~FlexibleLoad() = default;

template <class S>
void FlexibleLoad::eval_currents() {
  eval_star<S>([this](std::size_t k, S const& voltage) {
    S const power = parameters[k]->compute_power<S>(magnitude(voltage), record_as<S>(powers[k]));
    return current_from_power(power, voltage);
  });
}

void FlexibleLoad::get_inner_currents(Complex* out) const { star_inner_currents(out); }

void FlexibleLoad::get_powers(Complex* out) const {
  std::size_t const last = ports.size() - 1;
  Complex const neutral = ports[last].potential<Complex>();
  for (std::size_t k = 0; k < last; ++k) {
    Complex const voltage = ports[k].potential<Complex>() - neutral;
    out[k] = parameters[k]->compute_power<Complex>(std::abs(voltage), powers[k].value());
  }
}

DeltaFlexibleLoad::DeltaFlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<DeltaFlexibleLoad>(non_negative_port_count(n)) {
  powers = make_records(values, n);
  check_parameters(parameters_, powers.size());
  parameters = std::move(parameters_);
}

DeltaFlexibleLoad::~DeltaFlexibleLoad() = default;

template <class S>
std::pair<S, S> DeltaFlexibleLoad::compute_power(unsigned long k) const {
  S const voltage = branch_voltage<S>(k);
  return {voltage, parameters[k]->compute_power<S>(magnitude(voltage), record_as<S>(powers[k]))};
}

template <class S>
S DeltaFlexibleLoad::compute_current(unsigned long k) const {
  auto const [voltage, power] = compute_power<S>(k);
  return current_from_power(power, voltage);
}

template <class S>
void DeltaFlexibleLoad::eval_currents() {
  eval_delta<S>();
}

void DeltaFlexibleLoad::get_inner_currents(Complex* out) const { delta_inner_currents(out); }

void DeltaFlexibleLoad::get_powers(Complex* out) const {
  for (std::size_t k = 0; k < ports.size(); ++k) out[k] = compute_power<Complex>(k).second;
}

template void FlexibleLoad::eval_currents<Complex>();
template void FlexibleLoad::eval_currents<ADComplex>();
template void DeltaFlexibleLoad::eval_currents<Complex>();
template void DeltaFlexibleLoad::eval_currents<ADComplex>();
template std::pair<Complex, Complex> DeltaFlexibleLoad::compute_power<Complex>(unsigned long) const;
template std::pair<ADComplex, ADComplex> DeltaFlexibleLoad::compute_power<ADComplex>(unsigned long) const;
template Complex DeltaFlexibleLoad::compute_current<Complex>(unsigned long) const;
template ADComplex DeltaFlexibleLoad::compute_current<ADComplex>(unsigned long) const;
