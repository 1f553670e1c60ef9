#pragma once
// Constant-power loads: each phase or branch absorbs its given complex power.

#include "elements/load.hpp"
#include "elements/phasor_arithmetic.hpp"

template <class T>
class AbstractPowerLoad : public Load<T> {
 public:
  // n ports; the records from values, one per star phase or delta branch.
  AbstractPowerLoad(int n, Complex const* values)
      : Load<T>(load_port_count(T::shape, n)), powers(make_load_records(T::shape, n, values)) {}

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.powers);
  }
  void update_powers(Complex const* values) { update_records(powers, values); }

  // a = conj(S / U).
  template <class S>
  S law(std::size_t k, S const& voltage) const {
    return current_from_power(read_as<S>(powers[k]), voltage);
  }

  ComplexVariables powers;
};

class PowerLoad : public AbstractPowerLoad<PowerLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kStar;
  // n ports: phases 0..n-2 and the neutral n-1; powers holds n-1 values.
  PowerLoad(int n, Complex const* powers);
  ~PowerLoad() override;
};

class DeltaPowerLoad : public AbstractPowerLoad<DeltaPowerLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kDelta;
  // n ports, branch k from port k to port (k+1) mod n; powers holds n values.
  DeltaPowerLoad(int n, Complex const* powers);
  ~DeltaPowerLoad() override;
};
