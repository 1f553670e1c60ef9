/*
 * Holds the elements with their distinct connections and flexible parameters, and walks them as
 * one system of equations. Each pass visits the nodes first, then the elements in order, then the
 * flexible parameters in the set's address order. declare_variables, link_variables and
 * unlink_variables must therefore keep the same walk, so that each object finds the positions it
 * declared. detect_elements maps solver positions back to element indices by repeating that
 * layout.
 */
#include "network/network.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "elements/control.hpp"
#include "elements/flexible_load.hpp"
#include "elements/sweep_step.hpp"

ElectricalNetwork::ElectricalNetwork(std::vector<Element*> elements_) : elements(std::move(elements_)) {
  std::unordered_set<Connection const*> seen;
  for (Element* element : elements) {
    for (auto const& port : element->ports) {
      // insert().second is true only the first time an address is seen, so each connection is kept
      // once, in the order its first port is reached.
      if (seen.insert(port.connection.get()).second) connections.push_back(port.connection);
    }
    // A parameter shared by several phases or loads is held once.
    if (auto const* star = dynamic_cast<FlexibleLoad const*>(element)) {
      // The set drops a parameter already inserted through another load.
      flexible_parameters.insert(star->parameters.begin(), star->parameters.end());
    } else if (auto const* delta = dynamic_cast<DeltaFlexibleLoad const*>(element)) {
      flexible_parameters.insert(delta->parameters.begin(), delta->parameters.end());
    }
  }
}

// Node variables come before all element variables, and flexible parameters come after every
// element's parameters; link_variables consumes the vectors in this same order.
std::pair<std::vector<double>, std::vector<double>> ElectricalNetwork::declare_variables() const {
  std::vector<double> variables;
  std::vector<double> parameters;
  for (auto const& node : connections) node->declare_independent_variables(variables);
  for (Element const* element : elements) {
    element->declare_independent_variables(variables);
    element->declare_dynamic_variables(parameters);
  }
  for (FlexibleParameter const* parameter : flexible_parameters) parameter->declare_dynamic_variables(parameters);
  return {std::move(variables), std::move(parameters)};
}

void ElectricalNetwork::link_variables(ADVector const& taped_variables, Eigen::VectorXd& variables,
                                       ADVector const& taped_parameters, Eigen::VectorXd& parameters) const {
  // The two running indices advance inside each link call, so each object takes exactly the slots
  // it declared.
  int variable_index = 0;
  int parameter_index = 0;
  for (auto const& node : connections) node->link_independent_variables(taped_variables, variables, variable_index);
  for (Element* element : elements) {
    element->link_independent_variables(taped_variables, variables, variable_index);
    element->link_dynamic_variables(taped_parameters, parameters, parameter_index);
  }
  for (FlexibleParameter* parameter : flexible_parameters) {
    parameter->link_dynamic_variables(taped_parameters, parameters, parameter_index);
  }
}

void ElectricalNetwork::unlink_variables(double const* begin, double const* end) const {
  for (auto const& node : connections) node->potential.unlink_from(begin, end);
  for (Element* element : elements) element->unlink_variables(begin, end);
  for (FlexibleParameter* parameter : flexible_parameters) parameter->unlink_variables(begin, end);
}

void ElectricalNetwork::add_equations(ADVector& residuals) const {
  // Currents are evaluated in taped form first. The shared index then places the Kirchhoff rows of
  // every node before the elements' internal equations.
  for (Element* element : elements) element->eval_currents(true);
  int index = 0;
  for (auto const& node : connections) node->add_kirchhoff_equation(residuals, index);
  for (Element const* element : elements) element->add_internal_equations(residuals, index);
}

void ElectricalNetwork::eval_currents() const {
  for (Element* element : elements) element->eval_currents(false);
}

void ElectricalNetwork::backward() {
  // The backward pass runs over the elements in reverse order; forward runs in order.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) (*it)->backward();
}

double ElectricalNetwork::forward() {
  LargestChange changes;
  for (Element* element : elements) changes.add(element->forward());
  return changes.value();
}

int ElectricalNetwork::element_index(Element const* element) const {
  auto const it = std::find(elements.begin(), elements.end(), element);
  // A linear search: an element that is not in the list gives -1 and is then ignored by
  // detect_elements.
  return it == elements.end() ? -1 : static_cast<int>(it - elements.begin());
}

std::vector<int> ElectricalNetwork::detect_elements(std::vector<long> const& positions) const {
  // The std::set makes the result ascending with no repeats, whatever the order in which positions
  // hit elements.
  std::set<int> found;
  auto const add = [&](Element const* element) {
    int const index = element_index(element);
    if (index >= 0) found.insert(index);
  };
  auto const has_nan = [](ADComplex const& value) {
    return std::isnan(CppAD::Value(CppAD::Var2Par(value.real()))) ||
           std::isnan(CppAD::Value(CppAD::Var2Par(value.imag())));
  };

  std::size_t node_variables = 0;
  // A non-reference node owns two positions and a reference node owns none. For example, nodes A,
  // B (reference) and C give 4.
  for (auto const& node : connections) node_variables += node->reference ? 0 : 2;

  // Positions come in ascending order: walk the owners once, resuming where
  // the previous position stopped.
  std::size_t node = 0;
  std::size_t node_end = 0;  // first position after the node before `node`
  std::vector<double> scratch;
  std::size_t element = 0;
  for (long const position : positions) {
    // Negative positions are skipped.
    if (position < 0) continue;
    auto const target = static_cast<std::size_t>(position);
    if (target < node_variables) {
      while (node_end <= target) node_end += connections[node++]->reference ? 0 : 2;
      Connection const& owner = *connections[node - 1];
      bool any_nan = false;
      for (Port const* port : owner.ports) {
        if (has_nan(port->taped_current)) {
          any_nan = true;
          add(port->element);
        }
      }
      // When no port current is NaN, the node is blamed on the element of its first port.
      if (!any_nan && !owner.ports.empty()) add(owner.ports.front()->element);
      continue;
    }
    // Element positions are recomputed by declaring elements into scratch until they cover the
    // target. With 4 node positions and elements declaring 3 and 2 variables, position 6 names
    // element 0 and position 8 names element 1. A position beyond every variable adds nothing.
    while (node_variables + scratch.size() <= target && element < elements.size()) {
      elements[element++]->declare_independent_variables(scratch);
    }
    if (node_variables + scratch.size() > target) add(elements[element - 1]);
  }
  return {found.begin(), found.end()};
}
