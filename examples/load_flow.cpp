// A three-phase star source feeding an unbalanced constant-power load through
// a four-wire cable, solved by the Newton solver and by the backward-forward
// sweep.
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "solvers/newton.hpp"

int main() {
  using namespace std::complex_literals;
  double const pi = std::acos(-1.0);
  Complex const voltages[3] = {230.0, 230.0 * std::exp(-2i * pi / 3.0), 230.0 * std::exp(2i * pi / 3.0)};
  Complex const initial[4] = {voltages[0], voltages[1], voltages[2], 0.0};
  Complex const powers[3] = {10e3 + 3e3i, 20e3, 5e3 - 1e3i};
  // Series impedance of the cable (ohm), 4 x 4 with mutual coupling, row by row.
  std::vector<Complex> z_line(16, 0.02 + 0.04i);
  for (int k = 0; k < 4; ++k) z_line[k * 5] = 0.12 + 0.06i;

  VoltageSource source(4, voltages);  // three phases and the neutral
  Bus source_bus(4, initial);
  PotentialRef ground;
  SimplifiedLine line(4, z_line.data());
  Bus load_bus(4, initial);
  PowerLoad load(4, powers);
  std::vector<std::pair<int, int>> const all_ports = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  source_bus.connect(source, all_ports);
  source_bus.connect(ground, {{3, 0}});  // the neutral is held at 0 V at the source
  line.connect_side(source_bus, all_ports, true);
  line.connect_side(load_bus, all_ports, false);
  load_bus.connect(load, all_ports);

  // Sources first, then each branch before what it feeds, for the sweep.
  ElectricalNetwork network({&source, &source_bus, &ground, &line, &load_bus, &load});
  Newton newton(&network, false);
  auto const [iterations, residual] = newton.solve_load_flow(50, 1e-9);
  std::printf("Newton: %d iterations, largest residual %.3e\n", iterations, residual);

  Complex currents[4];
  load.get_currents(4, currents);
  for (int k = 0; k < 4; ++k) {
    Complex const v = load_bus.get_port_potential(k);
    std::printf("load port %d: V = %9.3f %+9.3fi V (%7.3f V)   I = %8.3f %+8.3fi A\n", k, v.real(), v.imag(),
                std::abs(v), currents[k].real(), currents[k].imag());
  }

  // A new solver starts from the buses' initial potentials.
  BackwardForward sweep(&network);
  auto const [sweeps, change] = sweep.solve_load_flow(100, 1e-9);
  Complex const v0 = load_bus.get_port_potential(0);
  std::printf("Sweep: %d sweeps, last change %.3e, load phase 0 at %.3f %+.3fi V\n", sweeps, change, v0.real(),
              v0.imag());
  return 0;
}
