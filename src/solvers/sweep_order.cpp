#include "solvers/sweep_order.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/messages.hpp"

namespace {

constexpr long kNone = -1;

// What the steps do at each node, gathered over the elements in list order.
struct NodeRoles {
  explicit NodeRoles(std::size_t nodes)
      : first_tying(nodes, kNone), feeder(nodes, kNone), last_setter(nodes, kNone), setter_before_last(nodes, kNone) {}

  std::vector<long> first_tying;  // the first-listed element at the node that ties its nodes
  std::vector<long> feeder;       // the element that balances the node
  std::vector<long> last_setter;  // the last-listed element whose forward step sets the node
  std::vector<long> setter_before_last;
};

// Throws when a second element balances a node: the backward steps of two
// feeders of one node each take the other's current from the previous sweep,
// whatever the order.
NodeRoles roles_of(SweepStructure const& structure) {
  NodeRoles roles(structure.node_count());
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    long const position = static_cast<long>(e);
    bool const ties = structure.ties_nodes(e);
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node < 0) continue;
      auto const n = static_cast<std::size_t>(node);
      if (ties && roles.first_tying[n] == kNone) roles.first_tying[n] = position;
      if (structure.has(e, p, sweep_role::balanced)) {
        if (roles.feeder[n] == kNone) {
          roles.feeder[n] = position;
        } else if (roles.feeder[n] != position) {
          throw std::runtime_error(fmt::format(messages::no_backward_forward_mesh, roles.feeder[n], e, p));
        }
      }
      if (structure.has(e, p, sweep_role::set) && roles.last_setter[n] != position) {
        roles.setter_before_last[n] = roles.last_setter[n];
        roles.last_setter[n] = position;
      }
    }
  }
  return roles;
}

}  // namespace

void require_feeding_order(SweepStructure const& structure) {
  NodeRoles const roles = roles_of(structure);
  for (std::size_t e = 0; e < structure.element_count(); ++e) {
    long const position = static_cast<long>(e);
    // Every element that ties the node draws or passes a current there,
    // which the backward pass sets after this step when it is listed earlier.
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node < 0 || !structure.has(e, p, sweep_role::balanced)) continue;
      long const first = roles.first_tying[static_cast<std::size_t>(node)];
      if (first != kNone && first < position) {
        throw std::runtime_error(fmt::format(messages::no_backward_forward_order_current, e, p, first));
      }
    }
    // A shift moves a node by no more than the change it reports, so only
    // the elements that set a node must come before those that read it.
    for (int p = 0; p < structure.port_count(e); ++p) {
      int const node = structure.node(e, p);
      if (node < 0 || !structure.has(e, p, sweep_role::read)) continue;
      auto const n = static_cast<std::size_t>(node);
      long const other = roles.last_setter[n] == position ? roles.setter_before_last[n] : roles.last_setter[n];
      if (other > position) {
        throw std::runtime_error(fmt::format(messages::no_backward_forward_order_potential, e, p, other));
      }
    }
  }
}
