#pragma once
// Flexible loads: constant-power loads whose power per phase (star) or branch
// (delta) first passes through the control laws of a FlexibleParameter.

#include <utility>
#include <vector>

#include "elements/control.hpp"
#include "elements/load.hpp"

// Phase or branch k uses parameters[k] and powers[k]. The powers are the
// load's dynamic parameters; the flexible parameters are declared and linked
// by the network, once each, however many phases and loads share them.
template <class T>
class AbstractFlexibleLoad : public Load<T> {
 public:
  using Load<T>::Load;

  void declare_dynamic_variables(std::vector<double>& values) const override { declare_all(powers, values); }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(powers, taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override { unlink_all(powers, begin, end); }
  void update_powers(Complex const* values) { update_records(powers, values); }

  // The powers that the control laws give at the present potentials.
  virtual void get_powers(Complex* out) const = 0;

  // Not owned.
  std::vector<FlexibleParameter*> parameters;
  ComplexVariables powers;
};

class FlexibleLoad : public AbstractFlexibleLoad<FlexibleLoad> {
 public:
  // n ports: phases 0..n-2 and the neutral n-1; powers and parameters hold
  // one entry per phase.
  FlexibleLoad(int n, Complex const* powers, std::vector<FlexibleParameter*> parameters);
  ~FlexibleLoad() override;

  using Load<FlexibleLoad>::eval_currents;
  template <class S>
  void eval_currents();
  void get_inner_currents(Complex* out) const override;
  void get_powers(Complex* out) const override;
};

class DeltaFlexibleLoad : public AbstractFlexibleLoad<DeltaFlexibleLoad> {
 public:
  // n ports, branch k from port k to port (k+1) mod n; powers and parameters
  // hold one entry per branch.
  DeltaFlexibleLoad(int n, Complex const* powers, std::vector<FlexibleParameter*> parameters);
  ~DeltaFlexibleLoad() override;

  using Load<DeltaFlexibleLoad>::eval_currents;
  template <class S>
  void eval_currents();
  // The voltage of branch k and the power its law gives there.
  template <class S>
  std::pair<S, S> compute_power(unsigned long k) const;
  // The current of branch k, from port k to port (k+1) mod n.
  template <class S>
  S compute_current(unsigned long k) const;
  void get_inner_currents(Complex* out) const override;
  void get_powers(Complex* out) const override;
};

extern template void FlexibleLoad::eval_currents<Complex>();
extern template void FlexibleLoad::eval_currents<ADComplex>();
extern template void DeltaFlexibleLoad::eval_currents<Complex>();
extern template void DeltaFlexibleLoad::eval_currents<ADComplex>();
extern template std::pair<Complex, Complex> DeltaFlexibleLoad::compute_power<Complex>(unsigned long) const;
extern template std::pair<ADComplex, ADComplex> DeltaFlexibleLoad::compute_power<ADComplex>(unsigned long) const;
extern template Complex DeltaFlexibleLoad::compute_current<Complex>(unsigned long) const;
extern template ADComplex DeltaFlexibleLoad::compute_current<ADComplex>(unsigned long) const;
