#pragma once
// Constant-admittance loads: each phase or branch current is its admittance times its voltage.

#include "elements/load.hpp"

class AdmittanceLoad : public AbstractAdmittanceLoad<AdmittanceLoad> {
 public:
  // n ports: phases 0..n-2 and the neutral n-1; admittances holds n-1 values.
  AdmittanceLoad(int n, Complex const* admittances);
  ~AdmittanceLoad() override;

  using Load<AdmittanceLoad>::eval_currents;
  template <class S>
  void eval_currents();
  void get_inner_currents(Complex* out) const override;
};

class DeltaAdmittanceLoad : public AbstractAdmittanceLoad<DeltaAdmittanceLoad> {
 public:
  // n ports, branch k from port k to port (k+1) mod n; admittances holds n values.
  DeltaAdmittanceLoad(int n, Complex const* admittances);
  ~DeltaAdmittanceLoad() override;

  using Load<DeltaAdmittanceLoad>::eval_currents;
  template <class S>
  void eval_currents();
  template <class S>
  S compute_current(unsigned long k) const;
  void get_inner_currents(Complex* out) const override;
};

extern template void AdmittanceLoad::eval_currents<Complex>();
extern template void AdmittanceLoad::eval_currents<ADComplex>();
extern template void DeltaAdmittanceLoad::eval_currents<Complex>();
extern template void DeltaAdmittanceLoad::eval_currents<ADComplex>();
extern template Complex DeltaAdmittanceLoad::compute_current<Complex>(unsigned long) const;
extern template ADComplex DeltaAdmittanceLoad::compute_current<ADComplex>(unsigned long) const;
