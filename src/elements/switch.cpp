#include "elements/switch.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

Switch::Switch(int n) : Branch(n, n) {
  currents.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) currents.emplace_back(Complex(0.0, 0.0));
}

Switch::~Switch() = default;

void Switch::declare_independent_variables(std::vector<double>& values) const {
  for (auto const& current : currents) current.declare(values);
}

void Switch::link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  for (auto& current : currents) current.link(taped, values, index);
}

void Switch::unlink_variables(double const* begin, double const* end) {
  // The currents found by a solver go with it: the records return to 0 so
  // that every later solver starts them from 0 again.
  for (auto& current : currents) {
    bool const was_linked = current.linked();
    current.unlink_from(begin, end);
    if (was_linked && !current.linked()) current.update(Complex(0.0, 0.0));
  }
}

void Switch::add_internal_equations(ADVector& residuals, int& index) const {
  for (std::size_t k = 0; k < side1.size(); ++k) {
    add_dependent_variable(residuals, index, side1[k]->potential<ADComplex>() - side2[k]->potential<ADComplex>());
  }
}

template <class S>
void Switch::eval_currents_of() {
  for (std::size_t k = 0; k < side1.size(); ++k) {
    S current;
    if constexpr (std::is_same_v<S, ADComplex>) {
      current = currents[k].taped();
    } else {
      current = currents[k].value();
    }
    side1[k]->current_of<S>() = current;
    side2[k]->current_of<S>() = -current;
  }
}

void Switch::eval_currents(bool ad) {
  if (ad) {
    eval_currents_of<ADComplex>();
  } else {
    eval_currents_of<Complex>();
  }
}

void Switch::backward() {
  for (Port* port : side2) {
    Complex sum(0.0, 0.0);
    for (Port const* other : port->connection->ports) {
      if (other != port) sum += other->current;
    }
    port->current = -sum;
  }
  for (std::size_t k = 0; k < side1.size(); ++k) side1[k]->current = -side2[k]->current;
}

double Switch::forward() {
  // A pass whose downstream currents came from potentials that this copy then
  // moves has not converged: the move counts as a change. A reference node
  // still reads 0 and so does not move.
  double largest = 0.0;
  bool not_a_number = false;
  for (std::size_t k = 0; k < side1.size(); ++k) {
    Connection& node = *side2[k]->connection;
    Complex const before = node.read_potential();
    node.write_potential(side1[k]->potential<Complex>());
    double const change = std::abs(node.read_potential() - before);
    if (std::isnan(change)) {
      not_a_number = true;
    } else if (change > largest) {
      largest = change;
    }
  }
  return not_a_number ? std::numeric_limits<double>::quiet_NaN() : largest;
}

OpenSwitch::OpenSwitch(int n) : Branch(n, n) {}

OpenSwitch::~OpenSwitch() = default;

void OpenSwitch::eval_currents(bool ad) {
  if (ad) {
    clear_currents<ADComplex>();
  } else {
    clear_currents<Complex>();
  }
}

void OpenSwitch::backward() { clear_currents<Complex>(); }
