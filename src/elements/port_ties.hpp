#pragma once
// What an element's equations do to the potentials of its ports, for the
// check that a network fixes every potential once and feeds every load (see
// network/parts.hpp).

#include <utility>
#include <vector>

// Filled in by an element (Element::describe_ties). Two ports are tied when
// the element's equations see their potentials only through differences of
// potentials that both belong to: moving all the potentials of tied ports by
// one amount leaves the element's currents and equations unchanged, so only a
// potential reference fixes their level; and current flows between them
// through the element. A tie through an admittance holds only while that
// admittance is not exactly zero: such an element says so, and counts in
// Element::ties_revision the updates that change which of its ties hold.
class PortTies {
 public:
  // What the element is to the rest of the network besides its ties.
  enum class Role {
    none,
    // Holds voltages between its ports: a voltage source.
    feeds,
    // Draws current from the network at any voltage: a load of power or
    // current, which only a source can supply. (A linear load whose current
    // vanishes with its voltage, an admittance, draws nothing from a
    // section at 0 V and has no such role.)
    draws,
    // Fixes the level of the potentials of its ports: a delta potential reference.
    fixes_level,
    // Holds the node of its port at zero potential: a potential reference.
    holds_at_zero,
  };

  void tie(int a, int b) { pairs_.emplace_back(a, b); }
  // Ports first to first + count - 1, all tied together.
  void tie_all(int first, int count) {
    for (int k = 1; k < count; ++k) tie(first, first + k);
  }
  // A tie through an admittance, made only when it is not exactly zero (a
  // NaN is not zero: it reaches the equations).
  template <class T>
  void tie_through(int a, int b, T const& admittance) {
    hangs_on_values_ = true;
    if (admittance != T(0.0)) tie(a, b);
  }
  void set_role(Role role) { role_ = role; }

  std::vector<std::pair<int, int>> const& pairs() const { return pairs_; }
  Role role() const { return role_; }
  // Whether some tie was decided on a value (see tie_through).
  bool hangs_on_values() const { return hangs_on_values_; }
  // Ready for the next element; the storage is kept.
  void clear() {
    pairs_.clear();
    role_ = Role::none;
    hangs_on_values_ = false;
  }

 private:
  std::vector<std::pair<int, int>> pairs_;
  Role role_ = Role::none;
  bool hangs_on_values_ = false;
};
