/*
 * Classifies every node in three passes over one flags vector, and the first must run before the
 * other two. First, a forward pass marks what varies, what is non-linear and what is tainted, and
 * lists the parameter-only operations. Then the equations are marked. Last, a backward pass marks
 * the boundary arguments and the values that the non-linear derivatives need. Each single pass
 * assumes that an operation reads only nodes numbered before its result.
 */
#include "solvers/jacobian/node_kinds.hpp"

namespace jacobian {

namespace {

// Forward: which nodes vary, which operations are non-linear in them, and
// which gradients have a part that varies.
void mark_variable_nodes(Graph const& graph, NodeKinds& kinds) {
  for (std::int32_t k = 0; k < graph.n_variable; ++k) {
    kinds.flags[static_cast<std::size_t>(graph.first_variable_node() + k)] = variable;
  }
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const* args = graph.begin_args(op);
    std::int32_t const count = graph.arg_count(op);
    auto const varies = [&](std::int32_t k) { return kinds.is_variable(args[k]); };
    bool any_variable = false;
    bool any_tainted = false;
    for (std::int32_t k = 0; k < count; ++k) {
      any_variable = any_variable || varies(k);
      any_tainted = any_tainted || (varies(k) && kinds.has(args[k], tainted));
    }
    if (!any_variable) {
      kinds.parameter_ops.push_back(static_cast<std::int32_t>(op));
      continue;
    }
    std::uint8_t flags = variable;
    // For example, mul of a variable and a parameter stays affine, but mul of two variables is
    // non-linear; a non-linear result is always tainted.
    if (!is_affine(graph.ops[op], count, varies)) flags |= nonlinear | tainted;
    if (any_tainted) flags |= tainted;
    kinds.flags[static_cast<std::size_t>(graph.node_of(op))] = flags;
  }
}

void mark_equations(Graph const& graph, NodeKinds& kinds) {
  for (std::size_t r = 0; r < graph.dependents.size(); ++r) {
    std::int32_t const node = graph.dependents[r];
    kinds.flags[static_cast<std::size_t>(node)] |= dependent;
    // Every dependent node is flagged, but only variable ones get a (node, row) pair. Sorting by
    // node then row lets for_equations find them with lower_bound, and one node may head several
    // equations.
    if (kinds.is_variable(node)) kinds.equations_of_node.emplace_back(node, static_cast<std::int32_t>(r));
  }
  std::sort(kinds.equations_of_node.begin(), kinds.equations_of_node.end());
}

// Backward: the arguments of non-linear operations, and the values their
// derivatives need.
void mark_needed_values(Graph const& graph, NodeKinds& kinds) {
  for (std::size_t op = graph.ops.size(); op-- > 0;) {
    std::int32_t const node = graph.node_of(op);
    bool const is_nonlinear = kinds.has(node, nonlinear);
    // A non-linear operation needs its own value, as exp's derivative is its result. Going
    // backward, a node's needs_value is settled before its arguments are visited.
    if (is_nonlinear) kinds.flags[static_cast<std::size_t>(node)] |= needs_value;
    bool const valued = kinds.has(node, needs_value);
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      // Parameter arguments are skipped: evaluate_parameters already gives them their values.
      if (!kinds.is_variable(*a)) continue;
      auto const arg = static_cast<std::size_t>(*a);
      if (is_nonlinear) kinds.flags[arg] |= boundary;
      if (valued) kinds.flags[arg] |= needs_value;
    }
  }
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    if (kinds.has(graph.node_of(op), needs_value)) kinds.value_ops.push_back(static_cast<std::int32_t>(op));
  }
}

}  // namespace

NodeKinds classify_nodes(Graph const& graph) {
  NodeKinds kinds;
  kinds.flags.assign(graph.n_nodes(), 0);
  mark_variable_nodes(graph, kinds);
  mark_equations(graph, kinds);
  mark_needed_values(graph, kinds);
  return kinds;
}

}  // namespace jacobian
