"""Seeded random driver of the module meridel.vantric.

Valid use (real networks that solve) mixed with hostile use: wrong dtypes
and shapes, huge and negative counts, NaN and inf, wrong and abstract
wrapper types, released objects, odd connection orders, several solvers per
network, threads on separate networks, strings with NUL or non-UTF-8 bytes,
subclasses whose __del__ resurrects self. Python exceptions are fine (except
SystemError); a signal, a sanitizer report or a call that does not return
within the time limit is a failure.

The parent splits the calls into batches, each run in a child process with a
seed of its own; the child logs every call before making it, so a failure
names its seed and the calls that led to it. Reproduce one batch with
    vantric_fuzz.py --child --batch-seed SEED --calls N
in the environment that scripts/fuzz.sh sets up.
"""

import argparse
import collections
import gc
import json
import math
import os
import random
import subprocess
import sys
import threading
import time

# ---------------------------------------------------------------------------
# Child: the random calls

CONSTRUCTORS = {
    "CyBus": ["int", "complex[]"],
    "CyGround": [],
    "CyPotentialRef": [],
    "CyDeltaPotentialRef": ["int"],
    "CySwitch": ["int"],
    "CyOpenSwitch": ["int"],
    "CySimplifiedLine": ["int", "complex[]"],
    "CyShuntLine": ["int", "complex[]", "complex[]"],
    "CyPowerLoad": ["int", "complex[]"],
    "CyDeltaPowerLoad": ["int", "complex[]"],
    "CyAdmittanceLoad": ["int", "complex[]"],
    "CyDeltaAdmittanceLoad": ["int", "complex[]"],
    "CyCurrentLoad": ["int", "complex[]"],
    "CyDeltaCurrentLoad": ["int", "complex[]"],
    "CyLoadBalancer": ["complex", "complex", "double"],
    "CyVoltageSource": ["int", "complex[]"],
    "CyDeltaVoltageSource": ["int", "complex[]"],
    "CySingleTransformer": ["complex", "complex", "complex"],
    "CyCenterTransformer": ["complex", "complex", "double"],
    "CyThreePhaseTransformer": ["int", "int", "winding", "winding", "complex", "complex", "double", "int"],
    "CyControl": ["control", "double", "double", "double", "double", "double", "double"],
    "CyProjection": ["projection", "double", "double"],
    "CyFlexibleParameter": ["CyControl", "CyControl", "CyProjection", "double", "double", "double"],
    "CyFlexibleLoad": ["int", "complex[]", "parameters[]"],
    "CyDeltaFlexibleLoad": ["int", "complex[]", "parameters[]"],
    "CyElectricalNetwork": ["elements[]", "int"],
    "CyNewton": ["CyElectricalNetwork", "bool"],
    "CyNewtonGoldstein": ["CyElectricalNetwork", "bool", "double", "double"],
    "CyBackwardForward": ["CyElectricalNetwork"],
    # Abstract: any arguments, nothing held.
    "CyElement": None, "CyBranch": None, "CyLoad": None, "CyTransformer": None,
    "CyAbstractSolver": None, "CyAbstractNewton": None,
}
# The kinds of the signature texts, mapped to the generator's kinds.
SIGNATURE_KINDS = {"int": "int", "double": "double", "double complex": "complex", "bool": "bool",
                   "string": "string", "double complex[::1]": "complex[]", "double[::1]": "double[]",
                   "int[::1]": "int[]", "CyElement": "CyElement", "": "connections"}
HUGE = [2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**30, 2**40, 2**63, 10**100, -1]
STRINGS = ["a\0b", b"\xff", bytearray(b"D\xfe"), "", "\udcff", "\u00e9", "x" * 5000, b"y\0", None, 5, 1.5]


class Logged:
    """Names and short descriptions of the values in the call log."""

    def __init__(self, out):
        self.out = out
        self.count = 0
        self.lock = threading.Lock()
        self.names = {}

    def name(self, obj, name):
        self.names[id(obj)] = name

    def show(self, value):
        np = NP
        if id(value) in self.names:
            return self.names[id(value)]
        if isinstance(value, np.ndarray):
            flags = "" if value.flags.c_contiguous else " strided"
            flags += "" if value.flags.writeable else " readonly"
            inner = ""
            if value.dtype == object:
                inner = " [" + ", ".join(self.show(v) for v in value.ravel()[:8]) + "]"
            return f"array({value.dtype.str}, {value.shape}{flags}){inner}"
        if isinstance(value, (list, tuple)) and len(value) > 8:
            return f"{type(value).__name__}(len {len(value)}: {self.show(value[0])}, ...)"
        if isinstance(value, (list, tuple)):
            items = ", ".join(self.show(v) for v in value)
            return f"[{items}]" if isinstance(value, list) else f"({items})"
        text = repr(value)
        return text if len(text) <= 60 else text[:57] + "..."

    def call(self, description):
        with self.lock:
            self.count += 1
            self.out.write(f"{self.count}\t{threading.current_thread().name}\t{description}\n")
            self.out.flush()


class Driver:
    def __init__(self, seed, log, thread_depth=0):
        self.rng = random.Random(seed)
        self.log = log
        self.pool = []  # (name, object)
        self.serial = 0
        self.exceptions = collections.Counter()
        self.thread_depth = thread_depth

    # -- values ------------------------------------------------------------

    def chance(self, p):
        return self.rng.random() < p

    def complex_array(self, n, hostile=0.2):
        np = NP
        r = self.rng
        values = np.array([complex(r.uniform(-500, 500), r.uniform(-500, 500)) for _ in range(max(n, 0))],
                          dtype=np.complex128)
        if not self.chance(hostile):
            return values
        pick = r.randrange(12)
        if pick == 0 and len(values):
            values[r.randrange(len(values))] = complex(math.nan, 1.0)
            return values
        if pick == 1 and len(values):
            values[r.randrange(len(values))] = complex(math.inf, -math.inf)
            return values
        if pick == 2:
            return values.real.copy()
        if pick == 3:
            return np.ones(max(n, 1), dtype=np.int32)
        if pick == 4:
            return np.ones((2, max(n, 1)), dtype=np.complex128)
        if pick == 5:
            return np.ones(2 * max(n, 1), dtype=np.complex128)[::2]
        if pick == 6:
            values.flags.writeable = False
            return values
        if pick == 7:
            return values.astype(">c16")
        if pick == 8:
            return list(values)
        if pick == 9:
            return None
        if pick == 10:
            return values.astype(np.complex64)
        return values[: r.randrange(len(values) + 1)] if len(values) else values

    def element_of(self, base="CyElement"):
        items = [obj for _, obj in self.pool if isinstance(obj, getattr(MV, base))]
        return self.rng.choice(items) if items else None

    def any_pool(self):
        return self.rng.choice(self.pool)[1] if self.pool else None

    def value(self, kind, hostile=0.15):
        np, r = NP, self.rng
        bad = self.chance(hostile)
        if kind == "int":
            if bad:
                return r.choice(HUGE + [2.9, math.nan, math.inf, np.int32(-2**31), np.int64(7), "3", None,
                                        True, object()])
            # Mostly small, sometimes a few hundred ports (large sparse systems).
            return r.randint(0, 6) if not self.chance(0.05) else r.choice([16, 64, 125, 300])
        if kind == "double":
            if bad:
                return r.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 5e-324, "x", None, 1j,
                                 np.float32(1.5), 2**1024])
            return r.uniform(-2, 2) * r.choice([1, 10, 1000])
        if kind == "complex":
            if bad:
                return r.choice([complex(math.nan, 1), complex(math.inf, math.inf), "x", None, 1e308 + 1e308j, 0j])
            return complex(r.uniform(-1, 1), r.uniform(-1, 1)) * r.choice([0.001, 1, 100])
        if kind == "bool":
            return r.choice([True, False, None, 0, 1, "", "x", [], [0], object()])
        if kind in ("string", "winding", "control", "projection"):
            if bad:
                return r.choice(STRINGS)
            names = {"winding": ["D", "Y", "d", "y", "z", "yn", "Z"],
                     "control": ["constant", "q_u", "p_max_u_production", "p_max_u_consumption", "nope"],
                     "projection": ["euclidean", "keep_p", "keep_q", "nope"],
                     "string": ["m", "sub/m", "/nonexistent/m"]}[kind]
            return r.choice(names)
        if kind == "complex[]":
            return self.complex_array(r.choice([0, 1, 2, 3, 4, 9, 16, 25, 64]), hostile=0.3 if bad else 0.05)
        if kind == "double[]":
            if bad:
                return r.choice([None, np.zeros(3, dtype=np.float32), np.zeros((2, 2)), np.zeros(8)[::2],
                                 np.zeros(1), [0.0]])
            return np.array([r.uniform(-400, 400) for _ in range(r.choice([0, 4, 20, 64, 200]))])
        if kind == "int[]":
            if bad:
                return r.choice([None, np.zeros(3, dtype=np.int64), np.array([0, -1, 2**31 - 1], dtype=np.int32),
                                 np.zeros((2, 2), dtype=np.int32), [0, 1]])
            return np.array([r.randint(0, 5) for _ in range(r.randint(0, 4))], dtype=np.int32)
        if kind in ("elements[]", "parameters[]"):
            base = "CyElement" if kind == "elements[]" else "CyFlexibleParameter"
            items = [self.element_of(base) if not self.chance(0.1) else self.any_pool()
                     for _ in range(r.randint(0, 8))]
            if bad:
                items.append(r.choice([None, 5, MV.CyElement(), "x", MV.CyAbstractSolver()]))
            array = np.empty(len(items), dtype=object)
            array[:] = items
            if bad and self.chance(0.3):
                return r.choice([None, list(items), np.zeros(3), array.reshape(1, -1)])
            return array
        if kind == "connections":
            pairs = [(r.randint(0, 4), r.randint(0, 4)) for _ in range(r.randint(0, 5))]
            if bad:
                pick = r.randrange(8)
                if pick == 0:
                    return [(r.choice(HUGE), 0)]
                if pick == 1:
                    return (p for p in pairs)
                if pick == 2:
                    return np.array(pairs or [(0, 0)], dtype=np.int64)
                if pick == 3:
                    return [(0, 1, 2)]
                if pick == 4:
                    return [("a", 0)]
                if pick == 5:
                    return HugeLength()
                if pick == 6:
                    return 5
                return [()]
            return pairs
        # A wrapper type: mostly the right one, sometimes another, abstract or None.
        if bad:
            return r.choice([None, 5, MV.CyElement(), MV.CyAbstractNewton(), self.any_pool()])
        found = self.element_of(kind) if kind.startswith("Cy") else None
        return found if found is not None else self.any_pool()

    # -- calls -------------------------------------------------------------

    def attempt(self, description, function, *args, **kwargs):
        self.log.call(description)
        try:
            result = function(*args, **kwargs)
            if ".solve_load_flow(" in description and isinstance(result, tuple):
                self.exceptions["(solves converged)" if result[1] <= 1e-6 else "(solves not converged)"] += 1
            return result
        except SystemError:
            raise
        except Exception as error:  # noqa: BLE001 - Python exceptions are the expected way to refuse
            self.exceptions[type(error).__name__] += 1
            return None

    def keep(self, obj, prefix="o"):
        if obj is None:
            return None
        self.serial += 1
        name = f"{prefix}{self.serial}"
        self.log.name(obj, name)
        self.pool.append((name, obj))
        if len(self.pool) > 60:
            self.release(self.rng.randint(5, 20))
        return obj

    def construct(self, type_name=None, hostile=0.15):
        type_name = type_name or self.rng.choice(sorted(CONSTRUCTORS))
        kinds = CONSTRUCTORS[type_name]
        if kinds is None:
            args = [self.value(self.rng.choice(["int", "double", "string"])) for _ in range(self.rng.randint(0, 3))]
        else:
            args = [self.value(kind, hostile) for kind in kinds]
            if self.chance(0.03):
                args = args[:-1] if args else [1]
        cls = getattr(MV, type_name)
        shown = ", ".join(self.log.show(a) for a in args)
        return self.keep(self.attempt(f"{type_name}({shown})", cls, *args))

    def methods_of(self, cls):
        found = []
        for owner in cls.__mro__:
            for name, method in vars(owner).items():
                doc = getattr(method, "__doc__", None) or ""
                if not name.startswith("_") and doc.startswith(f"{owner.__name__}.{name}(self"):
                    parameters = doc[doc.index("(self") + 5:-1].lstrip(", ")
                    kinds = [SIGNATURE_KINDS[" ".join(p.split()[:-1])] for p in parameters.split(", ")] \
                        if parameters else []
                    found.append((owner, name, kinds))
        return found

    def call_method(self):
        if not self.pool:
            return
        name, obj = self.rng.choice(self.pool)
        if self.chance(0.05):
            # Through a type, with an object of another type as self.
            owner_name = self.rng.choice([n for n in CONSTRUCTORS])
            methods = self.methods_of(getattr(MV, owner_name))
        else:
            methods = self.methods_of(type(obj))
        if not methods:
            return
        owner, method, kinds = self.rng.choice(methods)
        args = [self.value(kind) for kind in kinds]
        if method == "save_matrix" and not self.chance(0.1):
            args = [os.path.join(SCRATCH, f"m{self.rng.randrange(4)}")]
        if method == "solve_load_flow":
            args = [self.rng.choice([0, 1, 3, 50]) if not self.chance(0.1) else args[0],
                    self.rng.choice([1e-6, 1e-9, 0.0, math.nan, 1e3])]
        shown = ", ".join(self.log.show(a) for a in args)
        function = getattr(owner, method)
        result = self.attempt(f"{owner.__name__}.{method}({name}, {shown})", function, obj, *args)
        if isinstance(result, NP.ndarray) and result.size and result.dtype != object:
            result.sum()  # read every entry

    def release(self, count=None):
        count = count or self.rng.randint(1, 4)
        for _ in range(min(count, len(self.pool))):
            name, _ = self.pool.pop(self.rng.randrange(len(self.pool)))
            self.log.call(f"del {name}")
        self.log.call("gc.collect()")
        gc.collect()

    def resurrect(self):
        type_name = self.rng.choice([n for n, k in CONSTRUCTORS.items() if k])
        grave = []

        class Resurrecting(getattr(MV, type_name)):
            def __del__(self):
                grave.append(self)

        Resurrecting.__name__ = f"Kept{type_name}"
        args = [self.value(k, 0.5) for k in CONSTRUCTORS[type_name]][: self.rng.randint(0, 8)]
        shown = ", ".join(self.log.show(a) for a in args)
        made = self.attempt(f"Kept{type_name}({shown})  # __del__ keeps self", Resurrecting, *args)
        del made
        gc.collect()
        for obj in grave:
            self.keep(obj, "kept")

    def connect(self):
        a, b = self.element_of(), self.element_of()
        if a is None or b is None:
            return
        pairs = self.value("connections", 0.2)
        if isinstance(a, MV.CyBranch) and self.chance(0.5):
            beginning = self.chance(0.5)
            self.attempt(f"{self.log.show(a)}.connect_side({self.log.show(b)}, {self.log.show(pairs)}, {beginning})",
                         a.connect_side, b, pairs, beginning)
        else:
            self.attempt(f"{self.log.show(a)}.connect({self.log.show(b)}, {self.log.show(pairs)})", a.connect, b,
                         pairs)

    def network_of_pool(self):
        elements = self.value("elements[]", 0.1)
        if isinstance(elements, NP.ndarray) and elements.ndim == 1 and self.chance(0.2):
            # Unconnected elements of many ports next to the rest: large singular systems.
            n = self.rng.choice([16, 64, 125, 300])
            extra = self.make("CyOpenSwitch", n) if self.chance(0.5) else self.make("CyBus", n, NP.ones(n, complex))
            elements = NP.concatenate([elements, NP.array([extra], dtype=object)])
        count = len(elements) if isinstance(elements, NP.ndarray) and not self.chance(0.1) else self.value("int")
        network = self.keep(self.attempt(f"CyElectricalNetwork({self.log.show(elements)}, {count})",
                                         MV.CyElectricalNetwork, elements, count))
        if network is not None:
            for _ in range(self.rng.randint(1, 3)):
                self.solver_over(network)

    def solver_over(self, network):
        kind = self.rng.randrange(4)
        label = self.log.show(network)
        if kind == 0:
            solver = self.attempt(f"CyNewton({label}, False)", MV.CyNewton, network, False)
        elif kind == 1:
            solver = self.attempt(f"CyNewton({label}, True)", MV.CyNewton, network, True)
        elif kind == 2:
            solver = self.attempt(f"CyNewtonGoldstein({label}, False, 0.1, 0.9)", MV.CyNewtonGoldstein, network,
                                  False, 0.1, 0.9)
        else:
            solver = self.attempt(f"CyBackwardForward({label})", MV.CyBackwardForward, network)
        return self.keep(solver, "solver")

    # -- valid networks ----------------------------------------------------

    def make(self, type_name, *args):
        return self.keep(self.attempt(f"{type_name}({', '.join(self.log.show(a) for a in args)})",
                                      getattr(MV, type_name), *args))

    def join(self, a, b, pairs, side=None):
        if a is None or b is None:
            return
        if side is None:
            self.attempt(f"{self.log.show(a)}.connect({self.log.show(b)}, {pairs})", a.connect, b, pairs)
        else:
            self.attempt(f"{self.log.show(a)}.connect_side({self.log.show(b)}, {pairs}, {side})", a.connect_side, b,
                         pairs, side)

    def load(self, n, delta):
        r = self.rng
        kinds = ["CyDeltaPowerLoad", "CyDeltaCurrentLoad", "CyDeltaAdmittanceLoad", "CyDeltaFlexibleLoad"] if delta \
            else ["CyPowerLoad", "CyCurrentLoad", "CyAdmittanceLoad", "CyFlexibleLoad"]
        kind = r.choice(kinds)
        count = n if delta else n - 1
        scale = {"Power": 1000.0, "Current": 5.0, "Admittance": 0.02, "Flexible": 1000.0}
        size = next(v for k, v in scale.items() if k in kind)
        values = NP.array([complex(r.uniform(0.2, 1), r.uniform(-0.3, 0.3)) * size for _ in range(count)])
        if "Flexible" in kind:
            control = self.make("CyControl", "constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
            projection = self.make("CyProjection", r.choice(["euclidean", "keep_p", "keep_q"]), 1.0, 0.001)
            parameter = self.make("CyFlexibleParameter", control, control, projection, 1e5, -1e5, 1e5)
            parameters = NP.array([parameter] * count, dtype=object)
            return self.make(kind, n, values, parameters)
        return self.make(kind, n, values)

    def valid_network(self):
        """A source feeding loads through lines, switches or a transformer: a network that solves."""
        r = self.rng
        delta = self.chance(0.3)
        n = 3 if delta else 4
        a = NP.exp(-2j * NP.pi / 3)
        star = 230.0 * NP.array([1, a, a * a])
        if delta:
            source = self.make("CyDeltaVoltageSource", 3, NP.array([star[0] - star[1], star[1] - star[2]]))
            reference = self.make("CyDeltaPotentialRef", 3)
            pairs_ref = [(0, 0), (1, 1), (2, 2)]
            initial = NP.array([star[0] - star[1], star[1] - star[2], 0]) / 3
        else:
            source = self.make("CyVoltageSource", 4, star)
            reference = self.make("CyPotentialRef")
            pairs_ref = [(3, 0)]
            initial = NP.append(star, 0)
        pairs = [(k, k) for k in range(n)]
        bus = self.make("CyBus", n, initial.astype(complex))
        self.join(bus, source, pairs)
        self.join(bus, reference, pairs_ref)
        elements = [source, reference, bus]
        for _ in range(r.randint(1, 3)):
            branch_kind = r.choice(["line", "line", "shunt", "switch"])
            z = NP.full((n, n), 0.02 + 0.01j)
            NP.fill_diagonal(z, 0.1 + 0.05j)
            if branch_kind == "line":
                branch = self.make("CySimplifiedLine", n, z.ravel() * r.uniform(0.5, 2))
            elif branch_kind == "shunt":
                y = NP.zeros((n, n), dtype=complex)
                NP.fill_diagonal(y, 1e-6j)
                branch = self.make("CyShuntLine", n, y.ravel(), z.ravel())
            else:
                branch = self.make("CySwitch", n)
            far = self.make("CyBus", n, initial.astype(complex))
            self.join(branch, bus, pairs, True)
            self.join(branch, far, pairs, False)
            elements += [branch, far]
            if branch_kind == "shunt":
                ground = self.make("CyGround")
                ground_ref = self.make("CyPotentialRef")
                self.join(branch, ground, [(2 * n, 0)])
                self.join(ground, ground_ref, [(0, 0)])
                elements += [ground, ground_ref]
            load = self.load(n, delta)
            self.join(far, load, pairs)
            elements.append(load)
            bus = far
        if not delta and self.chance(0.3):
            balancer = self.make("CyLoadBalancer", 0.01 + 0.01j, 1e-4, 1.0)
            self.join(bus, balancer, pairs)
            elements.append(balancer)
        if self.chance(0.2):
            r.shuffle(elements)  # odd element orders
        array = NP.empty(len(elements), dtype=object)
        array[:] = elements
        network = self.make("CyElectricalNetwork", array, len(elements))
        if network is None:
            return
        for _ in range(r.randint(1, 3)):
            solver = self.solver_over(network)
            if solver is not None:
                self.attempt(f"{self.log.show(solver)}.solve_load_flow(50, 1e-8)", solver.solve_load_flow, 50, 1e-8)
        for element in elements:
            if element is not None and self.chance(0.3):
                self.attempt(f"{self.log.show(element)}.get_potentials(1)", element.get_potentials, 1)

    def threads(self):
        """Separate networks solved on several threads at once."""
        if self.thread_depth:
            return
        seeds = [self.rng.getrandbits(32) for _ in range(self.rng.randint(2, 4))]
        drivers = [Driver(seed, self.log, thread_depth=1) for seed in seeds]
        self.log.call(f"threads {seeds}")

        def work(driver):
            for _ in range(driver.rng.randint(1, 3)):
                driver.valid_network()
            for _ in range(driver.rng.randint(0, 5)):
                driver.call_method()

        workers = [threading.Thread(target=work, args=(d,), name=f"t{k}") for k, d in enumerate(drivers)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        for driver in drivers:
            self.exceptions.update(driver.exceptions)
        self.log.call("threads joined")

    def misc(self):
        r = self.rng
        pick = r.randrange(4)
        if pick == 0:
            level = r.choice(["off", "error", "critical", "OFF", "", "\udcff", b"off", None, "a\0b"])
            self.attempt(f"cy_set_logging_config({self.log.show(level)})", MV.cy_set_logging_config, level)
            if level not in ("off", "error", "critical"):
                MV.cy_set_logging_config("off")
        elif pick == 1 and self.pool:
            import copy
            import pickle
            obj = self.any_pool()
            action = r.choice([pickle.dumps, copy.copy, copy.deepcopy])
            self.attempt(f"{action.__name__}({self.log.show(obj)})", action, obj)
        elif pick == 2:
            network = self.element_of_type(MV.CyElectricalNetwork)
            if network is not None:
                self.solver_over(network)
        else:
            solver = self.element_of_type(MV.CyAbstractSolver)
            if solver is not None:
                variables = self.value("double[]", 0.3)
                self.attempt(f"{self.log.show(solver)}.set_variables({self.log.show(variables)})",
                             solver.set_variables, variables)

    def element_of_type(self, cls):
        items = [obj for _, obj in self.pool if isinstance(obj, cls)]
        return self.rng.choice(items) if items else None

    def step(self):
        actions = [(self.construct, 25), (self.call_method, 35), (self.valid_network, 6), (self.release, 6),
                   (self.resurrect, 3), (self.connect, 8), (self.network_of_pool, 4), (self.threads, 1),
                   (self.misc, 4)]
        choice = self.rng.choices([a for a, _ in actions], [w for _, w in actions])[0]
        choice()


class HugeLength:
    """Connections whose length hint is far beyond what can be reserved."""

    def __len__(self):
        return 2**62

    def __iter__(self):
        return iter([(0, 0)])


def child(seed, calls):
    global NP, MV, SCRATCH
    import tempfile

    import numpy
    import meridel.vantric

    NP, MV = numpy, meridel.vantric
    MV.cy_set_logging_config("off")
    log = Logged(sys.stdout)
    log.call(f"module {MV.__file__}")
    with tempfile.TemporaryDirectory() as scratch:
        # Paths the calls name (hostile ones too) are relative to a folder of the batch's own.
        SCRATCH = scratch
        os.chdir(scratch)
        driver = Driver(seed, log)
        while log.count < calls:
            driver.step()
        driver.pool.clear()
        gc.collect()
    print("SUMMARY\t" + json.dumps(dict(driver.exceptions)), flush=True)


# ---------------------------------------------------------------------------
# Parent: batches in child processes

# Under AddressSanitizer a throwing operator new that cannot allocate aborts
# the process instead of throwing std::bad_alloc (which a normal build turns
# into MemoryError): such an end is noted, not counted as a failure.
OUT_OF_MEMORY = "SUMMARY: AddressSanitizer: out-of-memory"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "Fatal Python error", "SystemError")


class Batch:
    def __init__(self, index, seed, calls, folder):
        self.index, self.seed, self.calls = index, seed, calls
        self.out_path = os.path.join(folder, f"batch-{seed}.out")
        self.err_path = os.path.join(folder, f"batch-{seed}.err")
        self.process = None
        self.last_size = -1
        self.last_change = None
        self.timed_out = False

    def start(self, env):
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", "--batch-seed", str(self.seed), "--calls",
             str(self.calls)], stdout=self.out, stderr=self.err, env=env)
        self.last_change = time.monotonic()

    def poll(self, timeout):
        """True once the child has ended (or has been stopped for a call that did not return)."""
        size = os.path.getsize(self.out_path)
        now = time.monotonic()
        if size != self.last_size:
            self.last_size, self.last_change = size, now
        if self.process.poll() is not None:
            self.out.close()
            self.err.close()
            return True
        if now - self.last_change > timeout:
            self.timed_out = True
            self.process.kill()
            self.process.wait()
            self.out.close()
            self.err.close()
            return True
        return False

    def verdict(self):
        with open(self.out_path, errors="replace") as f:
            lines = f.read().splitlines()
        with open(self.err_path, errors="replace") as f:
            err = f.read()
        summary = next((json.loads(line.split("\t", 1)[1]) for line in lines if line.startswith("SUMMARY\t")), None)
        calls = [line for line in lines if not line.startswith("SUMMARY\t")]
        code = self.process.returncode
        if self.timed_out:
            kind = "time-out"
        elif OUT_OF_MEMORY in err and "in operator new" in err and err.count("ERROR: AddressSanitizer") == 1:
            kind = "out of memory"
        elif any(mark in err for mark in SANITIZER_MARKS):
            kind = "sanitizer report"
        elif code is not None and code < 0:
            kind = f"signal {-code}"
        elif code != 0 or summary is None:
            kind = f"exit {code}"
        else:
            return None, summary, len(calls)
        return kind, summary, len(calls)


def parent(args):
    folder = args.log_dir
    os.makedirs(folder, exist_ok=True)
    batches = []
    remaining, index = args.calls, 0
    master = random.Random(args.seed)
    while remaining > 0:
        size = min(args.batch, remaining)
        batches.append(Batch(index, master.getrandbits(48), size, folder))
        remaining -= size
        index += 1
    env = dict(os.environ)
    pending, running, failures, allocations, passed = list(batches), [], [], [], 0
    exceptions = collections.Counter()
    done_calls = 0
    started = time.monotonic()
    while pending or running:
        while pending and len(running) < args.jobs:
            batch = pending.pop(0)
            batch.start(env)
            running.append(batch)
        time.sleep(0.2)
        for batch in list(running):
            if not batch.poll(args.timeout):
                continue
            running.remove(batch)
            kind, summary, count = batch.verdict()
            done_calls += count
            if summary:
                exceptions.update(summary)
            if kind is None:
                passed += 1
                os.remove(batch.out_path)
                os.remove(batch.err_path)
                continue
            if kind == "out of memory":
                allocations.append((batch, calls_before_end(batch)))
                continue
            failures.append((batch, kind))
            report(batch, kind, args)
    elapsed = time.monotonic() - started
    print(f"fuzz: seed {args.seed}, {len(batches)} batches of up to {args.batch} calls, {done_calls} calls logged, "
          f"{elapsed:.0f} s")
    print("fuzz: Python exceptions raised by the module (refusals): "
          + ", ".join(f"{name} {count}" for name, count in exceptions.most_common()))
    for batch, call in allocations:
        print(f"fuzz: batch {batch.index} seed {batch.seed} ended at an allocation beyond memory (MemoryError "
              f"without the sanitizer): {call}")
    for batch, kind in failures:
        print(f"fuzz: FAILED batch {batch.index} seed {batch.seed}: {kind} (log {batch.out_path})")
    print(f"fuzz: {passed + len(allocations)} passed, {len(failures)} failed")
    return 1 if failures else 0


def calls_before_end(batch):
    with open(batch.out_path, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("SUMMARY\t")]
    return lines[-1].split("\t", 2)[-1] if lines else "(none)"


def report(batch, kind, args):
    with open(batch.out_path, errors="replace") as f:
        calls = [line for line in f.read().splitlines() if not line.startswith("SUMMARY\t")]
    with open(batch.err_path, errors="replace") as f:
        err = f.read()
    print(f"== fuzz failure: {kind}, batch {batch.index}, seed {batch.seed} ==", flush=True)
    print("last calls (number, thread, call):")
    for line in calls[-args.show:]:
        print("  " + line)
    if err.strip():
        print("stderr (end):")
        for line in err.strip().splitlines()[-60:]:
            print("  " + line)
    print(f"reproduce: {os.path.relpath(os.path.abspath(__file__))} --child --batch-seed {batch.seed} "
          f"--calls {batch.calls}  (in the environment of scripts/fuzz.sh)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--batch", type=int, default=250, help="calls per child process")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds a call may take")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--show", type=int, default=40, help="calls shown for a failure")
    parser.add_argument("--log-dir", default=os.path.join("build", "fuzz", "logs"))
    parser.add_argument("--module", help="path the module must be loaded from")
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--batch-seed", type=int)
    args = parser.parse_args()
    if args.child:
        child(args.batch_seed, args.calls)
        return 0
    if args.module:
        check = subprocess.run([sys.executable, "-c", "import meridel.vantric as m; print(m.__file__)"],
                               capture_output=True, text=True)
        loaded = check.stdout.strip()
        if check.returncode != 0 or os.path.realpath(loaded) != os.path.realpath(args.module):
            print(f"fuzz: the module under test is {args.module}, but {loaded or check.stderr} is loaded")
            return 2
    return parent(args)


NP = MV = SCRATCH = None

if __name__ == "__main__":
    sys.exit(main())
