#include "elements/three_phase_transformer.hpp"

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

template <class S>
using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;

// Cyclic shift: (P x)_i = x_(i+1 mod 3).
Eigen::Matrix3d shift() {
  Eigen::Matrix3d p;
  p << 0, 1, 0, 0, 0, 1, 1, 0, 0;
  return p;
}

// Phase-to-neutral voltages of a star winding: rows e_i - e_3.
Eigen::MatrixXd star_voltages() {
  Eigen::MatrixXd m(3, 4);
  m << 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1;
  return m;
}

// The clocks are compared as unsigned so that any int is simply out of range.
bool in_hv_delta_set(int clock) {
  return static_cast<unsigned>(clock) <= 11u && ((0xC71u >> static_cast<unsigned>(clock)) & 1u) != 0u;
}
bool in_lv_set(int clock) { return static_cast<unsigned>(clock) - 6u <= 2u || static_cast<unsigned>(clock) <= 2u; }
double clock_polarity(int clock) { return static_cast<unsigned>(clock) - 4u <= 4u ? -1.0 : 1.0; }

// Ports of a winding; std::runtime_error for any other letter.
int hv_ports_of(std::string const& whv) {
  if (whv == "D") return 3;
  if (whv == "Y") return 4;
  throw std::runtime_error(std::string(messages::bad_hv_winding) + whv);
}
int lv_ports_of(std::string const& wlv) {
  if (wlv == "d") return 3;
  if (wlv == "y" || wlv == "z") return 4;
  throw std::runtime_error(std::string(messages::bad_lv_winding) + wlv);
}

// The two orientations of a delta (and of a zigzag's coupling): I - P when
// `forward`, else I - P^T.
Eigen::Matrix3d delta(bool forward) {
  Eigen::Matrix3d const p = shift();
  return Eigen::Matrix3d::Identity() - (forward ? p : Eigen::Matrix3d(p.transpose()));
}

// The constant matrices of the windings for a clock, for letters already checked.
Eigen::MatrixXd hv_voltage_matrix_of(std::string const& whv, int clock) {
  if (whv == "D") return delta(in_hv_delta_set(clock));
  return star_voltages();
}
Eigen::Matrix3d hv_current_matrix_of(std::string const& whv, int clock) {
  if (whv == "D") return delta(!in_hv_delta_set(clock));
  return Eigen::Matrix3d::Identity();
}
Eigen::MatrixXd lv_voltage_matrix_of(std::string const& wlv, int clock) {
  if (wlv == "d") return delta(in_lv_set(clock));
  return star_voltages();
}
Eigen::Matrix3d lv_current_matrix_of(std::string const& wlv, int clock) {
  if (wlv == "d") return clock_polarity(clock) * delta(!in_lv_set(clock));
  return clock_polarity(clock) * Eigen::Matrix3d::Identity();
}
Eigen::Matrix3d voltage_coupling_of(std::string const& wlv, int clock) {
  if (wlv == "z") return clock_polarity(clock) * delta(!in_lv_set(clock));
  return clock_polarity(clock) * Eigen::Matrix3d::Identity();
}
Eigen::Matrix3d current_coupling_of(std::string const& wlv, int clock) {
  if (wlv == "z") return -delta(in_lv_set(clock));
  return -Eigen::Matrix3d::Identity();
}

// Whether the model of the windings, built for this clock, turns the LV side
// by clock x 30 degrees at no load. Every matrix maps a positive-sequence set
// onto a multiple of itself, so phase a tells the rotation: the HV potentials
// (1, a, a^2) (neutral at 0) induce an LV winding voltage, and the LV phase
// potentials follow from it through the LV winding's own connection.
bool realises(std::string const& whv, std::string const& wlv, int clock) {
  if (clock < 0 || clock > 11) return false;
  Complex const a = std::polar(1.0, -2.0 * M_PI / 3.0);
  Eigen::Vector3cd const sequence(1.0, a, a * a);
  Eigen::MatrixXd const hv_voltages = hv_voltage_matrix_of(whv, clock);
  Eigen::VectorXcd hv = Eigen::VectorXcd::Zero(hv_voltages.cols());
  hv.head(3) = sequence;
  Eigen::Vector3cd const induced = voltage_coupling_of(wlv, clock).cast<Complex>() * (hv_voltages.cast<Complex>() * hv);
  Complex const lv_gain = (lv_voltage_matrix_of(wlv, clock).leftCols(3).cast<Complex>() * sequence)(0);
  Complex const rotation = induced(0) / lv_gain;
  return std::abs(rotation / std::abs(rotation) - std::polar(1.0, -clock * M_PI / 6.0)) < 1e-9;
}

// Everything the constructor refuses, checked before any port is made: the
// winding letters (std::runtime_error, HV first), then the port counts and
// the clock (std::invalid_argument). Returns n1.
int checked_hv_ports(int n1, int n2, std::string const& whv, std::string const& wlv, int clock) {
  int const hv_ports = hv_ports_of(whv);
  int const lv_ports = lv_ports_of(wlv);
  // The evaluation multiplies the matrices by the side potentials: a side
  // whose port count does not fit its winding cannot be evaluated.
  if (n1 != hv_ports) throw std::invalid_argument(fmt::format(messages::hv_winding_ports, whv, hv_ports, n1));
  if (n2 != lv_ports) throw std::invalid_argument(fmt::format(messages::lv_winding_ports, wlv, lv_ports, n2));
  if (!realises(whv, wlv, clock)) {
    std::vector<int> possible;
    for (int c = 0; c <= 11; ++c) {
      if (realises(whv, wlv, c)) possible.push_back(c);
    }
    throw std::invalid_argument(fmt::format(messages::clock_not_possible, clock, whv, wlv, fmt::join(possible, ", ")));
  }
  return n1;
}

// A real matrix times a vector of the scalar type; the entries are small
// integers, so zeros are skipped and unit entries add or subtract.
template <class S, class M>
Vector<S> product(M const& matrix, Vector<S> const& v) {
  Vector<S> out(matrix.rows());
  for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
    S sum(0.0, 0.0);
    for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
      double const a = matrix(i, j);
      if (a == 0.0) continue;
      if (a == 1.0) {
        sum += v[j];
      } else if (a == -1.0) {
        sum -= v[j];
      } else {
        sum += a * v[j];
      }
    }
    out[i] = sum;
  }
  return out;
}

constexpr double kSqrt3 = 1.7320508075688772;
// Rotations by -120 and +120 degrees.
Complex const kA1(-0.4999999999999998, -0.8660254037844387);
Complex const kA2(-0.5000000000000004, 0.8660254037844384);

}  // namespace

ThreePhaseTransformer::ThreePhaseTransformer(int n1, int n2, std::string const& whv_, std::string const& wlv_,
                                             Complex const& z2_, Complex const& ym_, double k_, int clock_)
    : Transformer<ThreePhaseTransformer>(checked_hv_ports(n1, n2, whv_, wlv_, clock_), n2, z2_, ym_, Complex(k_, 0.0)),
      hv_current_matrix(hv_current_matrix_of(whv_, clock_)),
      hv_voltage_matrix(hv_voltage_matrix_of(whv_, clock_)),
      lv_current_matrix(lv_current_matrix_of(wlv_, clock_)),
      voltage_coupling(voltage_coupling_of(wlv_, clock_)),
      lv_voltage_matrix(lv_voltage_matrix_of(wlv_, clock_)),
      current_coupling(current_coupling_of(wlv_, clock_)),
      polarity(clock_polarity(clock_)),
      clock(clock_),
      whv(whv_),
      wlv(wlv_) {}

ThreePhaseTransformer::~ThreePhaseTransformer() = default;

template <class S>
void ThreePhaseTransformer::eval_currents() {
  auto const kr = read_as<S>(k).real();
  S const ym_ = read_as<S>(ym);
  S const yp = scaled(polarity, reciprocal(read_as<S>(z2)));
  Vector<S> const u1 = product(hv_voltage_matrix, side_potentials<S>(1));
  Vector<S> const u2 = product(lv_voltage_matrix, side_potentials<S>(2));
  Vector<S> const induced = product(voltage_coupling, u1);
  Vector<S> lv_winding(3);
  for (Eigen::Index i = 0; i < 3; ++i) lv_winding[i] = yp * (u2[i] - scaled(kr, induced[i]));
  Vector<S> const reflected = product(current_coupling, lv_winding);
  Vector<S> hv_winding(3);
  for (Eigen::Index i = 0; i < 3; ++i) hv_winding[i] = ym_ * u1[i] + scaled(kr, reflected[i]);
  Vector<S> const hv = product(hv_current_matrix, hv_winding);
  Vector<S> const lv = product(lv_current_matrix, lv_winding);

  auto const assign = [](std::vector<Port*> const& side, Vector<S> const& phases) {
    S neutral(0.0, 0.0);
    for (Eigen::Index i = 0; i < 3; ++i) {
      side[static_cast<std::size_t>(i)]->template current_of<S>() = phases[i];
      neutral -= phases[i];
    }
    if (side.size() == 4) side[3]->template current_of<S>() = neutral;
  };
  assign(side1, hv);
  assign(side2, lv);
}

std::pair<double, double> ThreePhaseTransformer::compute_open_circuit_parameters(double uhv, double ulv, double sn) {
  double const angle = static_cast<double>(clock) * M_PI / 6.0;
  Complex const e = std::exp(Complex(-0.0 * angle, -angle));
  double const g = uhv / kSqrt3;
  double const b = ulv / kSqrt3;
  write_test_potential(side1[0], Complex(g, 0.0 * g));
  write_test_potential(side2[0], Complex(b, 0.0 * b) * e);
  write_test_potential(side1[1], g * kA1);
  write_test_potential(side2[1], (b * kA1) * e);
  write_test_potential(side1[2], g * kA2);
  write_test_potential(side2[2], (b * kA2) * e);
  if (side1.size() == 4) write_test_potential(side1[3], Complex(0.0, 0.0));
  if (side2.size() == 4) write_test_potential(side2[3], Complex(0.0, 0.0));
  eval_currents<Complex>();
  double const rated_current = sn / (kSqrt3 * uhv);
  return {hv_power(), std::abs(side1[0]->current) / rated_current};
}

std::pair<double, double> ThreePhaseTransformer::compute_short_circuit_parameters(double uhv, double ulv, double sn) {
  double d = std::abs(z2.value());
  // A delta LV winding's impedance seen from its lines is a third of it.
  if (wlv == "d") d /= 3.0;
  double const vsc = (d * sn) / (ulv * ulv);
  double const a = (uhv * vsc) / kSqrt3;
  write_test_potential(side1[0], Complex(a, 0.0 * a));
  write_test_potential(side2[0], Complex(0.0, 0.0));
  write_test_potential(side1[1], a * kA1);
  write_test_potential(side2[1], Complex(0.0, 0.0));
  write_test_potential(side1[2], a * kA2);
  write_test_potential(side2[2], Complex(0.0, 0.0));
  if (side1.size() == 4) write_test_potential(side1[3], Complex(0.0, 0.0));
  if (side2.size() == 4) write_test_potential(side2[3], Complex(0.0, 0.0));
  eval_currents<Complex>();
  return {hv_power(), vsc};
}

template void ThreePhaseTransformer::eval_currents<Complex>();
template void ThreePhaseTransformer::eval_currents<ADComplex>();
