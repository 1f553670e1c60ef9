/*
 * Flattens the network into per-port tables for the sweep's checks. Prefix sums of port counts
 * locate each element's ports, and each element writes its ports' role bits through
 * describe_sweep. Each non-reference node is numbered when a port first reaches it. The numbering
 * borrows the nodes' sweep_number field, which a scoped guard sets back to -1.
 */
#include "solvers/sweep_structure.hpp"

namespace {

// Puts back the nodes' scratch numbers, which are -1 outside a check, even
// when numbering stops half-way.
class NumbersReset {
 public:
  NumbersReset(ElectricalNetwork const& network, std::vector<SweepStructure::Place> const& numbered)
      : network_(network), numbered_(numbered) {}
  NumbersReset(NumbersReset const&) = delete;
  NumbersReset& operator=(NumbersReset const&) = delete;
  ~NumbersReset() {
    for (auto const& place : numbered_) {
      network_.elements[place.element]->ports[static_cast<std::size_t>(place.port)].connection->sweep_number = -1;
    }
  }

 private:
  ElectricalNetwork const& network_;
  std::vector<SweepStructure::Place> const& numbered_;
};

}  // namespace

SweepStructure::SweepStructure(ElectricalNetwork const& network) {
  std::size_t const elements = network.elements.size();
  first_port_.reserve(elements + 1);
  first_port_.push_back(0);
  // Prefix sums: port counts 3 and 2 give {0, 3, 5}, so element 1's ports are slots 3 and 4.
  for (Element const* element : network.elements) first_port_.push_back(first_port_.back() + element->ports.size());
  ties_nodes_.resize(elements);
  roles_.resize(first_port_.back(), 0);
  nodes_.resize(first_port_.back());
  // The guard holds a reference to first_reach_ as it grows, so it resets every node numbered so
  // far even if describe_sweep throws.
  NumbersReset const reset(network, first_reach_);
  for (std::size_t e = 0; e < elements; ++e) {
    Element const& element = *network.elements[e];
    SweepDescription steps(roles_.data() + first_port_[e]);
    element.describe_sweep(steps);
    ties_nodes_[e] = steps.ties_nodes() ? 1 : 0;
    for (std::size_t p = 0; p < element.ports.size(); ++p) {
      Connection& node = *element.ports[p].connection;
      int& number = nodes_[first_port_[e] + p];
      if (node.reference) {
        number = -1;
        continue;
      }
      // A node numbered by an earlier port keeps that number, so a shared node is counted once;
      // reference nodes never get one and need no reset.
      if (node.sweep_number < 0) {
        node.sweep_number = static_cast<int>(first_reach_.size());
        first_reach_.push_back({e, static_cast<int>(p)});
      }
      number = node.sweep_number;
    }
  }
}
