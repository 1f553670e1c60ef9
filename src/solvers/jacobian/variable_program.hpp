#pragma once
// The straight-line program of the variable parts.

#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"

namespace jacobian {

// Lays out, after the boundary slots of `layout`, the variable part of every
// tainted node and the program that computes them: each entry of a node's
// part sums coefficient times source over the terms that its variable
// arguments bring (their constant gradients when the operation is
// non-linear, their own variable parts when tainted). Fills the program's
// operation lists, terms and sizes; returns where each part lies.
VariableParts build_variable_program(Graph const& graph, NodeKinds const& kinds, Layout const& layout,
                                     Program& program);

}  // namespace jacobian
