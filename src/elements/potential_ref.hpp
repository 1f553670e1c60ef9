#pragma once
// Elements that fix the level of potentials.

#include "elements/element.hpp"

// Holds the node of its single port at zero potential.
class PotentialRef : public ElementImpl<PotentialRef> {
 public:
  PotentialRef();

  using ElementImpl<PotentialRef>::eval_currents;
  template <class S>
  void eval_currents();
  void backward() override;
  double forward() override;
  // Its forward step sets only its own node, a reference.
  void describe_sweep(SweepDescription& steps) const override;
  // Its node is a reference, which fixes it; it ties nothing.
  void describe_ties(PortTies& ties) const override { ties.set_role(PortTies::Role::holds_at_zero); }

  // The current that the rest of the network sends into the reference node.
  Complex get_current() const;
};

// Requires the potentials of its ports to sum to zero; the current that this
// takes is an unknown injected at port 0.
class DeltaPotentialRef : public ElementImpl<DeltaPotentialRef> {
 public:
  explicit DeltaPotentialRef(int n);

  template <class Self>
  static auto unknown_list(Self& self) {
    return VariableList(self.current);
  }
  void add_internal_equations(ADVector& residuals, int& index) const override;

  using ElementImpl<DeltaPotentialRef>::eval_currents;
  template <class S>
  void eval_currents();
  void backward() override;
  double forward() override;
  // Its forward step moves all its nodes by their mean.
  void describe_sweep(SweepDescription& steps) const override;
  // Fixes the level of the part its ports lie in; its one current enters at
  // port 0 only, so it carries none between its ports.
  void describe_ties(PortTies& ties) const override { ties.set_role(PortTies::Role::fixes_level); }

  Complex get_current() const;

  ADVariable<Complex> current;
};

extern template void PotentialRef::eval_currents<Complex>();
extern template void PotentialRef::eval_currents<ADComplex>();
extern template void DeltaPotentialRef::eval_currents<Complex>();
extern template void DeltaPotentialRef::eval_currents<ADComplex>();
