"""An 11 kV source feeding, through a Dyn11 transformer built from its nameplate
data, a four-wire cable to an unbalanced constant-power load and a three-phase
PV unit whose reactive power follows a volt-var law, solved by the Newton
solver from Python through the extension module meridel.vantric."""

import math

import numpy as np

from meridel.vantric import (CyBus, CyControl, CyElectricalNetwork, CyFlexibleLoad, CyFlexibleParameter, CyNewton,
                             CyPotentialRef, CyPowerLoad, CyProjection, CySimplifiedLine, CyThreePhaseTransformer,
                             CyVoltageSource)

a = np.exp(-2j * np.pi / 3)
balanced = np.array([1.0, a, a * a])

# Transformer nameplate: 160 kVA, 11 kV / 416 V, Dyn11, uk 4 %, Pk 2350 W, i0 1.2 %, P0 300 W.
sn, uhv, ulv, uk, pk, i0, p0 = 160e3, 11e3, 416.0, 0.04, 2350.0, 0.012, 300.0
u1w = uhv  # delta HV winding: line-to-line voltage
u2w = ulv / math.sqrt(3)  # star LV winding: phase-to-neutral voltage
sw = sn / 3  # one winding's share of the rating
r, g = pk / sn, p0 / sn
z2 = complex(r, math.sqrt(uk**2 - r**2)) * u2w**2 / sw  # ohm, per LV winding
ym = complex(g, -math.sqrt(i0**2 - g**2)) * sw / u1w**2  # S, per HV winding
k = u2w / u1w  # ratio of winding voltages, not 416 / 11000

mv_voltages = uhv / math.sqrt(3) * balanced
lv_initial = np.append(u2w * balanced * np.exp(1j * np.pi / 6), 0.0)  # Dyn11: LV leads by 30 degrees
# Series impedance of the cable (ohm), 4 x 4 with mutual coupling, row by row.
z_line = np.full((4, 4), 0.02 + 0.04j)
np.fill_diagonal(z_line, 0.12 + 0.06j)
powers = np.array([10e3 + 3e3j, 20e3, 5e3 - 1e3j])  # VA drawn by each phase
pv_powers = np.full(3, -8e3 + 0j)  # a producer's power is negative

source = CyVoltageSource(4, mv_voltages)  # three phases and the neutral
mv_bus = CyBus(4, np.append(mv_voltages, 0.0))
mv_earth = CyPotentialRef()
transformer = CyThreePhaseTransformer(3, 4, "D", "y", z2, ym, k, 11)
lv_bus = CyBus(4, lv_initial)
lv_earth = CyPotentialRef()
line = CySimplifiedLine(4, z_line.ravel())
load_bus = CyBus(4, lv_initial)
load = CyPowerLoad(4, powers)
# Volt-var: the PV unit delivers up to 4 kvar below 220 V and absorbs up to 4 kvar above 240 V,
# within 10 kVA per phase.
volt_var = CyControl("q_u", 207.0, 220.0, 240.0, 253.0, 100.0, 1e-8)
no_control = CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1e-8)
within_rating = CyProjection("euclidean", 100.0, 1e-8)
pv_phase = CyFlexibleParameter(no_control, volt_var, within_rating, 10e3, -4e3, 4e3)
pv = CyFlexibleLoad(4, pv_powers, np.array([pv_phase] * 3, dtype=object))

all_ports = [(0, 0), (1, 1), (2, 2), (3, 3)]
mv_bus.connect(source, all_ports)
mv_bus.connect(mv_earth, [(3, 0)])  # the MV neutral is held at 0 V
transformer.connect_side(mv_bus, [(0, 0), (1, 1), (2, 2)], True)  # HV side: the three phases
transformer.connect_side(lv_bus, all_ports, False)  # LV side: phases and neutral
lv_bus.connect(lv_earth, [(3, 0)])  # the LV neutral is earthed at the transformer
line.connect_side(lv_bus, all_ports, True)
line.connect_side(load_bus, all_ports, False)
load_bus.connect(load, all_ports)
load_bus.connect(pv, all_ports)

# From the feeding side outwards.
elements = np.array([source, mv_bus, mv_earth, transformer, lv_bus, lv_earth, line, load_bus, load, pv], dtype=object)
network = CyElectricalNetwork(elements, len(elements))

newton = CyNewton(network, False)
tolerance = 1e-9
iterations, residual = newton.solve_load_flow(50, tolerance)
print(f"Newton: {iterations} iterations, largest residual {residual:.3e}")
# Non-convergence is not an exception: the returned residual tells.
if not residual <= tolerance:
    raise SystemExit("the load flow did not converge")
for port, (v, i) in enumerate(zip(load_bus.get_potentials(4), load.get_currents(4))):
    print(f"load port {port}: V = {v.real:9.3f} {v.imag:+9.3f}i V ({abs(v):7.3f} V)   I = {i.real:8.3f} {i.imag:+8.3f}i A")
for phase, s in enumerate(pv.get_powers(4)):
    print(f"PV phase {phase}: P = {s.real:9.1f} W   Q = {s.imag:+8.1f} var")
