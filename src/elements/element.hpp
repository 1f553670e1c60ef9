#pragma once
// Element framework: ports, the nodes that merged ports share, and the
// virtual operations through which the network drives every element.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "elements/advariable.hpp"
#include "elements/port_ties.hpp"
#include "elements/sweep_description.hpp"
#include "elements/variable_list.hpp"

class Connection;
class Element;

// One terminal of an element. Its current is the current entering the element.
class Port {
 public:
  Port(Complex const& current, Complex const& potential, Element* element);
  Port(Port const&) = delete;
  Port& operator=(Port const&) = delete;
  // Needed by std::vector only; ports live in a reserved list and never move.
  Port(Port&&) = default;
  Port& operator=(Port&&) = delete;

  // Leaves the node's port list; the port still reads that node's potential.
  void disconnect();

  // The current field of the scalar type: taped or plain.
  template <class S>
  S& current_of() {
    if constexpr (std::is_same_v<S, ADComplex>) {
      return taped_current;
    } else {
      return current;
    }
  }
  // The potential of the port's node, by the read rule of the scalar type.
  template <class S>
  S potential() const;

  std::shared_ptr<Connection> connection;
  Element* element;
  ADComplex taped_current;
  Complex current;
};

// A node: the ports that meet there and their common potential.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Complex const& potential, Port* port);

  // Absorbs the node `other` into this one; this node keeps its potential.
  void merge(std::shared_ptr<Connection> const& other);
  Complex sum_currents() const;

  // Plain read rule: 0 for a reference, the solver's value when linked, else the stored value.
  Complex read_potential() const { return reference ? Complex(0.0, 0.0) : potential.value(); }
  // Taped read rule: the constant 0 for a reference, else the taped copy.
  ADComplex taped_potential() const { return reference ? ADComplex(0.0, 0.0) : potential.taped(); }
  template <class S>
  S potential_as() const {
    if constexpr (std::is_same_v<S, ADComplex>) {
      return taped_potential();
    } else {
      return read_potential();
    }
  }
  // Sets the stored potential and, when linked, the solver's value.
  void write_potential(Complex const& value) { potential.update(value); }

  void declare_independent_variables(std::vector<double>& values) const;
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index);
  void add_kirchhoff_equation(ADVector& residuals, int& index) const;

  std::vector<Port*> ports;
  ADVariable<Complex> potential;
  bool reference = false;
  // Scratch room for the sweep's check of the network's structure, which
  // numbers the nodes there instead of looking them up; -1 outside it.
  int sweep_number = -1;
};

template <class S>
S Port::potential() const {
  return connection->potential_as<S>();
}

class Element {
 public:
  explicit Element(int n);
  Element(int n, Complex const* potentials);
  Element(Element const&) = delete;
  Element& operator=(Element const&) = delete;
  // Removes the ports from their nodes so that no node reaches a destroyed element.
  virtual ~Element();

  virtual void declare_independent_variables(std::vector<double>& values) const;
  virtual void declare_dynamic_variables(std::vector<double>& values) const;
  virtual void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index);
  virtual void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index);
  virtual void eval_currents(bool ad) = 0;
  virtual void add_internal_equations(ADVector& residuals, int& index) const;
  virtual void backward();
  virtual double forward();
  // What backward and forward read and write. The default, nothing to
  // mark, suits a load, whose backward step draws currents from the present
  // potentials and which has no forward step, and an element without sweep
  // steps, whose backward step throws before anything reads this.
  virtual void describe_sweep(SweepDescription& steps) const;
  // Which ports the element's equations tie together, and its role. The
  // default, all ports tied and no role, suits an element whose currents
  // depend on the differences of all its potentials; an element that reads
  // nothing, or whose ports fall into separate groups, says so.
  virtual void describe_ties(PortTies& ties) const;
  // Counts the updates that changed which of the ties it describes hold (an
  // admittance that became, or stopped being, exactly zero), so that a check
  // of the ties is redone only then. 0 for an element whose ties are fixed.
  virtual std::uint64_t ties_revision() const { return 0; }
  // Drops every link of the element's own variables that points into
  // [begin, end), keeping the values. An element that links variables in the
  // two link operations above must override this with the same variables.
  virtual void unlink_variables(double const* begin, double const* end);

  void connect(Element const& other, std::vector<std::pair<int, int>> const& pairs) const;
  void connect_ports(int const* indices, int n) const;
  void disconnect();

  void get_potentials(int n, Complex* out) const;
  void get_currents(int n, Complex* out) const;
  Complex get_port_potential(int index) const;
  Complex get_port_current(int index) const;

  static void add_dependent_variable(ADVector& residuals, int& index, ADComplex const& value);

  std::vector<Port> ports;

 protected:
  // Sets every port current of the scalar type to zero.
  template <class S>
  void clear_currents() {
    for (auto& port : ports) port.current_of<S>() = S(0.0, 0.0);
  }
};

// A port count as a caller passes it, refused with std::invalid_argument
// when negative, before the element does any arithmetic on it (n - 1 of
// INT_MIN overflows).
int non_negative_port_count(int n);

// What a concrete element T gets from its own description, on the base
// `Base` (Element or one of its subclasses):
// - eval_currents(bool) runs T's template eval_currents<S>() for the taped
//   or the plain complex type;
// - declaring, linking and unlinking walk the lists that T writes once as
//   static T::unknown_list(self) and T::parameter_list(self) (a VariableList,
//   see variable_list.hpp); a missing list stands for no variables.
template <class T, class Base = Element>
class ElementImpl : public Base {
 public:
  using Base::Base;

  void eval_currents(bool ad) override {
    if (ad) {
      static_cast<T*>(this)->template eval_currents<ADComplex>();
    } else {
      static_cast<T*>(this)->template eval_currents<Complex>();
    }
  }

  void declare_independent_variables(std::vector<double>& values) const override {
    unknowns_of<T>(self()).declare(values);
  }
  void declare_dynamic_variables(std::vector<double>& values) const override {
    parameters_of<T>(self()).declare(values);
  }
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    unknowns_of<T>(self()).link(taped, values, index);
  }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    parameters_of<T>(self()).link(taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override {
    unknowns_of<T>(self()).unlink(begin, end);
    parameters_of<T>(self()).unlink(begin, end);
  }

 private:
  T& self() { return static_cast<T&>(*this); }
  T const& self() const { return static_cast<T const&>(*this); }
};
