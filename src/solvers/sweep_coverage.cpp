#include "solvers/sweep_coverage.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/disjoint_sets.hpp"
#include "common/messages.hpp"

namespace {

// Whether some forward step sets or shifts each node.
std::vector<bool> set_nodes(SweepStructure const& structure) {
  std::vector<bool> set(structure.node_count(), false);
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node >= 0 && structure.has(e, p, sweep_role::set | sweep_role::shifted)) {
        set[static_cast<std::size_t>(node)] = true;
      }
    }
  }
  return set;
}

// The parts that the elements tying their nodes together join the nodes into.
DisjointSets parts_of(SweepStructure const& structure) {
  DisjointSets parts(structure.node_count());
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    if (!structure.ties_nodes(e)) continue;
    int first = -1;  // the element's first non-reference node
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node < 0) continue;
      if (first < 0) {
        first = node;
      } else {
        parts.join(first, node);
      }
    }
  }
  return parts;
}

// Nearly always every node that an element ties to others is set: then an
// unset node is tied to nothing, and the parts need not be formed.
bool tied_nodes_all_set(SweepStructure const& structure, std::vector<bool> const& set) {
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    if (!structure.ties_nodes(e)) continue;
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node >= 0 && !set[static_cast<std::size_t>(node)]) return false;
    }
  }
  return true;
}

}  // namespace

void require_set_nodes(SweepStructure const& structure) {
  std::vector<bool> const set = set_nodes(structure);
  if (tied_nodes_all_set(structure, set)) return;

  DisjointSets parts = parts_of(structure);
  std::vector<bool> fed(set.size(), false);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) fed[static_cast<std::size_t>(parts.find(static_cast<int>(i)))] = true;
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!set[i] && fed[static_cast<std::size_t>(parts.find(static_cast<int>(i)))]) {
      SweepStructure::Place const place = structure.first_reach(static_cast<int>(i));
      throw std::runtime_error(fmt::format(messages::no_backward_forward_unset_node, place.element, place.port));
    }
  }
}
