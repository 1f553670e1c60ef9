/*
 * Checks the flexible parameters that a flexible load is built with and defines the star and delta
 * constructors, which hand powers and parameters to AbstractFlexibleLoad.
 */
#include "elements/flexible_load.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/messages.hpp"

void check_flexible_parameters(std::vector<FlexibleParameter*> const& parameters, std::size_t count) {
  // Exactly one parameter per power: three phases with two parameters are refused.
  if (parameters.size() != count) {
    throw std::invalid_argument(fmt::format(messages::flexible_parameters_count, parameters.size(), count));
  }
  for (std::size_t k = 0; k < count; ++k) {
    // The message names the first null entry.
    if (parameters[k] == nullptr) throw std::invalid_argument(fmt::format(messages::flexible_parameter_missing, k));
  }
}

FlexibleLoad::FlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<FlexibleLoad>(n, values, std::move(parameters_)) {}

FlexibleLoad::~FlexibleLoad() = default;

DeltaFlexibleLoad::DeltaFlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
    : AbstractFlexibleLoad<DeltaFlexibleLoad>(n, values, std::move(parameters_)) {}

DeltaFlexibleLoad::~DeltaFlexibleLoad() = default;
