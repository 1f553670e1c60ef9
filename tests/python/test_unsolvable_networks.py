"""Networks without a unique solution are refused by every solver before it iterates.

Each refused network stands beside its control, the same network made whole, which
solves to potentials worked out here with NumPy from the circuit laws.
"""

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import SOLVERS, STAR_VOLTAGES, carray

FOUR = [(k, k) for k in range(4)]
TWO = [(0, 0), (1, 1)]


def no_reference(element):
    return (f"1 No potential reference fixes the potentials of the part of the network that holds element {element}: "
            "they are defined only up to a common offset. Put a potential reference (CyPotentialRef) on a node of "
            "that part, such as the source's neutral, or a delta potential reference (CyDeltaPotentialRef) on a group "
            "without neutral; each side of a transformer needs its own. A section that no source feeds can be left "
            "out of the network.")


def no_source(element):
    return (f"1 No voltage source feeds element {element}: no chain of elements, transformers included, joins that "
            "load to a voltage source. Leave a de-energised section out of the network, or open it with an open "
            "switch (CyOpenSwitch) and leave out what lies behind it.")


class Built:
    """The wrappers of a network in their order, its network, and the check of its solution."""

    def __init__(self, elements, check):
        self.elements = elements
        self.network = mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
        self.check = check


# Five 60 m segments of a four-wire cable, a 5 kW load per bus on phases a, b, c, a, b.
CABLE = np.full((4, 4), 0.0018j)
np.fill_diagonal(CABLE, 0.0124 + 0.0066j)
CABLE_LOAD = 5000.0
SEGMENTS = 5


def cable_reference():
    """Potentials of every bus below the source, by fixed-point iteration of the radial chain."""
    v_source = np.append(STAR_VOLTAGES, 0.0)
    v = np.tile(v_source, (SEGMENTS, 1))
    for _ in range(200):
        injected = np.zeros((SEGMENTS, 4), dtype=complex)
        for k in range(SEGMENTS):
            phase = k % 3
            i = np.conj(CABLE_LOAD / (v[k, phase] - v[k, 3]))
            injected[k, phase] += i
            injected[k, 3] -= i
        through = np.cumsum(injected[::-1], axis=0)[::-1]  # current of segment k: what buses k.. draw
        new = v_source - np.cumsum(through @ CABLE.T, axis=0)
        if np.max(np.abs(new - v)) < 1e-12:
            return new
        v = new
    raise AssertionError("reference iteration did not converge")


def cable_feeder(referenced):
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    start = carray(np.append(STAR_VOLTAGES, 0.0))
    source_bus = mv.CyBus(4, start)
    source_bus.connect(source, FOUR)
    elements = [source, source_bus]
    if referenced:
        reference = mv.CyPotentialRef()
        source_bus.connect(reference, [(3, 0)])
        elements.append(reference)
    upstream = source_bus
    buses = []
    for k in range(SEGMENTS):
        line = mv.CySimplifiedLine(4, carray(CABLE.ravel()))
        bus = mv.CyBus(4, start)
        load = mv.CyPowerLoad(2, carray([CABLE_LOAD]))
        line.connect_side(upstream, FOUR, True)
        line.connect_side(bus, FOUR, False)
        bus.connect(load, [(k % 3, 0), (3, 1)])
        elements += [line, bus, load]
        buses.append(bus)
        upstream = bus

    def check():
        expected = cable_reference()
        for k, bus in enumerate(buses):
            np.testing.assert_allclose(bus.get_potentials(4), expected[k], rtol=0, atol=1e-6)
    return Built(elements, check)


# A single-phase 11 kV / 220 V transformer feeding a 5 kW load.
HV = 11000.0
Z2 = 0.02 + 0.04j
K = 0.02
TRANSFORMER_LOAD = 5000.0 + 1000.0j


def transformer_feeder(lv_referenced):
    source = mv.CyVoltageSource(2, carray([HV]))
    hv = mv.CyBus(2, carray([HV, 0.0]))
    hv_reference = mv.CyPotentialRef()
    transformer = mv.CySingleTransformer(Z2, 1e-6 - 1e-5j, K)
    lv = mv.CyBus(2, carray([K * HV, 0.0]))
    load = mv.CyPowerLoad(2, carray([TRANSFORMER_LOAD]))
    hv.connect(source, TWO)
    hv.connect(hv_reference, [(1, 0)])
    transformer.connect_side(hv, TWO, True)
    transformer.connect_side(lv, TWO, False)
    lv.connect(load, TWO)
    elements = [source, hv, hv_reference, transformer, lv, load]
    if lv_referenced:
        lv_reference = mv.CyPotentialRef()
        lv.connect(lv_reference, [(1, 0)])
        elements.append(lv_reference)

    def check():
        # The LV winding: u2 = k u1 + z2 i2, its current i2 = -conj(s / u2) the load's.
        u2 = K * HV
        for _ in range(100):
            u2 = K * HV - Z2 * np.conj(TRANSFORMER_LOAD / u2)
        np.testing.assert_allclose(lv.get_potentials(2), [u2, 0.0], rtol=0, atol=1e-6)
    return Built(elements, check)


# 1, 2.5 and 5 kVA on the three phases of a bus.
BUS_LOADS = carray([1000.0 + 200.0j, 2500.0, 4000.0 - 3000.0j])


def load_bus(with_source):
    bus = mv.CyBus(4, carray(np.append(STAR_VOLTAGES, 0.0)))
    reference = mv.CyPotentialRef()
    load = mv.CyPowerLoad(4, BUS_LOADS)
    bus.connect(reference, [(3, 0)])
    bus.connect(load, FOUR)
    elements = [bus, reference, load]
    if with_source:
        source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
        bus.connect(source, FOUR)
        elements.insert(0, source)

    def check():
        np.testing.assert_allclose(bus.get_potentials(4), np.append(STAR_VOLTAGES, 0.0), rtol=0, atol=1e-6)
    return Built(elements, check)


def load_behind_switch(switch):
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    bus = mv.CyBus(4, carray(np.append(STAR_VOLTAGES, 0.0)))
    reference = mv.CyPotentialRef()
    behind = mv.CyBus(4, carray([100.0, 50.0j, -20.0, 3.0]))
    load = mv.CyPowerLoad(4, BUS_LOADS)
    bus.connect(source, FOUR)
    bus.connect(reference, [(3, 0)])
    switch.connect_side(bus, FOUR, True)
    switch.connect_side(behind, FOUR, False)
    behind.connect(load, FOUR)

    def check():
        # A closed switch joins each conductor to its own: the source's potentials.
        np.testing.assert_allclose(behind.get_potentials(4), np.append(STAR_VOLTAGES, 0.0), rtol=0, atol=1e-6)
    return Built([source, bus, reference, switch, behind, load], check)


# (name, network maker, message: None for a control that solves)
CASES = [
    ("no reference in the whole network", lambda: cable_feeder(False), no_reference(0)),
    ("the same with the source's neutral referenced", lambda: cable_feeder(True), None),
    ("no reference on the LV side of a transformer", lambda: transformer_feeder(False), no_reference(3)),
    ("the same with the LV neutral referenced", lambda: transformer_feeder(True), None),
    ("loads without a source", lambda: load_bus(False), no_source(2)),
    ("the same loads with a source on their bus", lambda: load_bus(True), None),
    ("loads behind an open switch", lambda: load_behind_switch(mv.CyOpenSwitch(4)), no_source(5)),
    ("the same loads behind a closed switch", lambda: load_behind_switch(mv.CySwitch(4)), None),
]
SOLVER_NAMES = ["newton", "goldstein", "sweep"]


@pytest.mark.parametrize("solver_name", SOLVER_NAMES)
@pytest.mark.parametrize("name, make, message", CASES, ids=[case[0] for case in CASES])
def test_refused_before_iterating_and_controls_solve(name, make, message, solver_name):
    built = make()
    solver = SOLVERS[solver_name](built.network)
    start = solver.get_variables()
    if message is None:
        iterations, error = solver.solve_load_flow(50, 1e-9)
        assert error <= 1e-9
        built.check()
        return
    for _ in range(2):  # refused again at every solve
        with pytest.raises(RuntimeError) as raised:
            solver.solve_load_flow(50, 1e-9)
        assert str(raised.value) == message
    np.testing.assert_array_equal(solver.get_variables(), start)  # nothing moved
