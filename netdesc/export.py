"""A description's engine objects and a time series of its loads, as plain text for a C++ driver.

    python -m netdesc.export european-lv FILE [FIRST-LAST]   # the feeder at FIRST, then each later minute

bench/plan_bench.cpp reads the file, builds the same engine objects in the
same order as netdesc.engine.Network and solves every step. The format, one
record per line, numbers separated by spaces, a complex number as its real
and imaginary parts:
- "meridel-plan 1";
- "buses B", then per bus: its port count and starting potentials;
- "objects M", then per object: its kind and arguments (VoltageSource n m
  voltages; SimplifiedLine n z (n x n, row by row); PowerLoad n m powers;
  AdmittanceLoad n m admittances; ThreePhaseTransformer n1 n2 whv wlv z2 ym k
  clock), then its connections: a count, and per connection the bus (-1:
  earth), the bus's port and the object's port;
- "order K", then the network's order after earth and its reference: "b J"
  for bus J, "o I" for object I;
- "steps S L", the indices of the L loads (single-phase power loads) among the
  objects, then per step the L powers.
"""

import sys

import numpy as np

from .description import Network
from .engine import Plan


def complex_text(values):
    return " ".join(f"{float(v.real)!r} {float(v.imag)!r}" for v in np.ravel(values))


def object_line(item):
    kind = item.kind.__name__.removeprefix("Cy")
    if kind in ("VoltageSource", "PowerLoad", "AdmittanceLoad"):
        n, values = item.args
        text = f"{kind} {n} {len(values)} {complex_text(values)}"
    elif kind == "SimplifiedLine":
        n, z = item.args
        text = f"{kind} {n} {complex_text(z)}"
    elif kind == "ThreePhaseTransformer":
        n1, n2, whv, wlv, z2, ym, k, clock = item.args
        text = f"{kind} {n1} {n2} {whv} {wlv} {complex_text([z2, ym])} {float(k)!r} {clock}"
    else:
        raise ValueError(f"no C++ export of {kind}")
    return text


def write(plan, load_names, powers, stream):
    """The plan's objects and every step's powers (steps x loads, VA) of the named loads."""
    stream.write("meridel-plan 1\n")
    stream.write(f"buses {len(plan.buses)}\n")
    for _, nodes, initial in plan.buses:
        stream.write(f"{len(nodes)} {complex_text(initial)}\n")
    stream.write(f"objects {len(plan.items)}\n")
    for item, connections in zip(plan.items, plan.connections):
        pairs = [(-1 if bus is None else bus, bus_port, port) for bus, group in connections for bus_port, port in group]
        stream.write(f"{object_line(item)} {len(pairs)} {' '.join(f'{b} {p} {q}' for b, p, q in pairs)}\n")
    stream.write(f"order {len(plan.order)} " + " ".join(f"{'b' if is_bus else 'o'} {k}" for is_bus, k in plan.order)
                 + "\n")
    index = {item.element: k for k, item in enumerate(plan.items) if item.updater == "update_powers"}
    stream.write(f"steps {len(powers)} {len(load_names)}\n")
    stream.write(" ".join(str(index[name]) for name in load_names) + "\n")
    for row in powers:
        stream.write(complex_text(row) + "\n")


def main(argv):
    from . import european_lv

    if len(argv) < 3 or argv[1] != "european-lv":
        raise SystemExit(__doc__.splitlines()[2])
    first, _, last = (argv[3] if len(argv) > 3 else f"1-{european_lv.MINUTES}").partition("-")
    minutes = list(range(int(first), int(last or first) + 1))
    plan = Plan(Network(european_lv.description(minutes[0]), "ieee-european-lv"))
    with open(argv[2], "w") as stream:
        write(plan, european_lv.load_names(), european_lv.powers(minutes[1:]), stream)


if __name__ == "__main__":
    main(sys.argv)
