"""A network description turned into power-grid-model's input data (its asymmetric model).

power-grid-model has no neutral conductor: every node has three phases and
every phase voltage is to earth. A neutral is therefore folded into the
phases as if it were earthed at every bus: a four-wire line becomes an
asym_line given its 4x4 matrices (the library Kron-reduces them), a line code
of sequence data a line, a switch a link, a load's neutral is earth, and
earthing elements are dropped. The potentials agree with this engine's only where the neutral
is earthed at every bus. Runs on CPython 3.11 with power-grid-model.
"""

import math

import numpy as np

from .description import EARTH, to_complex, to_vector, vector_group

PHASES = "abc"
# An ideal source: a short-circuit power that makes the source's impedance negligible.
IDEAL_SK = 1e15
# power-grid-model's winding types.
WINDINGS = {"Y": 0, "y": 0, "Yn": 1, "yn": 1, "D": 2, "d": 2}
LARGE_CURRENT = 1e6  # the lines' rated current, unused by a load flow


class Model:
    """power-grid-model's input arrays of one description, and where each bus and load went."""

    def __init__(self, network):
        from power_grid_model import ComponentType, initialize_array

        self.network = network
        self.ids = {}
        buses = network.buses
        bus_names = [b for b in buses if any(c in PHASES for c in buses[b])]
        self.node_ids = {bus: self.new_id(bus) for bus in bus_names}
        nodes = initialize_array("input", ComponentType.node, len(bus_names))
        nodes["id"] = [self.node_ids[b] for b in bus_names]
        nodes["u_rated"] = [network.nominal(f"{b}.a") * math.sqrt(3) for b in bus_names]
        self.data = {ComponentType.node: nodes}
        kinds = {}
        for e in network.elements:
            kinds.setdefault(e.kind, []).append(e)
        self.load_ids = {}
        self.add_sources(kinds.get("source", []))
        self.add_lines(kinds.get("line", []))
        self.add_loads(kinds.get("load", []))
        self.add_transformers(kinds.get("transformer", []))
        self.add_switches(kinds.get("switch", []))
        unsupported = set(kinds) - {"source", "line", "load", "transformer", "earthing", "switch"}
        if unsupported:
            raise ValueError(f"no power-grid-model translation for {', '.join(sorted(unsupported))}")

    def new_id(self, key):
        self.ids[key] = len(self.ids)
        return self.ids[key]

    def node_of(self, nodes):
        buses = {n.split(".")[0] for n in nodes if n != EARTH}
        if len(buses) != 1:
            raise ValueError(f"nodes {nodes} are not on one bus")
        return self.node_ids[buses.pop()]

    def add_sources(self, sources):
        from power_grid_model import ComponentType, initialize_array

        array = initialize_array("input", ComponentType.source, len(sources))
        for k, e in enumerate(sources):
            voltages = to_vector(e["voltages"])
            node = self.node_of(e["phases"])
            u_rated = self.network.nominal(e["phases"][0])
            array[k]["id"] = self.new_id(e.name)
            array[k]["node"] = node
            array[k]["status"] = 1
            array[k]["u_ref"] = abs(voltages[0]) / u_rated
            array[k]["u_ref_angle"] = np.angle(voltages[0])
            if "z1" in e.data:
                z1, z0 = to_complex(e["z1"]), to_complex(e["z0"])
                array[k]["sk"] = 3 * u_rated**2 / abs(z1)
                array[k]["rx_ratio"] = z1.real / z1.imag
                array[k]["z01_ratio"] = abs(z0) / abs(z1)
            else:
                array[k]["sk"] = IDEAL_SK
        self.data[ComponentType.source] = array

    def add_lines(self, lines):
        from power_grid_model import ComponentType, initialize_array

        coded = {}
        for e in lines:
            code = self.network.linecodes[e["linecode"]]
            coded.setdefault("line" if code.sequence is not None else "asym_line", []).append(e)
        for kind, group in coded.items():
            array = initialize_array("input", ComponentType[kind], len(group))
            for k, e in enumerate(group):
                code = self.network.linecodes[e["linecode"]]
                length = float(e["length"])
                array[k]["id"] = self.new_id(e.name)
                array[k]["from_node"] = self.node_of(e["bus1"])
                array[k]["to_node"] = self.node_of(e["bus2"])
                array[k]["from_status"] = array[k]["to_status"] = 1
                array[k]["i_n"] = LARGE_CURRENT
                if kind == "line":
                    z1, z0 = (z * length for z in code.sequence)
                    array[k]["r1"], array[k]["x1"], array[k]["r0"], array[k]["x0"] = z1.real, z1.imag, z0.real, z0.imag
                    array[k]["c1"] = array[k]["c0"] = array[k]["tan1"] = array[k]["tan0"] = 0.0
                else:
                    z = code.z * length
                    for i, row in enumerate("abcn"[: len(z)]):
                        for j, column in enumerate("abcn"[: i + 1]):
                            array[k][f"r_{row}{column}"] = z[i, j].real
                            array[k][f"x_{row}{column}"] = z[i, j].imag
                    array[k]["c0"] = array[k]["c1"] = 0.0
            self.data[ComponentType[kind]] = array

    def add_switches(self, switches):
        """A closed switch is a link (power-grid-model's ideal connection); an open one, an open link."""
        from power_grid_model import ComponentType, initialize_array

        if not switches:
            return
        array = initialize_array("input", ComponentType.link, len(switches))
        for k, e in enumerate(switches):
            array[k]["id"] = self.new_id(e.name)
            array[k]["from_node"] = self.node_of(e["bus1"])
            array[k]["to_node"] = self.node_of(e["bus2"])
            array[k]["from_status"] = array[k]["to_status"] = 0 if e.get("open", False) else 1
        self.data[ComponentType.link] = array

    def add_loads(self, loads):
        from power_grid_model import ComponentType, initialize_array

        array = initialize_array("input", ComponentType.asym_load, len(loads))
        for k, e in enumerate(loads):
            if e["kind"] != "power" or e.get("connection", "star") != "star":
                raise ValueError(f"{e.name}: power-grid-model gets star constant-power loads only")
            array[k]["id"] = self.new_id(e.name)
            self.load_ids[e.name] = array[k]["id"]
            array[k]["node"] = self.node_of(e["phases"])
            array[k]["status"] = 1
            array[k]["type"] = 0  # constant power
            p, q = self.phase_powers(e, to_vector(e["values"]))
            array[k]["p_specified"], array[k]["q_specified"] = p, q
        self.data[ComponentType.asym_load] = array

    @staticmethod
    def phase_powers(e, values):
        """A load's values spread on the phases a, b, c: (P, Q) per phase, W and var."""
        s = np.zeros(3, complex)
        for node, value in zip(e["phases"], values):
            s[PHASES.index(node.split(".")[1])] += value
        return s.real, s.imag

    def add_transformers(self, transformers):
        from power_grid_model import ComponentType, initialize_array

        array = initialize_array("input", ComponentType.transformer, len(transformers))
        for k, e in enumerate(transformers):
            whv, wlv, clock = vector_group(e["vector_group"])
            hv_neutral, lv_neutral = len(e["hv"]) == 4, len(e["lv"]) == 4
            r, x = float(e["r_percent"]) / 100, float(e["x_percent"]) / 100
            sn = float(e["kva"]) * 1e3
            array[k]["id"] = self.new_id(e.name)
            array[k]["from_node"], array[k]["to_node"] = self.node_of(e["hv"]), self.node_of(e["lv"])
            array[k]["from_status"] = array[k]["to_status"] = 1
            array[k]["u1"], array[k]["u2"] = float(e["kv_hv"]) * 1e3, float(e["kv_lv"]) * 1e3
            array[k]["sn"] = sn
            array[k]["uk"] = math.hypot(r, x)
            array[k]["pk"] = r * sn
            array[k]["i0"] = float(e["imag_percent"]) / 100
            array[k]["p0"] = float(e["noload_percent"]) / 100 * sn
            array[k]["winding_from"] = WINDINGS[whv + ("n" if hv_neutral else "")]
            array[k]["winding_to"] = WINDINGS[wlv + ("n" if lv_neutral else "")]
            array[k]["clock"] = clock
            for key in ("tap_side", "tap_pos", "tap_min", "tap_max", "tap_nom", "tap_size"):
                array[k][key] = 0
        self.data[ComponentType.transformer] = array

    def load_update(self, names, powers):
        """Update data of a batch (one row per step) that sets the named single-phase loads' powers (VA)."""
        from power_grid_model import ComponentType, initialize_array

        powers = np.atleast_2d(powers)
        steps, count = powers.shape
        update = initialize_array("update", ComponentType.asym_load, (steps, count))
        update["id"] = [self.load_ids[name] for name in names]
        phase = [PHASES.index(self.network.element(name)["phases"][0].split(".")[1]) for name in names]
        p = np.zeros((steps, count, 3))
        q = np.zeros((steps, count, 3))
        p[:, np.arange(count), phase] = powers.real
        q[:, np.arange(count), phase] = powers.imag
        update["p_specified"], update["q_specified"] = p, q
        return {ComponentType.asym_load: update}

    def potentials(self, output, bus_names):
        """Rows of the phase potentials a, b, c to earth (complex, V) of the given buses."""
        from power_grid_model import ComponentType

        nodes = output[ComponentType.node]
        where = {node_id: k for k, node_id in enumerate(nodes["id"])}
        index = [where[self.node_ids[b]] for b in bus_names]
        return nodes["u"][index] * np.exp(1j * nodes["u_angle"][index])
