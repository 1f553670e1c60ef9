#pragma once
// The operations of a recorded tape as the Jacobian plan reads them: one node
// per value, one result per operation, fixed once read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/types.hpp"
#include "solvers/jacobian/operations.hpp"

namespace jacobian {

// Nodes are numbered as in the library's graph: node 0 is unused, nodes 1 to
// n_dynamic are the independent dynamic parameters, then come the n_variable
// independent variables, the constants, and one node per operation, in
// order.
struct Graph {
  std::int32_t n_dynamic = 0;
  std::int32_t n_variable = 0;
  std::int32_t first_result = 0;           // the node of the first operation
  std::vector<Op> ops;                     // the operations with a result, in order
  std::vector<std::int32_t> arg_start;     // one more than ops
  std::vector<std::int32_t> args;          // the argument nodes of every operation
  std::vector<std::int32_t> dependents;    // the node of each equation
  std::vector<double> constants;           // the value of each constant node

  std::size_t n_nodes() const { return static_cast<std::size_t>(first_result) + ops.size(); }
  std::int32_t first_variable_node() const { return n_dynamic + 1; }
  std::int32_t first_constant_node() const { return n_dynamic + n_variable + 1; }
  std::int32_t node_of(std::size_t op) const { return first_result + static_cast<std::int32_t>(op); }
  // The independent variable a node stands for, or -1.
  std::int32_t variable_index(std::int32_t node) const {
    std::int32_t const k = node - first_variable_node();
    return k >= 0 && k < n_variable ? k : -1;
  }
  std::int32_t const* begin_args(std::size_t op) const { return args.data() + arg_start[op]; }
  std::int32_t const* end_args(std::size_t op) const { return args.data() + arg_start[op + 1]; }
  std::int32_t arg_count(std::size_t op) const { return arg_start[op + 1] - arg_start[op]; }
  // The arguments of an operation, valued from `values` (one per node).
  Arguments arguments(std::size_t op, double const* values) const {
    return {values, begin_args(op), arg_count(op)};
  }
};

// The graph of `tape`'s operations; none when the tape holds an operation
// without rules here (discrete and atomic functions).
std::optional<Graph> read_graph(CppAD::ADFun<double>& tape);

}  // namespace jacobian
