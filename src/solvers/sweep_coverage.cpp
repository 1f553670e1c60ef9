#include "solvers/sweep_coverage.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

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

// Whether some element ties each node to another node: its potential then
// reaches that element's currents.
std::vector<bool> tied_nodes(SweepStructure const& structure) {
  std::vector<bool> tied(structure.node_count(), false);
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    // One port is tied to nothing else; a port on a reference node is, to it.
    if (!structure.ties_nodes(e) || structure.port_count(e) < 2) continue;
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node >= 0) tied[static_cast<std::size_t>(node)] = true;
    }
  }
  return tied;
}

}  // namespace

void require_set_nodes(SweepStructure const& structure) {
  std::vector<bool> const set = set_nodes(structure);
  std::vector<bool> const tied = tied_nodes(structure);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (tied[i] && !set[i]) {
      SweepStructure::Place const place = structure.first_reach(static_cast<int>(i));
      throw std::runtime_error(fmt::format(messages::no_backward_forward_unset_node, place.element, place.port));
    }
  }
}
