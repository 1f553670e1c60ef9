#pragma once
// What each node of the graph is to the Jacobian: found once from the graph.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "solvers/jacobian/graph.hpp"

namespace jacobian {

// Facts about a node, as bits.
enum NodeFlag : std::uint8_t {
  variable = 1,      // depends on the independent variables
  nonlinear = 2,     // an operation whose derivatives depend on the variables
  tainted = 4,       // its gradient has a part that depends on the variables
  boundary = 8,      // an argument of a non-linear operation: its constant gradient is kept
  needs_value = 16,  // its value is needed by the derivatives of a non-linear operation
  dependent = 32,    // the result of an equation
};

struct NodeKinds {
  std::vector<std::uint8_t> flags;          // every node's NodeFlag bits
  std::vector<std::int32_t> parameter_ops;  // operations on parameters only, in order
  std::vector<std::int32_t> value_ops;      // operations whose values the derivatives need, in order
  // (node, equation) of every equation on a variable node, by node.
  std::vector<std::pair<std::int32_t, std::int32_t>> equations_of_node;

  bool has(std::int32_t node, NodeFlag flag) const { return (flags[static_cast<std::size_t>(node)] & flag) != 0; }
  bool is_variable(std::int32_t node) const { return has(node, variable); }
  // Calls f with each equation whose result is `node`.
  template <class F>
  void for_equations(std::int32_t node, F const& f) const {
    auto it = std::lower_bound(equations_of_node.begin(), equations_of_node.end(), std::make_pair(node, -1));
    for (; it != equations_of_node.end() && it->first == node; ++it) f(it->second);
  }
};

NodeKinds classify_nodes(Graph const& graph);

}  // namespace jacobian
