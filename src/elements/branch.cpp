#include "elements/branch.hpp"

Branch::Branch(int n1, int n2) : Branch(n1, n2, 0) {}

Branch::Branch(int n1, int n2, int n3) : Element(n1 + n2 + n3) {
  side1.reserve(static_cast<std::size_t>(n1));
  side2.reserve(static_cast<std::size_t>(n2));
  for (int k = 0; k < n1; ++k) side1.push_back(&ports[static_cast<std::size_t>(k)]);
  for (int k = 0; k < n2; ++k) side2.push_back(&ports[static_cast<std::size_t>(n1 + k)]);
}

void Branch::connect_side(Element const& other, std::vector<std::pair<int, int>> const& pairs, bool beginning) const {
  auto const& side = beginning ? side1 : side2;
  for (auto const& [i, j] : pairs) other.ports[j].connection->merge(side[i]->connection);
}

void Branch::get_side_potentials(int n1, int n2, Complex* out1, Complex* out2) const {
  for (int k = 0; k < n1; ++k) out1[k] = side1[k]->connection->read_potential();
  for (int k = 0; k < n2; ++k) out2[k] = side2[k]->connection->read_potential();
}

void Branch::get_side_currents(int n1, int n2, Complex* out1, Complex* out2) const {
  for (int k = 0; k < n1; ++k) out1[k] = side1[k]->current;
  for (int k = 0; k < n2; ++k) out2[k] = side2[k]->current;
}
