#pragma once
// The constant part of every gradient: what flows from the independent
// variables through affine operations only, a function of the parameters.

#include <vector>

#include <Eigen/SparseCore>

#include "solvers/jacobian/evaluation.hpp"
#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"

namespace jacobian {

// The first pass, at the parameters in `state`: learns which constant entries
// the equations have and their values, lays out the constant gradients of the
// boundary nodes in state.grad (after grad[0] = 1), and marks in `scales` the
// parameters whose change alters a constant gradient.
Layout learn_constant_part(Graph const& graph, NodeKinds const& kinds, WorkingState& state, std::vector<bool>& scales);

// Writes the constant part at the parameters in `state` into the values of
// `jacobian` (0 where an entry with a variable part has none), into the
// boundary slots of state.grad and into state.output_constant. False when a
// constant entry is not finite.
bool write_constant_part(Graph const& graph, NodeKinds const& kinds, Program const& program, WorkingState& state,
                         Eigen::SparseMatrix<double>& jacobian);

}  // namespace jacobian
