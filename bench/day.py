"""The IEEE European LV feeder's day: every tool solving each minute from the last solution.

Two tolerance classes, each a tolerance per tool: a tight one, in which the
tools must agree within the limit, and a looser one (OpenDSS's default), shown
for its times. OpenDSS keeps its loads at constant power between 0.5 and 1.5
pu, has no energy meter and no monitor. The smoke run has the tight class only. One table: per tool and class, the
first solve, the median re-solve, the day (all solves), the loads' updates,
the iterations and the largest potential difference to OpenDSS.
"""

import sys

from cases import european_lv_case, write_case
from netdesc.european_lv import MINUTES
from tools import (PGM_METHODS, engine_name, engine_runs, format_time, largest_difference, log, median, print_table,
                   row)

# label, tolerances (Newton residual in A, sweep potential change in V, OpenDSS's
# relative potential change, power-grid-model's in pu), whether agreement is checked.
CLASSES = [
    ("1e-8", {"newton": 1e-8, "sweep": 1e-8, "opendss": 1e-8, "pgm": 1e-8}, True),
    ("1e-4 (engine 1e-3)", {"newton": 1e-3, "sweep": 1e-3, "opendss": 1e-4, "pgm": 1e-4}, False),
]
LOAD_LIMITS = "vminpu=0.5 vmaxpu=1.5"
HEADER = ["tolerance class", "tool", "first solve", "re-solve (median)", "day (all solves)", "ratio to OpenDSS",
          "load updates", "iterations (first, median, total)", "one batch", "max dV (pu)"]


def parse_minutes(text):
    """'FIRST-LAST' (minutes of the day, from 1) or 'none'."""
    if text == "none":
        return []
    first, _, last = text.partition("-")
    minutes = list(range(int(first), int(last or first) + 1))
    if not minutes or minutes[0] < 1 or minutes[-1] > MINUTES:
        raise ValueError(f"bad minutes {text!r}: expected FIRST-LAST within 1-{MINUTES}")
    return minutes


def day_time(result):
    return result["first"][0] + sum(result["resolve"])


def iterations(result):
    if not result["first_iterations"]:
        return "n/a"
    counts = result["first_iterations"] + result["resolve_iterations"]
    return f"{counts[0]}, {median(result['resolve_iterations']):g}, {sum(counts)}"


def tool_row(label, name, result, opendss, limit, checked):
    """One tool's row and whether it passes."""
    if result is None:
        return row([label, name, "FAILED"] + [""] * 7), False
    if "refused" in result:
        return row([label, name, "refused: " + result["refused"]] + [""] * 7), True
    difference = 0.0 if result is opendss else largest_difference(result, opendss)
    verdict = "" if result is opendss else f"{difference:.1e}"
    if checked and not difference <= limit:
        verdict += " FAIL"
    batch = format_time(result["batch"]) if "batch" in result else ""
    cells = [label, name, format_time(result["first"][0]), format_time(median(result["resolve"])),
             format_time(day_time(result)), f"{day_time(result) / day_time(opendss):.3g}x",
             format_time(sum(result["update"])), iterations(result), batch, verdict]
    return row(cells), difference <= limit or not checked


def run(args, tools, workdir):
    """Runs every tool on the chosen minutes, prints the table; whether the tools agree."""
    case = european_lv_case(args.minutes)
    path = workdir / "european_lv.json"
    write_case(case, path)
    log(f"IEEE European LV feeder: minutes {args.minutes[0]}-{args.minutes[-1]} ({len(args.minutes)} solves)")
    lines, agree, version = [], True, ""
    classes = CLASSES[:1] if args.smoke else CLASSES
    for number, (label, tolerance, checked) in enumerate(classes):
        tag = f"-class{number}"
        opendss = tools.opendss(path, tolerance["opendss"], LOAD_LIMITS, tag)
        version = opendss["version"]
        results = [("OpenDSS", opendss)]
        for solver, baseline in engine_runs(args):
            key = "sweep" if solver == "sweep" else "newton"
            results.append((engine_name(solver, baseline), tools.engine(path, solver, tolerance[key], tag, baseline)))
        for method in args.methods:
            results.append((PGM_METHODS[method], tools.pgm(path, method, tolerance["pgm"], tag)))
        for name, result in results:
            text, same = tool_row(label, name, result, opendss, args.limit, checked)
            lines.append(text)
            agree = agree and same
    print()
    print(f"IEEE European LV test feeder ({len(case['buses'])} LV buses, {len(case['loads'])} single-phase "
          f"constant-power loads): minutes {args.minutes[0]} to {args.minutes[-1]}, each tool solving each "
          f"minute from the last solution (power-grid-model: afresh); OpenDSS "
          f"{version.split(' revision')[0].strip()}")
    print_table(HEADER, lines)
    print(f"Day: the first solve and every re-solve, load updates and builds apart; iterations: first solve, "
          f"median re-solve, all solves; one batch: power-grid-model solving every minute in one call "
          f"({8} threads); max dV: largest potential difference to OpenDSS over {len(case['record'])} minutes "
          f"spread over the run, pu of 230 V, held to {args.limit:g} in the first class. Tolerances "
          f"(Newton residual A, sweep V, OpenDSS relative, power-grid-model pu): "
          + "; ".join(f"{label}: {t['newton']:g}, {t['sweep']:g}, {t['opendss']:g}, {t['pgm']:g}"
                      for label, t, _ in classes) + ".")
    sys.stdout.flush()
    return agree
