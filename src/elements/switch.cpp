#include "elements/switch.hpp"

#include "elements/sweep_step.hpp"

Switch::Switch(int n) : ElementImpl<Switch, Branch>(n, n), currents(make_zero_records(n)) {}

Switch::~Switch() = default;

void Switch::add_internal_equations(ADVector& residuals, int& index) const {
  for (std::size_t k = 0; k < side1.size(); ++k) {
    add_dependent_variable(residuals, index, side1[k]->potential<ADComplex>() - side2[k]->potential<ADComplex>());
  }
}

template <class S>
void Switch::eval_currents() {
  for (std::size_t k = 0; k < side1.size(); ++k) {
    S const current = read_as<S>(currents[k]);
    side1[k]->current_of<S>() = current;
    side2[k]->current_of<S>() = -current;
  }
}

void Switch::backward() {
  for (Port* port : side2) port->current = balancing_current(*port);
  for (std::size_t k = 0; k < side1.size(); ++k) side1[k]->current = -side2[k]->current;
}

double Switch::forward() {
  // A pass whose downstream currents came from potentials that this copy then
  // moves has not converged: the move counts as a change. A reference node
  // still reads 0 and so does not move.
  LargestChange changes;
  for (std::size_t k = 0; k < side1.size(); ++k) {
    changes.add(write_potential_change(*side2[k]->connection, side1[k]->potential<Complex>()));
  }
  return changes.value();
}

OpenSwitch::OpenSwitch(int n) : ElementImpl<OpenSwitch, Branch>(n, n) {}

OpenSwitch::~OpenSwitch() = default;

template <class S>
void OpenSwitch::eval_currents() {
  clear_currents<S>();
}

void OpenSwitch::backward() { clear_currents<Complex>(); }

template void Switch::eval_currents<Complex>();
template void Switch::eval_currents<ADComplex>();
template void OpenSwitch::eval_currents<Complex>();
template void OpenSwitch::eval_currents<ADComplex>();
