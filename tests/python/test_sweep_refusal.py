"""The sweep refuses a network with a node that no forward step sets, instead
of reporting convergence with that node at its starting potential."""

import numpy as np
import pytest

import meridel.vantric as mv

UNSET_NODE = ("2 No backward-forward method has been defined for networks with a node whose potential no element "
              "sets, such as a neutral earthed through an impedance or a floating star point")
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

