#pragma once
// Elements whose ports form two sides: lines, switches and transformers.

#include "elements/element.hpp"

class Branch : public Element {
 public:
  Branch(int n1, int n2);
  // n3 further ports belong to neither side (the ground port of a shunt line).
  Branch(int n1, int n2, int n3);

  // Merges the nodes of the side's ports into the nodes of the other element's
  // ports: the other element's nodes survive.
  void connect_side(Element const& other, std::vector<std::pair<int, int>> const& pairs, bool beginning) const;

  void get_side_potentials(int n1, int n2, Complex* out1, Complex* out2) const;
  void get_side_currents(int n1, int n2, Complex* out1, Complex* out2) const;

  // Potentials of side 1 (side == 1) or of side 2 (any other value).
  template <class S>
  Eigen::Matrix<S, Eigen::Dynamic, 1> side_potentials(int side) const {
    auto const& list = side == 1 ? side1 : side2;
    Eigen::Matrix<S, Eigen::Dynamic, 1> out(static_cast<Eigen::Index>(list.size()));
    for (std::size_t k = 0; k < list.size(); ++k) out[static_cast<Eigen::Index>(k)] = list[k]->potential<S>();
    return out;
  }

  std::vector<Port*> side1;
  std::vector<Port*> side2;

 protected:
  // The sweep steps of a branch fed at side 1: backward balances the side-2
  // nodes, forward reads the side-1 potentials and sets the side-2 ones.
  void describe_side2_downstream(SweepDescription& steps) const;
  // Side-1 port k tied to side-2 port k only: the equations of a series
  // element see each conductor through the difference between its ends.
  void tie_each_conductor(PortTies& ties) const;
  // The ports of each side tied together, the two sides apart: each winding
  // of a transformer sees its own voltages only.
  void tie_each_side(PortTies& ties) const;
};
