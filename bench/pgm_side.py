"""power-grid-model side of the benchmark: builds a case and times its asymmetric load flow.

Usage: pgm_side.py CASE.json OUT_PREFIX [--method newton_raphson|iterative_current]
                   [--tolerance T] [--max-iterations M] [--batch-threads N]

Runs on CPython 3.11 in its own process and writes the same files as
engine_side.py, and the time of all the steps as one batch. The model is
netdesc.pgm's: the neutral folded into the phases as if earthed at every bus,
so its potentials equal the others' only on such a network. Each step starts
from the library's own initial point: it has no warm start.
"""

import argparse
import json
import time

import numpy as np

from cases import memory_kib, read_case, start_measurement, step_powers, time_steps
from netdesc.pgm import Model


def rows(case, model, output):
    phases = model.potentials(output, case["buses"])
    return np.column_stack([phases, np.zeros(len(phases))])


def run(case, description, method, tolerance, max_iterations, batch_threads):
    from power_grid_model import CalculationMethod, ComponentType, PowerGridModel

    method = CalculationMethod[method]
    table = step_powers(case, description)
    data = Model(description)  # the description's Python side, outside the measurement
    batch = data.load_update(case["loads"], table)
    steps = [{kind: values[k]} for k in range(len(table)) for kind, values in batch.items()]
    options = {"symmetric": False, "error_tolerance": tolerance, "max_iterations": max_iterations,
               "calculation_method": method}
    record = set(case["record"])
    result = start_measurement()
    solves = []
    for repeat in range(case["repeats"]):
        start = time.perf_counter()
        model = PowerGridModel(data.data)
        result["build"].append(time.perf_counter() - start)

        start = time.perf_counter()
        output = model.calculate_power_flow(**options)
        result["first"].append(time.perf_counter() - start)
        if repeat == 0:
            solves.append(rows(case, data, output))

        last = {}

        def calculate():
            last["output"] = model.calculate_power_flow(**options)  # no iteration count

        solves += time_steps(result, steps, lambda update: model.update(update_data=update), calculate,
                             (lambda: rows(case, data, last["output"])) if repeat == 0 else None, record)
        if repeat == 0:
            result["peak_kib"] = memory_kib("VmHWM")
            if steps:
                model = PowerGridModel(data.data)
                start = time.perf_counter()
                model.calculate_power_flow(**options, update_data=batch, threading=batch_threads,
                                           output_component_types={ComponentType.node})
                result["batch"] = time.perf_counter() - start
        model = None
    return result, {"solves": np.array(solves)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("out")
    parser.add_argument("--method", default="newton_raphson", choices=["newton_raphson", "iterative_current"])
    parser.add_argument("--tolerance", type=float, default=1e-8,
                        help="largest voltage change, pu (default %(default)s)")
    parser.add_argument("--max-iterations", type=int, default=100)
    parser.add_argument("--batch-threads", type=int, default=8)
    args = parser.parse_args()
    case, description = read_case(args.case)
    result, potentials = run(case, description, args.method, args.tolerance, args.max_iterations,
                             args.batch_threads)
    from importlib.metadata import version

    result["version"] = version("power-grid-model")
    with open(args.out + ".json", "w") as stream:
        json.dump(result, stream)
    np.savez(args.out + ".npz", **potentials)


if __name__ == "__main__":
    main()
