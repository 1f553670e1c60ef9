#pragma once
// Closed and open switches of n conductors, joining side-1 port k to side-2 port k.

#include <vector>

#include "elements/branch.hpp"

// Equal potentials on both ends of every conductor; the currents through it
// are unknowns of the solvers.
class Switch : public ElementImpl<Switch, Branch> {
 public:
  explicit Switch(int n);
  ~Switch() override;

  template <class Self>
  static auto unknown_list(Self& self) {
    return VariableList(self.currents).starting_from_zero();
  }
  // V1_k - V2_k = 0 for every conductor.
  void add_internal_equations(ADVector& residuals, int& index) const override;

  using ElementImpl<Switch, Branch>::eval_currents;
  // Side-1 port k takes current k, side-2 port k its negation.
  template <class S>
  void eval_currents();
  void backward() override;
  // Copies the side-1 potentials onto the side-2 nodes and returns the
  // largest change of their potentials.
  double forward() override;
  void describe_sweep(SweepDescription& steps) const override { describe_side2_downstream(steps); }
  void describe_ties(PortTies& ties) const override { tie_each_conductor(ties); }

  // Current k enters at side-1 port k and leaves at side-2 port k. The
  // stored currents stay 0, so every new solver starts them from 0.
  ComplexVariables currents;
};

// Carries no current; the two sides stay independent.
class OpenSwitch : public ElementImpl<OpenSwitch, Branch> {
 public:
  explicit OpenSwitch(int n);
  ~OpenSwitch() override;

  using ElementImpl<OpenSwitch, Branch>::eval_currents;
  template <class S>
  void eval_currents();
  void backward() override;
  void describe_sweep(SweepDescription& steps) const override { steps.tie_nothing(); }
  void describe_ties(PortTies&) const override {}
};

extern template void Switch::eval_currents<Complex>();
extern template void Switch::eval_currents<ADComplex>();
extern template void OpenSwitch::eval_currents<Complex>();
extern template void OpenSwitch::eval_currents<ADComplex>();
