"""OpenDSS side of the benchmark: builds a case with dss-python and times its solves.

Usage: opendss_side.py CASE.json OUT_PREFIX [--tolerance T] [--max-iterations M] [--load-limits TEXT]

Runs on CPython 3.11 (dss-python does not install on the free-threaded
interpreter), in its own process. Writes the same files as engine_side.py.
The script is netdesc.opendss's, from the same description as the engine's
model; no energy meter, no monitor. Potentials are to node 0 in both tools.
"""

import argparse
import json
import time

import numpy as np

from cases import (CONDUCTORS, compared_nodes, memory_kib, read_case, start_measurement, step_powers,
                   time_steps)
from netdesc.opendss import LOAD_LIMITS, Script
from netdesc.opendss_results import Potentials


def solve(circuit, max_iterations):
    circuit.Solution.Solve()
    if not circuit.Solution.Converged:
        raise RuntimeError(f"OpenDSS did not converge in {max_iterations} iterations")
    return circuit.Solution.Iterations


def check_load_order(circuit, names):
    """The loads' iteration order, by which the steps set them, is the case's."""
    found = list(circuit.Loads.AllNames)
    expected = [f"{name}_0".lower() for name in names]
    if found != expected:
        raise RuntimeError("OpenDSS's loads are not one per case load, in the case's order")


def rows(case, reader, circuit):
    values = dict(zip(reader.nodes, reader.read(circuit)))
    return np.array([[values.get(f"{bus}.{c}", 0j) for c in CONDUCTORS] for bus in case["buses"]])


def run(case, description, max_iterations, tolerance, load_limits):
    from dss import DSS

    text = DSS.Text
    kilo = step_powers(case, description) / 1000.0
    steps = [list(zip(row.real.tolist(), row.imag.tolist())) for row in kilo]
    script = Script(description, tolerance, max_iterations, load_limits).build().commands
    record = set(case["record"])
    result = start_measurement()
    solves = []
    for repeat in range(case["repeats"]):
        start = time.perf_counter()
        for command in script:
            text.Command = command
        result["build"].append(time.perf_counter() - start)
        circuit = DSS.ActiveCircuit
        if repeat == 0:
            check_load_order(circuit, case["loads"])
            reader = Potentials(circuit, Script(description), compared_nodes(case, description))

        start = time.perf_counter()
        result["first_iterations"].append(solve(circuit, max_iterations))
        result["first"].append(time.perf_counter() - start)
        if repeat == 0:
            solves.append(rows(case, reader, circuit))

        loads = circuit.Loads

        def set_powers(values):
            loads.First
            for p, q in values:
                loads.kW = p
                loads.kvar = q
                loads.Next

        solves += time_steps(result, steps, set_powers, lambda: solve(circuit, max_iterations),
                             (lambda: rows(case, reader, circuit)) if repeat == 0 else None, record)
        if repeat == 0:
            result["peak_kib"] = memory_kib("VmHWM")
    result["version"] = DSS.Version.splitlines()[0]
    return result, {"solves": np.array(solves)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("out")
    parser.add_argument("--tolerance", type=float, default=1e-10)
    parser.add_argument("--max-iterations", type=int, default=1000)
    parser.add_argument("--load-limits", default=LOAD_LIMITS,
                        help="voltage limits of the loads' law (default: constant power at any voltage)")
    args = parser.parse_args()
    case, description = read_case(args.case)
    result, potentials = run(case, description, args.max_iterations, args.tolerance, args.load_limits)
    with open(args.out + ".json", "w") as stream:
        json.dump(result, stream)
    np.savez(args.out + ".npz", **potentials)


if __name__ == "__main__":
    main()
