"""Engine side of the benchmark: builds a case with meridel.vantric and times one solver.

Usage: engine_side.py CASE.json SOLVER OUT_PREFIX [--tolerance T] [--max-iterations M]

Runs in a fresh process (one per case and solver) so that its peak memory is
that of this solver alone. Writes OUT_PREFIX.json (times in seconds, iterations,
memory in KiB; or the message of a solver that refuses the network) and
OUT_PREFIX.npz (potentials of the compared buses at the recorded solves, "solves": solves x buses x conductors a, b, c, n).
"""

import argparse
import gc
import json
import sys
import time

import numpy as np

from cases import memory_kib, potential_rows, read_case, start_measurement, step_powers, time_steps
from netdesc.engine import SOLVERS, Network, Plan, solve


# The code that begins the message of a solver refusing a network it cannot solve.
REFUSED = "2 "


class Run:
    """One case's engine network and the loads a step updates."""

    def __init__(self, case, plan):
        self.case = case
        self.engine = Network(plan)
        self.loads = self.engine.objects_of(case["loads"])

    def set_powers(self, values):
        for load, value in zip(self.loads, values):
            load.update_powers(value)

    def potentials(self):
        return potential_rows(self.case, self.engine.potentials())


def load_values(case, description):
    """Every step's load values as contiguous one-value arrays, made before anything is measured."""
    table = step_powers(case, description)
    return [[np.ascontiguousarray(row[k : k + 1]) for k in range(row.size)] for row in table]


def run(case, description, kind, max_iterations, tolerance):
    steps = load_values(case, description)
    plan = Plan(description)  # the description's Python side, outside the measurement
    record = set(case["record"])
    result = start_measurement()
    solves = []
    for repeat in range(case["repeats"]):
        start = time.perf_counter()
        network = Run(case, plan)
        try:
            solver = SOLVERS[kind](network.engine.network)
            result["build"].append(time.perf_counter() - start)
            start = time.perf_counter()
            result["first_iterations"].append(solve(solver, max_iterations, tolerance))
        except RuntimeError as error:
            if not str(error).startswith(REFUSED):
                raise
            return {"refused": str(error)}, None
        result["first"].append(time.perf_counter() - start)
        if repeat == 0:
            solves.append(network.potentials())

        solves += time_steps(result, steps, network.set_powers, lambda: solve(solver, max_iterations, tolerance),
                             network.potentials if repeat == 0 else None, record)
        if repeat == 0:
            result["peak_kib"] = memory_kib("VmHWM")
        solver = network = None  # released before the next repeat
        gc.collect()
    return result, {"solves": np.array(solves)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("solver", choices=sorted(SOLVERS))
    parser.add_argument("out")
    parser.add_argument("--tolerance", type=float, default=1e-9)
    parser.add_argument("--max-iterations", type=int, default=100)
    args = parser.parse_args()
    case, description = read_case(args.case)
    result, potentials = run(case, description, args.solver, args.max_iterations, args.tolerance)
    result["gil"] = bool(getattr(sys, "_is_gil_enabled", lambda: True)())
    with open(args.out + ".json", "w") as stream:
        json.dump(result, stream)
    if potentials is not None:
        np.savez(args.out + ".npz", **potentials)


if __name__ == "__main__":
    main()
