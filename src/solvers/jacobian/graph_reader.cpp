// The one place that knows the library's graph encoding: its operator codes
// and how each lays out its arguments.
#include <cppad/core/graph/cpp_graph.hpp>

#include "solvers/jacobian/graph.hpp"

namespace jacobian {

namespace {

using GraphOp = CppAD::graph::graph_op_enum;

// The operation of a code with a result and rules here.
std::optional<Op> operation_of(GraphOp code) {
  switch (code) {
    case GraphOp::abs_graph_op:
      return Op::abs;
    case GraphOp::acos_graph_op:
      return Op::acos;
    case GraphOp::acosh_graph_op:
      return Op::acosh;
    case GraphOp::asin_graph_op:
      return Op::asin;
    case GraphOp::asinh_graph_op:
      return Op::asinh;
    case GraphOp::atan_graph_op:
      return Op::atan;
    case GraphOp::atanh_graph_op:
      return Op::atanh;
    case GraphOp::cos_graph_op:
      return Op::cos;
    case GraphOp::cosh_graph_op:
      return Op::cosh;
    case GraphOp::erf_graph_op:
      return Op::erf;
    case GraphOp::erfc_graph_op:
      return Op::erfc;
    case GraphOp::exp_graph_op:
      return Op::exp;
    case GraphOp::expm1_graph_op:
      return Op::expm1;
    case GraphOp::log_graph_op:
      return Op::log;
    case GraphOp::log1p_graph_op:
      return Op::log1p;
    case GraphOp::neg_graph_op:
      return Op::neg;
    case GraphOp::sign_graph_op:
      return Op::sign;
    case GraphOp::sin_graph_op:
      return Op::sin;
    case GraphOp::sinh_graph_op:
      return Op::sinh;
    case GraphOp::sqrt_graph_op:
      return Op::sqrt;
    case GraphOp::tan_graph_op:
      return Op::tan;
    case GraphOp::tanh_graph_op:
      return Op::tanh;
    case GraphOp::add_graph_op:
      return Op::add;
    case GraphOp::azmul_graph_op:
      return Op::azmul;
    case GraphOp::div_graph_op:
      return Op::div;
    case GraphOp::mul_graph_op:
      return Op::mul;
    case GraphOp::pow_graph_op:
      return Op::pow;
    case GraphOp::sub_graph_op:
      return Op::sub;
    case GraphOp::cexp_eq_graph_op:
      return Op::cexp_eq;
    case GraphOp::cexp_le_graph_op:
      return Op::cexp_le;
    case GraphOp::cexp_lt_graph_op:
      return Op::cexp_lt;
    case GraphOp::sum_graph_op:
      return Op::sum;
    default:
      return std::nullopt;
  }
}

// The number of arguments of an operation without result that the reader
// passes over (comparisons and prints), or -1.
int arguments_without_result(GraphOp code) {
  switch (code) {
    case GraphOp::comp_eq_graph_op:
    case GraphOp::comp_le_graph_op:
    case GraphOp::comp_lt_graph_op:
    case GraphOp::comp_ne_graph_op:
      return 2;
    case GraphOp::print_graph_op:
      return 4;
    default:
      return -1;
  }
}

// Copies the graph's operations with a result into compact arrays; false at
// an operation that has no rules here.
bool read_operations(CppAD::cpp_graph const& source, Graph& graph) {
  std::size_t const n_ops = source.operator_vec_size();
  graph.ops.reserve(n_ops);
  graph.arg_start.reserve(n_ops + 1);
  graph.arg_start.push_back(0);
  std::size_t cursor = 0;  // into the graph's argument list
  for (std::size_t i = 0; i < n_ops; ++i) {
    GraphOp const code = source.operator_vec_get(i);
    std::optional<Op> const op = operation_of(code);
    if (!op) {
      int const skipped = arguments_without_result(code);
      if (skipped < 0) return false;
      cursor += static_cast<std::size_t>(skipped);
      continue;
    }
    std::int32_t const fixed = arity(*op);
    // An operation of any arity lists its number of arguments first.
    std::size_t count = static_cast<std::size_t>(fixed);
    if (fixed == variadic) count = source.operator_arg_get(cursor++);
    for (std::size_t k = 0; k < count; ++k) {
      graph.args.push_back(static_cast<std::int32_t>(source.operator_arg_get(cursor + k)));
    }
    cursor += count;
    graph.ops.push_back(*op);
    graph.arg_start.push_back(static_cast<std::int32_t>(graph.args.size()));
  }
  return true;
}

}  // namespace

std::optional<Graph> read_graph(CppAD::ADFun<double>& tape) {
  CppAD::cpp_graph source;
  tape.to_graph(source);
  Graph graph;
  graph.n_dynamic = static_cast<std::int32_t>(source.n_dynamic_ind_get());
  graph.n_variable = static_cast<std::int32_t>(source.n_variable_ind_get());
  std::size_t const n_constant = source.constant_vec_size();
  graph.first_result = graph.first_constant_node() + static_cast<std::int32_t>(n_constant);
  if (!read_operations(source, graph)) return std::nullopt;
  graph.constants.reserve(n_constant);
  for (std::size_t k = 0; k < n_constant; ++k) graph.constants.push_back(source.constant_vec_get(k));
  graph.dependents.reserve(source.dependent_vec_size());
  for (std::size_t k = 0; k < source.dependent_vec_size(); ++k) {
    graph.dependents.push_back(static_cast<std::int32_t>(source.dependent_vec_get(k)));
  }
  return graph;
}

}  // namespace jacobian
