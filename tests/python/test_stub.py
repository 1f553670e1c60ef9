"""The type stub installed beside the module describes the compiled module: the same types with the
same bases, the same methods with the same argument names in order, and constructors that take the
stub's argument names."""

import ast
import inspect
import types

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import carray, constant_control_objects
from stub_reader import STUB, arguments, stub_classes, stub_methods, stub_module


def runtime_public():
    return {name for name, value in vars(mv).items()
            if not name.startswith("_") and not isinstance(value, types.ModuleType)}


def runtime_methods(cls):
    """The methods a type defines itself (not those it inherits), pickling refusal aside."""
    return {name: value for name, value in vars(cls).items() if not name.startswith("_") and callable(value)}


CLASSES = stub_classes()
TYPES = sorted(name for name in runtime_public() if isinstance(getattr(mv, name), type))


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_names_the_module_s_types_and_function():
    functions = {node.name for node in stub_module().body if isinstance(node, ast.FunctionDef)}
    public_stub = {name for name in set(CLASSES) | functions if not name.startswith("_")}
    assert public_stub == runtime_public()
    assert len(TYPES) == 35


@pytest.mark.parametrize("name", TYPES)
def test_stub_bases(name):
    bases = [ast.unparse(base) for base in CLASSES[name].bases]
    assert bases == [base.__name__ for base in getattr(mv, name).__bases__ if base is not object]


@pytest.mark.parametrize("name", TYPES)
def test_stub_methods_and_their_arguments(name):
    cls = getattr(mv, name)
    declared = stub_methods(CLASSES[name])
    constructor = declared.pop("__init__")
    compiled = runtime_methods(cls)
    assert set(declared) == set(compiled)
    for method, names in declared.items():
        assert names == list(inspect.signature(compiled[method]).parameters), method
    assert constructor == ["self"] + list(inspect.signature(cls).parameters)


def test_stub_logging_function():
    function = next(node for node in stub_module().body
                    if isinstance(node, ast.FunctionDef) and node.name == "cy_set_logging_config")
    assert arguments(function) == list(inspect.signature(mv.cy_set_logging_config).parameters)


def constructor_arguments():
    """Arguments of every concrete type's constructor, by name in the stub's order."""
    z = carray([0.1 + 0.05j])
    control, projection, parameter, parameters = constant_control_objects()
    network = mv.CyElectricalNetwork(np.array([mv.CyBus(2, carray([1, 0])), mv.CyPotentialRef()], dtype=object), 2)
    return {
        "CySwitch": dict(n=2),
        "CyOpenSwitch": dict(n=2),
        "CySimplifiedLine": dict(n=1, z_line=z),
        "CyShuntLine": dict(n=1, y_shunt=z, z_line=z),
        "CyBus": dict(n=1, potentials=z),
        "CyPowerLoad": dict(n=2, powers=z),
        "CyDeltaPowerLoad": dict(n=1, powers=z),
        "CyAdmittanceLoad": dict(n=2, admittances=z),
        "CyDeltaAdmittanceLoad": dict(n=1, admittances=z),
        "CyCurrentLoad": dict(n=2, currents=z),
        "CyDeltaCurrentLoad": dict(n=1, currents=z),
        "CyLoadBalancer": dict(z2=0.1, ym=0.001, k=1.0),
        "CyControl": dict(t="q_u", u_min=210.0, u_down=220.0, u_up=240.0, u_max=250.0, alpha=100.0, epsilon=1e-8),
        "CyProjection": dict(t="keep_p", alpha=100.0, epsilon=1e-8),
        "CyFlexibleParameter": dict(control_p=control, control_q=control, projection=projection, s_max=1e4,
                                    q_min=-1e4, q_max=1e4),
        "CyFlexibleLoad": dict(n=4, powers=carray([1, 1, 1]), parameters=parameters),
        "CyDeltaFlexibleLoad": dict(n=3, powers=carray([1, 1, 1]), parameters=parameters),
        "CyGround": dict(),
        "CyPotentialRef": dict(),
        "CyDeltaPotentialRef": dict(n=3),
        "CyVoltageSource": dict(n=2, voltages=z),
        "CyDeltaVoltageSource": dict(n=2, voltages=z),
        "CyThreePhaseTransformer": dict(n1=3, n2=4, whv="D", wlv="y", z2=0.01, ym=1e-5, k=0.02, clock=11),
        "CySingleTransformer": dict(z2=0.01, ym=1e-5, k=0.02),
        "CyCenterTransformer": dict(z2=0.01, ym=1e-5, k=0.02),
        "CyElectricalNetwork": dict(elements=np.array([mv.CyBus(1, z)], dtype=object), nb_elements=1),
        "CyNewton": dict(network=network, optimize_tape=False),
        "CyNewtonGoldstein": dict(network=network, optimize_tape=False, m1=0.1, m2=0.9),
        "CyBackwardForward": dict(network=network),
    }


CONSTRUCTORS = constructor_arguments()


@pytest.mark.parametrize("name", sorted(CONSTRUCTORS))
def test_constructors_take_the_stub_s_arguments_by_name_and_by_position(name):
    cls = getattr(mv, name)
    values = CONSTRUCTORS[name]
    assert ["self"] + list(values) == stub_methods(CLASSES[name])["__init__"]
    assert type(cls(**values)) is cls
    assert type(cls(*values.values())) is cls


def test_every_concrete_type_is_constructed():
    abstract = {"CyElement", "CyBranch", "CyLoad", "CyTransformer", "CyAbstractSolver", "CyAbstractNewton"}
    assert set(CONSTRUCTORS) == set(TYPES) - abstract
