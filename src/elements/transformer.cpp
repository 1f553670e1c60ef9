#include "elements/transformer.hpp"

#include <complex>

TransformerBase::TransformerBase(int n1, int n2, Complex const& z2_, Complex const& ym_, Complex k_)
    : Branch(n1, n2), z2(z2_), ym(ym_), k(k_) {}

// Out of line so that the vtable of TransformerBase has one home.
TransformerBase::~TransformerBase() = default;

void TransformerBase::update_transformer_parameters(Complex const& z2_, Complex const& ym_, Complex k_) {
  z2.update(z2_);
  ym.update(ym_);
  k.update(k_);
}

double TransformerBase::hv_power() const {
  double power = 0.0;
  for (Port const* port : side1) power += (port->potential<Complex>() * std::conj(port->current)).real();
  return power;
}
