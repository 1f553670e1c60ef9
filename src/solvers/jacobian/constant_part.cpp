#include "solvers/jacobian/constant_part.hpp"

#include <cmath>

#include "solvers/jacobian/sparse_gradients.hpp"
#include "solvers/sparse_position.hpp"

namespace jacobian {

namespace {

constexpr std::int32_t no_use = -1;

// The last operation reading each node: its gradient is dropped after it.
std::vector<std::int32_t> last_uses(Graph const& graph) {
  std::vector<std::int32_t> last_use(graph.n_nodes(), no_use);
  for (std::size_t op = graph.ops.size(); op-- > 0;) {
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      std::int32_t& last = last_use[static_cast<std::size_t>(*a)];
      if (last == no_use) last = static_cast<std::int32_t>(op);
    }
  }
  return last_use;
}

// Forms the constant gradient of every variable node, in order, from those
// of its arguments (a non-linear operation's is empty), and tells `visit`:
//   entry(row, variable, value): a constant entry of an equation;
//   boundary(indices, values): the constant gradient of a boundary node;
//   scaled(node): the parameter node `node` scales a non-empty gradient.
// False when a constant entry is not finite.
template <class Visitor>
bool walk_constant_gradients(Graph const& graph, NodeKinds const& kinds, double const* values, Visitor& visit) {
  std::vector<std::int32_t> const last_use = last_uses(graph);
  BlockPool pool(graph.n_nodes());
  Accumulator sum(static_cast<std::size_t>(graph.n_variable));
  bool finite = true;

  // Adds the gradient of `node` times (or divided by) a factor.
  auto const contribute = [&](std::int32_t node, AffineFactor const& factor) {
    std::int32_t const k = graph.variable_index(node);
    if (k >= 0) {
      sum.add(k, factor.times(1.0));
      return;
    }
    auto const [offset, size] = pool.span(node);
    for (auto e = static_cast<std::size_t>(offset); e < static_cast<std::size_t>(offset + size); ++e) {
      sum.add(pool.index[e], factor.times(pool.value[e]));
    }
  };
  auto const write_equations = [&](std::int32_t node, std::int32_t const* index, double const* value,
                                   std::size_t count) {
    kinds.for_equations(node, [&](std::int32_t row) {
      for (std::size_t e = 0; e < count; ++e) {
        visit.entry(row, index[e], value[e]);
        finite = finite && std::isfinite(value[e]);
      }
    });
  };

  // Equations that are an independent variable itself.
  for (std::int32_t k = 0; k < graph.n_variable; ++k) {
    std::int32_t const node = graph.first_variable_node() + k;
    if (!kinds.has(node, dependent)) continue;
    double const one = 1.0;
    write_equations(node, &k, &one, 1);
  }

  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    if (!kinds.is_variable(node)) continue;
    Arguments const a = graph.arguments(op, values);
    sum.clear();
    if (!kinds.has(node, nonlinear)) {
      Op const code = graph.ops[op];
      for (std::int32_t k = 0; k < a.count; ++k) {
        std::int32_t const arg = a.nodes[k];
        if (!kinds.is_variable(arg)) continue;
        contribute(arg, affine_factor(code, a, k));
        std::int32_t const scale = scale_of(code, k);
        if (scale >= 0 && (graph.variable_index(arg) >= 0 || pool.span(arg).second > 0)) visit.scaled(a.nodes[scale]);
      }
    }
    if (last_use[static_cast<std::size_t>(node)] != no_use) pool.store(node, sum.indices, sum.values);
    if (kinds.has(node, boundary)) visit.boundary(node, sum.indices, sum.values);
    if (kinds.has(node, dependent)) write_equations(node, sum.indices.data(), sum.values.data(), sum.indices.size());
    for (std::int32_t k = 0; k < a.count; ++k) {
      if (last_use[static_cast<std::size_t>(a.nodes[k])] == static_cast<std::int32_t>(op)) pool.release(a.nodes[k]);
    }
  }
  return finite;
}

// Records the structure: the constant entries, the boundary slots and the
// parameters that scale.
struct Learner {
  Layout& layout;
  std::vector<double>& grad;
  std::vector<bool>& scales;

  void entry(std::int32_t row, std::int32_t variable, double value) {
    layout.constant_entries.emplace_back(row, variable);
    layout.constant_values.push_back(value);
  }
  void boundary(std::int32_t node, std::vector<std::int32_t> const& indices, std::vector<double> const& values) {
    layout.boundary.emplace(node, Span{static_cast<std::int32_t>(grad.size()), static_cast<std::int32_t>(indices.size())});
    layout.boundary_index.insert(layout.boundary_index.end(), indices.begin(), indices.end());
    grad.insert(grad.end(), values.begin(), values.end());
  }
  void scaled(std::int32_t node) { scales[static_cast<std::size_t>(node)] = true; }
};

// Writes the values into a structure already learnt.
struct Writer {
  Eigen::SparseMatrix<double>& jacobian;
  double* grad;
  std::int32_t cursor = 1;  // the next boundary slot

  void entry(std::int32_t row, std::int32_t variable, double value) {
    jacobian.valuePtr()[position_in(jacobian, row, variable)] = value;
  }
  void boundary(std::int32_t, std::vector<std::int32_t> const&, std::vector<double> const& values) {
    std::copy(values.begin(), values.end(), grad + cursor);
    cursor += static_cast<std::int32_t>(values.size());
  }
  void scaled(std::int32_t) {}
};

// A parameter operation that yields a scale makes its arguments scales too.
void spread_scales_to_arguments(Graph const& graph, NodeKinds const& kinds, std::vector<bool>& scales) {
  for (auto it = kinds.parameter_ops.rbegin(); it != kinds.parameter_ops.rend(); ++it) {
    auto const op = static_cast<std::size_t>(*it);
    if (!scales[static_cast<std::size_t>(graph.node_of(op))]) continue;
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      scales[static_cast<std::size_t>(*a)] = true;
    }
  }
}

}  // namespace

Layout learn_constant_part(Graph const& graph, NodeKinds const& kinds, WorkingState& state, std::vector<bool>& scales) {
  Layout layout;
  state.grad.assign(1, 1.0);
  scales.assign(graph.n_nodes(), false);
  Learner learner{layout, state.grad, scales};
  walk_constant_gradients(graph, kinds, state.node_values.data(), learner);
  spread_scales_to_arguments(graph, kinds, scales);
  return layout;
}

bool write_constant_part(Graph const& graph, NodeKinds const& kinds, Program const& program, WorkingState& state,
                         Eigen::SparseMatrix<double>& jacobian) {
  double* values = jacobian.valuePtr();
  // The variable parts of the entries are added to constant parts of 0 where
  // no constant gradient reaches.
  for (std::int32_t const position : program.output_position) values[position] = 0.0;
  Writer writer{jacobian, state.grad.data()};
  bool const finite = walk_constant_gradients(graph, kinds, state.node_values.data(), writer);
  for (std::size_t k = 0; k < program.output_position.size(); ++k) {
    state.output_constant[k] = values[program.output_position[k]];
  }
  return finite;
}

}  // namespace jacobian
