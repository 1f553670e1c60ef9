/*
 * Constructors and defaulted destructors of the star and delta constant-current loads, whose
 * records and law live in AbstractCurrentLoad.
 */
#include "elements/current_load.hpp"

CurrentLoad::CurrentLoad(int n, Complex const* values) : AbstractCurrentLoad<CurrentLoad>(n, values) {}

CurrentLoad::~CurrentLoad() = default;

DeltaCurrentLoad::DeltaCurrentLoad(int n, Complex const* values) : AbstractCurrentLoad<DeltaCurrentLoad>(n, values) {}

DeltaCurrentLoad::~DeltaCurrentLoad() = default;
