#pragma once
// Constant-current loads: the magnitude of each phase or branch current is fixed and its angle follows the voltage.

#include "elements/load.hpp"
#include "elements/phasor_arithmetic.hpp"

template <class T>
class AbstractCurrentLoad : public Load<T> {
 public:
  // n ports; the records from values, one per star phase or delta branch.
  AbstractCurrentLoad(int n, Complex const* values)
      : Load<T>(load_port_count(T::shape, n)), currents(make_load_records(T::shape, n, values)) {}

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.currents);
  }
  void update_currents(Complex const* values) { update_records(currents, values); }

  // a = c U / |U|: the record fixes the magnitude of the current and its
  // angle relative to the voltage.
  template <class S>
  S law(std::size_t k, S const& voltage) const {
    auto const m = magnitude(voltage);
    S const product = read_as<S>(currents[k]) * voltage;
    return S(product.real() / m, product.imag() / m);
  }

  ComplexVariables currents;
};

class CurrentLoad : public AbstractCurrentLoad<CurrentLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kStar;
  // n ports: phases 0..n-2 and the neutral n-1; currents holds n-1 values.
  CurrentLoad(int n, Complex const* currents);
  ~CurrentLoad() override;
};

class DeltaCurrentLoad : public AbstractCurrentLoad<DeltaCurrentLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kDelta;
  // n ports, branch k from port k to port (k+1) mod n; currents holds n values.
  DeltaCurrentLoad(int n, Complex const* currents);
  ~DeltaCurrentLoad() override;
};
