#pragma once
// Which nodes the forward pass of the sweep sets. A node that no forward step
// sets keeps its starting potential, and the sweep would report convergence
// on a state in which that node is wrong (a neutral earthed through an
// impedance, a floating star point).

#include "solvers/sweep_structure.hpp"

// Throws std::runtime_error ("2 ...") when a node that no forward step sets
// lies in a part of the network where forward steps set other nodes. Parts
// are the nodes joined through the elements that tie their nodes together;
// reference nodes are fixed and join nothing. A part where no node is set
// (nothing feeds it, such as the far side of an open switch) is left as it is.
void require_set_nodes(SweepStructure const& structure);
