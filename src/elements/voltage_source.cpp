#include "elements/voltage_source.hpp"

#include <cmath>
#include <limits>

#include "elements/load.hpp"

ComplexVariables make_zero_records(int count) {
  ComplexVariables records;
  records.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) records.emplace_back(Complex(0.0, 0.0));
  return records;
}

template <class T>
template <class S>
void AbstractVoltageSource<T>::eval_currents() {
  auto& ports = this->ports;
  std::size_t const last = ports.size() - 1;
  S total(0.0, 0.0);
  for (std::size_t i = 0; i < last; ++i) {
    S const current = record_as<S>(currents[i]);
    ports[i].template current_of<S>() = current;
    total -= current;
  }
  ports[last].template current_of<S>() = total;
}

template <class T>
Complex AbstractVoltageSource<T>::balancing_current(Port const& port) {
  Complex sum(0.0, 0.0);
  for (Port const* other : port.connection->ports) {
    if (other != &port) sum += other->current;
  }
  return -sum;
}

namespace {

// Writes a node's potential and tells how far its read value moved. A
// reference node still reads 0 and so does not count as moved.
class ChangeTracker {
 public:
  void write(Connection& node, Complex const& value) {
    Complex const before = node.read_potential();
    node.write_potential(value);
    double const change = std::abs(node.read_potential() - before);
    if (std::isnan(change)) {
      not_a_number_ = true;
    } else if (change > largest_) {
      largest_ = change;
    }
  }
  double largest() const { return not_a_number_ ? std::numeric_limits<double>::quiet_NaN() : largest_; }

 private:
  double largest_ = 0.0;
  bool not_a_number_ = false;
};

}  // namespace

VoltageSource::VoltageSource(int n, Complex const* values) : AbstractVoltageSource<VoltageSource>(n, values) {}

VoltageSource::~VoltageSource() = default;

void VoltageSource::add_internal_equations(ADVector& residuals, int& index) const {
  std::size_t const last = ports.size() - 1;
  ADComplex const neutral = ports[last].potential<ADComplex>();
  for (std::size_t i = 0; i < last; ++i) {
    add_dependent_variable(residuals, index, (ports[i].potential<ADComplex>() - neutral) - voltages[i].taped());
  }
}

void VoltageSource::backward() {
  std::size_t const last = ports.size() - 1;
  Complex total(0.0, 0.0);
  for (std::size_t i = 0; i < last; ++i) {
    ports[i].current = balancing_current(ports[i]);
    total += ports[i].current;
  }
  ports[last].current = -total;
}

double VoltageSource::forward() {
  std::size_t const last = ports.size() - 1;
  ChangeTracker tracker;
  Connection const& neutral = *ports[last].connection;
  for (std::size_t i = 0; i < last; ++i) {
    Complex const voltage = voltages[i].value();
    // The neutral is read anew for each phase: a phase may share its node.
    tracker.write(*ports[i].connection, neutral.reference ? voltage : neutral.read_potential() + voltage);
  }
  return tracker.largest();
}

void VoltageSource::describe_sweep(SweepDescription& steps) const {
  int const phases = static_cast<int>(ports.size()) - 1;
  steps.mark(0, phases, sweep_role::balanced | sweep_role::set);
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
  for (std::size_t i = 1; i < ports.size(); ++i) {
    ports[i].current = balancing_current(ports[i]);
    total += ports[i].current;
  }
  ports[0].current = -total;
}

double DeltaVoltageSource::forward() {
  ChangeTracker tracker;
  for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
    tracker.write(*ports[i + 1].connection, ports[i].potential<Complex>() - voltages[i].value());
  }
  return tracker.largest();
}

void DeltaVoltageSource::describe_sweep(SweepDescription& steps) const {
  int const pairs = static_cast<int>(ports.size()) - 1;
  steps.mark(0, pairs, sweep_role::read);
  steps.mark(1, pairs, sweep_role::balanced | sweep_role::set);
}

template void AbstractVoltageSource<VoltageSource>::eval_currents<Complex>();
template void AbstractVoltageSource<VoltageSource>::eval_currents<ADComplex>();
template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<Complex>();
template void AbstractVoltageSource<DeltaVoltageSource>::eval_currents<ADComplex>();
