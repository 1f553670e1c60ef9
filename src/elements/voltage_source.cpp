/*
 * Implements the voltage sources declared in voltage_source.hpp for both solver styles. For the
 * equation solvers, eval_currents spreads the current unknowns over the ports and
 * add_internal_equations adds one residual per imposed voltage. For the backward-forward sweep,
 * backward balances port currents against their nodes, forward writes potentials and returns the
 * largest change, and describe_sweep states which ports each of those steps reads and sets.
 */
#include "elements/voltage_source.hpp"

#include <stdexcept>

#include "common/messages.hpp"
#include "elements/sweep_step.hpp"

template <class T>
template <class S>
void AbstractVoltageSource<T>::eval_currents() {
  auto& ports = this->ports;
  // source_port_count refuses 0 ports before any port is made, so last is n-1 here.
  std::size_t const last = ports.size() - 1;
  S total(0.0, 0.0);
  for (std::size_t i = 0; i < last; ++i) {
    S const current = read_as<S>(currents[i]);
    ports[i].template current_of<S>() = current;
    // The last port returns the sum, so the element's currents add to zero: unknowns 2 and 3 give
    // it -5.
    total -= current;
  }
  ports[last].template current_of<S>() = total;
}

int source_port_count(int n) {
  if (n == 0) throw std::invalid_argument(messages::source_without_port);
  return non_negative_port_count(n);
}

VoltageSource::VoltageSource(int n, Complex const* values) : AbstractVoltageSource<VoltageSource>(n, values) {}

VoltageSource::~VoltageSource() = default;

void VoltageSource::add_internal_equations(ADVector& residuals, int& index) const {
  std::size_t const last = ports.size() - 1;
  ADComplex const neutral = ports[last].potential<ADComplex>();
  for (std::size_t i = 0; i < last; ++i) {
    // One residual per phase, (V_i - V_neutral) - U_i, which is zero when the imposed voltage
    // holds.
    add_dependent_variable(residuals, index, (ports[i].potential<ADComplex>() - neutral) - voltages[i].taped());
  }
}

void VoltageSource::backward() {
  std::size_t const last = ports.size() - 1;
  Complex total(0.0, 0.0);
  for (std::size_t i = 0; i < last; ++i) {
    // Each phase port takes what the rest of its node draws, and the neutral then closes the loop
    // with minus their total.
    ports[i].current = balancing_current(ports[i]);
    total += ports[i].current;
  }
  ports[last].current = -total;
}

double VoltageSource::forward() {
  std::size_t const last = ports.size() - 1;
  LargestChange changes;
  Connection const& neutral = *ports[last].connection;
  for (std::size_t i = 0; i < last; ++i) {
    Complex const voltage = voltages[i].value();
    // The neutral is read anew for each phase: a phase may share its node.
    changes.add(
        write_potential_change(*ports[i].connection, neutral.reference ? voltage : neutral.read_potential() + voltage));
  }
  // NaN if any written potential is NaN, 0 when no node moved.
  return changes.value();
}

void VoltageSource::describe_sweep(SweepDescription& steps) const {
  int const phases = static_cast<int>(ports.size()) - 1;
  steps.mark(0, phases, sweep_role::balanced | sweep_role::set);
  // With a single port there is no phase, so the neutral is not marked as read.
  if (phases > 0) steps.mark(phases, sweep_role::read);
}

DeltaVoltageSource::DeltaVoltageSource(int n, Complex const* values)
    : AbstractVoltageSource<DeltaVoltageSource>(n, values) {}

DeltaVoltageSource::~DeltaVoltageSource() = default;

void DeltaVoltageSource::add_internal_equations(ADVector& residuals, int& index) const {
  for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
    add_dependent_variable(
        residuals, index,
        (ports[i].potential<ADComplex>() - ports[i + 1].potential<ADComplex>()) - voltages[i].taped());
  }
}

void DeltaVoltageSource::backward() {
  Complex total(0.0, 0.0);
  // For n = 3, ports 1 and 2 are balanced and port 0 gets -(I1 + I2).
  for (std::size_t i = 1; i < ports.size(); ++i) {
    ports[i].current = balancing_current(ports[i]);
    total += ports[i].current;
  }
  ports[0].current = -total;
}

double DeltaVoltageSource::forward() {
  LargestChange changes;
  for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
    // Runs in order, so port i+1 uses the potential just written for port i: V0 = 10, U0 = 3, U1 =
    // 2 gives V1 = 7, then V2 = 5.
    changes.add(write_potential_change(*ports[i + 1].connection, ports[i].potential<Complex>() - voltages[i].value()));
  }
  return changes.value();
}

void DeltaVoltageSource::describe_sweep(SweepDescription& steps) const {
  int const pairs = static_cast<int>(ports.size()) - 1;
  steps.mark(0, pairs, sweep_role::read);
  // Interior ports are both read and set, which is why the forward loop must go from port 0
  // upward.
  steps.mark(1, pairs, sweep_role::balanced | sweep_role::set);
}

template void AbstractVoltageSource<VoltageSource>::eval_currents<Complex>();
template void AbstractVoltageSource<VoltageSource>::eval_currents<ADComplex>();
template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<Complex>();
template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<ADComplex>();
