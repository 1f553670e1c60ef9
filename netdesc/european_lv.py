"""The IEEE European LV test feeder (data/ieee-european-lv) as a network description.

The feeder's OpenDSS files are read, not run: the source is an ideal 11 kV
source behind its sequence impedances, worked out from its short-circuit
currents as OpenDSS does (source_impedances); the 800 kVA transformer is Dyn1
(OpenDSS's delta-wye lags by 30 degrees), with OpenDSS's default %R of 0.2 per
winding; the lines use the sequence data of their line codes, the neutral
implicit and earthed, so every LV bus has three phases and the neutral is
earth; each load is a single-phase constant-power load from its phase to
earth, 1 kW at power factor 0.95 times its one-minute profile (minute m of
the day is line m of the profile, as OpenDSS's yearly run of 1,440 one-minute
steps reads it).

For profiling from Python:

    from netdesc.european_lv import engine_day
    day = engine_day()                 # engine objects at minute 1, powers of every minute
    solver = meridel.vantric.CyNewton(day.network, True)
    for minute in range(1, 1441):
        day.set_minute(minute)         # every load's power (update_powers)
        solver.solve_load_flow(100, 1e-8)
"""

import math
import pathlib
import re

import numpy as np

from .description import Network, balanced_phase_voltages, complex_text

DATA = pathlib.Path(__file__).resolve().parent / "data" / "ieee-european-lv"
MINUTES = 1440
SNAPSHOT_MINUTE = 566  # the published on-peak snapshot
PHASES = "abc"
# OpenDSS's defaults where the feeder gives none.
VSOURCE_X1R1 = 4.0
VSOURCE_X0R0 = 3.0
WINDING_R_PERCENT = 0.2
PROPERTY = re.compile(r"([\w%]+)=(\[[^\]]*\]|\([^)]*\)|\S+)")
# The commands of Master.dss that build the feeder (not those that report or solve it).
KEPT_COMMANDS = ("clear", "set", "new", "edit", "batchedit", "calcvoltagebases")
LV_PHASE_VOLTAGE = 230.0  # the tolerances' base
LV_ANGLE = -30.0  # Dyn1


def properties(line):
    """The key=value properties of an OpenDSS command, keys in lower case."""
    return {key.lower(): value for key, value in PROPERTY.findall(line)}


def commands(name, verb="new"):
    """(object name, properties) of each command of a feeder file that creates or edits an object."""
    result = []
    for line in (DATA / name).read_text().splitlines():
        words = line.split()
        if len(words) >= 2 and words[0].lower() == verb:
            result.append((words[1].split(".", 1)[1], properties(line)))
    return result


def source_impedances(kv, isc3, isc1, x1r1=VSOURCE_X1R1, x0r0=VSOURCE_X0R0):
    """Positive- and zero-sequence impedances (ohm) of a source of line-to-line kv with the
    given three-phase and single-phase short-circuit currents (A, OpenDSS's Isc3 and Isc1):
    |Z1| = U / Isc3 at X1/R1, and Z0 at X0/R0 such that a single-phase fault draws Isc1,
    |2 Z1 + Z0| = 3 U / Isc1, with U = kv / sqrt 3 the phase voltage."""
    u = kv * 1e3 / math.sqrt(3)
    r1 = u / isc3 / math.sqrt(1 + x1r1**2)
    x1 = r1 * x1r1
    # (2 r1 + r0)^2 + (2 x1 + r0 x0r0)^2 = (3 U / Isc1)^2, a quadratic in r0.
    a = 1 + x0r0**2
    b = 4 * (r1 + x1 * x0r0)
    c = 4 * (r1**2 + x1**2) - (3 * u / isc1) ** 2
    r0 = (-b + math.sqrt(b * b - 4 * a * c)) / (2 * a)
    return complex(r1, x1), complex(r0, r0 * x0r0)


def phase_nodes(bus, phases=PHASES):
    return [f"{bus}.{p}" for p in phases]


def source():
    _, grid = next(c for c in commands("Master.dss", "edit") if c[0].lower() == "source")
    kv, pu = float(grid["basekv"]), float(grid["pu"])
    z1, z0 = source_impedances(kv, float(grid["isc3"]), float(grid["isc1"]))
    return kv, {"type": "source", "name": "grid", "phases": phase_nodes("sourcebus"), "neutral": "earth",
                "voltages": [complex_text(v) for v in balanced_phase_voltages(kv * pu * 1e3)],
                "z1": complex_text(z1), "z0": complex_text(z0)}


def transformer():
    (name, t), = commands("Transformers.txt")
    hv, lv = t["buses"].strip("[]").split()
    kv_hv, kv_lv = (float(v) for v in t["kvs"].strip("[]").split())
    kva = float(t["kvas"].strip("[]").split()[0])
    if t["conns"].strip("[]").lower().split() != ["delta", "wye"]:
        raise ValueError("the feeder's transformer is no longer delta-wye")
    return {"type": "transformer", "name": name, "vector_group": "Dyn1", "hv": phase_nodes(hv.lower()),
            "lv": phase_nodes(lv) + ["earth"], "kva": kva, "kv_hv": kv_hv, "kv_lv": kv_lv,
            "r_percent": 2 * WINDING_R_PERCENT, "x_percent": float(t["xhl"]),
            "noload_percent": 0.0, "imag_percent": 0.0}


def linecodes():
    result = {}
    for name, code in commands("LineCode.txt"):
        if code["units"].lower() != "km" or float(code["c1"]) != 0 or float(code["c0"]) != 0:
            raise ValueError(f"line code {name}: expected km and no capacitance")
        result[name] = {"z1": complex_text(complex(float(code["r1"]), float(code["x1"]))),
                        "z0": complex_text(complex(float(code["r0"]), float(code["x0"]))), "units": "km"}
    return result


def lines():
    result = []
    for name, line in commands("Lines.txt"):
        if line["units"].lower() != "m":
            raise ValueError(f"line {name}: expected a length in m")
        result.append({"type": "line", "name": name, "bus1": phase_nodes(line["bus1"]),
                       "bus2": phase_nodes(line["bus2"]), "linecode": line["linecode"],
                       "length": float(line["length"]) / 1000})
    return result


def loads():
    """(name, node, kW, power factor, shape) of every load."""
    result = []
    for name, load in commands("Loads.txt"):
        bus, phase = load["bus1"].split(".")
        result.append((name, f"{bus}.{PHASES[int(phase) - 1]}", float(load["kw"]), float(load["pf"]), load["yearly"]))
    return result


def shape_files():
    """Load shape -> its profile file."""
    return {name: DATA / re.search(r"file=([^)\s]+)", shape["mult"]).group(1)
            for name, shape in commands("LoadShapes.txt")}


def powers(minutes=None):
    """Complex power (VA) drawn by every load (columns, in the order of Loads.txt) at each
    minute (rows; minutes counted from 1, all 1,440 by default)."""
    files = shape_files()
    columns = []
    for _, _, kw, pf, shape in loads():
        p = kw * 1e3 * np.loadtxt(files[shape])
        columns.append(p + 1j * p * math.tan(math.acos(pf)))
    table = np.column_stack(columns)
    if len(table) != MINUTES:
        raise ValueError(f"expected {MINUTES} minutes of load profiles, found {len(table)}")
    return table if minutes is None else table[np.asarray(minutes) - 1]


def description(minute=SNAPSHOT_MINUTE):
    """The feeder as a description (plain data), its loads at the given minute."""
    kv, grid = source()
    values = powers([minute])[0]
    elements = [grid, transformer()] + lines()
    for (name, node, _, _, _), value in zip(loads(), values):
        elements.append({"type": "load", "name": name, "kind": "power", "phases": [node], "neutral": "earth",
                         "values": [complex_text(value)]})
    tr = elements[1]
    return {
        "description": "IEEE European LV test feeder",
        "v_nominal": LV_PHASE_VOLTAGE,
        "v_angle": LV_ANGLE,
        "bus_nominal": {"sourcebus": kv * 1e3 / math.sqrt(3)},
        "bus_angle": {"sourcebus": 0.0},
        "voltage_bases": [tr["kv_hv"], tr["kv_lv"]],
        "frequency": 50.0,
        "linecodes": linecodes(),
        "elements": elements,
    }


def load_names():
    return [name for name, *_ in loads()]


def validation_case(data):
    """A validation case's data completed with the feeder: its description at the first of the
    case's minutes, and one step per later minute that sets every load."""
    minutes = [int(m) for m in data["minutes"]]
    result = description(minutes[0])
    names = load_names()
    table = powers(minutes[1:]) if len(minutes) > 1 else np.zeros((0, len(names)))
    result["steps"] = [{name: [complex_text(v)] for name, v in zip(names, row)} for row in table]
    result.update({key: value for key, value in data.items() if key not in ("network", "minutes")})
    return result


class Day:
    """The feeder in this engine's objects and the loads' powers of every minute."""

    def __init__(self, first_minute=1):
        from .engine import Network as EngineNetwork

        self.description = Network(description(first_minute), "ieee-european-lv")
        self.engine = EngineNetwork(self.description)
        self.network = self.engine.network  # a CyElectricalNetwork
        self.objects = self.engine.objects
        self.loads = self.engine.objects_of(load_names())  # CyPowerLoad, one phase each
        # powers[m - 1, k]: load k's complex power (VA) at minute m, as contiguous one-value arrays.
        self.powers = powers()
        self.minute_values = [[np.ascontiguousarray(row[k : k + 1]) for k in range(row.size)] for row in self.powers]

    def set_minute(self, minute):
        for load, value in zip(self.loads, self.minute_values[minute - 1]):
            load.update_powers(value)


def engine_day(first_minute=1):
    return Day(first_minute)


def original_commands(load_limits):
    """The feeder as its own Master.dss builds it in OpenDSS, for a yearly run of one-minute
    steps, without its monitors, energy meter and bus coordinates; the loads given the
    voltage limits load_limits and the transformer ppm_antifloat=0 (no capacitance to earth)."""
    folder = DATA.as_posix()
    result = []
    for line in (DATA / "Master.dss").read_text().splitlines():
        text = line.strip()
        word = text.split()[0].lower() if text else ""
        if word == "redirect":
            name = text.split()[1]
            if name.lower() == "monitors.txt":
                continue
            result.append(f"redirect {folder}/{name}")
        elif word in KEPT_COMMANDS and not text.lower().startswith("new energymeter"):
            result.append(text)
        if word == "redirect" and name.lower() == "loads.txt":
            result.append(f"batchedit load..* {load_limits}")
    result += ["batchedit transformer..* ppm_antifloat=0", "set mode=yearly stepsize=1m number=1"]
    return result
