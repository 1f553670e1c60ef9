#pragma once
// Voltage sources: imposed voltages between ports, with the delivered
// currents as unknowns of the solvers.

#include <vector>

#include "elements/element.hpp"

// Records of value 0 + 0i, the starting point of every solver's source currents.
ComplexVariables make_zero_records(int count);

template <class T>
class AbstractVoltageSource : public ElementImpl<T> {
 public:
  // n ports; voltages holds the n-1 imposed voltages.
  AbstractVoltageSource(int n, Complex const* values)
      : ElementImpl<T>(non_negative_port_count(n)),
        voltages(make_records(values, n - 1)),
        currents(make_zero_records(n - 1)) {}
  ~AbstractVoltageSource() override = default;

  // The stored currents stay 0, so every new solver starts the currents from 0.
  void declare_independent_variables(std::vector<double>& values) const override { declare_all(currents, values); }
  void declare_dynamic_variables(std::vector<double>& values) const override { declare_all(voltages, values); }
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(currents, taped, values, index);
  }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    link_all(voltages, taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override {
    // The currents found by a solver go with it: their records stay at 0 so
    // that every later solver starts them from 0 again.
    for (auto& current : currents) {
      bool const was_linked = current.linked();
      current.unlink_from(begin, end);
      if (was_linked && !current.linked()) current.update(Complex(0.0, 0.0));
    }
    unlink_all(voltages, begin, end);
  }

  using ElementImpl<T>::eval_currents;
  // Ports 0..n-2 carry the current unknowns, port n-1 returns their sum.
  template <class S>
  void eval_currents();

  void update_voltages(Complex const* values) {
    for (std::size_t i = 0; i < voltages.size(); ++i) voltages[i].update(values[i]);
  }

  ComplexVariables voltages;
  ComplexVariables currents;

 protected:
  // Minus the sum of the plain currents of the other ports at this port's node.
  static Complex balancing_current(Port const& port);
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
