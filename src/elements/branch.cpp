/*
 * Builds a two-sided element over the ports that Element creates. side1 points at the first n1
 * ports and side2 at the next n2; any n3 further ports are on neither side. The helpers work on
 * these index ranges: side 1 is 0..n1-1 and side 2 is n1..n1+n2-1. They read potentials and
 * currents side by side, merge side nodes into another element's nodes, and mark sweep roles and
 * ties.
 */
#include "elements/branch.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/messages.hpp"

Branch::Branch(int n1, int n2) : Branch(n1, n2, 0) {}

namespace {

// n1 + n2 + n3, refused with std::invalid_argument when a count is negative
// or the total does not fit an int, before it is formed.
int total_ports(int n1, int n2, int n3) {
  for (int n : {n1, n2, n3}) non_negative_port_count(n);
  // The sum is formed in long long so it cannot wrap: n1 = n2 = 2^30 with n3 = 0 gives 2^31, which
  // is above the int maximum and is refused.
  long long const total = static_cast<long long>(n1) + n2 + n3;
  if (total > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(fmt::format(messages::too_many_branch_ports, n1, n2, n3));
  }
  return static_cast<int>(total);
}

}  // namespace

Branch::Branch(int n1, int n2, int n3) : Element(total_ports(n1, n2, n3)) {
  side1.reserve(static_cast<std::size_t>(n1));
  side2.reserve(static_cast<std::size_t>(n2));
  // With n1 = 3 and n2 = 3, side1 points at ports 0..2 and side2 at ports 3..5. Ports from n1 + n2
  // on stay off both lists.
  for (int k = 0; k < n1; ++k) side1.push_back(&ports[static_cast<std::size_t>(k)]);
  for (int k = 0; k < n2; ++k) side2.push_back(&ports[static_cast<std::size_t>(n1 + k)]);
}

void Branch::connect_side(Element const& other, std::vector<std::pair<int, int>> const& pairs, bool beginning) const {
  auto const& side = beginning ? side1 : side2;
  // In each pair, i indexes this side's ports and j indexes the other element's ports.
  for (auto const& [i, j] : pairs) other.ports[j].connection->merge(side[i]->connection);
}

// The counts come from the caller and should not exceed the side sizes. Each potential is read
// from the node the port is connected to.
void Branch::get_side_potentials(int n1, int n2, Complex* out1, Complex* out2) const {
  for (int k = 0; k < n1; ++k) out1[k] = side1[k]->connection->read_potential();
  for (int k = 0; k < n2; ++k) out2[k] = side2[k]->connection->read_potential();
}

void Branch::describe_side2_downstream(SweepDescription& steps) const {
  int const n1 = static_cast<int>(side1.size());
  steps.mark(0, n1, sweep_role::read);
  steps.mark(n1, static_cast<int>(side2.size()), sweep_role::balanced | sweep_role::set);
}

void Branch::tie_each_conductor(PortTies& ties) const {
  int const n1 = static_cast<int>(side1.size());
  int const conductors = std::min(n1, static_cast<int>(side2.size()));
  // With unequal sides, only the first min(n1, n2) conductors are tied. For n1 = 4 and n2 = 3 the
  // ties are (0,4), (1,5) and (2,6), and side-1 port 3 stays untied.
  for (int k = 0; k < conductors; ++k) ties.tie(k, n1 + k);
}

void Branch::tie_each_side(PortTies& ties) const {
  int const n1 = static_cast<int>(side1.size());
  ties.tie_all(0, n1);
  ties.tie_all(n1, static_cast<int>(side2.size()));
}

void Branch::get_side_currents(int n1, int n2, Complex* out1, Complex* out2) const {
  // Currents are read from the ports themselves, not from their shared nodes.
  for (int k = 0; k < n1; ++k) out1[k] = side1[k]->current;
  for (int k = 0; k < n2; ++k) out2[k] = side2[k]->current;
}
