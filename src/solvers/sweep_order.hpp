#pragma once
// Whether the order of the elements lets every sweep step find the values it
// reads already computed by the same pass. The backward pass runs the
// elements last to first, so a branch's backward step takes the currents at
// its side 2 from the elements listed after it; the forward pass runs them
// first to last, so a branch's forward step takes its side-1 potentials from
// the elements listed before it. In any other order a step reads what the
// previous sweep left, and the sweep can stop on a state that is not a
// solution: the change it measures is that of the potentials alone, and
// currents read out of date do not show in it. Orders that happen to
// converge, only more slowly (a feeder's lines listed in reverse), are
// refused as well: a sweep that reads out-of-date currents cannot tell a
// pause of its potentials from a solution.

#include "solvers/sweep_structure.hpp"

// Throws std::runtime_error ("2 ...") when two elements feed one node (a
// meshed network, which no order can sweep), when a step balances a node
// before an element listed earlier has set its current there, or when a step
// reads a potential before an element listed later sets it. Reference nodes
// are left out: their potential is zero whoever writes them, and they need
// no balance of currents.
void require_feeding_order(SweepStructure const& structure);
