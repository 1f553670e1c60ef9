#pragma once
// Connection points that draw no current: buses and grounds.

#include "elements/element.hpp"

class Bus : public ElementImpl<Bus> {
 public:
  explicit Bus(int n);
  Bus(int n, Complex const* potentials);

  using ElementImpl<Bus>::eval_currents;
  template <class S>
  void eval_currents();
  void backward() override;
  void describe_sweep(SweepDescription& steps) const override { steps.tie_nothing(); }
  void describe_ties(PortTies&) const override {}

  // Writes new potentials on the bus's nodes (and the linked solver's values).
  void initialize_potentials(Complex const* potentials);
};

class Ground : public ElementImpl<Ground> {
 public:
  Ground();

  using ElementImpl<Ground>::eval_currents;
  template <class S>
  void eval_currents();
  void backward() override;
  void describe_sweep(SweepDescription& steps) const override { steps.tie_nothing(); }
  void describe_ties(PortTies&) const override {}
};

extern template void Bus::eval_currents<Complex>();
extern template void Bus::eval_currents<ADComplex>();
extern template void Ground::eval_currents<Complex>();
extern template void Ground::eval_currents<ADComplex>();
