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
            "out of the network, with the switch that opens it.")


def no_source(element):
    return (f"1 No voltage source feeds element {element}: no chain of elements, transformers included, joins that "
            "load to a voltage source. Leave a de-energised section out of the network, with the switch that opens "
            "it; or keep an open switch (CyOpenSwitch) in front of it, connect every port of the switch's free side "
            "to a ground (CyGround) that a potential reference (CyPotentialRef) holds at 0 V, and leave out what lies "
            "behind it.")


def fixed_twice(delta_reference, other):
    return (f"1 The delta potential reference {delta_reference} fixes the level of a part of the network that "
            f"element {other} already fixes: its current would be a source that does not exist. A part with an earth "
            "tie (a potential reference on one of its nodes, or an element between it and one) needs no delta "
            "potential reference; leave it out, and keep one reference per part.")


def across_parts(delta_reference, unfixed):
    return (f"1 The delta potential reference {delta_reference} has ports in parts of the network that no element "
            f"ties together: it fixes one common level, and leaves the part that holds element {unfixed} unfixed. "
            "Give each part its own reference.")


UNSET_NODE = ("2 No backward-forward method has been defined for networks with a node whose potential no element "
              "sets, such as a neutral earthed through an impedance or a floating star point")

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


# An isolated 11 kV three-wire system: a delta source, an untransposed line and a delta load.
THREE = [(k, k) for k in range(3)]
MV_PHASES = 11000.0 / np.sqrt(3.0) * np.exp(-2j * np.pi / 3 * np.arange(3))
MV_DELTA = np.array([MV_PHASES[0] - MV_PHASES[1], MV_PHASES[1] - MV_PHASES[2]])
MV_LINE = np.array([[0.30 + 0.80j, 0.05 + 0.15j, 0.04 + 0.12j],
                    [0.05 + 0.15j, 0.31 + 0.79j, 0.05 + 0.14j],
                    [0.04 + 0.12j, 0.05 + 0.14j, 0.30 + 0.81j]])
MV_LOADS = carray([2e5 + 5e4j, 1e5 + 0j, 1.5e5 - 2e4j])
FAULT_Y = 1.0 / 50.0


def delta_system_reference(level):
    """Potentials of the source's and the load's buses by fixed-point iteration. Their
    level: "fault" puts the far phase a at 0 V (the fault, the only earth tie, carries no
    current); "delta" makes the source's potentials sum to zero."""
    relative = np.array([0.0, -MV_DELTA[0], -MV_DELTA[0] - MV_DELTA[1]])  # source potentials less phase a's
    current = np.zeros(3, dtype=complex)  # entering the load at each far port, through the line
    for _ in range(200):
        far = relative - MV_LINE @ current
        offset = -far[0] if level == "fault" else -relative.sum() / 3.0
        near, far = relative + offset, far + offset
        branch = np.conj(MV_LOADS / (far - np.roll(far, -1)))  # branch k from port k to port k + 1
        new = branch - np.roll(branch, 1)
        if np.max(np.abs(new - current)) < 1e-12:
            return near, far
        current = new
    raise AssertionError("reference iteration did not converge")


class DeltaSystem:
    """The elements of one system, in order: source, its bus, line, far bus, load."""

    def __init__(self):
        self.source = mv.CyDeltaVoltageSource(3, carray(MV_DELTA))
        self.near = mv.CyBus(3, carray(MV_PHASES))
        self.line = mv.CySimplifiedLine(3, carray(MV_LINE.ravel()))
        self.far = mv.CyBus(3, carray(MV_PHASES))
        self.load = mv.CyDeltaPowerLoad(3, MV_LOADS)
        self.near.connect(self.source, THREE)
        self.line.connect_side(self.near, THREE, True)
        self.line.connect_side(self.far, THREE, False)
        self.far.connect(self.load, THREE)
        self.elements = [self.source, self.near, self.line, self.far, self.load]

    def delta_reference(self, bus):
        reference = mv.CyDeltaPotentialRef(3)
        bus.connect(reference, THREE)
        return reference

    def check(self, level):
        near, far = delta_system_reference(level)
        np.testing.assert_allclose(self.near.get_potentials(3), near, rtol=0, atol=1e-6)
        np.testing.assert_allclose(self.far.get_potentials(3), far, rtol=0, atol=1e-6)


def source_bus():
    """A four-wire source on a bus whose neutral a potential reference holds: the three
    elements in that order, and the bus."""
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    bus = mv.CyBus(4, carray(np.append(STAR_VOLTAGES, 0.0)))
    reference = mv.CyPotentialRef()
    bus.connect(source, FOUR)
    bus.connect(reference, [(3, 0)])
    return [source, bus, reference], bus


def earthed_ground():
    earth = mv.CyGround()
    reference = mv.CyPotentialRef()
    earth.connect(reference, [(0, 0)])
    return earth, reference


def faulted_delta_system(delta_reference):
    """The earth-fault study: 50 ohm from the far phase a to earth (elements 5 to 7), with
    the delta reference that a part without neutral would take (element 8) or without."""
    system = DeltaSystem()
    fault = mv.CyAdmittanceLoad(2, carray([FAULT_Y]))
    earth, reference = earthed_ground()
    system.far.connect(fault, [(0, 0)])
    earth.connect(fault, [(0, 1)])
    elements = system.elements + [fault, earth, reference]
    if delta_reference:
        elements.append(system.delta_reference(system.far))

    def check():
        system.check("fault")
        assert abs(fault.get_currents(2)[0]) < 1e-8
    return Built(elements, check)


def delta_references_at(ends):
    system = DeltaSystem()
    buses = {"near": system.near, "far": system.far}
    return Built(system.elements + [system.delta_reference(buses[end]) for end in ends],
                 lambda: system.check("delta"))


def two_delta_systems(shared):
    """Two systems that nothing joins, with one delta reference across the sources' buses
    (element 10) or one each."""
    first, second = DeltaSystem(), DeltaSystem()
    elements = first.elements + second.elements
    if shared:
        reference = mv.CyDeltaPotentialRef(6)
        first.near.connect(reference, THREE)
        second.near.connect(reference, [(k, k + 3) for k in range(3)])
        elements.append(reference)
    else:
        elements += [first.delta_reference(first.near), second.delta_reference(second.near)]

    def check():
        first.check("delta")
        second.check("delta")
    return Built(elements, check)


def cable_earthed_through(earth_tie):
    """The five-segment cable fed by a source whose neutral has no reference of its own:
    the earth tie is elements 2 to 4 (`earth_tie(bus, earth)` returns the tying element)."""
    built = cable_feeder(False)
    earth, reference = earthed_ground()
    tie = earth_tie(built.elements[1], earth)
    buses = built.elements[3::3]

    def check():
        # No current reaches earth: the source's neutral is at 0 V, as in the reference.
        # Through 1e-9 S the level is fixed only as well as the linear solves resolve it:
        # an offset of 1e-5 V moves the residuals by 1e-14 A.
        expected = cable_reference()
        for k, bus in enumerate(buses):
            np.testing.assert_allclose(bus.get_potentials(4), expected[k], rtol=0, atol=1e-5)
    return Built(built.elements[:2] + [tie, earth, reference] + built.elements[2:], check)


def neutral_earthing(y):
    def tie(bus, earth):
        earthing = mv.CyAdmittanceLoad(2, carray([y]))
        bus.connect(earthing, [(3, 0)])
        earth.connect(earthing, [(0, 1)])
        return earthing
    return tie


def shunt_line_to_earth(bus, earth):
    """A short cable without shunt admittance whose ground port is on the earth."""
    cable = mv.CyShuntLine(4, carray(np.zeros(16)), carray(CABLE.ravel() * 0.1))
    stub = mv.CyBus(4, carray(np.append(STAR_VOLTAGES, 0.0)))
    cable.connect_side(bus, FOUR, True)
    cable.connect_side(stub, FOUR, False)
    earth.connect(cable, [(0, 8)])
    return cable


def with_spare_bus(built):
    """The same network and a bus of one port that nothing else uses, listed last."""
    return Built(built.elements + [mv.CyBus(1, carray([0.0]))], built.check)


def de_energised_cable():
    """Behind an open switch (element 3), a cable whose shunt admittances tie it to earth,
    with neutral electrodes of 10 ohm at both ends: passive, earthed, at 0 V."""
    elements, bus = source_bus()
    start = carray(np.append(STAR_VOLTAGES, 0.0))
    switch = mv.CyOpenSwitch(4)
    behind = mv.CyBus(4, start)
    cable = mv.CyShuntLine(4, carray(np.diag(np.full(4, 2e-5j)).ravel()), carray(CABLE.ravel()))
    far = mv.CyBus(4, start)
    earth, earth_reference = earthed_ground()
    switch.connect_side(bus, FOUR, True)
    switch.connect_side(behind, FOUR, False)
    cable.connect_side(behind, FOUR, True)
    cable.connect_side(far, FOUR, False)
    earth.connect(cable, [(0, 8)])
    elements += [switch, behind, cable, far, earth, earth_reference]
    for end in (behind, far):
        electrode = mv.CyAdmittanceLoad(2, carray([0.1]))
        end.connect(electrode, [(3, 0)])
        earth.connect(electrode, [(0, 1)])
        elements.append(electrode)

    def check():
        for end in (behind, far):
            assert np.max(np.abs(end.get_potentials(4))) < 1e-9
    return Built(elements, check)


def advice(earth_free_side):
    """The refusal's advice as printed, on loads behind a switch: the section left out with
    its switch; or an open switch kept, its free side on an earthed ground, what lies behind
    left out. Either way the source's bus keeps the source's voltages."""
    elements, bus = source_bus()
    switch = mv.CyOpenSwitch(4)
    switch.connect_side(bus, FOUR, True)
    if earth_free_side:
        earth, earth_reference = earthed_ground()
        switch.connect_side(earth, [(k, 0) for k in range(4)], False)
        elements += [switch, earth, earth_reference]
    else:  # the section stays connected, but out of the list with its switch
        behind = mv.CyBus(4, carray([100.0, 50.0j, -20.0, 3.0]))
        switch.connect_side(behind, FOUR, False)
        behind.connect(mv.CyPowerLoad(4, BUS_LOADS), FOUR)

    def check():
        np.testing.assert_allclose(bus.get_potentials(4), np.append(STAR_VOLTAGES, 0.0), rtol=0, atol=1e-6)
    return Built(elements, check)


NEWTONS = ["newton", "goldstein"]
# (name, network maker, message or None for a control that solves, solvers, tolerance of the solve)
RULE_CASES = [
    # A part is fixed once.
    ("earth fault with a delta reference", lambda: faulted_delta_system(True), fixed_twice(8, 5), SOLVER_NAMES, 1e-9),
    ("earth fault alone fixes the system", lambda: faulted_delta_system(False), None, NEWTONS, 1e-9),
    ("delta references at both ends", lambda: delta_references_at(["near", "far"]), fixed_twice(6, 5), SOLVER_NAMES,
     1e-9),
    ("one delta reference", lambda: delta_references_at(["near"]), None, SOLVER_NAMES, 1e-9),
    ("one delta reference across two systems", lambda: two_delta_systems(True), across_parts(10, 5), SOLVER_NAMES,
     1e-9),
    ("a delta reference on each system", lambda: two_delta_systems(False), None, SOLVER_NAMES, 1e-9),
    # Ties follow the values.
    ("neutral earthed through 0 S", lambda: cable_earthed_through(neutral_earthing(0.0)), no_reference(0),
     SOLVER_NAMES, 1e-9),
    ("neutral earthed through 1e-9 S", lambda: cable_earthed_through(neutral_earthing(1e-9)), None, NEWTONS, 1e-9),
    ("shunt line with Y = 0 as the only earth tie", lambda: cable_earthed_through(shunt_line_to_earth),
     no_reference(0), NEWTONS, 1e-9),
    # Untied nodes are left out; the rest is judged.
    ("loads behind an open switch beside a spare bus port",
     lambda: with_spare_bus(load_behind_switch(mv.CyOpenSwitch(4))), no_source(5), SOLVER_NAMES, 1e-9),
    ("the same loads behind a closed switch beside a spare bus port",
     lambda: with_spare_bus(load_behind_switch(mv.CySwitch(4))), None, ["sweep"], 1e-9),
    # A passive section without source, earthed, is at 0 V.
    ("de-energised cable with its electrodes", de_energised_cable, None, NEWTONS, 1e-12),
    # The advice of the refusals.
    ("advice: the section left out with its switch", lambda: advice(False), None, SOLVER_NAMES, 1e-9),
    ("advice: an open switch with its free side earthed", lambda: advice(True), None, SOLVER_NAMES, 1e-9),
]


@pytest.mark.parametrize("solver_name", SOLVER_NAMES)
@pytest.mark.parametrize("name, make, message, solvers, tolerance", RULE_CASES, ids=[case[0] for case in RULE_CASES])
def test_each_part_fixed_once_on_the_values_used(name, make, message, solvers, tolerance, solver_name):
    if solver_name not in solvers:
        pytest.skip(f"{name}: not a case for {solver_name}")
    built = make()
    solver = SOLVERS[solver_name](built.network)
    start = solver.get_variables()
    if message is None:
        iterations, error = solver.solve_load_flow(50, tolerance)
        assert error <= tolerance
        built.check()
        return
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            solver.solve_load_flow(50, 1e-9)
        assert str(raised.value) == message
    np.testing.assert_array_equal(solver.get_variables(), start)


def test_the_sweep_refuses_a_passive_section_without_source():
    """The sweep has no step that sets a section no source feeds: it refuses, rather than
    leaving it at its starting potentials."""
    solver = mv.CyBackwardForward(de_energised_cable().network)
    with pytest.raises(RuntimeError) as raised:
        solver.solve_load_flow(50, 1e-9)
    assert str(raised.value) == UNSET_NODE + " (port 4 of element 3)."


def test_an_untied_bus_fails_newton_and_analyse_jacobian_names_it():
    built = with_spare_bus(load_bus(True))
    for solver_name in NEWTONS:
        solver = SOLVERS[solver_name](built.network)
        with pytest.raises(RuntimeError) as raised:
            solver.solve_load_flow(50, 1e-9)
        assert str(raised.value) == "1 Decomposition failed, singular matrix at iteration 0. "
        empty_columns, non_finite_rows = solver.analyse_jacobian()
        assert empty_columns == [len(built.elements) - 1]
        assert non_finite_rows == []
    sweep = SOLVERS["sweep"](built.network)
    assert sweep.solve_load_flow(50, 1e-9)[1] <= 1e-9
    built.check()
