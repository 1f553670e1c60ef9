"""Argument binding and conversion at the boundary, and engine failures as Python exceptions."""

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import STAR_PARAMETERS, carray, star_circuit

POTENTIALS = carray([230, -115 - 199j, -115 + 199j, 0])


def bus(n=4):
    return mv.CyBus(n, POTENTIALS[:n].copy())


def test_binding_of_positional_and_keyword_arguments():
    assert type(mv.CyBus(n=3, potentials=POTENTIALS)) is mv.CyBus
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes exactly 2 positional arguments \(3 given\)$"):
        mv.CyBus(1, POTENTIALS, 3)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'x'$"):
        mv.CyBus(1, POTENTIALS, x=3)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes exactly 8 positional arguments \(7 given\)$"):
        mv.CyThreePhaseTransformer(3, 4, "D", "y", 0.01, 1e-5, 0.02)
    with pytest.raises(TypeError, match=r"^connect\(\) takes exactly 2 positional arguments \(1 given\)$"):
        bus().connect(bus())
    with pytest.raises(TypeError, match=r"^disconnect\(\) takes exactly 0 positional arguments \(1 given\)$"):
        bus().disconnect(1)


@pytest.mark.parametrize("value, expected", [(2.9, 2), (np.int64(3), 3), (np.float64(1.5), 1), (True, 1)])
def test_int_parameters_truncate_numbers(value, expected):
    assert bus().get_potentials(value).size == expected


@pytest.mark.parametrize("value, error, message", [
    ("2", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
])
def test_int_parameters_refuse(value, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        bus().get_potentials(value)


def constant_parameter():
    control = mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    return mv.CyFlexibleParameter(control, control, mv.CyProjection("euclidean", 1.0, 1.0), 1e6, -1e6, 1e6)


def test_complex_parameters_take_real_numbers():
    # With constant laws and a wide limit the power is the one asked for.
    parameter = constant_parameter()
    assert parameter.compute_power(1.0, 3) == 3 + 0j
    assert parameter.compute_power(np.float64(1.0), np.complex128(2 - 1j)) == 2 - 1j
    with pytest.raises(TypeError):
        parameter.compute_power(1.0, None)
    with pytest.raises(TypeError):
        mv.CyLoadBalancer(0.1, 0.001, 1j)
    assert type(mv.CySingleTransformer(0.1, 0.001, 1j)) is mv.CySingleTransformer


@pytest.mark.parametrize("array, error, message", [
    (np.zeros(4), ValueError, r"Buffer dtype mismatch, expected 'double complex' but got 'double'"),
    (np.zeros((2, 2), complex), ValueError, r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
    ([1, 2, 3, 4], TypeError, None),
    (np.zeros(8, complex)[::2], ValueError, None),
])
def test_complex_array_parameters_refuse_other_buffers(array, error, message):
    with pytest.raises(error, match=message):
        mv.CyBus(4, array)


def test_read_only_arrays_are_refused():
    frozen = POTENTIALS.copy()
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        mv.CyBus(4, frozen)


def test_int_arrays_must_be_32_bit():
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'int' but got 'long'$"):
        bus().connect_ports(np.array([0, 3], dtype=np.int64))


@pytest.mark.parametrize("connections", [
    [[0, 0], [1, 1], [2, 2], [3, 3]],
    ((0, 0), (1, 1), (2, 2), (3, 3)),
    ((k, k) for k in range(4)),
    np.array([[0, 0], [1, 1], [2, 2], [3, 3]]),
])
def test_connections_from_any_iterable_of_pairs(connections):
    b = bus()
    load = mv.CyPowerLoad(4, STAR_PARAMETERS["power"])
    b.connect(load, connections)
    # The load's ports now share the bus's nodes, which keep the bus's potentials.
    np.testing.assert_array_equal(load.get_potentials(4), POTENTIALS)


def test_an_empty_list_of_pairs_connects_nothing():
    b = bus()
    load = mv.CyPowerLoad(4, STAR_PARAMETERS["power"])
    b.connect(load, [])
    np.testing.assert_array_equal(load.get_potentials(4), np.zeros(4))


@pytest.mark.parametrize("connections, error, message", [
    ([(0, 1, 2)], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([(0,)], ValueError, r"^need more than 1 value to unpack$"),
    ([()], ValueError, r"^need more than 0 values to unpack$"),
    (5, TypeError, None),
    ([(0, "1")], TypeError, r"^an integer is required$"),
])
def test_bad_connections(connections, error, message):
    b, other = bus(), bus()
    with pytest.raises(error, match=message):
        b.connect(other, connections)
    np.testing.assert_array_equal(other.get_potentials(4), POTENTIALS)


def test_wrapper_arguments_are_type_checked():
    expected = r"^Argument 'cy_element' has incorrect type \(expected meridel.vantric.CyElement, got int\)$"
    with pytest.raises(TypeError, match=expected):
        bus().connect(5, [])
    with pytest.raises(TypeError, match=r"expected meridel.vantric.CyElectricalNetwork, got object"):
        mv.CyNewton(object(), False)


@pytest.mark.parametrize("beginning, side", [(True, 1), (1, 1), ("x", 1), ([0], 1), (False, 2), (0, 2),
                                             (None, 2), ([], 2)])
def test_connect_side_takes_the_truth_value_of_beginning(beginning, side):
    line = mv.CySimplifiedLine(2, carray([1, 0, 0, 1]))
    b = mv.CyBus(2, carray([5 + 1j, 7 - 2j]))
    line.connect_side(b, [(0, 0), (1, 1)], beginning)
    # The bus's nodes survive; the other side keeps nodes of its own at 0 V.
    side1, side2 = line.get_side_potentials(2, 2)
    joined, other = (side1, side2) if side == 1 else (side2, side1)
    np.testing.assert_array_equal(joined, [5 + 1j, 7 - 2j])
    np.testing.assert_array_equal(other, [0, 0])


def test_connect_ports_merges_into_the_first_port():
    b = bus()
    b.connect_ports(np.array([0, 3], dtype=np.int32))
    np.testing.assert_array_equal(b.get_potentials(4), POTENTIALS[[0, 1, 2, 0]])
    for ports in (None, np.array([], dtype=np.int32), np.array([2], dtype=np.int32)):
        b.connect_ports(ports)
    np.testing.assert_array_equal(b.get_potentials(4), POTENTIALS[[0, 1, 2, 0]])


def test_disconnect_takes_ports_out_of_the_balance():
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    circuit.load.disconnect()
    circuit.load.disconnect()
    mv.CyNewton(circuit.network, False).solve_load_flow(20, 1e-10)
    # Without the load nothing flows, so the far bus sits at the source voltages.
    np.testing.assert_allclose(circuit.bus2.get_potentials(4), circuit.bus1.get_potentials(4), atol=1e-9)


def test_queries_of_a_fresh_bus():
    b = bus()
    np.testing.assert_array_equal(b.get_potentials(4), POTENTIALS)
    np.testing.assert_array_equal(b.get_currents(4), np.zeros(4))
    assert b.get_potentials(0).dtype == np.complex128 and b.get_potentials(0).size == 0
    assert b.get_port_potential(1) == POTENTIALS[1] and type(b.get_port_potential(1)) is complex
    assert b.get_port_current(3) == 0j
    b.initialize_potentials(carray([1, 2, 3, 4]))
    np.testing.assert_array_equal(b.get_potentials(4), [1, 2, 3, 4])
    with pytest.raises(ValueError, match="negative dimensions"):
        b.get_potentials(-1)


def test_a_bus_on_a_reference_node_reads_zero():
    b = bus()
    b.connect(mv.CyPotentialRef(), [(3, 0)])
    b.connect(mv.CyPotentialRef(), [(0, 0)])
    np.testing.assert_array_equal(b.get_potentials(4), [0, POTENTIALS[1], POTENTIALS[2], 0])


# Engine exceptions reach Python as the exception of their class with the engine's text.

def test_runtime_error_unknown_logging_level():
    with pytest.raises(RuntimeError) as raised:
        mv.cy_set_logging_config("loud")
    assert str(raised.value) == "Unknown severity string loud."
    with pytest.raises(RuntimeError):
        mv.cy_set_logging_config("DEBUG")


@pytest.mark.parametrize("value, got", [(b"info", "bytes"), (None, "NoneType"), (type("S", (str,), {})("info"), "S")])
def test_logging_level_must_be_exactly_str(value, got):
    with pytest.raises(TypeError) as raised:
        mv.cy_set_logging_config(value)
    assert str(raised.value) == f"Argument 'severity' has incorrect type (expected str, got {got})"


def test_logging_level_debug_shows_the_tape_set_up(capfd):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    try:
        mv.cy_set_logging_config(severity="debug")
        mv.CyNewton(circuit.network, False)
        shown = capfd.readouterr().out
        mv.cy_set_logging_config("off")
        mv.CyNewton(circuit.network, False)
        hidden = capfd.readouterr().out
    finally:
        mv.cy_set_logging_config("info")
    assert "Tape" in shown
    assert hidden == ""


def test_os_error_when_the_matrix_file_cannot_be_written(tmp_path):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    prefix = str(tmp_path / "missing" / "m")
    with pytest.raises(OSError) as raised:
        solver.save_matrix(prefix)
    assert prefix in str(raised.value)


@pytest.mark.parametrize("prefix", ["m\0x", b"m\0x"], ids=["str", "bytes"])
def test_a_matrix_prefix_holding_a_nul_byte_is_refused_before_anything_is_written(tmp_path, prefix):
    circuit = star_circuit(mv.CyPowerLoad(4, STAR_PARAMETERS["power"]))
    solver = mv.CyNewton(circuit.network, False)
    (tmp_path / "m").write_text("kept")
    full = str(tmp_path) + "/" + prefix if isinstance(prefix, str) else bytes(tmp_path) + b"/" + prefix
    with pytest.raises(OSError, match="^A file path cannot hold a NUL byte"):
        solver.save_matrix(full)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m"]
    assert (tmp_path / "m").read_text() == "kept"


STAR_NEEDS_NEUTRAL = r"^A star load needs at least one port \(n >= 1\): its n - 1 phases, then the neutral\.$"
SOURCE_NEEDS_PORT = r"^A voltage source needs at least one port \(n >= 1\): it holds n - 1 voltages between its n ports\.$"
LINE_NEEDS_CONDUCTOR = r"^A line needs at least one conductor\.$"


def _flexible(make, n):
    parameter = mv.CyFlexibleParameter(mv.CyControl("constant", 0, 0, 0, 0, 1, 1), mv.CyControl("constant", 0, 0, 0, 0, 1, 1),
                                       mv.CyProjection("euclidean", 1, 1), 1e4, -1e4, 1e4)
    return make(n, carray([1000.0] * 4), np.array([parameter] * 4, dtype=object))


# Every constructor that takes a count, with what a count of 0 and of 1 gives:
# the ValueError's message, or None where the element is made (a star element
# of one port is its neutral alone; a delta element or a switch of 0 ports has
# nothing to do and does nothing).
COUNTS = {
    "CyBus": (lambda n: mv.CyBus(n, POTENTIALS), None, None),
    "CyDeltaPotentialRef": (mv.CyDeltaPotentialRef,
                            r"^A delta potential reference needs at least one port \(n >= 1\): port 0 carries its "
                            r"current\.$", None),
    "CySwitch": (mv.CySwitch, None, None),
    "CyOpenSwitch": (mv.CyOpenSwitch, None, None),
    "CySimplifiedLine": (lambda n: mv.CySimplifiedLine(n, POTENTIALS), LINE_NEEDS_CONDUCTOR, None),
    "CyShuntLine": (lambda n: mv.CyShuntLine(n, POTENTIALS, POTENTIALS), LINE_NEEDS_CONDUCTOR, None),
    "CyPowerLoad": (lambda n: mv.CyPowerLoad(n, POTENTIALS), STAR_NEEDS_NEUTRAL, None),
    "CyAdmittanceLoad": (lambda n: mv.CyAdmittanceLoad(n, POTENTIALS), STAR_NEEDS_NEUTRAL, None),
    "CyCurrentLoad": (lambda n: mv.CyCurrentLoad(n, POTENTIALS), STAR_NEEDS_NEUTRAL, None),
    "CyFlexibleLoad": (lambda n: _flexible(mv.CyFlexibleLoad, n), STAR_NEEDS_NEUTRAL, None),
    "CyDeltaPowerLoad": (lambda n: mv.CyDeltaPowerLoad(n, POTENTIALS), None, None),
    "CyDeltaAdmittanceLoad": (lambda n: mv.CyDeltaAdmittanceLoad(n, POTENTIALS), None, None),
    "CyDeltaCurrentLoad": (lambda n: mv.CyDeltaCurrentLoad(n, POTENTIALS), None, None),
    "CyDeltaFlexibleLoad": (lambda n: _flexible(mv.CyDeltaFlexibleLoad, n), None, None),
    "CyVoltageSource": (lambda n: mv.CyVoltageSource(n, POTENTIALS), SOURCE_NEEDS_PORT, None),
    "CyDeltaVoltageSource": (lambda n: mv.CyDeltaVoltageSource(n, POTENTIALS), SOURCE_NEEDS_PORT, None),
    "CyThreePhaseTransformer HV": (lambda n: mv.CyThreePhaseTransformer(n, 4, "D", "y", 0.01, 1e-5, 0.02, 11),
                                   r"^The HV winding D needs 3 ports: 0 given$",
                                   r"^The HV winding D needs 3 ports: 1 given$"),
    "CyThreePhaseTransformer LV": (lambda n: mv.CyThreePhaseTransformer(3, n, "D", "y", 0.01, 1e-5, 0.02, 11),
                                   r"^The LV winding y needs 4 ports: 0 given$",
                                   r"^The LV winding y needs 4 ports: 1 given$"),
    "CyElectricalNetwork": (lambda n: mv.CyElectricalNetwork(np.array([mv.CyGround()], dtype=object), n), None, None),
}


@pytest.mark.parametrize("count", [0, 1])
@pytest.mark.parametrize("name", sorted(COUNTS))
def test_counts_of_zero_and_one(name, count):
    make, *messages = COUNTS[name]
    if messages[count] is None:
        assert make(count) is not None
    else:
        with pytest.raises(ValueError, match=messages[count]):
            make(count)


def test_value_error_from_invalid_arguments():
    with pytest.raises(ValueError, match="^A line needs at least one conductor.$"):
        mv.CySimplifiedLine(0, None)
    with pytest.raises(ValueError):
        mv.CyThreePhaseTransformer(4, 4, "D", "y", 0.01, 1e-5, 0.02, 11)


@pytest.mark.parametrize("make", [lambda: mv.CyPowerLoad(-1, None), lambda: mv.CyBus(-1, None),
                                  lambda: mv.CyElectricalNetwork(None, -1)])
def test_runtime_error_for_negative_sizes(make):
    with pytest.raises(RuntimeError, match="^vector::reserve$"):
        make()


def test_runtime_error_from_engine_messages():
    with pytest.raises(RuntimeError, match="^Bad LV winding: yn$"):
        mv.CyThreePhaseTransformer(3, 4, "D", "yn", 0.01, 1e-5, 0.02, 11)
    # Bytes are read as the same text.
    assert type(mv.CyThreePhaseTransformer(3, 4, b"D", "y", 0.01, 1e-5, 0.02, 11)) is mv.CyThreePhaseTransformer
    with pytest.raises(RuntimeError, match="^nope is a bad control type name$"):
        mv.CyControl("nope", 0, 0, 0, 0, 1, 1)
    with pytest.raises(RuntimeError, match="^nope is a bad projection type name$"):
        mv.CyProjection("nope", 1, 1)


def test_sweep_refuses_a_transformer_without_a_sweep_step():
    source = mv.CyVoltageSource(2, carray([20000.0]))
    reference = mv.CyPotentialRef()
    transformer = mv.CyCenterTransformer(0.01 + 0.02j, 1e-6 - 1e-5j, 0.01)
    source.connect(reference, [(1, 0)])
    transformer.connect_side(source, [(0, 0), (1, 1)], True)
    elements = np.array([source, reference, transformer], dtype=object)
    solver = mv.CyBackwardForward(mv.CyElectricalNetwork(elements, 3))
    with pytest.raises(RuntimeError) as raised:
        solver.solve_load_flow(10, 1e-8)
    assert str(raised.value) == "2 No backward-forward method has been defined for transformers yet."


def test_numerical_failure_of_a_newton_solver():
    # A power load at zero voltage draws a non-finite current.
    source = mv.CyVoltageSource(2, carray([0.0]))
    reference = mv.CyPotentialRef()
    load = mv.CyPowerLoad(2, carray([1000.0]))
    source.connect(load, [(0, 0), (1, 1)])
    source.connect(reference, [(1, 0)])
    elements = np.array([source, reference, load], dtype=object)
    with pytest.raises(RuntimeError, match=r"^1 "):
        mv.CyNewton(mv.CyElectricalNetwork(elements, 3), False).solve_load_flow(10, 1e-8)
