"""The benchmark's generated feeders as network descriptions.

F feeders of B buses hang from one source bus, an ideal balanced source whose
neutral is earth. Every bus has a single-phase constant-power load (phases a,
b, c in turn, phase to neutral) and is fed by a four-wire line with a full 4x4
series impedance. Optionally the neutral is earthed through a resistance every
k buses of a feeder, or is earth itself there when that resistance is 0.

Each feeder is 1 km long and carries about 100 kW, whatever B, so every size
stays solvable and the long feeder differs from the short ones by its depth only.
"""

import math

import numpy as np

from .description import A, complex_text

PHASE_VOLTAGE = 230.0
VOLTAGES = PHASE_VOLTAGE * np.array([1.0, A, A * A])
# A 240 mm2 aluminium LV cable (self and mutual terms, ohm per km); the neutral
# is a conductor like the phases.
Z_SELF_PER_KM = 0.125 + 0.080j
Z_MUTUAL_PER_KM = 0.045 + 0.030j
FEEDER_LENGTH_KM = 1.0
FEEDER_POWER_W = 100e3
POWER_FACTOR = 0.95
SOURCE_BUS = "sourcebus"


def section_impedance(buses):
    z = np.full((4, 4), Z_MUTUAL_PER_KM)
    np.fill_diagonal(z, Z_SELF_PER_KM)
    return z * FEEDER_LENGTH_KM / buses


def bus_name(i):
    return f"b{i}"


def load_name(i):
    return f"d{i}"


def feeders(count, buses, earth_every=0, earth_ohm=10.0, seed=1):
    """The description of count feeders of buses buses (plain data, JSON-ready)."""
    rng = np.random.default_rng(seed)
    total = count * buses
    position = np.arange(total) % buses
    phase = np.arange(total) % 3
    p = FEEDER_POWER_W / buses * rng.uniform(0.5, 1.5, total)
    q = p * math.tan(math.acos(POWER_FACTOR))
    earthed = set() if earth_every <= 0 else {int(i) for i in np.flatnonzero((position + 1) % earth_every == 0)}
    source = [f"{SOURCE_BUS}.{c}" for c in "abc"]
    elements = [{"type": "source", "name": "grid", "phases": source, "neutral": "earth",
                 "voltages": [complex_text(v) for v in VOLTAGES]}]
    solid = earth_ohm == 0

    def conductors(i):
        """Phases and neutral of bus i; a neutral earthed without resistance is earth itself."""
        bus = bus_name(i)
        return [f"{bus}.{c}" for c in "abc"] + ["earth" if solid and i in earthed else f"{bus}.n"]

    for i in range(total):
        four = conductors(i)
        upstream = source + ["earth"] if position[i] == 0 else conductors(i - 1)
        elements.append({"type": "line", "name": f"l{i}", "bus1": upstream, "bus2": four, "linecode": "cable",
                         "length": 1.0})
        elements.append({"type": "load", "name": load_name(i), "kind": "power", "phases": [four[phase[i]]],
                         "neutral": four[3], "values": [complex_text(complex(p[i], q[i]))]})
        if i in earthed and not solid:
            elements.append({"type": "earthing", "name": f"e{i}", "node": four[3], "z": earth_ohm})
    z = section_impedance(buses)
    return {
        "description": f"{count} feeders of {buses} buses",
        "v_nominal": PHASE_VOLTAGE,
        "voltage_bases": [PHASE_VOLTAGE * math.sqrt(3) / 1000],
        "linecodes": {"cable": {"z": [[complex_text(v) for v in row] for row in z]}},
        "elements": elements,
    }
