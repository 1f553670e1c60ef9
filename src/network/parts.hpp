#pragma once
// The parts of a network that its solvers cannot solve: a part whose
// potentials nothing fixes, or that two things fix, and a load that no source
// feeds.
//
// A part is a set of nodes that elements tie together by their equations
// (Element::describe_ties): shifting all its potentials by one amount changes
// no equation, so a Newton solver's Jacobian is singular, even where rounding
// hides it from the factorisation, and any solution comes with an arbitrary
// offset. A tie to a reference node (any number of them: the earth carries
// the currents between them) fixes its level, or else one delta potential
// reference on some of its nodes. A delta reference on a part that something
// else fixes adds a second equation for one level, and its current unknown
// becomes whatever satisfies both: a current from nowhere. A delta reference
// whose ports lie in several parts fixes one combination of their levels and
// leaves the others free. An island is a set of parts that elements join, a
// transformer joining its windings. A load that draws at any voltage, in an
// island without a voltage source, has nothing to draw from: a constant-power
// load has no solution there, and Newton's iterations chase one towards
// infinite potentials; the sweep would leave such an island at its starting
// potentials. Reference nodes join nothing: they take any current, and parts
// that meet only there exchange none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/network.hpp"

struct PartsVerdict {
  // The message that refuses the network (its first load that no source
  // feeds, else its first delta potential reference that fixes a part fixed
  // otherwise or spans several parts, else its first part that nothing
  // fixes, each named by an element), or nothing.
  std::optional<std::string> refusal;
  // The elements whose ties hang on values, with their ties' revision when
  // the verdict was made (Element::ties_revision).
  std::vector<std::pair<Element const*, std::uint64_t>> watched;

  // Whether the ties the verdict was made on still hold: no watched element
  // has changed which of its ties hold since. As cheap as the list is short:
  // a time series that updates only powers never redoes the check.
  bool still_holds() const {
    for (auto const& [element, revision] : watched) {
      if (element->ties_revision() != revision) return false;
    }
    return true;
  }
};

// Judges the network as its parameters stand. A node that no element ties to
// another (an unconnected bus port, the free side of an open switch) is left
// out, whatever delta references touch it: it leaves an empty column in the
// Jacobian, which the factorisation refuses, and the sweep leaves it as it
// is. Linear in the number of ports.
PartsVerdict check_parts(ElectricalNetwork const& network);
