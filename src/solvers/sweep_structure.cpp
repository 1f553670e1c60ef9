#include "solvers/sweep_structure.hpp"

#include <unordered_map>

SweepStructure::SweepStructure(ElectricalNetwork const& network) {
  std::size_t const elements = network.elements.size();
  steps_.reserve(elements);
  first_port_.reserve(elements + 1);
  first_port_.push_back(0);
  std::unordered_map<Connection const*, int> numbers;
  numbers.reserve(network.connections.size());
  for (std::size_t e = 0; e < elements; ++e) {
    Element const& element = *network.elements[e];
    steps_.push_back(element.sweep_steps());
    for (std::size_t p = 0; p < element.ports.size(); ++p) {
      Connection const* node = element.ports[p].connection.get();
      if (node->reference) {
        port_nodes_.push_back(-1);
        continue;
      }
      auto const [it, added] = numbers.emplace(node, static_cast<int>(first_reach_.size()));
      if (added) first_reach_.push_back({e, static_cast<int>(p)});
      port_nodes_.push_back(it->second);
    }
    first_port_.push_back(port_nodes_.size());
  }
}
