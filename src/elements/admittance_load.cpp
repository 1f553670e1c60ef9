#include "elements/admittance_load.hpp"

AdmittanceLoad::AdmittanceLoad(int n, Complex const* values)
    : AbstractAdmittanceLoad<AdmittanceLoad>(non_negative_port_count(n)) {
  admittances = make_load_records(shape, n, values);
}

AdmittanceLoad::~AdmittanceLoad() = default;

DeltaAdmittanceLoad::DeltaAdmittanceLoad(int n, Complex const* values)
    : AbstractAdmittanceLoad<DeltaAdmittanceLoad>(non_negative_port_count(n)) {
  admittances = make_load_records(shape, n, values);
}

DeltaAdmittanceLoad::~DeltaAdmittanceLoad() = default;
