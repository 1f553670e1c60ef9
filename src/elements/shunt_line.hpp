#pragma once
// Multi-conductor line with series impedance and shunt admittance (pi circuit).

#include <cstdint>
#include <tuple>
#include <vector>

#include "elements/line.hpp"

// Side-1 port k and side-2 port k are the ends of conductor k; port 2n is the
// ground port, against which half the shunt admittance hangs at each end.
class ShuntLine : public Line<ShuntLine> {
 public:
  // y_shunt, z_line: n x n shunt admittances and series impedances, row-major.
  // n must not be 0.
  ShuntLine(int n, Complex const* y_shunt, Complex const* z_line);
  ~ShuntLine() override;

  // The new values of y11, y12, y21, y22, yg (n x 1), y2g, y1g; also sets the
  // chain matrices used by the sweep.
  std::tuple<Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd, Eigen::MatrixXcd,
             Eigen::MatrixXcd>
  compute_matrix(int n, Complex const* y_shunt, Complex const* z_line);
  // Same layout as the constructor; writes through to a linked solver.
  void update_line_parameters(Complex const* y_shunt, Complex const* z_line);

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.y11, self.y12, self.y21, self.y22, self.yg, self.y2g, self.y1g);
  }

  // Each conductor's two ends tied through its series impedance; through the
  // shunt admittances Y, conductors j and k where Y_jk or Y_kj is not zero,
  // and conductor k to the ground port where row or column k of Y does not
  // sum to zero (the shunt currents see V - Vg). With Y = 0 the ground port
  // is tied to nothing: the line is no earth tie.
  void describe_ties(PortTies& ties) const override;
  std::uint64_t ties_revision() const override { return ties_revision_; }

  using Line<ShuntLine>::eval_currents;
  template <class S>
  void eval_currents();
  // The sweep takes the ground port at potential zero.
  void backward() override;
  double forward() override;

  Port* ground_port;
  ADVariable<Eigen::MatrixXc> y11;
  ADVariable<Eigen::MatrixXc> y12;
  ADVariable<Eigen::MatrixXc> y21;
  ADVariable<Eigen::MatrixXc> y22;
  ADVariable<Eigen::VectorXcd> yg;
  ADVariable<Eigen::MatrixXc> y2g;
  ADVariable<Eigen::MatrixXc> y1g;
  Eigen::MatrixXcd chain_a;
  Eigen::MatrixXcd chain_b;
  Eigen::MatrixXcd chain_c;
  Eigen::MatrixXcd chain_d;
  int n;
  Complex chain_a00;
  Complex chain_b00;
  Complex chain_c00;
  Complex chain_d00;
  // Y as last given, for the ties.
  Eigen::MatrixXcd shunt_admittances;

 private:
  std::uint64_t ties_revision_ = 0;

  void set_parameters(Complex const* y_shunt, Complex const* z_line);
};

extern template void ShuntLine::eval_currents<Complex>();
extern template void ShuntLine::eval_currents<ADComplex>();
