#pragma once
// The network as the sweep's checks see it: the distinct nodes that the
// elements' ports reach, numbered in the order in which ports first reach
// them, and what every element's sweep steps do at each of its ports.

#include <cstddef>
#include <vector>

#include "elements/sweep_description.hpp"
#include "network/network.hpp"

class SweepStructure {
 public:
  explicit SweepStructure(ElectricalNetwork const& network);

  // Where a port of an element (by its position in the network) meets a node.
  struct Place {
    std::size_t element;
    int port;
  };

  std::size_t element_count() const { return ties_nodes_.size(); }
  int port_count(std::size_t element) const {
    return static_cast<int>(first_port_[element + 1] - first_port_[element]);
  }
  bool ties_nodes(std::size_t element) const { return ties_nodes_[element] != 0; }
  bool has(std::size_t element, int port, unsigned char role) const {
    return (roles_[first_port_[element] + static_cast<std::size_t>(port)] & role) != 0;
  }
  // Number of the node at an element's port, or -1 for a reference node:
  // a reference holds its potential at zero and takes any current.
  int node(std::size_t element, int port) const {
    return nodes_[first_port_[element] + static_cast<std::size_t>(port)];
  }
  std::size_t node_count() const { return first_reach_.size(); }
  Place first_reach(int node) const { return first_reach_[static_cast<std::size_t>(node)]; }

 private:
  std::vector<char> ties_nodes_;
  std::vector<std::size_t> first_port_;  // element e's ports: first_port_[e] to first_port_[e + 1] - 1
  std::vector<unsigned char> roles_;     // per port, the bits of sweep_role
  std::vector<int> nodes_;               // per port
  std::vector<Place> first_reach_;       // per node
};
