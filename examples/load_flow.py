"""A three-phase star source feeding an unbalanced constant-power load through
a four-wire cable, solved by the Newton solver and by the backward-forward
sweep, from Python through the extension module meridel.vantric."""

import numpy as np

from meridel.vantric import (CyBackwardForward, CyBus, CyElectricalNetwork, CyNewton, CyPotentialRef,
                             CyPowerLoad, CySimplifiedLine, CyVoltageSource)

a = np.exp(-2j * np.pi / 3)
voltages = np.array([230.0, 230.0 * a, 230.0 * a * a])
initial = np.append(voltages, 0.0)
powers = np.array([10e3 + 3e3j, 20e3, 5e3 - 1e3j])
# Series impedance of the cable (ohm), 4 x 4 with mutual coupling, row by row.
z_line = np.full((4, 4), 0.02 + 0.04j)
np.fill_diagonal(z_line, 0.12 + 0.06j)

source = CyVoltageSource(4, voltages)  # three phases and the neutral
source_bus = CyBus(4, initial)
ground = CyPotentialRef()
line = CySimplifiedLine(4, z_line.ravel())
load_bus = CyBus(4, initial)
load = CyPowerLoad(4, powers)
all_ports = [(0, 0), (1, 1), (2, 2), (3, 3)]
source_bus.connect(source, all_ports)
source_bus.connect(ground, [(3, 0)])  # the neutral is held at 0 V at the source
line.connect_side(source_bus, all_ports, True)
line.connect_side(load_bus, all_ports, False)
load_bus.connect(load, all_ports)

# Sources first, then each branch before what it feeds, for the sweep.
elements = np.array([source, source_bus, ground, line, load_bus, load], dtype=object)
network = CyElectricalNetwork(elements, len(elements))

newton = CyNewton(network, False)
iterations, residual = newton.solve_load_flow(50, 1e-9)
print(f"Newton: {iterations} iterations, largest residual {residual:.3e}")
for port, (v, i) in enumerate(zip(load_bus.get_potentials(4), load.get_currents(4))):
    print(f"load port {port}: V = {v.real:9.3f} {v.imag:+9.3f}i V ({abs(v):7.3f} V)   I = {i.real:8.3f} {i.imag:+8.3f}i A")

# A new solver starts from the buses' initial potentials.
sweep = CyBackwardForward(network)
sweeps, change = sweep.solve_load_flow(100, 1e-9)
v0 = load_bus.get_port_potential(0)
print(f"Sweep: {sweeps} sweeps, last change {change:.3e}, load phase 0 at {v0.real:.3f} {v0.imag:+.3f}i V")
