#include "elements/current_load.hpp"

CurrentLoad::CurrentLoad(int n, Complex const* values) : AbstractCurrentLoad<CurrentLoad>(non_negative_port_count(n)) {
  currents = make_load_records(shape, n, values);
}

CurrentLoad::~CurrentLoad() = default;

DeltaCurrentLoad::DeltaCurrentLoad(int n, Complex const* values)
    : AbstractCurrentLoad<DeltaCurrentLoad>(non_negative_port_count(n)) {
  currents = make_load_records(shape, n, values);
}

DeltaCurrentLoad::~DeltaCurrentLoad() = default;
