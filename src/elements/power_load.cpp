/*
 * Out-of-line constructors and destructors only; the power law and records live in
 * AbstractPowerLoad.
 */
#include "elements/power_load.hpp"

PowerLoad::PowerLoad(int n, Complex const* values) : AbstractPowerLoad<PowerLoad>(n, values) {}

PowerLoad::~PowerLoad() = default;

DeltaPowerLoad::DeltaPowerLoad(int n, Complex const* values) : AbstractPowerLoad<DeltaPowerLoad>(n, values) {}

DeltaPowerLoad::~DeltaPowerLoad() = default;
