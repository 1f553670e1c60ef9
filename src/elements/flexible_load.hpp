#pragma once
// Flexible loads: constant-power loads whose power per phase (star) or branch
// (delta) first passes through the control laws of a FlexibleParameter.

#include <cstddef>
#include <utility>
#include <vector>

#include "elements/control.hpp"
#include "elements/power_load.hpp"

// Every phase reads its parameter by index and through the pointer, so a
// short list or a missing parameter is refused before it is read.
void check_flexible_parameters(std::vector<FlexibleParameter*> const& parameters, std::size_t count);

// Phase or branch k uses parameters[k] and powers[k]. The powers are the
// load's dynamic parameters; the flexible parameters are declared and linked
// by the network, once each, however many phases and loads share them.
template <class T>
class AbstractFlexibleLoad : public AbstractPowerLoad<T> {
 public:
  // One power and one parameter per star phase or delta branch.
  AbstractFlexibleLoad(int n, Complex const* values, std::vector<FlexibleParameter*> parameters_)
      : AbstractPowerLoad<T>(n, values) {
    check_flexible_parameters(parameters_, this->powers.size());
    parameters = std::move(parameters_);
  }

  // The power that the control laws of phase or branch k give at voltage U.
  template <class S>
  S controlled_power(std::size_t k, S const& voltage) const {
    return parameters[k]->template compute_power<S>(magnitude(voltage), read_as<S>(this->powers[k]));
  }
  // a = conj(S / U) with S the controlled power.
  template <class S>
  S law(std::size_t k, S const& voltage) const {
    return current_from_power(controlled_power<S>(k, voltage), voltage);
  }

  // The powers that the control laws give at the present potentials.
  virtual void get_powers(Complex* out) const {
    for (std::size_t k = 0; k < this->inner_current_count(); ++k) {
      out[k] = controlled_power<Complex>(k, this->template voltage<Complex>(k));
    }
  }

  // Not owned.
  std::vector<FlexibleParameter*> parameters;
};

class FlexibleLoad : public AbstractFlexibleLoad<FlexibleLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kStar;
  // n ports: phases 0..n-2 and the neutral n-1; powers and parameters hold
  // one entry per phase.
  FlexibleLoad(int n, Complex const* powers, std::vector<FlexibleParameter*> parameters);
  ~FlexibleLoad() override;
};

class DeltaFlexibleLoad : public AbstractFlexibleLoad<DeltaFlexibleLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kDelta;
  // n ports, branch k from port k to port (k+1) mod n; powers and parameters
  // hold one entry per branch.
  DeltaFlexibleLoad(int n, Complex const* powers, std::vector<FlexibleParameter*> parameters);
  ~DeltaFlexibleLoad() override;
};
