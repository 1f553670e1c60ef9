#include "elements/admittance_load.hpp"

namespace {

// a = Y U. For taped numbers the product resolves to the written-out
// CppAD::operator*, for plain numbers to the library's complex product.
template <class S>
S admittance_law(S const& admittance, S const& voltage) {
  return admittance * voltage;
}

}  // namespace

AdmittanceLoad::AdmittanceLoad(int n, Complex const* values)
    : AbstractAdmittanceLoad<AdmittanceLoad>(non_negative_port_count(n)) {
  admittances = make_records(values, n - 1);
}

AdmittanceLoad::~AdmittanceLoad() = default;

template <class S>
void AdmittanceLoad::eval_currents() {
  eval_star<S>(
      [this](std::size_t k, S const& voltage) { return admittance_law(record_as<S>(admittances[k]), voltage); });
}

void AdmittanceLoad::get_inner_currents(Complex* out) const { star_inner_currents(out); }

DeltaAdmittanceLoad::DeltaAdmittanceLoad(int n, Complex const* values)
    : AbstractAdmittanceLoad<DeltaAdmittanceLoad>(non_negative_port_count(n)) {
  admittances = make_records(values, n);
}

DeltaAdmittanceLoad::~DeltaAdmittanceLoad() = default;

template <class S>
S DeltaAdmittanceLoad::compute_current(unsigned long k) const {
  return admittance_law(record_as<S>(admittances[k]), branch_voltage<S>(k));
}

template <class S>
void DeltaAdmittanceLoad::eval_currents() {
  eval_delta<S>();
}

void DeltaAdmittanceLoad::get_inner_currents(Complex* out) const { delta_inner_currents(out); }

template void AdmittanceLoad::eval_currents<Complex>();
template void AdmittanceLoad::eval_currents<ADComplex>();
template void DeltaAdmittanceLoad::eval_currents<Complex>();
template void DeltaAdmittanceLoad::eval_currents<ADComplex>();
template Complex DeltaAdmittanceLoad::compute_current<Complex>(unsigned long) const;
template ADComplex DeltaAdmittanceLoad::compute_current<ADComplex>(unsigned long) const;
