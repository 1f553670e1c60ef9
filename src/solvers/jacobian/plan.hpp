#pragma once
// A Jacobian of the recorded network equations whose cost per Newton
// iteration follows the non-linear part of the network only.
//
// What it computes. The tape is a straight-line program: every node v is an
// operation phi on earlier nodes, and forward mode carries the gradient
//   grad v = sum over the arguments a of (d phi / d a) grad a,
// from grad x_k = e_k at the independent variables to the equations' rows.
// Split every gradient in two, grad v = c(v) + d(v):
// - an affine operation (sum, difference, negation, product or quotient by a
//   parameter) has coefficients d phi / d a that are parameters, so
//   c(v) = sum (d phi / d a) c(a) and d(v) = sum (d phi / d a) d(a);
// - a non-linear operation's coefficients follow the variables, so its whole
//   gradient is variable: c(v) = 0 and d(v) = sum (d phi / d a) (c(a) + d(a)).
// The constant part c therefore changes only with the parameters that scale
// it: it is written when they change, as sparse vectors carried through the
// affine operations. The variable part d is nonzero only on nodes downstream
// of a non-linear operation; it is computed at each iteration by a program
// over those operations alone, whose sources are the constant parts of the
// non-linear operations' arguments (kept, the "boundary") and earlier
// variable parts. An entry of the Jacobian is c + d of its equation's node.
//
// Why. Most equations of a network are affine in the unknowns: line, switch
// and transformer currents are products of parameters and potentials, and the
// node balances are sums; only loads and control laws are not. Neither part
// depends on the largest row of the matrix, so a busbar feeding many feeders
// costs no more per entry than any other node, where forward colouring needs
// one direction per column of such a row on every evaluation.
//
// The plan also gives the structure: the entries of the library's sparsity
// pattern (forward mode, without dependencies through comparisons), found by
// the pass that finds the constant part. A tape with an operation the plan
// has no rules for gets no plan. The graph is read before the tape is
// optimised: the library's graph form has no conditional skips, which its
// optimiser adds.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/SparseCore>

#include "common/types.hpp"
#include "solvers/jacobian_matrix.hpp"

namespace jacobian {
struct Graph;
struct NodeKinds;
struct Program;
struct ResidualProgram;
struct WorkingState;
}  // namespace jacobian

class JacobianPlan {
 public:
  // The operations of `tape`; null when the tape holds an operation the
  // plan does not differentiate.
  static std::unique_ptr<JacobianPlan> read(CppAD::ADFun<double>& tape);

  // The dynamic parameters of every later evaluation, until the next call.
  // Brings what depends on them up to date: the nodes' values, the residual
  // program's coefficients, the coefficients of the affine tainted
  // operations; marks the constant part stale when a parameter that scales
  // it changed. Compared bit for bit with the last ones: a call with the same
  // values costs one comparison.
  void set_parameters(Eigen::VectorXd const& parameters);

  // Works out the Jacobian's structure (the library's sparsity pattern
  // without dependencies through comparisons: the same entries, stored zeros
  // included) and prepares the evaluation; `jacobian` gets that structure,
  // compressed, rows ascending in each column, with the constant parts as
  // values (0 where an entry has none), and the positions of the entries
  // that every evaluation writes as its varying ones. False when the
  // structure cannot be set up.
  bool compile(JacobianMatrix& jacobian);

  // Writes the Jacobian at `variables` into the values of `jacobian` (the
  // matrix compile gave) and records what it wrote there. Entries without a
  // variable part are written only when the plan did not write the values
  // last or the parameters that scale them changed; otherwise they hold
  // what the last evaluation wrote. Returns false when a value met on the
  // way is not finite or a comparison met a NaN: the caller then evaluates
  // the Jacobian by the library, whose handling of infinities and NaN it
  // keeps.
  bool evaluate(Eigen::VectorXd const& variables, JacobianMatrix& jacobian);

  // The residuals of the equations at `variables` into `residuals` (one per
  // equation); they equal the tape's to rounding (see residual_program.hpp).
  // False when the tape must give them instead: a residual that is not
  // finite, or a comparison that met a NaN, whose handling is the library's.
  bool residuals(Eigen::VectorXd const& variables, Eigen::VectorXd& residuals);

  JacobianPlan(JacobianPlan const&) = delete;
  JacobianPlan& operator=(JacobianPlan const&) = delete;
  ~JacobianPlan();

 private:
  JacobianPlan();

  std::unique_ptr<jacobian::Graph const> graph_;
  std::unique_ptr<jacobian::NodeKinds const> kinds_;
  std::unique_ptr<jacobian::Program> program_;  // null until compiled
  std::unique_ptr<jacobian::WorkingState> state_;
  std::unique_ptr<jacobian::ResidualProgram> residual_program_;
};
