#pragma once
// Constant-admittance loads: each phase or branch current is its admittance times its voltage.

#include "elements/load.hpp"

template <class T>
class AbstractAdmittanceLoad : public Load<T> {
 public:
  // n ports; the records from values, one per star phase or delta branch.
  AbstractAdmittanceLoad(int n, Complex const* values)
      : Load<T>(load_port_count(T::shape, n)), admittances(make_load_records(T::shape, n, values)) {}

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.admittances);
  }
  void update_admittances(Complex const* values) { update_records(admittances, values); }

  // a = Y U. For taped numbers the product resolves to the written-out
  // CppAD::operator*, for plain numbers to the library's complex product.
  template <class S>
  S law(std::size_t k, S const& voltage) const {
    return read_as<S>(admittances[k]) * voltage;
  }

  ComplexVariables admittances;
};

class AdmittanceLoad : public AbstractAdmittanceLoad<AdmittanceLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kStar;
  // n ports: phases 0..n-2 and the neutral n-1; admittances holds n-1 values.
  AdmittanceLoad(int n, Complex const* admittances);
  ~AdmittanceLoad() override;
};

class DeltaAdmittanceLoad : public AbstractAdmittanceLoad<DeltaAdmittanceLoad> {
 public:
  static constexpr LoadShape shape = LoadShape::kDelta;
  // n ports, branch k from port k to port (k+1) mod n; admittances holds n values.
  DeltaAdmittanceLoad(int n, Complex const* admittances);
  ~DeltaAdmittanceLoad() override;
};
