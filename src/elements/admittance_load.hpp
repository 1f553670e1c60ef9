#pragma once
// Constant-admittance loads: each phase or branch current is its admittance times its voltage.

#include <cstddef>
#include <cstdint>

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
  void update_admittances(Complex const* values) {
    for (std::size_t k = 0; k < admittances.size(); ++k) {
      if ((admittances[k].value() == 0.0) != (values[k] == 0.0)) {
        ++ties_revision_;
        break;
      }
    }
    update_records(admittances, values);
  }

  // Each phase tied to the neutral (star), each branch's two ports (delta),
  // through its admittance: an admittance of exactly zero (an unearthed
  // neutral in a sweep of earthing impedances) ties nothing. Linear, its
  // currents vanishing with the voltages, the load needs no source: a
  // sourceless section of such loads and lines is at 0 V.
  void describe_ties(PortTies& ties) const override {
    int const n = static_cast<int>(this->ports.size());
    for (std::size_t k = 0; k < admittances.size(); ++k) {
      int const a = static_cast<int>(k);
      int const b = T::shape == LoadShape::kDelta ? (a + 1) % n : n - 1;
      ties.tie_through(a, b, admittances[k].value());
    }
  }
  std::uint64_t ties_revision() const override { return ties_revision_; }

  // a = Y U. For taped numbers the product resolves to the written-out
  // CppAD::operator*, for plain numbers to the library's complex product.
  template <class S>
  S law(std::size_t k, S const& voltage) const {
    return read_as<S>(admittances[k]) * voltage;
  }

  ComplexVariables admittances;

 private:
  std::uint64_t ties_revision_ = 0;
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
