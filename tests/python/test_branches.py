"""Switches, lines with shunt admittance, transformers and flexible loads through the module."""

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import LAWS, STAR_PARAMETERS, STAR_VOLTAGES, carray, fixed_point, line_impedance, star_reference


def network_of(*elements):
    return mv.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))


def test_closed_switch_joins_two_sections(make_solver):
    powers = STAR_PARAMETERS["power"]
    pairs = [(k, k) for k in range(4)]
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    reference = mv.CyPotentialRef()
    initial = carray(np.append(STAR_VOLTAGES, 0))
    bus1, bus_mid, bus2 = (mv.CyBus(4, initial) for _ in range(3))
    switch = mv.CySwitch(4)
    line = mv.CySimplifiedLine(4, carray(line_impedance(4).ravel()))
    load = mv.CyPowerLoad(4, powers)
    bus1.connect(source, pairs)
    bus1.connect(reference, [(3, 0)])
    switch.connect_side(bus1, pairs, True)
    switch.connect_side(bus_mid, pairs, False)
    line.connect_side(bus_mid, pairs, True)
    line.connect_side(bus2, pairs, False)
    bus2.connect(load, pairs)
    solver = make_solver(network_of(source, reference, bus1, switch, bus_mid, line, bus2, load))
    solver.solve_load_flow(100, 1e-10)
    v2, i2 = star_reference(LAWS["power"](powers))
    np.testing.assert_allclose(bus2.get_potentials(4), v2, atol=1e-7)
    through, back = switch.get_side_currents(4, 4)
    np.testing.assert_allclose(through, i2, atol=1e-8)
    np.testing.assert_allclose(back, -i2, atol=1e-8)
    np.testing.assert_allclose(bus_mid.get_potentials(4), bus1.get_potentials(4), atol=1e-9)


def test_open_switch_carries_no_current():
    switch = mv.CyOpenSwitch(2)
    bus = mv.CyBus(2, carray([100, 0]))
    switch.connect_side(bus, [(0, 0), (1, 1)], True)
    assert switch.get_side_potentials(2, 2)[0].tolist() == [100, 0]
    np.testing.assert_array_equal(switch.get_currents(4), np.zeros(4))


@pytest.mark.parametrize("y_scale", [0.0, 1.0])
def test_shunt_line_against_its_pi_circuit(y_scale, make_solver):
    powers = STAR_PARAMETERS["power"]
    z = line_impedance(4)
    y_shunt = y_scale * (np.full((4, 4), -2e-5j) + np.diag(np.full(4, 1e-4j)))
    pairs = [(k, k) for k in range(4)]
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    reference = mv.CyPotentialRef()
    ground = mv.CyGround()
    ground_reference = mv.CyPotentialRef()
    initial = carray(np.append(STAR_VOLTAGES, 0))
    bus1, bus2 = mv.CyBus(4, initial), mv.CyBus(4, initial)
    line = mv.CyShuntLine(4, carray(y_shunt.ravel()), carray(z.ravel()))
    load = mv.CyPowerLoad(4, powers)
    bus1.connect(source, pairs)
    bus1.connect(reference, [(3, 0)])
    line.connect_side(bus1, pairs, True)
    line.connect_side(bus2, pairs, False)
    ground.connect(ground_reference, [(0, 0)])
    line.connect(ground, [(8, 0)])
    bus2.connect(load, pairs)
    solver = make_solver(network_of(source, reference, bus1, line, bus2, load, ground, ground_reference))
    solver.solve_load_flow(100, 1e-10)

    # Pi circuit with the ground at 0 V: Y (V2 - V1) + Ysh/2 V2 = -I_load(V2).
    y = np.linalg.inv(z)
    v1 = np.append(STAR_VOLTAGES, 0)
    law = LAWS["power"](powers)
    v2 = v1.copy()
    solve = np.linalg.inv(y + y_shunt / 2)
    for _ in range(500):
        a = law(v2[:3] - v2[3])
        new = solve @ (y @ v1 - np.append(a, -a.sum()))
        if np.max(np.abs(new - v2)) < 1e-13:
            break
        v2 = new
    np.testing.assert_allclose(bus2.get_potentials(4), v2, atol=1e-7)
    assert len(line.get_currents(9)) == 9


def single_phase_network(transformer, admittance):
    source = mv.CyVoltageSource(2, carray([20000.0]))
    hv_reference, lv_reference = mv.CyPotentialRef(), mv.CyPotentialRef()
    bus = mv.CyBus(2, carray([400.0, 0.0]))
    load = mv.CyAdmittanceLoad(2, carray([admittance]))
    source.connect(hv_reference, [(1, 0)])
    transformer.connect_side(source, [(0, 0), (1, 1)], True)
    transformer.connect_side(bus, [(0, 0), (1, 1)], False)
    bus.connect(lv_reference, [(1, 0)])
    bus.connect(load, [(0, 0), (1, 1)])
    return bus, network_of(source, hv_reference, transformer, bus, load, lv_reference)


def test_single_phase_transformer_feeding_an_admittance(make_solver):
    z2, ym, k, y_load = 0.02 + 0.04j, 1e-7 - 2e-6j, 0.02 * np.exp(-0.1j), 0.5 - 0.1j
    transformer = mv.CySingleTransformer(z2, ym, k)
    bus, network = single_phase_network(transformer, y_load)
    make_solver(network).solve_load_flow(100, 1e-10)
    # I2 = (U2 - k U1) / z2 enters the LV winding and equals -y U2.
    u2 = k * 20000.0 / (1 + z2 * y_load)
    np.testing.assert_allclose(bus.get_potentials(2), [u2, 0], atol=1e-7)
    hv, lv = transformer.get_side_currents(2, 2)
    i2 = -y_load * u2
    np.testing.assert_allclose(lv, [i2, -i2], atol=1e-9)
    np.testing.assert_allclose(hv, [ym * 20000.0 - np.conj(k) * i2, -(ym * 20000.0 - np.conj(k) * i2)], atol=1e-9)


def test_transformer_updates_reach_the_next_solve():
    transformer = mv.CySingleTransformer(0.02 + 0.04j, 1e-7 - 2e-6j, 0.02)
    bus, network = single_phase_network(transformer, 0.5)
    solver = mv.CyNewton(network, False)
    solver.solve_load_flow(50, 1e-10)
    # A real ratio given as a float gets a zero imaginary part.
    transformer.update_transformer_parameters(0.01, 1e-7, 0.021)
    solver.solve_load_flow(50, 1e-10)
    np.testing.assert_allclose(bus.get_port_potential(0), 0.021 * 20000.0 / (1 + 0.01 * 0.5), atol=1e-7)


def test_single_phase_transformer_tests():
    z2, ym, k = 0.02 + 0.04j, 1e-7 - 2e-6j, 0.02
    uhv, ulv, sn = 20000.0, 400.0, 50e3
    transformer = mv.CySingleTransformer(z2, ym, k)
    p0, i0 = transformer.compute_open_circuit_parameters(uhv, ulv, sn)
    assert type(p0) is float and type(i0) is float
    # No load on the LV winding: only the magnetising branch draws current.
    assert p0 == pytest.approx(uhv**2 * ym.real)
    assert i0 == pytest.approx(abs(ym) * uhv / (sn / uhv))
    np.testing.assert_allclose(transformer.get_potentials(4), [uhv, 0, ulv, 0])
    psc, vsc = transformer.compute_short_circuit_parameters(uhv, ulv, sn)
    assert vsc == pytest.approx(abs(z2) * sn / ulv**2)
    u1 = uhv * vsc
    assert psc == pytest.approx(u1**2 * (ym.real + k**2 * (1 / z2).real))


@pytest.mark.parametrize("make", [lambda: mv.CyCenterTransformer(0.02 + 0.04j, 1e-7 - 2e-6j, 0.02),
                                  lambda: mv.CyThreePhaseTransformer(3, 4, "D", "y", 0.02 + 0.04j, 1e-7 - 2e-6j,
                                                                     0.02, 11)])
def test_other_transformers_give_their_test_values(make):
    transformer = make()
    for test in (transformer.compute_open_circuit_parameters, transformer.compute_short_circuit_parameters):
        first, second = test(20000.0, 400.0, 100e3)
        assert type(first) is float and type(second) is float
        assert first > 0.0 and second > 0.0


def test_three_phase_transformer_ports():
    transformer = mv.CyThreePhaseTransformer(3, 4, "D", "y", 0.02, 1e-6, 0.02, 11)
    hv, lv = transformer.get_side_potentials(3, 4)
    assert hv.size == 3 and lv.size == 4
    with pytest.raises(ValueError):
        transformer.get_side_potentials(4, 4)


def constant_law():
    return mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)


def test_flexible_load_with_constant_laws_draws_its_powers(make_solver):
    from circuits import Circuit

    powers = STAR_PARAMETERS["power"]
    parameter = mv.CyFlexibleParameter(constant_law(), constant_law(), mv.CyProjection(b"keep_q", 1.0, 1.0),
                                       1e6, -1e6, 1e6)
    load = mv.CyFlexibleLoad(4, powers, np.array([parameter] * 4, dtype=object))
    circuit = Circuit(mv.CyVoltageSource(4, carray(STAR_VOLTAGES)), mv.CyPotentialRef(), load, 4,
                      np.append(STAR_VOLTAGES, 0.0), [(3, 0)])
    make_solver(circuit.network).solve_load_flow(100, 1e-10)
    v2, i2 = star_reference(LAWS["power"](powers))
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), v2, atol=1e-7)
    np.testing.assert_allclose(load.get_powers(4), powers, rtol=1e-9)
    np.testing.assert_allclose(load.get_inner_currents(3), i2[:3], atol=1e-8)
    new = powers * 0.5
    load.update_powers(new)
    np.testing.assert_allclose(load.get_powers(4), new, rtol=1e-9)


def test_a_tighter_limit_is_taken_into_account_at_once():
    q_u = mv.CyControl("q_u", 200.0, 220.0, 240.0, 260.0, 1.0, 1e-3)
    parameter = mv.CyFlexibleParameter(constant_law(), q_u, mv.CyProjection("euclidean", 100.0, 1e-3),
                                       1e4, -1e4, 1e4)
    load = mv.CyFlexibleLoad(2, carray([1000.0]), np.array([parameter], dtype=object))
    bus = mv.CyBus(2, carray([230.0, 0.0]))
    bus.connect(load, [(0, 0), (1, 1)])
    before = abs(parameter.compute_power(230.0, 1000.0 + 0j))
    assert before == pytest.approx(1000.0, rel=1e-2)
    assert abs(load.get_powers(2)[0]) == pytest.approx(before)
    parameter.update_parameters(100.0, -1e4, 1e4)
    after = abs(parameter.compute_power(230.0, 1000.0 + 0j))
    assert after < 0.2 * before
    assert abs(load.get_powers(2)[0]) == pytest.approx(after)


def test_control_laws_that_do_not_fit_their_power():
    q_u = mv.CyControl("q_u", 210.0, 220.0, 240.0, 250.0, 1.0, 1e-3)
    projection = mv.CyProjection("euclidean", 1.0, 1e-3)
    with pytest.raises(RuntimeError, match="^Bad control type for P$"):
        mv.CyFlexibleParameter(q_u, q_u, projection, 1e4, -1e4, 1e4).compute_power(230.0, 1000 + 0j)
    p_max = mv.CyControl("p_max_u_production", 210.0, 220.0, 240.0, 250.0, 1.0, 1e-3)
    with pytest.raises(RuntimeError, match="^Bad control type for Q$"):
        mv.CyFlexibleParameter(constant_law(), p_max, projection, 1e4, -1e4, 1e4).compute_power(230.0, 1000 + 0j)


def test_flexible_parameter_outlives_its_control_wrappers():
    import gc

    parameter = mv.CyFlexibleParameter(constant_law(), constant_law(), mv.CyProjection("euclidean", 1.0, 1.0),
                                       1e6, -1e6, 1e6)
    gc.collect()
    assert parameter.compute_power(230.0, 1000 - 200j) == 1000 - 200j


def test_load_balancer_in_a_network():
    source = mv.CyVoltageSource(4, carray(STAR_VOLTAGES))
    reference = mv.CyPotentialRef()
    balancer = mv.CyLoadBalancer(0.5 + 0.2j, 1e-3, 1.0)
    source.connect(reference, [(3, 0)])
    source.connect(balancer, [(k, k) for k in range(4)])
    mv.CyNewton(network_of(source, reference, balancer), False).solve_load_flow(20, 1e-10)
    currents = balancer.get_currents(4)
    np.testing.assert_allclose(balancer.get_inner_currents(3), currents[:3])
    assert abs(currents.sum()) < 1e-9
