"""A network description: plain data (dicts, lists, strings, numbers) read into elements and nodes.

See the package's docstring for the format. Runs on both interpreters (CPython
3.11 with OpenDSS, the free-threaded 3.13 with this engine); needs NumPy only.
"""

import math

import numpy as np

EARTH = "earth"
# Phase angles of conductors "a", "b" and "c" in a balanced system, degrees.
PHASE_ANGLES = {"a": 0.0, "b": -120.0, "c": 120.0}
A = np.exp(-2j * np.pi / 3)


def to_complex(text):
    if isinstance(text, (int, float, complex)):
        return complex(text)
    text = text.replace(" ", "")
    if "@" in text:
        magnitude, angle = text.split("@")
        return float(magnitude) * np.exp(1j * np.radians(float(angle)))
    return complex(text)


def to_vector(values):
    return np.array([to_complex(v) for v in values], dtype=np.complex128)


def to_matrix(rows):
    return np.array([[to_complex(v) for v in row] for row in rows], dtype=np.complex128)


def complex_text(value):
    """A complex number as the text to_complex reads back exactly."""
    value = complex(value)
    return f"{value.real!r}{value.imag:+.17g}j"


def vector_group(group):
    """'Dyn11' -> ('D', 'y', 11): HV letter, LV letter (the neutral 'n' is a port), clock."""
    return group[0], group[1], int(group.lstrip("DYdyzn"))


def bus_of(node):
    return None if node == EARTH else node.split(".")[0]


def sequence_matrix(z1, z0, n=3):
    """The phase impedance matrix of a balanced n-phase element from its positive- and
    zero-sequence impedances: Zs = (2 Z1 + Z0) / 3 on the diagonal, Zm = (Z0 - Z1) / 3 off it."""
    z = np.full((n, n), (z0 - z1) / 3, dtype=np.complex128)
    np.fill_diagonal(z, (2 * z1 + z0) / 3)
    return z


def balanced_phase_voltages(v_line_line, angle_degrees=0.0):
    """Phase-to-earth voltages a, b, c of a balanced source of the given line-to-line magnitude."""
    return v_line_line / math.sqrt(3) * np.exp(1j * np.radians(angle_degrees)) * np.array([1.0, A, A * A])


class Element:
    """One element of a description: its kind, its name, its terminals and its data."""

    def __init__(self, data):
        self.data = data
        self.kind = data["type"]
        self.name = data["name"]
        self.terminals = terminals_of(data)

    def __getitem__(self, key):
        return self.data[key]

    def get(self, key, default=None):
        return self.data.get(key, default)


def terminals_of(data):
    """The nodes of an element, in the order of its currents in the results."""
    kind = data["type"]
    if kind in ("source", "load") and data.get("connection", "star") == "star":
        return [*data["phases"], data["neutral"]]
    if kind in ("delta_source", "load"):
        return list(data["phases"])
    if kind == "line":
        return [*data["bus1"], *data["bus2"], *([data.get("earth", EARTH)] if "y" in data else [])]
    if kind == "switch":
        return [*data["bus1"], *data["bus2"]]
    if kind == "earthing":
        return [data["node"], EARTH]
    if kind in ("transformer", "single_transformer", "center_transformer"):
        return [*data["hv"], *data["lv"]]
    raise ValueError(f"unknown element type {kind!r}")


class Network:
    """The elements of a description, its nodes and their nominal voltages."""

    def __init__(self, data, name="network"):
        self.name = name
        self.description = data.get("description", "")
        self.frequency = float(data.get("frequency", 50.0))
        self.v_nominal = float(data["v_nominal"])
        # Nominal phase-to-neutral voltage and phase shift of buses away from v_nominal
        # and v_angle (degrees, the default phase shift of every bus).
        self.v_angle = float(data.get("v_angle", 0.0))
        self.bus_nominal = {bus: float(v) for bus, v in data.get("bus_nominal", {}).items()}
        self.bus_angle = {bus: float(a) for bus, a in data.get("bus_angle", {}).items()}
        # Line-to-line kV of the voltage levels, where the network has named them.
        self.voltage_bases = [float(v) for v in data.get("voltage_bases", [])]
        self.linecodes = {name: LineCode(code) for name, code in data.get("linecodes", {}).items()}
        self.elements = [Element(e) for e in data["elements"]]
        self.by_name = {e.name: e for e in self.elements}
        if len(self.by_name) != len(self.elements):
            raise ValueError(f"{self.name}: element names are not unique")
        nodes = {}  # every node but earth, in order of first use
        for element in self.elements:
            for node in element.terminals:
                if node != EARTH:
                    nodes.setdefault(node, None)
        self.nodes = list(nodes)

    @property
    def buses(self):
        """Bus name -> its conductors, in order of first use."""
        result = {}
        for node in self.nodes:
            bus, conductor = node.split(".")
            result.setdefault(bus, []).append(conductor)
        return result

    def element(self, name):
        return self.by_name[name]

    def initial_potential(self, node):
        """A starting guess: the balanced phasor of a phase conductor, 0 for the others."""
        bus, conductor = node.split(".")
        if conductor not in PHASE_ANGLES:
            return 0j
        v = self.nominal(node)
        angle = PHASE_ANGLES[conductor] + self.bus_angle.get(bus, self.v_angle)
        return v * np.exp(1j * np.radians(angle))

    def nominal(self, node):
        """Nominal phase-to-neutral voltage at a node."""
        return self.bus_nominal.get(bus_of(node), self.v_nominal)

    def line_impedance(self, e):
        """Series impedance matrix of a line: its own z, or its line code's per unit length times its length."""
        if "z" in e.data:
            return to_matrix(e["z"])
        return self.linecodes[e["linecode"]].z * float(e["length"])


class LineCode:
    """Series impedance per unit length, as a matrix (z) or as sequence impedances (z1, z0)
    of a balanced line whose neutral is implicit (Kron-reduced into the phases)."""

    def __init__(self, data):
        if "z" in data:
            self.z = to_matrix(data["z"])
            self.sequence = None
        else:
            self.sequence = (to_complex(data["z1"]), to_complex(data["z0"]))
            self.z = sequence_matrix(*self.sequence)
        self.phases = len(self.z)
        self.units = data.get("units", "none")
