"""A network description turned into meridel.vantric objects.

Every node ("bus.conductor") is a port of one CyBus per bus, and earth is a
CyGround held at zero potential by a CyPotentialRef; each element's ports are
connected to those nodes, so the buses keep their starting potentials (the
description's balanced phasors). Nodes that only this engine needs (behind a
source's impedance) are ports of buses of their own, named "~...".

Model conversions, which opendss.py must mirror:
- star source: an ideal CyVoltageSource, behind a series impedance (a
  CySimplifiedLine) when it has one: z per phase, or the matrix of its
  sequence impedances z1 and z0; delta source: a CyDeltaVoltageSource, its
  CyDeltaPotentialRef and the same impedance;
- earthing impedance z: a one-phase CyAdmittanceLoad of 1/z between the node
  and earth (a load rather than a line, so that the backward-forward sweep
  never has to write a potential onto the earth reference);
- loads: each phase's or branch's parameter in this engine's terms (power S
  in VA, current c in A relative to the voltage angle, admittance Y in S);
- transformers: see transformer_parameters.
"""

import functools
import math

import numpy as np

import meridel.vantric as mv

from .description import EARTH, sequence_matrix, to_complex, to_matrix, to_vector, vector_group

SQRT3 = math.sqrt(3)
STAR_LOADS = {"power": mv.CyPowerLoad, "current": mv.CyCurrentLoad, "admittance": mv.CyAdmittanceLoad}
DELTA_LOADS = {"power": mv.CyDeltaPowerLoad, "current": mv.CyDeltaCurrentLoad,
               "admittance": mv.CyDeltaAdmittanceLoad}
UPDATES = {"power": "update_powers", "current": "update_currents", "admittance": "update_admittances"}
SOLVERS = {
    "newton": lambda network: mv.CyNewton(network, True),
    "newton-noopt": lambda network: mv.CyNewton(network, False),
    "goldstein": lambda network: mv.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "goldstein-noopt": lambda network: mv.CyNewtonGoldstein(network, False, 0.1, 0.9),
    "sweep": lambda network: mv.CyBackwardForward(network),
}


def carray(values):
    return np.ascontiguousarray(np.ravel(values), dtype=np.complex128)


def transformer_parameters(e):
    """Per-phase z2 (ohm, LV side), ym (S, HV side) and ratio k of a transformer given
    by its rating: kva (three-phase total for a three-phase transformer), kv_hv and kv_lv
    (line-to-line, or end to end for a one-phase winding), r_percent and x_percent (the
    short-circuit impedance in % of the rating, OpenDSS's %R of both windings together
    and XHL), noload_percent and imag_percent (no-load losses and magnetising current
    in % of the rating, OpenDSS's %noloadloss and %imag).

    Each winding works at its winding voltage: U = kV for a delta or a one-phase
    winding, kV / sqrt 3 for a star winding, kV / 3 for each half of a zigzag
    winding (two halves at 120 degrees make the phase-to-neutral kV / sqrt 3).
    With p phases (3 or 1), one winding carries sn / p:
    - k = U_lv / U_hv, the turns ratio of one HV winding to the LV winding (or half
      winding) it drives;
    - ym = (noload - j imag) / 100 * (sn / p) / U_hv^2: the no-load losses are the
      conductance and the magnetising current the (inductive) susceptance of each HV
      winding;
    - z2 = (r + j x) / 100 * Zbase, Zbase = U^2 / (sn / p) with U the voltage of the
      LV branch that carries I2: the winding for delta, star and one-phase windings,
      the output phase (kV / sqrt 3) for zigzag, whose two half windings are in series.
      For the centre-tapped transformer this is the whole LV winding, end to end.
    """
    sn = float(e["kva"]) * 1e3
    u_hv, u_lv = float(e["kv_hv"]) * 1e3, float(e["kv_lv"]) * 1e3
    if e.kind == "transformer":
        whv, wlv, _ = vector_group(e["vector_group"])
        phases = 3
        u_hv = u_hv if whv == "D" else u_hv / SQRT3
        u_branch = {"d": u_lv, "y": u_lv / SQRT3, "z": u_lv / SQRT3}[wlv]
        u_lv = {"d": u_lv, "y": u_lv / SQRT3, "z": u_lv / 3}[wlv]
    else:
        phases = 1
        u_branch = u_lv
    s_winding = sn / phases
    k = u_lv / u_hv
    ym = complex(float(e["noload_percent"]), -float(e["imag_percent"])) / 100 * s_winding / u_hv**2
    z2 = complex(float(e["r_percent"]), float(e["x_percent"])) / 100 * u_branch**2 / s_winding
    return z2, ym, k


def source_impedance(e):
    """The series impedance matrix behind a source, or None for an ideal source."""
    n = len(e["phases"])
    if "z" in e.data:
        return np.eye(n) * to_complex(e["z"])
    if "z1" in e.data:
        return sequence_matrix(to_complex(e["z1"]), to_complex(e["z0"]), n)
    return None


class Plan:
    """What the engine objects of a description are and how they connect, worked out in
    Python alone, so that building them (Network) does nothing else: one item per engine
    object (element name, class, arguments, nodes, terminal map, updater), the buses and
    their starting potentials, each object's connections, one list of port pairs per
    bus it touches (bus None is earth), and the order of objects and buses in the network."""

    def __init__(self, description):
        self.description = description
        self.items = []
        self.initial = {node: description.initial_potential(node) for node in description.nodes}
        for element in description.elements:
            getattr(self, "add_" + element.kind)(element)
        buses = {}
        for node in self.initial:
            buses.setdefault(node.split(".")[0], []).append(node)
        self.buses = [(bus, nodes, carray([self.initial[n] for n in nodes])) for bus, nodes in buses.items()]
        anchors = {EARTH: (None, 0)}
        for index, (_, nodes, _) in enumerate(self.buses):
            for port, node in enumerate(nodes):
                anchors[node] = (index, port)
        self.connections = []
        # Network order: each object, then the buses it is the first to touch, so that
        # a feeder's elements lie together, as a caller building it by hand would list them.
        self.order = []
        placed = set()
        for index, item in enumerate(self.items):
            pairs = {}
            for port, node in enumerate(item.nodes):
                bus, bus_port = anchors[node]
                pairs.setdefault(bus, []).append((bus_port, port))
            self.connections.append(list(pairs.items()))
            self.order.append((False, index))
            for bus in pairs:
                if bus is not None and bus not in placed:
                    placed.add(bus)
                    self.order.append((True, bus))
        self.order += [(True, bus) for bus in range(len(self.buses)) if bus not in placed]

    def add(self, element, kind, args, nodes, terminals, updater=None):
        """An engine object on the given nodes; terminals maps its ports to the element's."""
        self.items.append(Item(element.name, kind, args, nodes, terminals, updater))

    def behind_impedance(self, element, phases, z):
        """The nodes an ideal source drives and the impedance (if any) that joins them to its phases."""
        if z is None:
            return phases, lambda: None
        internal = [f"~{element.name}.{k}" for k in range(len(phases))]
        for node, phase in zip(internal, phases):
            self.initial[node] = self.initial[phase]
        return internal, lambda: self.add(element, mv.CySimplifiedLine, (len(phases), carray(z)), internal + phases,
                                          [None] * len(phases) + list(range(len(phases))))

    def add_source(self, e):
        phases = list(e["phases"])
        internal, impedance = self.behind_impedance(e, phases, source_impedance(e))
        n = len(phases) + 1
        ideal = internal is phases
        self.add(e, mv.CyVoltageSource, (n, carray(to_vector(e["voltages"]))), internal + [e["neutral"]],
                 list(range(n)) if ideal else [None] * (n - 1) + [n - 1], "update_voltages")
        impedance()

    def add_delta_source(self, e):
        phases = list(e["phases"])
        internal, impedance = self.behind_impedance(e, phases, source_impedance(e))
        n = len(phases)
        ideal = internal is phases
        self.add(e, mv.CyDeltaVoltageSource, (n, carray(to_vector(e["voltages"]))), internal,
                 list(range(n)) if ideal else [None] * n, "update_voltages")
        self.add(e, mv.CyDeltaPotentialRef, (n,), internal, [None] * n)
        impedance()

    def add_line(self, e):
        z = self.description.line_impedance(e)
        nodes = list(e["bus1"]) + list(e["bus2"])
        if "y" in e.data:
            self.add(e, mv.CyShuntLine, (len(z), carray(to_matrix(e["y"])), carray(z)), nodes + [e.get("earth", EARTH)],
                     list(range(len(nodes) + 1)))
        else:
            self.add(e, mv.CySimplifiedLine, (len(z), carray(z)), nodes, list(range(len(nodes))))

    def add_switch(self, e):
        n = len(e["bus1"])
        kind = mv.CyOpenSwitch if e.get("open", False) else mv.CySwitch
        self.add(e, kind, (n,), list(e["bus1"]) + list(e["bus2"]), list(range(2 * n)))

    def add_load(self, e):
        star = e.get("connection", "star") == "star"
        nodes = list(e["phases"]) + ([e["neutral"]] if star else [])
        self.add(e, (STAR_LOADS if star else DELTA_LOADS)[e["kind"]], (len(nodes), carray(to_vector(e["values"]))),
                 nodes, list(range(len(nodes))), UPDATES[e["kind"]])

    def add_earthing(self, e):
        self.add(e, mv.CyAdmittanceLoad, (2, carray([1 / to_complex(e["z"])])), [e["node"], EARTH], [0, 1])

    def add_transformer(self, e):
        z2, ym, k = transformer_parameters(e)
        whv, wlv, clock = vector_group(e["vector_group"])
        nodes = list(e["hv"]) + list(e["lv"])
        self.add(e, mv.CyThreePhaseTransformer, (len(e["hv"]), len(e["lv"]), whv, wlv, z2, ym, k, clock), nodes,
                 list(range(len(nodes))))

    def add_single_transformer(self, e):
        z2, ym, k = transformer_parameters(e)
        self.add(e, mv.CySingleTransformer, (z2, ym, k), list(e["hv"]) + list(e["lv"]), [0, 1, 2, 3])

    def add_center_transformer(self, e):
        z2, ym, k = transformer_parameters(e)
        self.add(e, mv.CyCenterTransformer, (z2, ym, k), list(e["hv"]) + list(e["lv"]), [0, 1, 2, 3, 4])


class Item:
    """One engine object of a plan."""

    __slots__ = ("element", "kind", "args", "nodes", "terminals", "updater")

    def __init__(self, element, kind, args, nodes, terminals, updater):
        self.element, self.kind, self.args = element, kind, args
        self.nodes, self.terminals, self.updater = nodes, terminals, updater


class Network:
    """The engine objects of a description (or of its plan), its network and a map back to the description."""

    def __init__(self, plan):
        self.plan = plan if isinstance(plan, Plan) else Plan(plan)
        self.description = self.plan.description
        self.ground = mv.CyGround()
        reference = mv.CyPotentialRef()
        self.ground.connect(reference, [(0, 0)])
        # Made in network order, each object joined to its buses as soon as they exist, as a
        # caller building the network by hand would: the engine's memory then follows the feeders.
        self.made = [None] * len(self.plan.items)
        self.bus_objects = [None] * len(self.plan.buses)
        waiting = None  # the last object made, whose new buses follow it in the order
        for is_bus, k in self.plan.order:
            if is_bus:
                _, nodes, initial = self.plan.buses[k]
                self.bus_objects[k] = mv.CyBus(len(nodes), initial)
                continue
            if waiting is not None:
                self.join(waiting)
            item = self.plan.items[k]
            self.made[k] = item.kind(*item.args)
            waiting = k
        if waiting is not None:
            self.join(waiting)
        self.objects = [self.ground, reference] + [self.bus_objects[k] if is_bus else self.made[k]
                                                   for is_bus, k in self.plan.order]
        self.network = mv.CyElectricalNetwork(np.array(self.objects, dtype=object), len(self.objects))

    def join(self, k):
        """Connects object k to its buses (and earth)."""
        obj = self.made[k]
        for bus, pairs in self.plan.connections[k]:
            (self.ground if bus is None else self.bus_objects[bus]).connect(obj, pairs)

    @functools.cached_property
    def buses(self):
        """Bus -> (its CyBus, its nodes)."""
        return {bus: (cy, nodes) for (bus, nodes, _), cy in zip(self.plan.buses, self.bus_objects)}

    @functools.cached_property
    def parts(self):
        """Element -> [(engine object, [terminal index or None per port])]."""
        result = {e.name: [] for e in self.description.elements}
        for item, obj in zip(self.plan.items, self.made):
            result[item.element].append((obj, item.terminals))
        return result

    @functools.cached_property
    def updaters(self):
        """Element -> the method that sets its values (loads and sources)."""
        return {item.element: getattr(obj, item.updater) for item, obj in zip(self.plan.items, self.made)
                if item.updater}

    def objects_of(self, names):
        """The first engine object of each named element."""
        first = {}
        for item, obj in zip(self.plan.items, self.made):
            first.setdefault(item.element, obj)
        return [first[name] for name in names]

    def update(self, name, values):
        self.updaters[name](carray(values))

    def potentials(self):
        """Node -> potential to earth, for every node of the description and the internal ones."""
        result = {}
        for cy, nodes in self.buses.values():
            for node, v in zip(nodes, cy.get_potentials(len(nodes))):
                result[node] = v
        return result

    def currents(self):
        """Element -> current entering it at each terminal, summed over its engine parts."""
        totals = {}
        for e in self.description.elements:
            total = np.zeros(len(e.terminals), complex)
            for obj, terminals in self.parts[e.name]:
                for current, index in zip(obj.get_currents(len(terminals)), terminals):
                    if index is not None:
                        total[index] += current
            totals[e.name] = total
        return totals


def solve(solver, max_iterations, tolerance):
    """Solves; the iterations, or RuntimeError when the solver stops above the tolerance."""
    iterations, error = solver.solve_load_flow(max_iterations, tolerance)
    if not error <= tolerance:
        raise RuntimeError(f"no convergence: {iterations} iterations, error {error:.3e} > {tolerance:.1e}")
    return iterations
