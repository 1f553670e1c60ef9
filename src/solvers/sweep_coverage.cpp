#include "solvers/sweep_coverage.hpp"

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/messages.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/switch.hpp"

void forget_node_writes(ElectricalNetwork const& network) {
  for (Element const* element : network.elements) {
    for (auto const& port : element->ports) port.connection->written = false;
  }
}

namespace {

// Buses, grounds and potential references draw no current and read no
// potential; an open switch carries nothing between its sides. None of them
// ties the potentials of its nodes together.
bool joins_its_nodes(Element const* element) {
  return dynamic_cast<Bus const*>(element) == nullptr && dynamic_cast<Ground const*>(element) == nullptr &&
         dynamic_cast<PotentialRef const*>(element) == nullptr && dynamic_cast<OpenSwitch const*>(element) == nullptr;
}

// The non-reference nodes of the network, in the order in which element ports
// reach them, and the parts that the elements join them into.
class Parts {
 public:
  explicit Parts(ElectricalNetwork const& network) {
    for (std::size_t e = 0; e < network.elements.size(); ++e) {
      Element const* element = network.elements[e];
      int first = -1;  // the element's first non-reference node
      for (std::size_t p = 0; p < element->ports.size(); ++p) {
        Connection const* node = element->ports[p].connection.get();
        if (node->reference) continue;
        int const index = add(node, e, p);
        if (!joins_its_nodes(element)) continue;
        if (first < 0) {
          first = index;
        } else {
          join(first, index);
        }
      }
    }
  }

  // Where an element reaches a node.
  struct Unset {
    std::size_t element;
    std::size_t port;
  };
  // The first node that no forward step set in a part where some were set.
  bool find_unset(Unset& out) {
    std::vector<bool> fed(nodes_.size(), false);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].node->written) fed[root(static_cast<int>(i))] = true;
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].node->written && fed[root(static_cast<int>(i))]) {
        out = {nodes_[i].element, nodes_[i].port};
        return true;
      }
    }
    return false;
  }

 private:
  struct Node {
    Connection const* node;
    std::size_t element;  // where an element's port first reaches it
    std::size_t port;
  };

  int add(Connection const* node, std::size_t element, std::size_t port) {
    auto const [it, added] = index_.emplace(node, static_cast<int>(nodes_.size()));
    if (added) {
      nodes_.push_back({node, element, port});
      parent_.push_back(it->second);
    }
    return it->second;
  }

  int root(int i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }

  void join(int a, int b) { parent_[root(a)] = root(b); }

  std::vector<Node> nodes_;
  std::vector<int> parent_;
  std::unordered_map<Connection const*, int> index_;
};

}  // namespace

void require_set_nodes(ElectricalNetwork const& network) {
  // Nearly always every node that an element ties to others is set: then an
  // unset node is tied to nothing, and the parts need not be formed.
  bool all_set = true;
  for (Element const* element : network.elements) {
    for (auto const& port : element->ports) {
      Connection const& node = *port.connection;
      if (!node.reference && !node.written && joins_its_nodes(element)) {
        all_set = false;
        break;
      }
    }
    if (!all_set) break;
  }
  if (all_set) return;

  Parts parts(network);
  Parts::Unset unset{};
  if (parts.find_unset(unset)) {
    throw std::runtime_error(fmt::format(messages::no_backward_forward_unset_node, unset.element, unset.port));
  }
}
