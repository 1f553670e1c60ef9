#pragma once
// The evaluation of the plan: its working state and the passes that fill it.
// The graph and the program stay fixed; every value an evaluation computes
// lives here.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"

namespace jacobian {

struct WorkingState {
  explicit WorkingState(Graph const& graph);

  std::vector<double> node_values;   // one per node of the graph; the constants set once
  std::vector<double> grad;          // laid out by the program (Program)
  std::vector<double> coefficients;  // of the program's tainted operations
  // The constant part of each entry with a variable part, in the program's
  // order of those entries.
  std::vector<double> output_constant;
  bool parameters_known = false;  // node_values holds the values of the last parameters
  bool parameters_exact = false;  // no comparison among them met a NaN
  bool constant_finite = false;   // the constant part last written
  bool fixed_finite = false;      // the coefficients of the affine tainted operations
  // A parameter that scales a constant gradient changed since the constant
  // part was last written.
  bool constant_stale = false;
  // The kept values of the residual program are those of the variables in
  // node_values and the present parameters.
  bool residual_values_current = false;
  std::vector<std::int32_t> changed;  // independent parameters changed by the last update
};

// The values of `ops`, in order, from their arguments' values; false when a
// comparison met a NaN, where the graph's value may not be the tape's.
bool evaluate_operations(Graph const& graph, std::vector<std::int32_t> const& ops, double* values);

// Lists in state.changed the independent parameters whose values differ, bit
// for bit, from those last evaluated (all of them before the first).
void find_changed_parameters(Graph const& graph, WorkingState& state, Eigen::VectorXd const& parameters);

// The values of the nodes that depend on the parameters only.
void evaluate_parameters(Graph const& graph, NodeKinds const& kinds, Eigen::VectorXd const& parameters,
                         WorkingState& state);

// The values of the variable nodes that the derivatives need; false as
// evaluate_operations.
bool evaluate_variables(Graph const& graph, NodeKinds const& kinds, Eigen::VectorXd const& variables,
                        WorkingState& state);

// The coefficients of each tainted operation of a list: its derivatives with
// respect to its variable arguments. False when one is not finite.
bool compute_coefficients(Graph const& graph, NodeKinds const& kinds, std::vector<Program::TaintedOp> const& ops,
                          WorkingState& state);

// The variable parts by the program, then every entry that has one written
// into `values` (the matrix's); false when an entry is not finite.
bool write_variable_entries(Program const& program, WorkingState& state, double* values, double* varying_values);

}  // namespace jacobian
