/*
 * Fills the working state in passes over node_values, which is indexed by node: the parameters,
 * then the variable nodes the derivatives need, then each tainted operation's coefficients, then
 * the variable parts of the entries, which are added to the constant parts in output_constant.
 * find_changed_parameters must run before evaluate_parameters, because it compares against the
 * values that evaluate_parameters overwrites.
 */
#include "solvers/jacobian/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jacobian {

// Every other node starts at 0; no pass writes a constant node, so the constants copied here last
// for the state's life.
WorkingState::WorkingState(Graph const& graph) : node_values(graph.n_nodes(), 0.0) {
  std::copy(graph.constants.begin(), graph.constants.end(), node_values.begin() + graph.first_constant_node());
}

bool evaluate_operations(Graph const& graph, std::vector<std::int32_t> const& ops, double* values) {
  bool exact = true;
  for (std::int32_t const index : ops) {
    auto const op = static_cast<std::size_t>(index);
    Arguments const a = graph.arguments(op, values);
    double& result = values[graph.node_of(op)];
    with_rules(graph.ops[op], [&](auto rule) {
      result = rule.value(a);
      // Only the less and less-or-equal conditionals are checked; one NaN comparison makes the
      // whole pass inexact, but the remaining values are still computed.
      if constexpr (!decltype(rule)::always_exact) exact = rule.exact(a) && exact;
    });
  }
  return exact;
}

void find_changed_parameters(Graph const& graph, WorkingState& state, Eigen::VectorXd const& parameters) {
  state.changed.clear();
  auto const count = static_cast<std::size_t>(graph.n_dynamic);
  if (!state.parameters_known) {
    for (std::size_t q = 0; q < count; ++q) state.changed.push_back(static_cast<std::int32_t>(q) + 1);
    return;
  }
  // Compared bit for bit: a NaN parameter that stays NaN is no change. A time
  // series changes a few parameters among many: blocks are compared whole,
  // and only a block that differs is looked into.
  constexpr std::size_t block = 64;
  double const* given = parameters.data();
  double const* known = state.node_values.data() + 1;
  // Parameter q sits at node q + 1. With 130 parameters the blocks are 0-63, 64-127 and 128-129,
  // the last of size 2. Since memcmp compares bits, 0.0 against -0.0 counts as a change.
  for (std::size_t first = 0; first < count; first += block) {
    std::size_t const size = std::min(block, count - first);
    if (std::memcmp(given + first, known + first, size * sizeof(double)) == 0) continue;
    for (std::size_t q = first; q < first + size; ++q) {
      if (std::memcmp(given + q, known + q, sizeof(double)) != 0) state.changed.push_back(static_cast<std::int32_t>(q) + 1);
    }
  }
}

void evaluate_parameters(Graph const& graph, NodeKinds const& kinds, Eigen::VectorXd const& parameters,
                         WorkingState& state) {
  double* values = state.node_values.data();
  for (std::int32_t q = 0; q < graph.n_dynamic; ++q) values[q + 1] = parameters[q];
  state.parameters_exact = evaluate_operations(graph, kinds.parameter_ops, values);
  state.parameters_known = true;
}

bool evaluate_variables(Graph const& graph, NodeKinds const& kinds, Eigen::VectorXd const& variables,
                        WorkingState& state) {
  double* values = state.node_values.data();
  std::copy(variables.data(), variables.data() + graph.n_variable, values + graph.first_variable_node());
  // Only value_ops run, so a variable node that no non-linear derivative needs keeps whatever
  // value it held.
  return evaluate_operations(graph, kinds.value_ops, values);
}

bool compute_coefficients(Graph const& graph, NodeKinds const& kinds, std::vector<Program::TaintedOp> const& ops,
                          WorkingState& state) {
  double const* values = state.node_values.data();
  bool finite = true;
  for (auto const& tainted_op : ops) {
    auto const op = static_cast<std::size_t>(tainted_op.op);
    Arguments const a = graph.arguments(op, values);
    double const z = values[graph.node_of(op)];
    // Each tainted operation owns consecutive slots from first_coefficient, one per variable
    // argument in argument order; parameter arguments get no slot.
    double* out = state.coefficients.data() + tainted_op.first_coefficient;
    with_rules(graph.ops[op], [&](auto rule) {
      for (std::int32_t k = 0; k < a.count; ++k) {
        if (!kinds.is_variable(a.nodes[k])) continue;
        double const c = rule.partial(a, z, k);
        *out++ = c;
        finite = finite && std::isfinite(c);
      }
    });
  }
  return finite;
}

bool write_variable_entries(Program const& program, WorkingState& state, double* values, double* varying_values) {
  double* grad = state.grad.data();
  double* parts = grad + program.first_variable_part;
  double const* coefficients = state.coefficients.data();
  Program::Term const* terms = program.terms.data();
  // entry_start has one element more than there are entries; entry e's terms run from
  // entry_start[e] up to, but not including, entry_start[e + 1].
  std::size_t const n_entries = program.entry_start.size() - 1;
  for (std::size_t e = 0; e < n_entries; ++e) {
    double sum = 0.0;
    for (auto t = program.entry_start[e]; t < program.entry_start[e + 1]; ++t) {
      sum += coefficients[terms[t].coefficient] * grad[terms[t].source];
    }
    // Parts are stored in grad itself, the same array the terms' sources index, so a later term
    // can read a part written earlier.
    parts[e] = sum;
  }
  bool finite = true;
  for (std::size_t k = 0; k < program.output_position.size(); ++k) {
    // output_constant must have been written by write_constant_part at the present parameters.
    double const value = state.output_constant[k] + grad[program.output_source[k]];
    values[program.output_position[k]] = value;
    varying_values[k] = value;
    finite = finite && std::isfinite(value);
  }
  return finite;
}

}  // namespace jacobian
