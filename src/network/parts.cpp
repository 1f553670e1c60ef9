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

std::size_t at(int x) { return static_cast<std::size_t>(x); }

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

  // Elements come in increasing order: a part keeps the first that ties it,
  // and the first that ties it to a reference node.
  void tie(int x, int y, std::size_t element) {
    if (x < 0) std::swap(x, y);
    if (x < 0) return;  // two reference nodes
    int const e = static_cast<int>(element);
    tied[at(x)] = 1;
    int& first = first_element[at(parts.find(x))];
    first = std::min(first, e);
    if (y < 0) {
      int& earthed = earthed_by[at(parts.find(x))];
      earthed = std::min(earthed, e);
      return;
    }
    tied[at(y)] = 1;
    auto const [root, absorbed] = parts.join(x, y);
    if (root != absorbed) {
      earthed_by[at(root)] = std::min(earthed_by[at(root)], earthed_by[at(absorbed)]);
      first_element[at(root)] = std::min(first_element[at(root)], first_element[at(absorbed)]);
    }
  }

  void join_islands(int x, int y) {
    auto const [root, absorbed] = islands.join(x, y);
    if (root != absorbed) fed[at(root)] = static_cast<char>(fed[at(root)] | fed[at(absorbed)]);
  }

  // An element of a tied node's part: the first that ties it.
  int name_of_part(int x) { return first_element[at(parts.find(x))]; }

  // Per node, then per root of its set: parts, the first element that ties
  // them to a reference node and the first that ties them at all; islands and
  // whether a source feeds them.
  DisjointSets parts;
  DisjointSets islands;
  std::vector<char> tied;  // by some element to another node
  std::vector<int> earthed_by;
  std::vector<int> first_element;
  std::vector<char> fed;

 private:
  void add_node() {
    parts.add();
    islands.add();
    tied.push_back(0);
    earthed_by.push_back(no_element);
    first_element.push_back(no_element);
    fed.push_back(0);
  }

  std::unordered_map<Connection const*, int> numbers_;
};

// The first element but `skip` with a port on `node`: what holds a reference
// node at 0 V when its potential reference is not in the network's list.
int first_other_element_on(ElectricalNetwork const& network, Connection const* node, std::size_t skip) {
  for (std::size_t e = 0; e < network.elements.size(); ++e) {
    if (e == skip) continue;
    for (auto const& port : network.elements[e]->ports) {
      if (port.connection.get() == node) return static_cast<int>(e);
    }
  }
  return static_cast<int>(skip);
}

// A delta potential reference and its nodes (-1 for a reference node).
struct DeltaReference {
  std::size_t element;
  std::vector<int> nodes;
};

// The first delta reference that fixes a part already fixed, or spans parts
// that nothing ties together; `holders` gives, for a reference node, the
// first potential reference that holds it.
std::optional<std::string> find_misplaced_delta_reference(
    NodeSets& sets, std::vector<DeltaReference> const& references,
    std::unordered_map<Connection const*, int> const& holders, ElectricalNetwork const& network,
    std::vector<int>& level_fixed_by) {
  std::vector<int> parts;  // of the reference at hand, in port order, once each
  for (auto const& [element, nodes] : references) {
    parts.clear();
    for (std::size_t p = 0; p < nodes.size(); ++p) {
      int const node = nodes[p];
      if (node < 0) {
        // A port on a node that a potential reference holds at 0 V.
        Connection const* held = network.elements[element]->ports[p].connection.get();
        auto const holder = holders.find(held);
        int const other = holder != holders.end() ? holder->second : first_other_element_on(network, held, element);
        return fmt::format(messages::delta_reference_on_fixed_part, element, other);
      }
      if (sets.tied[at(node)] == 0) continue;  // left to the factorisation
      int const root = sets.parts.find(node);
      if (std::find(parts.begin(), parts.end(), root) == parts.end()) parts.push_back(root);
    }
    for (int root : parts) {
      if (sets.earthed_by[at(root)] != no_element) {
        return fmt::format(messages::delta_reference_on_fixed_part, element, sets.earthed_by[at(root)]);
      }
    }
    if (parts.size() > 1) {
      // Named by its second part in port order: it fixes one level of two.
      return fmt::format(messages::delta_reference_across_parts, element, sets.name_of_part(parts[1]));
    }
    if (parts.empty()) continue;
    int& fixed_by = level_fixed_by[at(parts[0])];
    if (fixed_by != no_element) return fmt::format(messages::delta_reference_on_fixed_part, element, fixed_by);
    fixed_by = static_cast<int>(element);
  }
  return std::nullopt;
}

}  // namespace

PartsVerdict check_parts(ElectricalNetwork const& network) {
  PartsVerdict verdict;
  NodeSets sets(network.connections.size());
  std::vector<std::pair<std::size_t, int>> loads;  // (element, a node of it)
  std::vector<DeltaReference> delta_references;
  std::unordered_map<Connection const*, int> holders;  // reference node: its first potential reference
  std::vector<int> nodes;                              // of the element at hand, per port
  PortTies ties;
  for (std::size_t e = 0; e < network.elements.size(); ++e) {
    Element const& element = *network.elements[e];
    nodes.clear();
    for (auto const& port : element.ports) nodes.push_back(sets.number(*port.connection));
    ties.clear();
    element.describe_ties(ties);
    if (ties.hangs_on_values()) verdict.watched.emplace_back(&element, element.ties_revision());
    // The element joins into one island every node it ties.
    int anchor = -1;
    for (auto const& [a, b] : ties.pairs()) {
      int const x = nodes[at(a)];
      int const y = nodes[at(b)];
      sets.tie(x, y, e);
      for (int node : {x, y}) {
        if (node < 0) continue;
        if (anchor < 0) anchor = node;
        sets.join_islands(anchor, node);
      }
    }
    switch (ties.role()) {
      case PortTies::Role::feeds:
        if (anchor >= 0) sets.fed[at(sets.islands.find(anchor))] = 1;
        break;
      case PortTies::Role::draws:
        if (anchor >= 0) loads.emplace_back(e, anchor);
        break;
      case PortTies::Role::fixes_level:
        delta_references.push_back({e, nodes});
        break;
      case PortTies::Role::holds_at_zero:
        for (auto const& port : element.ports) holders.try_emplace(port.connection.get(), static_cast<int>(e));
        break;
      case PortTies::Role::none:
        break;
    }
  }

  for (auto const& [element, node] : loads) {
    if (sets.fed[at(sets.islands.find(node))] == 0) {
      verdict.refusal = fmt::format(messages::load_without_source, element);
      return verdict;
    }
  }
  std::vector<int> level_fixed_by(sets.tied.size(), no_element);  // per part: its delta reference
  verdict.refusal = find_misplaced_delta_reference(sets, delta_references, holders, network, level_fixed_by);
  if (verdict.refusal) return verdict;
  int unfixed = no_element;
  for (std::size_t x = 0; x < sets.tied.size(); ++x) {
    if (sets.tied[x] == 0) continue;
    int const node = static_cast<int>(x);
    auto const root = at(sets.parts.find(node));
    if (sets.earthed_by[root] == no_element && level_fixed_by[root] == no_element) {
      unfixed = std::min(unfixed, sets.name_of_part(node));
    }
  }
  if (unfixed != no_element) verdict.refusal = fmt::format(messages::part_without_reference, unfixed);
  return verdict;
}
