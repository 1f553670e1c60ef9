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
  void describe_sweep(SweepDescription& steps) const override { describe_side2_downstream(steps); }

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

  // Reads the potentials and the plain currents of a side into the sweep's
  // scratch vectors, which keep their storage from one sweep to the next.
  void read_side(std::vector<Port*> const& side) {
    auto const n = static_cast<Eigen::Index>(side.size());
    side_potentials_.resize(n);
    side_currents_.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) {
      Port const& port = *side[static_cast<std::size_t>(k)];
      side_potentials_[k] = port.potential<Complex>();
      side_currents_[k] = port.current;
    }
  }

  // Row r of m v, for the sweep's small dense matrices.
  static Complex row_product(LineMatrix<Complex> const& m, Eigen::Index r, LineVector<Complex> const& v) {
    Complex sum(0.0, 0.0);
    for (Eigen::Index c = 0; c < m.cols(); ++c) sum += m(r, c) * v[c];
    return sum;
  }

  // Sets the side-2 potentials to a v - b i, with v and i those of side 1
  // (read_side(side1) first), and returns the change as write_side2 does.
  double write_side2(LineMatrix<Complex> const& a, LineMatrix<Complex> const& b) {
    auto const n = side_potentials_.size();
    new_potentials_.resize(n);
    for (Eigen::Index r = 0; r < n; ++r) {
      new_potentials_[r] = row_product(a, r, side_potentials_) - row_product(b, r, side_currents_);
    }
    return write_side2(new_potentials_);
  }

  // Writes the side-2 potentials and returns the largest complex modulus of
  // the change against their previous reads. Any NaN change makes the result
  // NaN, so that a sweep cannot stop on non-finite potentials. Every change is
  // taken before any node is written, as two ports may share a node.
  double write_side2(LineVector<Complex> const& potentials) {
    // The largest squared modulus, then one square root: the same maximum
    // to rounding, without a hypot per conductor.
    double largest = 0.0;
    bool not_a_number = false;
    for (std::size_t k = 0; k < side2.size(); ++k) {
      Complex const change = potentials[static_cast<Eigen::Index>(k)] - side2[k]->connection->read_potential();
      double const squared = change.real() * change.real() + change.imag() * change.imag();
      if (std::isnan(squared)) {
        not_a_number = true;
      } else if (squared > largest) {
        largest = squared;
      }
    }
    // A square that overflows: the moduli themselves.
    largest = std::isinf(largest) ? largest_modulus(potentials) : std::sqrt(largest);
    for (std::size_t k = 0; k < side2.size(); ++k) {
      side2[k]->connection->write_potential(potentials[static_cast<Eigen::Index>(k)]);
    }
    return not_a_number ? std::numeric_limits<double>::quiet_NaN() : largest;
  }

  // Scratch vectors of the sweep steps (see read_side).
  LineVector<Complex> side_potentials_;
  LineVector<Complex> side_currents_;
  LineVector<Complex> new_potentials_;

 private:
  double largest_modulus(LineVector<Complex> const& potentials) const {
    double largest = 0.0;
    for (std::size_t k = 0; k < side2.size(); ++k) {
      double const change = std::abs(potentials[static_cast<Eigen::Index>(k)] - side2[k]->connection->read_potential());
      if (change > largest) largest = change;
    }
    return largest;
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
