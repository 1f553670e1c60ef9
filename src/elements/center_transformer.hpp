#pragma once
// Single-phase transformer whose LV winding has a centre tap, feeding a
// split-phase network: each half of the LV winding has half the ratio and
// half the series impedance.

#include <utility>

#include "elements/transformer.hpp"

// Ports: HV winding ends a and b (0, 1); LV end a, end b and centre tap n (2, 3, 4).
class CenterTransformer : public Transformer<CenterTransformer> {
 public:
  // The ratio is real; the evaluation uses the real part of k even after an
  // update has given it an imaginary part.
  CenterTransformer(Complex const& z2, Complex const& ym, double k);
  ~CenterTransformer() override;

  using Transformer<CenterTransformer>::eval_currents;
  template <class S>
  void eval_currents();

  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;
};

extern template void CenterTransformer::eval_currents<Complex>();
extern template void CenterTransformer::eval_currents<ADComplex>();
