"""The OpenDSS side of the validation: case -> OpenDSS script (netdesc.opendss) -> results.

Runs on CPython 3.11 in .venv (dss-python does not install on the
free-threaded interpreter):

    .venv/bin/python tests/validation/opendss.py OUTPUT_DIR [CASE ...]

writes OUTPUT_DIR/<case>.json: for every step, the potential of every node
to earth and, for every element, the current entering it at each terminal.
"""

import json
import sys

import case as cases
from netdesc.opendss import LOAD_LIMITS, Script
from netdesc.opendss_results import Potentials, element_currents


def pairs(values):
    return [[float(v.real), float(v.imag)] for v in values]


def run_case(case):
    from dss import DSS

    dss = DSS
    dss.AllowForms = False
    script = Script(case, load_limits=case.opendss_load_limits or LOAD_LIMITS).build()
    for command in script.commands:
        dss.Text.Command = command
    circuit = dss.ActiveCircuit
    potentials = Potentials(circuit, script, case.nodes)
    steps = []
    for k, updates in enumerate(cases.step_updates(case)):
        commands = [c for name, values in updates.items() for c in script.update(name, values)]
        for command in commands:
            dss.Text.Command = command
        dss.Text.Command = "solve"
        if not circuit.Solution.Converged:
            raise RuntimeError(f"{case.name}: OpenDSS did not converge at step {k}")
        currents = element_currents(circuit, script)
        steps.append({"iterations": circuit.Solution.Iterations,
                      "potentials": {n: pairs([v])[0] for n, v in potentials.by_node(circuit).items()},
                      "currents": {n: pairs(i) for n, i in currents.items()}})
        script.commands += commands + ["solve"]
    result = {"case": case.name, "script": script.commands, "steps": steps}
    if case.feeder is not None:
        result["original"] = original_potentials(case, script)
    return result


def original_potentials(case, script):
    """The feeder run in OpenDSS from its own files, one-minute steps from minute 1: the
    potentials of the case's nodes at each of the case's minutes."""
    from dss import DSS

    for command in case.feeder.original_commands(case.opendss_load_limits) + [script.solution_settings()]:
        DSS.Text.Command = command
    circuit = DSS.ActiveCircuit
    potentials = Potentials(circuit, script, case.nodes)
    found = {}
    for minute in range(1, max(case.minutes) + 1):
        DSS.Text.Command = "solve"
        if not circuit.Solution.Converged:
            raise RuntimeError(f"{case.name}: OpenDSS did not converge on the original feeder at minute {minute}")
        if minute in case.minutes:
            found[minute] = {n: pairs([v])[0] for n, v in potentials.by_node(circuit).items()}
    return [found[minute] for minute in case.minutes]


def main(argv):
    out = argv[1]
    names = set(argv[2:])
    for case in cases.load_cases():
        if names and case.name not in names:
            continue
        with open(f"{out}/{case.name}.json", "w") as f:
            json.dump(run_case(case), f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
