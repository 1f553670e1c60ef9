"""Side-by-side benchmark of the engine's solvers against OpenDSS and power-grid-model on the same networks.

For every size, the network description (netdesc) is written once; OpenDSS
and power-grid-model build and solve it in processes of their own (CPython
3.11), and each engine solver in a fresh process of its own (the free-threaded
interpreter with the installed meridel.vantric). All write their times and bus
potentials to files; this driver compares the potentials, prints one table and
fails when the tools disagree by more than the limit. Then the IEEE European
LV feeder's day (day.py) and the thread-scaling run (threads.py) follow.
Progress goes to standard error, the tables to standard output.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import day
from cases import make_case, parse_size, write_case
from tools import (HERE, PGM_METHODS, SOLVERS, Tools, engine_name, engine_runs, largest_difference, log,
                   machine_line, median, print_table, row, side_by_side)

DEFAULT_SOLVERS = ["newton", "goldstein", "goldstein-noopt", "sweep"]


def parse_spec(text, earth_every, earth_ohm):
    """'SIZE', 'SIZE:eK' (neutral earthed every K buses), 'SIZE:eK/R' (through R ohm; 0: the neutral
    is earth there) or 'FxB:s' (F laterals of B buses off a trunk, each behind a closed switch):
    (feeders, buses, K, R, switched)."""
    size, _, option = text.partition(":")
    feeders, buses = parse_size(size)
    if option == "s":
        return feeders, buses, 0, earth_ohm, True
    ohm = earth_ohm
    if "/" in option:
        option, _, resistance = option.partition("/")
        ohm = float(resistance)
    if option and not (option.startswith("e") and option[1:].isdigit()):
        raise ValueError(f"bad option {option!r} in {text!r}: expected eK, eK/R (K an integer) or s")
    return feeders, buses, int(option[1:]) if option else earth_every, ohm, False


def default_runs(count):
    """(repeats, time-series steps) for a network of count buses: fewer where a solve takes seconds."""
    if count <= 1000:
        return 5, 5
    if count <= 10000:
        return 3, 3
    return 1, 2


def memory_per_bus(result, count):
    return (result["peak_kib"] - result["rss_before_kib"]) / count


HEADER = ["network", "buses", "tool", "build", "first solve", "re-solve", "load update", "iterations",
          "KiB/bus", "max dV (pu)"]


def iterations_text(result):
    if not result["first_iterations"]:
        return "n/a"
    return f"{result['first_iterations'][0]}, {median(result['resolve_iterations']):g}"


def table_row(label, count, name, tool, opendss, limit, checked=True):
    """One tool's row; its potentials are held to the limit only where checked (else shown in parentheses)."""
    if tool is None:
        return row([label, f"{count:,}", name, "FAILED"] + [""] * 6), False
    if "refused" in tool:
        return row([label, f"{count:,}", name, "refused: " + tool["refused"]] + [""] * 6), True
    difference = largest_difference(tool, opendss)
    iterations = f"{iterations_text(tool)} / {iterations_text(opendss)}"
    memory = f"{memory_per_bus(tool, count):.1f} / {memory_per_bus(opendss, count):.1f}"
    if checked:
        verdict = f"{difference:.1e}" + ("" if difference <= limit else " FAIL")
    else:
        verdict = f"({difference:.1e}, neutral folded)"
    cells = [label, f"{count:,}", name]
    cells += [side_by_side(median(tool[key]), median(opendss[key])) for key in ("build", "first", "resolve", "update")]
    cells += [iterations, memory, verdict]
    return row(cells), difference <= limit or not checked


def feeder_rows(spec, args, methods, tools, workdir):
    """The rows of one generated network: every engine solver, then power-grid-model, against OpenDSS."""
    feeders, buses, earth_every, earth_ohm, switched = spec
    count = feeders * buses
    repeats, steps = default_runs(count)
    case = make_case(feeders, buses, earth_every, earth_ohm, steps=args.steps or steps,
                     repeats=args.repeats or repeats, switched=switched)
    label = case["name"] + (f" e{earth_every}" if earth_every > 0 else "") + (" solid" if earth_every and earth_ohm == 0
                                                                              else "")
    label += " switched" if switched else ""
    case_path = workdir / f"{label.replace(' ', '_')}.json"
    write_case(case, case_path)
    log(f"{label}: {count} buses, {case['repeats']} repeats of build, first solve and {len(case['factors'])} steps")
    opendss = tools.opendss(case_path, args.dss_tolerance)
    lines, agree = [], True
    solid = earth_every > 0 and earth_ohm == 0
    for solver, baseline in engine_runs(args):
        name = engine_name(solver, baseline)
        if solver == "sweep" and solid:
            # Lines whose neutral is earth at both ends close loops through earth,
            # which a backward-forward sweep cannot solve.
            lines.append(row([label, f"{count:,}", name, "not run: loops through earth"] + [""] * 6))
            continue
        tolerance = args.sweep_tolerance if solver == "sweep" else args.tolerance
        text, same = table_row(label, count, name, tools.engine(case_path, solver, tolerance, baseline=baseline),
                               opendss, args.limit)
        lines.append(text)
        agree = agree and same
    # power-grid-model folds the neutral into the phases: its potentials are this
    # network's only where the neutral is earth at every bus.
    earthed = earth_every == 1 and earth_ohm == 0
    for method in methods:
        text, same = table_row(label, count, PGM_METHODS[method], tools.pgm(case_path, method, args.pgm_tolerance),
                               opendss, args.limit, checked=earthed)
        lines.append(text)
        agree = agree and same
    return lines, agree, opendss["version"]


def arguments():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Run through scripts/bench.sh, which first reinstalls the module from the tree unless given --no-build.")
    parser.add_argument("--sizes", default="100,1000,10000,1000:e1/0,100x10:s",
                        help="comma-separated sizes: N buses (feeders of 100, or one feeder below 100), "
                             "FxB (F feeders of B buses; 1xB is one long feeder), each optionally "
                             "followed by :eK (neutral earthed every K buses) or :eK/R (through R ohm; 0 makes "
                             "the neutral earth there: with e1/0, power-grid-model's model is the same), or "
                             "FxB:s (a trunk of F laterals of B buses, each behind a closed switch, the "
                             "neutral earthed at the source only) (default %(default)s)")
    parser.add_argument("--solvers", default=",".join(DEFAULT_SOLVERS),
                        help=f"comma-separated, among {', '.join(SOLVERS)}, or all (default %(default)s)")
    parser.add_argument("--pgm", default=",".join(PGM_METHODS),
                        help=f"power-grid-model's methods, among {', '.join(PGM_METHODS)}, or none "
                             "(default %(default)s)")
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
    parser.add_argument("--pgm-tolerance", type=float, default=1e-8,
                        help="power-grid-model: largest potential change, pu (default %(default)s)")
    parser.add_argument("--max-iterations", type=int, default=200)
    parser.add_argument("--limit", type=float, default=1e-6,
                        help="largest potential difference allowed between the tools, pu of 230 V "
                             "(default %(default)s)")
    parser.add_argument("--european-lv", default="1-1440", metavar="FIRST-LAST|none",
                        help="minutes of the IEEE European LV feeder's day solved by every tool "
                             "(default %(default)s: the whole day)")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts of the scaling run, or none")
    parser.add_argument("--thread-buses", type=int, default=2000, help="buses of each thread's network")
    parser.add_argument("--smoke", action="store_true",
                        help="smallest sizes, one repeat, a few minutes of the European LV feeder; checks "
                             "agreement only (times are meaningless)")
    parser.add_argument("--workdir", help="keep the exchanged files here (default: a temporary directory)")
    parser.add_argument("--python-engine", default=sys.executable, help="free-threaded interpreter with meridel")
    parser.add_argument("--baseline-engine", metavar="PYTHON",
                        help="a free-threaded interpreter with another build of meridel.vantric (for example "
                             "main's): its solvers get rows of their own, marked (baseline), run right after "
                             "this build's in the same run")
    parser.add_argument("--python-opendss", required=True, help="interpreter with dss-python and power-grid-model")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.solvers = "1x100,2x50:e10,1x100:e1/0,4x5:s", ",".join(SOLVERS)
        args.repeats, args.steps = 1, 2
        args.european_lv = "563-567"
        args.threads, args.thread_buses = "1,2", 100
    args.solver_list = SOLVERS if args.solvers == "all" else args.solvers.split(",")
    args.methods = [] if args.pgm == "none" else args.pgm.split(",")
    unknown = sorted(set(args.solver_list) - set(SOLVERS)) + sorted(set(args.methods) - set(PGM_METHODS))
    if unknown:
        parser.error(f"unknown solvers or methods {', '.join(unknown)}")
    try:
        args.specs = [parse_spec(text, args.earth_every, args.earth_ohm) for text in args.sizes.split(",")]
        args.minutes = day.parse_minutes(args.european_lv)
    except ValueError as error:
        parser.error(str(error))
    return args


def print_feeder_table(lines, version, args):
    print(f"meridel.vantric against OpenDSS ({version.split(' revision')[0].strip()}, dss-python) and "
          f"power-grid-model, same run; cells are tool / OpenDSS = ratio")
    print(machine_line())
    print_table(HEADER, lines)
    print(f"Times are medians; build includes the solver's set-up (tape) and OpenDSS's calcvoltagebases; "
          f"re-solve is one time-series step's solve after every load was scaled (load update: setting "
          f"the loads from Python); iterations: first solve, median re-solve; KiB/bus: peak RSS of the "
          f"process minus its RSS before the first build, per bus; max dV: largest potential difference "
          f"to earth between the tools (limit {args.limit:g} pu of 230 V); power-grid-model folds the neutral "
          f"into the phases, so its potentials are held to the limit only where the neutral is earth at every "
          f"bus (e1 solid), and it starts every solve afresh. Tolerances: Newton residual {args.tolerance:g}, "
          f"sweep {args.sweep_tolerance:g} V, OpenDSS {args.dss_tolerance:g}, power-grid-model "
          f"{args.pgm_tolerance:g} pu.")
    sys.stdout.flush()


def main():
    args = arguments()
    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="meridel-bench-"))
    workdir.mkdir(parents=True, exist_ok=True)
    tools = Tools(args.python_engine, args.python_opendss, workdir, args.max_iterations, args.baseline_engine)
    agree = True
    try:
        lines, version = [], ""
        for spec in args.specs:
            found, same, version = feeder_rows(spec, args, args.methods, tools, workdir)
            lines += found
            agree = agree and same
        if lines:
            print_feeder_table(lines, version, args)
        if args.minutes:
            agree = day.run(args, tools, workdir) and agree
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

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
