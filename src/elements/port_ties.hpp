#pragma once
// What an element's equations do to the potentials of its ports, for the
// check that a network fixes every potential and feeds every load (see
// network/parts.hpp).

#include <utility>
#include <vector>

// Filled in by an element (Element::describe_ties). Two ports are tied when
// the element's equations see their potentials only through differences of
// potentials that both belong to: moving all the potentials of tied ports by
// one amount leaves the element's currents and equations unchanged, so only a
// potential reference fixes their level; and current flows between them
// through the element.
class PortTies {
 public:
  // What the element is to the rest of the network besides its ties.
  enum class Role {
    none,
    // Holds voltages between its ports: a voltage source.
    feeds,
    // Draws current from the network: a load, which only a source can supply.
    draws,
    // Fixes the level of the potentials of its ports: a delta potential reference.
    fixes_level,
  };

  void tie(int a, int b) { pairs_.emplace_back(a, b); }
  // Ports first to first + count - 1, all tied together.
  void tie_all(int first, int count) {
    for (int k = 1; k < count; ++k) tie(first, first + k);
  }
  void set_role(Role role) { role_ = role; }

  std::vector<std::pair<int, int>> const& pairs() const { return pairs_; }
  Role role() const { return role_; }
  // Ready for the next element; the storage is kept.
  void clear() {
    pairs_.clear();
    role_ = Role::none;
  }

 private:
  std::vector<std::pair<int, int>> pairs_;
  Role role_ = Role::none;
};
