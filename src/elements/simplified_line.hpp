#pragma once
// Multi-conductor line with a series impedance only.

#include <vector>

#include "elements/line.hpp"

// Conductor k joins side-1 port k to side-2 port k; the n conductors are
// coupled through the n x n series impedance Z, held as its inverse Y, a
// dynamic parameter of the tape.
class SimplifiedLine : public Line<SimplifiedLine> {
 public:
  // z_line: n x n impedances, row-major. n must not be 0.
  SimplifiedLine(int n, Complex const* z_line);
  ~SimplifiedLine() override;

  template <class Self>
  static auto parameter_list(Self& self) {
    return VariableList(self.y);
  }

  // Only series impedances: each conductor apart (a shunt line ties all its
  // conductors to its ground port instead).
  void describe_ties(PortTies& ties) const override { tie_each_conductor(ties); }

  using Line<SimplifiedLine>::eval_currents;
  // I1 = Y (V1 - V2), I2 = -I1.
  template <class S>
  void eval_currents();
  void backward() override;
  // V2 = V1 - Z I1; returns the largest complex modulus of the change.
  double forward() override;

  // Same layout as the constructor; writes through to a linked solver.
  void update_line_parameters(Complex const* z_line);

  ADVariable<Eigen::MatrixXc> y;

 private:
  std::vector<Complex> voltages_;  // the plain evaluation's V1 - V2

  // Z = Y^-1 for the sweep. Y changes only through an update or a write into
  // the solver's vector it is linked to, so Z is inverted again only when
  // Y's values differ from those it was inverted from.
  Eigen::MatrixXc const& sweep_impedance();

  Eigen::MatrixXc inverted_y_;
  Eigen::MatrixXc z_;
};

extern template void SimplifiedLine::eval_currents<Complex>();
extern template void SimplifiedLine::eval_currents<ADComplex>();
