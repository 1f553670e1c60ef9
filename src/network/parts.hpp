#pragma once
// The parts of a network that its solvers cannot solve: a part whose
// potentials no reference fixes, and a load that no source feeds.
//
// A part is a set of nodes that elements tie together by their equations
// (Element::describe_ties): shifting all its potentials by one amount changes
// no equation, so a Newton solver's Jacobian is singular, even where rounding
// hides it from the factorisation, and any solution comes with an arbitrary
// offset. A potential reference on one of its nodes, or a delta potential
// reference on some of them, fixes it. An island is a set of parts that
// elements join, a transformer joining its windings. A load in an island
// without a voltage source has nothing to draw from: a constant-power load
// has no solution there, and Newton's iterations chase one towards infinite
// potentials; the sweep would leave such an island at its starting potentials.
// Reference nodes join nothing: they take any current, and parts that meet
// only there exchange none.

#include <optional>
#include <string>

#include "network/network.hpp"

// The message that refuses the network (its first load that no source feeds,
// else its first part without reference, each named by an element of it), or
// nothing when every part is fixed and every load fed. A node that no element
// ties to any other (an unconnected bus, the free side of an open switch)
// leaves an empty column in the Jacobian, which the factorisation refuses at
// once: such a network is left to it, and to the sweep's own checks.
// Linear in the number of ports.
std::optional<std::string> find_unfixed_or_unfed_part(ElectricalNetwork const& network);
