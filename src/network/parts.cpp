#include "network/parts.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/disjoint_sets.hpp"
#include "common/messages.hpp"
#include "elements/port_ties.hpp"

namespace {

constexpr int no_element = std::numeric_limits<int>::max();

// The nodes that the elements' ports reach, numbered from 0 in the order they
// are first reached (reference nodes are not numbered), with their parts and
// islands. A map gives the numbers rather than a field written into the
// nodes: the check writes nothing that another solver over the same network
// reads.
class NodeSets {
 public:
  explicit NodeSets(std::size_t nodes) { numbers_.reserve(nodes); }

  // -1 for a reference node.
  int number(Connection const& node) {
    if (node.reference) return -1;
    auto const [it, added] = numbers_.try_emplace(&node, static_cast<int>(tied.size()));
    if (added) add_node();
    return it->second;
  }

  void tie(int x, int y, std::size_t element) {
    if (x < 0) std::swap(x, y);
    if (x < 0) return;  // two reference nodes
    tied[static_cast<std::size_t>(x)] = 1;
    name_part(x, element);
    if (y < 0) {
      fixed[static_cast<std::size_t>(parts.find(x))] = 1;
    } else {
      tied[static_cast<std::size_t>(y)] = 1;
      auto const [root, absorbed] = parts.join(x, y);
      if (root != absorbed) {
        auto const r = static_cast<std::size_t>(root);
        auto const a = static_cast<std::size_t>(absorbed);
        fixed[r] = static_cast<char>(fixed[r] | fixed[a]);
        first_element[r] = std::min(first_element[r], first_element[a]);
      }
    }
  }

  void join_islands(int x, int y) {
    auto const [root, absorbed] = islands.join(x, y);
    if (root != absorbed) {
      fed[static_cast<std::size_t>(root)] =
          static_cast<char>(fed[static_cast<std::size_t>(root)] | fed[static_cast<std::size_t>(absorbed)]);
    }
  }

  // Per node, then per root of its set: parts and what fixes them, islands
  // and whether a source feeds them.
  DisjointSets parts;
  DisjointSets islands;
  std::vector<char> tied;
  std::vector<char> fixed;
  std::vector<int> first_element;
  std::vector<char> fed;

 private:
  void add_node() {
    parts.add();
    islands.add();
    tied.push_back(0);
    fixed.push_back(0);
    first_element.push_back(no_element);
    fed.push_back(0);
  }
  // Elements come in increasing order: the part keeps its first.
  void name_part(int x, std::size_t element) {
    int& first = first_element[static_cast<std::size_t>(parts.find(x))];
    first = std::min(first, static_cast<int>(element));
  }

  std::unordered_map<Connection const*, int> numbers_;
};

}  // namespace

std::optional<std::string> find_unfixed_or_unfed_part(ElectricalNetwork const& network) {
  NodeSets sets(network.connections.size());
  std::vector<std::pair<std::size_t, int>> loads;  // (element, a node of it)
  std::vector<int> level_fixed;                    // nodes of delta potential references
  std::vector<int> nodes;                          // of the element at hand, per port
  PortTies ties;
  for (std::size_t e = 0; e < network.elements.size(); ++e) {
    Element const& element = *network.elements[e];
    nodes.clear();
    for (auto const& port : element.ports) nodes.push_back(sets.number(*port.connection));
    ties.clear();
    element.describe_ties(ties);
    // The element joins into one island every node it ties.
    int anchor = -1;
    for (auto const& [a, b] : ties.pairs()) {
      int const x = nodes[static_cast<std::size_t>(a)];
      int const y = nodes[static_cast<std::size_t>(b)];
      sets.tie(x, y, e);
      for (int node : {x, y}) {
        if (node < 0) continue;
        if (anchor < 0) anchor = node;
        sets.join_islands(anchor, node);
      }
    }
    switch (ties.role()) {
      case PortTies::Role::feeds:
        if (anchor >= 0) sets.fed[static_cast<std::size_t>(sets.islands.find(anchor))] = 1;
        break;
      case PortTies::Role::draws:
        if (anchor >= 0) loads.emplace_back(e, anchor);
        break;
      case PortTies::Role::fixes_level:
        for (int node : nodes) {
          if (node >= 0) level_fixed.push_back(node);
        }
        break;
      case PortTies::Role::none:
        break;
    }
  }
  for (int node : level_fixed) {
    sets.tied[static_cast<std::size_t>(node)] = 1;
    sets.fixed[static_cast<std::size_t>(sets.parts.find(node))] = 1;
  }

  if (std::find(sets.tied.begin(), sets.tied.end(), 0) != sets.tied.end()) return std::nullopt;
  for (auto const& [element, node] : loads) {
    if (sets.fed[static_cast<std::size_t>(sets.islands.find(node))] == 0) {
      return fmt::format(messages::load_without_source, element);
    }
  }
  int unfixed = no_element;
  for (std::size_t x = 0; x < sets.tied.size(); ++x) {
    auto const root = static_cast<std::size_t>(sets.parts.find(static_cast<int>(x)));
    if (sets.fixed[root] == 0) unfixed = std::min(unfixed, sets.first_element[root]);
  }
  if (unfixed != no_element) return fmt::format(messages::part_without_reference, unfixed);
  return std::nullopt;
}
