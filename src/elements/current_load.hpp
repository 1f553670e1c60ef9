#pragma once
// Constant-current loads: the magnitude of each phase or branch current is fixed and its angle follows the voltage.

#include "elements/load.hpp"

class CurrentLoad : public AbstractCurrentLoad<CurrentLoad> {
 public:
  // n ports: phases 0..n-2 and the neutral n-1; currents holds n-1 values.
  CurrentLoad(int n, Complex const* currents);
  ~CurrentLoad() override;

  using Load<CurrentLoad>::eval_currents;
  template <class S>
  void eval_currents();
  void get_inner_currents(Complex* out) const override;
};

class DeltaCurrentLoad : public AbstractCurrentLoad<DeltaCurrentLoad> {
 public:
  // n ports, branch k from port k to port (k+1) mod n; currents holds n values.
  DeltaCurrentLoad(int n, Complex const* currents);
  ~DeltaCurrentLoad() override;

  using Load<DeltaCurrentLoad>::eval_currents;
  template <class S>
  void eval_currents();
  template <class S>
  S compute_current(unsigned long k) const;
  void get_inner_currents(Complex* out) const override;
};

extern template void CurrentLoad::eval_currents<Complex>();
extern template void CurrentLoad::eval_currents<ADComplex>();
extern template void DeltaCurrentLoad::eval_currents<Complex>();
extern template void DeltaCurrentLoad::eval_currents<ADComplex>();
extern template Complex DeltaCurrentLoad::compute_current<Complex>(unsigned long) const;
extern template ADComplex DeltaCurrentLoad::compute_current<ADComplex>(unsigned long) const;
