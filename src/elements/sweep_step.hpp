#pragma once
// Rules shared by the backward and forward steps of the sweep: the current a
// port takes from its node, and how far a forward step moved the potentials.

#include <cmath>
#include <limits>

#include "elements/element.hpp"

// Minus the sum of the plain currents of the other ports at the port's node:
// what the rest of the node draws through this port.
inline Complex balancing_current(Port const& port) {
  Complex sum(0.0, 0.0);
  for (Port const* other : port.connection->ports) {
    if (other != &port) sum += other->current;
  }
  return -sum;
}

// The largest of a run of changes. Any NaN change makes it NaN, so that a
// sweep cannot stop on potentials that are no longer numbers.
class LargestChange {
 public:
  void add(double change) {
    if (std::isnan(change)) {
      not_a_number_ = true;
    } else if (change > largest_) {
      largest_ = change;
    }
  }
  // 0 for no change at all.
  double value() const { return not_a_number_ ? std::numeric_limits<double>::quiet_NaN() : largest_; }

 private:
  double largest_ = 0.0;
  bool not_a_number_ = false;
};

// Writes a node's potential and returns the complex modulus of the change of
// its read value: a reference node still reads 0 and so does not move.
inline double write_potential_change(Connection& node, Complex const& value) {
  Complex const before = node.read_potential();
  node.write_potential(value);
  return std::abs(node.read_potential() - before);
}

// The larger of the absolute real and imaginary parts of a change, NaN when
// either is NaN.
inline double larger_part(Complex const& change) {
  double const real = std::abs(change.real());
  double const imag = std::abs(change.imag());
  if (std::isnan(real) || std::isnan(imag)) return std::numeric_limits<double>::quiet_NaN();
  return imag > real ? imag : real;
}
