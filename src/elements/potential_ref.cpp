/*
 * Two elements that fix potential levels. PotentialRef marks its node as a reference, keeps its
 * own current at zero and, in the forward sweep, writes zero to that node; its current is read
 * back as the node's current sum. DeltaPotentialRef adds one unknown current, injected at port 0,
 * and one residual that makes its port potentials sum to zero; its forward step subtracts their
 * mean from every node.
 */
#include "elements/potential_ref.hpp"

#include <stdexcept>

#include "common/messages.hpp"
#include "elements/sweep_step.hpp"

// The reference flag on the node is what ShuntLine::backward checks before it takes a ground port
// at zero potential.
PotentialRef::PotentialRef() : ElementImpl<PotentialRef>(1) { ports[0].connection->reference = true; }

template <class S>
void PotentialRef::eval_currents() {
  clear_currents<S>();
}

void PotentialRef::backward() { clear_currents<Complex>(); }

double PotentialRef::forward() {
  ports[0].connection->write_potential(Complex(0.0, 0.0));
  return 0.0;
}

void PotentialRef::describe_sweep(SweepDescription& steps) const {
  steps.tie_nothing();
  steps.mark(0, sweep_role::set);
}

Complex PotentialRef::get_current() const { return ports[0].connection->sum_currents(); }

namespace {
int checked_port_count(int n) {
  // Rejected before the base is built: forward divides by the port count and eval_currents writes
  // port 0.
  if (n < 1) throw std::invalid_argument(messages::delta_reference_without_port);
  return n;
}
}  // namespace

DeltaPotentialRef::DeltaPotentialRef(int n)
    : ElementImpl<DeltaPotentialRef>(checked_port_count(n)), current(Complex(0.0, 0.0)) {}

template <class S>
void DeltaPotentialRef::eval_currents() {
  clear_currents<S>();
  ports[0].current_of<S>() = read_as<S>(current);
}

void DeltaPotentialRef::add_internal_equations(ADVector& residuals, int& index) const {
  ADComplex sum(0.0, 0.0);
  for (auto const& port : ports) sum += port.potential<ADComplex>();
  // The residual that pairs with the unknown current, so the system stays square.
  add_dependent_variable(residuals, index, sum);
}

void DeltaPotentialRef::backward() { clear_currents<Complex>(); }

double DeltaPotentialRef::forward() {
  Complex sum(0.0, 0.0);
  for (auto const& port : ports) sum += port.potential<Complex>();
  Complex const mean = sum / static_cast<double>(ports.size());
  // Example: potentials 3 and 1 give a mean of 2 and are written as 1 and -1, which sum to zero.
  for (auto& port : ports) port.connection->write_potential(port.potential<Complex>() - mean);
  // The sum is the port count times the shift, so this reaches zero once the potentials already
  // sum to zero.
  return larger_part(sum);
}

void DeltaPotentialRef::describe_sweep(SweepDescription& steps) const {
  steps.mark(0, static_cast<int>(ports.size()), sweep_role::read | sweep_role::shifted);
}

Complex DeltaPotentialRef::get_current() const { return ports[0].current; }

template void PotentialRef::eval_currents<Complex>();
template void PotentialRef::eval_currents<ADComplex>();
template void DeltaPotentialRef::eval_currents<Complex>();
template void DeltaPotentialRef::eval_currents<ADComplex>();
