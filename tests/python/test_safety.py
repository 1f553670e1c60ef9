"""What a caller passes never reaches the engine out of bounds: short arrays,
port indices, None, abstract wrappers, and wrappers released while others
still point to their engine objects."""

import gc
import weakref

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import LAWS, STAR_PARAMETERS, carray, star_circuit, star_reference


def flexible_parameters(count):
    control = mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    parameter = mv.CyFlexibleParameter(control, control, mv.CyProjection("euclidean", 1.0, 1.0), 1e6, -1e6, 1e6)
    return np.array([parameter] * count, dtype=object)


def c(n):
    return carray(np.ones(n))


# (constructor call with an array one entry short, the argument named in the message)
SHORT_CONSTRUCTORS = {
    "bus": (lambda: mv.CyBus(4, c(3)), "potentials"),
    "power": (lambda: mv.CyPowerLoad(4, c(2)), "powers"),
    "delta_power": (lambda: mv.CyDeltaPowerLoad(3, c(2)), "powers"),
    "current": (lambda: mv.CyCurrentLoad(4, c(2)), "currents"),
    "delta_current": (lambda: mv.CyDeltaCurrentLoad(3, c(2)), "currents"),
    "admittance": (lambda: mv.CyAdmittanceLoad(4, c(2)), "admittances"),
    "delta_admittance": (lambda: mv.CyDeltaAdmittanceLoad(3, c(2)), "admittances"),
    "source": (lambda: mv.CyVoltageSource(4, c(2)), "voltages"),
    "delta_source": (lambda: mv.CyDeltaVoltageSource(3, c(1)), "voltages"),
    "line": (lambda: mv.CySimplifiedLine(2, c(3)), "z_line"),
    "shunt_line_y": (lambda: mv.CyShuntLine(2, c(3), c(4)), "y_shunt"),
    "shunt_line_z": (lambda: mv.CyShuntLine(2, c(4), c(3)), "z_line"),
    "flexible_powers": (lambda: mv.CyFlexibleLoad(4, c(2), flexible_parameters(3)), "powers"),
    "flexible_parameters": (lambda: mv.CyFlexibleLoad(4, c(3), flexible_parameters(2)), "parameters"),
    "delta_flexible": (lambda: mv.CyDeltaFlexibleLoad(3, c(3), flexible_parameters(2)), "parameters"),
}


@pytest.mark.parametrize("name", sorted(SHORT_CONSTRUCTORS))
def test_short_arrays_are_refused_by_constructors(name):
    make, argument = SHORT_CONSTRUCTORS[name]
    with pytest.raises(ValueError, match=f"^Argument '{argument}' has "):
        make()


NONE_CONSTRUCTORS = {
    "bus": lambda: mv.CyBus(2, None),
    "power": lambda: mv.CyPowerLoad(2, None),
    "source": lambda: mv.CyVoltageSource(3, None),
    "line": lambda: mv.CySimplifiedLine(1, None),
    "flexible": lambda: mv.CyFlexibleLoad(2, c(1), None),
    "flexible_item": lambda: mv.CyFlexibleLoad(2, c(1), np.array([None], dtype=object)),
    "control": lambda: mv.CyFlexibleParameter(None, None, None, 1.0, 0.0, 1.0),
    "network_item": lambda: mv.CyElectricalNetwork(np.array([None], dtype=object), 1),
    "network_abstract_item": lambda: mv.CyElectricalNetwork(np.array([mv.CyElement()], dtype=object), 1),
    "network_foreign_item": lambda: mv.CyElectricalNetwork(np.array([object()], dtype=object), 1),
    "solver": lambda: mv.CyNewton(None, False),
    "goldstein": lambda: mv.CyNewtonGoldstein(None, False, 0.1, 0.9),
    "sweep": lambda: mv.CyBackwardForward(None),
}


@pytest.mark.parametrize("name", sorted(NONE_CONSTRUCTORS))
def test_none_and_foreign_objects_are_refused_where_the_engine_reads(name):
    with pytest.raises(TypeError):
        NONE_CONSTRUCTORS[name]()


def test_counts_the_engine_cannot_hold():
    with pytest.raises(ValueError, match="^Argument 'n2' is -1: a count of ports cannot be negative$"):
        mv.CyThreePhaseTransformer(4, -1, "Y", "y", 0.01, 1e-5, 0.02, 0)
    with pytest.raises(OverflowError, match="ports do not fit a C int$"):
        mv.CySwitch(2**30 + 1)


SMALLEST = -2**31
COUNTED_CONSTRUCTORS = {
    "bus": lambda n: mv.CyBus(n, None),
    "switch": lambda n: mv.CySwitch(n),
    "open_switch": lambda n: mv.CyOpenSwitch(n),
    "line": lambda n: mv.CySimplifiedLine(n, None),
    "shunt_line": lambda n: mv.CyShuntLine(n, None, None),
    "power": lambda n: mv.CyPowerLoad(n, None),
    "delta_power": lambda n: mv.CyDeltaPowerLoad(n, None),
    "current": lambda n: mv.CyCurrentLoad(n, None),
    "delta_current": lambda n: mv.CyDeltaCurrentLoad(n, None),
    "admittance": lambda n: mv.CyAdmittanceLoad(n, None),
    "delta_admittance": lambda n: mv.CyDeltaAdmittanceLoad(n, None),
    "source": lambda n: mv.CyVoltageSource(n, None),
    "delta_source": lambda n: mv.CyDeltaVoltageSource(n, None),
    "flexible": lambda n: mv.CyFlexibleLoad(n, None, None),
    "delta_flexible": lambda n: mv.CyDeltaFlexibleLoad(n, None, None),
}


@pytest.mark.parametrize("name", sorted(COUNTED_CONSTRUCTORS))
@pytest.mark.parametrize("n", [-1, SMALLEST, np.int32(SMALLEST)], ids=["-1", "smallest", "int32"])
def test_negative_counts_are_refused_before_any_arithmetic(name, n):
    with pytest.raises(RuntimeError, match="^vector::reserve$"):
        COUNTED_CONSTRUCTORS[name](n)


def test_negative_result_counts_of_flexible_loads():
    for load in (mv.CyFlexibleLoad(4, c(3), flexible_parameters(3)),
                 mv.CyDeltaFlexibleLoad(3, c(3), flexible_parameters(3))):
        for n in (-1, SMALLEST):
            with pytest.raises(ValueError, match="negative dimensions"):
                load.get_powers(n)


def stale_memory(count):
    """Leaves freed NumPy buffers of `count` complex numbers full of a marker value."""
    for _ in range(8):
        marker = np.full(count, 7.0 - 7.0j)
        del marker


def test_result_entries_the_engine_does_not_write_are_zero():
    star = mv.CyPowerLoad(4, c(3))
    delta = mv.CyDeltaCurrentLoad(3, c(3))
    balancer = mv.CyLoadBalancer(0.1, 0.001, 1.0)
    flexible = mv.CyFlexibleLoad(4, c(3), flexible_parameters(3))
    delta_flexible = mv.CyDeltaFlexibleLoad(3, c(3), flexible_parameters(3))
    # (query, number of values the element writes, length asked for)
    for query, written in ((star.get_inner_currents, 3), (delta.get_inner_currents, 3),
                           (balancer.get_inner_currents, 3), (flexible.get_inner_currents, 3),
                           (delta_flexible.get_inner_currents, 3), (delta_flexible.get_powers, 3)):
        stale_memory(1000)
        out = query(1000)
        assert out.shape == (1000,)
        np.testing.assert_array_equal(out[written:], 0)
    stale_memory(999)
    powers = flexible.get_powers(1000)
    assert powers.shape == (999,)
    np.testing.assert_allclose(powers[:3], c(3))  # both laws constant: the theoretical powers
    np.testing.assert_array_equal(powers[3:], 0)


def test_the_element_count_is_compared_with_the_array_before_anything_is_reserved():
    for elements in (None, np.array([mv.CyGround(), mv.CyPotentialRef()], dtype=object)):
        with pytest.raises(ValueError, match="^Argument 'nb_elements' is 2147483647, but 'elements' holds"):
            mv.CyElectricalNetwork(elements, 2**31 - 1)


# (call, text expected in the message) where the engine's message quotes bytes the caller gave.
NON_UTF8_MESSAGES = {
    "control": (lambda: mv.CyControl(b"q\xff", 0, 0, 0, 0, 1, 1), RuntimeError,
                "q\\xff is a bad control type name"),
    "projection": (lambda: mv.CyProjection(bytearray(b"\xfe\xff"), 1, 1), RuntimeError,
                   "\\xfe\\xff is a bad projection type name"),
    "hv_winding": (lambda: mv.CyThreePhaseTransformer(3, 4, b"\xff", "y", 0.01, 1e-5, 0.02, 11), RuntimeError,
                   "Bad HV winding: \\xff"),
    "lv_winding": (lambda: mv.CyThreePhaseTransformer(3, 4, "D", b"y\xc3", 0.01, 1e-5, 0.02, 11), RuntimeError,
                   "Bad LV winding: y\\xc3"),
}


@pytest.mark.parametrize("name", sorted(NON_UTF8_MESSAGES))
def test_engine_messages_that_are_not_utf8_keep_their_exception(name):
    call, error, text = NON_UTF8_MESSAGES[name]
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == text


def test_a_matrix_path_that_is_not_utf8(tmp_path):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    prefix = bytes(tmp_path) + b"/missing\xff/m"
    with pytest.raises(OSError) as raised:
        solver.save_matrix(prefix)
    assert "missing\\xff" in str(raised.value)


def test_none_is_accepted_where_nothing_is_read():
    mv.CyPowerLoad(1, None).update_powers(None)
    mv.CyVoltageSource(1, None)
    mv.CyFlexibleLoad(1, None, None)
    mv.CyElectricalNetwork(None, 0)


def test_more_elements_asked_for_than_given():
    with pytest.raises(ValueError, match="^Argument 'nb_elements' is 2, but 'elements' holds 1 items$"):
        mv.CyElectricalNetwork(np.array([mv.CyGround()], dtype=object), 2)


def test_short_arrays_are_refused_by_methods():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    n = solver.get_variables().size
    calls = [
        lambda: circuit.load.update_powers(c(2)),
        lambda: circuit.source.update_voltages(c(2)),
        lambda: circuit.line.update_line_parameters(c(15)),
        lambda: circuit.bus1.initialize_potentials(c(3)),
        lambda: solver.set_variables(np.zeros(n - 1)),
        lambda: mv.CyShuntLine(2, c(4), c(4)).update_line_parameters(c(4), c(3)),
        lambda: mv.CyDeltaAdmittanceLoad(3, c(3)).update_admittances(c(2)),
        lambda: mv.CyCurrentLoad(3, c(2)).update_currents(c(1)),
        lambda: mv.CyDeltaVoltageSource(3, c(2)).update_voltages(c(1)),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        solver.set_variables(None)
    with pytest.raises(TypeError):
        circuit.load.update_powers(None)
    # Nothing was changed: the solve still gives the reference solution.
    solver.solve_load_flow(50, 1e-10)
    v2, _ = star_reference(LAWS["power"](STAR_PARAMETERS["power"]))
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), v2, atol=1e-7)


def test_port_indices_out_of_range():
    bus = mv.CyBus(4, c(4))
    load = mv.CyPowerLoad(3, c(2))
    line = mv.CySimplifiedLine(2, c(4))
    calls = [
        lambda: bus.get_port_potential(4),
        lambda: bus.get_port_potential(-1),
        lambda: bus.get_port_current(4),
        lambda: bus.connect(load, [(0, 3)]),
        lambda: bus.connect(load, [(4, 0)]),
        lambda: bus.connect(load, [(-1, 0)]),
        lambda: bus.connect_ports(np.array([0, 4], dtype=np.int32)),
        lambda: line.connect_side(bus, [(2, 0)], True),
        lambda: line.connect_side(bus, [(0, 4)], False),
    ]
    for call in calls:
        with pytest.raises(IndexError, match="^Port index -?[0-9]+ out of range for [0-9]+ ports$"):
            call()
    # A pair list that fails is checked before any merge: the load keeps its own nodes.
    with pytest.raises(IndexError):
        bus.connect(load, [(0, 0), (1, 5)])
    np.testing.assert_array_equal(load.get_potentials(3), np.zeros(3))


def test_result_counts_beyond_the_element():
    bus = mv.CyBus(4, c(4))
    line = mv.CySimplifiedLine(2, c(4))
    for call in (lambda: bus.get_potentials(5), lambda: bus.get_currents(5),
                 lambda: line.get_side_potentials(3, 0), lambda: line.get_side_currents(0, 3)):
        with pytest.raises(ValueError):
            call()
    # Counts of what a load writes may not be smaller than what it writes.
    for load, size in ((mv.CyPowerLoad(4, c(3)), 2), (mv.CyDeltaPowerLoad(3, c(3)), 2),
                       (mv.CyLoadBalancer(0.1, 0.001, 1.0), 2)):
        with pytest.raises(ValueError):
            load.get_inner_currents(size)
        assert load.get_inner_currents(size + 1).size == size + 1
    flexible = mv.CyFlexibleLoad(4, c(3), flexible_parameters(3))
    with pytest.raises(ValueError):
        flexible.get_powers(3)
    with pytest.raises(ValueError):
        flexible.get_powers(0)
    delta_flexible = mv.CyDeltaFlexibleLoad(3, c(3), flexible_parameters(3))
    with pytest.raises(ValueError):
        delta_flexible.get_powers(2)


def test_abstract_wrappers_hold_nothing_to_call():
    for call in (lambda: mv.CyElement().get_potentials(0), lambda: mv.CyBranch().get_side_currents(0, 0),
                 lambda: mv.CyLoad().get_inner_currents(0), lambda: mv.CyTransformer().compute_open_circuit_parameters(1, 1, 1),
                 lambda: mv.CyAbstractSolver().solve_load_flow(1, 1.0), lambda: mv.CyAbstractNewton().get_jacobian(),
                 lambda: mv.CyBus(1, c(1)).connect(mv.CyElement(), [])):
        with pytest.raises(TypeError, match="holds no engine object$"):
            call()


def test_methods_reached_through_their_type_check_the_instance():
    for call in (lambda: mv.CyElement.get_potentials(object(), 1),
                 lambda: mv.CyBus.initialize_potentials(mv.CyPowerLoad(2, c(1)), c(2)),
                 lambda: mv.CyAbstractSolver.get_variables(mv.CyBus(1, c(1))),
                 lambda: mv.CyNewtonGoldstein.update_params(mv.CyAbstractNewton(), 0.1, 0.9),
                 lambda: mv.CyFlexibleParameter.compute_power(1, 1.0, 1j)):
        with pytest.raises(TypeError, match="^a method of Cy"):
            call()


def expected_far_potentials():
    v2, _ = star_reference(LAWS["power"](STAR_PARAMETERS["power"]))
    return v2


def test_element_wrappers_dropped_while_the_network_lives():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    bus2, network = circuit.bus2, circuit.network
    del circuit
    gc.collect()
    solver = mv.CyNewton(network, False)
    solver.solve_load_flow(50, 1e-10)
    np.testing.assert_allclose(bus2.get_potentials(4), expected_far_potentials(), atol=1e-7)


def test_network_wrapper_dropped_while_a_solver_lives(make_solver):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = make_solver(circuit.network)
    bus2 = circuit.bus2
    del circuit
    gc.collect()
    solver.solve_load_flow(100, 1e-10)
    np.testing.assert_allclose(bus2.get_potentials(4), expected_far_potentials(), atol=1e-7)
    del solver
    gc.collect()
    # The nodes keep the last solution after the solver is gone.
    np.testing.assert_allclose(bus2.get_potentials(4), expected_far_potentials(), atol=1e-7)


def test_solver_dropped_then_a_new_solver_over_the_same_network():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    first = mv.CyNewton(circuit.network, False)
    first.solve_load_flow(50, 1e-10)
    del first
    gc.collect()
    circuit.load.update_powers(STAR_PARAMETERS["power"] * 0.5)
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), expected_far_potentials(), atol=1e-7)
    second = mv.CyBackwardForward(circuit.network)
    second.solve_load_flow(100, 1e-10)
    v2, _ = star_reference(LAWS["power"](STAR_PARAMETERS["power"] * 0.5))
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), v2, atol=1e-7)


def test_flexible_parameter_wrappers_dropped_while_the_load_lives():
    powers = STAR_PARAMETERS["power"]
    load = mv.CyFlexibleLoad(4, powers, flexible_parameters(3))
    gc.collect()
    circuit = star_circuit(load)
    mv.CyNewton(circuit.network, False).solve_load_flow(50, 1e-10)
    np.testing.assert_allclose(load.get_powers(4), powers, rtol=1e-9)


def test_reference_cycles_through_python_subclasses_are_collected():
    class Bus(mv.CyBus):
        pass

    class Network(mv.CyElectricalNetwork):
        pass

    # The bus and the network reach each other through the network's elements,
    # the network and the solver through the solver's network: the subclasses'
    # instances die only if the collector follows both.
    for _ in range(20):
        bus = Bus(2, c(2))
        ref = mv.CyPotentialRef()
        bus.connect(ref, [(1, 0)])
        network = Network(np.array([bus, ref], dtype=object), 2)
        solver = mv.CyNewton(network, False)
        bus.cycle = (network, solver)
        network.cycle = solver
        watched = [weakref.ref(bus), weakref.ref(network)]
        del bus, ref, network, solver
        gc.collect()
        assert [alive() for alive in watched] == [None, None]
