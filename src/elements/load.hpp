#pragma once
// Loads: elements that draw from each phase (star) or branch (delta) a
// current fixed by the voltage across it and by one parameter per phase.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "elements/element.hpp"

class LoadBase : public Element {
 public:
  using Element::Element;
  ~LoadBase() override;

  // Star loads: the phase currents of the last plain evaluation.
  // Delta loads: the branch currents, computed now from the present potentials.
  virtual void get_inner_currents(Complex* out) const = 0;
};

// A parameter record as the scalar type of an evaluation sees it.
template <class S>
S record_as(ADVariable<Complex> const& record) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    return record.taped();
  } else {
    return record.value();
  }
}

template <class T>
class Load : public LoadBase {
 public:
  using LoadBase::LoadBase;

  void eval_currents(bool ad) override {
    if (ad) {
      static_cast<T*>(this)->template eval_currents<ADComplex>();
    } else {
      static_cast<T*>(this)->template eval_currents<Complex>();
    }
  }
  // A load's sweep step is its plain evaluation from the present potentials.
  void backward() override { static_cast<T*>(this)->template eval_currents<Complex>(); }

 protected:
  // Star shape: phases 0..n-2 against the neutral n-1, which returns their sum.
  // `law(k, U)` gives the current of phase k at voltage U.
  template <class S, class Law>
  void eval_star(Law const& law) {
    std::size_t const last = ports.size() - 1;
    S const neutral_potential = ports[last].template potential<S>();
    S neutral(0.0, 0.0);
    for (std::size_t k = 0; k < last; ++k) {
      S const current = law(k, ports[k].template potential<S>() - neutral_potential);
      ports[k].template current_of<S>() = current;
      neutral -= current;
    }
    ports[last].template current_of<S>() = neutral;
  }

  // Delta shape: branch k joins port k to port (k+1) mod n and carries a_k.
  // Every branch current is computed before any port is written.
  template <class S>
  void eval_delta() {
    std::size_t const n = ports.size();
    if (n == 0) return;
    T const& self = *static_cast<T const*>(this);
    std::vector<S> branches;
    branches.reserve(n);
    for (std::size_t k = 0; k < n; ++k) branches.push_back(self.template compute_current<S>(k));
    for (std::size_t j = 0; j < n; ++j) ports[j].template current_of<S>() = branches[j] - branches[(j + n - 1) % n];
  }

  // The voltage of delta branch k.
  template <class S>
  S branch_voltage(std::size_t k) const {
    return ports[k].template potential<S>() - ports[(k + 1) % ports.size()].template potential<S>();
  }

  void delta_inner_currents(Complex* out) const {
    T const& self = *static_cast<T const*>(this);
    for (std::size_t k = 0; k < ports.size(); ++k) out[k] = self.template compute_current<Complex>(k);
  }

  void star_inner_currents(Complex* out) const {
    for (std::size_t k = 0; k + 1 < ports.size(); ++k) out[k] = ports[k].current;
  }
};

// Sets every record from values[k], writing through to a linked solver.
inline void update_records(ComplexVariables& records, Complex const* values) {
  for (std::size_t k = 0; k < records.size(); ++k) records[k].update(values[k]);
}

// Parameter layers: one complex record per star phase or delta branch, all
// dynamic parameters of the tape so that they change without a new recording.

template <class T>
class AbstractPowerLoad : public Load<T> {
 public:
  using Load<T>::Load;

  void declare_dynamic_variables(std::vector<double>& values) const override { declare_all(powers, values); }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(powers, taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override { unlink_all(powers, begin, end); }
  void update_powers(Complex const* values) { update_records(powers, values); }

  ComplexVariables powers;
};

template <class T>
class AbstractCurrentLoad : public Load<T> {
 public:
  using Load<T>::Load;

  void declare_dynamic_variables(std::vector<double>& values) const override { declare_all(currents, values); }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(currents, taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override { unlink_all(currents, begin, end); }
  void update_currents(Complex const* values) { update_records(currents, values); }

  ComplexVariables currents;
};

template <class T>
class AbstractAdmittanceLoad : public Load<T> {
 public:
  using Load<T>::Load;

  void declare_dynamic_variables(std::vector<double>& values) const override { declare_all(admittances, values); }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(admittances, taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override { unlink_all(admittances, begin, end); }
  void update_admittances(Complex const* values) { update_records(admittances, values); }

  ComplexVariables admittances;
};
