#include "elements/flexible_load.hpp"

#include <cstddef>
#include <stdexcept>

#include <fmt/format.h>

#include "common/messages.hpp"

namespace {

// Every phase reads its parameter by index and through the pointer, so a
// short list or a missing parameter is refused here rather than read later.
void check_parameters(std::vector<FlexibleParameter*> const& parameters, std::size_t count) {
  if (parameters.size() != count) {
    throw std::invalid_argument(fmt::format(messages::flexible_parameters_count, parameters.size(), count));
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (parameters[k] == nullptr) throw std::invalid_argument(fmt::format(messages::flexible_parameter_missing, k));
  }
}

}  // namespace

FlexibleLoad::FlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<FlexibleLoad>(non_negative_port_count(n)) {
  powers = make_load_records(shape, n, values);
  check_parameters(parameters_, powers.size());
  parameters = std::move(parameters_);
}

FlexibleLoad::~FlexibleLoad() = default;

DeltaFlexibleLoad::DeltaFlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<DeltaFlexibleLoad>(non_negative_port_count(n)) {
  powers = make_load_records(shape, n, values);
  check_parameters(parameters_, powers.size());
  parameters = std::move(parameters_);
}

DeltaFlexibleLoad::~DeltaFlexibleLoad() = default;
