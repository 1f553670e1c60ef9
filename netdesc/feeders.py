"""The benchmark's generated feeders as network descriptions.

F feeders of B buses hang from one source bus, an ideal balanced source whose
neutral is earth. Every bus has a single-phase constant-power load (phases a,
b, c in turn, phase to neutral) and is fed by a four-wire line with a full 4x4
series impedance. Optionally the neutral is earthed through a resistance every
k buses of a feeder, or is earth itself there when that resistance is 0.

Each feeder is 1 km long and carries about 100 kW, whatever B, so every size
stays solvable and the long feeder differs from the short ones by its depth only.

Switched laterals: one feeder whose trunk has F sections and, at each trunk
bus, a closed switch and then a lateral of B buses with their loads, the
neutral earthed at the source only (each lateral is a section without a
reference of its own, behind its switch). All its lines are sections of the
same 1 km of cable, and its loads carry about 100 kW in all.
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


def star_load(i, four, phase, power):
    """Load i, single-phase on `phase` of the conductors `four` (phases a, b, c, neutral)."""
    return {"type": "load", "name": load_name(i), "kind": "power", "phases": [four[phase]], "neutral": four[3],
            "values": [complex_text(power)]}


def powers(total, per_load, rng):
    p = per_load * rng.uniform(0.5, 1.5, total)
    return p + 1j * p * math.tan(math.acos(POWER_FACTOR))


def description(text, z, elements):
    return {
        "description": text,
        "v_nominal": PHASE_VOLTAGE,
        "voltage_bases": [PHASE_VOLTAGE * math.sqrt(3) / 1000],
        "linecodes": {"cable": {"z": [[complex_text(v) for v in row] for row in z]}},
        "elements": elements,
    }


def source_element():
    source = [f"{SOURCE_BUS}.{c}" for c in "abc"]
    return source, {"type": "source", "name": "grid", "phases": source, "neutral": "earth",
                    "voltages": [complex_text(v) for v in VOLTAGES]}


def line(name, upstream, downstream):
    return {"type": "line", "name": name, "bus1": upstream, "bus2": downstream, "linecode": "cable", "length": 1.0}


def switched_laterals(count, buses, seed=1):
    """A trunk of count sections, each trunk bus feeding a lateral of buses buses behind a closed switch."""
    rng = np.random.default_rng(seed)
    total = count * buses
    power = powers(total, FEEDER_POWER_W / total, rng)
    source, element = source_element()
    elements = [element]
    upstream = source + ["earth"]
    for f in range(count):
        junction = [f"t{f}.{c}" for c in "abcn"]
        elements.append(line(f"lt{f}", upstream, junction))
        upstream = junction
        start = [f"s{f}.{c}" for c in "abcn"]
        elements.append({"type": "switch", "name": f"k{f}", "bus1": junction, "bus2": start})
        previous = start
        for b in range(buses):
            i = f * buses + b
            four = [f"{bus_name(i)}.{c}" for c in "abcn"]
            elements.append(line(f"l{i}", previous, four))
            elements.append(star_load(i, four, i % 3, power[i]))
            previous = four
    return description(f"a trunk of {count} laterals of {buses} buses, each behind a closed switch",
                       section_impedance(count + total), elements)


def feeders(count, buses, earth_every=0, earth_ohm=10.0, seed=1):
    """The description of count feeders of buses buses (plain data, JSON-ready)."""
    rng = np.random.default_rng(seed)
    total = count * buses
    position = np.arange(total) % buses
    power = powers(total, FEEDER_POWER_W / buses, rng)
    earthed = set() if earth_every <= 0 else {int(i) for i in np.flatnonzero((position + 1) % earth_every == 0)}
    source, element = source_element()
    elements = [element]
    solid = earth_ohm == 0

    def conductors(i):
        """Phases and neutral of bus i; a neutral earthed without resistance is earth itself."""
        bus = bus_name(i)
        return [f"{bus}.{c}" for c in "abc"] + ["earth" if solid and i in earthed else f"{bus}.n"]

    for i in range(total):
        four = conductors(i)
        upstream = source + ["earth"] if position[i] == 0 else conductors(i - 1)
        elements.append(line(f"l{i}", upstream, four))
        elements.append(star_load(i, four, i % 3, power[i]))
        if i in earthed and not solid:
            elements.append({"type": "earthing", "name": f"e{i}", "node": four[3], "z": earth_ohm})
    return description(f"{count} feeders of {buses} buses", section_impedance(buses), elements)
