"""OpenDSS side of the benchmark: builds a case with dss-python and times its solves.

Usage: opendss_side.py CASE.json OUT_PREFIX [--tolerance T] [--max-iterations M]

Runs on CPython 3.11 (dss-python does not install on the free-threaded
interpreter), in its own process. Writes the same files as engine_side.py.

The model is the engine's: an ideal source is a Vsource with a 1e-12 ohm
impedance; the fourth conductor of every first line of a feeder is joined to
node 0 at the source bus (the engine holds the source bus's neutral at 0 V);
lines use a four-wire LineCode kept whole (kron=no, no capacitance); loads are
constant power (model=1) with voltage limits wide enough never to switch model;
an earthed neutral is a Fault (a plain resistance) from node 4 to node 0.
Potentials are to node 0 in both tools.
"""

import argparse
import json
import math
import time

import numpy as np

from cases import complex_array, memory_kib, read_case, start_measurement


def matrix_text(values):
    """Lower triangle of a 4x4 matrix in OpenDSS's [a | b c | ...] form."""
    rows = [" ".join(f"{values[i, j]:.17g}" for j in range(i + 1)) for i in range(4)]
    return "[" + " | ".join(rows) + "]"


def commands(case):
    voltages = complex_array(case["voltages"])
    z = complex_array(case["z_line"]).reshape(4, 4)
    basekv = abs(voltages[0]) * math.sqrt(3.0) / 1000.0
    angle = math.degrees(np.angle(voltages[0]))
    yield "clear"
    yield (f"new circuit.bench phases=3 bus1=sourcebus basekv={basekv:.17g} pu=1 angle={angle:.17g} "
           "r1=1e-12 x1=1e-12 r0=1e-12 x0=1e-12")
    zeros = matrix_text(np.zeros((4, 4)))
    yield (f"new linecode.cable nphases=4 units=none kron=no rmatrix={matrix_text(z.real)} "
           f"xmatrix={matrix_text(z.imag)} cmatrix={zeros}")
    earthed = set(case["earthed"])
    for i, (parent, phase, (p, q)) in enumerate(zip(case["parent"], case["phase"], case["power"])):
        upstream = "sourcebus.1.2.3.0" if parent < 0 else f"b{parent}.1.2.3.4"
        yield f"new line.l{i} phases=4 bus1={upstream} bus2=b{i}.1.2.3.4 linecode=cable length=1 units=none"
        yield (f"new load.d{i} phases=1 bus1=b{i}.{phase + 1}.4 kv={abs(voltages[0]) / 1000.0:.17g} "
               f"kw={p / 1000.0:.17g} kvar={q / 1000.0:.17g} model=1 vminpu=0.001 vmaxpu=1000 vlowpu=0.0001")
        if i in earthed:
            yield f"new fault.e{i} phases=1 bus1=b{i}.4 bus2=b{i}.0 r={case['earth_ohm']:.17g}"
    yield f"set voltagebases=[{basekv:.17g}]"
    yield "calcvoltagebases"


def solve(circuit, max_iterations):
    circuit.Solution.Solve()
    if not circuit.Solution.Converged:
        raise RuntimeError(f"OpenDSS did not converge in {max_iterations} iterations")
    return circuit.Solution.Iterations


def potentials(circuit, count):
    """Bus potentials as rows of four conductors (source bus first, its neutral 0 V)."""
    names = circuit.AllNodeNames
    values = np.asarray(circuit.AllBusVolts, dtype=float)
    values = values[0::2] + 1j * values[1::2]
    rows = np.zeros((count + 1, 4), dtype=np.complex128)
    for name, value in zip(names, values):
        bus, node = name.split(".")
        rows[0 if bus == "sourcebus" else int(bus[1:]) + 1, int(node) - 1] = value
    return rows


def run(case, max_iterations, tolerance):
    from dss import DSS

    text = DSS.Text
    power = np.asarray(case["power"], dtype=float) / 1000.0
    steps = [(power * f).tolist() for f in case["steps"]]
    script = list(commands(case))
    result = start_measurement()
    rows = {}
    count = len(case["parent"])
    for repeat in range(case["repeats"]):
        start = time.perf_counter()
        for command in script:
            text.Command = command
        result["build"].append(time.perf_counter() - start)
        circuit = DSS.ActiveCircuit
        text.Command = f"set tolerance={tolerance:.17g} maxiterations={max_iterations}"

        start = time.perf_counter()
        result["first_iterations"].append(solve(circuit, max_iterations))
        result["first"].append(time.perf_counter() - start)
        if repeat == 0:
            rows["first"] = potentials(circuit, count)

        loads = circuit.Loads
        for values in steps:
            start = time.perf_counter()
            loads.First
            for p, q in values:
                loads.kW = p
                loads.kvar = q
                loads.Next
            middle = time.perf_counter()
            result["resolve_iterations"].append(solve(circuit, max_iterations))
            result["resolve"].append(time.perf_counter() - middle)
            result["update"].append(middle - start)
        if repeat == 0:
            rows["last"] = potentials(circuit, count)
            result["peak_kib"] = memory_kib("VmHWM")
    result["version"] = DSS.Version.splitlines()[0]
    return result, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("out")
    parser.add_argument("--tolerance", type=float, default=1e-10)
    parser.add_argument("--max-iterations", type=int, default=1000)
    args = parser.parse_args()
    result, rows = run(read_case(args.case), args.max_iterations, args.tolerance)
    with open(args.out + ".json", "w") as stream:
        json.dump(result, stream)
    np.savez(args.out + ".npz", **rows)


if __name__ == "__main__":
    main()
