#pragma once
// Assembly of connected elements into one system of equations.

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "elements/element.hpp"

class FlexibleParameter;

class ElectricalNetwork {
 public:
  explicit ElectricalNetwork(std::vector<Element*> elements);

  // Initial values of the variables and of the parameters, in solver order.
  std::pair<std::vector<double>, std::vector<double>> declare_variables() const;
  // Binds every node, element and flexible parameter to the solver's vectors.
  void link_variables(ADVector const& taped_variables, Eigen::VectorXd& variables, ADVector const& taped_parameters,
                      Eigen::VectorXd& parameters) const;
  // Drops every link into [begin, end) of the nodes, elements and flexible
  // parameters, keeping the values.
  void unlink_variables(double const* begin, double const* end) const;
  // Records all equations into residuals (already sized by the caller).
  void add_equations(ADVector& residuals) const;
  void eval_currents() const;
  void backward();
  double forward();
  // The element indices behind variable or residual positions, ascending, each once.
  std::vector<int> detect_elements(std::vector<long> const& positions) const;

  std::vector<Element*> elements;
  std::vector<std::shared_ptr<Connection>> connections;
  // The distinct flexible parameters of the flexible loads, by address; not owned.
  std::set<FlexibleParameter*> flexible_parameters;

 private:
  int element_index(Element const* element) const;
};
