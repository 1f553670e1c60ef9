#include "elements/shunt_line.hpp"

#include <cmath>
#include <tuple>
#include <utility>

namespace {

Eigen::MatrixXcd square_of(int n, Complex const* values) {
  Eigen::MatrixXcd out(n, n);
  for (int i = 0; i < n; ++i) {
    // The flat index in Eigen::Index: i * n overflows an int from n = 46341 on.
    for (int j = 0; j < n; ++j) out(i, j) = values[static_cast<Eigen::Index>(i) * n + j];
  }
  return out;
}

}  // namespace

ShuntLine::ShuntLine(int n_, Complex const* y_shunt, Complex const* z_line)
    : Line<ShuntLine>(checked_conductors(n_), n_, 1),
      ground_port(&ports.back()),
      y11(Eigen::MatrixXcd()),
      y12(Eigen::MatrixXcd()),
      y21(Eigen::MatrixXcd()),
      y22(Eigen::MatrixXcd()),
      yg(Eigen::VectorXcd()),
      y2g(Eigen::MatrixXcd()),
      y1g(Eigen::MatrixXcd()),
      n(n_) {
  set_parameters(y_shunt, z_line);
}

ShuntLine::~ShuntLine() = default;

std::tuple<Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd,
           Eigen::MatrixXcd>
ShuntLine::compute_matrix(int n_, Complex const* y_shunt, Complex const* z_line) {
  Eigen::MatrixXcd const y = square_of(n_, y_shunt);
  Eigen::MatrixXcd const z = square_of(n_, z_line);
  Eigen::MatrixXcd const identity = Eigen::MatrixXcd::Identity(n_, n_);

  // Chain matrices of the pi circuit, potentials against the ground port:
  // V1 = A V2 + B J2, I1 = C V2 + D J2, J2 leaving at side 2.
  chain_a = identity + (0.5 * z) * y;
  chain_b = z;
  chain_c = y + ((0.25 * y) * z) * y;
  chain_d = identity + (0.5 * y) * z;
  chain_a00 = chain_a(0, 0);
  chain_b00 = chain_b(0, 0);
  chain_c00 = chain_c(0, 0);
  chain_d00 = chain_d(0, 0);

  // Coefficient of the ground potential in the side currents: minus half of
  // each row sum of Y.
  Eigen::MatrixXcd const v = -0.5 * y.rowwise().sum();
  Eigen::MatrixXcd const w = z * v;
  Eigen::MatrixXcd const u = 2.0 * v + ((0.5 * y) * z) * v;
  // The ground port returns what both shunt halves draw: conductor k feeds
  // every shunt current through column k of Y, so its coefficient is minus
  // half of that column's sum. The port currents then sum to zero for any Y.
  Eigen::MatrixXcd const g = -0.5 * y.colwise().sum().transpose();

  // B is not tested for singularity: a singular Z gives non-finite values.
  Eigen::MatrixXcd const b_inverse = chain_b.partialPivLu().inverse();
  Eigen::MatrixXcd const d_b_inverse = chain_d * b_inverse;
  return {d_b_inverse,  chain_c - d_b_inverse * chain_a, -b_inverse, b_inverse * chain_a, g, u - d_b_inverse * w,
          b_inverse * w};
}

namespace {
// Which of a shunt admittance matrix's ties hold: its entries and the sums of
// its rows and columns that are exactly zero.
bool same_zeros(Eigen::MatrixXcd const& a, Eigen::MatrixXcd const& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  auto const zeros = [](Eigen::MatrixXcd const& m) {
    return std::make_tuple(Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic>(m.array() == Complex(0.0)),
                           Eigen::Array<bool, Eigen::Dynamic, 1>(m.rowwise().sum().array() == Complex(0.0)),
                           Eigen::Array<bool, 1, Eigen::Dynamic>(m.colwise().sum().array() == Complex(0.0)));
  };
  auto const [ea, ra, ca] = zeros(a);
  auto const [eb, rb, cb] = zeros(b);
  return (ea == eb).all() && (ra == rb).all() && (ca == cb).all();
}
}  // namespace

void ShuntLine::describe_ties(PortTies& ties) const {
  tie_each_conductor(ties);
  Eigen::MatrixXcd const& y = shunt_admittances;
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < k; ++j) ties.tie_through(j, k, std::abs(y(j, k)) + std::abs(y(k, j)));
    ties.tie_through(k, 2 * n, std::abs(y.row(k).sum()) + std::abs(y.col(k).sum()));
  }
}

void ShuntLine::set_parameters(Complex const* y_shunt, Complex const* z_line) {
  Eigen::MatrixXcd y = square_of(n, y_shunt);
  if (!same_zeros(y, shunt_admittances)) ++ties_revision_;
  shunt_admittances = std::move(y);
  auto const [p11, p12, p21, p22, pg, p2g, p1g] = compute_matrix(n, y_shunt, z_line);
  y11.update(p11);
  y12.update(p12);
  y21.update(p21);
  y22.update(p22);
  yg.update(Eigen::VectorXcd(pg.col(0)));
  y2g.update(p2g);
  y1g.update(p1g);
}

void ShuntLine::update_line_parameters(Complex const* y_shunt, Complex const* z_line) {
  set_parameters(y_shunt, z_line);
}

template <class S>
void ShuntLine::eval_currents() {
  LineVector<S> const v1 = side_potentials<S>(1);
  LineVector<S> const v2 = side_potentials<S>(2);
  S const vg = ground_port->potential<S>();
  auto const p1g = read_as<S>(y1g);
  auto const p2g = read_as<S>(y2g);
  auto const pg = read_as<S>(yg);
  LineVector<S> const i11 = line_product<S>(read_as<S>(y11), v1);
  LineVector<S> const i12 = line_product<S>(read_as<S>(y12), v2);
  LineVector<S> const i21 = line_product<S>(read_as<S>(y21), v1);
  LineVector<S> const i22 = line_product<S>(read_as<S>(y22), v2);
  S const twice_vg = 2.0 * vg;
  S ground(0.0, 0.0);
  for (Eigen::Index k = 0; k < v1.size(); ++k) {
    side1[static_cast<std::size_t>(k)]->current_of<S>() = i11[k] + i12[k] + p1g(k, 0) * vg;
    side2[static_cast<std::size_t>(k)]->current_of<S>() = i21[k] + i22[k] + p2g(k, 0) * vg;
    ground += pg[k] * ((v1[k] + v2[k]) - twice_vg);
  }
  ground_port->current_of<S>() = ground;
}

void ShuntLine::backward() {
  // The sweep takes the ground port at zero potential. On a node that no
  // potential reference holds, that potential is an unknown the sweep has
  // no step for, and Kirchhoff's law at that node would not hold.
  if (!ground_port->connection->reference) throw std::runtime_error(messages::no_backward_forward_floating_ground);
  balance_side2();
  if (n == 1) {
    // One conductor: scalars only, no allocation. Reads and writes go through
    // the nodes, so referenced, unlinked and reconnected nodes need no care.
    Complex const i2 = side2[0]->current;
    Complex const i1 = chain_c00 * side2[0]->potential<Complex>() - chain_d00 * i2;
    side1[0]->current = i1;
    ground_port->current = -i1 - i2;
    return;
  }
  read_side(side2);
  Complex side1_total(0.0, 0.0);
  for (Eigen::Index r = 0; r < side_potentials_.size(); ++r) {
    Complex const i1 = row_product(chain_c, r, side_potentials_) - row_product(chain_d, r, side_currents_);
    side1[static_cast<std::size_t>(r)]->current = i1;
    side1_total += i1;
  }
  ground_port->current = -side1_total - side_currents_.sum();
}

double ShuntLine::forward() {
  if (n == 1) {
    // The change is the larger of the changes of the two parts.
    Connection& node = *side2[0]->connection;
    Complex const before = node.read_potential();
    Complex const v2 = chain_a00 * side1[0]->potential<Complex>() - chain_b00 * side1[0]->current;
    node.write_potential(v2);
    return larger_part(v2 - before);
  }
  read_side(side1);
  return write_side2(chain_a, chain_b);
}

template void ShuntLine::eval_currents<Complex>();
template void ShuntLine::eval_currents<ADComplex>();
