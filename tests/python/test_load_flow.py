"""Load flows through the module, checked against independent NumPy solutions."""

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import (DELTA_LOADS, DELTA_PARAMETERS, DELTA_VOLTAGES, LAWS, STAR_LOADS, STAR_PARAMETERS,
                      STAR_VOLTAGES, carray, delta_circuit, delta_reference, star_circuit, star_reference)

TOLERANCE = 1e-10


def check_star(circuit, law):
    v2, i2 = star_reference(law)
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), v2, rtol=0, atol=1e-7)
    np.testing.assert_allclose(circuit.load.get_currents(4), i2, rtol=0, atol=1e-8)
    # The line carries the load's current from side 1 to side 2.
    side1, side2 = circuit.line.get_side_currents(4, 4)
    np.testing.assert_allclose(side1, i2, rtol=0, atol=1e-8)
    np.testing.assert_allclose(side2, -i2, rtol=0, atol=1e-8)
    # The source neutral is the reference node; all returning current reaches it.
    assert abs(circuit.reference.get_current()) < 1e-8
    np.testing.assert_allclose(circuit.bus1.get_potentials(4), np.append(STAR_VOLTAGES, 0), atol=1e-8)


@pytest.mark.parametrize("kind", sorted(STAR_LOADS))
def test_star_source_feeding_star_load(kind, make_solver):
    parameters = STAR_PARAMETERS[kind]
    circuit = star_circuit(STAR_LOADS[kind](4, parameters))
    solver = make_solver(circuit.network)
    iterations, error = solver.solve_load_flow(100, TOLERANCE)
    assert type(iterations) is int and type(error) is float
    assert 1 <= iterations < 100 and error <= TOLERANCE
    check_star(circuit, LAWS[kind](parameters))
    # A star load's inner currents are its phase currents.
    np.testing.assert_allclose(circuit.load.get_inner_currents(3), circuit.load.get_currents(4)[:3])


@pytest.mark.parametrize("kind", sorted(DELTA_LOADS))
def test_delta_source_feeding_delta_load(kind, make_solver):
    parameters = DELTA_PARAMETERS[kind]
    circuit = delta_circuit(DELTA_LOADS[kind](3, parameters))
    solver = make_solver(circuit.network)
    iterations, error = solver.solve_load_flow(100, TOLERANCE)
    assert error <= TOLERANCE and iterations < 100
    law = LAWS[kind](parameters)
    v2, i2 = delta_reference(law)
    np.testing.assert_allclose(circuit.bus2.get_potentials(3), v2, rtol=0, atol=1e-7)
    np.testing.assert_allclose(circuit.load.get_currents(3), i2, rtol=0, atol=1e-8)
    # Inner currents of a delta load are its branch currents, not its port currents.
    branches = circuit.load.get_inner_currents(3)
    np.testing.assert_allclose(branches, law(v2 - np.roll(v2, -1)), rtol=0, atol=1e-8)
    assert not np.allclose(branches, i2)
    v1 = circuit.bus1.get_potentials(3)
    np.testing.assert_allclose(v1[:2] - v1[1:], DELTA_VOLTAGES, atol=1e-8)
    assert abs(v1.sum()) < 1e-8


def test_parameter_updates_between_solves(make_solver):
    powers = STAR_PARAMETERS["power"]
    circuit = star_circuit(mv.CyPowerLoad(4, powers))
    solver = make_solver(circuit.network)
    solver.solve_load_flow(100, TOLERANCE)
    first = solver.get_variables()

    new_powers = carray([1500 + 0j, 500 + 200j, 2500 - 300j])
    # Extra entries beyond the three phases are ignored.
    circuit.load.update_powers(carray(np.append(new_powers, [99.0, 99.0])))
    np.testing.assert_array_equal(solver.get_variables(), first)
    solver.solve_load_flow(100, TOLERANCE)
    check_star(circuit, LAWS["power"](new_powers))

    # Source voltages and line impedances change the same way.
    voltages = STAR_VOLTAGES * 1.02
    circuit.source.update_voltages(carray(voltages))
    z = np.full((4, 4), 0.01 + 0.005j)
    np.fill_diagonal(z, 0.1 + 0.08j)
    circuit.line.update_line_parameters(carray(z.ravel()))
    solver.solve_load_flow(100, TOLERANCE)
    v1 = np.append(voltages, 0.0)
    law = LAWS["power"](new_powers)

    def currents(v):
        a = law(v[:3] - v[3])
        return np.append(a, -a.sum())

    from circuits import fixed_point
    v2, _ = fixed_point(v1, z, currents)
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), v2, atol=1e-7)


def test_update_before_the_solver_exists_sets_its_starting_parameters():
    circuit = star_circuit(mv.CyAdmittanceLoad(4, STAR_PARAMETERS["admittance"]))
    admittances = carray([0.05, 0.04 - 0.01j, 0.01])
    circuit.load.update_admittances(admittances)
    solver = mv.CyNewton(circuit.network, False)
    solver.solve_load_flow(50, TOLERANCE)
    check_star(circuit, LAWS["admittance"](admittances))


@pytest.mark.parametrize("kind", ["current", "admittance"])
def test_updates_of_current_and_admittance_loads(kind):
    load_type = {"current": mv.CyDeltaCurrentLoad, "admittance": mv.CyDeltaAdmittanceLoad}[kind]
    circuit = delta_circuit(load_type(3, DELTA_PARAMETERS[kind]))
    solver = mv.CyNewtonGoldstein(circuit.network, True, 0.1, 0.9)
    solver.solve_load_flow(50, TOLERANCE)
    new = DELTA_PARAMETERS[kind] * (1.5 - 0.2j)
    getattr(circuit.load, {"current": "update_currents", "admittance": "update_admittances"}[kind])(carray(new))
    # A delta load's inner currents follow a new parameter at once.
    v2 = circuit.bus2.get_potentials(3)
    np.testing.assert_allclose(circuit.load.get_inner_currents(3), LAWS[kind](new)(v2 - np.roll(v2, -1)))
    solver.solve_load_flow(50, TOLERANCE)
    expected, _ = delta_reference(LAWS[kind](new))
    np.testing.assert_allclose(circuit.bus2.get_potentials(3), expected, atol=1e-7)


def test_variables_can_be_read_set_and_reset(make_solver):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = make_solver(circuit.network)
    initial = solver.get_variables()
    assert initial.dtype == np.float64 and initial.ndim == 1
    # Potentials of the 7 non-reference nodes (4 + 4 - 1 at the source, which
    # shares its nodes with bus 1), then the 3 source currents; two reals each.
    assert initial.shape == (2 * (7 + 3),)

    solver.solve_load_flow(100, TOLERANCE)
    solved = solver.get_variables()
    solver.set_variables(solved)
    np.testing.assert_array_equal(solver.get_variables(), solved)

    solver.reset_inputs()
    np.testing.assert_array_equal(solver.get_variables(), initial)

    # Setting the solution back makes it the potentials that the elements read.
    solver.set_variables(solved.copy())
    check_star(circuit, LAWS["power"](STAR_PARAMETERS["power"]))


def test_newton_from_the_solution_takes_no_step():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    solver.solve_load_flow(50, TOLERANCE)
    iterations, error = solver.solve_load_flow(0, TOLERANCE)
    assert iterations == 0 and error <= TOLERANCE
    assert np.max(np.abs(solver.get_residuals())) <= TOLERANCE


def test_sweep_with_no_iteration_still_sweeps_once():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    iterations, error = mv.CyBackwardForward(circuit.network).solve_load_flow(0, TOLERANCE)
    assert iterations == 1 and error > 0.0


def test_jacobian_matches_finite_differences_of_the_residuals():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    x = solver.get_variables()
    n = x.size
    jacobian = solver.get_jacobian()
    assert jacobian.shape == (n, n) and jacobian.dtype == np.float64
    r0 = solver.get_residuals()
    assert r0.shape == (n,)
    step = 1e-6
    numeric = np.empty((n, n))
    for j in range(n):
        shifted = x.copy()
        shifted[j] += step
        solver.set_variables(shifted)
        numeric[:, j] = (solver.get_residuals() - r0) / step
    solver.set_variables(x)
    np.testing.assert_allclose(jacobian, numeric, rtol=1e-4, atol=1e-4)
    assert solver.analyse_jacobian() == ([], [])


def test_save_matrix_writes_the_jacobian_and_the_residuals(tmp_path):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    n = solver.get_variables().size
    assert solver.save_matrix(str(tmp_path / "m")) is None
    matrix = (tmp_path / "m.mtx").read_text().splitlines()
    vector = (tmp_path / "m_b.mtx").read_text().splitlines()
    assert matrix[0].split() == ["%%MatrixMarket", "matrix", "coordinate", "real", "general"]
    assert vector[0] == "%%MatrixMarket matrix array real general"
    # The prefix is also accepted as bytes.
    solver.save_matrix(bytes(tmp_path / "b"))
    assert (tmp_path / "b.mtx").exists()
    size_line = next(line for line in matrix[1:] if not line.startswith("%"))
    assert size_line.split()[:2] == [str(n), str(n)]


def test_goldstein_factors_can_be_changed():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewtonGoldstein(circuit.network, False, 0.1, 0.9)
    assert solver.update_params(0.2, 0.8) is None
    solver.solve_load_flow(100, TOLERANCE)
    check_star(circuit, LAWS["power"](STAR_PARAMETERS["power"]))


def test_network_of_no_element():
    network = mv.CyElectricalNetwork(None, 0)
    variables = mv.CyBackwardForward(network).get_variables()
    assert variables.dtype == np.float64 and variables.size == 0


def test_network_takes_the_first_nb_elements():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    # Only source and reference: the source's 4 nodes, one of them the reference.
    elements = np.array([circuit.source, circuit.reference, circuit.load], dtype=object)
    network = mv.CyElectricalNetwork(elements, 2)
    assert mv.CyNewton(network, False).get_variables().size == 2 * (3 + 3)
