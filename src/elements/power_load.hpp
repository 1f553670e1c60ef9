#pragma once
// Constant-power loads: each phase or branch absorbs its given complex power.

#include "elements/load.hpp"

class PowerLoad : public AbstractPowerLoad<PowerLoad> {
 public:
  // n ports: phases 0..n-2 and the neutral n-1; powers holds n-1 values.
  PowerLoad(int n, Complex const* powers);
  ~PowerLoad() override;

  using Load<PowerLoad>::eval_currents;
  template <class S>
  void eval_currents();
  void get_inner_currents(Complex* out) const override;
};

class DeltaPowerLoad : public AbstractPowerLoad<DeltaPowerLoad> {
 public:
  // n ports, branch k from port k to port (k+1) mod n; powers holds n values.
  DeltaPowerLoad(int n, Complex const* powers);
  ~DeltaPowerLoad() override;

  using Load<DeltaPowerLoad>::eval_currents;
  template <class S>
  void eval_currents();
  template <class S>
  S compute_current(unsigned long k) const;
  void get_inner_currents(Complex* out) const override;
};

extern template void PowerLoad::eval_currents<Complex>();
extern template void PowerLoad::eval_currents<ADComplex>();
extern template void DeltaPowerLoad::eval_currents<Complex>();
extern template void DeltaPowerLoad::eval_currents<ADComplex>();
extern template Complex DeltaPowerLoad::compute_current<Complex>(unsigned long) const;
extern template ADComplex DeltaPowerLoad::compute_current<ADComplex>(unsigned long) const;
