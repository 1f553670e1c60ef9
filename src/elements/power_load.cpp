#include "elements/power_load.hpp"

PowerLoad::PowerLoad(int n, Complex const* values) : AbstractPowerLoad<PowerLoad>(non_negative_port_count(n)) {
  powers = make_load_records(shape, n, values);
}

PowerLoad::~PowerLoad() = default;

DeltaPowerLoad::DeltaPowerLoad(int n, Complex const* values)
    : AbstractPowerLoad<DeltaPowerLoad>(non_negative_port_count(n)) {
  powers = make_load_records(shape, n, values);
}

DeltaPowerLoad::~DeltaPowerLoad() = default;
