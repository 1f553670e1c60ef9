// A three-phase star source feeding an unbalanced constant-power load through
// a bus, solved by the Newton solver and by the backward-forward sweep.
#include <cmath>
#include <complex>
#include <cstdio>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/voltage_source.hpp"
#include "solvers/newton.hpp"

int main() {
  using namespace std::complex_literals;
  double const pi = std::acos(-1.0);
  Complex const voltages[3] = {230.0, 230.0 * std::exp(-2i * pi / 3.0), 230.0 * std::exp(2i * pi / 3.0)};
  Complex const powers[3] = {1000.0 + 300i, 2000.0, 500.0 - 100i};
  Complex const initial[4] = {voltages[0], voltages[1], voltages[2], 0.0};

  VoltageSource source(4, voltages);
  Bus bus(4, initial);
  PowerLoad load(4, powers);
  PotentialRef ground;
  std::vector<std::pair<int, int>> const phases_and_neutral = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  bus.connect(source, phases_and_neutral);
  bus.connect(load, phases_and_neutral);
  bus.connect(ground, {{3, 0}});

  ElectricalNetwork network({&source, &bus, &load, &ground});
  Newton newton(&network, false);
  auto const [iterations, error] = newton.solve_load_flow(50, 1e-9);
  std::printf("Newton: %d iterations, largest residual %.3e\n", iterations, error);

  Complex currents[4];
  load.get_currents(4, currents);
  for (int k = 0; k < 4; ++k) {
    Complex const v = bus.get_port_potential(k);
    std::printf("port %d: V = %9.3f %+9.3fi V   I = %8.4f %+8.4fi A\n", k, v.real(), v.imag(), currents[k].real(),
                currents[k].imag());
  }

  BackwardForward sweep(&network);
  auto const [sweeps, change] = sweep.solve_load_flow(50, 1e-9);
  load.get_currents(4, currents);
  std::printf("Sweep: %d sweeps, last change %.3e, phase 0 current %.4f %+.4fi A\n", sweeps, change,
              currents[0].real(), currents[0].imag());
  return 0;
}
