#include "elements/load.hpp"

// Out of line so that the vtable of LoadBase has one home.
LoadBase::~LoadBase() = default;
