"""Solves on several threads at once (the module runs without the GIL)."""

import sys
import threading

import numpy as np

import meridel.vantric as mv
from circuits import DELTA_PARAMETERS, LAWS, SOLVERS, STAR_PARAMETERS, carray, delta_circuit, delta_reference, \
    star_circuit, star_reference

THREADS = 8
ROUNDS = 25


def run_together(work, threads=THREADS):
    """Runs work(index) on `threads` threads released at the same moment; re-raises the first failure."""
    barrier = threading.Barrier(threads)
    failures = []

    def target(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            failures.append(error)

    started = [threading.Thread(target=target, args=(k,)) for k in range(threads)]
    for thread in started:
        thread.start()
    for thread in started:
        thread.join()
    if failures:
        raise failures[0]


def test_solves_of_separate_networks_on_several_threads():
    assert not sys._is_gil_enabled()
    names = sorted(SOLVERS)
    # References first, on this thread only.
    scales = [1.0 + 0.1 * k for k in range(THREADS * ROUNDS)]
    references = [star_reference(LAWS["power"](STAR_PARAMETERS["power"] * s))[0] for s in scales]

    def work(index):
        circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
        solver = SOLVERS[names[index % len(names)]](circuit.network)
        for r in range(ROUNDS):
            k = index * ROUNDS + r
            circuit.load.update_powers(carray(STAR_PARAMETERS["power"] * scales[k]))
            _, error = solver.solve_load_flow(100, 1e-10)
            assert error <= 1e-10
            np.testing.assert_allclose(circuit.bus2.get_potentials(4), references[k], atol=1e-7)

    run_together(work)


def test_newton_solvers_built_and_released_on_several_threads():
    kinds = ["power", "current", "admittance"]
    references = {kind: delta_reference(LAWS[kind](DELTA_PARAMETERS[kind]))[0] for kind in kinds}
    loads = {"power": mv.CyDeltaPowerLoad, "current": mv.CyDeltaCurrentLoad, "admittance": mv.CyDeltaAdmittanceLoad}

    def work(index):
        kind = kinds[index % len(kinds)]
        circuit = delta_circuit(loads[kind](3, DELTA_PARAMETERS[kind]))
        for r in range(ROUNDS):
            solver = mv.CyNewtonGoldstein(circuit.network, r % 2 == 0, 0.1, 0.9)
            solver.solve_load_flow(100, 1e-10)
            assert solver.get_jacobian().shape == (solver.get_variables().size,) * 2
            np.testing.assert_allclose(circuit.bus2.get_potentials(3), references[kind], atol=1e-7)
            solver.reset_inputs()
            del solver

    run_together(work)


def test_more_threads_than_the_differentiation_library_has_thread_numbers():
    # 64 threads, each with its own network and Newton solver alive at the same
    # time: more solvers than the library's 48 thread numbers, so some share a
    # number and take turns. Every thread must reach what one thread reaches.
    threads = 64
    kinds = ["goldstein", "newton", "newton_optimized"]
    scales = [0.5 + 0.02 * k for k in range(threads)]

    def study(index):
        circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
        solver = SOLVERS[kinds[index % len(kinds)]](circuit.network)
        return circuit, solver

    def solve(circuit, solver, index):
        circuit.load.update_powers(carray(STAR_PARAMETERS["power"] * scales[index]))
        _, error = solver.solve_load_flow(100, 1e-10)
        assert error <= 1e-10
        return circuit.bus2.get_potentials(4)

    alone = [solve(*study(k), k) for k in range(threads)]
    barrier = threading.Barrier(threads)

    def work(index):
        circuit, solver = study(index)
        barrier.wait()  # every solver is alive before any solves
        for _ in range(3):
            np.testing.assert_allclose(solve(circuit, solver, index), alone[index], rtol=0, atol=1e-9)
        barrier.wait()

    run_together(work, threads)
