#pragma once
// Lines: branches whose port currents are linear in the port potentials,
// with side 1 toward the source and side 2 downstream.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/messages.hpp"
#include "elements/branch.hpp"

template <class S>
using LineVector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
template <class S>
using LineMatrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;

// Dispatches eval_currents(bool) to the line's template eval_currents<S>()
// for the taped or the plain complex type.
template <class T>
class Line : public Branch {
 public:
  using Branch::Branch;
  ~Line() override = default;

  void eval_currents(bool ad) override {
    if (ad) {
      static_cast<T*>(this)->template eval_currents<ADComplex>();
    } else {
      static_cast<T*>(this)->template eval_currents<Complex>();
    }
  }

 protected:
  // A line without conductors has no first entry for its sweep to compare.
  static int checked_conductors(int n) {
    if (n == 0) throw std::invalid_argument(messages::line_without_conductor);
    return n;
  }

  // Side 2 is downstream: each of its ports takes what the other ports at its
  // node draw. A later port sharing the node sees the value just written.
  void balance_side2() {
    for (Port* port : side2) {
      Complex sum(0.0, 0.0);
      for (Port const* other : port->connection->ports) {
        if (other != port) sum += other->current;
      }
      port->current = -sum;
    }
  }

  static void set_side(std::vector<Port*> const& side, LineVector<Complex> const& currents) {
    for (std::size_t k = 0; k < side.size(); ++k) side[k]->current = currents[static_cast<Eigen::Index>(k)];
  }

  LineVector<Complex> side_currents(int side) const {
    auto const& list = side == 1 ? side1 : side2;
    LineVector<Complex> out(static_cast<Eigen::Index>(list.size()));
    for (std::size_t k = 0; k < list.size(); ++k) out[static_cast<Eigen::Index>(k)] = list[k]->current;
    return out;
  }

  // Writes the side-2 potentials and returns the largest complex modulus of
  // the change against their previous reads. Any NaN change makes the result
  // NaN, so that a sweep cannot stop on non-finite potentials.
  double write_side2(LineVector<Complex> const& potentials) {
    LineVector<Complex> const old = side_potentials<Complex>(2);
    double largest = 0.0;
    bool not_a_number = false;
    for (Eigen::Index k = 0; k < potentials.size(); ++k) {
      double const change = std::abs(potentials[k] - old[k]);
      if (std::isnan(change)) {
        not_a_number = true;
      } else if (change > largest) {
        largest = change;
      }
    }
    for (std::size_t k = 0; k < side2.size(); ++k) {
      side2[k]->connection->write_potential(potentials[static_cast<Eigen::Index>(k)]);
    }
    return not_a_number ? std::numeric_limits<double>::quiet_NaN() : largest;
  }
};

// A matrix parameter as the scalar type of an evaluation sees it: the taped
// copy on the tape, else the linked solver value or the stored value.
template <class S, class P>
auto line_parameter(ADVariable<P> const& parameter) {
  if constexpr (std::is_same_v<S, ADComplex>) {
    return parameter.taped();
  } else {
    return parameter.value();
  }
}

// m v, written out so that taped products resolve to the CppAD::operator*
// overload and no library kernel records branches on taped values.
template <class S>
LineVector<S> line_product(LineMatrix<S> const& m, LineVector<S> const& v) {
  LineVector<S> out(m.rows());
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    S sum(0.0, 0.0);
    for (Eigen::Index c = 0; c < m.cols(); ++c) sum += m(r, c) * v[c];
    out[r] = sum;
  }
  return out;
}
