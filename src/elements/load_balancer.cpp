#include "elements/load_balancer.hpp"

#include <type_traits>

#include <Eigen/LU>

namespace {

// Y = M^-1 with M_ii = z2 + (1 + 1/k^2) / ym and M_ij = -1 / (k ym). A
// singular M is not refused: Y then holds non-finite entries, which reach
// the currents and the solver's residuals.
Eigen::MatrixXcd balancer_admittance(Complex const& z2, Complex const& ym, double k) {
  double const w = 1.0 / (k * k) + 1.0;
  Complex const diagonal = Complex(w, 0.0) / ym + z2;
  Complex const off_diagonal = Complex(-1.0, 0.0) / (k * ym);
  Eigen::MatrixXcd m = Eigen::MatrixXcd::Constant(3, 3, off_diagonal);
  m.diagonal().setConstant(diagonal);
  return Eigen::PartialPivLU<Eigen::MatrixXcd>(m).solve(Eigen::MatrixXcd::Identity(3, 3));
}

}  // namespace

LoadBalancer::LoadBalancer(Complex const& z2, Complex const& ym, double k)
    : Load<LoadBalancer>(4), admittance_matrix(balancer_admittance(z2, ym, k)) {
  phase_to_neutral << 1.0, 0.0, 0.0, -1.0,  //
      0.0, 1.0, 0.0, -1.0,                  //
      0.0, 0.0, 1.0, -1.0;
}

LoadBalancer::~LoadBalancer() = default;

template <class S>
void LoadBalancer::eval_currents() {
  using Matrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;
  S potentials[4];
  for (int j = 0; j < 4; ++j) potentials[j] = ports[j].potential<S>();

  // Taped products resolve to the written-out CppAD::operator* overloads.
  S voltages[3];
  for (int i = 0; i < 3; ++i) {
    voltages[i] = S(0.0, 0.0);
    for (int j = 0; j < 4; ++j) voltages[i] += phase_to_neutral(i, j) * potentials[j];
  }

  Matrix admittance;
  if constexpr (std::is_same_v<S, ADComplex>) {
    // Before any link the taped copy is empty; an unlinked balancer records
    // its stored matrix as constants instead of reading past it.
    admittance = admittance_matrix.taped().size() != 0 ? admittance_matrix.taped()
                                                       : admittance_matrix.stored().template cast<ADComplex>();
  } else {
    admittance = admittance_matrix.value();
  }

  S neutral(0.0, 0.0);
  for (int i = 0; i < 3; ++i) {
    S current(0.0, 0.0);
    for (int j = 0; j < 3; ++j) current += admittance(i, j) * voltages[j];
    ports[i].current_of<S>() = current;
    neutral -= current;
  }
  ports[3].current_of<S>() = neutral;
}

template void LoadBalancer::eval_currents<Complex>();
template void LoadBalancer::eval_currents<ADComplex>();
