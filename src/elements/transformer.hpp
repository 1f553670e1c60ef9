#pragma once
// Transformers: branches with the HV side as side 1 and the LV side as side 2,
// sharing one parameter set (series impedance z2 on the LV side, magnetising
// admittance ym on the HV side, ratio k) and the two classical test
// computations.

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/messages.hpp"
#include "elements/branch.hpp"

class TransformerBase : public Branch {
 public:
  TransformerBase(int n1, int n2, Complex const& z2, Complex const& ym, Complex k);
  ~TransformerBase() override;

  void declare_dynamic_variables(std::vector<double>& values) const override;
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override;
  void unlink_variables(double const* begin, double const* end) override;

  // No-load test at rated voltages: (no-load losses, no-load current / rated current).
  virtual std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) = 0;
  // Short-circuited LV side fed at the short-circuit voltage: (losses, relative short-circuit voltage).
  virtual std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) = 0;

  // Stores the three values, writing through to a linked solver; the tape is not recorded again.
  void update_transformer_parameters(Complex const& z2, Complex const& ym, Complex k);

  ADVariable<Complex> z2;
  ADVariable<Complex> ym;
  ADVariable<Complex> k;

 protected:
  // A parameter as the scalar type of an evaluation sees it.
  template <class S>
  static S parameter(ADVariable<Complex> const& variable) {
    if constexpr (std::is_same_v<S, ADComplex>) {
      return variable.taped();
    } else {
      return variable.value();
    }
  }

  // Sets the node potential of a port for a test (and the linked solver's value).
  static void write_test_potential(Port* port, Complex const& value) { port->connection->write_potential(value); }
  // Power entering the HV side from the plain currents just computed.
  double hv_power() const;

  // Reciprocal of a complex value; on the tape written out in real operations.
  static Complex reciprocal(Complex const& z) { return 1.0 / z; }
  static ADComplex reciprocal(ADComplex const& z) {
    ADouble const norm = z.real() * z.real() + z.imag() * z.imag();
    return ADComplex(z.real() / norm, -z.imag() / norm);
  }

  // A real factor times a complex value, plain or taped.
  template <class R, class S>
  static S scaled(R const& factor, S const& z) {
    return S(factor * z.real(), factor * z.imag());
  }
};

// Dispatches eval_currents(bool) to the transformer's template
// eval_currents<S>() for the taped or the plain complex type.
template <class T>
class Transformer : public TransformerBase {
 public:
  using TransformerBase::TransformerBase;
  ~Transformer() override = default;

  void eval_currents(bool ad) override {
    if (ad) {
      static_cast<T*>(this)->template eval_currents<ADComplex>();
    } else {
      static_cast<T*>(this)->template eval_currents<Complex>();
    }
  }
  void backward() override { throw std::runtime_error(messages::no_backward_forward_transformer); }
};
