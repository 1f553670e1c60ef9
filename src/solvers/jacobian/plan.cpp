#include "solvers/jacobian/plan.hpp"

#include "solvers/jacobian/constant_part.hpp"
#include "solvers/jacobian/evaluation.hpp"
#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"
#include "solvers/jacobian/structure.hpp"
#include "solvers/jacobian/variable_program.hpp"

using namespace jacobian;

JacobianPlan::JacobianPlan() = default;

JacobianPlan::~JacobianPlan() = default;

std::unique_ptr<JacobianPlan> JacobianPlan::read(CppAD::ADFun<double>& tape) {
  std::optional<Graph> graph = read_graph(tape);
  if (!graph) return nullptr;
  std::unique_ptr<JacobianPlan> plan(new JacobianPlan);
  plan->kinds_ = std::make_unique<NodeKinds const>(classify_nodes(*graph));
  plan->state_ = std::make_unique<WorkingState>(*graph);
  plan->graph_ = std::make_unique<Graph const>(std::move(*graph));
  return plan;
}

bool JacobianPlan::compile(Eigen::VectorXd const& parameters, Eigen::SparseMatrix<double>& jacobian) {
  Graph const& graph = *graph_;
  NodeKinds const& kinds = *kinds_;
  if (graph.dependents.size() != static_cast<std::size_t>(graph.n_variable) ||
      parameters.size() != static_cast<Eigen::Index>(graph.n_dynamic)) {
    return false;
  }
  auto program = std::make_unique<Program>();
  WorkingState& state = *state_;
  evaluate_parameters(graph, kinds, parameters, state);
  Layout const layout = learn_constant_part(graph, kinds, state, program->scales);
  VariableParts const parts = build_variable_program(graph, kinds, layout, *program);
  if (!lay_out_structure(graph, kinds, layout, parts, jacobian)) return false;
  state.grad.resize(static_cast<std::size_t>(program->grad_size), 0.0);
  state.coefficients.assign(static_cast<std::size_t>(program->coefficient_count), 0.0);
  state.output_constant.clear();
  state.constant_finite = place_entries(kinds, layout, parts, *program, state, jacobian);
  state.fixed_finite = compute_coefficients(graph, kinds, program->fixed_ops, state);
  program_ = std::move(program);
  return true;
}

bool JacobianPlan::evaluate(Eigen::VectorXd const& variables, Eigen::VectorXd const& parameters,
                            Eigen::SparseMatrix<double>& jacobian, bool rewrite) {
  Graph const& graph = *graph_;
  NodeKinds const& kinds = *kinds_;
  Program const& program = *program_;
  WorkingState& state = *state_;
  auto const [changed, rescale] = parameter_changes(program, state, parameters);
  if (changed) {
    evaluate_parameters(graph, kinds, parameters, state);
    state.fixed_finite = compute_coefficients(graph, kinds, program.fixed_ops, state);
  }
  if (rewrite || rescale) state.constant_finite = write_constant_part(graph, kinds, program, state, jacobian);
  if (!state.parameters_exact || !state.constant_finite || !state.fixed_finite) return false;
  if (!evaluate_variables(graph, kinds, variables, state)) return false;
  if (!compute_coefficients(graph, kinds, program.varying_ops, state)) return false;
  return write_variable_entries(program, state, jacobian.valuePtr());
}
