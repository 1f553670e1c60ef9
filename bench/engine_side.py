"""Engine side of the benchmark: builds a case with meridel.vantric and times one solver.

Usage: engine_side.py CASE.json SOLVER OUT_PREFIX [--tolerance T] [--max-iterations M]

Runs in a fresh process (one per size and solver) so that its peak memory is
that of this solver alone. Writes OUT_PREFIX.json (times in seconds, iterations,
memory in KiB) and OUT_PREFIX.npz (bus potentials after the first solve and
after the last time-series step, one row of four conductors per bus, the source
bus first).
"""

import argparse
import gc
import json
import sys
import time

import numpy as np

import meridel.vantric as mv
from cases import complex_array, memory_kib, read_case, start_measurement

ALL = [(0, 0), (1, 1), (2, 2), (3, 3)]
SOLVERS = {
    "newton": lambda network: mv.CyNewton(network, True),
    "newton-noopt": lambda network: mv.CyNewton(network, False),
    "goldstein": lambda network: mv.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "goldstein-noopt": lambda network: mv.CyNewtonGoldstein(network, False, 0.1, 0.9),
    "sweep": lambda network: mv.CyBackwardForward(network),
}


class Network:
    """The engine's elements of a case; the wrappers are kept alive with the network."""

    def __init__(self, case):
        voltages = complex_array(case["voltages"])
        initial = np.append(voltages, 0.0)
        z_line = complex_array(case["z_line"])
        powers = complex_array(case["power"])
        earthed = set(case["earthed"])
        earth_admittance = np.array([1.0 / case["earth_ohm"]], dtype=np.complex128)

        source = mv.CyVoltageSource(4, voltages)
        self.source_bus = mv.CyBus(4, initial)
        reference = mv.CyPotentialRef()
        self.source_bus.connect(source, ALL)
        self.source_bus.connect(reference, [(3, 0)])  # the source's neutral is held at 0 V
        elements = [source, self.source_bus, reference]
        self.buses = []
        self.loads = []
        for i, (parent, phase) in enumerate(zip(case["parent"], case["phase"])):
            line = mv.CySimplifiedLine(4, z_line)
            bus = mv.CyBus(4, initial)
            load = mv.CyPowerLoad(2, powers[i : i + 1])
            line.connect_side(self.source_bus if parent < 0 else self.buses[parent], ALL, True)
            line.connect_side(bus, ALL, False)
            bus.connect(load, [(phase, 0), (3, 1)])
            elements += [line, bus, load]
            if i in earthed:
                # A resistance from the neutral to earth: an admittance load whose
                # neutral port is held at 0 V.
                earth = mv.CyAdmittanceLoad(2, earth_admittance)
                ground = mv.CyPotentialRef()
                bus.connect(earth, [(3, 0)])
                ground.connect(earth, [(0, 1)])
                elements += [earth, ground]
            self.buses.append(bus)
            self.loads.append(load)
        self.elements = elements
        self.network = mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))

    def potentials(self):
        rows = [self.source_bus.get_potentials(4)] + [bus.get_potentials(4) for bus in self.buses]
        return np.array(rows)


def solve(solver, max_iterations, tolerance):
    iterations, error = solver.solve_load_flow(max_iterations, tolerance)
    if not error <= tolerance:
        raise RuntimeError(f"no convergence: {iterations} iterations, error {error:.3e} > {tolerance:.1e}")
    return iterations


def run(case, kind, max_iterations, tolerance):
    base = complex_array(case["power"])
    # The load values of every step, made before anything is measured.
    steps = [[np.ascontiguousarray(base[i : i + 1] * f) for i in range(base.size)] for f in case["steps"]]
    result = start_measurement()
    potentials = {}
    for repeat in range(case["repeats"]):
        start = time.perf_counter()
        network = Network(case)
        solver = SOLVERS[kind](network.network)
        result["build"].append(time.perf_counter() - start)

        start = time.perf_counter()
        result["first_iterations"].append(solve(solver, max_iterations, tolerance))
        result["first"].append(time.perf_counter() - start)
        if repeat == 0:
            potentials["first"] = network.potentials()

        for values in steps:
            start = time.perf_counter()
            for load, value in zip(network.loads, values):
                load.update_powers(value)
            middle = time.perf_counter()
            result["resolve_iterations"].append(solve(solver, max_iterations, tolerance))
            result["resolve"].append(time.perf_counter() - middle)
            result["update"].append(middle - start)
        if repeat == 0:
            potentials["last"] = network.potentials()
            result["peak_kib"] = memory_kib("VmHWM")
        del solver, network
        gc.collect()
    return result, potentials


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("solver", choices=sorted(SOLVERS))
    parser.add_argument("out")
    parser.add_argument("--tolerance", type=float, default=1e-9)
    parser.add_argument("--max-iterations", type=int, default=100)
    args = parser.parse_args()
    result, potentials = run(read_case(args.case), args.solver, args.max_iterations, args.tolerance)
    result["gil"] = bool(getattr(sys, "_is_gil_enabled", lambda: True)())
    with open(args.out + ".json", "w") as stream:
        json.dump(result, stream)
    np.savez(args.out + ".npz", **potentials)


if __name__ == "__main__":
    main()
