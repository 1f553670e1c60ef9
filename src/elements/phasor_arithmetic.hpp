#pragma once
// Complex arithmetic of the evaluations, for plain and taped numbers alike.
// Plain numbers go through the library's complex operations; taped ones are
// written out in real operations, so that no library code with branches on
// taped values is recorded.

#include <cmath>
#include <complex>
#include <type_traits>

#include "common/types.hpp"

// |z|; on the tape the square root of the written-out squares.
template <class S>
typename S::value_type magnitude(S const& z) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    return CppAD::sqrt(z.real() * z.real() + z.imag() * z.imag());
  } else {
    return std::abs(z);
  }
}

// 1 / z.
inline Complex reciprocal(Complex const& z) { return 1.0 / z; }
inline ADComplex reciprocal(ADComplex const& z) {
  ADouble const norm = z.real() * z.real() + z.imag() * z.imag();
  return ADComplex(z.real() / norm, -z.imag() / norm);
}

// conj(S / U): the current that draws the power S at the voltage U. On the
// tape the quotient is the product of S with the reciprocal w of U.
template <class S>
S current_from_power(S const& power, S const& voltage) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    ADComplex const w = reciprocal(voltage);
    ADouble const re = power.real() * w.real() - power.imag() * w.imag();
    ADouble const im = power.imag() * w.real() + power.real() * w.imag();
    return ADComplex(re, -im);
  } else {
    return std::conj(power / voltage);
  }
}

// A real factor times a complex value, part by part.
template <class R, class S>
S scaled(R const& factor, S const& z) {
  return S(factor * z.real(), factor * z.imag());
}
