#include "elements/potential_ref.hpp"

#include <cmath>
#include <stdexcept>

#include "common/messages.hpp"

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
  if (n < 1) throw std::invalid_argument(messages::delta_reference_without_port);
  return n;
}
}  // namespace

DeltaPotentialRef::DeltaPotentialRef(int n)
    : ElementImpl<DeltaPotentialRef>(checked_port_count(n)), current(Complex(0.0, 0.0)) {}

void DeltaPotentialRef::declare_independent_variables(std::vector<double>& values) const { current.declare(values); }

void DeltaPotentialRef::link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  current.link(taped, values, index);
}

void DeltaPotentialRef::unlink_variables(double const* begin, double const* end) { current.unlink_from(begin, end); }

template <class S>
void DeltaPotentialRef::eval_currents() {
  clear_currents<S>();
  if constexpr (std::is_same_v<S, ADComplex>) {
    ports[0].taped_current = current.taped();
  } else {
    ports[0].current = current.value();
  }
}

void DeltaPotentialRef::add_internal_equations(ADVector& residuals, int& index) const {
  ADComplex sum(0.0, 0.0);
  for (auto const& port : ports) sum += port.potential<ADComplex>();
  add_dependent_variable(residuals, index, sum);
}

void DeltaPotentialRef::backward() { clear_currents<Complex>(); }

double DeltaPotentialRef::forward() {
  Complex sum(0.0, 0.0);
  for (auto const& port : ports) sum += port.potential<Complex>();
  Complex const mean = sum / static_cast<double>(ports.size());
  for (auto& port : ports) port.connection->write_potential(port.potential<Complex>() - mean);
  return std::abs(sum.imag()) > std::abs(sum.real()) ? std::abs(sum.imag()) : std::abs(sum.real());
}

void DeltaPotentialRef::describe_sweep(SweepDescription& steps) const {
  steps.mark(0, static_cast<int>(ports.size()), sweep_role::read | sweep_role::shifted);
}

Complex DeltaPotentialRef::get_current() const { return ports[0].current; }

template void PotentialRef::eval_currents<Complex>();
template void PotentialRef::eval_currents<ADComplex>();
template void DeltaPotentialRef::eval_currents<Complex>();
template void DeltaPotentialRef::eval_currents<ADComplex>();
