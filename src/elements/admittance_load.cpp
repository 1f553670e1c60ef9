/*
 * Out-of-line constructors and destructors of the star and delta admittance loads, each forwarding
 * n and the values to their shared template base.
 */
#include "elements/admittance_load.hpp"

AdmittanceLoad::AdmittanceLoad(int n, Complex const* values) : AbstractAdmittanceLoad<AdmittanceLoad>(n, values) {}

AdmittanceLoad::~AdmittanceLoad() = default;

DeltaAdmittanceLoad::DeltaAdmittanceLoad(int n, Complex const* values)
    : AbstractAdmittanceLoad<DeltaAdmittanceLoad>(n, values) {}

DeltaAdmittanceLoad::~DeltaAdmittanceLoad() = default;
