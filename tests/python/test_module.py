"""Module facts: attributes, types, documentation strings, pickling refusal, the GIL."""

import copy
import pickle
import sys
import weakref

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import carray, constant_control_objects

TYPES = {
    # name: base
    "CyElement": object, "CyBranch": "CyElement", "CySwitch": "CyBranch", "CyOpenSwitch": "CyBranch",
    "CySimplifiedLine": "CyBranch", "CyShuntLine": "CyBranch", "CyBus": "CyElement", "CyLoad": "CyElement",
    "CyPowerLoad": "CyLoad", "CyDeltaPowerLoad": "CyLoad", "CyAdmittanceLoad": "CyLoad",
    "CyDeltaAdmittanceLoad": "CyLoad", "CyCurrentLoad": "CyLoad", "CyDeltaCurrentLoad": "CyLoad",
    "CyLoadBalancer": "CyLoad", "CyControl": object, "CyProjection": object, "CyFlexibleParameter": object,
    "CyFlexibleLoad": "CyLoad", "CyDeltaFlexibleLoad": "CyLoad", "CyGround": "CyElement",
    "CyPotentialRef": "CyElement", "CyDeltaPotentialRef": "CyElement", "CyVoltageSource": "CyElement",
    "CyDeltaVoltageSource": "CyElement", "CyTransformer": "CyBranch", "CyThreePhaseTransformer": "CyTransformer",
    "CySingleTransformer": "CyTransformer", "CyCenterTransformer": "CyTransformer", "CyElectricalNetwork": object,
    "CyAbstractSolver": object, "CyAbstractNewton": "CyAbstractSolver", "CyNewton": "CyAbstractNewton",
    "CyNewtonGoldstein": "CyAbstractNewton", "CyBackwardForward": "CyAbstractSolver",
}

# (type, method, parameters after self) as the signatures name them.
METHODS = [
    ("CyElement", "connect", "CyElement cy_element, connections"),
    ("CyElement", "connect_ports", "int[::1] ports"),
    ("CyElement", "disconnect", ""),
    ("CyElement", "get_potentials", "int n"),
    ("CyElement", "get_currents", "int n"),
    ("CyElement", "get_port_potential", "int index"),
    ("CyElement", "get_port_current", "int index"),
    ("CyBranch", "connect_side", "CyElement element, connections, bool beginning"),
    ("CyBranch", "get_side_potentials", "int n1, int n2"),
    ("CyBranch", "get_side_currents", "int n1, int n2"),
    ("CyLoad", "get_inner_currents", "int size"),
    ("CyBus", "initialize_potentials", "double complex[::1] potentials"),
    ("CyPotentialRef", "get_current", ""),
    ("CyDeltaPotentialRef", "get_current", ""),
    ("CyVoltageSource", "update_voltages", "double complex[::1] voltages"),
    ("CyDeltaVoltageSource", "update_voltages", "double complex[::1] voltages"),
    ("CySimplifiedLine", "update_line_parameters", "double complex[::1] z_line"),
    ("CyShuntLine", "update_line_parameters", "double complex[::1] y_shunt, double complex[::1] z_line"),
    ("CyTransformer", "update_transformer_parameters", "double complex z2, double complex ym, double complex k"),
    ("CyTransformer", "compute_open_circuit_parameters", "double uhv, double ulv, double sn"),
    ("CyTransformer", "compute_short_circuit_parameters", "double uhv, double ulv, double sn"),
    ("CyPowerLoad", "update_powers", "double complex[::1] powers"),
    ("CyDeltaPowerLoad", "update_powers", "double complex[::1] powers"),
    ("CyAdmittanceLoad", "update_admittances", "double complex[::1] admittances"),
    ("CyDeltaAdmittanceLoad", "update_admittances", "double complex[::1] admittances"),
    ("CyCurrentLoad", "update_currents", "double complex[::1] currents"),
    ("CyDeltaCurrentLoad", "update_currents", "double complex[::1] currents"),
    ("CyFlexibleLoad", "update_powers", "double complex[::1] powers"),
    ("CyFlexibleLoad", "get_powers", "int n"),
    ("CyDeltaFlexibleLoad", "update_powers", "double complex[::1] powers"),
    ("CyDeltaFlexibleLoad", "get_powers", "int n"),
    ("CyFlexibleParameter", "compute_power", "double x, double complex s_th"),
    ("CyFlexibleParameter", "update_parameters", "double s_max, double q_min, double q_max"),
    ("CyAbstractSolver", "solve_load_flow", "int max_iterations, double tolerance"),
    ("CyAbstractSolver", "reset_inputs", ""),
    ("CyAbstractSolver", "get_variables", ""),
    ("CyAbstractSolver", "set_variables", "double[::1] variables"),
    ("CyAbstractNewton", "save_matrix", "string prefix"),
    ("CyAbstractNewton", "get_jacobian", ""),
    ("CyAbstractNewton", "get_residuals", ""),
    ("CyAbstractNewton", "analyse_jacobian", ""),
    ("CyNewtonGoldstein", "update_params", "double m1, double m2"),
]


def test_module_attributes_are_the_35_types_numpy_and_the_logging_function():
    public = {name for name in vars(mv) if not name.startswith("__")}
    assert public == set(TYPES) | {"np", "cy_set_logging_config"}
    assert len(TYPES) == 35
    assert mv.np is np
    assert mv.__name__ == "meridel.vantric"


def test_the_module_runs_without_the_gil():
    assert not sys._is_gil_enabled()


@pytest.mark.parametrize("name", sorted(TYPES))
def test_type_bases_and_names(name):
    cls = getattr(mv, name)
    base = TYPES[name]
    assert cls.__bases__ == ((object,) if base is object else (getattr(mv, base),))
    assert cls.__module__ == "meridel.vantric"
    assert f"{cls.__module__}.{cls.__qualname__}" == f"meridel.vantric.{name}"


def test_newton_method_resolution_order():
    assert mv.CyNewton.__mro__ == (mv.CyNewton, mv.CyAbstractNewton, mv.CyAbstractSolver, object)
    assert issubclass(mv.CyCenterTransformer, mv.CyBranch) and issubclass(mv.CyCenterTransformer, mv.CyElement)
    assert issubclass(mv.CyFlexibleLoad, mv.CyLoad)


@pytest.mark.parametrize("owner, name, parameters", METHODS, ids=[f"{t}.{m}" for t, m, _ in METHODS])
def test_method_documentation(owner, name, parameters):
    method = vars(getattr(mv, owner))[name]
    signature = f"{owner}.{name}(self{', ' if parameters else ''}{parameters})"
    assert method.__doc__ == signature
    assert method.__qualname__ == f"{owner}.{name}"
    assert method.__module__ == "meridel.vantric"


def test_logging_function_documentation():
    assert mv.cy_set_logging_config.__doc__ == "cy_set_logging_config(str severity)"


def test_initialize_potentials_documentation():
    assert mv.CyBus.initialize_potentials.__doc__ == "CyBus.initialize_potentials(self, double complex[::1] potentials)"


ELEMENT_MESSAGE = "self.element cannot be converted to a Python object for pickling"
SOLVER_MESSAGE = "self.solver cannot be converted to a Python object for pickling"
CINIT_MESSAGE = "no default __reduce__ due to non-trivial __cinit__"


def instances():
    """One instance of each type, with the message of its pickling refusal."""
    z = carray([0.1 + 0.05j])
    control, projection, parameter, parameters = constant_control_objects()
    bus = mv.CyBus(2, carray([1, 0]))
    network = mv.CyElectricalNetwork(np.array([bus, mv.CyPotentialRef()], dtype=object), 1)
    made = {
        "CyElement": (mv.CyElement(), ELEMENT_MESSAGE),
        "CyBranch": (mv.CyBranch(1, x=2), ELEMENT_MESSAGE),
        "CyLoad": (mv.CyLoad(), ELEMENT_MESSAGE),
        "CyTransformer": (mv.CyTransformer(), ELEMENT_MESSAGE),
        "CyAbstractSolver": (mv.CyAbstractSolver(), SOLVER_MESSAGE),
        "CyAbstractNewton": (mv.CyAbstractNewton(1, y=2), SOLVER_MESSAGE),
        "CySwitch": (mv.CySwitch(2), CINIT_MESSAGE),
        "CyOpenSwitch": (mv.CyOpenSwitch(2), CINIT_MESSAGE),
        "CySimplifiedLine": (mv.CySimplifiedLine(1, z), CINIT_MESSAGE),
        "CyShuntLine": (mv.CyShuntLine(1, z, z), CINIT_MESSAGE),
        "CyBus": (bus, CINIT_MESSAGE),
        "CyPowerLoad": (mv.CyPowerLoad(2, z), CINIT_MESSAGE),
        "CyDeltaPowerLoad": (mv.CyDeltaPowerLoad(1, z), CINIT_MESSAGE),
        "CyAdmittanceLoad": (mv.CyAdmittanceLoad(2, z), CINIT_MESSAGE),
        "CyDeltaAdmittanceLoad": (mv.CyDeltaAdmittanceLoad(1, z), CINIT_MESSAGE),
        "CyCurrentLoad": (mv.CyCurrentLoad(2, z), CINIT_MESSAGE),
        "CyDeltaCurrentLoad": (mv.CyDeltaCurrentLoad(1, z), CINIT_MESSAGE),
        "CyLoadBalancer": (mv.CyLoadBalancer(0.1, 0.001, 1.0), CINIT_MESSAGE),
        "CyControl": (control, CINIT_MESSAGE),
        "CyProjection": (projection, CINIT_MESSAGE),
        "CyFlexibleParameter": (parameter, CINIT_MESSAGE),
        "CyFlexibleLoad": (mv.CyFlexibleLoad(4, carray([1, 1, 1]), parameters), CINIT_MESSAGE),
        "CyDeltaFlexibleLoad": (mv.CyDeltaFlexibleLoad(3, carray([1, 1, 1]), parameters), CINIT_MESSAGE),
        "CyGround": (mv.CyGround(), CINIT_MESSAGE),
        "CyPotentialRef": (mv.CyPotentialRef(), CINIT_MESSAGE),
        "CyDeltaPotentialRef": (mv.CyDeltaPotentialRef(3), CINIT_MESSAGE),
        "CyVoltageSource": (mv.CyVoltageSource(2, z), CINIT_MESSAGE),
        "CyDeltaVoltageSource": (mv.CyDeltaVoltageSource(2, z), CINIT_MESSAGE),
        "CyThreePhaseTransformer": (mv.CyThreePhaseTransformer(3, 4, "D", "y", 0.01, 1e-5, 0.02, 11),
                                    CINIT_MESSAGE),
        "CySingleTransformer": (mv.CySingleTransformer(0.01, 1e-5, 0.02), CINIT_MESSAGE),
        "CyCenterTransformer": (mv.CyCenterTransformer(0.01, 1e-5, 0.02), CINIT_MESSAGE),
        "CyElectricalNetwork": (network, CINIT_MESSAGE),
        "CyNewton": (mv.CyNewton(network, False), CINIT_MESSAGE),
        "CyNewtonGoldstein": (mv.CyNewtonGoldstein(network, False, 0.1, 0.9), CINIT_MESSAGE),
        "CyBackwardForward": (mv.CyBackwardForward(network), CINIT_MESSAGE),
    }
    assert set(made) == set(TYPES)
    return made


INSTANCES = instances()


@pytest.mark.parametrize("name", sorted(TYPES))
def test_pickling_and_copying_are_refused(name):
    instance, message = INSTANCES[name]
    assert type(instance) is getattr(mv, name)
    for action in (pickle.dumps, copy.copy, copy.deepcopy, lambda x: x.__reduce__(),
                   lambda x: x.__setstate__(None)):
        with pytest.raises(TypeError) as raised:
            action(instance)
        assert str(raised.value) == message


@pytest.mark.parametrize("name", ["CyBus", "CyElement", "CyNewton"])
def test_no_weak_references_and_no_instance_dictionary(name):
    instance = INSTANCES[name][0]
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(TypeError):
        vars(instance)


def test_abstract_types_accept_and_ignore_arguments():
    for cls in (mv.CyElement, mv.CyBranch, mv.CyLoad, mv.CyTransformer, mv.CyAbstractSolver, mv.CyAbstractNewton):
        assert type(cls(1, "x", key=None)) is cls
    assert type(mv.CyGround(1, 2, x=3)) is mv.CyGround
    assert type(mv.CyPotentialRef(1, x=3)) is mv.CyPotentialRef


def test_second_import_returns_the_same_module():
    import importlib

    assert importlib.import_module("meridel.vantric") is mv
    assert sys.modules["meridel.vantric"] is mv


def test_meridel_is_a_namespace_package():
    import meridel

    assert getattr(meridel, "__file__", None) is None
    assert mv.__file__.endswith(".so")
