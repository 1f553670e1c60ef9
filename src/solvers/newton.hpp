#pragma once
// Newton solvers over a recorded tape of the network's equations.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

#include "solvers/cppad_threads.hpp"
#include "solvers/jacobian_matrix.hpp"
#include "solvers/jacobian/plan.hpp"
#include "solvers/linear_solver.hpp"
#include "solvers/solver.hpp"

class AbstractNewton : public AbstractSolver {
  // The differentiation library's thread number of this solver; first, so
  // that it outlives everything the library allocated under it.
  cppad_threads::Number number_;

 public:
  // Records every equation of the network once; the element parameters are
  // dynamic parameters of the tape, so later updates need no new recording.
  AbstractNewton(ElectricalNetwork* network, bool optimize_tape);
  ~AbstractNewton() override;

  std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;
  // Moves `variables` along -dx and leaves the new residuals in y.
  virtual void step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) = 0;

  // Residuals at the current variables, with the parameters last given to
  // the tape.
  Eigen::VectorXd forward();
  // Sparse Jacobian at the current variables (column-major, compressed).
  Eigen::SparseMatrix<double> compute_jacobian();

  // Whether the Jacobian comes from the plan of the tape's operations (true
  // once a plan is built and its last evaluation was finite and met no NaN in
  // a comparison) rather than from the library's forward mode.
  bool uses_jacobian_plan() const {
    return plan_ != nullptr && jacobian_.last_writer() == JacobianMatrix::Writer::plan;
  }
  // The linear solver, to see what served the last step (for tests).
  LinearSolver const& linear_solver() const { return sparse_lu_; }

  // The recorded tape, for callers that evaluate it by the library directly
  // (tests set its NaN checks or compare the solver's Jacobian with the
  // library's own); they run their library calls under library_number().
  CppAD::ADFun<double>& library_tape() { return current_tape(); }
  CppAD::ADFun<double> const& library_tape() const { return tape_; }
  // The thread number under which callers that use the tape directly must
  // run their library calls (with a cppad_threads::Scope).
  cppad_threads::Number const& library_number() const { return number_; }

  // Diagnostics.
  void get_residuals(double* out);
  void get_jacobian(double* out);
  std::pair<std::vector<int>, std::vector<int>> analyse_jacobian();
  void save_matrix(std::string const& prefix);

 protected:
  // forward() into `y`, without allocating once sized: from the plan's
  // residual program, or the tape's replay where the plan leaves them to it.
  void evaluate_residuals(Eigen::VectorXd& y);

 private:
  // The tape, with the parameters last given to it pushed in: they are pushed
  // only when the tape itself is evaluated, which the plan mostly spares.
  CppAD::ADFun<double>& current_tape();

  CppAD::ADFun<double> tape_;
  bool tape_parameters_pushed_ = true;
  // The Jacobian's structure as the library's sparsity pattern, set up when
  // the library computes the values; with the plan, the structure of the
  // compressed matrix is the only copy.
  CppAD::sparse_rc<std::vector<int>> pattern_;
  CppAD::sparse_rcv<std::vector<int>, Eigen::VectorXd> subset_;
  CppAD::sparse_jac_work work_;
  LinearSolver sparse_lu_;
  // Until the first step is applied, every Jacobian reports the structure and
  // every iteration analyses it for the factorisation; afterwards neither.
  bool first_step_taken_ = false;

  // Refreshes `jacobian_` in place: its compressed structure is found at the
  // first call, the values at every call.
  JacobianMatrix const& evaluate_jacobian();
  // The values by the library's forward mode over coloured columns: the
  // fallback of the plan.
  void library_jacobian();
  // The pattern by the library's forward sparsity, for a tape without plan.
  void library_pattern();
  // `pattern` from the structure of jacobian_, column by column.
  void pattern_from_structure();

  // The matrix and the record of what changed in it since it was last factorised.
  JacobianMatrix jacobian_;
  bool structure_found_ = false;
  std::vector<std::int32_t> slots_;  // entry k of `subset` -> index into jacobian_'s values
  // The parameter values last given to the tape, which every evaluation uses.
  Eigen::VectorXd tape_parameters_;
  // The iteration's residuals and direction, kept so that no iteration allocates.
  Eigen::VectorXd residuals_;
  Eigen::VectorXd direction_;
  // Read from the tape before any optimisation; null when the tape holds an
  // operation that the plan does not differentiate or it cannot be compiled.
  std::unique_ptr<JacobianPlan> plan_;
};

class Newton : public AbstractNewton {
 public:
  Newton(ElectricalNetwork* network, bool optimize_tape);
  void step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) override;
};

class NewtonGoldstein : public AbstractNewton {
 public:
  NewtonGoldstein(ElectricalNetwork* network, bool optimize_tape, double m1, double m2);
  void step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) override;
  void update_params(double m1, double m2);

  double m1;
  double m2;

 private:
  Eigen::VectorXd start_;  // the point a line search starts from
};
