#pragma once
// What an element's steps of the backward-forward sweep read and write, by
// port index. The sweep checks with it, once, that forward steps set every
// node that needs it and that every step finds the values it reads already
// computed by the same pass.

#include <cstddef>
#include <vector>

struct SweepSteps {
  // False for an element that keeps every port current at zero and sets no
  // potential but a reference's (a bus, a ground, a potential reference, an
  // open switch): it ties nothing together, and its currents, always zero,
  // need not be computed before another step reads them.
  bool ties_nodes = true;
  // Backward step: the ports whose current it sets to minus the currents of
  // the other ports at their node.
  std::vector<int> balanced;
  // Forward step: the ports whose node potentials it reads; those whose node
  // potentials it computes; those whose node potentials it only shifts
  // together, reporting the shift in the change it returns.
  std::vector<int> read;
  std::vector<int> set;
  std::vector<int> shifted;
};

// The steps of an element that ties nothing together.
inline SweepSteps steps_tying_nothing() {
  SweepSteps steps;
  steps.ties_nodes = false;
  return steps;
}

// The ports first to first + count - 1.
inline std::vector<int> port_range(int first, int count) {
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int k = 0; k < count; ++k) out.push_back(first + k);
  return out;
}
