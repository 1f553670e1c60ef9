/*
 * Defines the two taped complex products declared in the header, each written out as real and
 * imaginary parts.
 */
#include "common/types.hpp"

namespace CppAD {

ADComplex operator*(ADComplex const& a, ADComplex const& b) {
  return ADComplex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

ADComplex operator*(double const& d, ADComplex const& z) {
  ADouble const factor(d);
  return ADComplex(factor * z.real(), factor * z.imag());
}

}  // namespace CppAD
