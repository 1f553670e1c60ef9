#include "elements/simplified_line.hpp"

namespace {

// Y = Z^-1 from n x n row-major impedances. A singular Z is not tested: its
// inverse is non-finite and the solvers meet it.
Eigen::MatrixXc admittance_of(int n, Complex const* z_line) {
  Eigen::MatrixXc z(n, n);
  for (int i = 0; i < n; ++i) {
    // The flat index in Eigen::Index: i * n overflows an int from n = 46341 on.
    for (int j = 0; j < n; ++j) z(i, j) = z_line[static_cast<Eigen::Index>(i) * n + j];
  }
  return z.partialPivLu().inverse();
}

}  // namespace

SimplifiedLine::SimplifiedLine(int n, Complex const* z_line)
    : Line<SimplifiedLine>(checked_conductors(n), n), y(admittance_of(n, z_line)) {}

SimplifiedLine::~SimplifiedLine() = default;

template <class S>
void SimplifiedLine::eval_currents() {
  LineVector<S> const voltages = side_potentials<S>(1) - side_potentials<S>(2);
  LineVector<S> const currents = line_product<S>(read_as<S>(y), voltages);
  for (std::size_t k = 0; k < side1.size(); ++k) {
    S const current = currents[static_cast<Eigen::Index>(k)];
    side1[k]->current_of<S>() = current;
    side2[k]->current_of<S>() = -current;
  }
}

void SimplifiedLine::backward() {
  balance_side2();
  for (std::size_t k = 0; k < side1.size(); ++k) side1[k]->current = -side2[k]->current;
}

Eigen::MatrixXc const& SimplifiedLine::sweep_impedance() {
  if (!y.holds(inverted_y_)) {
    inverted_y_ = y.value();
    z_ = inverted_y_.partialPivLu().inverse();
  }
  return z_;
}

double SimplifiedLine::forward() {
  Eigen::MatrixXc const& z = sweep_impedance();
  read_side(side1);
  new_potentials_.resize(side_potentials_.size());
  for (Eigen::Index r = 0; r < side_potentials_.size(); ++r) {
    new_potentials_[r] = side_potentials_[r] - row_product(z, r, side_currents_);
  }
  return write_side2(new_potentials_);
}

void SimplifiedLine::update_line_parameters(Complex const* z_line) {
  y.update(admittance_of(static_cast<int>(ports.size() / 2), z_line));
}

template void SimplifiedLine::eval_currents<Complex>();
template void SimplifiedLine::eval_currents<ADComplex>();
