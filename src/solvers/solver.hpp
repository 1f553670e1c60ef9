#pragma once
// Common base of the solvers and the backward-forward sweep.

#include <optional>
#include <utility>

#include "network/network.hpp"
#include "network/parts.hpp"

class AbstractSolver {
 public:
  AbstractSolver() = default;
  AbstractSolver(AbstractSolver const&) = delete;
  AbstractSolver& operator=(AbstractSolver const&) = delete;
  // Nodes and elements still linked to this solver's vectors are unlinked
  // and keep their last values, so nothing reads freed storage afterwards.
  virtual ~AbstractSolver();

  virtual std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) = 0;

  void reset_inputs();
  void get_variables(double* out) const;
  void set_variables(double const* values);
  int independents_size() const { return static_cast<int>(variables.size()); }

  ElectricalNetwork* network = nullptr;
  Eigen::VectorXd variables;
  Eigen::VectorXd inputs;
  Eigen::VectorXd parameters;

 protected:
  // Throws, at the start of every solve, when the network has a part whose
  // potentials nothing fixes or two things fix, or a load that no source
  // feeds (see network/parts.hpp): no iteration could find its solution, or
  // the one it finds is not the network's. Looked for at the first solve,
  // and again only when an update has changed which ties hold (an admittance
  // set to or from zero); building a solver does not look, so that its
  // residuals and Jacobian can still be read.
  void require_fixed_and_fed_parts();

 private:
  std::optional<PartsVerdict> parts_;
};

class BackwardForward : public AbstractSolver {
 public:
  explicit BackwardForward(ElectricalNetwork* network);

  // Throws "1 ..." as the Newton solvers do (see require_fixed_and_fed_parts)
  // before the first forward pass of every solve, once the first backward
  // pass has refused elements without a sweep step; then "2 ..." at the
  // first sweep of a solver when a node of the network is set by no forward
  // step (see sweep_coverage.hpp) or when the order of the elements makes a
  // step read a value that the same pass has not yet computed (see
  // sweep_order.hpp).
  std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;

 private:
  bool structure_checked_ = false;
};
