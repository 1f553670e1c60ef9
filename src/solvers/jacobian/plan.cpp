/*
 * Builds and runs a plan that evaluates the Jacobian and residuals of a recorded tape without
 * replaying the tape. `read` turns the tape into a graph and builds the node kinds, working state
 * and residual program from it. `set_parameters` must be called before `residuals` or `evaluate`,
 * and `compile` only succeeds after it. `compile` builds the variable-part program and the matrix
 * structure. `evaluate` rewrites the constant entries only when needed, then recomputes the
 * entries that have a variable part.
 */
#include "solvers/jacobian/plan.hpp"

#include <algorithm>
#include <cstring>

#include "solvers/jacobian/constant_part.hpp"
#include "solvers/jacobian/evaluation.hpp"
#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"
#include "solvers/jacobian/residual_program.hpp"
#include "solvers/jacobian/structure.hpp"
#include "solvers/jacobian/variable_program.hpp"

using namespace jacobian;

JacobianPlan::JacobianPlan() = default;

JacobianPlan::~JacobianPlan() = default;

// Returns null when the tape's graph cannot be read. The graph is moved into the plan only after
// the kinds, state and residual program have been built from it.
std::unique_ptr<JacobianPlan> JacobianPlan::read(CppAD::ADFun<double>& tape) {
  std::optional<Graph> graph = read_graph(tape);
  if (!graph) return nullptr;
  std::unique_ptr<JacobianPlan> plan(new JacobianPlan);
  plan->kinds_ = std::make_unique<NodeKinds const>(classify_nodes(*graph));
  plan->state_ = std::make_unique<WorkingState>(*graph);
  plan->residual_program_ = std::make_unique<ResidualProgram>(build_residual_program(*graph, *plan->kinds_));
  // The residual program's derived coefficients follow the graph's nodes.
  plan->state_->node_values.resize(plan->residual_program_->n_values(), 0.0);
  plan->graph_ = std::make_unique<Graph const>(std::move(*graph));
  return plan;
}

bool JacobianPlan::compile(JacobianMatrix& matrix) {
  Eigen::SparseMatrix<double>& jacobian = matrix.values();
  Graph const& graph = *graph_;
  NodeKinds const& kinds = *kinds_;
  WorkingState& state = *state_;
  // Compiling needs one equation per variable and parameters already set; otherwise the previous
  // program stays in place.
  if (graph.dependents.size() != static_cast<std::size_t>(graph.n_variable) || !state.parameters_known) return false;
  auto program = std::make_unique<Program>();
  Layout const layout = learn_constant_part(graph, kinds, state, program->scales);
  VariableParts const parts = build_variable_program(graph, kinds, layout, *program);
  // If the structure cannot be laid out, the new program is discarded and `program_` is left
  // unchanged.
  if (!lay_out_structure(graph, kinds, layout, parts, jacobian)) return false;
  state.grad.resize(static_cast<std::size_t>(program->grad_size), 0.0);
  state.coefficients.assign(static_cast<std::size_t>(program->coefficient_count), 0.0);
  state.output_constant.clear();
  // These finiteness flags are kept, and `evaluate` refuses to run while either is false.
  state.constant_finite = place_entries(kinds, layout, parts, *program, state, jacobian);
  state.fixed_finite = compute_coefficients(graph, kinds, program->fixed_ops, state);
  state.constant_stale = false;
  program_ = std::move(program);
  matrix.set_structure(&program_->output_position);
  matrix.written(JacobianMatrix::Writer::plan, true);
  return true;
}

void JacobianPlan::set_parameters(Eigen::VectorXd const& parameters) {
  Graph const& graph = *graph_;
  WorkingState& state = *state_;
  // A vector of the wrong length is ignored without changing any state.
  if (parameters.size() != static_cast<Eigen::Index>(graph.n_dynamic)) return;
  bool const first = !state.parameters_known;
  find_changed_parameters(graph, state, parameters);
  // After the first call, bitwise-identical parameters change nothing.
  if (!first && state.changed.empty()) return;
  bool rescale = first;
  if (program_) {
    // The first call always rescales. Later calls rescale only if a changed node scales a constant
    // gradient.
    for (std::int32_t const node : state.changed) rescale = rescale || program_->scales[static_cast<std::size_t>(node)];
  }
  evaluate_parameters(graph, *kinds_, parameters, state);
  refresh_coefficients(*residual_program_, state.node_values.data());
  state.residual_values_current = false;
  if (program_) state.fixed_finite = compute_coefficients(graph, *kinds_, program_->fixed_ops, state);
  // Only marked stale here; the next `evaluate` rewrites the constant part.
  if (rescale) state.constant_stale = true;
}

bool JacobianPlan::residuals(Eigen::VectorXd const& variables, Eigen::VectorXd& residuals) {
  Graph const& graph = *graph_;
  WorkingState& state = *state_;
  if (!state.parameters_known || !state.parameters_exact) return false;
  // Variables are placed in the node values starting at the first variable node, so the residual
  // program can read them there.
  std::copy(variables.data(), variables.data() + graph.n_variable,
            state.node_values.begin() + graph.first_variable_node());
  residuals.resize(static_cast<Eigen::Index>(graph.dependents.size()));
  state.residual_values_current =
      evaluate_residuals(graph, *residual_program_, state.node_values.data(), residuals.data());
  return state.residual_values_current;
}

bool JacobianPlan::evaluate(Eigen::VectorXd const& variables, JacobianMatrix& matrix) {
  Graph const& graph = *graph_;
  NodeKinds const& kinds = *kinds_;
  Program const& program = *program_;
  WorkingState& state = *state_;
  Eigen::SparseMatrix<double>& jacobian = matrix.values();
  // The constant part is rewritten if another writer last touched the values, since those entries
  // may no longer hold the plan's constants.
  bool const rewrite = matrix.last_writer() != JacobianMatrix::Writer::plan || state.constant_stale;
  if (rewrite) {
    state.constant_finite = write_constant_part(graph, kinds, program, state, jacobian);
    state.constant_stale = false;
  }
  // Recorded before any early return: the values are no longer what the
  // last factorisation saw, whoever completes them.
  matrix.written(JacobianMatrix::Writer::plan, rewrite);
  if (!state.parameters_exact || !state.constant_finite || !state.fixed_finite) return false;
  // The residuals just evaluated at these variables left every value the
  // derivatives read in place.
  bool const current =
      state.residual_values_current &&
      std::memcmp(variables.data(), state.node_values.data() + graph.first_variable_node(),
                  sizeof(double) * static_cast<std::size_t>(graph.n_variable)) == 0;
  if (!current) {
    state.residual_values_current = false;
    if (!evaluate_variables(graph, kinds, variables, state)) return false;
  }
  // The non-linear coefficients are recomputed at these variables on every call, unlike the fixed
  // ones.
  if (!compute_coefficients(graph, kinds, program.varying_ops, state)) return false;
  if (!write_variable_entries(program, state, jacobian.valuePtr(), matrix.varying_values_to_write())) return false;
  // Recorded again only after every variable entry has been written successfully.
  matrix.written(JacobianMatrix::Writer::plan, rewrite, true);
  return true;
}
