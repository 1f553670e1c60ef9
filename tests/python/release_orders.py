"""Releases the wrappers of one network in random orders and uses what is left
after each release. Run as a script (seed, number of orders) by
test_release_order.py, in a process of its own so that a crash names its seed.

Every object is reached only through the dictionary `alive`; deleting its
entry drops the last reference that the script holds."""

import gc
import random
import sys

import numpy as np

import meridel.vantric as mv
from circuits import LAWS, STAR_VOLTAGES, carray, line_impedance, star_reference

POWERS = carray([1000 + 300j, 2000 + 0j, 500 - 100j])
TOLERANCE = 1e-9
# The variables are the real and imaginary potentials of the seven nodes not
# held at zero, then the source's three currents, which the sweep leaves alone.
POTENTIALS = 14


def build(rng):
    """The wrappers of a source feeding a flexible star load through a line, and several solvers."""
    alive = {}
    alive["control_p"] = mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    alive["control_q"] = mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    alive["projection"] = mv.CyProjection("euclidean", 1.0, 1.0)
    for k in range(3):
        alive[f"parameter{k}"] = mv.CyFlexibleParameter(alive["control_p"], alive["control_q"],
                                                        alive["projection"], 1e6, -1e6, 1e6)
    alive["source"] = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    alive["reference"] = mv.CyPotentialRef()
    initial = carray(np.append(STAR_VOLTAGES, 0.0))
    alive["bus1"] = mv.CyBus(4, initial)
    alive["bus2"] = mv.CyBus(4, initial)
    alive["line"] = mv.CySimplifiedLine(4, carray(line_impedance(4).ravel()))
    parameters = np.array([alive[f"parameter{k}"] for k in range(3)], dtype=object)
    alive["load"] = mv.CyFlexibleLoad(4, POWERS, parameters)
    pairs = [(k, k) for k in range(4)]
    alive["bus1"].connect(alive["source"], pairs)
    alive["bus1"].connect(alive["reference"], [(3, 0)])
    alive["line"].connect_side(alive["bus1"], pairs, True)
    alive["line"].connect_side(alive["bus2"], pairs, False)
    alive["bus2"].connect(alive["load"], pairs)
    order = ["source", "reference", "bus1", "line", "bus2", "load"]
    alive["network"] = mv.CyElectricalNetwork(np.array([alive[name] for name in order], dtype=object), len(order))
    makers = [lambda n: mv.CyNewton(n, False), lambda n: mv.CyNewton(n, True),
              lambda n: mv.CyNewtonGoldstein(n, False, 0.1, 0.9), lambda n: mv.CyBackwardForward(n)]
    for k in range(rng.randint(2, 4)):
        alive[f"solver{k}"] = rng.choice(makers)(alive["network"])
    return alive


def check_solution(solver, expected, newest=False):
    iterations, error = solver.solve_load_flow(100, TOLERANCE)
    assert error <= TOLERANCE, (iterations, error)
    variables = solver.get_variables()
    assert np.all(np.isfinite(variables))
    # A Newton solver works on its own tape; a sweep works on the nodes, which
    # follow the solver created last over the network, so only the newest
    # sweep's own variables hold the solution.
    if newest or isinstance(solver, mv.CyAbstractNewton):
        np.testing.assert_allclose(variables[:POTENTIALS], expected[:POTENTIALS], atol=1e-6)


def use(alive, expected):
    """Every remaining wrapper still does its job."""
    for name, wrapper in alive.items():
        if name.startswith("solver"):
            check_solution(wrapper, expected)
        elif name.startswith("parameter"):
            wrapper.update_parameters(1e6, -1e6, 1e6)
            assert wrapper.compute_power(230.0, 1000 + 300j) == 1000 + 300j
        elif name == "network":
            check_solution(mv.CyBackwardForward(wrapper), expected, newest=True)
        elif name in ("bus1", "bus2", "source", "load"):
            assert np.all(np.isfinite(wrapper.get_potentials(4)))
            assert np.all(np.isfinite(wrapper.get_currents(4)))
        elif name == "line":
            assert all(np.all(np.isfinite(side)) for side in wrapper.get_side_currents(4, 4))
        elif name == "reference":
            assert np.isfinite(wrapper.get_current())
        if name == "load":
            np.testing.assert_allclose(wrapper.get_powers(4), POWERS, rtol=1e-12)


def one_order(rng, far_potentials):
    alive = build(rng)
    newest = max(name for name in alive if name.startswith("solver"))
    assert alive[newest].solve_load_flow(100, TOLERANCE)[1] <= TOLERANCE
    # The far bus reads the newest solver's solution: checked against the reference.
    np.testing.assert_allclose(alive["bus2"].get_potentials(4), far_potentials, atol=1e-6)
    expected = alive[newest].get_variables()
    names = list(alive)
    rng.shuffle(names)
    for name in names:
        del alive[name]
        gc.collect()
        use(alive, expected)


def main(seed, orders):
    rng = random.Random(seed)
    far_potentials, _ = star_reference(LAWS["power"](POWERS))
    for _ in range(orders):
        one_order(rng, far_potentials)
    print("orders", orders)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
