"""A three-phase star source feeding an unbalanced constant-power load through
a bus, solved by the Newton solver and by the backward-forward sweep, from
Python through the extension module meridel.vantric."""

import numpy as np

from meridel.vantric import (CyBackwardForward, CyBus, CyElectricalNetwork, CyNewton, CyPotentialRef,
                             CyPowerLoad, CyVoltageSource)

a = np.exp(-2j * np.pi / 3)
voltages = np.array([230.0, 230.0 * a, 230.0 * a * a])
powers = np.array([1000 + 300j, 2000, 500 - 100j])

source = CyVoltageSource(4, voltages)  # three phases and the neutral
bus = CyBus(4, np.append(voltages, 0.0))
load = CyPowerLoad(4, powers)
ground = CyPotentialRef()
phases_and_neutral = [(0, 0), (1, 1), (2, 2), (3, 3)]
bus.connect(source, phases_and_neutral)
bus.connect(load, phases_and_neutral)
bus.connect(ground, [(3, 0)])  # the neutral is held at 0 V

elements = np.array([source, bus, load, ground], dtype=object)
network = CyElectricalNetwork(elements, len(elements))

iterations, residual = CyNewton(network, False).solve_load_flow(50, 1e-9)
print(f"Newton: {iterations} iterations, largest residual {residual:.3e}")
for port, (v, i) in enumerate(zip(bus.get_potentials(4), load.get_currents(4))):
    print(f"port {port}: V = {v.real:9.3f} {v.imag:+9.3f}i V   I = {i.real:8.4f} {i.imag:+8.4f}i A")

sweeps, change = CyBackwardForward(network).solve_load_flow(50, 1e-9)
i0 = load.get_port_current(0)
print(f"Sweep: {sweeps} sweeps, last change {change:.3e}, phase 0 current {i0.real:.4f} {i0.imag:+.4f}i A")
