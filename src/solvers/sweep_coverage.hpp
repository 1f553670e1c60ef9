#pragma once
// Which nodes the forward pass of the sweep sets. A node that no forward step
// writes keeps its starting potential, and the sweep would report convergence
// on a state in which that node is wrong (a neutral earthed through an
// impedance, a floating star point).

#include "network/network.hpp"

// Forgets every earlier write to the nodes of the network's elements, so that
// the written marks show what the next forward pass sets.
void forget_node_writes(ElectricalNetwork const& network);

// After a forward pass that followed forget_node_writes: throws
// std::runtime_error ("2 ...") when a node that no forward step set lies in a
// part of the network where forward steps set other nodes. Parts are the
// nodes joined through the elements that draw current or read potentials;
// reference nodes are fixed and join nothing. A part where no node is set
// (nothing feeds it, such as the far side of an open switch) is left as it is.
void require_set_nodes(ElectricalNetwork const& network);
