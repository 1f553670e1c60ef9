#include "elements/load.hpp"

// Out of line so that the vtable of LoadBase has one home.
LoadBase::~LoadBase() = default;

ComplexVariables make_load_records(LoadShape shape, int n, Complex const* values) {
  return make_records(values, shape == LoadShape::kDelta ? n : n - 1);
}
