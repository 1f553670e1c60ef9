"""The benchmark networks, the description both tools build them from, and memory readings.

A case is radial: F feeders of B buses hang from one source bus. Every bus has a
single-phase constant-power load (phases a, b, c in turn, phase to neutral) and
is fed by a four-wire line with a full 4x4 series impedance. Optionally the
neutral is earthed through a resistance every k buses of a feeder.

Each feeder is 1 km long and carries about 100 kW, whatever B, so every size
stays solvable and the long feeder differs from the short ones by its depth only.
The description is plain JSON: the engine side (free-threaded interpreter) and
the OpenDSS side (CPython 3.11) read the same file.
"""

import gc
import json
import math

import numpy as np

PHASE_VOLTAGE = 230.0
A = np.exp(-2j * np.pi / 3)
VOLTAGES = PHASE_VOLTAGE * np.array([1.0, A, A * A])
# A 240 mm2 aluminium LV cable (self and mutual terms, ohm per km); the neutral
# is a conductor like the phases.
Z_SELF_PER_KM = 0.125 + 0.080j
Z_MUTUAL_PER_KM = 0.045 + 0.030j
FEEDER_LENGTH_KM = 1.0
FEEDER_POWER_W = 100e3
POWER_FACTOR = 0.95


def parse_size(text):
    """'FxB' is F feeders of B buses; a plain N is N buses as feeders of 100 (or one feeder if N < 100)."""
    if "x" in text:
        feeders, buses = (int(part) for part in text.split("x", 1))
    else:
        total = int(text)
        feeders, buses = (total // 100, 100) if total >= 100 and total % 100 == 0 else (1, total)
    if feeders < 1 or buses < 1:
        raise ValueError(f"bad size {text!r}: need at least one feeder of one bus")
    return feeders, buses


def size_name(feeders, buses):
    return f"{feeders}x{buses}"


def section_impedance(buses):
    z = np.full((4, 4), Z_MUTUAL_PER_KM)
    np.fill_diagonal(z, Z_SELF_PER_KM)
    return z * FEEDER_LENGTH_KM / buses


def step_factors(steps):
    """Load scale factors of the time-series steps after the first solve (the first solve is at 1)."""
    return [1.0 + 0.1 * math.sin(1.0 + 0.9 * s) for s in range(steps)]


def make_case(feeders, buses, earth_every=0, earth_ohm=10.0, steps=3, repeats=3, seed=1):
    """The description of one network and of the run made on it."""
    rng = np.random.default_rng(seed)
    count = feeders * buses
    position = np.arange(count) % buses
    parent = np.where(position == 0, -1, np.arange(count) - 1)
    phase = np.arange(count) % 3
    p = FEEDER_POWER_W / buses * rng.uniform(0.5, 1.5, count)
    q = p * math.tan(math.acos(POWER_FACTOR))
    earthed = [] if earth_every <= 0 else [int(i) for i in np.flatnonzero((position + 1) % earth_every == 0)]
    z = section_impedance(buses)
    return {
        "name": size_name(feeders, buses),
        "feeders": feeders,
        "buses_per_feeder": buses,
        "voltages": [[v.real, v.imag] for v in VOLTAGES],
        "z_line": [[v.real, v.imag] for v in z.ravel()],
        "parent": parent.tolist(),
        "phase": phase.tolist(),
        "power": [[a, b] for a, b in zip(p.tolist(), q.tolist())],
        "earthed": earthed,
        "earth_ohm": earth_ohm,
        "steps": step_factors(steps),
        "repeats": repeats,
    }


def write_case(case, path):
    with open(path, "w") as stream:
        json.dump(case, stream)


def read_case(path):
    with open(path) as stream:
        return json.load(stream)


def complex_array(pairs):
    values = np.asarray(pairs, dtype=float).reshape(-1, 2)
    return np.ascontiguousarray(values[:, 0] + 1j * values[:, 1])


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
