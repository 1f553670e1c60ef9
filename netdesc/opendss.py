"""A network description turned into an OpenDSS script (opendss_results.py reads the results back).

Runs on CPython 3.11 (dss-python does not install on the free-threaded
interpreter); the script is plain text, so building it needs no OpenDSS.

A balanced three-phase source whose neutral is earth and whose impedance is
given by sequence (z1, z0) or not at all (ideal) is the circuit's own
Vsource, as OpenDSS models a grid; lines with a line code share an OpenDSS
LineCode (a matrix kept whole, kron=no, or sequence data); a network that
names its voltage_bases gets them with calcvoltagebases, any other one a base
per bus.

Where OpenDSS has no element of this engine's kind, the builder composes one
of OpenDSS elements that behaves the same:
- a voltage source is an ideal source behind an impedance z (this engine
  models z as a line of its own); each phase is a one-phase Vsource, so that
  unbalanced source voltages can be imposed;
- a delta source is the star source of the same line-to-line voltages whose
  phase voltages sum to zero, star point earthed: downstream of a delta
  source nothing is earthed, so no current flows in that star point and its
  phase potentials sum to zero, as this engine's delta potential reference
  imposes;
- a closed switch is a line of 1e-8 ohm per conductor (OpenDSS has no ideal
  switch; the potential difference it adds is below 1e-6 V at 100 A); an
  open switch is no element at all;
- a zigzag winding is three one-phase units of one HV and two LV half
  windings, the leakage impedance split equally between the half windings
  (none on the HV winding), which is this engine's model of the group;
- OpenDSS connects a transformer's no-load branch (%noloadloss, %imag) at
  the terminals of winding 2, the LV side, so that the magnetising current
  flows through the leakage impedance; this engine connects it across the
  HV windings. The two differ by about %imag x |z|% (4e-4 pu for 1.1 % and
  4 %), far beyond the tolerance, so each transformer gets %noloadloss=0
  %imag=0 and the same branch as constant-impedance loads across its HV
  windings, rated from the same %noloadloss and %imag;
- the current into a line's earth port, which OpenDSS does not report (its
  shunt goes to node 0 inside the line), is minus the sum of the currents at
  its other terminals.
"""

import math

import numpy as np

from .description import A, EARTH, to_complex, to_matrix, to_vector, vector_group

SWITCH_RESISTANCE = 1e-8
# Conductors with a conventional OpenDSS node number; others are numbered from 5.
NODE_NUMBERS = {"a": 1, "b": 2, "c": 3, "n": 4}
LOAD_MODELS = {"power": 1, "admittance": 2, "current": 5}
# Keep every load on its own law at any voltage (OpenDSS otherwise falls back
# to a constant impedance outside 0.95-1.05 pu).
LOAD_LIMITS = "vminpu=0 vmaxpu=1e6 vlowpu=0 vminnorm=0 vminemerg=0"
# The no-load branch is modelled apart, across the HV windings (see above);
# ppm_antifloat=0 removes OpenDSS's small capacitance from the windings to earth.
NO_LOAD_ELSEWHERE = "%noloadloss=0 %imag=0 ppm_antifloat=0"


# The impedance of an ideal source: OpenDSS needs one.
IDEAL = complex(1e-12, 1e-12)


def fmt(x):
    return repr(float(x))


def lower_triangle(m):
    return "[" + " | ".join(" ".join(fmt(m[i, j]) for j in range(i + 1)) for i in range(len(m))) + "]"


def is_grid_source(e):
    """A balanced three-phase star source, star point earthed, with no per-phase impedance."""
    if e.kind != "source" or len(e["phases"]) != 3 or e["neutral"] != EARTH or "z" in e.data:
        return False
    voltages = to_vector(e["voltages"])
    return bool(np.allclose(voltages, voltages[0] * np.array([1, A, A * A]), rtol=1e-12, atol=0))


def star_equivalent(line_voltages):
    """Phase voltages summing to zero whose differences are U_ab and U_bc."""
    m = np.array([[1, -1, 0], [0, 1, -1], [1, 1, 1]], dtype=complex)
    return np.linalg.solve(m, np.array([line_voltages[0], line_voltages[1], 0.0]))


def delta_branches(phases):
    n = len(phases)
    return [(phases[k], phases[(k + 1) % n]) for k in range(n)]


class Script:
    """OpenDSS commands of one network description and where each OpenDSS conductor belongs
    (the description is kept as .case)."""

    def __init__(self, network, tolerance=1e-10, max_iterations=1000, load_limits=LOAD_LIMITS):
        self.case = network
        self.tolerance = tolerance
        self.max_iterations = max_iterations
        self.load_limits = load_limits
        self.commands = []
        # OpenDSS element -> one entry per conductor given: (case element, terminal index or None).
        self.conductors = {}
        self.numbers = {}  # bus -> conductor -> node number
        for bus, conductors in network.buses.items():
            free = iter(range(5, 1000))
            self.numbers[bus] = {c: NODE_NUMBERS.get(c) or next(free) for c in conductors}
        self.internal = {}  # internal node name -> "bus.number"
        self.linecodes = {}  # LineCode used -> its name, written before the first line that uses one
        self.first_line = None

    def node(self, node):
        if node == EARTH:
            return None, 0
        if node in self.internal:
            bus, number = self.internal[node].split(".")
            return bus, int(number)
        bus, conductor = node.split(".")
        return bus, self.numbers[bus][conductor]

    def internal_node(self, name, bus):
        """A node of OpenDSS alone, on an existing bus (windings need both ends on one bus)."""
        used = set(self.numbers[bus].values()) | {int(v.split(".")[1]) for v in self.internal.values()
                                                   if v.split(".")[0] == bus}
        self.internal[name] = f"{bus}.{next(n for n in range(5, 1000) if n not in used)}"
        return name

    def bus_spec(self, nodes, other=None):
        """'bus.n1.n2...' for nodes of one bus; earth is node 0 of that bus (or of `other`)."""
        located = [self.node(n) for n in nodes]
        buses = {b for b, _ in located if b is not None}
        if len(buses) > 1:
            raise ValueError(f"{self.case.name}: one OpenDSS terminal spans buses {sorted(buses)}")
        bus = buses.pop() if buses else other
        return bus + "".join(f".{number}" for _, number in located)

    def add(self, kind, name, element, terminals, text):
        """New OpenDSS element; `terminals` maps its conductors, terminal by terminal."""
        full = f"{kind}.{name}"
        self.commands.append(f"new {full} {text}")
        self.conductors[full] = (element.name, terminals)

    def build(self):
        c = self.case
        self.commands += ["clear", f"set defaultbasefrequency={fmt(c.frequency)}"]
        grid = next((e for e in c.elements if is_grid_source(e)), None)
        if grid is None:
            # The circuit's own source sits on a bus of its own, unconnected.
            self.commands.append("new circuit.netdesc basekv=1 phases=1 bus1=unused_sourcebus")
        else:
            self.add_grid_source(grid)
        for element in c.elements:
            if element is not grid:
                getattr(self, "add_" + element.kind)(element)
        if self.linecodes:
            self.commands[self.first_line:self.first_line] = [self.linecode_text(name, code)
                                                              for code, name in self.linecodes.items()]
        if c.voltage_bases:
            self.commands += [f"set voltagebases=[{' '.join(fmt(v) for v in c.voltage_bases)}]", "calcvoltagebases"]
        else:
            # OpenDSS judges convergence by the change of each node's voltage relative to
            # its bus's base; without a base, a node at 0 V would never converge.
            self.commands += ["calcv"] + [f"setkvbase bus={bus} kvll={fmt(math.sqrt(3) * c.nominal(bus + '.a') / 1000)}"
                                          for bus in c.buses]
        self.commands.append(self.solution_settings())
        return self

    def solution_settings(self):
        return f"set tolerance={fmt(self.tolerance)} maxiterations={self.max_iterations}"

    def add_grid_source(self, e):
        """The circuit's Vsource: balanced, star point earthed, behind its sequence impedances."""
        voltages = to_vector(e["voltages"])
        z1, z0 = (to_complex(e["z1"]), to_complex(e["z0"])) if "z1" in e.data else (IDEAL, IDEAL)
        self.commands.append(
            f"new circuit.netdesc phases=3 bus1={self.bus_spec(e['phases'])} "
            f"basekv={fmt(abs(voltages[0]) * math.sqrt(3) / 1000)} pu=1 angle={fmt(np.degrees(np.angle(voltages[0])))} "
            f"r1={fmt(z1.real)} x1={fmt(z1.imag)} r0={fmt(z0.real)} x0={fmt(z0.imag)}")
        self.conductors["vsource.source"] = (e.name, [[0, 1, 2], [3, 3, 3]])

    def phase_voltages(self, e, voltages):
        return star_equivalent(voltages) if e.kind == "delta_source" else voltages

    def add_source(self, e):
        """One one-phase Vsource per phase, from the phase to the neutral (or, for a delta
        source, to earth); its base is its first voltage, later steps change pu and angle."""
        z = to_complex(e["z"])
        neutral = e.get("neutral", EARTH)
        neutral_index = len(e["phases"]) if e.kind == "source" else None
        voltages = self.phase_voltages(e, to_vector(e["voltages"]))
        for k, (phase, u) in enumerate(zip(e["phases"], voltages)):
            bus1 = self.bus_spec([phase])
            self.add("vsource", f"{e.name}_{k}", e, [[k], [neutral_index]],
                     f"phases=1 bus1={bus1} bus2={self.bus_spec([neutral], bus1.split('.')[0])} "
                     f"basekv={fmt(abs(u) / 1000)} {self.voltage_text(e, k, u)} "
                     f"z1=[{fmt(z.real)} {fmt(z.imag)}] z0=[{fmt(z.real)} {fmt(z.imag)}]")

    add_delta_source = add_source

    def voltage_text(self, e, k, u):
        base = abs(self.phase_voltages(e, to_vector(e["voltages"]))[k])
        return f"pu={fmt(abs(u) / base)} angle={fmt(np.degrees(np.angle(u)))}"

    def add_line(self, e):
        if "linecode" in e.data:
            return self.add_coded_line(e)
        z = to_matrix(e["z"])
        n = len(z)
        y = to_matrix(e["y"]) if "y" in e.data else np.zeros((n, n), complex)
        if np.any(y.real != 0):
            raise ValueError(f"{e.name}: OpenDSS lines have no shunt conductance")
        if e.get("earth", EARTH) != EARTH:
            raise ValueError(f"{e.name}: OpenDSS lines have their shunt to earth only")
        # OpenDSS takes the shunt as a capacitance in nF; Y = j 2 pi f C.
        c_nf = y.imag / (2 * math.pi * self.case.frequency) * 1e9
        self.add("line", e.name, e, [list(range(n)), list(range(n, 2 * n))],
                 f"phases={n} bus1={self.bus_spec(e['bus1'])} bus2={self.bus_spec(e['bus2'])} length=1 units=none "
                 f"rmatrix={lower_triangle(z.real)} xmatrix={lower_triangle(z.imag)} cmatrix={lower_triangle(c_nf)}")

    def add_coded_line(self, e):
        code = self.case.linecodes[e["linecode"]]
        if self.first_line is None:
            self.first_line = len(self.commands)
        self.linecodes.setdefault(code, e["linecode"])
        n = code.phases
        self.add("line", e.name, e, [list(range(n)), list(range(n, 2 * n))],
                 f"phases={n} bus1={self.bus_spec(e['bus1'])} bus2={self.bus_spec(e['bus2'])} "
                 f"linecode={e['linecode']} length={fmt(e['length'])} units={code.units}")

    def linecode_text(self, name, code):
        """A LineCode: sequence data, which OpenDSS turns into the phase matrix itself, or the matrix kept whole."""
        head = f"new linecode.{name} nphases={code.phases} units={code.units}"
        if code.sequence is not None:
            z1, z0 = code.sequence
            return f"{head} r1={fmt(z1.real)} x1={fmt(z1.imag)} r0={fmt(z0.real)} x0={fmt(z0.imag)} c1=0 c0=0"
        zeros = lower_triangle(np.zeros((code.phases, code.phases)))
        return (f"{head} kron=no rmatrix={lower_triangle(code.z.real)} xmatrix={lower_triangle(code.z.imag)} "
                f"cmatrix={zeros}")

    def add_switch(self, e):
        if e.get("open", False):
            return
        n = len(e["bus1"])
        r = np.eye(n) * SWITCH_RESISTANCE
        self.add("line", e.name, e, [list(range(n)), list(range(n, 2 * n))],
                 f"phases={n} bus1={self.bus_spec(e['bus1'])} bus2={self.bus_spec(e['bus2'])} length=1 units=none "
                 f"rmatrix={lower_triangle(r)} xmatrix={lower_triangle(0 * r)} cmatrix={lower_triangle(0 * r)}")

    def load_branches(self, e):
        """(node pair, terminal pair) of each phase or branch of a load."""
        phases = e["phases"]
        if e.get("connection", "star") == "star":
            n = len(phases)
            return [((p, e["neutral"]), (k, n)) for k, p in enumerate(phases)]
        idx = {p: k for k, p in enumerate(phases)}
        return [(pair, (idx[pair[0]], idx[pair[1]])) for pair in delta_branches(phases)]

    def load_kva(self, e, values):
        """OpenDSS rating of each phase or branch: the complex power drawn at the nominal voltage vn."""
        vn = self.load_vn(e)
        return {"power": values, "current": np.conj(values) * vn,
                "admittance": np.conj(values) * vn * vn}[e["kind"]] / 1000

    def load_vn(self, e):
        """The load's rated voltage: phase to neutral (star) or phase to phase (delta) of its bus."""
        star = e.get("connection", "star") == "star"
        return self.case.nominal(e["phases"][0]) * (1 if star else math.sqrt(3))

    def add_load(self, e):
        kva = self.load_kva(e, to_vector(e["values"]))
        for k, ((p, q), terminals) in enumerate(self.load_branches(e)):
            self.add("load", f"{e.name}_{k}", e, [list(terminals)],
                     f"phases=1 bus1={self.bus_spec([p, q])} kv={fmt(self.load_vn(e) / 1000)} "
                     f"kw={fmt(kva[k].real)} kvar={fmt(kva[k].imag)} model={LOAD_MODELS[e['kind']]} {self.load_limits}")

    def update(self, name, values):
        e = self.case.element(name)
        if e.kind == "load":
            kva = self.load_kva(e, values)
            return [f"edit load.{name}_{k} kw={fmt(s.real)} kvar={fmt(s.imag)}" for k, s in enumerate(kva)]
        return [f"edit vsource.{name}_{k} {self.voltage_text(e, k, u)}"
                for k, u in enumerate(self.phase_voltages(e, values))]

    def add_earthing(self, e):
        z = to_complex(e["z"])
        bus1 = self.bus_spec([e["node"]])
        self.add("reactor", e.name, e, [[0], [1]],
                 f"phases=1 bus1={bus1} bus2={bus1.split('.')[0]}.0 r={fmt(z.real)} x={fmt(z.imag)}")

    def add_transformer(self, e):
        whv, wlv, clock = vector_group(e["vector_group"])
        if wlv == "z":
            return self.add_zigzag(e, clock)
        conns = {"D": "delta", "Y": "wye", "d": "delta", "y": "wye"}
        nhv = len(e["hv"])
        # OpenDSS shifts the LV side of Dy and Yd groups by 30 degrees: lagging
        # ("ansi", clock 1) or leading ("euro", clock 11).
        if clock not in (0, 1, 11):
            raise ValueError(f"{e.name}: OpenDSS two-winding groups have clock 0, 1 or 11")
        leadlag = "euro" if clock == 11 else "ansi"
        self.add("transformer", e.name, e, [list(range(nhv)), list(range(nhv, nhv + len(e["lv"])))],
                 f"phases=3 windings=2 buses=[{self.bus_spec(e['hv'])} {self.bus_spec(e['lv'])}] "
                 f"conns=[{conns[whv]} {conns[wlv]}] kvs=[{fmt(e['kv_hv'])} {fmt(e['kv_lv'])}] "
                 f"kvas=[{fmt(e['kva'])} {fmt(e['kva'])}] leadlag={leadlag} " + self.two_winding_text(e))
        hv = e["hv"]
        for k in range(3):
            # Star: phase k to the neutral; delta: phases k and k+1 (the same three
            # windings whatever the clock).
            j = 3 if whv == "Y" else (k + 1) % 3
            self.no_load_branch(e, f"{e.name}_no_load_{k}", [hv[k], hv[j]], [k, j],
                                e["kv_hv"] / (math.sqrt(3) if whv == "Y" else 1), e["kva"] / 3)

    def two_winding_text(self, e):
        r = float(e["r_percent"])
        return f"%rs=[{fmt(r / 2)} {fmt(r / 2)}] xhl={fmt(e['x_percent'])} " + NO_LOAD_ELSEWHERE

    def no_load_branch(self, e, name, winding, terminals, kv, kva):
        """The no-load losses and magnetising current of one HV winding (rated kv, kva) as a
        constant admittance across it: kva * %noloadloss / 100 kW, kva * %imag / 100 kvar
        (none where both are zero)."""
        if float(e["noload_percent"]) == 0 and float(e["imag_percent"]) == 0:
            return
        self.add("load", name, e, [terminals],
                 f"phases=1 bus1={self.bus_spec(winding)} kv={fmt(kv)} kw={fmt(kva * float(e['noload_percent']) / 100)} "
                 f"kvar={fmt(kva * float(e['imag_percent']) / 100)} model=2 {self.load_limits}")

    def add_single_transformer(self, e):
        self.add("transformer", e.name, e, [[0, 1], [2, 3]],
                 f"phases=1 windings=2 buses=[{self.bus_spec(e['hv'])} {self.bus_spec(e['lv'])}] "
                 f"kvs=[{fmt(e['kv_hv'])} {fmt(e['kv_lv'])}] kvas=[{fmt(e['kva'])} {fmt(e['kva'])}] "
                 + self.two_winding_text(e))
        self.no_load_branch(e, f"{e.name}_no_load", e["hv"], [0, 1], e["kv_hv"], e["kva"])

    def three_winding_unit(self, e, name, hv, x, y, kv_hv, kv_half, kva, half_percent, terminals):
        """One-phase unit of an HV winding and two LV half windings: each half winding has
        the leakage half_percent (in % of the unit's rating at its own voltage), the HV
        winding none. In OpenDSS's terms: %R 0 for the HV winding, XHL = XHT = the half
        winding's reactance and XLT = twice it."""
        r, x_half = half_percent.real, half_percent.imag
        self.add("transformer", name, e, terminals,
                 f"phases=1 windings=3 buses=[{self.bus_spec(hv)} {self.bus_spec(x)} {self.bus_spec(y)}] "
                 f"kvs=[{fmt(kv_hv)} {fmt(kv_half)} {fmt(kv_half)}] kvas=[{fmt(kva)} {fmt(kva)} {fmt(kva)}] "
                 f"%rs=[0 {fmt(r)} {fmt(r)}] xhl={fmt(x_half)} xht={fmt(x_half)} xlt={fmt(2 * x_half)} "
                 + NO_LOAD_ELSEWHERE)
        self.no_load_branch(e, f"{name}_no_load", hv, terminals[0], kv_hv, kva)

    def add_center_transformer(self, e):
        # The LV winding (kv_lv end to end) has two halves of kv_lv / 2; its whole
        # impedance z (in % of kva at kv_lv) is split in two: each half has z / 2 ohm,
        # which is 2 z in % of kva at kv_lv / 2.
        z = complex(float(e["r_percent"]), float(e["x_percent"]))
        hv_a, hv_b = e["hv"]
        lv_a, lv_b, lv_n = e["lv"]
        self.three_winding_unit(e, e.name, [hv_a, hv_b], [lv_a, lv_n], [lv_n, lv_b], e["kv_hv"], e["kv_lv"] / 2,
                                e["kva"], 2 * z, [[0, 1], [2, 4], [4, 3]])

    def add_zigzag(self, e, clock):
        """Yzn11: LV phase k = half winding on leg k minus half winding on leg k+1."""
        if e["vector_group"][0] != "Y" or clock != 11:
            raise ValueError(f"{e.name}: only Yzn11 is composed for OpenDSS")
        hv, lv = e["hv"], e["lv"]
        lv_bus = lv[0].split(".")[0]
        # Output phase to neutral kv_lv / sqrt 3 is the sum of two half windings at
        # 120 degrees: each half has kv_lv / 3. The leakage z (in % of kva at kv_lv, per
        # phase z kv_lv^2 / kva ohm) splits into z/2 ohm per half winding, which is
        # 1.5 z in % of one unit (kva / 3 at kv_lv / 3).
        z = complex(float(e["r_percent"]), float(e["x_percent"]))
        mids = [self.internal_node(f"~{e.name}.mid{k}", lv_bus) for k in range(3)]
        for k in range(3):
            # Unit on leg k: the X half winding joins the neutral to mid point k; the Y
            # half winding is the reversed one of phase k-1 (mid point k-1 to phase k-1).
            j = (k - 1) % 3
            self.three_winding_unit(e, f"{e.name}_{k}", [hv[k], hv[3]], [mids[k], lv[3]], [mids[j], lv[j]],
                                    e["kv_hv"] / math.sqrt(3), e["kv_lv"] / 3, e["kva"] / 3, 1.5 * z,
                                    [[k, 3], [None, 7], [None, 4 + j]])



