/*
 * Buses and grounds draw no current. Both the evaluation and the backward step only clear the port
 * currents, and a bus can also overwrite the potentials of its nodes.
 */
#include "elements/bus.hpp"

Bus::Bus(int n) : ElementImpl<Bus>(n) {}

Bus::Bus(int n, Complex const* potentials) : ElementImpl<Bus>(n, potentials) {}

template <class S>
void Bus::eval_currents() {
  clear_currents<S>();
}

void Bus::backward() { clear_currents<Complex>(); }

void Bus::initialize_potentials(Complex const* potentials) {
  // potentials must hold one value per port, in port order.
  for (std::size_t i = 0; i < ports.size(); ++i) ports[i].connection->write_potential(potentials[i]);
}

Ground::Ground() : ElementImpl<Ground>(1) {}

template <class S>
void Ground::eval_currents() {
  clear_currents<S>();
}

void Ground::backward() { clear_currents<Complex>(); }

// These instantiations cover the plain and the taped complex types declared extern in the header.
template void Bus::eval_currents<Complex>();
template void Bus::eval_currents<ADComplex>();
template void Ground::eval_currents<Complex>();
template void Ground::eval_currents<ADComplex>();
