"""The benchmark's runs: a network description (netdesc) and what is done with it; memory readings.

A case file (JSON) holds a description, the buses whose potentials are
compared (rows of conductors a, b, c, n; a conductor a bus lacks, or earth, is
0 V) and at which solves (record: 0 is the first solve, k the solve after step
k), the loads updated at each step and the steps themselves: either scale
factors applied to every load's power, or one power per load and step. Both
tools (the free-threaded interpreter with this engine, CPython 3.11 with
OpenDSS and power-grid-model) read the same file.
"""

import gc
import json
import math
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))  # the netdesc package, at the top of the tree

from netdesc import european_lv, feeders  # noqa: E402
from netdesc.description import Network, to_complex  # noqa: E402

PHASE_VOLTAGE = feeders.PHASE_VOLTAGE
VOLTAGES = feeders.VOLTAGES
CONDUCTORS = "abcn"
EUROPEAN_LV = "european-lv"


def parse_size(text):
    """'FxB' is F feeders of B buses; a plain N is N buses as feeders of 100 (or one feeder if N < 100)."""
    if "x" in text:
        count, buses = (int(part) for part in text.split("x", 1))
    else:
        total = int(text)
        count, buses = (total // 100, 100) if total >= 100 and total % 100 == 0 else (1, total)
    if count < 1 or buses < 1:
        raise ValueError(f"bad size {text!r}: need at least one feeder of one bus")
    return count, buses


def size_name(count, buses):
    return f"{count}x{buses}"


def step_factors(steps):
    """Load scale factors of the time-series steps after the first solve (the first solve is at 1)."""
    return [1.0 + 0.1 * math.sin(1.0 + 0.9 * s) for s in range(steps)]


def make_case(count, buses, earth_every=0, earth_ohm=10.0, steps=3, repeats=3, seed=1, switched=False):
    """A generated network and the run made on it: every load scaled at each step. `switched`: count
    laterals of buses buses off a trunk, each behind a closed switch (no earthing)."""
    total = count * buses
    if switched:
        description = feeders.switched_laterals(count, buses, seed)
    else:
        description = feeders.feeders(count, buses, earth_every, earth_ohm, seed)
    return {
        "name": size_name(count, buses),
        "description": description,
        "buses": [feeders.SOURCE_BUS] + [feeders.bus_name(i) for i in range(total)],
        "loads": [feeders.load_name(i) for i in range(total)],
        "factors": step_factors(steps),
        "record": [0, steps],
        "repeats": repeats,
    }


def european_lv_case(minutes, repeats=1):
    """The IEEE European LV feeder, solved at the first minute, then at each later one."""
    description = european_lv.description(minutes[0])
    lv = [bus for bus in Network(description).buses if bus != "sourcebus"]
    return {
        "name": EUROPEAN_LV,
        "description": description,
        "buses": lv,
        "loads": european_lv.load_names(),
        "minutes": list(minutes),
        "powers": [[[v.real, v.imag] for v in row] for row in european_lv.powers(minutes[1:])],
        "record": recorded_steps(len(minutes)),
        "repeats": repeats,
    }


def recorded_steps(solves, samples=48):
    """Indices of the solves whose potentials are compared (0: the first solve): spread over the run."""
    return sorted({0, solves - 1} | set(range(0, solves, max(1, solves // samples))))


def step_powers(case, network):
    """Each step's power (VA) of each load, as a (steps, loads) complex array."""
    if "powers" in case:
        values = np.asarray(case["powers"], dtype=float).reshape(-1, len(case["loads"]), 2)
        return values[..., 0] + 1j * values[..., 1]
    base = np.array([to_complex(network.element(name)["values"][0]) for name in case["loads"]])
    return np.array([base * f for f in case["factors"]])


def potential_rows(case, potentials):
    """Rows of conductors a, b, c, n, one per compared bus, from a node -> potential mapping."""
    return np.array([[potentials.get(f"{bus}.{c}", 0j) for c in CONDUCTORS] for bus in case["buses"]])


def compared_nodes(case, network):
    """The nodes of the compared buses that the network has."""
    nodes = set(network.nodes)
    return [f"{bus}.{c}" for bus in case["buses"] for c in CONDUCTORS if f"{bus}.{c}" in nodes]


def write_case(case, path):
    with open(path, "w") as stream:
        json.dump(case, stream)


def read_case(path):
    with open(path) as stream:
        case = json.load(stream)
    return case, Network(case["description"], case["name"])


def memory_kib(field):
    """A field of /proc/self/status in KiB (VmRSS: now, VmHWM: peak since the last reset)."""
    with open("/proc/self/status") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak_memory():
    """Sets this process's peak RSS (VmHWM) back to its present RSS."""
    with open("/proc/self/clear_refs", "w") as stream:
        stream.write("5")


def start_measurement():
    """Frees what can be freed, resets the peak RSS and starts a result with the present RSS."""
    gc.collect()
    reset_peak_memory()
    return {"rss_before_kib": memory_kib("VmRSS"), "build": [], "first": [], "first_iterations": [],
            "update": [], "resolve": [], "resolve_iterations": []}


def time_steps(result, steps, update, solve, snapshot=None, record=()):
    """Each step: update (timed as "update"), then solve (timed as "resolve"; its iterations
    kept unless it returns None); the snapshots of the recorded steps (counted from 1)."""
    snapshots = []
    for step, values in enumerate(steps, start=1):
        start = time.perf_counter()
        update(values)
        middle = time.perf_counter()
        iterations = solve()
        result["resolve"].append(time.perf_counter() - middle)
        result["update"].append(middle - start)
        if iterations is not None:
            result["resolve_iterations"].append(iterations)
        if snapshot is not None and step in record:
            snapshots.append(snapshot())
    return snapshots
