#pragma once
// Transformers: branches with the HV side as side 1 and the LV side as side 2,
// sharing one parameter set (series impedance z2 on the LV side, magnetising
// admittance ym on the HV side, ratio k) and the two classical test
// computations.

#include <stdexcept>
#include <utility>

#include "common/messages.hpp"
#include "elements/branch.hpp"
#include "elements/phasor_arithmetic.hpp"

class TransformerBase : public Branch {
 public:
  TransformerBase(int n1, int n2, Complex const& z2, Complex const& ym, Complex k);
  ~TransformerBase() override;

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.z2, self.ym, self.k);
  }

  // No-load test at rated voltages: (no-load losses, no-load current / rated current).
  virtual std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) = 0;
  // Short-circuited LV side fed at the short-circuit voltage: (losses, relative short-circuit voltage).
  virtual std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) = 0;

  void describe_ties(PortTies& ties) const override { tie_each_side(ties); }

  // Stores the three values, writing through to a linked solver; the tape is not recorded again.
  void update_transformer_parameters(Complex const& z2, Complex const& ym, Complex k);

  ADVariable<Complex> z2;
  ADVariable<Complex> ym;
  ADVariable<Complex> k;

 protected:
  // Sets the node potential of a port for a test (and the linked solver's value).
  static void write_test_potential(Port* port, Complex const& value) { port->connection->write_potential(value); }
  // Power entering the HV side from the plain currents just computed.
  double hv_power() const;
};

template <class T>
class Transformer : public ElementImpl<T, TransformerBase> {
 public:
  using ElementImpl<T, TransformerBase>::ElementImpl;
  ~Transformer() override = default;

  void backward() override { throw std::runtime_error(messages::no_backward_forward_transformer); }
};
