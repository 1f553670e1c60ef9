#pragma once
// What an element's steps of the backward-forward sweep read and write, port
// by port. The sweep checks with it, once, that forward steps set every node
// that needs it and that every step finds the values it reads already
// computed by the same pass.

// The roles of a port in its element's sweep steps, as bits.
namespace sweep_role {
// Backward: the port's current is set to minus the currents of the other ports at its node.
inline constexpr unsigned char balanced = 1;
// Forward: the potential of the port's node is read.
inline constexpr unsigned char read = 2;
// Forward: the potential of the port's node is computed.
inline constexpr unsigned char set = 4;
// Forward: the potential of the port's node is shifted, with others, by an
// amount that the step reports in the change it returns.
inline constexpr unsigned char shifted = 8;
}  // namespace sweep_role

// Filled in by an element (Element::describe_sweep) over room for one role
// per port, all 0 beforehand; no allocation, as a network has many elements.
class SweepDescription {
 public:
  explicit SweepDescription(unsigned char* roles) : roles_(roles) {}

  // An element that keeps every port current at zero and sets no potential
  // but a reference's (a bus, a ground, a potential reference, an open
  // switch) ties nothing together, and its currents, always zero, need not
  // be computed before another step reads them.
  void tie_nothing() { ties_nodes_ = false; }
  void mark(int port, unsigned char role) { roles_[port] |= role; }
  // Ports first to first + count - 1.
  void mark(int first, int count, unsigned char role) {
    for (int k = 0; k < count; ++k) mark(first + k, role);
  }

  bool ties_nodes() const { return ties_nodes_; }
  bool has(int port, unsigned char role) const { return (roles_[port] & role) != 0; }

 private:
  unsigned char* roles_;
  bool ties_nodes_ = true;
};
