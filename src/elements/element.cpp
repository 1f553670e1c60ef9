/*
 * Implements ports, the nodes they share and the default behaviour of every element. Each port
 * starts alone on a fresh node, and connecting ports merges their nodes so that they share one
 * Connection and one potential. A non-reference node declares and links its potential as unknowns
 * and adds two residuals, the real and imaginary sums of its ports' taped currents. An element's
 * destructor takes its ports off their nodes, and most default virtual operations do nothing.
 */
#include "elements/element.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/messages.hpp"

// The new node lists this port by address, so the port must stay where it is built.
Port::Port(Complex const& current, Complex const& potential, Element* element)
    : connection(std::make_shared<Connection>(potential, this)),
      element(element),
      taped_current(0.0, 0.0),
      current(current) {}

void Port::disconnect() {
  auto& list = connection->ports;
  // The port keeps its shared pointer to the node, so it can still read the potential after
  // leaving the list.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

Connection::Connection(Complex const& potential, Port* port) : ports{port}, potential(potential) {}

void Connection::merge(std::shared_ptr<Connection> const& other) {
  // Merging a node into itself would append to the list being walked.
  if (other.get() == this) return;
  // `other` may be the connection field of one of the ports re-pointed below:
  // hold the absorbed node until the loop is done.
  std::shared_ptr<Connection> const absorbed = other;
  // The merged node is a reference when either node was one.
  reference = reference || absorbed->reference;
  std::shared_ptr<Connection> const self = shared_from_this();
  // Every absorbed port is moved here, so all ports of both nodes share this node afterwards.
  for (Port* port : absorbed->ports) {
    ports.push_back(port);
    port->connection = self;
  }
  // The absorbed node may live on (held by the network or by a disconnected
  // port); it must not keep listing ports that now belong here, whose
  // elements may be destroyed without it knowing.
  absorbed->ports.clear();
}

Complex Connection::sum_currents() const {
  Complex sum(0.0, 0.0);
  for (Port const* port : ports) sum += port->current;
  return sum;
}

void Connection::declare_independent_variables(std::vector<double>& values) const {
  // A reference node has no unknown; its potential always reads as zero.
  if (!reference) potential.declare(values);
}

void Connection::link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  if (!reference) potential.link(taped, values, index);
}

void Connection::add_kirchhoff_equation(ADVector& residuals, int& index) const {
  // A reference node adds no residual and leaves index unchanged.
  if (reference) return;
  ADouble re(0.0);
  ADouble im(0.0);
  for (Port const* port : ports) {
    re += port->taped_current.real();
    im += port->taped_current.imag();
  }
  // Kirchhoff's law: currents entering elements sum to zero, e.g. ports with 1+2i and -1-2i give
  // residuals 0 and 0.
  residuals[index] = re;
  residuals[index + 1] = im;
  index += 2;
}

int non_negative_port_count(int n) {
  if (n < 0) throw std::invalid_argument(fmt::format(messages::negative_port_count, n));
  return n;
}

Element::Element(int n) {
  // Reserving first keeps emplace_back from reallocating and moving ports whose addresses their
  // nodes already hold.
  ports.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ports.emplace_back(Complex(0.0, 0.0), Complex(0.0, 0.0), this);
}

// potentials must hold n values; each port's own node starts at its entry.
Element::Element(int n, Complex const* potentials) {
  ports.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ports.emplace_back(Complex(0.0, 0.0), potentials[i], this);
}

Element::~Element() { disconnect(); }

void Element::declare_independent_variables(std::vector<double>&) const {}
void Element::declare_dynamic_variables(std::vector<double>&) const {}
void Element::link_independent_variables(ADVector const&, Eigen::VectorXd&, int&) {}
void Element::link_dynamic_variables(ADVector const&, Eigen::VectorXd&, int&) {}
void Element::add_internal_equations(ADVector&, int&) const {}
// An element without a sweep step refuses to take one.
void Element::backward() { throw std::runtime_error(messages::no_backward_forward); }
// No forward step, so it reports a change of zero.
double Element::forward() { return 0.0; }
void Element::describe_sweep(SweepDescription&) const {}
void Element::describe_ties(PortTies& ties) const { ties.tie_all(0, static_cast<int>(ports.size())); }
void Element::unlink_variables(double const*, double const*) {}

void Element::connect(Element const& other, std::vector<std::pair<int, int>> const& pairs) const {
  // For each pair, port i's node absorbs other's port j node and keeps its potential.
  for (auto const& [i, j] : pairs) ports[i].connection->merge(other.ports[j].connection);
}

void Element::connect_ports(int const* indices, int n) const {
  // All listed ports join the node of indices[0]; n of 0 or 1 changes nothing.
  for (int k = 1; k < n; ++k) ports[indices[0]].connection->merge(ports[indices[k]].connection);
}

void Element::disconnect() {
  for (auto& port : ports) port.disconnect();
}

void Element::get_potentials(int n, Complex* out) const {
  // Reads through the node, so a reference port gives zero; out must hold n values.
  for (int i = 0; i < n; ++i) out[i] = ports[i].connection->read_potential();
}

void Element::get_currents(int n, Complex* out) const {
  for (int i = 0; i < n; ++i) out[i] = ports[i].current;
}

Complex Element::get_port_potential(int index) const { return ports[index].connection->read_potential(); }

Complex Element::get_port_current(int index) const { return ports[index].current; }

// Writes a complex value as two consecutive residuals, real then imaginary, as Kirchhoff's
// equations do.
void Element::add_dependent_variable(ADVector& residuals, int& index, ADComplex const& value) {
  residuals[index] = value.real();
  residuals[index + 1] = value.imag();
  index += 2;
}
