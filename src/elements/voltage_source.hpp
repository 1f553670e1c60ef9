#pragma once
// Voltage sources: imposed voltages between ports, with the delivered
// currents as unknowns of the solvers.

#include <vector>

#include "elements/element.hpp"

// The port count of a voltage source as a caller passes it: refused with
// std::invalid_argument when negative or 0, which would hold -1 voltages.
int source_port_count(int n);

template <class T>
class AbstractVoltageSource : public ElementImpl<T> {
 public:
  // n ports; voltages holds the n-1 imposed voltages.
  AbstractVoltageSource(int n, Complex const* values)
      : ElementImpl<T>(source_port_count(n)),
        voltages(make_records(values, n - 1)),
        currents(make_zero_records(n - 1)) {}
  ~AbstractVoltageSource() override = default;

  template <class Self>
  static auto unknown_list(Self& self) {
    return VariableList(self.currents).starting_from_zero();
  }
  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.voltages);
  }

  using ElementImpl<T>::eval_currents;
  // Ports 0..n-2 carry the current unknowns, port n-1 returns their sum.
  template <class S>
  void eval_currents();

  void update_voltages(Complex const* values) { update_records(voltages, values); }

  void describe_ties(PortTies& ties) const override {
    ElementImpl<T>::describe_ties(ties);
    ties.set_role(PortTies::Role::feeds);
  }

  ComplexVariables voltages;
  // The stored currents stay 0, so every new solver starts the currents from 0.
  ComplexVariables currents;
};

// Phase i held at U_i above the neutral (the last port).
class VoltageSource : public AbstractVoltageSource<VoltageSource> {
 public:
  VoltageSource(int n, Complex const* voltages);
  ~VoltageSource() override;

  void add_internal_equations(ADVector& residuals, int& index) const override;
  void backward() override;
  // Returns the largest change of the potentials it writes, so that a sweep
  // does not stop on a pass whose currents came from outdated potentials.
  double forward() override;
  // Balances and sets the phase nodes from the neutral's potential.
  void describe_sweep(SweepDescription& steps) const override;
};

// Port i held at U_i above port i+1; port 0 anchors the forward step.
class DeltaVoltageSource : public AbstractVoltageSource<DeltaVoltageSource> {
 public:
  DeltaVoltageSource(int n, Complex const* voltages);
  ~DeltaVoltageSource() override;

  void add_internal_equations(ADVector& residuals, int& index) const override;
  void backward() override;
  // Returns the largest change of the potentials it writes (see VoltageSource).
  double forward() override;
  // Balances and sets ports 1 to n-1, each from the port before it.
  void describe_sweep(SweepDescription& steps) const override;
};

extern template void AbstractVoltageSource<VoltageSource>::eval_currents<Complex>();
extern template void AbstractVoltageSource<VoltageSource>::eval_currents<ADComplex>();
extern template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<Complex>();
extern template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<ADComplex>();
