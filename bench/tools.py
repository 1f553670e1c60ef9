"""The three tools' processes, their result files and the tables' cells.

Every tool runs in a process of its own on a case file: this engine's solvers
on the free-threaded interpreter (engine_side.py), OpenDSS and
power-grid-model on CPython 3.11 (opendss_side.py, pgm_side.py). Each writes
PREFIX.json (times, iterations, memory) and PREFIX.npz (potentials).
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from cases import PHASE_VOLTAGE

HERE = Path(__file__).resolve().parent
SOLVERS = ["newton", "newton-noopt", "goldstein", "goldstein-noopt", "sweep"]
SOLVER_NAMES = {
    "newton": "Newton",
    "newton-noopt": "Newton (tape not optimised)",
    "goldstein": "NewtonGoldstein",
    "goldstein-noopt": "NewtonGoldstein (tape not optimised)",
    "sweep": "BackwardForward",
}
PGM_METHODS = {"newton_raphson": "power-grid-model Newton-Raphson",
               "iterative_current": "power-grid-model iterative current"}


def log(message):
    print(message, file=sys.stderr, flush=True)


class Tools:
    """The interpreters and the exchange folder; one method per tool runs it on a case."""

    def __init__(self, python_engine, python_opendss, workdir, max_iterations, python_baseline=None):
        self.python_engine, self.python_opendss = python_engine, python_opendss
        self.workdir, self.max_iterations = workdir, max_iterations
        self.python_baseline = python_baseline

    def engine(self, case_path, solver, tolerance, tag="", baseline=False):
        """This engine's solver on a case; with baseline, the build of the engine installed in the
        baseline interpreter."""
        python = self.python_baseline if baseline else self.python_engine
        prefix = str(self.workdir / f"{case_path.stem}{tag}-{solver}{'-baseline' if baseline else ''}")
        ok = run_child([python, "engine_side.py", str(case_path), solver, prefix, "--tolerance",
                        repr(tolerance), "--max-iterations", str(self.max_iterations)], engine_name(solver, baseline))
        return load_side(prefix) if ok else None

    def opendss(self, case_path, tolerance, load_limits=None, tag=""):
        prefix = str(self.workdir / f"{case_path.stem}{tag}-opendss")
        command = [self.python_opendss, "opendss_side.py", str(case_path), prefix, "--tolerance", repr(tolerance),
                   "--max-iterations", "1000"]
        if load_limits:
            command += ["--load-limits", load_limits]
        if not run_child(command, "OpenDSS"):
            raise SystemExit(1)
        return load_side(prefix)

    def pgm(self, case_path, method, tolerance, tag=""):
        prefix = str(self.workdir / f"{case_path.stem}{tag}-pgm-{method}")
        ok = run_child([self.python_opendss, "pgm_side.py", str(case_path), prefix, "--method", method,
                        "--tolerance", repr(tolerance), "--max-iterations", str(self.max_iterations)],
                       PGM_METHODS[method])
        return load_side(prefix) if ok else None


def engine_name(solver, baseline=False):
    return SOLVER_NAMES[solver] + (" (baseline)" if baseline else "")


def engine_runs(args):
    """(solver, baseline) for every engine row: each solver, then its baseline run right after it."""
    return [(solver, baseline) for solver in args.solver_list
            for baseline in ([False, True] if args.baseline_engine else [False])]


def run_child(command, what):
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, cwd=HERE)
    if done.returncode != 0:
        log(f"  {what} FAILED (exit {done.returncode}):\n{done.stderr.strip()}")
        return False
    log(f"  {what}: {time.perf_counter() - started:.1f} s")
    return True


def load_side(prefix):
    with open(prefix + ".json") as stream:
        result = json.load(stream)
    if "refused" not in result:
        with np.load(prefix + ".npz") as potentials:
            result["potentials"] = {key: potentials[key] for key in potentials.files}
    return result


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def side_by_side(tool, opendss, text=format_time):
    return f"{text(tool)} / {text(opendss)} = {tool / opendss:.3g}x"


def median(values):
    return statistics.median(values)


def largest_difference(tool, opendss):
    """The largest potential difference between two tools at the recorded solves, in pu of the phase voltage."""
    return float(np.max(np.abs(tool["potentials"]["solves"] - opendss["potentials"]["solves"]))) / PHASE_VOLTAGE


def row(cells):
    return "| " + " | ".join(cells) + " |"


def print_table(header, lines):
    print(row(header))
    print(row(["---"] * len(header)))
    for line in lines:
        print(line)


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as stream:
            model = next(line.split(":", 1)[1].strip() for line in stream if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    return f"machine: {model}, {os.cpu_count()} cores, load average {load}"
