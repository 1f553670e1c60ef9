"""Thread scaling of the engine's solvers and latency of unrelated calls during a solve.

Scaling: with T threads, each thread solves its own network (first solve, then
time-series steps), the same work in every thread; speed-up = T x (time of one
thread alone) / wall time. Latency: while one thread solves a large network
with Newton again and again, the main thread times get_residuals on a one-bus
Newton solver and the destruction of unrelated one-bus Newton solvers.
Runs on the free-threaded interpreter (no GIL); prints two tables.
"""

import argparse
import statistics
import sys
import threading
import time

import numpy as np

import meridel.vantric as mv
from cases import VOLTAGES, make_case, parse_size
from tools import format_time
from engine_side import Run, load_values
from netdesc.description import Network
from netdesc.engine import SOLVERS, Plan, solve

KINDS = {"newton": "Newton", "sweep": "BackwardForward"}
TOLERANCES = {"newton": 1e-8, "sweep": 1e-5}


class Work:
    """One thread's network, solver and time series."""

    def __init__(self, case, description, kind):
        self.network = Run(case, Plan(description))
        self.solver = SOLVERS[kind](self.network.engine.network)
        self.tolerance = TOLERANCES[kind]
        self.steps = load_values(case, description)

    def run(self):
        solve(self.solver, 200, self.tolerance)
        for values in self.steps:
            self.network.set_powers(values)
            solve(self.solver, 200, self.tolerance)


def wall_time(works):
    """Runs every work on a thread of its own, all released together; the wall time."""
    barrier = threading.Barrier(len(works) + 1)
    failures = []

    def target(work):
        try:
            barrier.wait()
            work.run()
        except BaseException as error:  # noqa: BLE001 - reported by the caller
            failures.append(error)

    threads = [threading.Thread(target=target, args=(work,)) for work in works]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


def scaling(case, description, kinds, counts, repeats):
    rows = []
    for kind in kinds:
        one = None
        for count in counts:
            walls = []
            for _ in range(repeats):
                works = [Work(case, description, kind) for _ in range(count)]
                walls.append(wall_time(works))
                del works
            wall = statistics.median(walls)
            if one is None:
                one = wall if count == 1 else statistics.median(wall_time([Work(case, description, kind)]) for _ in range(repeats))
            rows.append((KINDS[kind], count, wall, count * one / wall))
    return rows


def tiny_newton():
    """A Newton solver over a one-bus network: a source and a load on the source bus."""
    source = mv.CyVoltageSource(4, VOLTAGES.astype(np.complex128))
    bus = mv.CyBus(4, np.append(VOLTAGES, 0.0).astype(np.complex128))
    reference = mv.CyPotentialRef()
    load = mv.CyPowerLoad(4, np.array([1e3, 2e3, 3e3], dtype=np.complex128))
    everything = [(0, 0), (1, 1), (2, 2), (3, 3)]
    bus.connect(source, everything)
    bus.connect(reference, [(3, 0)])
    bus.connect(load, everything)
    network = mv.CyElectricalNetwork(np.array([source, bus, reference, load], dtype=object), 4)
    solver = mv.CyNewton(network, False)
    solver.solve_load_flow(50, 1e-8)
    return solver


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def latency_samples(samples):
    """(get_residuals latencies, destruction latencies) on one-bus solvers."""
    probe = tiny_newton()
    spares = [tiny_newton() for _ in range(samples)]
    residuals, destructions = [], []
    for _ in range(samples):
        residuals.append(timed(probe.get_residuals))
        time.sleep(0.001)
    for _ in range(samples):
        destructions.append(timed(spares.pop))  # the popped solver is released at once
        time.sleep(0.001)
    return residuals, destructions


def latency(case, description, samples):
    idle = latency_samples(samples)
    work = Work(case, description, "newton")
    solve_time = timed(lambda: solve(work.solver, 200, work.tolerance))
    work.solver.reset_inputs()
    running, stop = threading.Event(), threading.Event()
    solves = [0]

    def background():
        while not stop.is_set():
            work.solver.reset_inputs()
            running.set()
            solve(work.solver, 200, work.tolerance)
            solves[0] += 1

    thread = threading.Thread(target=background)
    thread.start()
    running.wait()
    try:
        busy = latency_samples(samples)
    finally:
        stop.set()
        thread.join()
    return idle, busy, solve_time, solves[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--buses", default="2000", help="size of each thread's network (as in compare.py)")
    parser.add_argument("--steps", type=int, default=3, help="time-series steps after the first solve")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--samples", type=int, default=30, help="latency samples per query")
    args = parser.parse_args()
    counts = [int(text) for text in args.threads.split(",")]
    feeders, buses = parse_size(args.buses)
    case = make_case(feeders, buses, steps=args.steps, repeats=1)
    description = Network(case["description"], case["name"])
    count = feeders * buses
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True

    print()
    print(f"Thread scaling: each thread solves its own network of {count:,} buses ({case['name']}): first solve "
          f"and {args.steps} steps; speed-up = threads x one-thread time / wall time; medians of "
          f"{args.repeats}; GIL {'enabled' if gil else 'disabled'}")
    print("| solver | threads | wall time | speed-up |")
    print("| --- | --- | --- | --- |")
    for name, threads, wall, speedup in scaling(case, description, list(KINDS), counts, args.repeats):
        print(f"| {name} | {threads} | {format_time(wall)} | {speedup:.2f}x |")
    sys.stdout.flush()

    idle, busy, solve_time, solves = latency(case, description, args.samples)
    print()
    print(f"Latency of calls on one-bus Newton solvers while another thread runs {count:,}-bus Newton first "
          f"solves ({format_time(solve_time)} each alone; {solves} done during the samples); "
          f"{args.samples} samples each")
    print("| call | idle median | idle max | during the solve: median | max |")
    print("| --- | --- | --- | --- | --- |")
    for name, quiet, loaded in (("get_residuals", idle[0], busy[0]), ("destroy a solver", idle[1], busy[1])):
        print(f"| {name} | {format_time(statistics.median(quiet))} | {format_time(max(quiet))} | "
              f"{format_time(statistics.median(loaded))} | {format_time(max(loaded))} |")


if __name__ == "__main__":
    main()
