#pragma once
// Single-phase two-winding transformer with a complex ratio.

#include <utility>

#include "elements/transformer.hpp"

// Ports: HV winding ends a and b (0, 1), LV winding ends a and b (2, 3).
class SingleTransformer : public Transformer<SingleTransformer> {
 public:
  SingleTransformer(Complex const& z2, Complex const& ym, Complex k);
  ~SingleTransformer() override;

  using Transformer<SingleTransformer>::eval_currents;
  template <class S>
  void eval_currents();

  // The LV side is downstream: its current is what the LV network draws.
  void backward() override;
  // Moves the node of LV end a only; returns the larger of the absolute
  // changes of its real and imaginary parts (NaN when either is NaN).
  double forward() override;
  // Balances and sets LV end a from the HV potentials and LV end b.
  void describe_sweep(SweepDescription& steps) const override;

  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;
};

extern template void SingleTransformer::eval_currents<Complex>();
extern template void SingleTransformer::eval_currents<ADComplex>();
