"""The sweep refuses a network with a node that no forward step sets, and
elements listed in an order in which a step reads a value that the same pass
has not yet computed, instead of reporting convergence on a state that is not
a solution."""

import numpy as np
import pytest

import meridel.vantric as mv

UNSET_NODE = ("2 No backward-forward method has been defined for networks with a node whose potential no element "
              "sets, such as a neutral earthed through an impedance or a floating star point")
ORDER_REFUSED = "2 No backward-forward method has been defined for elements in this order: "
BOTH = [(0, 0), (1, 1)]


def c(*values):
    return np.ascontiguousarray(values, dtype=np.complex128)


def feeder(earth_ohm):
    """230 V source at b1, its neutral earthed through earth_ohm; 0.5 ohm per conductor to b2; a
    10 ohm load at b2; b2's neutral earthed through 10 ohm. The wrappers are returned with the
    network, which does not keep them alive."""
    source = mv.CyVoltageSource(2, c(230))
    b1 = mv.CyBus(2, c(230, 0))
    b2 = mv.CyBus(2, c(230, 0))
    line = mv.CySimplifiedLine(2, c(0.5, 0, 0, 0.5))
    load = mv.CyAdmittanceLoad(2, c(0.1))
    b1.connect(source, BOTH)
    line.connect_side(b1, BOTH, True)
    line.connect_side(b2, BOTH, False)
    b2.connect(load, BOTH)
    elements = [source, b1, line, b2, load]
    for bus, ohm in ((b1, earth_ohm), (b2, 10.0)):
        earth = mv.CyAdmittanceLoad(2, c(1 / ohm))
        reference = mv.CyPotentialRef()
        bus.connect(earth, [(1, 0)])
        earth.connect(reference, [(1, 0)])
        elements += [earth, reference]
    network = mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
    return network, elements, b1, b2


def nodal_solution(earth_ohm):
    """b1.n, b2.a, b2.n from the current balances of those three nodes (b1.a = b1.n + 230)."""
    g, gl, ge = 2.0, 0.1, 0.1
    a = np.array([[g, -(g + gl), gl],
                  [g, gl, -(gl + g + ge)],
                  [-(2 * g + 1 / earth_ohm), g, g]])
    return np.linalg.solve(a, [-g * 230, 0, g * 230])


def test_neutral_earthed_through_an_impedance_is_refused_by_the_sweep():
    network, elements, b1, b2 = feeder(1.0)
    solver = mv.CyBackwardForward(network)
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(50, 1e-9)
    assert str(error.value) == UNSET_NODE + " (port 1 of element 0)."

    # The Newton solver solves the same network; the hand calculation gives b1.n = -0.9109 V.
    fresh, kept, b1, b2 = feeder(1.0)
    iterations, residual = mv.CyNewton(fresh, True).solve_load_flow(20, 1e-10)
    assert residual <= 1e-10
    n1, a2, n2 = nodal_solution(1.0)
    assert n1 == pytest.approx(-0.9109, abs=5e-5)
    np.testing.assert_allclose(b1.get_potentials(2), [n1 + 230, n1], rtol=0, atol=1e-8)
    np.testing.assert_allclose(b2.get_potentials(2), [a2, n2], rtol=0, atol=1e-8)



def one_line_feeder():
    """A 230 V source, one line of 0.5 + 0.2j ohm and a 10 kW + 2 kvar load; the neutrals of both
    two-port buses on one potential reference. Listed source, b1, line, b2, load, reference."""
    source = mv.CyVoltageSource(2, c(230))
    b1 = mv.CyBus(2, c(230, 0))
    line = mv.CySimplifiedLine(1, c(0.5 + 0.2j))
    b2 = mv.CyBus(2, c(230, 0))
    load = mv.CyPowerLoad(2, c(10e3 + 2e3j))
    reference = mv.CyPotentialRef()
    b1.connect(source, BOTH)
    b1.connect(reference, [(1, 0)])
    line.connect_side(b1, [(0, 0)], True)
    line.connect_side(b2, [(0, 0)], False)
    b2.connect(load, BOTH)
    b2.connect(reference, [(1, 0)])
    return [source, b1, line, b2, load, reference]


def network_of(elements):
    return mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))


def scalar_sweep(tolerance):
    """The sweep on the feeder as its recurrence: the load draws conj(S / V2), V2 = 230 - z I."""
    v2, sweeps = 230.0 + 0j, 0
    while True:
        sweeps += 1
        new = 230 - (0.5 + 0.2j) * np.conj((10e3 + 2e3j) / v2)
        change, v2 = abs(new - v2), new
        if change <= tolerance:
            return sweeps, v2


@pytest.mark.parametrize("order, message", [
    ([5, 4, 3, 2, 1, 0], "element 3 balances the node of its port 1 before element 1, listed before it, has set its "
                         "current there."),
    ([0, 1, 4, 2, 3, 5], "element 3 balances the node of its port 1 before element 2, listed before it, has set its "
                         "current there."),
])
def test_the_sweep_refuses_elements_listed_out_of_feeding_order(order, message):
    elements = one_line_feeder()
    listed = [elements[i] for i in order]
    solver = mv.CyBackwardForward(network_of(listed))
    for _ in range(2):
        with pytest.raises(RuntimeError) as error:
            solver.solve_load_flow(100, 1e-9)
        assert str(error.value) == ORDER_REFUSED + message + " List the elements from the feeding side outwards."


def test_the_same_feeder_listed_feeding_first_solves():
    elements = one_line_feeder()
    sweeps, change = mv.CyBackwardForward(network_of(elements)).solve_load_flow(100, 1e-9)
    expected_sweeps, v2 = scalar_sweep(1e-9)
    assert (sweeps, change <= 1e-9) == (expected_sweeps, True)
    # The load bus as Newton gives it: 203.35 - 4.35j V.
    assert abs(v2 - (203.35 - 4.35j)) < 5e-3
    np.testing.assert_allclose(elements[3].get_potentials(2), [v2, 0], rtol=0, atol=1e-6)
