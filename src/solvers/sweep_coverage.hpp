#pragma once
// Which nodes the forward pass of the sweep sets. A node that no forward step
// sets keeps its starting potential, and the sweep would report convergence
// on a state in which that node is wrong (a neutral earthed through an
// impedance, a floating star point).

#include "solvers/sweep_structure.hpp"

// Throws std::runtime_error ("2 ...") when a node that some element ties to
// others is set by no forward step: the sweep would leave it at its starting
// potential although that element's currents depend on it (a neutral earthed
// through an impedance, a floating star point, a section that no source
// feeds, kept at 0 V by its earth ties). A node that no element ties (the free
// side of an open switch, a bus port that nothing else uses) is left as it is.
void require_set_nodes(SweepStructure const& structure);
