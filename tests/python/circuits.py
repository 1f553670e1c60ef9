"""Builders of test circuits and independent reference computations.

The references solve the same circuits with plain NumPy fixed-point
iterations, written from the circuit laws, never from the engine's output.
"""

import numpy as np

import meridel.vantric as mv

A = np.exp(-2j * np.pi / 3)
# Phase-to-neutral source voltages of a balanced 230 V system.
STAR_VOLTAGES = 230.0 * np.array([1.0, A, A * A])
# Line-to-line voltages between phases a-b and b-c of the same system.
DELTA_VOLTAGES = np.array([STAR_VOLTAGES[0] - STAR_VOLTAGES[1], STAR_VOLTAGES[1] - STAR_VOLTAGES[2]])


def carray(values):
    return np.ascontiguousarray(values, dtype=np.complex128)


def constant_control_objects(phases=3):
    """A constant law, a projection, a flexible parameter made of them, and an array that
    gives that parameter to each of `phases` phases."""
    control = mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    projection = mv.CyProjection("euclidean", 1.0, 1.0)
    parameter = mv.CyFlexibleParameter(control, control, projection, 1e4, -1e4, 1e4)
    return control, projection, parameter, np.array([parameter] * phases, dtype=object)


def line_impedance(n):
    """An n by n series impedance: self impedances on the diagonal, mutual elsewhere."""
    z = np.full((n, n), 0.04 + 0.02j)
    np.fill_diagonal(z, 0.2 + 0.1j)
    return z


# Laws of a phase or branch: the current a_k at voltage u (vectorised over k).
def power_law(parameters):
    return lambda u: np.conj(parameters / u)


def current_law(parameters):
    return lambda u: parameters * u / np.abs(u)


def admittance_law(parameters):
    return lambda u: parameters * u


LAWS = {"power": power_law, "current": current_law, "admittance": admittance_law}
STAR_PARAMETERS = {
    "power": carray([1000 + 300j, 2000 + 0j, 500 - 100j]),
    "current": carray([5 - 1j, 8 + 0j, 3 + 1j]),
    "admittance": carray([0.02 - 0.005j, 0.03 + 0j, 0.01 + 0.002j]),
}
DELTA_PARAMETERS = {
    "power": carray([3000 + 1000j, 1500 + 0j, 2500 - 500j]),
    "current": carray([6 - 2j, 4 + 0j, 5 + 1j]),
    "admittance": carray([0.01 - 0.002j, 0.005 + 0j, 0.008 + 0.001j]),
}
STAR_LOADS = {"power": mv.CyPowerLoad, "current": mv.CyCurrentLoad, "admittance": mv.CyAdmittanceLoad}
DELTA_LOADS = {"power": mv.CyDeltaPowerLoad, "current": mv.CyDeltaCurrentLoad, "admittance": mv.CyDeltaAdmittanceLoad}


def fixed_point(v_source, z, port_currents, tolerance=1e-13):
    """Downstream potentials of a line fed at v_source: v2 = v1 - z i(v2)."""
    v2 = v_source.copy()
    for _ in range(500):
        i = port_currents(v2)
        new = v_source - z @ i
        if np.max(np.abs(new - v2)) < tolerance:
            return new, port_currents(new)
        v2 = new
    raise AssertionError("reference iteration did not converge")


def star_reference(law, voltages=STAR_VOLTAGES):
    """Star source (neutral at 0) -> 4-conductor line -> star load."""
    v1 = np.append(voltages, 0.0)

    def currents(v):
        a = law(v[:3] - v[3])
        return np.append(a, -a.sum())

    return fixed_point(v1, line_impedance(4), currents)


def delta_source_potentials(voltages=DELTA_VOLTAGES):
    """Potentials of a delta source whose three potentials sum to zero."""
    m = np.array([[1, -1, 0], [0, 1, -1], [1, 1, 1]], dtype=complex)
    return np.linalg.solve(m, np.array([voltages[0], voltages[1], 0.0]))


def delta_reference(law, voltages=DELTA_VOLTAGES):
    """Delta source (potentials summing to zero) -> 3-conductor line -> delta load."""
    v1 = delta_source_potentials(voltages)

    def currents(v):
        b = law(v - np.roll(v, -1))  # branch k from port k to port k+1
        return b - np.roll(b, 1)

    return fixed_point(v1, line_impedance(3), currents)


SOLVERS = {
    "newton": lambda network: mv.CyNewton(network, False),
    "newton_optimized": lambda network: mv.CyNewton(network, True),
    "goldstein": lambda network: mv.CyNewtonGoldstein(network, False, 0.1, 0.9),
    "sweep": lambda network: mv.CyBackwardForward(network),
}


class Circuit:
    """Source -> bus1 -> line -> bus2 -> load, with its network; keeps every wrapper."""

    def __init__(self, source, reference, load, n, v_initial, reference_pairs, extra=()):
        self.source = source
        self.reference = reference
        self.load = load
        self.bus1 = mv.CyBus(n, carray(v_initial))
        self.bus2 = mv.CyBus(n, carray(v_initial))
        self.line = mv.CySimplifiedLine(n, carray(line_impedance(n).ravel()))
        pairs = [(k, k) for k in range(n)]
        self.bus1.connect(source, pairs)
        self.bus1.connect(reference, reference_pairs)
        self.line.connect_side(self.bus1, pairs, True)
        self.line.connect_side(self.bus2, pairs, False)
        self.bus2.connect(load, pairs)
        # Side 1 of the line faces the source, as the sweep expects.
        elements = [source, reference, self.bus1, self.line, self.bus2, load, *extra]
        self.network = mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))


def star_circuit(load):
    return Circuit(mv.CyVoltageSource(4, carray(STAR_VOLTAGES)), mv.CyPotentialRef(), load, 4,
                   np.append(STAR_VOLTAGES, 0.0), [(3, 0)])


def delta_circuit(load):
    return Circuit(mv.CyDeltaVoltageSource(3, carray(DELTA_VOLTAGES)), mv.CyDeltaPotentialRef(3), load, 3,
                   delta_source_potentials(), [(0, 0), (1, 1), (2, 2)])
