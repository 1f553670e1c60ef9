#pragma once
// The compressed matrix the plan writes into, and the entries it places.

#include <Eigen/SparseCore>

#include "solvers/jacobian/evaluation.hpp"
#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"
#include "solvers/jacobian/program.hpp"

namespace jacobian {

// The Jacobian's structure: an entry for every constant entry and for every
// variable in the variable part of an equation, once each; compressed, rows
// ascending in each column, values unset. False when the entries are too
// many for the matrix's indices.
bool lay_out_structure(Graph const& graph, NodeKinds const& kinds, Layout const& layout, VariableParts const& parts,
                       Eigen::SparseMatrix<double>& jacobian);

// Writes the constant entries the first pass found into the values of
// `jacobian` (0 elsewhere) and lists in the program the entries with a
// variable part, with their constant parts in `state`. False when a constant
// entry is not finite.
bool place_entries(NodeKinds const& kinds, Layout const& layout, VariableParts const& parts, Program& program,
                   WorkingState& state, Eigen::SparseMatrix<double>& jacobian);

}  // namespace jacobian
