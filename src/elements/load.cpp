#include "elements/load.hpp"

#include <stdexcept>

#include "common/messages.hpp"

// Out of line so that the vtable of LoadBase has one home.
LoadBase::~LoadBase() = default;

int load_port_count(LoadShape shape, int n) {
  if (shape == LoadShape::kStar && n == 0) throw std::invalid_argument(messages::star_load_without_port);
  return non_negative_port_count(n);
}

ComplexVariables make_load_records(LoadShape shape, int n, Complex const* values) {
  return make_records(values, shape == LoadShape::kDelta ? n : n - 1);
}
