"""Every case solved by this engine and by OpenDSS: every node potential to
earth and every element current must agree within the case's tolerance.

OpenDSS runs in a subprocess on CPython 3.11 (.venv, or MERIDEL_VENV) and
writes its results to a temporary folder; nothing is pasted by hand.
"""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import meridel.vantric as mv
from case import load_cases, step_updates
from netdesc.engine import Network

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CASES = load_cases()
MAX_ITERATIONS = 100
SOLVERS = {
    "newton": lambda network: mv.CyNewton(network, False),
    "goldstein": lambda network: mv.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "sweep": mv.CyBackwardForward,
}


@pytest.fixture(scope="session")
def opendss_results(tmp_path_factory):
    out = tmp_path_factory.mktemp("opendss")
    venv = pathlib.Path(os.environ.get("MERIDEL_VENV", ROOT / ".venv"))
    subprocess.run([str(venv / "bin" / "python"), str(HERE / "opendss.py"), str(out)], check=True, cwd=HERE)
    return {case.name: json.loads((out / f"{case.name}.json").read_text()) for case in CASES}


def complex_of(pair):
    return complex(pair[0], pair[1])


def compare(case, step, engine_potentials, engine_currents, reference):
    """Differences beyond tolerance, as readable lines; also the largest relative differences."""
    failures = []
    worst_v = worst_i = (0.0, "")
    for node, pair in reference["potentials"].items():
        diff = abs(engine_potentials[node] - complex_of(pair))
        tolerance = case.voltage_tolerance(node)
        worst_v = max(worst_v, (diff / tolerance, node))
        if not diff <= tolerance:
            failures.append(f"step {step} potential {node}: engine {engine_potentials[node]:.9g}, "
                            f"OpenDSS {complex_of(pair):.9g}, difference {diff:.3g} V > {tolerance:.3g} V")
    tolerance = case.current_tolerance()
    for name, pairs in reference["currents"].items():
        element = case.element(name)
        for index, pair in enumerate(pairs):
            diff = abs(engine_currents[name][index] - complex_of(pair))
            where = f"{name}[{element.terminals[index]}]"
            worst_i = max(worst_i, (diff / tolerance, where))
            if not diff <= tolerance:
                failures.append(f"step {step} current {where}: engine {engine_currents[name][index]:.9g}, "
                                f"OpenDSS {complex_of(pair):.9g}, difference {diff:.3g} A > {tolerance:.3g} A")
    return failures, worst_v, worst_i


def solvers_of(case):
    return [name for name in SOLVERS if name != "sweep" or case.sweep]


@pytest.mark.parametrize("case, solver_name", [(c, s) for c in CASES for s in solvers_of(c)],
                         ids=[f"{c.name}-{s}" for c in CASES for s in solvers_of(c)])
def test_agrees_with_opendss(case, solver_name, opendss_results, record_property):
    network = Network(case)
    solver = SOLVERS[solver_name](network.network)
    reference = opendss_results[case.name]["steps"]
    failures = []
    worst = [(0.0, ""), (0.0, "")]
    for step, updates in enumerate(step_updates(case)):
        for name, values in updates.items():
            network.update(name, values)
        iterations, error = solver.solve_load_flow(MAX_ITERATIONS, case.solver_tolerance)
        assert error <= case.solver_tolerance, f"step {step}: no convergence ({iterations} iterations, error {error})"
        found, worst_v, worst_i = compare(case, step, network.potentials(), network.currents(),
                                          reference[step])
        failures += found
        worst = [max(worst[0], worst_v), max(worst[1], worst_i)]
    # The largest differences, as fractions of the tolerance, for the report (-rP or junit).
    record_property("largest_potential_difference", f"{worst[0][0]:.3g} of tolerance at {worst[0][1]}")
    record_property("largest_current_difference", f"{worst[1][0]:.3g} of tolerance at {worst[1][1]}")
    print(f"{case.name} {solver_name}: largest difference {worst[0][0]:.3g} of the voltage tolerance at "
          f"{worst[0][1]}, {worst[1][0]:.3g} of the current tolerance at {worst[1][1]}")
    assert not failures, "\n".join(failures)


FEEDERS = [c for c in CASES if c.feeder is not None]


@pytest.mark.parametrize("case", FEEDERS, ids=[c.name for c in FEEDERS])
def test_description_matches_original_feeder(case, opendss_results):
    """OpenDSS gives the same potentials for the description read from a feeder's files
    as for the feeder built from those files themselves."""
    results = opendss_results[case.name]
    failures = []
    for step, (ours, original) in enumerate(zip(results["steps"], results["original"], strict=True)):
        for node, pair in original.items():
            diff = abs(complex_of(ours["potentials"][node]) - complex_of(pair))
            if not diff <= case.voltage_tolerance(node):
                failures.append(f"minute {case.minutes[step]} {node}: description "
                                f"{complex_of(ours['potentials'][node]):.9g}, original {complex_of(pair):.9g}, "
                                f"difference {diff:.3g} V")
    assert not failures, "\n".join(failures[:20])
