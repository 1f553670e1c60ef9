#pragma once
// Closed and open switches of n conductors, joining side-1 port k to side-2 port k.

#include <vector>

#include "elements/branch.hpp"

// Equal potentials on both ends of every conductor; the currents through it
// are unknowns of the solvers.
class Switch : public Branch {
 public:
  explicit Switch(int n);
  ~Switch() override;

  // The stored currents stay 0, so every new solver starts them from 0.
  void declare_independent_variables(std::vector<double>& values) const override;
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override;
  void unlink_variables(double const* begin, double const* end) override;
  // V1_k - V2_k = 0 for every conductor.
  void add_internal_equations(ADVector& residuals, int& index) const override;

  // Side-1 port k takes current k, side-2 port k its negation.
  void eval_currents(bool ad) override;
  void backward() override;
  // Copies the side-1 potentials onto the side-2 nodes and returns the
  // largest change of their potentials.
  double forward() override;
  void describe_sweep(SweepDescription& steps) const override { describe_side2_downstream(steps); }

  // Current k enters at side-1 port k and leaves at side-2 port k.
  std::vector<ADVariable<Complex>> currents;

 private:
  template <class S>
  void eval_currents_of();
};

// Carries no current; the two sides stay independent.
class OpenSwitch : public Branch {
 public:
  explicit OpenSwitch(int n);
  ~OpenSwitch() override;

  void eval_currents(bool ad) override;
  void backward() override;
  void describe_sweep(SweepDescription& steps) const override { steps.tie_nothing(); }
};
