"""Validation cases: reading the case files shared by both engines.

A case file (cases/*.toml) describes one network once. Nodes are written
"bus.conductor" (for example "b1.a", "b1.n") or "earth"; the builders of this
engine (engine.py) and of OpenDSS (opendss.py) both start from the Case
object below, so that the two models cannot drift apart.

Complex numbers are strings: "1.5+0.2j" or, in polar form, "230@-120"
(magnitude, then angle in degrees). Matrices are lists of rows. Units are
V, A, ohm, S and VA unless a name says otherwise.

A case file holds:
- description; v_nominal (phase-to-neutral voltage of the buses not listed in
  bus_nominal) and s_base, which set the tolerances: tolerance_pu (1e-6 unless
  given, with the reason in the description) times the nominal voltage of a
  node's bus, and times s_base / v_nominal for every current; bus_nominal and
  bus_angle (nominal voltage and phase shift of other buses, also the solvers'
  starting point); sweep (also solve by the backward-forward sweep, for
  radial networks whose every node but earth is written by a forward step);
- elements, each with a type and a unique name:
  source (phases, neutral, voltages per phase, z: impedance per phase behind
  the ideal source), delta_source (phases, voltages U_ab and U_bc, z),
  line (bus1, bus2: nodes at both ends; z: series impedance matrix; y: shunt
  admittance matrix, making it a pi model with its earth port on earth),
  switch (bus1, bus2, open), earthing (node, z to earth),
  load (kind power, current or admittance; connection star with phases and
  neutral, or delta with phases; values per phase or per branch in this
  engine's terms: S drawn, current relative to the voltage angle, admittance),
  transformer (vector_group such as "Dyn11", hv and lv nodes),
  single_transformer (hv and lv: two nodes each), center_transformer (hv: two
  nodes, lv: end a, end b, tap); transformers have kva, kv_hv, kv_lv,
  r_percent, x_percent, noload_percent and imag_percent (see
  engine.transformer_parameters);
- steps: the time series, each step a table of element name -> new values of
  a load or source, applied in order after the first solve.

This module runs on both interpreters (CPython 3.11 with OpenDSS, the
free-threaded 3.13 with this engine); it needs only NumPy and tomllib.
"""

import pathlib
import tomllib

import numpy as np

CASES_DIR = pathlib.Path(__file__).resolve().parent / "cases"
EARTH = "earth"
# Default agreement asked of every potential and current, per unit of the
# case's nominal voltage and of its base current.
TOLERANCE_PU = 1e-6
# Phase angles of conductors "a", "b" and "c" in a balanced system, degrees.
PHASE_ANGLES = {"a": 0.0, "b": -120.0, "c": 120.0}


def to_complex(text):
    if isinstance(text, (int, float)):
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


def vector_group(group):
    """'Dyn11' -> ('D', 'y', 11): HV letter, LV letter (the neutral 'n' is a port), clock."""
    return group[0], group[1], int(group.lstrip("DYdyzn"))


def bus_of(node):
    return None if node == EARTH else node.split(".")[0]


class Element:
    """One element of a case: its kind, its name, its terminals and its data."""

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


class Case:
    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.name = self.path.stem
        with open(self.path, "rb") as f:
            data = tomllib.load(f)
        self.description = data["description"]
        self.frequency = float(data.get("frequency", 50.0))
        self.v_nominal = float(data["v_nominal"])
        self.s_base = float(data["s_base"])
        self.tolerance_pu = float(data.get("tolerance_pu", TOLERANCE_PU))
        # Nominal phase-to-neutral voltage and phase shift of buses away from v_nominal.
        self.bus_nominal = {bus: float(v) for bus, v in data.get("bus_nominal", {}).items()}
        self.bus_angle = {bus: float(a) for bus, a in data.get("bus_angle", {}).items()}
        self.sweep = bool(data.get("sweep", False))
        self.elements = [Element(e) for e in data["elements"]]
        names = [e.name for e in self.elements]
        if len(set(names)) != len(names):
            raise ValueError(f"{self.name}: element names are not unique")
        self.steps = data.get("steps", [])
        self.nodes = []  # every node but earth, in order of first use
        for element in self.elements:
            for node in element.terminals:
                if node != EARTH and node not in self.nodes:
                    self.nodes.append(node)

    @property
    def buses(self):
        """Bus name -> its conductors, in order of first use."""
        result = {}
        for node in self.nodes:
            bus, conductor = node.split(".")
            result.setdefault(bus, []).append(conductor)
        return result

    def element(self, name):
        return next(e for e in self.elements if e.name == name)

    def initial_potential(self, node):
        """A starting guess: the balanced phasor of a phase conductor, 0 for the others."""
        bus, conductor = node.split(".")
        if conductor not in PHASE_ANGLES:
            return 0j
        v = self.nominal(node)
        angle = PHASE_ANGLES[conductor] + self.bus_angle.get(bus, 0.0)
        return v * np.exp(1j * np.radians(angle))

    def nominal(self, node):
        """Nominal phase-to-neutral voltage at a node."""
        return self.bus_nominal.get(bus_of(node), self.v_nominal)

    def voltage_tolerance(self, node):
        return self.tolerance_pu * self.nominal(node)

    def current_tolerance(self):
        return self.tolerance_pu * self.s_base / self.v_nominal


def load_cases():
    return [Case(p) for p in sorted(CASES_DIR.glob("*.toml"))]


def step_updates(case):
    """The list of steps, each a dict element name -> new values; step 0 is the case as written."""
    return [{}] + [{name: to_vector(values) for name, values in step.items()} for step in case.steps]
