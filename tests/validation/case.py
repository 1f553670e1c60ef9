"""Validation cases: a network description (the netdesc package) with its steps and tolerances.

A case file (cases/*.toml) is a network description, see netdesc, with:
- description; s_base and tolerance_pu, which set the tolerances:
  tolerance_pu (1e-6 unless given, with the reason in the description) times
  the nominal voltage of a node's bus, and times s_base / v_nominal for every
  current; sweep (also solve by the backward-forward sweep, for radial
  networks whose every node but earth is written by a forward step);
  solver_tolerance (1e-9 unless given: the solvers' tolerance, A for Newton's
  residuals, V for the sweep's change of potential);
- steps: the time series, each step a table of element name -> new values of
  a load or source, applied in order after the first solve;
- or, instead of elements, network = the name of a feeder that netdesc reads
  from its own data (ieee-european-lv, with minutes: the minutes of the day
  solved, the first one by the first solve), and opendss_load_limits: the
  voltage limits within which OpenDSS keeps its loads at constant power. Such
  a feeder is also run in OpenDSS from its own files, to show that the
  description read from them is the same network.

This module runs on both interpreters (CPython 3.11 with OpenDSS, the
free-threaded 3.13 with this engine); it needs only NumPy and tomllib.
"""

import pathlib
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))  # the netdesc package, at the top of the tree

from netdesc import european_lv  # noqa: E402
from netdesc.description import Network, to_vector  # noqa: E402

CASES_DIR = pathlib.Path(__file__).resolve().parent / "cases"
# Default agreement asked of every potential and current, per unit of the
# case's nominal voltage and of its base current.
TOLERANCE_PU = 1e-6
FEEDERS = {"ieee-european-lv": european_lv}
# Newton residuals are currents in A; the sweep's error is a change of potential in V.
SOLVER_TOLERANCE = 1e-9


class Case(Network):
    def __init__(self, path):
        self.path = pathlib.Path(path)
        with open(self.path, "rb") as f:
            data = tomllib.load(f)
        # The feeder read from its own files, or None.
        self.feeder = FEEDERS[data["network"]] if "network" in data else None
        self.minutes = [int(m) for m in data.get("minutes", [])]
        if self.feeder is not None:
            data = self.feeder.validation_case(data)
        super().__init__(data, self.path.stem)
        self.s_base = float(data["s_base"])
        self.tolerance_pu = float(data.get("tolerance_pu", TOLERANCE_PU))
        self.sweep = bool(data.get("sweep", False))
        self.solver_tolerance = float(data.get("solver_tolerance", SOLVER_TOLERANCE))
        self.steps = data.get("steps", [])
        self.opendss_load_limits = data.get("opendss_load_limits")

    def voltage_tolerance(self, node):
        return self.tolerance_pu * self.nominal(node)

    def current_tolerance(self):
        return self.tolerance_pu * self.s_base / self.v_nominal


def load_cases():
    return [Case(p) for p in sorted(CASES_DIR.glob("*.toml"))]


def step_updates(case):
    """The list of steps, each a dict element name -> new values; step 0 is the case as written."""
    return [{}] + [{name: to_vector(values) for name, values in step.items()} for step in case.steps]
