"""Wrappers whose constructor failed but that Python code kept alive.

A subclass whose __del__ stores self resurrects the half-made wrapper, which
holds no engine object: every method refuses it, and so does every place
that takes it as an argument, as for the abstract wrappers."""

import gc

import numpy as np
import pytest

import meridel.vantric as mv
from circuits import carray

ABSTRACT = {"CyElement", "CyBranch", "CyLoad", "CyTransformer", "CyAbstractSolver", "CyAbstractNewton"}
# Their constructors take any arguments and build an engine object every time.
NO_FAILURE = {"CyGround", "CyPotentialRef"}
TYPE_NAMES = sorted(name for name in vars(mv) if name.startswith("Cy"))
CONSTRUCTIBLE = [name for name in TYPE_NAMES if name not in ABSTRACT | NO_FAILURE]


def control():
    return mv.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)


def projection():
    return mv.CyProjection("euclidean", 1.0, 1.0)


def parameter():
    return mv.CyFlexibleParameter(control(), control(), projection(), 1e4, -1e4, 1e4)


def resurrected(name, *arguments):
    """An instance of a subclass of mv.<name> whose constructor failed, kept alive by its __del__."""
    grave = []

    class Kept(getattr(mv, name)):
        def __del__(self):
            grave.append(self)

    with pytest.raises((TypeError, ValueError, RuntimeError)):
        Kept(*arguments)  # no arguments: the argument count is wrong
    gc.collect()
    assert len(grave) == 1 and type(grave[0]) is Kept
    return grave[0]


# Values of each parameter kind that convert without error, so that only the
# held engine object can make a call fail.
def argument(kind):
    values = {
        "int": 1,
        "double": 1.0,
        "double complex": 1.0 + 0.5j,
        "bool": True,
        "string": "m",
        "double complex[::1]": lambda: carray(np.ones(64)),
        "double[::1]": lambda: np.zeros(64),
        "int[::1]": lambda: np.array([0, 1], dtype=np.int32),
        "CyElement": lambda: mv.CyBus(4, carray(np.ones(4))),
        "": lambda: [(0, 0)],  # connections
    }
    value = values[kind]
    return value() if callable(value) else value


def methods(cls):
    """(name, arguments) of every method of cls and its bases, from the signature texts."""
    found = {}
    for owner in reversed(cls.__mro__):
        for name, method in vars(owner).items():
            doc = getattr(method, "__doc__", None) or ""
            if name.startswith("_") or not doc.startswith(f"{owner.__name__}.{name}(self"):
                continue
            parameters = doc[doc.index("(self") + len("(self"):-1].lstrip(", ")
            kinds = [" ".join(p.split()[:-1]) for p in parameters.split(", ")] if parameters else []
            found[name] = kinds
    return found


def test_every_type_is_covered():
    assert len(TYPE_NAMES) == 35
    assert len(CONSTRUCTIBLE) == 27


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_every_method_refuses_a_half_made_wrapper(name):
    kept = resurrected(name)
    calls = methods(getattr(mv, name))
    assert calls or name in {"CyControl", "CyProjection", "CyElectricalNetwork"}
    for method, kinds in calls.items():
        with pytest.raises(TypeError, match="^Kept holds no engine object$"):
            getattr(kept, method)(*[argument(kind) for kind in kinds])


ELEMENT_USES = {
    "connect": lambda x: mv.CyBus(4, carray(np.ones(4))).connect(x, []),
    "connect_side": lambda x: mv.CySwitch(2).connect_side(x, [], True),
    "network": lambda x: mv.CyElectricalNetwork(np.array([mv.CyGround(), x], dtype=object), 2),
}
ARGUMENT_USES = {
    "CyControl": {
        "control_p": lambda x: mv.CyFlexibleParameter(x, control(), projection(), 1.0, -1.0, 1.0),
        "control_q": lambda x: mv.CyFlexibleParameter(control(), x, projection(), 1.0, -1.0, 1.0),
    },
    "CyProjection": {
        "projection": lambda x: mv.CyFlexibleParameter(control(), control(), x, 1.0, -1.0, 1.0),
    },
    "CyFlexibleParameter": {
        "star": lambda x: mv.CyFlexibleLoad(3, carray([1, 1]), np.array([parameter(), x], dtype=object)),
        "delta": lambda x: mv.CyDeltaFlexibleLoad(3, carray([1, 1, 1]), np.array([x] * 3, dtype=object)),
    },
    "CyElectricalNetwork": {
        "newton": lambda x: mv.CyNewton(x, False),
        "goldstein": lambda x: mv.CyNewtonGoldstein(x, True, 0.1, 0.9),
        "sweep": lambda x: mv.CyBackwardForward(x),
    },
}
ARGUMENT_CASES = [(name, use) for name in CONSTRUCTIBLE if issubclass(getattr(mv, name), mv.CyElement)
                  for use in sorted(ELEMENT_USES)]
ARGUMENT_CASES += [(name, use) for name in sorted(ARGUMENT_USES) for use in sorted(ARGUMENT_USES[name])]


@pytest.mark.parametrize("name, use", ARGUMENT_CASES)
def test_a_half_made_wrapper_is_refused_as_an_argument(name, use):
    kept = resurrected(name)
    call = ELEMENT_USES[use] if use in ELEMENT_USES else ARGUMENT_USES[name][use]
    with pytest.raises(TypeError, match="(holds no engine object|must be a .* holding an engine object)"):
        call(kept)


def test_no_wrapper_type_is_missing_from_the_argument_uses():
    # Solvers are never taken as arguments; every other type is.
    taken = {name for name, _ in ARGUMENT_CASES}
    assert taken == set(CONSTRUCTIBLE) - {"CyNewton", "CyNewtonGoldstein", "CyBackwardForward"}


@pytest.mark.parametrize("name, arguments", [
    ("CyControl", ("nope", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0)),
    ("CyThreePhaseTransformer", (3, 4, "D", "yn", 0.01, 1e-5, 0.02, 11)),
    ("CyPowerLoad", (-1, None)),
], ids=["control", "transformer", "load"])
def test_a_wrapper_whose_engine_constructor_threw_holds_nothing(name, arguments):
    kept = resurrected(name, *arguments)
    for method, kinds in methods(getattr(mv, name)).items():
        with pytest.raises(TypeError, match="^Kept holds no engine object$"):
            getattr(kept, method)(*[argument(kind) for kind in kinds])
    if name == "CyControl":
        with pytest.raises(TypeError, match="^Kept holds no engine object$"):
            mv.CyFlexibleParameter(kept, control(), projection(), 1.0, -1.0, 1.0)


def test_the_reported_reproductions():
    grave = []

    class Parameter(mv.CyFlexibleParameter):
        def __del__(self):
            grave.append(self)

    class Network(mv.CyElectricalNetwork):
        def __del__(self):
            grave.append(self)

    law = control()
    with pytest.raises(TypeError):
        Parameter(law, law, law, 1.0, -5000.0, -1.0)  # a control where the projection belongs
    with pytest.raises(ValueError):
        Network(None, 3)
    gc.collect()
    with pytest.raises(TypeError, match="^Parameter holds no engine object$"):
        grave[0].compute_power(230.0, 1 + 0j)
    with pytest.raises(TypeError, match="^Network holds no engine object$"):
        mv.CyNewton(grave[1], False)
