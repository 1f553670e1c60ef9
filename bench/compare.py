"""Side-by-side benchmark of the engine's solvers against OpenDSS on the same networks.

For every size, the network description is written once; OpenDSS builds and
solves it in one process (CPython 3.11 with dss-python), and each engine solver
in a fresh process of its own (the free-threaded interpreter with the installed
meridel.vantric). Both write their times and bus potentials to files; this
driver compares the potentials, prints one table and fails when the tools
disagree by more than the limit. Then the thread-scaling run follows (threads.py).
Progress goes to standard error, the tables to standard output.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from cases import PHASE_VOLTAGE, make_case, parse_size, write_case

HERE = Path(__file__).resolve().parent
SOLVERS = ["newton", "newton-noopt", "goldstein", "goldstein-noopt", "sweep"]
DEFAULT_SOLVERS = ["newton", "goldstein", "goldstein-noopt", "sweep"]
SOLVER_NAMES = {
    "newton": "Newton",
    "newton-noopt": "Newton (tape not optimised)",
    "goldstein": "NewtonGoldstein",
    "goldstein-noopt": "NewtonGoldstein (tape not optimised)",
    "sweep": "BackwardForward",
}


def log(message):
    print(message, file=sys.stderr, flush=True)


def parse_spec(text, earth_every):
    """'SIZE' or 'SIZE:eK' (neutral earthed every K buses): (feeders, buses, K)."""
    size, _, earth = text.partition(":")
    if earth and not (earth.startswith("e") and earth[1:].isdigit()):
        raise ValueError(f"bad earthing {earth!r} in {text!r}: expected eK, K an integer")
    feeders, buses = parse_size(size)
    return feeders, buses, int(earth[1:]) if earth else earth_every


def default_runs(count):
    """(repeats, time-series steps) for a network of count buses: fewer where a solve takes seconds."""
    if count <= 1000:
        return 5, 5
    if count <= 10000:
        return 3, 3
    return 1, 2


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
    with np.load(prefix + ".npz") as potentials:
        result["potentials"] = {key: potentials[key] for key in potentials.files}
    return result


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def side_by_side(engine, opendss, text=format_time):
    return f"{text(engine)} / {text(opendss)} = {engine / opendss:.3g}x"


def median(values):
    return statistics.median(values)


def memory_per_bus(result, count):
    return (result["peak_kib"] - result["rss_before_kib"]) / count


def largest_difference(engine, opendss):
    """The largest potential difference between the tools at the recorded solves, in pu of the phase voltage."""
    return float(np.max(np.abs(engine["potentials"]["solves"] - opendss["potentials"]["solves"]))) / PHASE_VOLTAGE


def row(cells):
    return "| " + " | ".join(cells) + " |"


HEADER = ["network", "buses", "solver", "build", "first solve", "re-solve", "load update", "iterations",
          "KiB/bus", "max dV (pu)"]


def table_row(label, count, solver, engine, opendss, limit):
    if engine is None:
        return row([label, f"{count:,}", SOLVER_NAMES[solver], "FAILED"] + [""] * 6), False
    difference = largest_difference(engine, opendss)
    iterations = (f"{engine['first_iterations'][0]}, {median(engine['resolve_iterations']):g} / "
                  f"{opendss['first_iterations'][0]}, {median(opendss['resolve_iterations']):g}")
    memory = f"{memory_per_bus(engine, count):.1f} / {memory_per_bus(opendss, count):.1f}"
    verdict = f"{difference:.1e}" + ("" if difference <= limit else " FAIL")
    cells = [label, f"{count:,}", SOLVER_NAMES[solver]]
    cells += [side_by_side(median(engine[key]), median(opendss[key])) for key in ("build", "first", "resolve", "update")]
    cells += [iterations, memory, verdict]
    return row(cells), difference <= limit


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as stream:
            model = next(line.split(":", 1)[1].strip() for line in stream if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    return f"machine: {model}, {os.cpu_count()} cores, load average {load}"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Run through scripts/bench.sh, which first reinstalls the module from the tree unless given --no-build.")
    parser.add_argument("--sizes", default="100,1000,10000",
                        help="comma-separated sizes: N buses (feeders of 100, or one feeder below 100), "
                             "FxB (F feeders of B buses; 1xB is one long feeder), each optionally "
                             "followed by :eK (neutral earthed every K buses) (default %(default)s)")
    parser.add_argument("--solvers", default=",".join(DEFAULT_SOLVERS),
                        help=f"comma-separated, among {', '.join(SOLVERS)}, or all (default %(default)s)")
    parser.add_argument("--repeats", type=int, help="builds and first solves per process (default 5, 3 from "
                                                    "1,001 buses, 1 from 10,001 buses)")
    parser.add_argument("--steps", type=int, help="time-series steps (load update and re-solve) per build "
                                                  "(default 5, 3 from 1,001 buses, 2 from 10,001 buses)")
    parser.add_argument("--earth-every", type=int, default=0, metavar="K",
                        help="earth the neutral every K buses of a feeder (default: nowhere)")
    parser.add_argument("--earth-ohm", type=float, default=10.0, help="earthing resistance (default %(default)s)")
    parser.add_argument("--tolerance", type=float, default=1e-8,
                        help="Newton solvers: largest residual (default %(default)s)")
    parser.add_argument("--sweep-tolerance", type=float, default=1e-5,
                        help="sweep: largest potential change in V (default %(default)s)")
    parser.add_argument("--dss-tolerance", type=float, default=1e-7,
                        help="OpenDSS: largest relative potential change (default %(default)s)")
    parser.add_argument("--max-iterations", type=int, default=200)
    parser.add_argument("--limit", type=float, default=1e-6,
                        help="largest potential difference allowed between the tools, pu of 230 V "
                             "(default %(default)s)")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts of the scaling run, or none")
    parser.add_argument("--thread-buses", type=int, default=2000, help="buses of each thread's network")
    parser.add_argument("--smoke", action="store_true",
                        help="smallest sizes, one repeat, checks agreement only (times are meaningless)")
    parser.add_argument("--workdir", help="keep the exchanged files here (default: a temporary directory)")
    parser.add_argument("--python-engine", default=sys.executable, help="free-threaded interpreter with meridel")
    parser.add_argument("--python-opendss", required=True, help="interpreter with dss-python")
    args = parser.parse_args()

    if args.smoke:
        args.sizes, args.solvers = "1x100,2x50:e10", ",".join(SOLVERS)
        args.repeats, args.steps = 1, 2
        args.threads, args.thread_buses = "1,2", 100
    solvers = SOLVERS if args.solvers == "all" else args.solvers.split(",")
    unknown = sorted(set(solvers) - set(SOLVERS))
    if unknown:
        parser.error(f"unknown solvers {', '.join(unknown)}; choose among {', '.join(SOLVERS)}")
    try:
        specs = [parse_spec(text, args.earth_every) for text in args.sizes.split(",")]
    except ValueError as error:
        parser.error(str(error))

    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="meridel-bench-"))
    workdir.mkdir(parents=True, exist_ok=True)
    lines, agree = [], True
    machine = machine_line()
    try:
        for feeders, buses, earth_every in specs:
            count = feeders * buses
            repeats, steps = default_runs(count)
            case = make_case(feeders, buses, earth_every, args.earth_ohm, steps=args.steps or steps,
                             repeats=args.repeats or repeats)
            label = case["name"] + (f" e{earth_every}" if earth_every > 0 else "")
            case_path = workdir / f"{label.replace(' ', '_')}.json"
            write_case(case, case_path)
            log(f"{label}: {count} buses, {case['repeats']} repeats of build, first solve and "
                f"{len(case['factors'])} steps")
            dss_prefix = str(workdir / f"{case_path.stem}-opendss")
            if not run_child([args.python_opendss, "opendss_side.py", str(case_path), dss_prefix,
                              "--tolerance", repr(args.dss_tolerance), "--max-iterations", "1000"], "OpenDSS"):
                raise SystemExit(1)
            opendss = load_side(dss_prefix)
            for solver in solvers:
                prefix = str(workdir / f"{case_path.stem}-{solver}")
                tolerance = args.sweep_tolerance if solver == "sweep" else args.tolerance
                ok = run_child([args.python_engine, "engine_side.py", str(case_path), solver, prefix,
                                "--tolerance", repr(tolerance), "--max-iterations", str(args.max_iterations)],
                               SOLVER_NAMES[solver])
                text, same = table_row(label, count, solver, load_side(prefix) if ok else None, opendss, args.limit)
                lines.append(text)
                agree = agree and same
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    print(f"meridel.vantric against OpenDSS ({opendss['version'].split(' revision')[0].strip()}, "
          f"dss-python), same run; cells are engine / OpenDSS = ratio")
    print(machine)
    print(row(HEADER))
    print(row(["---"] * len(HEADER)))
    for line in lines:
        print(line)
    print(f"Times are medians; build includes the solver's set-up (tape) and OpenDSS's calcvoltagebases; "
          f"re-solve is one time-series step's solve after every load was scaled (load update: setting "
          f"the loads from Python); iterations: first solve, median re-solve; KiB/bus: peak RSS of the "
          f"process minus its RSS before the first build, per bus; max dV: largest potential difference "
          f"to earth between the tools (limit {args.limit:g} pu of 230 V). Tolerances: Newton residual "
          f"{args.tolerance:g}, sweep {args.sweep_tolerance:g} V, OpenDSS {args.dss_tolerance:g}.")
    sys.stdout.flush()

    if args.threads != "none":
        command = [args.python_engine, "threads.py", "--threads", args.threads, "--buses", str(args.thread_buses)]
        if args.smoke:
            command += ["--repeats", "1", "--samples", "5"]
        threads_ok = subprocess.run(command, cwd=HERE).returncode == 0
    else:
        threads_ok = True
    if not agree:
        log("FAILED: the tools disagree beyond the limit, or a solver failed")
    raise SystemExit(0 if agree and threads_ok else 1)


if __name__ == "__main__":
    main()
