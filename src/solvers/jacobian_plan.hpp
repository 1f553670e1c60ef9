#pragma once
// A Jacobian of the recorded network equations whose cost per Newton
// iteration follows the non-linear part of the network only.
//
// Most equations of a network are affine in the unknowns: line, switch and
// transformer currents are products of parameters and potentials, and the
// node balances are sums. Their derivatives depend on the parameters alone.
// The plan reads the operation graph of the tape once and splits every
// gradient into that constant part, recomputed only when a parameter that
// scales it changes, and the part that flows through non-linear operations
// (loads, control laws), recomputed at every iteration by a straight-line
// program over those operations alone. Neither part depends on the largest
// row of the matrix, so a busbar feeding many feeders costs no more per entry
// than any other node; forward colouring needed one direction per column of
// such a row on every evaluation.
//
// The plan also gives the structure: the entries of the library's sparsity
// pattern (forward mode, without dependencies through comparisons), found by
// the same pass that finds the constant gradients. A tape with an operation
// the plan cannot differentiate gets no plan. The graph is read before the
// tape is optimised: the library's graph form has no conditional skips,
// which its optimiser adds.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/SparseCore>

#include "common/types.hpp"

class JacobianPlan {
 public:
  // The operations of `tape`; null when the tape holds an operation the
  // plan does not differentiate.
  static std::unique_ptr<JacobianPlan> read(CppAD::ADFun<double>& tape);

  // Works out the Jacobian's structure (the library's sparsity pattern
  // without dependencies through comparisons: the same entries, stored zeros
  // included) and prepares the evaluation at the given dynamic parameters;
  // `jacobian` gets that structure, compressed, rows ascending in each
  // column, with the constant parts as values (0 where an entry has none).
  // False when the structure cannot be set up.
  bool compile(Eigen::VectorXd const& parameters, Eigen::SparseMatrix<double>& jacobian);

  // Writes the Jacobian at `variables`, with the dynamic parameters
  // `parameters`, into the values of `jacobian` (the matrix compile gave).
  // Entries without a variable part are written only when `rewrite` is true
  // or the parameters that scale them changed; otherwise they are taken to
  // hold what the last evaluation wrote. Returns false when a value met on
  // the way is not finite: the caller then evaluates the Jacobian by the
  // library, whose handling of infinities and NaN it keeps.
  bool evaluate(Eigen::VectorXd const& variables, Eigen::VectorXd const& parameters,
                Eigen::SparseMatrix<double>& jacobian, bool rewrite);

  JacobianPlan(JacobianPlan const&) = delete;
  JacobianPlan& operator=(JacobianPlan const&) = delete;
  ~JacobianPlan();

 private:
  struct Graph;
  struct Program;
  struct Layout;

  JacobianPlan();

  // Values of the nodes that depend on the parameters only.
  void evaluate_parameters(Eigen::VectorXd const& parameters);
  // The constant part of every gradient, written into the values of
  // `jacobian` (when not null); with a layout, the pass that
  // learns the structure. False when a value is not finite.
  bool evaluate_affine_part(Eigen::SparseMatrix<double>* jacobian, Layout* layout);
  // Derivatives of a tainted operation with respect to its variable
  // arguments, in their order. False when one is not finite.
  bool compute_coefficients(std::int32_t op, double* out) const;
  // The same for each operation of a list, into the program's coefficients.
  template <class Ops>
  bool compute_coefficients(Ops const& ops);

  std::unique_ptr<Graph> graph_;
  std::unique_ptr<Program> program_;
};
