#pragma once
// Lines: branches whose port currents are linear in the port potentials,
// with side 1 toward the source and side 2 downstream.

#include <cmath>
#include <complex>
#include <stdexcept>

#include "common/messages.hpp"
#include "elements/branch.hpp"
#include "elements/sweep_step.hpp"

template <class S>
using LineVector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
template <class S>
using LineMatrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;

template <class T>
class Line : public ElementImpl<T, Branch> {
 public:
  using ElementImpl<T, Branch>::ElementImpl;
  using Branch::side1;
  using Branch::side2;
  ~Line() override = default;

  void describe_sweep(SweepDescription& steps) const override { this->describe_side2_downstream(steps); }

 protected:
  // A line without conductors has no first entry for its sweep to compare.
  static int checked_conductors(int n) {
    if (n == 0) throw std::invalid_argument(messages::line_without_conductor);
    return n;
  }

  // Side 2 is downstream: each of its ports takes what the other ports at its
  // node draw. A later port sharing the node sees the value just written.
  void balance_side2() {
    for (Port* port : side2) port->current = balancing_current(*port);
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
  // the change against their previous reads, NaN when any change is NaN.
  // Every change is taken before any node is written, as two ports may
  // share a node.
  double write_side2(LineVector<Complex> const& potentials) {
    // The largest squared modulus, then one square root: the same maximum
    // to rounding, without a hypot per conductor. A square that overflows:
    // the moduli themselves.
    LargestChange squares;
    for (std::size_t k = 0; k < side2.size(); ++k) {
      Complex const change = side2_change(potentials, k);
      squares.add(change.real() * change.real() + change.imag() * change.imag());
    }
    double largest = squares.value();
    if (std::isinf(largest)) {
      LargestChange moduli;
      for (std::size_t k = 0; k < side2.size(); ++k) moduli.add(std::abs(side2_change(potentials, k)));
      largest = moduli.value();
    } else {
      largest = std::sqrt(largest);
    }
    for (std::size_t k = 0; k < side2.size(); ++k) {
      side2[k]->connection->write_potential(potentials[static_cast<Eigen::Index>(k)]);
    }
    return largest;
  }

  // Scratch vectors of the sweep steps (see read_side).
  LineVector<Complex> side_potentials_;
  LineVector<Complex> side_currents_;
  LineVector<Complex> new_potentials_;

 private:
  // The change that writing potentials[k] makes to side-2 port k's node.
  Complex side2_change(LineVector<Complex> const& potentials, std::size_t k) const {
    return potentials[static_cast<Eigen::Index>(k)] - side2[k]->connection->read_potential();
  }
};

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
